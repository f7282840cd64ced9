// The adapter against the in-process stand-in runtime: connect and its
// authorization exchange, the read loop on a real socket, and the end of the
// connection from either side.
#include "adapter/adapter.h"

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async/executor.h"
#include "support/io_runner.h"
#include "support/kzl_test_support.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"
#include "support/stand_in_runtime.h"

namespace tarvelo {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using tarvelo::testing::Authorization;
using tarvelo::testing::IoRunner;
using tarvelo::testing::kDefaultWait;
using tarvelo::testing::StandInRuntime;

// The uuid the adapter announces in request-external-authorization; the later
// request-authorization carries whatever uuid the runtime answered with, so in the exchange test
// the two differ.
constexpr const char* kUuid = "adapter-uuid";

class AdapterConnection : public ::testing::Test {
protected:
    AdapterConnection() {
        async::ExecutorOptions runtime_options;
        runtime_options.workers = 2;
        // Creating the executor must succeed; value() takes it out of the result and the rest of
        // the fixture relies on it being set.
        runtime_ = std::move(async::Executor::create(runtime_options)).value();
        server_.set_token_file(token_file_);
    }
    ~AdapterConnection() override {
        // The sockets go with the adapter, after every task has stopped.
        runtime_->shutdown();
        // The executor is shut down first, so by the time the adapter is destroyed no task can
        // still be running on it.
        adapter_.reset();
    }

    RuntimeOptions options(std::int32_t port, std::string host = "127.0.0.1") const {
        RuntimeOptions o;
        o.uuid = kUuid;
        o.version = "1.0";
        o.host = std::move(host);
        o.port = port;
        return o;
    }
    // Replaces any earlier adapter, destroying it; the URL-error test relies on this to get a
    // fresh adapter for each case.
    TarveloAdapter& make(const RuntimeOptions& o) {
        adapter_ = std::make_unique<TarveloAdapter>(o);
        return *adapter_;
    }
    TarveloAdapter& make() { return make(options(server_.port())); }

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

