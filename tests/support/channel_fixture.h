// An adapter connected to the in-process stand-in runtime, for the channel
// and desktop operations: runs their coroutines on a small runtime, answers
// actions through per-action handlers, and reads back what was sent after
// the connect's own four frames.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "async/executor.h"
#include "codec/json.h"
#include "support/io_runner.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"
#include "support/stand_in_runtime.h"

namespace tarvelo::channel_test {

namespace asio = boost::asio;
using json = nlohmann::json;
using tarvelo::testing::IoRunner;
using tarvelo::testing::kDefaultWait;
using tarvelo::testing::StandInRuntime;

// Frames connect sends (ids 1 to 4) before any operation.
inline constexpr std::size_t kConnectFrames = 4;

inline EndpointId identity(const std::string& tag, const std::string& channel_name, const std::string& channel_id) {
    return EndpointId{"uuid-" + tag, "name-" + tag, channel_name, channel_id, "ep-" + tag};
}

inline std::string envelope(const std::string& action, std::int64_t id, const std::string& payload_text) {
    return R"({"action":")" + action + R"(","messageId":)" + std::to_string(id) + R"(,"payload":)" + payload_text +
           "}";
}

using log::test::count_lines;
using log::test::has_line;

class ConnectedAdapter : public ::testing::Test {
protected:
    using Responder = std::function<std::optional<json>(const json& frame)>;

    // Answers every later frame with this action through `responder`
    // (nullopt: no answer).
    void respond(const std::string& action, Responder responder) {
        std::lock_guard lock(mutex_);
        responders_[action] = std::move(responder);
    }
    // Acknowledges every later frame with this action with `payload`.
    void acknowledge(const std::string& action, json payload) {
        respond(action, [payload](const json& frame) -> std::optional<json> { return ack(frame, payload); });
    }
    static json ack(const json& frame, json payload) {
        return json{{"action", "ack"}, {"correlationId", frame.at("messageId")}, {"payload", std::move(payload)}};
    }

    template <class T>
    auto spawn(asio::awaitable<T> task) {
        return tarvelo::testing::spawn_boxed(runtime_->executor(), std::move(task));
    }
    template <class F>
    static auto get(F& future) {
        return tarvelo::testing::get_boxed(future);
    }
    template <class T>
    auto run(asio::awaitable<T> task) {
        auto future = spawn(std::move(task));
        return get(future);
    }

    void SetUp() override {
        async::ExecutorOptions runtime_options;
        runtime_options.workers = 2;
        runtime_ = std::move(async::Executor::create(runtime_options)).value();
        server_.set_token_file(token_file_);
        server_.set_handler([this](const json& frame) { return answer(frame); });

        RuntimeOptions o;
        o.uuid = "adapter-uuid";
        o.version = "1.0";
        o.host = "127.0.0.1";
        o.port = server_.port();
        adapter_ = std::make_unique<TarveloAdapter>(o);
        auto connected = run(adapter_->connect());
        ASSERT_TRUE(connected.ok());
        ASSERT_TRUE(server_.wait_for_frames(kConnectFrames));
        auto first = adapter_->event_receiver.try_pop();
        ASSERT_TRUE(first.has_value());
        ASSERT_EQ(first->debug(), "AdapterConnected");
    }

    void TearDown() override {
        // The server's thread calls the responders, and they may hold the
        // socket: none may run or be kept once the runtime goes.
        std::map<std::string, Responder> responders;
        {
            std::unique_lock lock(mutex_);
            closed_ = true;
            answered_.wait(lock, [this] { return answering_ == 0; });
            responders.swap(responders_);
        }
        responders.clear();
        // Sockets and connectors go after every task has stopped.
        runtime_->shutdown();
        adapter_.reset();
    }

    // The frames sent since connect, once at least `count` of them are there.
    std::vector<std::string> sent(std::size_t count = 0) {
        EXPECT_TRUE(server_.wait_for_frames(kConnectFrames + count));
        auto texts = server_.texts();
        return std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(kConnectFrames), texts.end());
    }
    // Sends a frame of its own and waits until the runtime has it: whatever
    // was sent before has arrived by then.
    std::string marker() {
        const std::int64_t id = ++markers_;
        auto result = run(send_action(adapter_->connection, "marker", json{{"n", id}}));
        EXPECT_TRUE(result.ok());
        const std::string text = R"("action":"marker")";
        const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& t : server_.texts())
                if (t.find(text) != std::string::npos && t.find(R"({"n":)" + std::to_string(id) + "}") != std::string::npos)
                    return t;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the marker never arrived";
        return {};
    }

    // Drains the queue until at least `count` mapped events have come.
    std::vector<std::string> mapped_events(std::size_t count) {
        std::vector<std::string> out;
        const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            for (auto& e : run(process_channel_events(*adapter_))) out.push_back(e.debug());
            if (out.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return out;
    }

    // Puts a record straight into the registry: a provider (only its
    // provider identity) or a client (both identities the same).
    ChannelClient& add_record(const std::string& channel_name, const EndpointId& id, bool provider) {
        ChannelClient record(channel_name);
        record.provider_identity = id;
        if (!provider) record.client_identity = id;
        record.is_provider = provider;
        adapter_->channels.insert_client(std::move(record));
        return adapter_->channels.clients.at(id.channel_id);
    }

    // Kept until after the runtime has stopped: a call still running on one
    // of them must not outlive it.
    ChannelConnector& keep(ChannelConnector connector) { return connectors_.emplace_back(std::move(connector)); }

    // Read while no operation runs.
    bool is_pending(const std::string& channel_name) const {
        return adapter_->channels.pending_connectors->state.contains(channel_name);
    }

    log::test::TempDir dir_;
    const std::string token_file_ = dir_.file("token");

private:
    // Before the server, whose thread uses them until it stops with it.
    std::mutex mutex_;
    std::condition_variable answered_;
    std::size_t answering_ = 0;
    bool closed_ = false;
    std::map<std::string, Responder> responders_;

protected:
    StandInRuntime server_;
    std::unique_ptr<async::Executor> runtime_;
    std::unique_ptr<TarveloAdapter> adapter_;
    std::deque<ChannelConnector> connectors_;

private:
    // The runtime's answer to a frame, on the server's thread.
    std::optional<json> answer(const json& frame) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return std::nullopt;
            ++answering_;
        }
        std::optional<json> reply;
        std::exception_ptr failed;
        try {
            reply = call_responder(frame);
        } catch (...) {
            failed = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            --answering_;
        }
        answered_.notify_all();
        if (failed) std::rethrow_exception(failed);
        return reply;
    }
    // Called without the lock, so that a responder may set responders.
    std::optional<json> call_responder(const json& frame) {
        Responder responder;
        {
            std::lock_guard lock(mutex_);
            if (auto it = responders_.find(frame.value("action", "")); it != responders_.end()) responder = it->second;
        }
        return responder ? responder(frame) : std::nullopt;
    }

    std::int64_t markers_ = 0;
};

}  // namespace tarvelo::channel_test
