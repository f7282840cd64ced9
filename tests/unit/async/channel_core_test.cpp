#include "async/channel_core.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/channel_wait.h"
#include "support/async_test_util.h"

namespace {

namespace asio = boost::asio;
namespace core = tarvelo::async::detail;
using async_test::poll_until;

struct PolledState : core::ChannelCore<core::NoneParked> {
    std::deque<int> unreceived;
};
using CopiedSender = core::End<PolledState, core::Sending, true>;

// Whatever way an end lets go of its share, the side's count drops once;
// copies add to it, and a self-assignment or a spent end changes nothing.
TEST(AsyncChannelCore, EveryWayOfLettingGoCountsOnce) {
    auto a = std::make_shared<PolledState>();
    auto b = std::make_shared<PolledState>();
    CopiedSender on_a(a);
    CopiedSender on_b(b);

    CopiedSender copy = on_a;
    EXPECT_EQ(a->senders, 2u);
    const CopiedSender& same = copy;
    copy = same;
    EXPECT_EQ(a->senders, 2u);
    copy = on_b;  // lets go of `a`, joins `b`
    EXPECT_EQ(a->senders, 1u);
    EXPECT_EQ(b->senders, 2u);
    copy = std::move(on_a);  // lets go of `b`, takes over `on_a`'s share
    EXPECT_EQ(a->senders, 1u);
    EXPECT_EQ(b->senders, 1u);
    EXPECT_FALSE(on_a);

    copy.leave();
    copy.leave();
    EXPECT_EQ(a->senders, 0u);
    auto spent = on_b.spend();
    EXPECT_EQ(spent, b);
    EXPECT_FALSE(on_b);
    EXPECT_EQ(b->senders, 1u);
}

struct WaitedState : core::ChannelCore<core::OneParked> {};

// A parked receiver is woken by the last of the senders to go, not before.
TEST(AsyncChannelCore, TheLastSenderToGoWakesTheParkedReceiver) {
    asio::io_context ctx;
    auto state = std::make_shared<WaitedState>();
    std::optional<core::End<WaitedState, core::Sending, true>> first(std::in_place, state);
    std::optional<core::End<WaitedState, core::Sending, true>> second(*first);
    bool woken = false;
    asio::co_spawn(ctx, [state, &woken]() -> asio::awaitable<void> {
        co_await core::park_until_woken(state, [](const WaitedState& s) { return s.senders == 0; });
        woken = true;
    }, asio::detached);
    ctx.poll();
    first.reset();
    EXPECT_FALSE(poll_until(ctx, [&] { return woken; }));
    second.reset();
    EXPECT_TRUE(poll_until(ctx, [&] { return woken; }));
}

}  // namespace
