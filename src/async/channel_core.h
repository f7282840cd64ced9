// What the channels have in common: a shared state with its mutex, the count
// of ends left on each side, the receiving side's parked waiters, and the
// ends that hold a share of the state. Each channel adds what it carries and
// how it is sent and received.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace tarvelo::async::detail {

// The state's part that every channel has. `Parking` keeps the receiving
// side while it waits (see channel_wait.h); `Mutex` is platform::Mutex where
// plain threads block on the state. A channel starts with one end a side.
template <class Parking, class Mutex = std::mutex>
struct ChannelCore {
    Mutex m;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    Parking parked;
};

// Parking for a receiver that polls instead of waiting.
struct NoneParked {
    struct Taken {};
    Taken take() noexcept { return {}; }
    static void wake(Taken) noexcept {}
};

// Runs `change(lock)` with `state.m` held by `lock`. When it returns true,
// takes what is parked and wakes it once the mutex is released, so that
// claiming and posting stay out of the state's critical section and the woken
// receiver does not find the mutex still held.
template <class State, class Change>
bool change_then_wake(State& state, Change&& change) {
    using Parking = decltype(state.parked);
    typename Parking::Taken woken;
    {
        std::unique_lock lk(state.m);
        if (!change(lk)) return false;
        woken = state.parked.take();
    }
    Parking::wake(woken);
    return true;
}

// The sending side: copies of a sender are further senders, and when the last
// one goes the receiving side is woken to find the channel closed.
struct Sending {
    template <class State>
    static void join(State& state) {
        std::lock_guard lk(state.m);
        ++state.senders;
    }
    template <class State>
    static void leave(State& state) noexcept {
        change_then_wake(state, [&](auto&) { return --state.senders == 0; });
    }
};

// The one receiving end of a channel whose sent items wait in `unreceived`:
// once it is gone sending fails. What it left is released once the mutex is
// free and `after_unlock()` has run.
struct Receiving {
    template <class State, class AfterUnlock>
    static void leave(State& state, AfterUnlock&& after_unlock) noexcept {
        decltype(state.unreceived) left;
        {
            std::lock_guard lk(state.m);
            --state.receivers;
            left.swap(state.unreceived);
        }
        after_unlock();
    }
    template <class State>
    static void leave(State& state) noexcept {
        leave(state, [] {});
    }
};

// One end's share of a channel's state, counted on its `Side`. Letting go of
// the share (destruction, assignment, leave()) runs `side.leave(state)`.
// Copies, only where `Copyable`, are further ends of the same side and are
// counted with `side.join(state)`.
template <class State, class Side, bool Copyable = false>
class End {
public:
    // Takes over an end that `state` already counts.
    explicit End(std::shared_ptr<State> state, Side side = {}) noexcept : state_(std::move(state)), side_(side) {}
    End(End&& other) noexcept = default;
    End(const End& other) requires Copyable : state_(other.state_), side_(other.side_) {
        if (state_) side_.join(*state_);
    }
    End& operator=(End other) noexcept {
        std::swap(state_, other.state_);
        std::swap(side_, other.side_);
        return *this;
    }
    ~End() { leave(); }

    void leave() noexcept {
        if (auto state = std::move(state_)) side_.leave(*state);
    }

    // True when the receiving side has no end left, or this end has let go.
    bool receivers_gone() const {
        if (!state_) return true;
        std::lock_guard lk(state_->m);
        return state_->receivers == 0;
    }

    // Gives up the share without leaving: the caller leaves the side itself.
    std::shared_ptr<State> spend() noexcept { return std::move(state_); }

    explicit operator bool() const noexcept { return state_ != nullptr; }
    State* operator->() const noexcept { return state_.get(); }
    State& operator*() const noexcept { return *state_; }
    const std::shared_ptr<State>& share() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
    [[no_unique_address]] Side side_;
};

}  // namespace tarvelo::async::detail
