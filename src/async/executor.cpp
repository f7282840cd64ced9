#include "async/executor.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "platform/os_error.h"
#include "platform/thread_name.h"

namespace tarvelo::async {
namespace asio = boost::asio;
namespace {

// The executor whose worker the calling thread is; null on other threads.
// Never freed: workers may still ask while the process exits.
platform::ThreadSlot& worker_of() {
    static auto* slot = new platform::ThreadSlot;
    return *slot;
}

// The executor whose block_on() the calling thread is driving; null when none.
platform::ThreadSlot& driver_of() {
    static auto* slot = new platform::ThreadSlot;
    return *slot;
}

constexpr const char* kWorkerName = "tarvelo_runtime_worker";

// Asio reports the system's errors in Boost's system category; as a
// std::error_code that category is the system's own, Win32 codes included.
std::error_code std_error_code(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
    return ec;
}

// The debug form of an operating-system error:
// Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" }
std::string os_error_debug(const std::error_code& ec) { return platform::os_error_from(ec).debug(); }

}  // namespace

BlockingOnWorker::BlockingOnWorker()
    : std::logic_error(
          "Cannot block the current thread from within a runtime. This happens because a function attempted to "
          "block the current thread while the thread is being used to drive asynchronous tasks.") {}

ExecutorStopped::ExecutorStopped() : std::runtime_error("the runtime has been shut down") {}

namespace {

// Exposes the protected shutdown of the execution context, which destroys
// every pending handler while keeping the context itself.
class Context : public asio::io_context {
public:
    using asio::io_context::io_context;
    void shut_down_services() { shutdown(); }
};

}  // namespace

// A context that one blocked caller at a time drives. Its work never runs out
// (the guard stays), so it never stops by itself: a worker that lets go of
// work late cannot stop it under the next caller.
struct Executor::Local {
    Context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::atomic<bool> aborted{false};  // the executor has shut down under its caller
    bool dead = false;                 // shut down; never leased again
};

struct Executor::Impl {
    // Declared before `ctx`, so that they outlive it: handlers still pending
    // there may be bound to them.
    std::mutex pool_m;
    std::vector<std::unique_ptr<Local>> locals;
    std::vector<Local*> idle;
    std::vector<Local*> busy;

#if defined(_WIN32)
    // There the hint is the completion port's limit of threads running at
    // once: 1 would leave a single worker running.
    Context ctx;
#else
    // Hint 1 keeps locking on and all workers running the context, but a
    // worker keeps the handlers it queues and does not wake another worker
    // for each one: otherwise every frame read woke most of the idle
    // workers, only for them to find nothing to do. Work from outside the
    // pool still wakes an idle worker.
    Context ctx{1};
#endif
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx.get_executor()};
    std::vector<platform::Thread> threads;

    std::mutex spawn_m;  // orders spawns against `stopped`
    bool stopped = false;
    std::mutex shutdown_m;  // a second shutdown() waits for the first
    bool shut_down = false;

    void run_worker() {
        worker_of().set(this);
        platform::set_current_thread_name(kWorkerName);
        for (;;) {
            try {
                ctx.run();
                return;
            } catch (...) {
                // A completion handler threw. The exception has nowhere to
                // go; keep the worker serving the others.
            }
        }
    }

    // Returns false when called on one of this executor's own workers, which
    // cannot wait for itself; the context is then only stopped.
    bool stop_and_join() {
        {
            std::lock_guard lk(spawn_m);
            stopped = true;
        }
        work.reset();
        ctx.stop();
        bool own_worker = false;
        for (auto& t : threads) {
            if (!t.joinable()) continue;
            if (t.is_current()) {
                own_worker = true;
                continue;
            }
            t.join();
        }
        return !own_worker;
    }

    void shutdown() {
        std::lock_guard lk(shutdown_m);
        if (shut_down) return;
        if (!stop_and_join()) return;
        ctx.shut_down_services();
        shut_down = true;
        // Callers still blocked give up, and tear down what their tasks hold
        // on their own threads.
        std::lock_guard pool(pool_m);
        for (Local* local : busy) {
            local->aborted = true;
            asio::post(local->ctx, [] {});
        }
    }
};

