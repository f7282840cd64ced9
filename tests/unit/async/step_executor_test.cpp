#include "async/step_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/io_runner.h"

namespace {

namespace asio = boost::asio;
using tarvelo::async::StepExecutor;
using tarvelo::async::StepObserver;
using tarvelo::testing::IoRunner;

// Counts steps and notes any step that begins while another one has not
// ended. Ending slowly widens the window in which a coroutine that resumed
// on another thread would begin its next step.
class Steps final : public StepObserver {
public:
    void step_started() noexcept override {
        if (running_.exchange(true)) overlapped_ = true;
        ++started_;
    }
    void step_ended() noexcept override {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        running_ = false;
        ++ended_;
    }

    std::atomic<bool> running_{false};
    std::atomic<bool> overlapped_{false};
    std::atomic<int> started_{0};
    std::atomic<int> ended_{0};
};

constexpr int kResumptions = 200;

// On a pool of threads every resumption is a step of its own, and no two
// steps overlap, whichever thread runs them.
TEST(StepExecutor, StepsOnAPoolNeverOverlap) {
    IoRunner runner(4);
    auto steps = std::make_shared<Steps>();
    auto task = []() -> asio::awaitable<int> {
        for (int i = 0; i < kResumptions; ++i) co_await asio::post(asio::use_awaitable);
        co_return kResumptions;
    };
    auto done = tarvelo::testing::spawn_boxed(StepExecutor(runner.executor(), steps), task());
    EXPECT_EQ(tarvelo::testing::get_boxed(done), kResumptions);
    EXPECT_FALSE(steps->overlapped_) << "a step began before the one before it had ended";
    EXPECT_GT(steps->started_.load(), kResumptions);
    // The last step ends after the result has been handed over.
    for (int i = 0; i < 1000 && steps->ended_ != steps->started_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(steps->ended_.load(), steps->started_.load());
}

// A handler dispatched from inside a step runs inline and belongs to it.
TEST(StepExecutor, AHandlerRunInsideAStepIsPartOfIt) {
    IoRunner runner(1);
    auto steps = std::make_shared<Steps>();
    const StepExecutor executor(runner.executor(), steps);
    std::atomic<bool> inner_ran{false};
    std::promise<void> finished;
    asio::post(executor, [&] {
        asio::dispatch(executor, [&] { inner_ran = true; });
        finished.set_value();
    });
    finished.get_future().wait();
    for (int i = 0; i < 1000 && steps->ended_ != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(inner_ran);
    EXPECT_EQ(steps->started_.load(), 1);
    EXPECT_EQ(steps->ended_.load(), 1);
}

}  // namespace
