// The asynchronous runtime of one connection: an io_context driven by one
// worker thread per logical processor.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/sync.h"
#include "platform/thread.h"
#include "support/result.h"

namespace tarvelo::async {

// block_on() was called on a thread that drives asynchronous tasks.
class BlockingInRuntime : public std::logic_error {
public:
    BlockingInRuntime();
};

// block_on() could not finish because the runtime has been shut down.
class RuntimeStopped : public std::runtime_error {
public:
    RuntimeStopped();
};

struct RuntimeOptions {
    // 0: one per logical processor (at least one).
    unsigned workers = 0;
    // How worker threads are started; tests make it fail. Empty: a
    // platform::Thread.
    std::function<platform::Thread(std::function<void()>)> start_thread;
};

// Shutting down stops the io_context, joins the workers and then shuts down
// the context's services: every coroutine still suspended on the runtime
// (on a timer, a socket, a lock or a channel of this library) has its frame
// destroyed there, without being resumed, which releases what it holds
// (locks, shared states, sockets). The io_context object itself lives until
// the Runtime is destroyed, so I/O objects and executors bound to it may
// still be destroyed in between; nothing ever runs on it again. I/O objects
// must not outlive the Runtime.
class Runtime {
public:
    static Result<std::unique_ptr<Runtime>, std::string> create(RuntimeOptions options = {});

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    boost::asio::any_io_executor executor() const;
    unsigned worker_count() const;

    // True on a worker thread of any Runtime.
    static bool is_worker_thread() noexcept;

    // Runs `task` on the runtime and blocks the calling thread until it has
    // finished; returns its value or rethrows its exception. The task's frame
    // is gone by the time this returns. Throws BlockingInRuntime on a worker
    // thread, and RuntimeStopped when the runtime is or becomes shut down
    // before the task finishes.
    template <class T>
    T block_on(boost::asio::awaitable<T> task);

    // Stops the runtime (see above). Idempotent; also done by the destructor.
    // Call it from a thread that is not one of this runtime's workers.
    void shutdown();

private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);

    // Where a task run by block_on() leaves its outcome. It lives on the
    // blocked caller's stack; the worker hands everything over under the
    // mutex and touches nothing afterwards, so the caller alone owns the
    // value or exception.
    template <class T>
    struct Outcome {
        platform::Mutex m;
        platform::ConditionVariable cv;
        bool done = false;  // without value or error: the task was destroyed
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };

    // Owned by the task's frame: reports the end of the task, also when the
    // frame is destroyed without finishing.
    template <class T>
    class Reporter {
    public:
        explicit Reporter(Outcome<T>* outcome) : outcome_(outcome) {}
        Reporter(Reporter&& other) noexcept : outcome_(std::exchange(other.outcome_, nullptr)) {}
        Reporter(const Reporter&) = delete;
        Reporter& operator=(const Reporter&) = delete;
        ~Reporter() {
            if (outcome_) report([](Outcome<T>&) {});
        }
        template <class Store>
        void report(Store&& store) {
            Outcome<T>* o = std::exchange(outcome_, nullptr);
            std::lock_guard lk(o->m);
            store(*o);
            o->done = true;
            o->cv.notify_one();
        }

    private:
        Outcome<T>* outcome_;
    };

    template <class T>
    static boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, Reporter<T> reporter);

    // Spawns `task` unless the runtime is shut down; false then.
    bool spawn_unless_stopped(boost::asio::awaitable<void> task);
    static void refuse_on_worker();

    std::unique_ptr<Impl> impl_;
};

template <class T>
boost::asio::awaitable<void> Runtime::fulfil(boost::asio::awaitable<T> task, Reporter<T> reporter) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Resuming from co_await has destroyed the task's frame (its parameters
    // included), so the caller goes on with nothing of it left.
    reporter.report([&](Outcome<T>& o) {
        o.value = std::move(value);
        o.error = std::move(error);
    });
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
    refuse_on_worker();
    Outcome<T> outcome;
    // If the runtime shuts down first, the frame of fulfil() is destroyed
    // with the reporter in it, which reports the task gone.
    if (!spawn_unless_stopped(fulfil(std::move(task), Reporter<T>(&outcome)))) throw RuntimeStopped();
    std::unique_lock lk(outcome.m);
    outcome.cv.wait(lk, [&] { return outcome.done; });
    if (outcome.error) std::rethrow_exception(outcome.error);
    if (!outcome.value) throw RuntimeStopped();
    if constexpr (std::is_void_v<T>)
        return;
    else
        return std::move(*outcome.value);
}

}  // namespace tarvelo::async
