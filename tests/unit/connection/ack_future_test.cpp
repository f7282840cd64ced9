#include "connection/ack_future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "base/result.h"
#include "support/async_test_util.h"

namespace {

namespace asio = boost::asio;
using tarvelo::AckFuture;
using tarvelo::Err;
using tarvelo::Result;
using async_test::eventually;
using async_test::make_runtime;

// Like the authorization instance: nothing, or an error.
using Outcome = Result<std::monostate, std::string>;

// The future, the test and the ticker each hold the state; once only the
// future holds it the ticker has ended.
template <class T>
bool ticker_ended(const AckFuture<T>& f) {
    return eventually([&] { return f.state().use_count() == 1; });
}

TEST(AckFuture, ResultCompletedBeforeTheFirstPollIsReturnedAtOnce) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    auto fut = AckFuture<Outcome>::create(rt->executor());
    fut.complete(Err(std::string("Authentication")));
    auto r = rt->block_on(fut.wait());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Authentication");
}

TEST(AckFuture, TickerEndsAfterCompletionWithNobodyWaiting) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    auto fut = AckFuture<int>::create(rt->executor());
    fut.complete(8);
    EXPECT_TRUE(ticker_ended(fut));
    // The result is still there for a later poll.
    EXPECT_EQ(rt->block_on(fut.wait()), 8);
}

// The ticker runs only while a coroutine is parked on the future: none for a
// future nobody waits on (a connector left pending, say), and it stops once
// its waiter has gone.
TEST(AckFuture, NoTickerRunsWhileNobodyWaits) {
    auto rt = make_runtime(1);  // the cancellation comes from the waiter's own thread
    ASSERT_TRUE(rt);
    auto fut = AckFuture<int>::create(rt->executor());
    EXPECT_EQ(fut.state().use_count(), 1) << "no ticker before anyone waits";

    asio::cancellation_signal cancel;
    std::atomic<bool> ended{false};
    auto waiter = [](AckFuture<int> f, std::atomic<bool>& done) -> asio::awaitable<void> {
        try {
            (void)co_await f.wait();
        } catch (const boost::system::system_error&) {
        }
        done = true;
    };
    asio::co_spawn(rt->executor(), waiter(fut, ended), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    ASSERT_TRUE(eventually([&] { return fut.state()->has_waiter(); }));
    // The waiter's two copies (its future and the one wait() polls) and the
    // ticker's.
    EXPECT_TRUE(eventually([&] { return fut.state().use_count() == 4; }));

    asio::post(rt->executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_TRUE(ticker_ended(fut)) << "stops at the first tick without a waiter";
    fut.complete(5);
    EXPECT_EQ(rt->block_on(fut.wait()), 5);
}

TEST(AckFuture, SecondCompletionReplacesAndReleasesTheFirst) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    auto fut = AckFuture<std::shared_ptr<std::string>>::create(rt->executor());
    auto first = std::make_shared<std::string>("first");
    fut.complete(first);
    fut.complete(std::make_shared<std::string>("second"));
    EXPECT_EQ(first.use_count(), 1);
    EXPECT_EQ(*rt->block_on(fut.wait()), "second");
}

TEST(AckFuture, WaiterStaysPendingUntilCompleted) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    auto fut = AckFuture<int>::create(rt->executor());
    std::atomic<int> got{-1};
    asio::co_spawn(rt->executor(), [fut, &got]() -> asio::awaitable<void> { got = co_await fut.wait(); },
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return fut.state()->has_waiter(); }));
    EXPECT_EQ(got.load(), -1);
    fut.complete(11);
    ASSERT_TRUE(eventually([&] { return got.load() == 11; }));
    EXPECT_TRUE(ticker_ended(fut));
}

// Copies share the state: one completes, the other waits.
TEST(AckFuture, CopiesShareTheSlot) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    auto fut = AckFuture<int>::create(rt->executor());
    const AckFuture<int> copy = fut;
    std::atomic<int> got{-1};
    asio::co_spawn(rt->executor(), [fut, &got]() -> asio::awaitable<void> { got = co_await fut.wait(); },
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return fut.state()->has_waiter(); }));
    copy.complete(4);
    ASSERT_TRUE(eventually([&] { return got.load() == 4; }));
}

TEST(AckFuture, RuntimeShutdownWithAStoredWaiter) {
    auto rt = make_runtime(2);
    ASSERT_TRUE(rt);
    auto fut = AckFuture<int>::create(rt->executor());
    auto resource = std::make_shared<int>(0);
    asio::co_spawn(rt->executor(), [fut, r = resource]() -> asio::awaitable<void> { (void)co_await fut.wait(); },
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return fut.state()->has_waiter(); }));
    rt->shutdown();
    EXPECT_EQ(resource.use_count(), 1);      // the waiter's frame is gone
    EXPECT_EQ(fut.state().use_count(), 1);   // and so are its copy and the ticker
    EXPECT_FALSE(fut.state()->has_waiter());
    fut.complete(1);  // nobody to wake, nothing breaks
    rt.reset();
}

}  // namespace
