/*
 * Lets connection tests act as the library's host. Live Hosts are registered by address, and the
 * event and release callbacks find their Host again from the runtime_ptr or token pointer the
 * library hands back. They record what they saw under that Host's mutex and wake its waiters;
 * callbacks matching no registered Host are kept as descriptions for take_stray_callbacks. The
 * rest builds connect and disconnect messages, checks results with gtest expectations, and
 * observes the process from outside through its log path, thread count and sockets.
 */
#include "abi/connected_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>
#else
#include <stdlib.h>
#endif

#include "support/mp_bytes.h"
#if !defined(_WIN32)
#include "support/proc_net_tcp.h"
#endif

namespace host {

using namespace mpb;

// One Library serves the whole test binary, built on first use. Function-local static
// initialization is thread-safe.
const Library& lib() {
    static Library library;
    return library;
}

namespace {

// g_hosts_mutex guards g_hosts and g_stray. It is released before any Host's mutex is taken, so
// the two are never held together.
std::mutex g_hosts_mutex;
std::set<const Host*> g_hosts;
std::vector<std::string> g_stray;

// Matches p against each Host's address, which is its runtime_ptr, and against its token's
// address, which the release callback receives. Returns null when neither matches.
Host* host_of_pointer(const void* p) {
    std::lock_guard lock(g_hosts_mutex);
    for (const Host* h : g_hosts)
        if (p == h || p == &h->token) return const_cast<Host*>(h);
    return nullptr;
}

#if !defined(_WIN32)
// The library logs under the user's local application-data folder; these
// tests keep it in a folder of their own instead of the real home.
class PrivateLogFolder : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/tarvelo_abi_data_XXXXXX";
        // mkdtemp rewrites the X characters in place. If it fails, the variable stays unset and
        // TearDown has nothing to remove.
        if (mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        // Before the first connect, while no thread of the library runs.
        setenv("XDG_DATA_HOME", folder_.c_str(), 1);
    }
    void TearDown() override {
        if (folder_.empty()) return;
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(folder_, ec);
    }

private:
    std::string folder_;
};
// Registering during static initialization makes gtest run SetUp before any test and take
// ownership of the object.
const auto* const g_private_log_folder = ::testing::AddGlobalTestEnvironment(new PrivateLogFolder);
#endif

}  // namespace

Registered::Registered(Host& h) : host_(h) {
    std::lock_guard lock(g_hosts_mutex);
    g_hosts.insert(&h);
}

Registered::~Registered() {
    std::lock_guard lock(g_hosts_mutex);
    g_hosts.erase(&host_);
}

const void* on_event(const std::uint8_t* record, std::uint32_t length, std::uint64_t runtime_ptr) {
    // The Host keeps this copy, because the record itself is handed back to the library on the
    // next line.
    Bytes copy(record, record + length);
    // The record is the host's; give it back the way results go back.
    lib().deallocate(RawResult{record, length, 0, 0});
    // runtime_ptr carries a Host's address. One that matches no registered Host becomes a stray
    // entry, and the callback returns null.
    Host* h = host_of_pointer(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(runtime_ptr)));
    if (h == nullptr) {
        std::lock_guard lock(g_hosts_mutex);
        g_stray.push_back("event with runtime_ptr " + std::to_string(runtime_ptr));
        return nullptr;
    }
    {
        // The event is stored under the Host's lock, and waiters are notified after the lock is
        // released.
        std::lock_guard lock(h->mutex);
        h->events.push_back({std::move(copy), std::this_thread::get_id(), current_thread_name()});
    }
    h->changed.notify_all();
    // The token's address is what on_release must receive back for this Host.
    return &h->token;
}

void on_release(const void* pointer) {
    Host* h = host_of_pointer(pointer);
    // Only the token address counts here: a Host's own address passed to release is recorded as
    // stray too.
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

std::vector<std::string> take_stray_callbacks() {
    std::lock_guard lock(g_hosts_mutex);
    // Returns the collected descriptions and leaves the list empty, so each stray callback is
    // reported once.
    return std::exchange(g_stray, {});
}

Bytes connect_message(const std::string& host_name, std::int64_t port, std::uint64_t runtime_ptr) {
    // A negative port goes out as a signed integer, so a test can pass it through unchanged;
    // others go out unsigned.
    const Bytes port_bytes = port < 0 ? i64(port) : u(static_cast<std::uint64_t>(port));
    const Bytes options = arr(str("abi-test"), str(""), str("21.0"), str(host_name), port_bytes, str(""), u(0), nil(), u(0));
    return arr(options, str("abi"), u64(runtime_ptr));
}

Bytes handle_message(std::uint64_t handle) { return arr(u(handle)); }

std::optional<std::uint64_t> handle_of(const RawResult& r) {
    const Bytes doc = r.document();
    if (doc.empty()) return std::nullopt;
    std::uint64_t value = 0;
    std::size_t width = 0;
    // Accepts a single byte below 0x80, whose value is the byte itself, or a prefix 0xcc to 0xcf
    // followed by 1, 2, 4 or 8 big-endian bytes. For prefix 0xcd the width is 1 << 1 = 2, so 0xcd
    // 0x01 0x00 gives 256.
    if (doc[0] < 0x80) {
        value = doc[0];
    } else if (doc[0] >= 0xcc && doc[0] <= 0xcf) {
        width = std::size_t{1} << (doc[0] - 0xcc);
        if (doc.size() != 1 + width) return std::nullopt;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | doc[1 + i];
    } else {
        return std::nullopt;
    }
    // Re-encoding with u must reproduce doc exactly, so a value carried in more bytes than u would
    // use is rejected.
    if (doc.size() != 1 + width || u(value) != doc) return std::nullopt;  // not the shortest form
    return value;
}

// Built once during static initialization and compared byte for byte with the last event record in
// expect_ended_once.
const Bytes kAdapterDisconnected = [] {
    Bytes b{0x97, 0xb3};
    for (char c : std::string("AdapterDisconnected")) b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0x95);
    for (int i = 0; i < 9; ++i) b.push_back(0xa0);
    b.push_back(0xc2);
    return b;
}();