    // The next queued event's debug text, waiting for it; none if it never comes.
    std::optional<std::string> next_event() {
        // Polls every millisecond until kDefaultWait runs out; comparing the result with a string
        // then fails cleanly when no event came, instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto e = adapter_->event_receiver.try_pop()) return e->debug();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }
    // Drains only what is already queued, without waiting; used after next_event to prove that no
    // second event followed the expected one.
    std::vector<std::string> queued_events() {
        std::vector<std::string> out;
        while (auto e = adapter_->event_receiver.try_pop()) out.push_back(e->debug());
        return out;
    }

    // Connect must succeed and its first event must be AdapterConnected; an ASSERT failing here
    // returns only from this helper, and gtest still marks the test as failed.
    void connect_ok() {
        auto connected = run(adapter_->connect());
        ASSERT_TRUE(connected.ok());
        ASSERT_EQ(next_event(), "AdapterConnected");
    }

    log::test::TempDir dir_;
    const std::string token_file_ = dir_.file("token");
    StandInRuntime server_;
    std::unique_ptr<async::Executor> runtime_;
    std::unique_ptr<TarveloAdapter> adapter_;
};

// A ConnectError that does not hold an AdapterError is read as a PortError; for a PortError its
// text is what gets compared.
std::string display(const ConnectError& error) {
    if (const auto* e = std::get_if<AdapterError>(&error)) return e->display();
    return std::get<PortError>(error).text;
}

using log::test::has_line;

// ---- connect --------------------------------------------------------------------

class ConnectFrames : public AdapterConnection, public ::testing::WithParamInterface<std::uint16_t> {};

// Bit 0 of the connect flags alone decides nonPersistent: 1 & 1 gives true, while 0 & 1 and 6 & 1
// both give false, so 6 also checks that the other bits do not leak into that field.
TEST_P(ConnectFrames, SendsTheExchangeWithIdsOneToFour) {
    const std::uint16_t flags = GetParam();
    // Escaped bytes and embedded quotes in the token check that the token file holds exactly the
    // bytes the runtime sent, with no JSON escaping added.
    const std::string token = "t\xC3\xB6ken \"x\"";
    // The runtime names its own uuid; request-authorization must carry that one.
    server_.set_handler([&](const json& frame) -> std::optional<json> {
        // This handler answers only the external-authorization request and returns nothing for
        // every other action.
        if (frame.value("action", "") != "request-external-authorization") return std::nullopt;
        return json{{"action", "external-authorization-response"},
                    {"payload", {{"uuid", "runtime-uuid"}, {"token", token}, {"file", token_file_}}}};
    });
    auto o = options(server_.port());
    o.runtime_connect_options = RuntimeConnectOptions(flags);
    make(o);
    connect_ok();

    // Four frames: the two authorization requests and the two subscriptions, with message ids
    // counting up from 1 in the order they were sent.
    ASSERT_TRUE(server_.wait_for_frames(4));
    const std::string persistence = (flags & 1) != 0 ? "true" : "false";
    // Compared byte for byte, so key order, null fields and the client block are all fixed; the
    // second frame uses the uuid the runtime answered with, not kUuid.
    EXPECT_EQ(server_.texts(),
              (std::vector<std::string>{
                  R"({"action":"request-external-authorization","messageId":1,"payload":{"authorizationToken":null,"client":{"type":"vorn","version":"0.0.1"},"pid":1234,"type":"file-token","uuid":"adapter-uuid"}})",
                  R"({"action":"request-authorization","messageId":2,"payload":{"nonPersistent":)" + persistence +
                      R"(,"type":"file-token","uuid":"runtime-uuid"}})",
                  R"({"action":"subscribe-to-desktop-event","messageId":3,"payload":{"topic":"channel","type":"disconnected"}})",
                  R"({"action":"subscribe-to-desktop-event","messageId":4,"payload":{"topic":"channel","type":"connected"}})",
              }));
    EXPECT_EQ(log::test::slurp(token_file_), token);
    const auto request = server_.upgrade_request(1);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->target, "/");
    // Set only once a read loop exists; the refused-connection test checks that it stays empty.
    EXPECT_TRUE(adapter_->shutdown_sender.has_value());
    // While the read loop runs it holds reader_lock, so try_lock from outside must come back
    // empty.
    EXPECT_FALSE(adapter_->reader_lock->try_lock().has_value()) << "the read task holds it";
}

INSTANTIATE_TEST_SUITE_P(Flags, ConnectFrames, ::testing::Values(std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{6}));

TEST_F(AdapterConnection, ConnectLogsItsSteps) {
    log::testing::Capture capture(dir_.str(), std::string("debug"));
    ASSERT_EQ(capture.error(), "");
    make();
    connect_ok();

    const auto lines = capture.file_lines();
    const std::string port = std::to_string(server_.port());
    const std::string adapter = kAdapterTarget;
    // Connect first logs itself together with the debug text of its options.
    EXPECT_TRUE(has_line(lines, "INFO", adapter, "TarveloAdapter::connect(" + adapter_->options.debug() + ")"));
    EXPECT_TRUE(has_line(lines, "INFO", kRuntimeConnectionTarget, "Using manually configured port: " + port));
    EXPECT_TRUE(has_line(lines, "INFO", adapter, "Determined port to connect to runtime: " + port));
    EXPECT_TRUE(has_line(lines, "INFO", adapter,
                         "Initialised connection to the Tarvelo runtime at ws://127.0.0.1:" + port + "/ "));
    EXPECT_TRUE(has_line(lines, "INFO", kReadLoopTarget,
                         R"(Sending request-authorization message: {"nonPersistent":false,"type":"file-token","uuid":"adapter-uuid"})"));
    EXPECT_TRUE(has_line(lines, "DEBUG", kSendActionTarget,
                         R"(Sending: {"action":"subscribe-to-desktop-event","messageId":4,"payload":{"topic":"channel","type":"connected"}})"));
    EXPECT_TRUE(has_line(lines, "DEBUG", kReadLoopTarget, "External Auth Response"));
    EXPECT_TRUE(has_line(lines, "DEBUG", kReadLoopTarget, "Adapter auth success"));
    // Connect's own lines carry its span.
    bool in_span = false;
    // A line counts only when it carries connect's span prefix and ends with the port message,
    // which shows the line was written while inside the span.
    for (const auto& line : lines)
        if (line.find("INFO connect: tarvelo_adapter::adapter: ") != std::string::npos &&
            line.ends_with("Determined port to connect to runtime: " + port))
            in_span = true;
    EXPECT_TRUE(in_span);
}

// Driven on the calling thread as the connect export drives it, connect's own
// sends are logged inside its span on both outputs.
TEST_F(AdapterConnection, ConnectsOwnSendsAreLoggedInsideItsSpan) {
    log::testing::Capture capture(dir_.str(), std::string("debug"));
    ASSERT_EQ(capture.error(), "");
    make();
    // block_on drives connect on the test thread itself rather than on a worker.
    auto connected = runtime_->block_on(adapter_->connect());
    ASSERT_TRUE(connected.ok());
    const std::string sent[] = {
        R"(Sending: {"action":"request-external-authorization","messageId":1,)",
        R"(Sending: {"action":"subscribe-to-desktop-event","messageId":3,"payload":{"topic":"channel","type":"disconnected"}})",
        R"(Sending: {"action":"subscribe-to-desktop-event","messageId":4,"payload":{"topic":"channel","type":"connected"}})",
    };
    // Checks only the first line containing the text; escape sequences from ESC up to and
    // including 'm' are dropped before the span prefix is searched, so console and file lines are
    // matched the same way.
    const auto in_span = [](const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& line : lines) {
            if (line.find(text) == std::string::npos) continue;
            std::string plain;  // without the console's colours
            for (std::size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\x1b') {
                    while (i < line.size() && line[i] != 'm') ++i;
                    continue;
                }
                plain += line[i];
            }
            // Returns as soon as the first match is found; any later line with the same text is
            // never looked at.
            return plain.find("connect: tarvelo_adapter::send_action: ") != std::string::npos;
        }
        return false;
    };
    const auto file = capture.file_lines();
    const auto console = capture.console_lines();
    for (const auto& text : sent) {
        EXPECT_TRUE(in_span(file, text)) << "file: " << text;
        EXPECT_TRUE(in_span(console, text)) << "console: " << text;
    }
    // The read loop's own send is not connect's.
    EXPECT_FALSE(in_span(file, R"(Sending: {"action":"request-authorization","messageId":2,)"));
}

