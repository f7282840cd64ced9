/*
 * Backs thread.h on POSIX with std::thread, a pthread key and nanosleep. Thread runs a heap-held
 * Task on its std::thread. ThreadSlot creates one pthread key for its lifetime; get returns null
 * and set does nothing when that key could not be created.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tarvelo::platform {

// The lambda owns the task, so the Body lives until run returns on the new thread; if std::thread
// throws, the task is freed along with the lambda.
void Thread::start(std::unique_ptr<Task> task) { thread_ = std::thread([task = std::move(task)] { task->run(); }); }
Thread::Thread(Thread&& other) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept = default;
Thread::~Thread() = default;

bool Thread::joinable() const noexcept { return thread_.joinable(); }
void Thread::join() { thread_.join(); }

void Thread::detach() noexcept {
    if (thread_.joinable()) thread_.detach();
}

bool Thread::is_current() const noexcept { return thread_.joinable() && thread_.get_id() == std::this_thread::get_id(); }

ThreadSlot::ThreadSlot() {
    pthread_key_t key{};
    valid_ = pthread_key_create(&key, nullptr) == 0;
    key_ = valid_ ? static_cast<unsigned long>(key) : 0;
}

ThreadSlot::~ThreadSlot() {
    if (valid_) pthread_key_delete(static_cast<pthread_key_t>(key_));
}

void* ThreadSlot::get() const noexcept {
    return valid_ ? pthread_getspecific(static_cast<pthread_key_t>(key_)) : nullptr;
}

void ThreadSlot::set(void* value) noexcept {
    if (valid_) pthread_setspecific(static_cast<pthread_key_t>(key_), value);
}

void sleep_for(std::chrono::milliseconds duration) noexcept {
    if (duration.count() <= 0) return;
    timespec left{static_cast<time_t>(duration.count() / 1000), static_cast<long>(duration.count() % 1000) * 1'000'000};
    // nanosleep writes the unslept time back into left, so an interrupted sleep resumes with only
    // the rest; e.g. 1500 ms starts as {1 s, 500000000 ns}.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

unsigned processor_count() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown, and 1 is reported then.
    return n == 0 ? 1u : n;
}

}  // namespace tarvelo::platform
