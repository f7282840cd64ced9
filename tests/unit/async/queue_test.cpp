/*
 * Tests an unbounded queue whose create returns a copyable sender and a receiver. push appends and
 * fails once the receiver is gone. try_pop returns the oldest item, or nothing, without waiting.
 * The receiver reads closed once every sender copy has been destroyed.
 */
#include "async/unbounded_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using tarvelo::async::UnboundedQueue;

TEST(AsyncQueue, PopsInPushOrder) {
    auto [tx, rx] = UnboundedQueue<int>::create();
    EXPECT_FALSE(rx.has_items());
    EXPECT_FALSE(rx.try_pop());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.push(i));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(rx.has_items());
        EXPECT_EQ(rx.try_pop(), i);
    }
    EXPECT_FALSE(rx.has_items());
    EXPECT_FALSE(rx.try_pop());
}

// Copies of the sender on several threads: each sender's items keep their
// order, nothing is lost, and the queue reads closed once all are gone.
TEST(AsyncQueue, CopiedSendersOnSeveralThreads) {
    auto [tx, rx] = UnboundedQueue<std::pair<int, int>>::create();
    constexpr int kSenders = 4, kItems = 2000;
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([s, copy = tx]() mutable {
            for (int i = 0; i < kItems; ++i) ASSERT_TRUE(copy.push({s, i}));
        });
    }
    { auto last = std::move(tx); }
    // next holds, for each sender, the index expected next; every popped item must match it, which
    // shows each sender's items arrive in push order.
    std::vector<int> next(kSenders, 0);
    int total = 0;
    while (total < kSenders * kItems) {
        auto item = rx.try_pop();
        if (!item) {
            std::this_thread::yield();
            continue;
        }
        EXPECT_EQ(item->second, next[item->first]++);
        ++total;
    }
    for (auto& t : threads) t.join();
    // The original sender was dropped before the loop, and each thread's copy goes when its lambda
    // is destroyed, so after joining no sender remains.
    EXPECT_TRUE(rx.is_closed());
}

TEST(AsyncQueue, PushFailsOnceTheReceiverIsGoneAndQueuedItemsAreReleased) {
    auto [tx, rx] = UnboundedQueue<std::shared_ptr<int>>::create();
    auto queued = std::make_shared<int>(1);
    EXPECT_TRUE(tx.push(queued));
    { auto gone = std::move(rx); }
    // Destroying the receiver released the item still queued.
    EXPECT_EQ(queued.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());
    auto late = std::make_shared<int>(2);
    EXPECT_FALSE(tx.push(late));
    EXPECT_EQ(late.use_count(), 1);
}

}  // namespace
