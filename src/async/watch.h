// A watched value: one sender publishes the latest value, receivers wait for
// a change. Only the latest value is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/channel_core.h"
#include "async/channel_wait.h"

namespace tarvelo::async::watch {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial);

namespace detail {

template <class T>
struct Shared : async::detail::ChannelCore<async::detail::ManyParked> {
    explicit Shared(T initial) : value(std::move(initial)) {}

    T value;
    std::uint64_t version = 0;
};

// Receivers are receiving ends, counted for the sender; observers are not.
struct Watching {
    bool counted = true;

    template <class T>
    void join(Shared<T>& shared) const {
        if (!counted) return;
        std::lock_guard lk(shared.m);
        ++shared.receivers;
    }
    template <class T>
    void leave(Shared<T>& shared) const noexcept {
        if (!counted) return;
        std::lock_guard lk(shared.m);
        --shared.receivers;
    }
};

}  // namespace detail

template <class T>
class Sender {
public:
    // Publishes `value` and wakes every waiting receiver. False, with the
    // value left unchanged, when no receiver is left.
    bool send(T value) {
        if (!end_) return false;
        auto& shared = *end_;
        return async::detail::change_then_wake(shared, [&](auto&) {
            if (shared.receivers == 0) return false;
            std::swap(shared.value, value);
            ++shared.version;
            return true;
        });
    }

    bool has_receivers() const { return !end_.receivers_gone(); }

    T borrow() const {
        std::lock_guard lk(end_->m);
        return end_->value;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(T initial);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : end_(std::move(shared)) {}

    // When the sender goes, receivers waiting in changed() see false.
    async::detail::End<detail::Shared<T>, async::detail::Sending> end_;
};

// Receivers may be copied; each copy remembers which version it has seen.
template <class T>
class Receiver {
public:
    // A copy that waits and reads like this one but is not a receiving end:
    // the sender's has_receivers() and send() do not see it.
    Receiver observer() const { return Receiver(end_.share(), seen_); }

    // True when there is a value this receiver has not marked seen (see
    // borrow_and_update()), at once or as soon as one is sent; false once the
    // sender is gone and no unseen value is left. It does not mark the value
    // seen itself: when a changed() that has already succeeded loses a race
    // (operator|| drops the result of the slower of two finished waits), the
    // change is still reported by the next call instead of being lost.
    //
    // Supports per-operation cancellation of any type: a cancelled wait ends
    // with operation_aborted and leaves nothing behind. Asio's cancellation
    // signals are not thread-safe, so race it against other waits from a
    // strand (or a single-threaded context). One changed() at a time per
    // receiver.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            {
                std::lock_guard lk(end_->m);
                if (end_->version != seen_) co_return true;
                if (end_->senders == 0) co_return false;
            }
            co_await async::detail::park_until_woken(end_.share(), [seen = seen_](const detail::Shared<T>& s) {
                return s.version != seen || s.senders == 0;
            });
        }
    }

    // False once the sender is gone.
    bool has_sender() const {
        std::lock_guard lk(end_->m);
        return end_->senders > 0;
    }

    // The current value, without marking it seen.
    T borrow() const {
        std::lock_guard lk(end_->m);
        return end_->value;
    }

    // The current value, marked seen: changed() then waits for a newer one.
    T borrow_and_update() {
        std::lock_guard lk(end_->m);
        seen_ = end_->version;
        return end_->value;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(T initial);
    explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : end_(std::move(shared)) {}

    // Uncounted (observer()).
    Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen)
        : end_(std::move(shared), detail::Watching{.counted = false}), seen_(seen) {}

    async::detail::End<detail::Shared<T>, detail::Watching, true> end_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tarvelo::async::watch