TEST_F(AdapterConnection, RefusedAuthorizationFailsWithoutSubscribing) {
    // With the authorization refused, connect fails after the two authorization requests and never
    // subscribes.
    server_.set_authorization(Authorization::Refuse);
    make();
    auto connected = run(adapter_->connect());
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(display(connected.error()), "External connection authentication");
    ASSERT_TRUE(server_.wait_for_frames(2));
    for (const auto& text : server_.texts()) EXPECT_EQ(text.find("subscribe-to-desktop-event"), std::string::npos);
    // Exactly the two authorization requests; no subscription frame was sent after the refusal.
    EXPECT_EQ(server_.texts().size(), 2u);
}

TEST_F(AdapterConnection, BadExternalAuthorizationFailsConnectWithItsText) {
    server_.set_handler([](const json& frame) -> std::optional<json> {
        if (frame.value("action", "") != "request-external-authorization") return std::nullopt;
        // The answer has no token field, which connect reports with the specific text checked
        // below.
        return json{{"action", "external-authorization-response"}, {"payload", {{"uuid", "u"}, {"file", "f"}}}};
    });
    make();
    auto connected = run(adapter_->connect());
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(display(connected.error()),
              "Unknown adapter error - external auth response missing/incorrect token property");
}

TEST_F(AdapterConnection, UnwritableTokenFileFailsConnect) {
    // A path below a folder that does not exist, so writing the token file fails.
    server_.set_token_file(dir_.file("no-such-folder") + "/token");
    make();
    auto connected = run(adapter_->connect());
    ASSERT_FALSE(connected.ok());
    // rfind from position 0 matches only at the start, so this is a prefix check and the system's
    // error text after the colon may vary.
    EXPECT_EQ(display(connected.error()).rfind("Unknown adapter error - Unable to write token file: ", 0), 0u)
        << display(connected.error());
}

