// A first-come, first-served lock taken by blocking, for plain threads (host
// threads and the adapter client thread). Never take it on an executor worker.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/sync.h"

namespace tarvelo::async {

// Callers queue in the order in which they entered lock(); unlock() hands the
// lock straight to the first of them and wakes that one alone, so a hand-over
// costs one wake-up however many wait. Meets BasicLockable
// (std::unique_lock<FairLock> works) and adds an RAII guard of its own.
class FairLock {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const noexcept { return lock_ != nullptr; }
        explicit operator bool() const noexcept { return owns_lock(); }
        // Releases early; the destructor then does nothing.
        void unlock() noexcept;

    private:
        friend class FairLock;
        explicit Guard(FairLock* lock) noexcept : lock_(lock) {}
        FairLock* lock_ = nullptr;
    };

    FairLock() = default;
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    // Blocks until every earlier caller has had and released the lock.
    [[nodiscard]] Guard acquire();
    void lock();
    void unlock() noexcept;
    // Takes the lock only when it is free and nobody is queued for it.
    bool try_lock();

    // Callers queued behind the current holder: a diagnostic, stale as soon
    // as it is returned.
    std::uint64_t waiting() const;

private:
    // One per blocked caller, on its own stack.
    struct Waiter {
        platform::ConditionVariable cv;
        bool granted = false;
    };

    // With `m_` held: takes the lock if it is free and nobody is queued.
    bool take_if_free() noexcept;

    mutable platform::Mutex m_;
    bool locked_ = false;
    std::deque<Waiter*> queue_;
};

}  // namespace tarvelo::async
