// A time limit on a strand: an action that runs once the limit has passed,
// unless whatever it limits settled first.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace tarvelo::async {

// Settling is final: Asio's cancel() cannot recall a timer handler that is
// already queued, so the handler itself looks whether the limit has settled.
// start() and settle() run on the strand, where the action runs too.
class Deadline {
public:
    explicit Deadline(const boost::asio::any_io_executor& strand) : timer_(strand) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Arms the limit; only the first call counts. `on_expiry` may use what
    // `owner` keeps alive: once the owner has gone it does not run.
    template <class F>
    void start(std::chrono::milliseconds limit, std::weak_ptr<void> owner, F on_expiry) {
        if (state_->started) return;
        state_->started = true;
        timer_.expires_after(limit);
        timer_.async_wait([state = state_, owner = std::move(owner),
                           f = std::move(on_expiry)](boost::system::error_code ec) mutable {
            if (ec || state->settled) return;
            const auto alive = owner.lock();
            if (!alive) return;
            state->expired = true;
            f();
        });
    }

    // True when this came before the expiry, which then never acts; false
    // when the limit had already expired.
    bool settle() {
        if (state_->expired) return false;
        state_->settled = true;
        timer_.cancel();
        return true;
    }

    bool expired() const { return state_->expired; }

private:
    // Shared with the pending handler, which may outlive this object.
    struct State {
        bool started = false;
        bool settled = false;
        bool expired = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    boost::asio::steady_timer timer_;
};

}  // namespace tarvelo::async
