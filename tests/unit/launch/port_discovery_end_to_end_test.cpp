// The real discovery window (a hidden window on Windows, the abstract socket
// on Linux): determine_port with a stand-in launcher that plays the runtime's
// WM_COPYDATA, and TarveloAdapter::connect through the embedded launcher to a
// runtime program. Every test holds the machine-wide test lock of the window.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "support/async_test_util.h"

#include "adapter/adapter.h"
#include "async/executor.h"
#include "discovery_sender/discovery_sender.h"
#include "launch/launcher.h"
#include "launch/port_choice.h"
#include "platform/files.h"
#include "support/io_runner.h"
#include "support/kzl_test_support.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/posix/discovery_address.h"
#endif

namespace tarvelo {
namespace {

using kzl_test::ScopedEnv;
using testing::IoRunner;

// Each ASCII byte is followed by a zero byte, and by default a two-byte NUL ends the text. For
// example, {"port":9696} is 13 characters, so 26 bytes + 2 = 28.
std::string utf16le(const std::string& ascii, bool nul = true) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    if (nul) out.append(2, '\0');
    return out;
}

// Delivers one WM_COPYDATA, waiting for the window to exist if need be.
bool deliver(const std::string& bytes) {
    // Retries every 5 ms for up to 60 s, because the window may not exist yet. Empty bytes are
    // sent as a null pointer with size 0. After the deadline, the last error is added as a test
    // failure and false is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto failed =
            tools::send_discovery_copy_data(kPortDiscoveryWindowName, bytes.empty() ? nullptr : bytes.data(),
                                               bytes.size());
        if (!failed) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << *failed;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class DiscoveryWindow : public ::testing::Test {
protected:
    // Port 1 is set, but the cases below expect the port that the runtime's message carries.
    RuntimeOptions options() const {
        RuntimeOptions o;
        o.port_discovery_mode = PortDiscoveryMode::WindowClass;
        o.port = 1;
        return o;
    }
    // A launcher that answers as a runtime would, with these bytes.
    KzlLauncher runtime_sending(std::string bytes) {
        // bytes is captured by value so the launcher stays valid after this call returns. It
        // reports success even when deliver fails, leaving the verdict to the port that is
        // determined.
        return [this, bytes](const RuntimeOptions&) -> Result<std::monostate, std::string> {
            ++launches_;
            deliver(bytes);
            return std::monostate{};
        };
    }
    std::vector<std::string> lines() const { return capture_.file_lines(); }

    // Declared first, so the machine-wide lock is taken before the other members are built and
    // released after they are gone.
    kzl_test::DiscoveryWindowLock lock_;
    log::test::TempDir dir_;
    log::testing::Capture capture_{dir_.file("logs"), std::string("info")};
    IoRunner io_{2};
    // Atomic because the launcher can run on a thread other than the test's.
    std::atomic<int> launches_{0};
};

TEST_F(DiscoveryWindow, TheRuntimesMessagesThroughTheRealWindow) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::int32_t> port;
        std::string decode_error;  // after "Could not decode port discovery message: "
    };
    // 28 bytes including the two-byte NUL; the "no NUL counted" case cuts it to 26.
    const std::string port_9696 = utf16le(R"({"port":9696})");
    ASSERT_EQ(port_9696.size(), 28u);
    // "above 32 bits" sends 4294967297 = 2^32 + 1 and expects port 1, since only the low 32 bits
    // are kept.
    const std::vector<Case> cases = {
        {"cbData 28", port_9696, 9696, ""},
        {"no NUL counted", port_9696.substr(0, 26), std::nullopt, "EOF while parsing an object at line 1 column 12"},
        {"cbData 0", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"cbData 1", "{", std::nullopt, "EOF while parsing a value at line 1 column 0"},
        {"above 32 bits", utf16le(R"({"port":4294967297})"), 1, ""},
        {"not JSON", utf16le("port 9696"), std::nullopt, "expected value at line 1 column 1"},
        {"no port", utf16le(R"({"prot":9696})"), std::nullopt, "missing field `port`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launches_ = 0;
        // Only the log lines written during this case are examined.
        const auto before = lines().size();
        const auto port = io_.run(determine_port(options(), runtime_sending(c.bytes)));
        // Each determine_port call must start the launcher exactly once.
        EXPECT_EQ(launches_.load(), 1) << "once, however many window messages came first";
        const std::vector<std::string> all = lines();
        const std::vector<std::string> now(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (c.port) {
            ASSERT_TRUE(port.ok()) << port.error().text;
            EXPECT_EQ(*port, *c.port);
            EXPECT_TRUE(log::test::has_line(now, "INFO", kRuntimeConnectionTarget,
                                            "Discovered port from runtime: " + std::to_string(*c.port)));
        } else {
            ASSERT_FALSE(port.ok());
            EXPECT_EQ(port.error().text, kNoPortDiscovered);
            // A message that cannot be decoded is logged at ERROR on the window's target, and the
            // port result is then kNoPortDiscovered.
            EXPECT_TRUE(log::test::has_line(now, "ERROR", kPortDiscoveryWindowTarget,
                                            "Could not decode port discovery message: " + c.decode_error));
        }
    }
}

// Connect's thread drives the port choice, and the launcher runs on it,
// however long it blocks; no thread is started for it.
TEST_F(DiscoveryWindow, TheLauncherRunsOnTheThreadThatRunsConnect) {
    // block_on runs the port choice on this test thread, which the launcher's thread id is
    // compared against.
    auto runtime = async_test::make_runtime(2);
    ASSERT_TRUE(runtime);
    std::thread::id launcher_thread;
    auto send = runtime_sending(utf16le(R"({"port":4242})"));
    const auto port = runtime->block_on(determine_port(options(), [&](const RuntimeOptions& o) {
        launcher_thread = std::this_thread::get_id();
        return send(o);
    }));
    ASSERT_TRUE(port.ok()) << port.error().text;
    EXPECT_EQ(*port, 4242);
    EXPECT_EQ(launcher_thread, std::this_thread::get_id());
}

TEST_F(DiscoveryWindow, AFailedLaunchEndsTheWindowSoTheNextConnectGetsOne) {
    // The launcher's own error text is returned unchanged as the port error.
    const auto failed = io_.run(determine_port(options(), [](const RuntimeOptions&) -> Result<std::monostate, std::string> {
        return Err(std::string("Could not create KZL install directory: x"));
    }));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "Could not create KZL install directory: x");
    // The abandoned window must not keep the name (Linux) or catch the next
    // runtime's port (Windows).
    const auto port = io_.run(determine_port(options(), runtime_sending(utf16le(R"({"port":4242})"))));
    ASSERT_TRUE(port.ok()) << port.error().text;
    EXPECT_EQ(*port, 4242);
}

#ifndef _WIN32
TEST_F(DiscoveryWindow, AWindowThatCannotBeCreatedFailsConnect) {
    // Someone else holds the name.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const auto address = platform::discovery_address(kPortDiscoveryWindowName);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->len), 0);
    // The socket is closed only after the run, so the name stays taken for its whole duration.
    const auto port = io_.run(determine_port(options(), runtime_sending("")));
    ::close(fd);
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().text, kNoPortDiscovered);
    // Creating the window fails before any launch, so the launcher is never called.
    EXPECT_EQ(launches_.load(), 0);
}
#endif

