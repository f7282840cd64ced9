// Connecting and disconnecting through the loaded library, with the host's
// two callbacks, against the stand-in runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <stdlib.h>
#endif

#include "abi/library.h"
#include "abi/test_runtime.h"
#include "support/mp_bytes.h"

namespace {

using host::Bytes;
using namespace mpb;

const host::Library& lib() {
    static host::Library library;
    return library;
}

// Liveness only: a test that would hang fails instead.
constexpr auto kPatience = std::chrono::seconds(60);

// What one connection's host saw. Its address is the connection's
// runtime_ptr, which is how the callbacks find it again.
struct Host {
    struct Event {
        Bytes record;
        std::thread::id thread;
        std::optional<std::string> thread_name;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    std::vector<std::thread::id> release_threads;
    // What the event callback returns; ReleaseCallback must get it back.
    const int token = 0;

    std::uint64_t runtime_ptr() const { return reinterpret_cast<std::uintptr_t>(this); }

    bool wait_for_events(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return events.size() >= count; });
    }
    std::vector<Event> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::thread::id> releases() {
        std::lock_guard lock(mutex);
        return release_threads;
    }
};

// Hosts that are alive, so that a runtime_ptr that came back changed shows as
// a failure instead of a crash.
std::mutex g_hosts_mutex;
std::set<const Host*> g_hosts;
std::vector<std::string> g_stray;  // callbacks that found no host

struct Registered {
    explicit Registered(Host& h) : host(h) {
        std::lock_guard lock(g_hosts_mutex);
        g_hosts.insert(&h);
    }
    ~Registered() {
        std::lock_guard lock(g_hosts_mutex);
        g_hosts.erase(&host);
    }
    Host& host;
};

Host* host_of_pointer(const void* p) {
    std::lock_guard lock(g_hosts_mutex);
    for (const Host* h : g_hosts)
        if (p == h || p == &h->token) return const_cast<Host*>(h);
    return nullptr;
}

const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t runtime_ptr) {
    Bytes copy(record, record + length);
    // The record is the host's; give it back the way results go back.
    lib().deallocate(host::RawResult{record, length, 0, 0});
    Host* h = host_of_pointer(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(runtime_ptr)));
    if (h == nullptr) {
        std::lock_guard lock(g_hosts_mutex);
        g_stray.push_back("event with runtime_ptr " + std::to_string(runtime_ptr));
        return nullptr;
    }
    {
        std::lock_guard lock(h->mutex);
        h->events.push_back({std::move(copy), std::this_thread::get_id(), host::current_thread_name()});
    }
    h->changed.notify_all();
    return &h->token;
}

void on_release(const void* pointer) {
    Host* h = host_of_pointer(pointer);
    if (h == nullptr || pointer != &h->token) {
        std::lock_guard lock(g_hosts_mutex);
        g_stray.push_back("release of an unknown pointer");
        return;
    }
    {
        std::lock_guard lock(h->mutex);
        h->release_threads.push_back(std::this_thread::get_id());
    }
    h->changed.notify_all();
}

Bytes connect_message(const std::string& host_name, std::int64_t port, std::uint64_t runtime_ptr) {
    const Bytes port_bytes = port < 0 ? i64(port) : u(static_cast<std::uint64_t>(port));
    const Bytes options = arr(str("abi-test"), str(""), str("21.0"), str(host_name), port_bytes, str(""), u(0), nil(), u(0));
    return arr(options, str("abi"), u64(runtime_ptr));
}

// The handle inside a successful connect result: an unsigned integer in its
// shortest form.
std::optional<std::uint64_t> handle_of(const host::RawResult& r) {
    const Bytes doc = r.document();
    if (doc.empty()) return std::nullopt;
    std::uint64_t value = 0;
    std::size_t width = 0;
    if (doc[0] < 0x80) {
        value = doc[0];
    } else if (doc[0] >= 0xcc && doc[0] <= 0xcf) {
        width = std::size_t{1} << (doc[0] - 0xcc);
        if (doc.size() != 1 + width) return std::nullopt;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | doc[1 + i];
    } else {
        return std::nullopt;
    }
    if (doc.size() != 1 + width || u(value) != doc) return std::nullopt;  // not the shortest form
    return value;
}

