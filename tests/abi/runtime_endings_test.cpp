// A runtime that ends the WebSocket (a close frame, or a frame that breaks
// the framing rules) and then hangs, reading nothing and keeping the socket
// open: whatever the host was doing gets its answer at once, the end is
// logged and delivered, and nothing of the connection is left behind. The
// same holds where the host's write waits for room in a socket that the
// runtime no longer reads, and once a runtime has closed properly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "abi/connected_host.h"
#include "abi/test_runtime.h"
#include "support/mp_bytes.h"

namespace {

using host::Host;
using host::lib;
using host::Registered;
using namespace std::chrono_literals;

// Liveness only: the library gives a runtime that hangs after its end a
// grace of 250 ms, so this tells a hang apart on any machine.
constexpr auto kAnswerBound = 20s;
// Threads and sockets that the library has ended may take a moment to
// vanish from the system's view.
constexpr auto kSettle = 10s;

// ---- the endings: raw bytes from the runtime (server frames are unmasked)

// One log record of the read loop, as the file shows it.
struct Record {
    std::string level;
    std::string message;
    bool prefix_only = false;  // the message begins so
};

struct Ending {
    const char* name;
    std::string bytes;
    // Ahead of the "Adapter Reading Thread Stopped" that every ending gives.
    std::vector<Record> records;
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

Record read_failure(const std::string& debug) { return {"ERROR", "Could not read ws message: " + debug}; }

Record received_none() { return {"ERROR", "Received 'None' on the ws stream"}; }

const std::vector<Ending>& endings() {
    static const std::vector<Ending> table = {
        // The close frame's empty reason is not JSON; the end of the stream
        // follows without the runtime closing anything.
        {"CloseFrameThenSilence",
         bytes({0x88, 0x02, 0x03, 0xe8}),
         {{"ERROR", "Error parsing message Some(", true}, received_none()}},
        {"ReservedOpcode", bytes({0x83, 0x00}), {read_failure("Protocol(BadOpcode)")}},
        {"MaskedFrame", bytes({0x81, 0x81, 0x01, 0x02, 0x03, 0x04, 0x60}), {read_failure("Protocol(BadMaskedFrame)")}},
        {"LengthOf2To62",
         bytes({0x82, 0x7f, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
         {read_failure("Capacity(MessageTooLong)")}},
        {"DataFrameInsideAFragmentedMessage",
         bytes({0x01, 0x01, 0x61, 0x81, 0x01, 0x62}),
         {read_failure("Protocol(BadDataFrame)")}},
        {"PingOf256Bytes",
         bytes({0x89, 0x7e, 0x01, 0x00}) + std::string(256, 'p'),
         {read_failure("Protocol(BadControlSize)")}},
        {"ReservedBits", bytes({0xc1, 0x01, 0x61}), {read_failure("Protocol(BadReservedBits)")}},
        {"TextThatIsNotUtf8", bytes({0x81, 0x02, 0xff, 0xfe}), {read_failure("Utf8")}},
    };
    return table;
}

const Ending& ending_named(const std::string& name) {
    for (const auto& e : endings())
        if (e.name == name) return e;
    throw std::logic_error("no ending " + name);
}

// ---- what the host was doing when the runtime ended

enum class Point { DuringConnect, WhileAnExportWaits, WhileIdle };

const char* name_of(Point p) {
    switch (p) {
        case Point::DuringConnect: return "DuringConnect";
        case Point::WhileAnExportWaits: return "WhileAnExportWaits";
        case Point::WhileIdle: return "WhileIdle";
    }
    return "?";
}

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }
void PrintTo(Point p, std::ostream* os) { *os << name_of(p); }

// ---- helpers

// A call on a thread of its own. One that never returns is left to itself.
template <class R>
class OnItsOwnThread {
public:
    template <class F>
    explicit OnItsOwnThread(F f) {
        std::packaged_task<R()> task(std::move(f));
        result_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    ~OnItsOwnThread() {
        if (!thread_.joinable()) return;
        if (returned()) thread_.join();
        else thread_.detach();
    }
    OnItsOwnThread(const OnItsOwnThread&) = delete;
    OnItsOwnThread& operator=(const OnItsOwnThread&) = delete;

    bool returned() const {
        return !thread_.joinable() || result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Its result, or none if it has not returned within `bound`; once. The
    // thread is gone when this gives a result.
    std::optional<R> within(std::chrono::seconds bound) {
        if (!thread_.joinable() || result_.wait_for(bound) != std::future_status::ready) return std::nullopt;
        thread_.join();
        return result_.get();
    }

private:
    std::future<R> result_;
    std::thread thread_;
};

// Runs `f` on a thread of its own: its result, or none if it has not
// returned within `bound`.
template <class F>
std::optional<std::invoke_result_t<F>> within(std::chrono::seconds bound, F f) {
    return OnItsOwnThread<std::invoke_result_t<F>>(std::move(f)).within(bound);
}

// Ends the connection when the case ends early, so that its end cannot reach
// a later case's host, which may live at the same address.
class EndedWithTheCase {
public:
    explicit EndedWithTheCase(std::uint64_t handle) : handle_(handle) {}
    ~EndedWithTheCase() {
        if (handle_ == 0) return;
        (void)within(kAnswerBound, [handle = handle_] {
            host::disconnect(handle);
            return true;
        });
    }
    EndedWithTheCase(const EndedWithTheCase&) = delete;
    EndedWithTheCase& operator=(const EndedWithTheCase&) = delete;

    // Disconnects now; false if disconnect did not return.
    bool disconnect() {
        const auto returned = within(kAnswerBound, [handle = std::exchange(handle_, 0)] {
            host::disconnect(handle);
            return true;
        });
        return returned.has_value();
    }

private:
    std::uint64_t handle_;
};

// The export's error text, or "<no error>".
std::string error_of(const char* export_name, const host::Bytes& message) {
    auto r = lib().call(export_name, message);
    std::string text = r.is_error == 1 ? host::error_text(r) : "<no error>";
    lib().deallocate(r);
    return text;
}

template <class Pred>
bool eventually(std::chrono::milliseconds patience, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The library's log file from a point on. Its lines come from a writer
// thread, so they are waited for; on Windows every process of the Wine
// prefix writes to the same file.
class LogTail {
public:
    LogTail() : path_(host::library_log_file()), start_(size_of(path_)) {}

    // The complete lines written since this was made.
    std::vector<std::string> lines() const {
        std::ifstream in(path_, std::ios::binary);
        // A file that rolled over meanwhile starts again.
        if (size_of(path_) >= start_) in.seekg(static_cast<std::streamoff>(start_));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> out;
        std::size_t begin = 0;
        for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
            std::string line = text.substr(begin, end - begin);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(std::move(line));
        }
        return out;
    }

    // True once the read loop's `records` have been written, in this order.
    bool wait_for(const std::vector<Record>& records) const {
        return eventually(host::kPatience, [&] { return in_order(lines(), records); });
    }

    bool has(const Record& record) const {
        for (const auto& line : lines())
            if (is(line, record)) return true;
        return false;
    }

private:
    static std::uintmax_t size_of(const std::filesystem::path& path) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        return ec ? 0 : size;
    }

    // "<time> <LEVEL> [<spans>: ]<target>: <file>:<line>: <message>"
    static bool is(const std::string& line, const Record& record) {
        static const std::string target = " tarvelo_adapter::adapter_read_loop: ";
        const auto at = line.find(target);
        if (at == std::string::npos) return false;
        std::istringstream head(line.substr(0, at));
        std::string time, level;
        head >> time >> level;
        if (level != record.level) return false;
        const auto location_end = line.find(": ", at + target.size());
        if (location_end == std::string::npos) return false;
        const std::string message = line.substr(location_end + 2);
        return record.prefix_only ? message.starts_with(record.message) : message == record.message;
    }

    static bool in_order(const std::vector<std::string>& lines, const std::vector<Record>& records) {
        std::size_t next = 0;
        for (const auto& line : lines)
            if (next < records.size() && is(line, records[next])) ++next;
        return next == records.size();
    }

    std::filesystem::path path_;
    std::uintmax_t start_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "\n  " + line;
    return out;
}

// Whether the latest connection's socket is still open, even once its TCP
// connection has closed and the system's tables no longer show it.
bool socket_still_open() { return host::test_runtime().latest_client_socket_open() == true; }

// No thread of the connection is left (Wine's own threads may come and go,
// hence no more rather than as many), nor a socket towards the runtime at
// `port`, which would never close it.
void expect_nothing_left(std::size_t threads_before, std::uint16_t port) {
    std::size_t threads = 0;
    EXPECT_TRUE(eventually(kSettle, [&] { return (threads = host::thread_count()) <= threads_before; }))
        << threads << " threads, " << threads_before << " before the connect";
    std::optional<std::size_t> sockets = host::sockets_connected_to(port);
    if (sockets)
        EXPECT_TRUE(eventually(kSettle, [&] { return (sockets = host::sockets_connected_to(port)) == 0u; }))
            << sockets.value_or(0) << " sockets still connected to the runtime";
    EXPECT_TRUE(eventually(kSettle, [] { return !socket_still_open(); })) << "the socket is still open";
}

class EndingsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The first connect sets up logging, whose writer thread stays for
        // good; a connect that fails does it without a connection.
        Host warm_up;
        Registered alive(warm_up);
        EXPECT_EQ(host::connect_error("127.0.0.1", runtime().unused_port(), warm_up),
                  "tarvelo_connect: could not connect to the runtime: Connection error");
    }

    void TearDown() override {
        const auto stray = host::take_stray_callbacks();
        EXPECT_TRUE(stray.empty()) << stray.front();
    }

    static host::TestRuntime& runtime() { return host::test_runtime(); }
};

// ---- the table, at each point

using Case = std::tuple<Point, Ending>;

class RuntimeEnding : public EndingsTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RuntimeEnding, AnswersAtOnceAndLeavesNothingBehind) {
    const auto& [point, ending] = GetParam();
    const std::size_t threads_before = host::thread_count();
    const LogTail log;
    Host h;
    Registered alive(h);