#ifdef _WIN32
TEST_F(DiscoveryWindow, TheWindowClassGoesWithTheWindowsThread) {
    WNDCLASSEXW info{};
    info.cbSize = sizeof(info);
    std::atomic<bool> registered_while_open{false};
    const auto send_port = runtime_sending(utf16le(R"({"port":4242})"));
    const auto port = io_.run(determine_port(options(), [&](const RuntimeOptions& o) {
        // The class is looked up under the module of GetModuleHandleW(nullptr) while the window is
        // open, which the assertion after the run requires to succeed.
        registered_while_open = GetClassInfoExW(GetModuleHandleW(nullptr), L"TARVELO_ADAPTER_WINDOW", &info) != 0;
        return send_port(o);
    }));
    ASSERT_TRUE(port.ok()) << port.error().text;
    ASSERT_TRUE(registered_while_open.load()) << "looked for under another module";
    // The thread may still be taking its window down when connect has the
    // port; a class left registered would outlive an unloaded library.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool registered = true;
    while (registered && std::chrono::steady_clock::now() < deadline) {
        registered = GetClassInfoExW(GetModuleHandleW(nullptr), L"TARVELO_ADAPTER_WINDOW", &info) != 0;
        if (registered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(registered);
}
#else
// Sends `bytes` to the window claiming to come from user `uid`, which only a
// privileged sender may claim; the errno when the system refuses.
int send_as_user(uid_t uid, const std::string& bytes) {
    const auto address = platform::discovery_address(kPortDiscoveryWindowName);
    // The errno is returned if the socket itself cannot be made.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // The credentials use this process's pid and gid with the given uid, so only the uid differs
    // from the real sender.
    ucred credentials{::getpid(), uid, ::getgid()};
    // The control buffer is aligned as a cmsghdr, which CMSG_FIRSTHDR and CMSG_DATA rely on, and
    // sized for one ucred.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))] = {};
    iovec io{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_un*>(&address->addr);
    m.msg_namelen = address->len;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    std::memcpy(CMSG_DATA(c), &credentials, sizeof(credentials));
    // Returns 0 on success and the errno otherwise. The socket is closed either way.
    const int error = ::sendmsg(fd, &m, 0) < 0 ? errno : 0;
    ::close(fd);
    return error;
}

TEST_F(DiscoveryWindow, AMessageFromAnotherUserIsDroppedAndTheWindowWaitsOn) {
    constexpr uid_t kOther = 65534;
    // If this process already runs as that uid, the message would not come from another user, so
    // the test is skipped.
    if (::geteuid() == kOther) GTEST_SKIP() << "runs as the other user itself";
    std::atomic<int> forged_error{-1};
    const auto port = io_.run(determine_port(options(), [&](const RuntimeOptions&) -> Result<std::monostate, std::string> {
        ++launches_;
        // The window exists once the launcher runs; the forged port comes first.
        forged_error = send_as_user(kOther, utf16le(R"({"port":1111})"));
        deliver(utf16le(R"({"port":2222})"));
        return std::monostate{};
    }));
    // A process that may not claim another uid gets EPERM or EINVAL, and the test is skipped
    // instead of failed.
    if (forged_error == EPERM || forged_error == EINVAL)
        GTEST_SKIP() << "this process may not send as another user: " << std::strerror(forged_error);
    ASSERT_EQ(forged_error.load(), 0) << std::strerror(forged_error);
    ASSERT_TRUE(port.ok()) << port.error().text;
    EXPECT_EQ(*port, 2222);
    // The dropped message is logged at WARN with the uid it claimed.
    EXPECT_TRUE(log::test::has_line(lines(), "WARN", kPortDiscoveryWindowTarget,
                                    "Dropped a port discovery message from another user: sent by uid 65534"));
}

// The descriptors of this process that are TCP connections to `port`.
std::vector<int> connections_to(std::uint16_t port) {
    std::vector<int> fds;
    std::error_code ec;
    // Every entry in /proc/self/fd is tried. The fstat check skips non-sockets, including the
    // iterator's own directory descriptor, and the loop stops at the first iteration error.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const int fd = std::atoi(it->path().filename().c_str());
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        // Only sockets with an IPv4 peer are considered; then the peer's port is compared in host
        // byte order.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) == port) fds.push_back(fd);
    }
    return fds;
}
#endif

// ---- connect through the embedded launcher to a runtime program ----------------

// An adapter on its own runtime; the runtime goes first, then the adapter.
struct Connection {
    explicit Connection(const RuntimeOptions& o) {
        async::ExecutorOptions runtime_options;
        runtime_options.workers = 2;
        // The executor is built with 2 workers before the adapter. value() throws if it cannot be
        // created.
        workers = std::move(async::Executor::create(runtime_options)).value();
        adapter = std::make_unique<TarveloAdapter>(o);
    }
    ~Connection() {
        workers->shutdown();
        adapter.reset();
    }
    // The task's outcome; none if it does not finish (a broken run must
    // fail, not hang).
    template <class T>
    std::optional<T> run(boost::asio::awaitable<T> task) {
        // The promise is shared so the coroutine still holds it if the wait below times out and
        // this frame returns first.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(
            workers->executor(),
            [](boost::asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
                p->set_value(co_await std::move(t));
            }(std::move(task), promise),
            boost::asio::detached);
        // After 120 s without a result, none is returned instead of blocking forever.
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    std::optional<bool> run(boost::asio::awaitable<void> task) {
        // A void task cannot be passed as co_await's value to set_value, so it is wrapped in one
        // that yields true.
        return run([](boost::asio::awaitable<void> t) -> boost::asio::awaitable<bool> {
            co_await std::move(t);
            co_return true;
        }(std::move(task)));
    }

    std::unique_ptr<async::Executor> workers;
    std::unique_ptr<TarveloAdapter> adapter;
};

class ConnectThroughLauncher : public ::testing::TestWithParam<std::string> {
protected:
    // Declared first, so the window's test lock is held while everything else is built and torn
    // down.
    kzl_test::DiscoveryWindowLock lock_;
    log::test::TempDir dir_;
    log::test::TempDir temp_;
    log::testing::Capture capture_{dir_.file("logs"), std::string("info")};
};

TEST_P(ConnectThroughLauncher, ConnectLearnsThePortFromTheRuntimeThatTheLauncherStarted) {
    // The runtime program to start is the one named by the test parameter, looked up beside the
    // test binaries.
    const std::string runtime_program = kzl_test::sibling_program(GetParam());
    ASSERT_FALSE(runtime_program.empty()) << GetParam() << " is not built beside the tests";
    const std::string record_path = dir_.file("record.json");
#ifdef _WIN32
    ScopedEnv temp("TMP", temp_.str());
#else
    ScopedEnv temp("TMPDIR", temp_.str());
#endif
    ScopedEnv runtime("TARVELO_STANDIN_RUNTIME", runtime_program);
    ScopedEnv record("TARVELO_STANDIN_RECORD", record_path);
    // The launcher is given no TARVELO_STANDIN_MODE here, unlike the record mode of the launcher
    // tests.
    ScopedEnv mode("TARVELO_STANDIN_MODE", std::nullopt);
    // The cleanup gets the record path and a check of whether "Launched KZL successfully" was
    // logged.
    kzl_test::StandInCleanup cleanup(record_path, [this] {
        return log::test::has_line(capture_.file_lines(), "INFO", kKzlUtilsTarget, "Launched KZL successfully");
    });

    RuntimeOptions o;
    o.uuid = "connect-through-launcher";
    o.version = "35.0.0.1";
    o.host = "127.0.0.1";
    o.port = 1;  // not used
    o.port_discovery_mode = PortDiscoveryMode::WindowClass;
    KzlOptions kzl;
    kzl.install_directory = dir_.file("kzl install");
    kzl.working_directory = dir_.file("work dir");
    // No cache key is set, so the manifest goes under the empty key's UUID (checked below).
    o.kzl_options = kzl;

    Connection c(o);
    auto connected_or_not = c.run(c.adapter->connect());
    ASSERT_TRUE(connected_or_not.has_value()) << "connect did not finish";
    auto& connected = *connected_or_not;
    // The error is either a PortError, shown by its text, or an AdapterError, shown by display().
    ASSERT_TRUE(connected.ok()) << (std::holds_alternative<PortError>(connected.error())
                                        ? std::get<PortError>(connected.error()).text
                                        : std::get<AdapterError>(connected.error()).display());

    const auto stand_in = kzl_test::wait_for_record(record_path);
    ASSERT_TRUE(stand_in.has_value());
    // The record must carry the port the runtime chose. If it does not, its error text is shown.
    ASSERT_TRUE(stand_in->port.has_value()) << stand_in->error.value_or("");
    const std::string port = std::to_string(*stand_in->port);
    const auto lines = capture_.file_lines();
    EXPECT_TRUE(log::test::has_line(lines, "INFO", kRuntimeConnectionTarget, "Discovered port from runtime: " + port));
    EXPECT_TRUE(log::test::has_line(lines, "INFO", kAdapterTarget, "Determined port to connect to runtime: " + port));
    // The same port must appear in the discovery, port-choice and connection log lines.
    EXPECT_TRUE(log::test::has_line(lines, "INFO", kAdapterTarget,
                                    "Initialised connection to the Tarvelo runtime at ws://127.0.0.1:" + port + "/ "));
    EXPECT_TRUE(log::test::has_line(lines, "INFO", kKzlUtilsTarget,
                                    "Writing embedded KZL to: " +
                                        platform::join_path(kzl.install_directory, "TarveloKZL.exe")));
    const std::string manifest = platform::join_path(
        platform::join_path(platform::join_path(platform::temp_folder().value(), "Tarvelo"),
                            "6af42edd-a89b-f756-5a77-bf933e2c5b0f"),
        "app.json");
    EXPECT_EQ(stand_in->arguments, (std::vector<std::string>{"--config=" + manifest,
                                                             "--working-dir=\"" + kzl.working_directory + "\""}));
    // o.arguments is not set here, yet the manifest must carry "--noerrdialogs".
    EXPECT_NE(log::test::slurp(manifest).find("\"arguments\": \"--noerrdialogs\""), std::string::npos);
#ifndef _WIN32
    // Programs that the host starts later must not inherit the connection.
    const auto sockets = connections_to(static_cast<std::uint16_t>(*stand_in->port));
    EXPECT_FALSE(sockets.empty());
    for (const int fd : sockets) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
#endif

    // Disconnect must finish within run's time limit.
    EXPECT_TRUE(c.run(c.adapter->disconnect()).has_value());
}

#ifdef _WIN32
// Windows runs only tarvelo_runtime_sim; other systems also run stand_in_runtime.
INSTANTIATE_TEST_SUITE_P(RuntimePrograms, ConnectThroughLauncher, ::testing::Values("tarvelo_runtime_sim"));
#else
INSTANTIATE_TEST_SUITE_P(RuntimePrograms, ConnectThroughLauncher,
                         ::testing::Values("stand_in_runtime", "tarvelo_runtime_sim"));
#endif

}  // namespace
}  // namespace tarvelo