Bytes handle_message(std::uint64_t handle) { return arr(u(handle)); }

Bytes record_of(const std::string& type, const std::string& channel = "") {
    return arr(str(type), arr(str(""), str(""), str(""), str(""), str("")), str(channel), str(""), str(""), str(""), f());
}

const Bytes kAdapterDisconnected = [] {
    Bytes b{0x97, 0xb3};
    for (char c : std::string("AdapterDisconnected")) b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0x95);
    for (int i = 0; i < 9; ++i) b.push_back(0xa0);
    b.push_back(0xc2);
    return b;
}();

#if !defined(_WIN32)
// The library logs under the user's local application-data folder; these
// tests keep it in a folder of their own instead of the real home.
class PrivateLogFolder : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/tarvelo_abi_data_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        // Before the first connect, while no thread of the library runs.
        setenv("XDG_DATA_HOME", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (folder_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

private:
    std::string folder_;
};
const auto* const g_private_log_folder = ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);
#endif

class Connection : public ::testing::Test {
protected:
    void TearDown() override {
        std::lock_guard lock(g_hosts_mutex);
        EXPECT_TRUE(g_stray.empty()) << g_stray.front();
        g_stray.clear();
    }

    host::TestRuntime& runtime() { return host::test_runtime(); }

    // Connects `h` to the accepting runtime; the handle.
    std::uint64_t connect(Host& h) {
        auto r = lib().connect(connect_message("127.0.0.1", runtime().port(), h.runtime_ptr()), on_event, on_release);
        EXPECT_EQ(r.is_error, 0) << host::error_text(r);
        EXPECT_EQ(r.reserved, 0);
        const auto handle = r.is_error == 0 ? handle_of(r) : std::nullopt;
        EXPECT_TRUE(handle.has_value()) << "not an unsigned integer in its shortest form";
        lib().deallocate(r);
        return handle.value_or(0);
    }

    void disconnect(std::uint64_t handle) {
        auto r = lib().call("d_tarvelo_disconnect", handle_message(handle));
        EXPECT_EQ(r.is_error, 0) << host::error_text(r);
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.document(), Bytes{0xc3});
        lib().deallocate(r);
    }

    std::string connect_error(const std::string& host_name, std::int64_t port, Host& h) {
        auto r = lib().connect(connect_message(host_name, port, h.runtime_ptr()), on_event, on_release);
        std::string text = r.is_error == 1 ? host::error_text(r) : "<connected>";
        EXPECT_EQ(r.reserved, 0);
        lib().deallocate(r);
        return text;
    }

    // The end of the connection arrived once, last, on one library thread,
    // and its release came back on that thread.
    static void expect_ended_once(Host& h, std::size_t events_before) {
        const auto events = h.seen();
        ASSERT_EQ(events.size(), events_before + 1);
        EXPECT_EQ(events.back().record, kAdapterDisconnected);
        const auto releases = h.releases();
        ASSERT_EQ(releases.size(), events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_NE(events[i].thread, std::this_thread::get_id());
            EXPECT_EQ(events[i].thread, events.front().thread);
            EXPECT_EQ(releases[i], events[i].thread);
        }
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
    expect_ended_once(h, 0);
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
    auto again = lib().call("d_tarvelo_disconnect", handle_message(handle));
    EXPECT_EQ(host::error_text(again), "tarvelo_disconnect: Unknown handle " + std::to_string(handle));
    lib().deallocate(again);
    auto stale = lib().call("d_tarvelo_desktop_get_version", handle_message(handle));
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
    expect_ended_once(h, 0);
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
    expect_ended_once(a, 0);
    EXPECT_TRUE(b.seen().empty());

    // The second connection still reads and delivers: B is the latest.
    runtime().send_to_latest(
        R"({"action":"process-desktop-event","payload":{"topic":"channel","type":"disconnected","channelName":"still-here"}})");
    ASSERT_TRUE(b.wait_for_events(1));
    EXPECT_EQ(b.seen()[0].record, record_of("ChannelDisconnected", "still-here"));
    EXPECT_NE(b.seen()[0].thread, a.seen()[0].thread);

    disconnect(second);
    expect_ended_once(b, 1);
}

}  // namespace
