// The read loop's shutdown watch on a live connection: a change to false is
// taken note of once, and the loop goes on reading every frame.
#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/adapter.h"
#include "async/executor.h"
#include "support/log_test_support.h"
#include "support/stand_in_runtime.h"

namespace tarvelo {
namespace {

using json = nlohmann::json;

TEST(ReadLoopWatch, FalseIsSeenOnceAndNoFrameIsLost) {
    log::test::TempDir dir;
    testing::StandInRuntime server;
    server.set_token_file(dir.file("token"));
    async::ExecutorOptions runtime_options;
    runtime_options.workers = 2;
    auto runtime = std::move(async::Executor::create(runtime_options)).value();
    RuntimeOptions options;
    options.uuid = "watch-test";
    options.host = "127.0.0.1";
    options.port = server.port();
    auto adapter = std::make_unique<TarveloAdapter>(options);
    // However the test ends: the tasks stop before the adapter goes.
    struct TearDown {
        async::Executor& runtime;
        std::unique_ptr<TarveloAdapter>& adapter;
        ~TearDown() {
            runtime.shutdown();
            adapter.reset();
        }
    } tear_down{*runtime, adapter};
    ASSERT_TRUE(runtime->block_on(adapter->connect()).ok());

    // A loop that kept seeing this change would race (and cancel) its reads
    // over and over, and frames handed over meanwhile would be lost.
    ASSERT_TRUE(adapter->shutdown_sender->send(false));
    constexpr int kFrames = 300;
    for (int i = 0; i < kFrames; ++i)
        server.send_json({{"action", "process-desktop-event"},
                          {"payload", {{"topic", "channel"}, {"type", "disconnected"}, {"channelName", std::to_string(i)}}}});
    server.send_json({{"action", "process-desktop-event"},
                      {"payload", {{"topic", "channel"}, {"type", "disconnected"}, {"channelName", "last"}}}});

    std::vector<std::string> names;
    const auto deadline = std::chrono::steady_clock::now() + testing::kDefaultWait;
    while (names.empty() || names.back() != "last") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the last frame never came";
        auto event = adapter->event_receiver.try_pop();
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (const auto* closed = event->get_if<AdapterEvent::ChannelDisconnected>()) names.push_back(closed->channel_name);
    }
    ASSERT_EQ(names.size(), kFrames + 1u);
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(names[i], std::to_string(i));

    // Still listening for the real request to stop.
    runtime->block_on(adapter->disconnect());
    EXPECT_TRUE(adapter->reader_lock->try_lock().has_value());
}

}  // namespace
}  // namespace tarvelo
