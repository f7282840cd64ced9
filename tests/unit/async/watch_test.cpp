#include "async/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async_test_util.h"

namespace {

namespace asio = boost::asio;
namespace watch = tarvelo::async::watch;
using async_test::eventually;
using async_test::make_runtime;
using async_test::poll_until;

// Follows a watch until changed() reports the sender gone.
struct Follower {
    std::vector<int> seen;
    bool ended = false;

    void spawn(asio::io_context& ctx, watch::Receiver<int> rx) {
        asio::co_spawn(ctx, [this, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (co_await rx.changed()) seen.push_back(rx.borrow_and_update());
            ended = true;
        }, asio::detached);
    }
};

TEST(AsyncWatch, ReportsChangesAndThenTheSenderGone) {
    asio::io_context ctx;
    auto [tx, rx] = watch::channel<int>(0);
    std::optional<watch::Sender<int>> sender(std::move(tx));
    Follower f;
    f.spawn(ctx, std::move(rx));
    ctx.poll();
    EXPECT_TRUE(f.seen.empty());  // the initial value is not a change

    ASSERT_TRUE(sender->send(1));
    ASSERT_TRUE(poll_until(ctx, [&] { return f.seen.size() == 1; }));
    // Only the latest value is kept: two sends between waits are one change.
    ASSERT_TRUE(sender->send(2));
    ASSERT_TRUE(sender->send(3));
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(f.seen, (std::vector<int>{1, 3}));
    EXPECT_FALSE(f.ended);

    sender.reset();
    ASSERT_TRUE(poll_until(ctx, [&] { return f.ended; }));
}

TEST(AsyncWatch, AnUnseenChangeIsReportedBeforeTheSenderGone) {
    asio::io_context ctx;
    auto [tx, rx] = watch::channel<int>(0);
    std::optional<watch::Sender<int>> sender(std::move(tx));
    ASSERT_TRUE(sender->send(7));
    sender.reset();
    Follower f;
    f.spawn(ctx, std::move(rx));
    ASSERT_TRUE(poll_until(ctx, [&] { return f.ended; }));
    EXPECT_EQ(f.seen, (std::vector<int>{7}));
}

TEST(AsyncWatch, SendFailsWithoutReceiversAndKeepsTheValue) {
    auto [tx, rx] = watch::channel<int>(4);
    EXPECT_TRUE(tx.has_receivers());
    {
        auto copy = rx;  // receivers are counted
        auto gone = std::move(rx);
    }
    EXPECT_FALSE(tx.has_receivers());
    EXPECT_FALSE(tx.send(5));
    EXPECT_EQ(tx.borrow(), 4);
}

// An observer is not a receiving end, yet it sees what receivers see.
TEST(AsyncWatch, AnObserverIsNotCountedAsAReceiver) {
    auto [tx, rx] = watch::channel<int>(4);
    auto observer = rx.observer();
    auto observer_copy = observer;
    EXPECT_TRUE(tx.send(6));
    EXPECT_EQ(observer_copy.borrow_and_update(), 6);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.has_receivers()) << "observers left only";
    EXPECT_FALSE(tx.send(7));
}

// changed() raced against another wait that wins is cancelled cleanly: the
// receiver goes on working and still sees the next change.
TEST(AsyncWatch, CancelledWaitLeavesTheReceiverUsable) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto [tx, rx] = watch::channel<bool>(false);
    auto [other_tx, other_rx] = watch::channel<int>(0);
    std::vector<int> winners;
    bool final_change = false;
    asio::co_spawn(ctx, [&, rx = std::move(rx), other_rx = std::move(other_rx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto r = co_await (rx.changed() || other_rx.changed());
            winners.push_back(static_cast<int>(r.index()));
            (void)other_rx.borrow_and_update();
        }
        final_change = co_await rx.changed();
    }, asio::detached);
    for (int i = 0; i < 3; ++i) {
        ctx.restart();
        ctx.poll();
        ASSERT_TRUE(other_tx.send(i + 1));
        ASSERT_TRUE(poll_until(ctx, [&] { return winners.size() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_EQ(winners, (std::vector<int>{1, 1, 1}));
    ctx.restart();
    ctx.poll();
    ASSERT_TRUE(tx.send(true));
    ASSERT_TRUE(poll_until(ctx, [&] { return final_change; }));
}

// When both waits of a race have finished, operator|| keeps the first and
// drops the other's result; a change reported by the dropped wait is not
// lost.
TEST(AsyncWatch, ChangeReportedByTheLoserOfARaceIsReportedAgain) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto [a_tx, a_rx] = watch::channel<int>(0);
    auto [b_tx, b_rx] = watch::channel<int>(0);
    std::optional<std::size_t> winner;
    int again = 0;
    asio::co_spawn(ctx, [&, a_rx = std::move(a_rx), b_rx = std::move(b_rx)]() mutable -> asio::awaitable<void> {
        auto r = co_await (a_rx.changed() || b_rx.changed());
        winner = r.index();
        (void)(r.index() == 0 ? a_rx : b_rx).borrow_and_update();
        auto& loser = r.index() == 0 ? b_rx : a_rx;
        if (co_await loser.changed()) again = loser.borrow_and_update();
    }, asio::detached);
    ctx.poll();  // both waits parked
    // Both wake-ups are queued before either runs, so both waits finish.
    ASSERT_TRUE(a_tx.send(1));
    ASSERT_TRUE(b_tx.send(1));
    ASSERT_TRUE(poll_until(ctx, [&] { return again != 0; }));
    EXPECT_TRUE(winner);
    EXPECT_EQ(again, 1);
}

// The read loop's shape: wait for the shutdown watch or something else, on a
// multi-threaded runtime, stopped from a host thread.
TEST(AsyncWatch, StopsALoopOnAnotherThread) {
    using namespace asio::experimental::awaitable_operators;
    auto rt = make_runtime(4);
    ASSERT_TRUE(rt);
    auto [tx, rx] = watch::channel<bool>(false);
    std::atomic<int> rounds{0};
    std::atomic<bool> stopped{false};
    // On a strand, as every coroutine that races waits must be.
    asio::co_spawn(asio::make_strand(rt->executor()), [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (;;) {
            tick.expires_after(std::chrono::microseconds(100));
            auto r = co_await (tick.async_wait(asio::use_awaitable) || rx.changed());
            if (r.index() == 1) {
                if (!std::get<1>(r) || rx.borrow_and_update()) break;
                continue;
            }
            ++rounds;
        }
        stopped = true;
    }, asio::detached);
    ASSERT_TRUE(eventually([&] { return rounds > 20; }));
    ASSERT_TRUE(tx.send(true));
    ASSERT_TRUE(eventually([&] { return stopped.load(); }));
    // The receiver goes with the finished coroutine.
    EXPECT_TRUE(eventually([&] { return !tx.has_receivers(); }));
}

}  // namespace
