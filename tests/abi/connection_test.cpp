// Connecting and disconnecting through the loaded library, with the host's
// two callbacks, against the stand-in runtime.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "abi/connected_host.h"
#include "abi/test_runtime.h"
#include "support/mp_bytes.h"

namespace {

using host::Bytes;
using host::Host;
using host::kAdapterDisconnected;
using host::lib;
using host::Registered;
using namespace mpb;

Bytes record_of(const std::string& type, const std::string& channel = "") {
    return arr(str(type), arr(str(""), str(""), str(""), str(""), str("")), str(channel), str(""), str(""), str(""), f());
}

class Connection : public ::testing::Test {
protected:
    void TearDown() override {
        const auto stray = host::take_stray_callbacks();
        EXPECT_TRUE(stray.empty()) << stray.front();
    }

    host::TestRuntime& runtime() { return host::test_runtime(); }

    std::uint64_t connect(Host& h) { return host::connect(h, runtime().port()); }
    void disconnect(std::uint64_t handle) { host::disconnect(handle); }
    std::string connect_error(const std::string& host_name, std::int64_t port, Host& h) {
        return host::connect_error(host_name, port, h);
    }
};

TEST_F(Connection, HostDisconnectDeliversTheEndOnceOnTheClientThread) {
    Host h;
    Registered alive(h);
    const std::uint64_t handle = connect(h);
    ASSERT_NE(handle, 0u);
    // Nothing is meant for the host until the connection ends.
    EXPECT_TRUE(h.seen().empty());

    disconnect(handle);
    // Disconnect returns only after the client thread has delivered the end.
    host::expect_ended_once(h, 0);
    const auto events = h.seen();
    ASSERT_EQ(events.size(), 1u);
    const auto& name = events[0].thread_name;
#if defined(_WIN32)
    if (name) EXPECT_EQ(*name, "Adapter client thread");
#else
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, "Adapter client ");  // 15 bytes: the system's limit
#endif

    // The handle is gone.
    auto again = lib().call("d_tarvelo_disconnect", host::handle_message(handle));
    EXPECT_EQ(host::error_text(again), "tarvelo_disconnect: Unknown handle " + std::to_string(handle));
    lib().deallocate(again);
    auto stale = lib().call("d_tarvelo_desktop_get_version", host::handle_message(handle));
    EXPECT_EQ(host::error_text(stale), "desktop_get_version: Unknown handle " + std::to_string(handle));
    lib().deallocate(stale);
}

TEST_F(Connection, RuntimeClosingTheSocketDeliversTheEndAndDisconnectStillFrees) {
    Host h;
    Registered alive(h);
    const std::uint64_t handle = connect(h);
    runtime().drop_latest();
    // Delivered without the host asking (its release may still be on the
    // way back, so the full check waits for disconnect's join).
    ASSERT_TRUE(h.wait_for_events(1));
    EXPECT_EQ(h.seen().back().record, kAdapterDisconnected);

    // The read loop has ended: nothing to wait for.
    disconnect(handle);
    host::expect_ended_once(h, 0);
}

TEST_F(Connection, RefusedAuthorizationStartsNothing) {
    Host h;
    Registered alive(h);
    EXPECT_EQ(connect_error("127.0.0.1", runtime().refusing_port(), h),
              "tarvelo_connect: could not connect to the runtime: External connection authentication");
    EXPECT_TRUE(h.seen().empty());
}

TEST_F(Connection, AddressesThatCannotBeReachedFailWithTheirText) {
    struct Case {
        std::string host;
        std::int64_t port;
        std::string text;
    };
    const std::string prefix = "tarvelo_connect: could not connect to the runtime: ";
    const Case cases[] = {
        {"127.0.0.1", runtime().unused_port(), prefix + "Connection error"},
        {"127.0.0.1", -1, prefix + "Url parsing error - invalid port number"},
        {"127.0.0.1", 70000, prefix + "Url parsing error - invalid port number"},
        {"", runtime().port(), prefix + "Url parsing error - empty host"},
    };
    Host h;
    Registered alive(h);
    for (const auto& c : cases) EXPECT_EQ(connect_error(c.host, c.port, h), c.text) << c.host << ":" << c.port;
    EXPECT_TRUE(h.seen().empty());
}

TEST_F(Connection, TwoConnectionsAreIndependent) {
    Host a, b;
    Registered alive_a(a), alive_b(b);
    const std::uint64_t first = connect(a);
    const std::uint64_t second = connect(b);
    ASSERT_NE(first, second);

    disconnect(first);
    host::expect_ended_once(a, 0);
    EXPECT_TRUE(b.seen().empty());

    // The second connection still reads and delivers: B is the latest.
    runtime().send_to_latest(
        R"({"action":"process-desktop-event","payload":{"topic":"channel","type":"disconnected","channelName":"still-here"}})");
    ASSERT_TRUE(b.wait_for_events(1));
    EXPECT_EQ(b.seen()[0].record, record_of("ChannelDisconnected", "still-here"));
    EXPECT_NE(b.seen()[0].thread, a.seen()[0].thread);

    disconnect(second);
    host::expect_ended_once(b, 1);
}

}  // namespace
