// Waiting on a channel: where a receiving coroutine is parked, and the one
// await that parks it until the channel wakes it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/waiter.h"

namespace tarvelo::async::detail {

using Wakeable = Parked<void(boost::system::error_code)>;

// Parking for the one receiver of a channel.
class OneParked {
public:
    using Taken = std::shared_ptr<Wakeable>;

    template <class Handler>
    void park(Handler&& handler) {
        waiter_ = Wakeable::park(std::forward<Handler>(handler));
    }
    Taken take() noexcept { return std::move(waiter_); }
    static void wake(const Taken& waiter) {
        if (waiter) waiter->complete(boost::system::error_code());
    }

private:
    Taken waiter_;
};

// Parking for any number of receivers.
class ManyParked {
public:
    using Taken = std::vector<std::shared_ptr<Wakeable>>;

    template <class Handler>
    void park(Handler&& handler) {
        // Waits that were cancelled or abandoned leave dead entries.
        std::erase_if(waiters_, [](const auto& w) { return !w->live(); });
        if (auto node = Wakeable::park(std::forward<Handler>(handler))) waiters_.push_back(std::move(node));
    }
    Taken take() noexcept { return std::exchange(waiters_, {}); }
    static void wake(const Taken& waiters) {
        for (const auto& w : waiters) w->complete(boost::system::error_code());
    }

private:
    Taken waiters_;
};

// Parks the calling coroutine in `state->parked` until the channel wakes it;
// when `ready(*state)` already holds under the state's mutex, its completion
// is posted at once instead. A wake-up only says that something changed: the
// caller looks again. Supports per-operation cancellation of any type (ends
// with operation_aborted and leaves nothing behind).
template <class State, class Ready>
auto park_until_woken(std::shared_ptr<State> state, Ready ready) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<State> state, Ready ready) {
            std::unique_lock lk(state->m);
            if (ready(std::as_const(*state))) {
                lk.unlock();
                post_completion(std::move(handler), boost::system::error_code());
                return;
            }
            state->parked.park(std::move(handler));
        },
        boost::asio::use_awaitable, std::move(state), std::move(ready));
}

}  // namespace tarvelo::async::detail
