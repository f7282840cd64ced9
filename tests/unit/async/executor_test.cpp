/*
 * Exercises the worker-pool runtime built by make_runtime. block_on runs a coroutine to completion
 * on the calling thread and hands back its value or rethrows its exception, while spawned tasks
 * run on named worker threads. The tests also check that block_on is refused inside a worker and
 * that a throwing handler or a failed thread start is survived or reported. They check that
 * shutdown destroys every kind of suspended coroutine of the library's primitives, releasing what
 * each frame captured and leaving the primitives usable. Each test builds its own runtime, so no
 * state is shared between them.
 */
#include "async/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async_mutex.h"
#include "async/oneshot.h"
#include "async/watch.h"
#include "base/debug_text.h"
#include "base/result.h"
#include "connection/ack_future.h"
#include "platform/thread_name.h"
#include "support/async_test_util.h"

namespace {

namespace asio = boost::asio;
using tarvelo::Err;
using tarvelo::Result;
using tarvelo::async::AsyncMutex;
using tarvelo::async::BlockingOnWorker;
using tarvelo::async::Executor;
using tarvelo::async::ExecutorStopped;
using async_test::eventually;
using async_test::make_runtime;

asio::awaitable<int> answer() { co_return 42; }
// The throw comes before co_return, which only makes the function a coroutine, so block_on sees
// the exception rather than a value.
asio::awaitable<void> fail() {
    throw std::runtime_error("boom");
    co_return;
}
// Not default-constructible, as the adapter's results are not.
asio::awaitable<Result<int, std::string>> refused() { co_return Err(std::string("no")); }

// One runtime covers the three outcomes of block_on: a plain value, an error Result handed back as
// a value rather than thrown, and an exception rethrown on the caller.
TEST(Executor, BlockOnReturnsTheValueOrRethrows) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->worker_count(), 2u);
    EXPECT_EQ(rt->block_on(answer()), 42);
    auto r = rt->block_on(refused());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no");
    try {
        rt->block_on(fail());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    // The test thread is still not a worker after block_on has driven coroutines on it.
    EXPECT_FALSE(Executor::is_worker_thread());
}

TEST(Executor, WorkersAreNamedAndKnowTheyAreWorkers) {
    auto rt = make_runtime(3);
    ASSERT_TRUE(rt);
    auto probe = []() -> asio::awaitable<std::pair<bool, std::optional<std::string>>> {
        co_return std::make_pair(Executor::is_worker_thread(), tarvelo::platform::current_thread_name());
    };
    // on_worker runs the probe on one of the workers, so both answers describe a worker thread.
    auto [is_worker, name] = async_test::on_worker(*rt, probe());
    EXPECT_TRUE(is_worker);
#ifdef _WIN32
    // Old systems have no thread descriptions at all.
    if (name) EXPECT_EQ(*name, "tarvelo_runtime_worker");
#else
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "tarvelo_runtime");  // 15 bytes
#endif
}

TEST(Executor, ThreadNamesAreCutAtWholeCharacters) {
    struct Case {
        const char* name;
        const char* posix;  // what a 15-byte limit leaves
    };
    // The last two names are 16 bytes each and end in a two-byte character. In the first, that
    // character would take bytes 15 and 16, so it goes whole and 14 letters remain. In the second,
    // it ends at byte 15, so only the trailing letter is cut.
    const Case cases[] = {
        {"short", "short"},
        {"exactly_15_byte", "exactly_15_byte"},
        {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},  // é would straddle byte 15
        {"abcdefghijklm\xc3\xa9z", "abcdefghijklm\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> got;
        // Each name is set on a fresh thread, so no case sees a name left by another and the test
        // thread keeps its own.
        std::thread([&] {
            tarvelo::platform::set_current_thread_name(c.name);
            got = tarvelo::platform::current_thread_name();
        }).join();
#ifdef _WIN32
        if (got) EXPECT_EQ(*got, c.name);
#else
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.posix);
#endif
    }
}

// The body runs on the thread that calls block_on, resuming there after each
// wait, while the tasks it starts on the workers run there.
TEST(Executor, BlockOnDrivesTheBodyOnTheCallingThread) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    auto body = [&]() -> asio::awaitable<std::vector<std::thread::id>> {
        std::vector<std::thread::id> seen{std::this_thread::get_id()};
        // The timer wait makes the body suspend and resume, so the second entry records where it
        // resumed.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        seen.push_back(std::this_thread::get_id());
        // A task of the workers, awaited from the body.
        const auto worker = co_await asio::co_spawn(
            Executor::workers_or(co_await asio::this_coro::executor),
            []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }(), asio::use_awaitable);
        seen.push_back(std::this_thread::get_id());
        seen.push_back(worker);
        co_return seen;
    };
    const auto seen = rt->block_on(body());
    ASSERT_EQ(seen.size(), 4u);
    // The three ids taken before and after each wait belong to the calling thread; only the task
    // started through workers_or ran elsewhere.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(seen[i], std::this_thread::get_id()) << i;
    EXPECT_NE(seen[3], std::this_thread::get_id());
    EXPECT_FALSE(Executor::is_worker_thread());
}

TEST(Executor, BlockOnIsRefusedOnAWorker) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    // on_worker runs this on a worker, where block_on must throw BlockingOnWorker instead of
    // blocking that thread; the exact message is checked.
    auto inner = [&]() -> asio::awaitable<std::string> {
        try {
            rt->block_on(answer());
        } catch (const BlockingOnWorker& e) {
            co_return e.what();
        }
        co_return "not refused";
    };
    EXPECT_EQ(async_test::on_worker(*rt, inner()),
              "Cannot block the current thread from within a runtime. This happens because a function attempted to "
              "block the current thread while the thread is being used to drive asynchronous tasks.");
}

