/*
 * Tests a lock that grants itself to waiting threads in arrival order. acquire returns a movable
 * Guard that releases only once, and try_lock fails while the lock is held. lock and unlock let
 * std::unique_lock drive it. The order test starts waiters one at a time and uses waiting() to
 * learn that each has queued before the next starts.
 */
#include "async/fair_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/async_test_util.h"

namespace {

using tarvelo::async::FairLock;
using async_test::eventually;

TEST(FairLock, GrantsTheLockInArrivalOrder) {
    FairLock lock;
    auto held = lock.acquire();
    constexpr int kThreads = 8;
    std::mutex order_m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each waiter records its index under a separate mutex once it holds the lock, so order is
        // the order of granting.
        threads.emplace_back([&, i] {
            auto g = lock.acquire();
            std::lock_guard lk(order_m);
            order.push_back(i);
        });
        // Queue them one at a time so that the arrival order is known.
        ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::uint64_t>(i + 1); }));
    }
    // All eight are queued when the lock is released. Each granted thread releases its guard as it
    // returns, passing the lock to the next.
    held.unlock();
    for (auto& t : threads) t.join();
    std::vector<int> expected;
    for (int i = 0; i < kThreads; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
}

TEST(FairLock, TryLockDoesNotJumpTheQueue) {
    FairLock lock;
    auto held = lock.acquire();
    EXPECT_FALSE(lock.try_lock());
    std::thread waiter([&] { auto g = lock.acquire(); });
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    held.unlock();
    waiter.join();
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(FairLock, GuardReleasesOnceWhenMoved) {
    FairLock lock;
    auto a = lock.acquire();
    FairLock::Guard b = std::move(a);
    EXPECT_FALSE(a.owns_lock());
    EXPECT_TRUE(b.owns_lock());
    a.unlock();  // nothing to release
    EXPECT_FALSE(lock.try_lock());
    // Assigning an empty guard releases the lock b held, so try_lock then succeeds.
    b = FairLock::Guard();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

TEST(FairLock, ExcludesAcrossThreads) {
    FairLock lock;
    long counter = 0;  // deliberately not atomic
    constexpr int kThreads = 6, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // std::unique_lock works because FairLock has lock and unlock. The unguarded
                // increments add up to 6 × 2000 = 12000 only if no two threads overlap.
                std::unique_lock<FairLock> g(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, kThreads * kRounds);
}

}  // namespace
