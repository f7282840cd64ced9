// A result slot that one coroutine waits on and another part of the library
// fills in. Filling it wakes nobody: a ticker task of the future's own wakes
// the waiting coroutine every 5 ms until the result is there, and once more
// at the first tick after that. The ticker runs only while a coroutine is
// parked on the future: it starts (with a tick at once) when one parks and
// none runs, and stops at a tick that finds nobody parked.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/waiter.h"

namespace tarvelo {

inline constexpr std::chrono::nanoseconds kAckTick{5'000'000};

// What the ticker sees of an AckState: the waiting coroutines and `done`.
class AckStateBase {
public:
    AckStateBase(const AckStateBase&) = delete;
    AckStateBase& operator=(const AckStateBase&) = delete;

    // A coroutine is parked on the state: a diagnostic.
    bool has_waiter() const;

protected:
    using Waker = async::detail::Parked<void(boost::system::error_code)>;

    explicit AckStateBase(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    // Called with `m_` held by whoever just parked a waker: true when no
    // ticker runs, and the caller is to start one (after unlocking).
    bool claim_ticker() noexcept { return !std::exchange(ticking_, true); }
    void start_ticker(std::shared_ptr<AckStateBase> self);

    // Guards everything below and in AckState; never held while waking or
    // while taking another lock of the library.
    mutable std::mutex m_;
    // Wake handles of the coroutines that last found the slot empty. One in
    // practice; should two coroutines ever wait on copies of one future, both
    // are kept, so neither is stranded.
    std::vector<std::shared_ptr<Waker>> wakers_;
    bool done_ = false;  // set by complete(), never cleared; ends the ticker

private:
    friend boost::asio::awaitable<void> ack_waker_task(std::shared_ptr<AckStateBase> state);
    // One tick: wakes (posts) and forgets the stored waiters. False when the
    // ticker is to end: the state is done, or nobody was parked.
    bool tick();

    boost::asio::any_io_executor executor_;  // where the ticker runs
    bool ticking_ = false;
};

template <class T>
class AckState final : public AckStateBase, public std::enable_shared_from_this<AckState<T>> {
public:
    explicit AckState(boost::asio::any_io_executor executor) : AckStateBase(std::move(executor)) {}

    // Stores `result` (an untaken earlier result is released) and sets done.
    // Nobody is woken.
    void complete(T result) {
        std::optional<T> replaced;
        std::lock_guard lk(m_);
        replaced = std::exchange(value_, std::move(result));
        done_ = true;
        // `replaced` is released after the lock.
    }

    // The result, taken out of the slot, if there is one.
    std::optional<T> take() {
        std::lock_guard lk(m_);
        return std::exchange(value_, std::nullopt);
    }

    // Waits until woken with a result possibly in the slot. Completes at
    // once when the slot is already filled.
    template <class Handler>
    void park(Handler&& handler) {
        std::unique_lock lk(m_);
        if (value_) {
            lk.unlock();
            async::detail::post_completion(std::forward<Handler>(handler), boost::system::error_code());
            return;
        }
        std::erase_if(wakers_, [](const auto& w) { return !w->live(); });
        auto node = Waker::park(std::forward<Handler>(handler));
        if (!node) return;
        wakers_.push_back(std::move(node));
        // A state that is done had its last tick: a waiter that finds it
        // empty (a copy took the result) is not woken again.
        const bool start = !done_ && claim_ticker();
        lk.unlock();
        // Outside the lock: the ticker may start (and tick) right here.
        if (start) start_ticker(this->shared_from_this());
    }

private:
    std::optional<T> value_;
};

// The ticker: every 5 ms, the first tick at once, wakes the stored waiters;
// ends after the tick that finds the state done, or nobody parked.
boost::asio::awaitable<void> ack_waker_task(std::shared_ptr<AckStateBase> state);

// Copies share the state.
template <class T>
class AckFuture {
public:
    // A future with an empty slot whose ticker will run on `executor`.
    static AckFuture create(const boost::asio::any_io_executor& executor) {
        return AckFuture(std::make_shared<AckState<T>>(executor));
    }

    void complete(T result) const { state_->complete(std::move(result)); }

    // Polls the slot until it yields the result: takes it when present,
    // otherwise parks until the ticker's next wake. Supports per-operation
    // cancellation (ends with operation_aborted; the slot is left as is).
    boost::asio::awaitable<T> wait() const {
        auto state = state_;
        for (;;) {
            if (auto result = state->take()) co_return std::move(*result);
            co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code)>(
                [](auto handler, std::shared_ptr<AckState<T>> s) { s->park(std::move(handler)); },
                boost::asio::use_awaitable, state);
        }
    }

    const std::shared_ptr<AckState<T>>& state() const noexcept { return state_; }

private:
    explicit AckFuture(std::shared_ptr<AckState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<AckState<T>> state_;
};

}  // namespace tarvelo
