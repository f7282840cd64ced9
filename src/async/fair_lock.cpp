#include "async/fair_lock.h"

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
    if (take_if_free()) return;
    Waiter self;
    queue_.push_back(&self);
    self.cv.wait(lk, [&] { return self.granted; });
}

void FairLock::unlock() noexcept {
    std::lock_guard lk(m_);
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    // The lock passes without ever being free, so nobody can overtake the
    // first in the queue. Notified under the mutex: the waiter's condition
    // variable lives on its stack and goes as soon as it sees `granted`.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->cv.notify_one();
}

bool FairLock::try_lock() {
    std::lock_guard lk(m_);
    return take_if_free();
}

bool FairLock::take_if_free() noexcept {
    if (locked_ || !queue_.empty()) return false;
    locked_ = true;
    return true;
}

std::uint64_t FairLock::waiting() const {
    std::lock_guard lk(m_);
    return queue_.size();
}

}  // namespace tarvelo::async
