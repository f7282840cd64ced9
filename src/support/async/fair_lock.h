// A first-come, first-served lock taken by blocking, for plain threads (host
// threads and the adapter client thread). Never take it on a runtime worker.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/sync.h"

namespace tarvelo::async {

// A ticket lock: every caller draws the next ticket and waits until it is
// served, so the lock is granted in the order in which lock() was entered.
// Meets BasicLockable (std::unique_lock<FairLock> works) and adds an RAII
// guard of its own.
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
    mutable platform::Mutex m_;
    platform::ConditionVariable cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t now_serving_ = 0;
};

}  // namespace tarvelo::async
