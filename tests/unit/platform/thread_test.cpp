/*
 * Exercises the platform Thread, ThreadSlot, Mutex and ConditionVariable. A body that owns a
 * move-only capture runs on its own thread, and join waits for it. A slot keeps a separate value
 * for each thread. A condition-variable wait ends on notify, and a timed wait returns the
 * predicate's value.
 */
#include "platform/sync.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace {

using tarvelo::platform::ConditionVariable;
using tarvelo::platform::Mutex;
using tarvelo::platform::Thread;
using tarvelo::platform::ThreadSlot;

TEST(PlatformThread, RunsAMoveOnlyBodyAndJoinWaitsForIt) {
    auto value = std::make_unique<int>(7);
    std::atomic<int> seen{0};
    std::atomic<bool> current_inside{false};
    Thread* self = nullptr;
    std::atomic<bool> self_set{false};
    Thread t([&, v = std::move(value)] {
        while (!self_set) tarvelo::platform::sleep_for(std::chrono::milliseconds(1));
        current_inside = self->is_current();
        // The sleep makes join very likely to be waiting when `seen` is written, so seeing 7
        // afterwards shows that join waited.
        tarvelo::platform::sleep_for(std::chrono::milliseconds(20));
        seen = *v;
    });
    self = &t;
    self_set = true;
    EXPECT_TRUE(t.joinable());
    EXPECT_FALSE(t.is_current());
    t.join();
    EXPECT_EQ(seen.load(), 7);
    EXPECT_TRUE(current_inside.load());
    EXPECT_FALSE(t.joinable());
}

TEST(PlatformThread, SlotHoldsOneValuePerThread) {
    ThreadSlot slot;
    int mine = 1;
    int theirs = 2;
    slot.set(&mine);
    // This starts at &mine, so the null expected later proves the new thread overwrote it with an
    // empty slot of its own.
    void* seen_there = &mine;
    void* after_set_there = nullptr;
    Thread t([&] {
        seen_there = slot.get();
        slot.set(&theirs);
        after_set_there = slot.get();
        slot.set(nullptr);
    });
    t.join();
    EXPECT_EQ(seen_there, nullptr);
    EXPECT_EQ(after_set_there, &theirs);
    EXPECT_EQ(slot.get(), &mine);
    // This leaves the slot empty before `mine` goes out of scope.
    slot.set(nullptr);
}

TEST(PlatformSync, WaitEndsOnNotifyAndTimedWaitReportsTheTimeout) {
    Mutex m;
    ConditionVariable cv;
    bool ready = false;
    {
        std::unique_lock lk(m);
        // `ready` is still false, so the wait times out after 10 ms and returns the predicate's
        // final value, false.
        EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return ready; }));
    }
    Thread t([&] {
        tarvelo::platform::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lk(m);
        ready = true;
        cv.notify_all();
    });
    {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return ready; });
        EXPECT_TRUE(ready);
        // The predicate is already true, so this returns true at once instead of waiting an hour.
        EXPECT_TRUE(cv.wait_for(lk, std::chrono::hours(1), [&] { return ready; }));
    }
    t.join();
}

}  // namespace
