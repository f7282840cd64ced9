// The library's own threads, and what a thread needs of the system besides.
//
// On Windows these are plain system threads, never the C++ runtime's: its
// threads there come from the statically linked winpthreads, whose clean-up
// when one of them ends holds winpthreads' lock while the loader lock is
// wanted, and a host thread leaving the process at that moment holds the
// loader lock and wants winpthreads' lock. So the library starts no
// winpthreads thread (the DLL's link refuses one), and keeps its own
// per-thread state and waits off winpthreads (no thread_local, no
// std::this_thread, no std::condition_variable).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#if !defined(_WIN32)
#include <thread>
#endif

namespace tarvelo::platform {

// Like std::thread: a thread still joinable when its object is destroyed or
// assigned to ends the process.
class Thread {
public:
    Thread() noexcept = default;
    // Starts `body()` on a new thread; `body` may be move-only. Throws
    // std::system_error with the system's error when the system has no
    // thread to give: the Win32 code in std::system_category() on Windows,
    // pthread_create's errno value on Linux (as std::thread reports it).
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Thread>>>
    explicit Thread(F&& body) {
        start(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(body)));
    }
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    bool joinable() const noexcept;
    void join();
    void detach() noexcept;
    // True on the thread itself.
    bool is_current() const noexcept;

    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };

private:
    template <class F>
    struct Body final : Task {
        explicit Body(F&& f) : f(std::move(f)) {}
        explicit Body(const F& f) : f(f) {}
        void run() override { f(); }
        F f;
    };
    void start(std::unique_ptr<Task> task);

#if defined(_WIN32)
    void* handle_ = nullptr;
    unsigned long id_ = 0;
#else
    std::thread thread_;
#endif
};

// Starts a thread running the function; throws std::system_error as
// Thread's constructor does.
using StartThread = std::function<Thread(std::function<void()>)>;

// One pointer per thread, null on every thread until set. Nothing is cleaned
// up when a thread ends: whoever sets it clears it.
class ThreadSlot {
public:
    ThreadSlot();
    ~ThreadSlot();
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    void* get() const noexcept;
    void set(void* value) noexcept;

private:
    unsigned long key_ = 0;
    bool valid_ = false;
};

void sleep_for(std::chrono::milliseconds duration) noexcept;

// Logical processors of the machine, at least 1.
unsigned processor_count() noexcept;

}  // namespace tarvelo::platform