TEST(Executor, AThrowingHandlerDoesNotStopTheWorker) {
    // With a single worker, the handler posted ahead of block_on throws there; block_on must still
    // return 42 afterwards.
    auto rt = make_runtime(1);
    ASSERT_TRUE(rt);
    asio::post(rt->executor(), [] { throw std::runtime_error("stray"); });
    EXPECT_EQ(rt->block_on(answer()), 42);
}

TEST(Executor, FailedThreadStartReportsTheErrorAndJoinsTheStartedThreads) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    tarvelo::async::ExecutorOptions options;
    options.workers = 4;
    // The replacement starter throws on its third call, after two threads have started; each of
    // those counts itself finished once its function returns.
    options.start_thread = [&](std::function<void()> fn) {
        if (started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++started;
        return tarvelo::platform::Thread([&, fn = std::move(fn)] {
            fn();
            ++finished;
        });
    };
    // create reports the failure as an error value rather than throwing, and it has joined the two
    // threads it did start by the time it returns.
    auto created = Executor::create(std::move(options));
    ASSERT_FALSE(created.ok());
    const auto ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    // The text takes an Os { code, kind, message } layout, with the error's number and its quoted
    // message.
    EXPECT_EQ(created.error(), "Os { code: " + std::to_string(ec.value()) +
                                   ", kind: WouldBlock, message: " + tarvelo::quoted(ec.message()) + " }");
    // Joined, not left running.
    EXPECT_EQ(finished.load(), 2);
}

// Every kind of suspension a coroutine of the library can be in when the
// runtime goes away; each frame holds `resource`.
TEST(Executor, ShutdownDestroysSuspendedCoroutinesAndReleasesWhatTheyHold) {
    auto rt = make_runtime(4);
    ASSERT_TRUE(rt);
    auto ex = rt->executor();
    auto resource = std::make_shared<int>(0);
    std::atomic<int> on_timer{0};

    AsyncMutex mutex;
    // The mutex is held from the start, so the coroutine that locks it parks as a waiter.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto [tx, rx] = tarvelo::async::oneshot::channel<int>();
    auto [wtx, wrx] = tarvelo::async::watch::channel<bool>(false);
    auto ack = tarvelo::AckFuture<int>::create(ex);
    // A timer owned outside any frame, destroyed after shutdown.
    auto outside = std::make_unique<asio::steady_timer>(ex, std::chrono::hours(1));
    // This handler's copy of resource is one that shutdown must release even though the timer
    // itself outlives shutdown.
    outside->async_wait([r = resource](boost::system::error_code) {});

    asio::co_spawn(ex, [&, r = resource]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        ++on_timer;
        co_await t.async_wait(asio::use_awaitable);
    }, asio::detached);
    asio::co_spawn(ex, [&, r = resource]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); }, asio::detached);
    asio::co_spawn(ex, [rx = std::move(rx), r = resource]() mutable -> asio::awaitable<void> {
        (void)co_await rx.recv();
    }, asio::detached);
    asio::co_spawn(ex, [wrx = std::move(wrx), r = resource]() mutable -> asio::awaitable<void> {
        (void)co_await wrx.changed();
    }, asio::detached);
    asio::co_spawn(ex, [ack, r = resource]() -> asio::awaitable<void> { (void)co_await ack.wait(); }, asio::detached);

    // Waits until the timer, mutex and ack coroutines have reached their suspensions; on_timer is
    // bumped just before the timer wait.
    ASSERT_TRUE(eventually([&] { return on_timer == 1 && mutex.waiting() == 1 && ack.state()->has_waiter(); }));
    // The oneshot and watch waits park on their first step; give them time
    // to get there by waiting for the suspension we can observe last.
    ASSERT_TRUE(eventually([&] { return resource.use_count() == 7; }));

    // Shutdown begins with resource held seven times: by the test, by outside's handler and by
    // each of the five frames. Afterwards only the test's reference remains, and the second call
    // changes nothing.
    rt->shutdown();
    rt->shutdown();  // idempotent
    // Every frame and pending handler is gone, the one of `outside` too.
    EXPECT_EQ(resource.use_count(), 1);
    outside.reset();  // an I/O object may still go after shutdown

    // The primitives are left whole.
    EXPECT_FALSE(tx.send(1));  // the receiver went with its frame
    EXPECT_FALSE(wtx.has_receivers());
    // The destroyed frame no longer counts as a waiter, and once released the mutex can be taken
    // again at once.
    EXPECT_EQ(mutex.waiting(), 0u);
    held.reset();
    EXPECT_TRUE(mutex.try_lock());
    // Completing the ack after its waiting frame is gone leaves no waiter registered.
    ack.complete(3);
    EXPECT_FALSE(ack.state()->has_waiter());
    // A stopped runtime refuses any further block_on with ExecutorStopped.
    EXPECT_THROW(rt->block_on(answer()), ExecutorStopped);
    rt.reset();
}

// block_on parks on a held mutex in a separate thread, so shutdown from the test thread catches it
// mid-wait; it must end by throwing, and the message is returned for checking.
TEST(Executor, BlockOnEndsWithExecutorStoppedWhenTheExecutorShutsDown) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    auto blocked = std::async(std::launch::async, [&] {
        try {
            rt->block_on([&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); }());
            return std::string("finished");
        } catch (const ExecutorStopped& e) {
            return std::string(e.what());
        }
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    rt->shutdown();
    EXPECT_EQ(blocked.get(), "the runtime has been shut down");
}

}  // namespace