    if (point == Point::DuringConnect) {
        // The connect's first frame is its request for authorization.
        runtime().end_next_frame_with(ending.bytes, "request-external-authorization");
        const auto text = within(kAnswerBound, [&] { return host::connect_error("127.0.0.1", runtime().port(), h); });
        ASSERT_TRUE(text.has_value()) << "connect did not return";
        EXPECT_EQ(*text, "tarvelo_connect: could not connect to the runtime: Connection error");
    } else {
        const std::uint64_t handle = host::connect(h, runtime().port());
        ASSERT_NE(handle, 0u);
        if (point == Point::WhileAnExportWaits) {
            runtime().end_next_frame_with(ending.bytes, "get-version");
            const auto text = within(kAnswerBound, [&] {
                return error_of("d_tarvelo_desktop_get_version", host::handle_message(handle));
            });
            ASSERT_TRUE(text.has_value()) << "desktop_get_version did not return";
            EXPECT_EQ(*text, "desktop_get_version: Could not get version Unknown adapter error - get_version error");
        } else {
            runtime().end_latest_with(ending.bytes);
        }
        // Delivered without the host asking.
        ASSERT_TRUE(h.wait_for_events(1, kAnswerBound)) << "the end was not delivered";
        EXPECT_EQ(h.seen().front().record, host::kAdapterDisconnected);
        const auto disconnected = within(kAnswerBound, [&] {
            host::disconnect(handle);
            return true;
        });
        ASSERT_TRUE(disconnected.has_value()) << "disconnect did not return";
        host::expect_ended_once(h, 0);
    }

