/*
 * Implements FairLock as a ticket lock on a platform mutex and condition variable. lock draws
 * next_ticket_ and waits until now_serving_ reaches it; unlock advances now_serving_ and wakes
 * every waiter. A Guard holds a pointer to the lock and unlocks it exactly once.
 */
#include "support/async/fair_lock.h"

namespace tarvelo::async {

FairLock::Guard& FairLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        lock_ = other.lock_;
        other.lock_ = nullptr;
    }
    return *this;
}

void FairLock::Guard::unlock() noexcept {
    if (lock_ != nullptr) {
        lock_->unlock();
        lock_ = nullptr;
    }
}

FairLock::Guard FairLock::acquire() {
    lock();
    return Guard(this);
}

void FairLock::lock() {
    std::unique_lock lk(m_);
    const std::uint64_t ticket = next_ticket_++;
    // The predicate makes spurious wakeups and wakeups meant for other tickets go back to waiting.
    cv_.wait(lk, [&] { return now_serving_ == ticket; });
}

void FairLock::unlock() noexcept {
    {
        std::lock_guard lk(m_);
        ++now_serving_;
    }
    // Every waiter checks whether its own ticket is now served.
    cv_.notify_all();
}

bool FairLock::try_lock() {
    std::lock_guard lk(m_);
    // The lock is free only when every ticket drawn has been served.
    if (next_ticket_ != now_serving_) return false;
    ++next_ticket_;
    return true;
}

std::uint64_t FairLock::waiting() const {
    std::lock_guard lk(m_);
    const std::uint64_t taken = next_ticket_ - now_serving_;
    // For example, next_ticket_ 5 and now_serving_ 2 mean 3 tickets are taken: one holder and 2
    // waiting.
    return taken > 0 ? taken - 1 : 0;
}

}  // namespace tarvelo::async
