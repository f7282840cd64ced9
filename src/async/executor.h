// The executor of one connection: an io_context driven by one
// worker thread per logical processor.
#pragma once

#include <exception>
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

#include "base/result.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace tarvelo::async {

// block_on() was called on a thread that drives asynchronous tasks.
class BlockingOnWorker : public std::logic_error {
public:
    BlockingOnWorker();
};

// block_on() could not finish because the executor has been shut down.
class ExecutorStopped : public std::runtime_error {
public:
    ExecutorStopped();
};

struct ExecutorOptions {
    // 0: one per logical processor (at least one).
    unsigned workers = 0;
    // How worker threads are started. Empty: a platform::Thread.
    platform::StartThread start_thread;
};

// Shutting down stops the workers' io_context, joins the workers and then
// shuts down the context's services: every coroutine still suspended there
// (on a timer, a socket, a lock or a channel of this library) has its frame
// destroyed, without being resumed, which releases what it holds (locks,
// shared states, sockets). Callers blocked in block_on() are then released
// with ExecutorStopped, and what their tasks still held is destroyed on their
// own threads. The io_contexts themselves live until the Executor is
// destroyed, so I/O objects and executors bound to them may still be
// destroyed in between; nothing ever runs on them again. I/O objects must not
// outlive the Executor.
class Executor {
public:
    static Result<std::unique_ptr<Executor>, std::string> create(ExecutorOptions options = {});

    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    ~Executor();

    // The workers' executor: where the tasks that live as long as the
    // connection run.
    boost::asio::any_io_executor executor() const;
    unsigned worker_count() const;

    // True on a worker thread of any Executor.
    static bool is_worker_thread() noexcept;

    // The workers' Asio executor of the Executor that the calling thread works
    // for or drives a block_on() of; `otherwise` on any other thread. A task run
    // by block_on() starts its long-lived tasks there, not on its own
    // executor, which lives only as long as the call.
    static boost::asio::any_io_executor workers_or(const boost::asio::any_io_executor& otherwise);

    // Runs `task` to completion on the calling thread: the thread drives an
    // executor of its own, to which the completions of the task's socket
    // operations, timers, locks and channels come back, while the workers go
    // on with the long-lived tasks. Returns the task's value or rethrows its
    // exception; the task's frame is gone by the time this returns. Throws
    // BlockingOnWorker on a worker thread, and ExecutorStopped when the
    // executor is or becomes shut down before the task finishes.
    template <class T>
    T block_on(boost::asio::awaitable<T> task);

    // Stops the executor (see above). Idempotent; also done by the destructor.
    // Call it from a thread that is not one of this executor's workers.
    void shutdown();

private:
    struct Impl;
    struct Local;
    explicit Executor(std::unique_ptr<Impl> impl);

    // How a task run by block_on() ends: shared with the task's frame, which
    // may report (with nothing, when it is destroyed unfinished) from another
    // thread, and even after the caller has given up on it.
    struct OutcomeBase {
        explicit OutcomeBase(Local* driver) : local(driver) {}
        platform::Mutex m;
        bool done = false;  // without value or error: the task was destroyed
        Local* local;       // whose caller to wake
        bool is_done() {
            std::lock_guard lk(m);
            return done;
        }
        // Called with `done` set: wakes the caller unless it is the thread
        // reporting.
        void wake() noexcept;
    };
    template <class T>
    struct Outcome : OutcomeBase {
        using OutcomeBase::OutcomeBase;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        std::exception_ptr error;
    };

    // Owned by the task's frame: reports the end of the task, also when the
    // frame is destroyed without finishing.
    template <class T>
    class Reporter {
    public:
        explicit Reporter(std::shared_ptr<Outcome<T>> outcome) : outcome_(std::move(outcome)) {}
        Reporter(Reporter&& other) noexcept = default;
        Reporter(const Reporter&) = delete;
        Reporter& operator=(const Reporter&) = delete;
        ~Reporter() {
            if (outcome_) report([](Outcome<T>&) {});
        }
        template <class Store>
        void report(Store&& store) {
            auto o = std::exchange(outcome_, nullptr);
            {
                std::lock_guard lk(o->m);
                store(*o);
                o->done = true;
            }
            o->wake();
        }

    private:
        std::shared_ptr<Outcome<T>> outcome_;
    };

    template <class T>
    static boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, Reporter<T> reporter);

    // A context of the pool, taken for one block_on() and given back after.
    class Lease {
    public:
        explicit Lease(Impl& impl);  // throws ExecutorStopped
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        Local* local() const noexcept { return local_; }
        void spawn(boost::asio::awaitable<void> task);
        // Runs the context's handlers on this thread until `outcome` is done,
        // or until the executor has shut down: then what the task still holds
        // is destroyed here and `outcome` reports it gone.
        void drive(OutcomeBase& outcome);

    private:
        Impl& impl_;
        Local* local_;
    };

    static void refuse_on_worker();

    std::unique_ptr<Impl> impl_;
};

template <class T>
boost::asio::awaitable<void> Executor::fulfil(boost::asio::awaitable<T> task, Reporter<T> reporter) {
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
T Executor::block_on(boost::asio::awaitable<T> task) {
    refuse_on_worker();
    Lease lease(*impl_);
    auto outcome = std::make_shared<Outcome<T>>(lease.local());
    lease.spawn(fulfil(std::move(task), Reporter<T>(outcome)));
    lease.drive(*outcome);
    std::lock_guard lk(outcome->m);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if (!outcome->value) throw ExecutorStopped();
    if constexpr (std::is_void_v<T>)
        return;
    else
        return std::move(*outcome->value);
}

}  // namespace tarvelo::async
