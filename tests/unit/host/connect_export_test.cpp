// Connect and disconnect around the adapter: what a failed connect leaves
// behind, the instance's client thread handle, the refusal on a runtime
// worker, and host threads that wait while another disconnects, with the
// stand-in runtime and failing thread starters.
#include "host/connections.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/debug_text.h"
#include "host/results.h"
#include "platform/os_error.h"
#include "support/async_test_util.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"
#include "support/mp_bytes.h"
#include "support/stand_in_runtime.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace tarvelo {
namespace {

using mpb::arr;
using mpb::Bytes;
using tarvelo::testing::StandInRuntime;

const void* no_reply(const std::uint8_t* record, std::uint32_t length, std::uint64_t) {
    ffi::deallocate_buffer(const_cast<std::uint8_t*>(record), length);
    return nullptr;
}
void ignore_release(const void*) {}

// The text of an error result; frees the result.
std::string error_of(FfiResult result) {
    std::string text;
    if (result.is_error == 1 && result.len >= 2) {
        const std::size_t skip = (result.data[0] & 0xe0) == 0xa0 ? 1 : 2;
        text.assign(reinterpret_cast<const char*>(result.data) + skip, result.len - skip);
    }
    ffi::deallocate_buffer(result.data, result.len);
    return text;
}

std::system_error out_of_threads() { return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }

class ConnectInstance : public ::testing::Test {
protected:
    ConnectInstance() { server_.set_token_file(dir_.file("token")); }

    RuntimeConnectMessage message() const {
        RuntimeConnectMessage m;
        m.runtime_options.uuid = "connect-test";
        m.runtime_options.host = "127.0.0.1";
        m.runtime_options.port = server_.port();
        m.version = "1.2.3";
        m.runtime_ptr = 77;
        return m;
    }
    static async::ExecutorOptions two_workers() {
        async::ExecutorOptions executor;
        executor.workers = 2;
        return executor;
    }

    // A registered connection with the provider "orders" (channel "ch-1"
    // when the stand-in answers so), made as a host makes it; its handle and
    // the stand-in's number of the connection.
    std::pair<std::uint64_t, std::size_t> connection_with_orders() {
        std::uint64_t handle = 0;
        {
            auto instance = connect_instance(message(), no_reply, ignore_release, two_workers());
            handle = handle_of(*instance);
            register_instance(std::move(instance));
        }
        const std::size_t connection = server_.connection_count();
        const Bytes create = arr(mpb::u(handle), mpb::str("orders"));
        FfiResult created = d_tarvelo_channels_create_provider(create.data(), create.size());
        EXPECT_EQ(created.is_error, 0);
        ffi::deallocate_buffer(created.data, created.len);
        return {handle, connection};
    }

    // The error text of `call(message)`, run on a thread of its own that holds
    // everything it uses: should the call never return, the test fails
    // instead of hanging.
    static std::future<std::string> call_on_its_own_thread(FfiResult (*call)(const std::uint8_t*, std::uint64_t),
                                                           Bytes message) {
        std::promise<std::string> result;
        auto future = result.get_future();
        std::thread([call, m = std::move(message), result = std::move(result)]() mutable {
            result.set_value(error_of(call(m.data(), m.size())));
        }).detach();
        return future;
    }