std::uint64_t connect(Host& h, std::uint16_t port) {
    auto r = lib().connect(connect_message("127.0.0.1", port, h.runtime_ptr()), on_event, on_release);
    EXPECT_EQ(r.is_error, 0) << error_text(r);
    EXPECT_EQ(r.reserved, 0);
    // handle_of runs only on success. The result is handed back to the library either way, and a
    // failed connect yields handle 0.
    const auto handle = r.is_error == 0 ? handle_of(r) : std::nullopt;
    EXPECT_TRUE(handle.has_value()) << "not an unsigned integer in its shortest form";
    lib().deallocate(r);
    return handle.value_or(0);
}

std::string connect_error(const std::string& host_name, std::int64_t port, Host& h) {
    auto r = lib().connect(connect_message(host_name, port, h.runtime_ptr()), on_event, on_release);
    // Any is_error other than 1, including success, yields "<connected>".
    std::string text = r.is_error == 1 ? error_text(r) : "<connected>";
    EXPECT_EQ(r.reserved, 0);
    lib().deallocate(r);
    return text;
}

void disconnect(std::uint64_t handle) {
    auto r = lib().call("d_tarvelo_disconnect", handle_message(handle));
    EXPECT_EQ(r.is_error, 0) << error_text(r);
    EXPECT_EQ(r.reserved, 0);
    // A successful disconnect must return exactly the single byte 0xc3 as its document.
    EXPECT_EQ(r.document(), Bytes{0xc3});
    lib().deallocate(r);
}

void expect_ended_once(Host& h, std::size_t events_before) {
    const auto events = h.seen();
    // ASSERT_EQ returns from this function on failure, so the later checks never index a short
    // list.
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().record, kAdapterDisconnected);
    const auto releases = h.releases();
    // Each event needs exactly one release. Release i must come on the thread that delivered event
    // i, and every event must come on one thread other than the test's.
    ASSERT_EQ(releases.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_NE(events[i].thread, std::this_thread::get_id());
        EXPECT_EQ(events[i].thread, events.front().thread);
        EXPECT_EQ(releases[i], events[i].thread);
    }
}

std::filesystem::path library_log_file() {
    std::filesystem::path folder;
#if defined(_WIN32)
    PWSTR path = nullptr;
    // The string is freed even when the call fails.
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path != nullptr) folder = path;
    CoTaskMemFree(path);
#else
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') folder = data;
#endif
    // With no folder found, the returned path is relative to the current directory.
    return folder / "Tarvelo" / "logs" / "Tarvelo.VornAdapter.log";
}

std::size_t thread_count() {
#if defined(_WIN32)
    // The snapshot lists threads of every process, so entries are filtered by owner. Returns 0 if
    // the snapshot cannot be taken.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = GetCurrentProcessId();
    std::size_t n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == self ? 1 : 0;
    CloseHandle(snapshot);
    return n;
#else
    std::size_t n = 0;
    std::error_code ec;
    // Each entry of /proc/self/task is one thread. An error ends the count with what was counted
    // so far.
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
#endif
}

std::optional<std::size_t> sockets_connected_to(std::uint16_t port) {
#if defined(_WIN32)
    // Sockets of every process, each with its owner; ports in network order
    // in the low word.
    ULONG size = 0;
    std::vector<unsigned char> buffer;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    // The first call, with size 0 and no buffer, reports the needed size. Up to four attempts
    // cover a table that grows between calls; after that the function gives up with nullopt.
    for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                     TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (status != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    const DWORD self = GetCurrentProcessId();
    std::size_t n = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        // Only rows owned by this process count. The port sits in network byte order in the low
        // word, hence ntohs.
        if (row.dwOwningPid == self && ntohs(static_cast<u_short>(row.dwRemotePort)) == port) ++n;
    }
    return n;
#else
    // The process's sockets by inode, as its descriptors name them.
    std::set<std::string> own;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
        // Socket descriptors link to socket:[inode]. For socket:[12345], of size 14, substr(8, 5)
        // yields 12345.
        if (!link_ec && target.starts_with("socket:[") && target.ends_with("]"))
            own.insert(target.substr(8, target.size() - 9));
    }
    std::size_t n = 0;
    // The callback never returns true and counts as a side effect, matching both the remote port
    // and an inode this process holds. This branch never returns nullopt.
    tarvelo::testing::find_tcp_entry([&](const tarvelo::testing::TcpEntry& e) {
        if (e.remote_port == port && own.count(std::to_string(e.inode)) != 0) ++n;
        return false;
    });
    return n;
#endif
}

}  // namespace host
