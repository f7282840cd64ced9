#include "async/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/watch.h"
#include "support/async_test_util.h"

namespace {

namespace asio = boost::asio;
using tarvelo::async::AsyncMutex;
using async_test::eventually;
using async_test::make_runtime;
using async_test::poll_until;

TEST(AsyncMutex, GrantsTheMutexInArrivalOrder) {
    auto rt = make_runtime(4);
    ASSERT_TRUE(rt);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());

    constexpr int kWaiters = 8;
    std::mutex order_m;
    std::vector<int> order;
    for (int i = 0; i < kWaiters; ++i) {
        asio::co_spawn(rt->executor(), [&, i]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            std::lock_guard lk(order_m);
            order.push_back(i);
        }, asio::detached);
        // Queue them one at a time so that the arrival order is known.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    held.reset();
    // Queued behind all of them, so it gets the mutex last.
    rt->block_on([&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); }());
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, ExcludesAcrossWorkers) {
    auto rt = make_runtime(4);
    ASSERT_TRUE(rt);
    AsyncMutex mutex;
    long counter = 0;  // deliberately not atomic
    std::atomic<int> done{0};
    constexpr int kTasks = 8, kRounds = 200;
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(rt->executor(), [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i) {
                auto g = co_await mutex.lock();
                const long seen = counter;
                // Let other coroutines run while the mutex is held.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                counter = seen + 1;
            }
            ++done;
        }, asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return done == kTasks; }));
    auto g = mutex.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(counter, kTasks * kRounds);
}

TEST(AsyncMutex, GuardReleasesOnceWhenMovedOrUnlockedEarly) {
    AsyncMutex mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    AsyncMutex::Guard moved = std::move(*first);
    EXPECT_FALSE(first->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    first.reset();
    EXPECT_FALSE(mutex.try_lock());
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    auto again = mutex.try_lock();
    EXPECT_TRUE(again);
}

// A lock wait raced against another wait that wins: the lock wait is
// cancelled and leaves the queue, and the mutex keeps working.
TEST(AsyncMutex, CancelledWaitLeavesTheQueue) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    auto [tx, rx] = tarvelo::async::watch::channel<int>(0);
    int winner = -1;
    asio::co_spawn(ctx, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        auto r = co_await (mutex.lock() || rx.changed());
        winner = static_cast<int>(r.index());
    }, asio::detached);
    bool second = false;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        second = true;
    }, asio::detached);
    ASSERT_TRUE(poll_until(ctx, [&] { return mutex.waiting() == 2; }));

    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(poll_until(ctx, [&] { return winner != -1; }));
    EXPECT_EQ(winner, 1);
    EXPECT_EQ(mutex.waiting(), 1u);

    // The cancelled waiter was first in line; the grant skips it.
    held.reset();
    ASSERT_TRUE(poll_until(ctx, [&] { return second; }));
    EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaiterDestroyedWithItsContextDropsOut) {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    auto resource = std::make_shared<int>(0);
    {
        asio::io_context ctx;
        asio::co_spawn(ctx, [&, r = resource]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); },
                       asio::detached);
        ASSERT_TRUE(poll_until(ctx, [&] { return mutex.waiting() == 1; }));
    }
    EXPECT_EQ(resource.use_count(), 1);
    EXPECT_EQ(mutex.waiting(), 0u);
    held.reset();
    EXPECT_TRUE(mutex.try_lock());
}

// The grant was posted to the waiter's context, which is destroyed before
// running it: the Guard inside the posted completion gives the mutex back.
TEST(AsyncMutex, UndeliveredGrantReleasesTheMutex) {
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    bool granted = false;
    {
        asio::io_context ctx;
        asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
            auto g = co_await mutex.lock();
            granted = true;
        }, asio::detached);
        ASSERT_TRUE(poll_until(ctx, [&] { return mutex.waiting() == 1; }));
        held.reset();  // hands the mutex over and posts the grant
        EXPECT_FALSE(mutex.try_lock());
    }
    EXPECT_FALSE(granted);
    EXPECT_TRUE(mutex.try_lock());
}

// Waiters of two runtimes share one queue; the one whose runtime goes away
// is skipped and the next gets the mutex.
TEST(AsyncMutex, WaitersOnSeveralRuntimes) {
    auto a = make_runtime(1);
    auto b = make_runtime(2);
    ASSERT_TRUE(a && b);
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    asio::co_spawn(a->executor(), [&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); }, asio::detached);
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    std::atomic<bool> b_got_it{false};
    asio::co_spawn(b->executor(), [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        b_got_it = true;
    }, asio::detached);
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
    a->shutdown();
    EXPECT_EQ(mutex.waiting(), 1u);
    held.reset();
    ASSERT_TRUE(eventually([&] { return b_got_it.load(); }));
    ASSERT_TRUE(eventually([&] { return mutex.try_lock().has_value(); }));
}

}  // namespace