Executor::Executor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Executor::~Executor() {
    if (worker_of().get() == impl_.get()) {
        // Destroyed from one of its own handlers: the context cannot be torn
        // down from inside its own run(). Stop it, let this thread finish,
        // and leave the context behind rather than corrupt it.
        impl_->stop_and_join();
        for (auto& t : impl_->threads)
            if (t.joinable()) t.detach();
        (void)impl_.release();
        return;
    }
    impl_->shutdown();
}

Result<std::unique_ptr<Executor>, std::string> Executor::create(ExecutorOptions options) {
    const unsigned count = options.workers != 0 ? options.workers : platform::processor_count();
    auto start = options.start_thread ? std::move(options.start_thread)
                                      : [](std::function<void()> fn) { return platform::Thread(std::move(fn)); };
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>();
    } catch (const boost::system::system_error& e) {
        return Err(os_error_debug(std_error_code(e.code())));
    }
    impl->threads.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) impl->threads.push_back(start([p = impl.get()] { p->run_worker(); }));
    } catch (const std::system_error& e) {
        impl->shutdown();  // joins the workers already started
        return Err(os_error_debug(e.code()));
    }
    return std::unique_ptr<Executor>(new Executor(std::move(impl)));
}

asio::any_io_executor Executor::executor() const { return impl_->ctx.get_executor(); }

unsigned Executor::worker_count() const { return static_cast<unsigned>(impl_->threads.size()); }

bool Executor::is_worker_thread() noexcept { return worker_of().get() != nullptr; }

void Executor::shutdown() { impl_->shutdown(); }

asio::any_io_executor Executor::workers_or(const asio::any_io_executor& otherwise) {
    if (auto* impl = static_cast<Impl*>(worker_of().get())) return impl->ctx.get_executor();
    if (auto* impl = static_cast<Impl*>(driver_of().get())) return impl->ctx.get_executor();
    return otherwise;
}

void Executor::OutcomeBase::wake() noexcept {
    // The driving thread checks after every handler; anyone else must make
    // it look.
    if (local->ctx.get_executor().running_in_this_thread()) return;
    try {
        asio::post(local->ctx, [] {});
    } catch (...) {
        // Out of memory: nothing better to do than let the caller sleep on.
    }
}

Executor::Lease::Lease(Impl& impl) : impl_(impl), local_(nullptr) {
    {
        std::lock_guard lk(impl.spawn_m);
        if (impl.stopped) throw ExecutorStopped();
    }
    std::lock_guard lk(impl.pool_m);
    if (impl.idle.empty()) {
        impl.locals.push_back(std::make_unique<Local>());
        local_ = impl.locals.back().get();
    } else {
        local_ = impl.idle.back();
        impl.idle.pop_back();
    }
    impl.busy.push_back(local_);
    // A shutdown that came between the two checks finds it busy or stopped
    // already; either way drive() sees it.
    std::lock_guard spawn(impl.spawn_m);
    if (impl.stopped) local_->aborted = true;
}

Executor::Lease::~Lease() {
    std::lock_guard lk(impl_.pool_m);
    std::erase(impl_.busy, local_);
    if (!local_->dead) impl_.idle.push_back(local_);
}

void Executor::Lease::spawn(asio::awaitable<void> task) {
    asio::co_spawn(local_->ctx, std::move(task), asio::detached);
}

void Executor::Lease::drive(OutcomeBase& outcome) {
    struct Driving {
        platform::ThreadSlot& slot;
        void* before;
        ~Driving() { slot.set(before); }
    } driving{driver_of(), driver_of().get()};
    driver_of().set(&impl_);
    for (;;) {
        if (outcome.is_done()) return;
        if (local_->aborted) {
            // Destroys the task's remaining frames here, where nothing else
            // runs them; the context is not used again.
            local_->dead = true;
            // Without its guard first: on Windows the context's shutdown
            // waits until no work is left.
            local_->work.reset();
            local_->ctx.shut_down_services();
            return;
        }
        try {
            local_->ctx.run_one();
        } catch (...) {
            // A completion handler threw; the task's own failures reach the
            // caller through its outcome.
        }
    }
}

void Executor::refuse_on_worker() {
    if (is_worker_thread()) throw BlockingOnWorker();
}

}  // namespace tarvelo::async