TEST_F(AdapterConnection, NothingListeningIsAConnectionError) {
    server_.refuse_connections();
    make();
    auto connected = run(adapter_->connect());
    ASSERT_FALSE(connected.ok());
    // Nothing listening gives exactly the connection error, and no read loop or shutdown sender is
    // ever created.
    EXPECT_EQ(std::get<AdapterError>(connected.error()), AdapterError::connection());
    EXPECT_FALSE(adapter_->shutdown_sender.has_value());
}

TEST_F(AdapterConnection, AddressesThatDoNotParseAreUrlErrors) {
    struct Case {
        std::string host;
        std::int32_t port;
        std::string display;
    };
    // -1 and 70000 both fall outside the range a port can take, and an empty host cannot form a
    // URL; each case fails before a socket is opened.
    for (const auto& c : {Case{"127.0.0.1", -1, "Url parsing error - invalid port number"},
                          Case{"127.0.0.1", 70000, "Url parsing error - invalid port number"},
                          Case{"", 9696, "Url parsing error - empty host"}}) {
        make(options(c.port, c.host));
        auto connected = run(adapter_->connect());
        ASSERT_FALSE(connected.ok()) << c.host << ":" << c.port;
        EXPECT_EQ(display(connected.error()), c.display);
    }
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(AdapterConnection, PortDiscoveryIsReportedAsItsOwnFailure) {
    // Held for the whole test.
    kzl_test::DiscoveryWindowLock window_lock;
    // The launcher cannot be installed: a folder below a file.
    log::test::spit(dir_.file("a-file"), "x");
    KzlOptions kzl;
    // The install directory would sit inside a regular file, so it cannot be created and port
    // discovery fails before any connection is made.
    kzl.install_directory = dir_.file("a-file") + "/kzl";
    auto o = options(server_.port());
    o.port_discovery_mode = PortDiscoveryMode::WindowClass;
    o.kzl_options = kzl;
    make(o);
    auto connected = run(adapter_->connect());
    ASSERT_FALSE(connected.ok());
    // A discovery failure comes back as a PortError, not as an AdapterError.
    ASSERT_TRUE(std::holds_alternative<PortError>(connected.error()));
    EXPECT_EQ(std::get<PortError>(connected.error()).text,
              "Could not create KZL install directory: " + kzl.install_directory);
    EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(AdapterConnection, ConnectWaitingForTheAuthorizationFailsWhenTheSocketCloses) {
    server_.set_authorization(Authorization::Silent);
    make();
    // Spawned rather than run, because the test thread must answer the runtime's side by hand
    // while connect waits.
    auto pending = spawn(adapter_->connect());
    ASSERT_TRUE(server_.wait_for_frames(1));
    // Answer only the first half of the exchange: once request-authorization
    // has arrived, connect's own send is done and it waits for the answer.
    server_.send_json({{"action", "external-authorization-response"},
                       {"payload", {{"uuid", "u"}, {"token", "t"}, {"file", server_.token_file()}}}});
    ASSERT_TRUE(server_.wait_for_frames(2));
    // Closing the socket while connect waits for the authorization answer both fails connect and
    // ends the read loop, which queues the disconnect event.
    server_.close_socket();
    auto connected = get(pending);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(display(connected.error()), "Connection error");
    EXPECT_EQ(next_event(), "AdapterDisconnected");
}

// A runtime that never answers: the handshake and the authorization each
// end connect with Connection once their limit has passed, and say so.
TEST_F(AdapterConnection, SilentRuntimesEndConnectAtTheirLimit) {
    // Each case silences one stage of the exchange and names the error line that connect must log
    // when that stage's limit passes.
    struct Case {
        const char* name;
        std::function<void(StandInRuntime&)> script;
        std::string line;
    };
    const Case cases[] = {
        {"unanswered handshake", [](StandInRuntime& s) { s.set_silent_handshakes(true); },
         "The runtime did not answer the WebSocket opening handshake within 150 ms"},
        {"unanswered authorization", [](StandInRuntime& s) { s.set_authorization(Authorization::Silent); },
         "The runtime did not complete the authorization within 150 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInRuntime silent;
        c.script(silent);
        log::testing::Capture capture(dir_.str());
        ASSERT_EQ(capture.error(), "");
        make(options(silent.port()));
        // Both limits are 150 ms, the figure that appears in the expected error lines.
        const ConnectLimits limits{std::chrono::milliseconds(150), std::chrono::milliseconds(150)};
        // Bounded: without the limits this would wait for ever.
        auto connected = run(adapter_->connect(limits));
        ASSERT_FALSE(connected.ok());
        EXPECT_EQ(display(connected.error()), "Connection error");
        EXPECT_TRUE(has_line(capture.file_lines(), "ERROR", kAdapterTarget, c.line));
    }
}

// The connect span is entered at every resumption and left at every wait, so
// that a runtime that answers the handshake late makes connect idle, not
// busy.
TEST_F(AdapterConnection, ConnectIsIdleWhileItWaitsForTheRuntime) {
    // The handshake answer is held back for one second, so connect's span should show about a
    // second of idle time and little busy time.
    constexpr auto delay = std::chrono::milliseconds(1000);
    server_.set_handshake_delay(delay);
    log::testing::Capture capture(dir_.str());
    ASSERT_EQ(capture.error(), "");
    make();
    ASSERT_TRUE(runtime_->block_on(adapter_->connect()).ok());
    const auto lines = capture.file_lines();

    // Parses "12.3ms" and the like, as the close record writes durations.
    const auto seconds = [](const std::string& text) {
        std::size_t end = 0;
        const double value = std::stod(text, &end);
        const std::string unit = text.substr(end);
        if (unit == "ns") return value / 1e9;
        if (unit == "\xc2\xb5s") return value / 1e6;
        if (unit == "ms") return value / 1e3;
        return value;
    };
    const std::string enter = "INFO connect: tarvelo_adapter::adapter: ";
    // Indexes of the port line and of the initialised line, and of any enter record seen between
    // the two.
    std::optional<std::size_t> determined, initialised, entered_between;
    std::optional<double> busy, idle;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        if (line.find("Determined port to connect to runtime: ") != std::string::npos) determined = i;
        if (line.find("Initialised connection to the Tarvelo runtime at ") != std::string::npos) initialised = i;
        // An enter record between the port line and the initialised line shows the span was left
        // during the handshake wait and entered again when connect resumed.
        if (determined && !initialised && line.find(enter) != std::string::npos && line.ends_with(": enter"))
            entered_between = i;
        // In the close record, busy runs up to " time.idle=" and idle is everything after it.
        if (const auto at = line.find(" close time.busy="); at != std::string::npos) {
            const auto busy_at = at + std::string(" close time.busy=").size();
            const auto idle_at = line.find(" time.idle=", busy_at);
            ASSERT_NE(idle_at, std::string::npos) << line;
            busy = seconds(line.substr(busy_at, idle_at - busy_at));
            idle = seconds(line.substr(idle_at + std::string(" time.idle=").size()));
        }
    }
    ASSERT_TRUE(determined && initialised) << "connect's lines are missing";
    EXPECT_TRUE(entered_between) << "no enter record after the handshake wait";
    ASSERT_TRUE(busy && idle) << "no close record";
    // At least the one-second handshake delay must count as idle; busy under half a second shows
    // the wait was not counted as work.
    EXPECT_GE(*idle, 1.0);
    EXPECT_LT(*busy, 0.5) << "the wait for the handshake counted as busy";
}

// ---- the read loop on the socket -----------------------------------------------------

TEST_F(AdapterConnection, FramesThatAreNotMessagesAreLoggedAndSkipped) {
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    make();
    connect_ok();

    // Of these frames only the last is a valid event; the others must each be logged and skipped
    // without ending the loop.
    server_.send_binary("\xFF\xFE");
    server_.send_text("[1]");
    server_.send_text("nope");
    server_.send_ping("");
    // A pong carrying an ack-shaped body must not be treated as a message.
    server_.send_pong(R"({"action":"ack","payload":{"success":true}})");
    // Binary frames are parsed like text; this action differs only in letter case, so it is logged
    // as an unknown type rather than dispatched.
    server_.send_binary(R"({"action":"Process-desktop-event"})");
    server_.send_json({{"action", "process-desktop-event"},
                       {"payload", {{"topic", "channel"}, {"type", "connected"}, {"channelName", "C"}}}});
    auto event = next_event();
    ASSERT_TRUE(event.has_value());
    // Only the prefix is checked, so fields after the channel name may vary.
    EXPECT_EQ(event->rfind("ChannelConnected { channel_name: \"C\"", 0), 0u) << *event;
    // Nothing else was queued, so none of the bad frames produced an event.
    EXPECT_TRUE(queued_events().empty());

    const auto lines = capture.file_lines();
    const std::string target = kReadLoopTarget;
    EXPECT_TRUE(has_line(lines, "ERROR", target,
                         R"(Error parsing message Some(Error("invalid unicode code point", line: 1, column: 1)))"));
    EXPECT_TRUE(has_line(lines, "ERROR", target,
                         R"(Error parsing message Some(Error("expected value", line: 1, column: 2)))"));
    EXPECT_TRUE(has_line(lines, "ERROR", target,
                         R"(Error parsing message Some(Error("EOF while parsing a value", line: 1, column: 0)))"));
    EXPECT_TRUE(has_line(lines, "WARN", target,
                         R"(Unknown message type: "Process-desktop-event" - Object {"action": String("Process-desktop-event")})"));
}

TEST_F(AdapterConnection, AcknowledgementsReachTheirWaiters) {
    server_.set_ack("get-version", json{{"success", true}, {"data", "1.2.3"}});
    server_.set_ack("launch-manifest", json{{"success", false}, {"reason", "internal-nack"}});
    make();
    connect_ok();
    auto version = run(send_action_and_wait(adapter_->desktop.connection, adapter_->desktop.pending_acks,
                                            "get-version", json::object()));
    ASSERT_TRUE(version.ok());
    EXPECT_EQ(*version, (json{{"success", true}, {"data", "1.2.3"}}));
    auto launched = run(send_action_and_wait(adapter_->desktop.connection, adapter_->desktop.pending_acks,
                                             "launch-manifest", json{{"manifestUrl", "x"}}));
    ASSERT_FALSE(launched.ok());
    // A refused ack's reason is kept as its JSON text, quotes included: internal-nack becomes
    // "internal-nack" inside the DispatchError.
    EXPECT_EQ(launched.error().debug(), R"(DispatchError("\"internal-nack\""))");
}

// ---- the end of the connection ----------------------------------------------------------

TEST_F(AdapterConnection, WaiterIsReleasedWhenTheRuntimeGoesAway) {
    make();
    connect_ok();
    // Sent in full first: a socket that ends while a frame is still on its
    // way makes the send itself fail instead.
    auto receiver = run(send_action_with_ack(adapter_->desktop.connection, adapter_->desktop.pending_acks,
                                             "get-version", json::object()));
    ASSERT_TRUE(receiver.ok());
    auto pending = spawn(receiver->recv());
    // Four frames from connect and the get-version request make five, so the request has fully
    // arrived before the socket is closed.
    ASSERT_TRUE(server_.wait_for_frames(5));
    server_.close_socket();
    // The ack is never answered, so a hang here would mean the waiter was never released.
    EXPECT_FALSE(get(pending).ok()) << "the waiter is told that no answer will come";
}

// The three ways the runtime ends the socket; PrintTo gives the parameterised test instances
// readable names.
enum class Ending { CloseFrame, Shutdown, Reset };
void PrintTo(Ending e, std::ostream* os) {
    *os << (e == Ending::CloseFrame ? "close_frame" : e == Ending::Shutdown ? "shutdown" : "reset");
}

class RuntimeEndsTheConnection : public AdapterConnection, public ::testing::WithParamInterface<Ending> {};

// Whichever way the runtime ends the socket, the loop queues exactly one disconnect event, and a
// later disconnect finds nothing to stop.
TEST_P(RuntimeEndsTheConnection, LoopQueuesOneDisconnectAndDisconnectReturnsAtOnce) {
    log::testing::Capture capture(dir_.str(), std::string("info"));
    ASSERT_EQ(capture.error(), "");
    make();
    connect_ok();
    switch (GetParam()) {
        case Ending::CloseFrame: server_.send_close(1000, "bye"); break;
        case Ending::Shutdown: server_.close_socket(); break;
        case Ending::Reset: server_.reset_socket(); break;
    }
    EXPECT_EQ(next_event(), "AdapterDisconnected");

    // The loop has ended: nothing is left to stop, and reader_lock is free.
    run(adapter_->disconnect());
    // No receivers are left on the shutdown channel once the read loop has ended.
    EXPECT_FALSE(adapter_->shutdown_sender->has_receivers());
    EXPECT_TRUE(adapter_->reader_lock->try_lock().has_value());
    EXPECT_TRUE(queued_events().empty());

    // A send now fails on the closed socket, and its waiter does not hang.
    auto answer = run(send_action_and_wait(adapter_->connection, adapter_->pending_acks, "get-version", json::object()));
    EXPECT_FALSE(answer.ok());

    const auto lines = capture.file_lines();
    std::size_t stopped = 0;
    // The stop line is logged exactly once, whichever way the loop ended.
    for (const auto& line : lines) stopped += line.ends_with(": Adapter Reading Thread Stopped") ? 1 : 0;
    EXPECT_EQ(stopped, 1u);
    const bool ended_cleanly = has_line(lines, "ERROR", kReadLoopTarget, "Received 'None' on the ws stream");
    // A close frame's contents also reach the parser and are logged as a parse error before the
    // stream ends.
    if (GetParam() == Ending::CloseFrame) {
        EXPECT_TRUE(has_line(lines, "ERROR", kReadLoopTarget,
                             R"(Error parsing message Some(Error("expected value", line: 1, column: 1)))"));
    }
    // The None line is required for a close frame and for a shutdown; a reset may end the stream
    // without it.
    if (GetParam() != Ending::Reset) EXPECT_TRUE(ended_cleanly);
}

INSTANTIATE_TEST_SUITE_P(Ways, RuntimeEndsTheConnection,
                         ::testing::Values(Ending::CloseFrame, Ending::Shutdown, Ending::Reset));

TEST_F(AdapterConnection, DisconnectStopsTheLoopOnceAndTwiceReturnsAtOnce) {
    make();
    connect_ok();
    // Waiting for all four connect frames first makes the final count reflect disconnect alone.
    ASSERT_TRUE(server_.wait_for_frames(4));
    run(adapter_->disconnect());
    // Exactly one disconnect event comes from stopping the loop, and the lock is free afterwards.
    EXPECT_EQ(queued_events(), std::vector<std::string>{"AdapterDisconnected"});
    EXPECT_TRUE(adapter_->reader_lock->try_lock().has_value());

    run(adapter_->disconnect());
    EXPECT_TRUE(queued_events().empty());
    // Nothing was said to the runtime.
    EXPECT_EQ(server_.texts().size(), 4u);
}

// With no connection made, disconnect has nothing to stop and queues no event.
TEST_F(AdapterConnection, DisconnectBeforeConnectReturnsAtOnce) {
    make();
    run(adapter_->disconnect());
    EXPECT_TRUE(queued_events().empty());
}

}  // namespace
}  // namespace tarvelo
