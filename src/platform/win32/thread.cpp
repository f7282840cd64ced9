/*
 * Implements Thread on Win32 threads with std::thread's rules. The heap task is handed to the new
 * thread, which owns and deletes it. A joinable thread must be joined or detached before it is
 * destroyed or assigned over, or the process terminates. ThreadSlot wraps one thread-local storage
 * index, and sleep_for and processor_count clamp their values.
 */
#include "platform/thread.h"

#include <windows.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace tarvelo::platform {
namespace {

DWORD WINAPI thread_start(LPVOID parameter) {
    // Takes ownership, so the task is deleted when run returns.
    std::unique_ptr<Thread::Task> task(static_cast<Thread::Task*>(parameter));
    task->run();  // an exception escaping here ends the process, as with std::thread
    return 0;
}

[[noreturn]] void no_thread() {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace

void Thread::start(std::unique_ptr<Task> task) {
    DWORD id = 0;
    HANDLE handle = CreateThread(nullptr, 0, thread_start, task.get(), 0, &id);
    // On failure the task is still owned here and is freed while the exception propagates; it is
    // released only after CreateThread succeeds, so ownership moves exactly once.
    if (handle == nullptr) no_thread();
    (void)task.release();
    handle_ = handle;
    id_ = id;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // As with std::thread, overwriting a thread that has not been joined or detached ends the
        // process.
        if (joinable()) std::terminate();
        handle_ = std::exchange(other.handle_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Thread::~Thread() {
    if (joinable()) std::terminate();
}

bool Thread::joinable() const noexcept { return handle_ != nullptr; }

void Thread::join() {
    if (!joinable()) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    // A thread waiting for itself would never return, so this throws instead.
    if (is_current()) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    // After the wait the handle is closed and cleared, so the thread is no longer joinable.
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    id_ = 0;
}

void Thread::detach() noexcept {
    if (!joinable()) return;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    id_ = 0;
}

// A thread compares its own id with the one recorded at start.
bool Thread::is_current() const noexcept { return handle_ != nullptr && id_ == GetCurrentThreadId(); }

ThreadSlot::ThreadSlot() {
    const DWORD index = TlsAlloc();
    // If allocation fails, get returns null and set does nothing.
    valid_ = index != TLS_OUT_OF_INDEXES;
    key_ = valid_ ? index : 0;
}

ThreadSlot::~ThreadSlot() {
    if (valid_) TlsFree(key_);
}

void* ThreadSlot::get() const noexcept { return valid_ ? TlsGetValue(key_) : nullptr; }

void ThreadSlot::set(void* value) noexcept {
    if (valid_) TlsSetValue(key_, value);
}

void sleep_for(std::chrono::milliseconds duration) noexcept {
    const auto ms = duration.count();
    // Negative values sleep 0 ms; INFINITE would never return, so values at or above it are capped
    // to INFINITE - 1.
    Sleep(ms <= 0 ? 0 : ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms));
}

unsigned processor_count() noexcept {
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    // Reports 1 if the count cannot be read.
    return n == 0 ? 1u : static_cast<unsigned>(n);
}

}  // namespace tarvelo::platform