    log::test::TempDir dir_;
    StandInRuntime server_;
};

TEST_F(ConnectInstance, RuntimeThatCannotStartFailsBeforeConnecting) {
    async::ExecutorOptions executor = two_workers();
    executor.start_thread = [](std::function<void()>) -> tarvelo::platform::Thread { throw out_of_threads(); };
    try {
        (void)connect_instance(message(), no_reply, ignore_release, executor);
        FAIL() << "connect succeeded";
    } catch (const ffi::ExportFailure& failure) {
        const std::errc code = std::errc::resource_unavailable_try_again;
        EXPECT_EQ(failure.text(), "Failed to create: Os { code: " + std::to_string(static_cast<int>(code)) +
                                      ", kind: WouldBlock, message: \"" + std::make_error_code(code).message() + "\" }");
    }
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(ConnectInstance, ClientThreadThatCannotStartLeavesNothingRunning) {
    bool asked = false;
    const platform::StartThread start_client_thread = [&](std::function<void()>) -> tarvelo::platform::Thread {
        asked = true;
        throw out_of_threads();
    };
    try {
        (void)connect_instance(message(), no_reply, ignore_release, two_workers(), start_client_thread);
        FAIL() << "connect succeeded";
    } catch (const ffi::ExportFailure& failure) {
        const auto code = std::make_error_code(std::errc::resource_unavailable_try_again);
        EXPECT_EQ(failure.text(),
                  "Could not start adapter client: " + code.message() + " (os error " + std::to_string(code.value()) + ")");
    }
    EXPECT_TRUE(asked);
    // The runtime was connected and authorized; dropping it closed the socket.
    ASSERT_EQ(server_.connection_count(), 1u);
    EXPECT_TRUE(server_.wait_for_disconnect(1));
}

// A thread starter that fails as the system does: with its own error code
// in the system category (a Win32 code on Windows).
TEST_F(ConnectInstance, ThreadsThatCannotStartReportTheSystemsOwnError) {
#ifdef _WIN32
    const int code = ERROR_NOT_ENOUGH_MEMORY;
    const char* kind = "OutOfMemory";
#else
    const int code = EPERM;
    const char* kind = "PermissionDenied";
#endif
    const std::string system_text = platform::os_error_from_code(code).message;
#ifdef _WIN32
    ASSERT_NE(system_text, std::generic_category().message(code)) << "read as an errno value";
#endif
    const auto refuse = [code](std::function<void()>) -> tarvelo::platform::Thread {
        throw std::system_error(code, std::system_category());
    };
    struct Case {
        async::ExecutorOptions executor;
        platform::StartThread start_client_thread;
        std::string text;
    };
    std::vector<Case> cases(2, Case{two_workers(), {}, {}});
    cases[0].executor.start_thread = refuse;
    cases[0].text = "Failed to create: Os { code: " + std::to_string(code) + ", kind: " + kind + ", message: " +
                    quoted(system_text) + " }";
    cases[1].start_client_thread = refuse;
    cases[1].text = "Could not start adapter client: " + system_text + " (os error " + std::to_string(code) + ")";
    for (const auto& c : cases) {
        try {
            (void)connect_instance(message(), no_reply, ignore_release, c.executor, c.start_client_thread);
            ADD_FAILURE() << "connect succeeded";
        } catch (const ffi::ExportFailure& failure) {
            EXPECT_EQ(failure.text(), c.text);
        }
    }
}

TEST_F(ConnectInstance, RefusedAuthorizationLeavesNothingRunning) {
    server_.set_authorization(tarvelo::testing::Authorization::Refuse);
    try {
        (void)connect_instance(message(), no_reply, ignore_release, two_workers());
        FAIL() << "connect succeeded";
    } catch (const ffi::ExportFailure& failure) {
        EXPECT_EQ(failure.text(), "tarvelo_connect: could not connect to the runtime: External connection authentication");
    }
    ASSERT_EQ(server_.connection_count(), 1u);
    EXPECT_TRUE(server_.wait_for_disconnect(1));
}

TEST_F(ConnectInstance, ClientThreadIsJoinedOnce) {
    auto instance = connect_instance(message(), no_reply, ignore_release, two_workers());
    EXPECT_EQ(instance->marker, 101u);
    ASSERT_TRUE(instance->has_client_thread());
    // Ends the read loop; the client thread delivers the end and returns.
    instance->runtime->block_on(instance->adapter->adapter.disconnect());
    EXPECT_TRUE(instance->join_client_thread().ok());
    EXPECT_FALSE(instance->has_client_thread());
    auto again = instance->join_client_thread();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "No handle to join");
}

Bytes handle_message(std::uint64_t handle) { return arr(mpb::u(handle)); }

// d_tarvelo_disconnect on a thread of its own, so that one that never
// returns fails the test instead of hanging it: the bytes of its result.
std::future<Bytes> disconnect_on_its_own_thread(std::uint64_t handle) {
    std::promise<Bytes> result;
    auto future = result.get_future();
    std::thread([h = handle_message(handle), result = std::move(result)]() mutable {
        FfiResult r = d_tarvelo_disconnect(h.data(), h.size());
        Bytes bytes(r.data, r.data + r.len);
        ffi::deallocate_buffer(r.data, r.len);
        result.set_value(std::move(bytes));
    }).detach();
    return future;
}

// The runtime's acknowledgement of a created channel "ch-1".
nlohmann::json channel_created(const nlohmann::json& frame) {
    nlohmann::json payload = {{"success", true}, {"data", {{"channelId", "ch-1"}}}};
    return {{"action", "ack"}, {"correlationId", frame.at("messageId")}, {"payload", payload}};
}

bool console_has(const log::testing::Capture& capture, const std::string& text) {
    for (const auto& line : capture.console_lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}


// A host thread waits on its connection without the adapter lock while
// another thread disconnects it: the wait ends with the export's own error
// text, and the disconnect succeeds.
TEST_F(ConnectInstance, ADisconnectEndsTheWaitsOfOtherThreads) {
    using nlohmann::json;
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    server_.set_handler([](const json& frame) -> std::optional<json> {
        const std::string action = frame.value("action", "");
        json payload;
        if (action == "connect-to-channel") payload = {{"success", false}, {"reason", "internal-nack"}};
        else if (action == "create-channel") payload = {{"success", true}, {"data", {{"channelId", "ch-1"}}}};
        else return std::nullopt;  // a channel message is never answered
        return json{{"action", "ack"}, {"correlationId", frame.at("messageId")}, {"payload", payload}};
    });

    struct Case {
        const char* name;
        FfiResult (*call)(const std::uint8_t*, std::uint64_t);
        std::function<Bytes(std::uint64_t handle)> message;
        // The call has sent and now waits for an answer; `connection` is the
        // stand-in's number of the connection.
        std::function<bool(std::size_t connection)> waiting;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"connect with wait", d_tarvelo_channels_connect_to_provider,
         [](std::uint64_t h) { return arr(mpb::u(h), mpb::str("orders"), mpb::t()); },
         [&](std::size_t) { return console_has(capture, "Waiting for channel provider to open..."); },
         "channels_connect_to_provider: Unable to connect to channel provider: Connection error"},
        {"dispatch", d_tarvelo_channels_client_dispatch,
         [](std::uint64_t h) { return arr(mpb::u(h), mpb::str("ch-1"), mpb::str("1"), mpb::str("t"), mpb::f()); },
         [&](std::size_t connection) {
             for (const auto& text : server_.texts(connection))
                 if (text.find("\"send-channel-message\"") != std::string::npos) return true;
             return false;
         },
         "channels_client_dispatch error: Failed to receive ack: RecvError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [handle, connection] = connection_with_orders();
        auto waiting = call_on_its_own_thread(c.call, c.message(handle));
        EXPECT_TRUE(async_test::eventually([&] { return c.waiting(connection); }));

        const Bytes h = handle_message(handle);
        FfiResult disconnected = d_tarvelo_disconnect(h.data(), h.size());
        EXPECT_EQ(disconnected.is_error, 0);
        EXPECT_EQ(Bytes(disconnected.data, disconnected.data + disconnected.len), mpb::t());
        ffi::deallocate_buffer(disconnected.data, disconnected.len);

        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(waiting.get(), c.error);
    }
}

// A runtime that keeps the socket open and never answers: an operation that
// holds the adapter lock while it waits for its acknowledgement does not keep
// a disconnect on another thread out. The read loop ends first, the waiting
// call gets its error and lets the lock go, and disconnect goes on.
TEST_F(ConnectInstance, ADisconnectEndsAnOperationThatHoldsTheLockForASilentRuntime) {
    using nlohmann::json;
    server_.set_handler([](const json& frame) -> std::optional<json> {
        const bool open_orders = frame.value("action", "") == "create-channel" &&
                                 frame.contains("payload") && frame["payload"].value("channelName", "") == "orders";
        if (!open_orders) return std::nullopt;  // nothing else is ever answered
        return channel_created(frame);
    });

    struct Case {
        const char* action;  // what the call sends before it waits
        FfiResult (*call)(const std::uint8_t*, std::uint64_t);
        std::function<Bytes(std::uint64_t handle)> message;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"get-version", d_tarvelo_desktop_get_version, [](std::uint64_t h) { return handle_message(h); },
         "desktop_get_version: Could not get version Unknown adapter error - get_version error"},
        {"launch-manifest", d_tarvelo_desktop_launch_manifest,
         [](std::uint64_t h) { return arr(mpb::u(h), mpb::str("https://example.invalid/app.json"), mpb::nil()); },
         "desktop_launch_manifest: Could not launch manifest. Unknown adapter error - launch_manifest error"},
        {"create-channel", d_tarvelo_channels_create_provider,
         [](std::uint64_t h) { return arr(mpb::u(h), mpb::str("silent")); },
         "channels_create_provider: Unable to create channel provider. Connection error"},
        {"disconnect-from-channel", d_tarvelo_channels_disconnect_from_provider,
         [](std::uint64_t h) { return arr(mpb::u(h), mpb::str("ch-1")); },
         "disconnect_from_provider: Could not disconnect from channel: Unknown adapter error - Dispatch error - channel closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        const auto [handle, connection] = connection_with_orders();
        auto blocked = call_on_its_own_thread(c.call, c.message(handle));
        const std::string sent = "\"action\":\"" + std::string(c.action) + "\"";
        EXPECT_TRUE(async_test::eventually([&] {
            const auto texts = server_.texts(connection);
            return std::count_if(texts.begin(), texts.end(),
                                 [&](const std::string& t) { return t.find(sent) != std::string::npos; }) ==
                   (std::string(c.action) == "create-channel" ? 2 : 1);
        }));

        auto disconnected = disconnect_on_its_own_thread(handle);
        ASSERT_EQ(disconnected.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(disconnected.get(), mpb::t());

        ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(blocked.get(), c.error);
    }
}

// A runtime that stops reading while an operation under the adapter lock
// writes more than the socket holds: disconnect still gets control back, and
// the operation fails instead of waiting for ever.
TEST_F(ConnectInstance, ADisconnectEndsAWriteThatWaitsForARuntimeThatStoppedReading) {
    using nlohmann::json;
    server_.set_handler([](const json& frame) -> std::optional<json> {
        if (frame.value("action", "") != "create-channel") return std::nullopt;
        return channel_created(frame);
    });
    std::uint64_t handle = 0;
    {
        auto instance = connect_instance(message(), no_reply, ignore_release, two_workers());
        handle = handle_of(*instance);
        register_instance(std::move(instance));
    }
    // Connect's own four frames (two for the authorization, two
    // subscriptions) have arrived; the runtime answers the next one and
    // reads nothing more.
    ASSERT_TRUE(server_.wait_for_frames(4));
    server_.stop_reading_after_next_frame();
    const Bytes create = arr(mpb::u(handle), mpb::str("orders"));
    EXPECT_EQ(error_of(d_tarvelo_channels_create_provider(create.data(), create.size())), "");

    const std::string huge_url = "https://example.invalid/" + std::string(std::size_t{32} * 1024 * 1024, 'u');
    auto blocked = call_on_its_own_thread(d_tarvelo_desktop_launch_manifest,
                                          arr(mpb::u(handle), mpb::str(huge_url), mpb::nil()));
    // Writing, so holding the adapter lock.
    ASSERT_TRUE(async_test::eventually([&] { return server_.unread_bytes() >= 64 * 1024; }));

    auto disconnected = disconnect_on_its_own_thread(handle);
    ASSERT_EQ(disconnected.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(disconnected.get(), mpb::t());
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), "desktop_launch_manifest: Could not launch manifest. Unknown adapter error - launch_manifest error");
}

// Two threads disconnecting one handle: one succeeds, the other finds the
// handle gone, whichever comes second.
TEST_F(ConnectInstance, OfTwoDisconnectsOfOneHandleTheSecondFindsItUnknown) {
    for (int round = 0; round < 20; ++round) {
        std::uint64_t handle = 0;
        {
            auto instance = connect_instance(message(), no_reply, ignore_release, two_workers());
            handle = handle_of(*instance);
            register_instance(std::move(instance));
        }
        const Bytes h = handle_message(handle);
        auto both = [&] { return d_tarvelo_disconnect(h.data(), h.size()); };
        auto first = std::async(std::launch::async, both);
        auto second = std::async(std::launch::async, both);
        std::vector<FfiResult> results{first.get(), second.get()};
        int ok = 0;
        for (FfiResult& r : results) {
            if (r.is_error == 0) {
                ++ok;
                EXPECT_EQ(Bytes(r.data, r.data + r.len), mpb::t());
                ffi::deallocate_buffer(r.data, r.len);
            } else {
                EXPECT_EQ(error_of(r), "tarvelo_disconnect: Unknown handle " + std::to_string(handle));
            }
        }
        EXPECT_EQ(ok, 1);
    }
}

// An instance that never connected and has no client thread.
std::shared_ptr<AdapterInstance> idle_instance() {
    async::ExecutorOptions options;
    options.workers = 1;
    auto runtime = std::shared_ptr<async::Executor>(std::move(async::Executor::create(options)).value());
    return std::make_shared<AdapterInstance>(std::move(runtime), std::make_shared<LockedAdapter>(RuntimeOptions{}));
}

TEST(DisconnectExport, RefusesARuntimeWorkerThenFailsTheJoinAndKeepsTheHandle) {
    auto instance = idle_instance();
    register_instance(instance);
    const Bytes message = handle_message(handle_of(*instance));

    async::ExecutorOptions options;
    options.workers = 1;
    auto other = std::move(async::Executor::create(options)).value();
    const std::string on_worker = async_test::on_worker(*other, [](const Bytes& m) -> boost::asio::awaitable<std::string> {
        co_return error_of(d_tarvelo_disconnect(m.data(), m.size()));
    }(message));
    EXPECT_EQ(on_worker,
              "Cannot block the current thread from within a runtime. This happens because a function attempted to "
              "block the current thread while the thread is being used to drive asynchronous tasks.");

    EXPECT_EQ(error_of(d_tarvelo_disconnect(message.data(), message.size())),
              "Error waiting for client thread to exit: No handle to join");
    // The record is not freed by a failed disconnect.
    EXPECT_EQ(find_instance(handle_of(*instance)), instance);
    EXPECT_EQ(take_instance(handle_of(*instance)), instance);
    EXPECT_EQ(find_instance(handle_of(*instance)), nullptr);
    EXPECT_EQ(error_of(d_tarvelo_disconnect(message.data(), message.size())),
              "tarvelo_disconnect: Unknown handle " + std::to_string(handle_of(*instance)));
}

}  // namespace
}  // namespace tarvelo
