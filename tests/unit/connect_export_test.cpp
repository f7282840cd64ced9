// Connect and disconnect around the adapter: what a failed connect leaves
// behind, the instance's client thread handle, and the refusal on a runtime
// worker, with the stand-in runtime and failing thread starters.
#include "dll/runtime.h"

#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "log_test_support.h"
#include "mp_bytes.h"
#include "shared/ffi_utils.h"
#include "support/stand_in_runtime.h"

namespace tarvelo {
namespace {

using mpb::arr;
using mpb::Bytes;
using tarvelo::testing::StandInRuntime;

// Reply callback: it frees each record it is handed through ffi::deallocate_buffer and returns no
// reply object.
const void* no_reply(const std::uint8_t* record, std::uint32_t length, std::uint64_t) {
    ffi::deallocate_buffer(const_cast<std::uint8_t*>(record), length);
    return nullptr;
}
// No-op, since no_reply never hands out an object to release.
void ignore_release(const void*) {}

// The text of an error result; frees the result.
std::string error_of(FfiResult result) {
    std::string text;
    // Non-error results, and payloads shorter than two bytes, give an empty text but are still
    // freed below.
    if (result.is_error == 1 && result.len >= 2) {
        // The payload is read as a MessagePack string. A fixstr marker (top three bits 101) is one
        // byte; any other marker is taken as a marker plus one length byte. Example: "ab" as
        // fixstr is a2 61 62, so one byte is skipped and the text is "ab".
        const std::size_t skip = (result.data[0] & 0xe0) == 0xa0 ? 1 : 2;
        text.assign(reinterpret_cast<const char*>(result.data) + skip, result.len - skip);
    }
    ffi::deallocate_buffer(result.data, result.len);
    return text;
}

// The error a thread start raises when the OS has no threads to give; the injected starters throw
// it.
std::system_error out_of_threads() { return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }

class ConnectInstance : public ::testing::Test {
protected:
    // Each test's server writes its token into a fresh temporary directory.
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
    // Two runtime workers, so the runtime does not run on a single thread.
    static ConnectHooks two_workers() {
        ConnectHooks hooks;
        hooks.runtime.workers = 2;
        return hooks;
    }

    log::test::TempDir dir_;
    StandInRuntime server_;
};

TEST_F(ConnectInstance, RuntimeThatCannotStartFailsBeforeConnecting) {
    ConnectHooks hooks = two_workers();
    // The runtime's own thread starter throws, so the runtime cannot be created. The failure text
    // embeds the OS error code, the WouldBlock kind and the system message, and no connection is
    // attempted.
    hooks.runtime.start_thread = [](std::function<void()>) -> std::thread { throw out_of_threads(); };
    try {
        (void)connect_instance(message(), no_reply, ignore_release, hooks);
        FAIL() << "connect succeeded";
    } catch (const ffi::ExportFailure& failure) {
        const std::errc code = std::errc::resource_unavailable_try_again;
        EXPECT_EQ(failure.text(), "Failed to create: Os { code: " + std::to_string(static_cast<int>(code)) +
                                      ", kind: WouldBlock, message: \"" + std::make_error_code(code).message() + "\" }");
    }
    // The server must never have been reached.
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(ConnectInstance, ClientThreadThatCannotStartLeavesNothingRunning) {
    ConnectHooks hooks = two_workers();
    bool asked = false;
    // Only the adapter's client-thread starter fails; it is called after the runtime has connected
    // and authorized.
    hooks.start_client_thread = [&](std::function<void()>) -> std::thread {
        asked = true;
        throw out_of_threads();
    };
    try {
        (void)connect_instance(message(), no_reply, ignore_release, hooks);
        FAIL() << "connect succeeded";
    } catch (const ffi::ExportFailure& failure) {
        const auto code = std::make_error_code(std::errc::resource_unavailable_try_again);
        EXPECT_EQ(failure.text(),
                  "Could not start adapter client: " + code.message() + " (os error " + std::to_string(code.value()) + ")");
    }
    EXPECT_TRUE(asked);
    // The runtime was connected and authorized; dropping it closed the socket.
    ASSERT_EQ(server_.connection_count(), 1u);
    // The server must see its one connection close.
    EXPECT_TRUE(server_.wait_for_disconnect(1));
}

TEST_F(ConnectInstance, RefusedAuthorizationLeavesNothingRunning) {
    // The server refuses authorization, and the failure text ends with AdapterError's
    // authentication display.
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

// The first join takes the client thread's handle, so a second join has nothing left to join.
TEST_F(ConnectInstance, ClientThreadIsJoinedOnce) {
    auto instance = connect_instance(message(), no_reply, ignore_release, two_workers());
    EXPECT_EQ(instance->marker, 101u);
    ASSERT_TRUE(instance->has_client_thread());
    // Ends the read loop; the client thread delivers the end and returns.
    instance->runtime->block_on(instance->adapter->adapter.disconnect());
    EXPECT_TRUE(instance->join_client_thread().ok());
    EXPECT_FALSE(instance->has_client_thread());
    // The repeated join reports an error rather than blocking or crashing.
    auto again = instance->join_client_thread();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "No handle to join");
}

// An instance that never connected and has no client thread.
std::shared_ptr<AdapterInstance> idle_instance() {
    async::RuntimeOptions options;
    options.workers = 1;
    // A one-worker runtime the instance keeps alive through shared ownership.
    auto runtime = std::shared_ptr<async::Runtime>(std::move(async::Runtime::create(options)).value());
    return std::make_shared<AdapterInstance>(std::move(runtime), std::make_shared<LockedAdapter>(RuntimeOptions{}));
}

// The disconnect request is a one-element MessagePack array holding the instance handle.
Bytes handle_message(std::uint64_t handle) { return arr(mpb::u(handle)); }

TEST(DisconnectExport, RefusesARuntimeWorkerThenFailsTheJoinAndKeepsTheHandle) {
    auto instance = idle_instance();
    // Registration is what lets d_tarvelo_disconnect find the instance by handle.
    register_instance(instance);
    const Bytes message = handle_message(handle_of(*instance));

    async::RuntimeOptions options;
    options.workers = 1;
    auto other = std::move(async::Runtime::create(options)).value();
    // Called from a coroutine running on another runtime's worker, disconnect must refuse before
    // it blocks and return this message as its error.
    const std::string on_worker = other->block_on([](const Bytes& m) -> boost::asio::awaitable<std::string> {
        co_return error_of(d_tarvelo_disconnect(m.data(), m.size()));
    }(message));
    EXPECT_EQ(on_worker,
              "Cannot block the current thread from within a runtime. This happens because a function attempted to "
              "block the current thread while the thread is being used to drive asynchronous tasks.");

    // From a plain thread the call gets as far as joining, but the idle instance never had a
    // client thread.
    EXPECT_EQ(error_of(d_tarvelo_disconnect(message.data(), message.size())),
              "Error waiting for client thread to exit: No handle to join");
    // The record is not freed by a failed disconnect.
    EXPECT_EQ(find_instance(handle_of(*instance)), instance);
    // Only forget_instance removes the record; after it, the handle is unknown and the error names
    // the handle.
    forget_instance(*instance);
    EXPECT_EQ(find_instance(handle_of(*instance)), nullptr);
    EXPECT_EQ(error_of(d_tarvelo_disconnect(message.data(), message.size())),
              "tarvelo_disconnect: Unknown handle " + std::to_string(handle_of(*instance)));
}

}  // namespace
}  // namespace tarvelo
