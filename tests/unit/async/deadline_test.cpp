#include "async/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tarvelo::async::Deadline;

// One thread, run by the test itself, so that the order of the handlers is
// the io_context's queue order.
struct Fixture {
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    Deadline deadline{strand};
    int expiries = 0;

    void start(std::chrono::milliseconds limit) {
        deadline.start(limit, owner, [this] { ++expiries; });
    }
};

TEST(Deadline, ActsOnceTheLimitHasPassed) {
    Fixture f;
    f.start(1ms);
    f.start(1ms);  // only the first start counts
    f.io.run();
    EXPECT_EQ(f.expiries, 1);
    EXPECT_TRUE(f.deadline.expired());
    EXPECT_FALSE(f.deadline.settle());
}

TEST(Deadline, SettledInTimeNeverActs) {
    Fixture f;
    f.start(10s);
    std::optional<bool> settled;
    asio::post(f.strand, [&] { settled = f.deadline.settle(); });
    f.io.run();  // returns at once: the timer was cancelled
    EXPECT_EQ(settled, true);
    EXPECT_EQ(f.expiries, 0);
    EXPECT_FALSE(f.deadline.expired());
}

// What settles comes first in the queue, the expired timer's handler right
// behind it (the timer expired before the queue was run, so cancelling can
// no longer recall the handler): it must see that the limit has settled.
TEST(Deadline, AnExpiryQueuedBehindTheSettlingDoesNothing) {
    Fixture f;
    f.start(1ms);
    std::optional<bool> settled;
    asio::post(f.strand, [&] { settled = f.deadline.settle(); });
    std::this_thread::sleep_for(20ms);
    f.io.run();
    EXPECT_EQ(settled, true);
    EXPECT_EQ(f.expiries, 0);
}

TEST(Deadline, DoesNothingOnceItsOwnerHasGone) {
    Fixture f;
    f.start(1ms);
    f.owner.reset();
    f.io.run();
    EXPECT_EQ(f.expiries, 0);
}

}  // namespace
