/*
 * Tests a single-value channel whose channel() returns a sender and a receiver. send succeeds once
 * while the receiver exists, and recv yields either the value or a RecvError once the sender is
 * gone. Most tests drive a private io_context with poll and poll_until, so a wait is seen parked
 * before the other side acts. The last test uses a worker runtime and a plain thread. Values held
 * by shared_ptr show through use_count whether the channel still keeps them.
 */
#include "async/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/watch.h"
#include "support/async_test_util.h"

namespace {

namespace asio = boost::asio;
namespace oneshot = tarvelo::async::oneshot;
using async_test::make_runtime;
using async_test::poll_until;
using Outcome = std::optional<tarvelo::Result<std::string, oneshot::RecvError>>;

// Spawns a coroutine that receives from `rx` into `out`.
void spawn_recv(asio::io_context& ctx, oneshot::Receiver<std::string> rx, Outcome& out) {
    // out is captured by reference, so it must outlive the polling that waits for it to be filled.
    asio::co_spawn(ctx, [rx = std::move(rx), &out]() mutable -> asio::awaitable<void> {
        out.emplace(co_await rx.recv());
    }, asio::detached);
}

TEST(AsyncOneshot, DeliversTheValueWhetherSentBeforeOrDuringTheWait) {
    // Both orders are covered: a value sent before recv starts is found at once, and one sent
    // while recv is parked wakes it.
    for (bool send_first : {true, false}) {
        SCOPED_TRACE(send_first ? "sent first" : "awaited first");
        asio::io_context ctx;
        auto [tx, rx] = oneshot::channel<std::string>();
        Outcome out;
        if (send_first) EXPECT_TRUE(tx.send("v"));
        spawn_recv(ctx, std::move(rx), out);
        ctx.poll();
        if (!send_first) {
            EXPECT_FALSE(out);  // parked
            EXPECT_TRUE(tx.send("v"));
        }
        ASSERT_TRUE(poll_until(ctx, [&] { return out.has_value(); }));
        ASSERT_TRUE(out->ok());
        EXPECT_EQ(out->value(), "v");
        // A sender that has sent once is spent, so a second send reports failure.
        EXPECT_FALSE(tx.send("again"));  // spent
    }
}

TEST(AsyncOneshot, DroppedSenderClosesTheChannel) {
    for (bool drop_first : {true, false}) {
        SCOPED_TRACE(drop_first ? "dropped first" : "awaited first");
        asio::io_context ctx;
        auto [tx, rx] = oneshot::channel<std::string>();
        std::optional<oneshot::Sender<std::string>> sender(std::move(tx));
        Outcome out;
        // Dropping first means recv finds the channel closed at once, and the later reset does
        // nothing. Otherwise recv parks, and the later reset wakes it.
        if (drop_first) sender.reset();
        spawn_recv(ctx, std::move(rx), out);
        ctx.poll();
        sender.reset();
        ASSERT_TRUE(poll_until(ctx, [&] { return out.has_value(); }));
        ASSERT_FALSE(out->ok());
        EXPECT_EQ(out->error().debug(), "RecvError");
        EXPECT_EQ(out->error().display(), "channel closed");
    }
}

TEST(AsyncOneshot, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = oneshot::channel<std::shared_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto value = std::make_shared<int>(1);
    // send gets its own copy of the pointer. When send fails that copy is released, leaving the
    // test's reference the only one.
    EXPECT_FALSE(tx.send(value));
    EXPECT_EQ(value.use_count(), 1);  // released, not kept in the channel
}

TEST(AsyncOneshot, DroppedReceiverReleasesAnUnreceivedValue) {
    auto [tx, rx] = oneshot::channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    // After a successful send the channel holds a copy until it is received or the receiver is
    // destroyed.
    EXPECT_TRUE(tx.send(value));
    EXPECT_EQ(value.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(value.use_count(), 1);
}

TEST(AsyncOneshot, TryRecvWithoutWaiting) {
    auto [tx, rx] = oneshot::channel<int>();
    auto r = rx.try_recv();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), oneshot::TryRecvError::Empty);
    ASSERT_TRUE(tx.send(5));
    r = rx.try_recv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 5);
    // Once the value has been taken, the channel reads closed rather than empty.
    r = rx.try_recv();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), oneshot::TryRecvError::Closed);
}

// A cancelled receive leaves the channel usable.
TEST(AsyncOneshot, CancelledRecvCanBeRepeated) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto [tx, rx] = oneshot::channel<std::string>();
    auto [wtx, wrx] = tarvelo::async::watch::channel<bool>(false);
    int winner = -1;
    Outcome out;
    asio::co_spawn(ctx, [&, rx = std::move(rx), wrx = std::move(wrx)]() mutable -> asio::awaitable<void> {
        // recv() yields a Result, which is not default-constructible; the
        // race needs a default-constructible branch.
        auto receive = [&]() -> asio::awaitable<bool> {
            out.emplace(co_await rx.recv());
            co_return true;
        };
        // The watch send wakes the second branch, so the race ends with index 1 and cancels the
        // parked recv without consuming anything.
        auto r = co_await (receive() || wrx.changed());
        winner = static_cast<int>(r.index());
        out.reset();
        // The same receiver is awaited again after the cancellation and must still get the value
        // sent later.
        out.emplace(co_await rx.recv());
    }, asio::detached);
    ctx.poll();
    ASSERT_TRUE(wtx.send(true));
    ASSERT_TRUE(poll_until(ctx, [&] { return winner != -1; }));
    EXPECT_EQ(winner, 1);
    EXPECT_FALSE(out);
    ASSERT_TRUE(tx.send("late"));
    ASSERT_TRUE(poll_until(ctx, [&] { return out.has_value(); }));
    ASSERT_TRUE(out->ok());
    EXPECT_EQ(out->value(), "late");
}

TEST(AsyncOneshot, SentFromAnotherThreadToAWorker) {
    auto rt = make_runtime(4);
    ASSERT_TRUE(rt);
    for (int i = 0; i < 50; ++i) {
        auto [tx, rx] = oneshot::channel<std::string>();
        // Each round sends from a fresh thread while block_on waits on the test thread, so the
        // send may land before or during the wait.
        std::thread sender([tx = std::move(tx), i]() mutable { tx.send(std::to_string(i)); });
        auto got = rt->block_on(rx.recv());
        sender.join();
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value(), std::to_string(i));
    }
}

}  // namespace
