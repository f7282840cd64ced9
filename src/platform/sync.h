// A mutex and a condition variable for threads that block. On Windows they
// are the system's slim reader/writer lock and condition variable, so that
// waiting creates no winpthreads state on host threads (see thread.h).
#pragma once

#include <chrono>
#include <mutex>

#if !defined(_WIN32)
#include <condition_variable>
#endif

namespace tarvelo::platform {

#if defined(_WIN32)

class Mutex {
public:
    Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    friend class ConditionVariable;
    void* lock_ = nullptr;  // SRWLOCK_INIT
};

class ConditionVariable {
public:
    ConditionVariable() noexcept = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    void notify_one() noexcept;
    void notify_all() noexcept;

    void wait(std::unique_lock<Mutex>& lock) noexcept { (void)wait_ms(lock, kInfinite); }
    template <class Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
    // May return early, like any condition variable.
    template <class Rep, class Period>
    void wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> timeout) noexcept {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        (void)wait_ms(lock, ms <= 0 ? 0 : ms >= kInfinite ? kInfinite - 1 : static_cast<unsigned long>(ms));
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::unique_lock<Mutex>& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ready()) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero()) return ready();
            wait_for(lock, left);
        }
        return true;
    }

private:
    static constexpr unsigned long kInfinite = 0xFFFFFFFFul;
    // False when the time ran out.
    bool wait_ms(std::unique_lock<Mutex>& lock, unsigned long ms) noexcept;
    void* cv_ = nullptr;  // CONDITION_VARIABLE_INIT
};

#else

using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;

#endif

}  // namespace tarvelo::platform