    std::vector<Record> records = ending.records;
    records.push_back({"INFO", "Adapter Reading Thread Stopped"});
    EXPECT_TRUE(log.wait_for(records)) << "the library's log since the case began:" << joined(log.lines());

    // A failed connect leaves no client thread that could deliver anything.
    if (point == Point::DuringConnect) EXPECT_TRUE(h.seen().empty());

    expect_nothing_left(threads_before, runtime().port());
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(name_of(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Endings, RuntimeEnding,
                         ::testing::Combine(::testing::Values(Point::DuringConnect, Point::WhileAnExportWaits,
                                                              Point::WhileIdle),
                                            ::testing::ValuesIn(endings())),
                         case_name);

// ---- ending while the host's dispatch waits for room

// The runtime has stopped reading, and the host's frame is larger than what
// the sockets hold; then the runtime ends the stream and keeps TCP open.
struct WhileWaiting {
    const char* name;
    std::optional<std::string> bytes;  // none: a FIN alone, no close frame
    std::vector<Record> records;
};

void PrintTo(const WhileWaiting& w, std::ostream* os) { *os << w.name; }

std::vector<WhileWaiting> endings_while_waiting() {
    auto of = [](const char* name) {
        const Ending& e = ending_named(name);
        return WhileWaiting{e.name, e.bytes, e.records};
    };
    return {
        {"HalfClose", std::nullopt, {received_none()}},
        of("CloseFrameThenSilence"),
        of("ReservedBits"),
    };
}

// Far beyond the sockets' buffers on either side.
constexpr std::size_t kLargeFrame = std::size_t{16} * 1024 * 1024;

// Reading stops until this goes, whatever the test's outcome: later tests
// reach the same runtime.
class ReadingStopped {
public:
    ReadingStopped(host::TestRuntime& runtime, const std::string& after_action) : runtime_(runtime) {
        runtime_.stop_reading_after(after_action);
    }
    ~ReadingStopped() { runtime_.resume_reading(); }
    ReadingStopped(const ReadingStopped&) = delete;
    ReadingStopped& operator=(const ReadingStopped&) = delete;

private:
    host::TestRuntime& runtime_;
};

class DispatchWaitingForRoom : public EndingsTest, public ::testing::WithParamInterface<WhileWaiting> {};

TEST_P(DispatchWaitingForRoom, FailsAtTheEndAndLeavesNothingBehind) {
    using namespace mpb;
    const WhileWaiting& ending = GetParam();
    const std::size_t threads_before = host::thread_count();
    const LogTail log;
    const std::uint16_t port = runtime().small_window_port();
    Host h;
    Registered alive(h);
    const std::uint64_t handle = host::connect(h, port);
    ASSERT_NE(handle, 0u);
    EndedWithTheCase connection(handle);

    // A provider to dispatch on; the runtime reads nothing after creating it.
    runtime().set_ack("create-channel",
                      R"({"success":true,"data":{"channelId":"room-channel","channelName":"room",)"
                      R"("endpointId":"room-endpoint","name":"abi-test","uuid":"abi-test"}})");
    const ReadingStopped reading_stopped(runtime(), "create-channel");
    auto created = lib().call("d_tarvelo_channels_create_provider", arr(u(handle), str("room")));
    ASSERT_EQ(created.is_error, 0) << host::error_text(created);
    EXPECT_EQ(created.document(), str("room-channel"));
    lib().deallocate(created);

    const std::string payload = "\"" + std::string(kLargeFrame, 'p') + "\"";
    OnItsOwnThread<std::string> dispatch([handle, payload] {
        return error_of("d_tarvelo_channels_client_dispatch",
                        arr(u(handle), str("room-channel"), str(payload), str("room-topic"), f()));
    });
    // The write waits for room: what reached the runtime has stopped growing
    // at about its window, far short of the frame (the frames before it are
    // far smaller than the window), and the call has not returned.
    std::size_t unread = 0;
    const bool settled = eventually(kAnswerBound, [&] {
        const std::size_t before = std::exchange(unread, runtime().unread_bytes_of_latest());
        std::this_thread::sleep_for(300ms);
        return unread >= host::kSmallReceiveBuffer / 4 && unread == before &&
               runtime().unread_bytes_of_latest() == unread;
    });
    ASSERT_TRUE(settled) << unread << " bytes unread at the runtime";
    ASSERT_LT(unread, kLargeFrame / 16);
    ASSERT_FALSE(dispatch.returned()) << *dispatch.within(0s);

    if (ending.bytes) runtime().end_latest_with(*ending.bytes);
    else runtime().half_close_latest();

    const auto dispatched = dispatch.within(kAnswerBound);
    ASSERT_TRUE(dispatched.has_value()) << "the dispatch did not return";
    EXPECT_EQ(*dispatched,
              "channels_client_dispatch: Error while dispatching message on channel: "
              "DispatchError(\"failed sending on websocket\")");
    // Delivered without the host asking.
    ASSERT_TRUE(h.wait_for_events(1, kAnswerBound)) << "the end was not delivered";
    EXPECT_EQ(h.seen().front().record, host::kAdapterDisconnected);
    const auto version =
        within(kAnswerBound, [&] { return error_of("d_tarvelo_desktop_get_version", host::handle_message(handle)); });
    ASSERT_TRUE(version.has_value()) << "desktop_get_version did not return";
    EXPECT_EQ(*version, "desktop_get_version: Could not get version Unknown adapter error - get_version error");

    // The read loop names what ended the stream, not its own side's closing.
    std::vector<Record> records = ending.records;
    records.push_back({"INFO", "Adapter Reading Thread Stopped"});
    EXPECT_TRUE(log.wait_for(records)) << "the library's log since the case began:" << joined(log.lines());
    EXPECT_FALSE(log.has(read_failure("AlreadyClosed"))) << "the library's log since the case began:"
                                                         << joined(log.lines());

    ASSERT_TRUE(connection.disconnect()) << "disconnect did not return";
    host::expect_ended_once(h, 0);
    expect_nothing_left(threads_before, port);
}

INSTANTIATE_TEST_SUITE_P(Endings, DispatchWaitingForRoom, ::testing::ValuesIn(endings_while_waiting()),
                         [](const ::testing::TestParamInfo<WhileWaiting>& info) { return std::string(info.param.name); });

// ---- a runtime that closes properly

using RuntimeCloses = EndingsTest;

// The runtime's close frame is answered, and it then closes its side of
// TCP: the closing is done, and the host's side of the socket goes with it,
// before any disconnect.
TEST_F(RuntimeCloses, NoSocketIsLeftOnceTheEndIsDelivered) {
    const std::size_t threads_before = host::thread_count();
    Host h;
    Registered alive(h);
    const std::uint64_t handle = host::connect(h, runtime().port());
    ASSERT_NE(handle, 0u);
    EndedWithTheCase connection(handle);
    // Found while it is open, so that its going below means something.
    ASSERT_EQ(runtime().latest_client_socket_open(), std::optional<bool>(true));

    runtime().close_latest(1000);
    ASSERT_TRUE(h.wait_for_events(1, kAnswerBound)) << "the end was not delivered";
    EXPECT_EQ(h.seen().front().record, host::kAdapterDisconnected);
    // Its TCP connection has closed, so the system's tables no longer show
    // the socket: the runtime's side finds it among the descriptors.
    EXPECT_TRUE(eventually(kSettle, [] { return !socket_still_open(); }))
        << "the socket is still open before the disconnect";

    ASSERT_TRUE(connection.disconnect()) << "disconnect did not return";
    host::expect_ended_once(h, 0);
    expect_nothing_left(threads_before, runtime().port());
}

}  // namespace
