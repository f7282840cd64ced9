/*
 * Implements AsyncMutex's out-of-line members: try_lock and the live-waiter count read the shared
 * State under its mutex, and every release goes through State::unlock, which either clears
 * `locked` or hands the lock to the first claimable waiter.
 */
#include "async/async_mutex.h"

#include <algorithm>

namespace tarvelo::async {

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

void AsyncMutex::Guard::unlock() noexcept {
    // Moving `state_` out first makes a second unlock(), or the destructor after it, do nothing.
    if (auto state = std::move(state_)) State::unlock(state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(state_->m);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lk(state_->m);
    return static_cast<std::size_t>(
        std::count_if(state_->queue.begin(), state_->queue.end(), [](const auto& w) { return w->live(); }));
}

void AsyncMutex::State::unlock(const std::shared_ptr<State>& self) noexcept {
    std::optional<Waiter::Claim> next;
    {
        std::lock_guard lk(self->m);
        while (!self->queue.empty() && !next) {
            auto waiter = std::move(self->queue.front());
            self->queue.pop_front();
            // Waiters whose claim yields nothing are dropped, and the scan goes on to the next
            // one.
            if (auto claim = waiter->claim()) next.emplace(std::move(*claim));
        }
        // With a waiter found the mutex stays locked: it passes to that waiter.
        if (!next) {
            self->locked = false;
            return;
        }
    }
    // Posted after the mutex is released; the Guard travels in the completion and keeps `locked`
    // true for the new owner.
    next->post(boost::system::error_code(), Guard(self));
}

}  // namespace tarvelo::async
