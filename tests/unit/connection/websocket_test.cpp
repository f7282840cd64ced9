#include "connection/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async_test_util.h"
#include "support/io_runner.h"
#include "support/stand_in_runtime.h"

namespace tarvelo {

// Readable failure messages for frames.
void PrintTo(const TextFrame& f, std::ostream* os) { *os << "Text(" << ::testing::PrintToString(f.text) << ")"; }
void PrintTo(const BinaryFrame& f, std::ostream* os) { *os << "Binary" << ::testing::PrintToString(f.bytes); }
void PrintTo(const PingFrame& f, std::ostream* os) { *os << "Ping" << ::testing::PrintToString(f.bytes); }
void PrintTo(const PongFrame& f, std::ostream* os) { *os << "Pong" << ::testing::PrintToString(f.bytes); }
void PrintTo(const CloseFrame& f, std::ostream* os) { *os << "Close(" << f.code << ", " << f.reason << ")"; }
void PrintTo(const EndOfStream&, std::ostream* os) { *os << "EndOfStream"; }
void PrintTo(const ReadError& f, std::ostream* os) { *os << "ReadError(" << f.debug << ")"; }

}  // namespace tarvelo

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace tarvelo;
using tarvelo::testing::IoRunner;
using tarvelo::testing::json;
using tarvelo::testing::StandInRuntime;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

WsUrl url(const std::string& host, std::uint16_t port) { return parse_ws_url(host, port).value(); }

class WebSocketTest : public ::testing::Test {
protected:
    std::shared_ptr<WebSocketClient> connect(std::string host = "127.0.0.1") {
        auto result = runner.run(WebSocketClient::connect(runner.executor(), url(host, server.port())));
        if (!result) throw std::runtime_error("connect failed");
        return result.value();
    }
    bool try_connect(std::uint16_t port) {
        return runner.run(WebSocketClient::connect(runner.executor(), url("127.0.0.1", port))).ok();
    }
    // Connected to a server that reads one frame and then nothing more, so
    // that the client's writes fill the socket.
    void connect_to_a_server_that_stops_reading() {
        client = connect();
        server.stop_reading_after_next_frame();
        ASSERT_TRUE(write("first"));
        ASSERT_TRUE(server.wait_for_frames(1));
    }
    Frame read() { return runner.run(client->read()); }
    bool write(std::string text) { return runner.run(client->write_text(std::move(text))); }

    // Declared in this order so that the client goes first, then the server,
    // then the threads.
    IoRunner runner;
    StandInRuntime server;
    std::shared_ptr<WebSocketClient> client;
};

TEST_F(WebSocketTest, WritesArriveWholeAndInOrder) {
    client = connect();
    const std::vector<std::string> texts = {
        "first", R"({"action":"x","messageId":1,"payload":{}})", "gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93", "",
        std::string(200000, 'z'),
        // Around the lengths where the frame header grows: 7 bits, 16 bits, 64 bits.
        std::string(125, 'a'), std::string(126, 'b'), std::string(65535, 'c'), std::string(65536, 'd'),
        std::string(1001, 'e'),  // not a multiple of the masking key's width
    };
    for (const auto& t : texts) ASSERT_TRUE(write(t));
    ASSERT_TRUE(server.wait_for_frames(texts.size()));
    EXPECT_EQ(server.texts(), texts);
    for (const auto& f : server.frames()) EXPECT_FALSE(f.binary);
}

TEST_F(WebSocketTest, ConcurrentWritesAllGoOutWhole) {
    client = connect();
    std::vector<std::future<bool>> pending;
    std::multiset<std::string> expected;
    for (int i = 0; i < 64; ++i) {
        auto text = "message " + std::to_string(i) + " " + std::string(5000 + i, 'a' + i % 26);
        expected.insert(text);
        pending.push_back(runner.spawn(client->write_text(std::move(text))));
    }
    for (auto& f : pending) EXPECT_TRUE(IoRunner::get(f));
    ASSERT_TRUE(server.wait_for_frames(expected.size()));
    const auto received = server.texts();
    EXPECT_EQ(std::multiset<std::string>(received.begin(), received.end()), expected);
}

// Far more than the socket buffers of both ends hold.
const std::string kHugeText(std::size_t{32} * 1024 * 1024, 'h');

TEST_F(WebSocketTest, AWriteThatWaitsForRoomStaysWholeAndBeastsPongFollowsIt) {
    ASSERT_NO_FATAL_FAILURE(connect_to_a_server_that_stops_reading());

    auto pending_write = runner.spawn(client->write_text(kHugeText));
    auto pending_read = runner.spawn(client->read());
    server.send_ping("p");
    // Beast answers the ping while the text frame waits for room: the pong
    // must queue behind the frame, not cut into it.
    EXPECT_EQ(IoRunner::get(pending_read), Frame(PingFrame{bytes("p")}));
    server.resume_reading();
    EXPECT_TRUE(IoRunner::get(pending_write));
    ASSERT_TRUE(write("last"));

    ASSERT_TRUE(server.wait_for_frames(3));
    const auto texts = server.texts();
    EXPECT_TRUE(texts[1] == kHugeText);
    EXPECT_EQ(texts[2], "last");
    EXPECT_TRUE(async_test::eventually([&] { return server.pongs(1) == std::vector<std::string>{"p"}; }));
}

TEST_F(WebSocketTest, StopWaitingForRoomEndsAWriteThatWaitsAndClosesTheSocket) {
    client = connect();
    client->stop_waiting_for_room();
    server.stop_reading_after_next_frame();
    // Writes that find room still go out.
    ASSERT_TRUE(write("fits"));
    ASSERT_TRUE(server.wait_for_frames(1));

    // Whether it is already waiting or only about to: it fails either way.
    EXPECT_FALSE(write(kHugeText));
    EXPECT_FALSE(write("later"));
    server.resume_reading();  // to see the socket end
    EXPECT_TRUE(server.wait_for_disconnect(1));
}

TEST_F(WebSocketTest, StopWaitingForRoomReleasesAWriteAlreadyWaiting) {
    ASSERT_NO_FATAL_FAILURE(connect_to_a_server_that_stops_reading());

    auto pending_write = runner.spawn(client->write_text(kHugeText));
    // Under way; should it not wait for room yet, the call below still ends
    // it, when it finds the socket full.
    ASSERT_TRUE(async_test::eventually([&] { return server.unread_bytes() >= 64 * 1024; }));
    client->stop_waiting_for_room();
    EXPECT_FALSE(IoRunner::get(pending_write));
    server.resume_reading();
    EXPECT_TRUE(server.wait_for_disconnect(1));
}

// Reads until the stream ends, so that Beast answers every ping.
asio::awaitable<bool> read_to_the_end(std::shared_ptr<WebSocketClient> client) {
    for (;;) {
        Frame frame = co_await client->read();
        if (std::holds_alternative<EndOfStream>(frame) || std::holds_alternative<ReadError>(frame)) co_return true;
    }
}

TEST_F(WebSocketTest, StopWaitingForRoomEndsAPongThatWaits) {
    ASSERT_NO_FATAL_FAILURE(connect_to_a_server_that_stops_reading());

    // Far more pongs than the sockets hold, none of them read.
    std::string pings;
    const std::string ping = std::string("\x89\x7d") + std::string(125, 'p');
    for (int i = 0; i < 256 * 1024; ++i) pings += ping;
    server.send_raw(std::move(pings));
    auto reading = runner.spawn(read_to_the_end(client));
    // Stalled: the pongs wait for room.
    std::size_t unread = 0;
    ASSERT_TRUE(async_test::eventually([&] {
        const std::size_t before = unread;
        unread = server.unread_bytes();
        if (unread < 64 * 1024 || unread != before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        }
        return true;
    }));

    // Small enough to slip out between two pongs, or queued behind one:
    // either way it ends.
    auto pending_write = runner.spawn(client->write_text("behind the pong"));
    client->stop_waiting_for_room();
    (void)IoRunner::get(pending_write);
    // The pong that waited has failed, and the read that sent it with it.
    EXPECT_TRUE(IoRunner::get(reading));
    EXPECT_FALSE(write("after"));
    server.resume_reading();
    EXPECT_TRUE(server.wait_for_disconnect(1));
}

TEST_F(WebSocketTest, HandshakeCarriesNoExtraHeaders) {
    client = connect();
    const auto upgrade = server.upgrade_request(1);
    ASSERT_TRUE(upgrade);
    EXPECT_EQ(upgrade->target, "/");
    std::set<std::string> names;
    std::string host;
    for (auto [name, value] : upgrade->headers) {
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        names.insert(name);
        if (name == "host") host = value;
    }
    EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                             "sec-websocket-version"}));
    EXPECT_EQ(host, "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(WebSocketTest, ConnectsThroughNameResolution) {
    // localhost may resolve to ::1 first, where nothing listens: the next
    // address must be tried.
    client = connect("localhost");
    ASSERT_TRUE(write("hello"));
    ASSERT_TRUE(server.wait_for_frames(1));
    EXPECT_EQ(server.upgrade_request(1)->target, "/");
}

TEST_F(WebSocketTest, ReadsEveryFrameKindInOrder) {
    client = connect();
    server.send_text("{\"action\":\"hello\"}");
    server.send_binary(std::string("\x00\xff{", 3));
    server.send_ping("ping-data");
    server.send_pong("pong-data");
    server.send_close(1000, "bye");
    const std::vector<Frame> expected = {
        TextFrame{"{\"action\":\"hello\"}"}, BinaryFrame{{0x00, 0xff, '{'}}, PingFrame{bytes("ping-data")},
        PongFrame{bytes("pong-data")},       CloseFrame{1000, "bye"},        EndOfStream{},
        EndOfStream{},
    };
    for (const auto& want : expected) EXPECT_EQ(read(), want);
}

TEST_F(WebSocketTest, CloseFramesCarryCodeAndReason) {
    struct Case {
        std::optional<std::uint16_t> code;
        std::string reason;
        CloseFrame expected;
    };
    const Case cases[] = {
        {1000, "bye", {1000, "bye"}},
        {4001, "", {4001, ""}},
        {std::nullopt, "", {0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.code);
        client = connect();
        server.send_close(c.code, c.reason);
        EXPECT_EQ(read(), Frame(c.expected));
        EXPECT_EQ(read(), Frame(EndOfStream{}));
        // The closing handshake is over: no frame may follow it.
        EXPECT_FALSE(write("after the close"));
    }
}

TEST_F(WebSocketTest, PingIsReportedWithoutWaitingForData) {
    client = connect();
    server.send_ping("");
    EXPECT_EQ(read(), Frame(PingFrame{}));
    server.send_pong("p");
    EXPECT_EQ(read(), Frame(PongFrame{bytes("p")}));
    server.send_text("after");
    EXPECT_EQ(read(), Frame(TextFrame{"after"}));
}

TEST_F(WebSocketTest, EndOfStreamWhenServerClosesSocket) {
    client = connect();
    server.send_text("last");
    server.close_socket();
    EXPECT_EQ(read(), Frame(TextFrame{"last"}));
    EXPECT_EQ(read(), Frame(EndOfStream{}));
    EXPECT_EQ(read(), Frame(EndOfStream{}));
}

// A runtime that ends the stream, and then either hangs (it reads nothing
// more and keeps its end of the TCP connection open) or closes its end. The
// read reports what ended the stream, at once (within the close grace), and
// our side of the connection is ended.
TEST_F(WebSocketTest, EndingsOfAPeerAreReportedAtOnce) {
    enum class Then { Hangs, ClosesTcp };
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Frame> expected;  // the frames up to the end, then EndOfStream for good
        Then then = Then::Hangs;
    };
    const auto error = [](std::string debug) { return std::vector<Frame>{ReadError{std::move(debug)}}; };
    std::string huge("\x82\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10);  // 2^62 bytes announced
    const Case cases[] = {
        {"close frame", std::string("\x88\x02\x03\xe8", 4), {CloseFrame{1000, ""}}},
        {"close frame with a reason", std::string("\x88\x05\x03\xe8" "bye", 7), {CloseFrame{1000, "bye"}}},
        {"text that is not UTF-8", std::string("\x81\x02\xff\xfe", 4), error("Utf8")},
        {"reserved opcode", std::string("\x83\x00", 2), error("Protocol(BadOpcode)")},
        {"masked frame from the server", std::string("\x81\x81\x01\x02\x03\x04\x60", 7),
         error("Protocol(BadMaskedFrame)")},
        {"length of 2^62", huge, error("Capacity(MessageTooLong)")},
        {"new data frame inside a fragmented message", std::string("\x01\x01" "a" "\x81\x01" "b", 6),
         error("Protocol(BadDataFrame)")},
        {"ping with a 256-byte payload", std::string("\x89\x7e\x01\x00", 4) + std::string(256, 'p'),
         error("Protocol(BadControlSize)")},
        {"fragmented ping", std::string("\x09\x00", 2), error("Protocol(BadControlFragment)")},
        {"reserved bits set", std::string("\xc1\x01" "a", 3), error("Protocol(BadReservedBits)")},
        // Our close frame, or the peer's end of TCP, must not replace what
        // ended the stream.
        {"reserved bits set, then the peer closes TCP", std::string("\xc1\x01" "a", 3),
         error("Protocol(BadReservedBits)"), Then::ClosesTcp},
        {"close frame, then the peer closes TCP", std::string("\x88\x02\x03\xe8", 4), {CloseFrame{1000, ""}},
         Then::ClosesTcp},
    };
    std::size_t connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client = connect();
        ++connection;
        if (c.then == Then::Hangs) {
            server.end_with(c.bytes);
        } else {
            server.send_raw(c.bytes);
            server.close_socket();
        }
        for (const auto& want : c.expected) {
            auto pending = runner.spawn(client->read());
            // Liveness only: a reader held by the hung peer would wait for ever.
            EXPECT_EQ(IoRunner::get(pending, std::chrono::seconds(10)), want);
        }
        EXPECT_EQ(read(), Frame(EndOfStream{}));
        EXPECT_EQ(read(), Frame(EndOfStream{}));
        EXPECT_FALSE(write("after the end"));
        EXPECT_TRUE(server.wait_for_disconnect(connection)) << "our side of the connection was not ended";
    }
}

// A peer that stopped reading while our large frame waits for room, and then
// ends the stream and keeps TCP open: the write fails (within the close grace
// at the most), the read reports what ended the stream, not how our side
// then closed, and our side of the connection is ended.
TEST_F(WebSocketTest, AWriteWaitingForRoomFailsWhenThePeerEndsTheStream) {
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: a FIN, no close frame
        std::vector<Frame> expected;       // then EndOfStream for good
    };
    const Case cases[] = {
        {"end of stream", std::nullopt, {}},
        {"close frame", std::string("\x88\x02\x03\xe8", 4), {CloseFrame{1000, ""}}},
        {"reserved bits set", std::string("\xc1\x01" "a", 3), {ReadError{"Protocol(BadReservedBits)"}}},
    };
    const std::uint16_t small_window = server.listen_with_receive_buffer(64 * 1024);
    std::size_t connection = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = runner.run(WebSocketClient::connect(runner.executor(), url("127.0.0.1", small_window)));
        ASSERT_TRUE(result.ok());
        client = result.value();
        ++connection;
        server.stop_reading_after_next_frame();
        ASSERT_TRUE(write("first"));
        ASSERT_TRUE(server.wait_for_frames(connection));

        auto pending_write = runner.spawn(client->write_text(kHugeText));
        auto pending_read = runner.spawn(client->read());
        // It waits for room: what arrived stops growing, far short of the frame.
        std::size_t unread = 0;
        ASSERT_TRUE(async_test::eventually([&] {
            const std::size_t before = std::exchange(unread, server.unread_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return unread > 0 && unread == before && server.unread_bytes() == unread;
        }));
        ASSERT_LT(unread, kHugeText.size() / 16);
        ASSERT_EQ(pending_write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

        if (c.bytes)
            server.end_with(*c.bytes);
        else
            server.half_close();
        // Liveness bounds only: a write held by the hung peer would wait for ever.
        std::vector<Frame> frames = c.expected;
        frames.push_back(EndOfStream{});
        EXPECT_EQ(IoRunner::get(pending_read, std::chrono::seconds(10)), frames.front());
        for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(read(), frames[i]);
        EXPECT_FALSE(IoRunner::get(pending_write, std::chrono::seconds(10)));
        EXPECT_EQ(read(), Frame(EndOfStream{}));
        EXPECT_FALSE(write("after the end"));
        // Our end waits behind the bytes that the peer never read.
        server.resume_reading();
        EXPECT_TRUE(server.wait_for_disconnect(connection)) << "our side of the connection was not ended";
    }
}

TEST_F(WebSocketTest, AResetIsAReadErrorWithTheSystemsText) {
#ifdef _WIN32
    const std::string reset = "Io(Os { code: 10054, kind: ConnectionReset, message: ";
#else
    const std::string reset = R"(Io(Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }))";
#endif
    client = connect();
    server.reset_socket();
    const Frame frame = read();
#ifdef _WIN32
    // Under Wine a reset now and then reaches the peer as an orderly end.
    if (std::holds_alternative<EndOfStream>(frame)) return;
#endif
    ASSERT_TRUE(std::holds_alternative<ReadError>(frame)) << ::testing::PrintToString(frame);
    EXPECT_EQ(std::get<ReadError>(frame).debug.substr(0, reset.size()), reset);
    EXPECT_EQ(read(), Frame(EndOfStream{}));
}

// A runtime that accepts the connection but never answers the handshake.
TEST_F(WebSocketTest, AnUnansweredHandshakeTimesOut) {
    server.set_silent_handshakes(true);
    auto result = runner.run(
        WebSocketClient::connect(runner.executor(), url("127.0.0.1", server.port()), std::chrono::milliseconds(100)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), ConnectFailure::HandshakeTimedOut);
    EXPECT_TRUE(server.wait_for_disconnect(1)) << "the socket was not closed";
}

TEST_F(WebSocketTest, ConnectFails) {
    // A port that was just closed: nothing listens there.
    StandInRuntime closed;
    const auto closed_port = closed.port();
    closed.refuse_connections();
    auto refused = runner.run(WebSocketClient::connect(runner.executor(), url("127.0.0.1", closed_port)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ConnectFailure::Failed);

    // The server answers the upgrade with 403.
    server.set_reject_handshakes(true);
    EXPECT_FALSE(try_connect(server.port()));
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST_F(WebSocketTest, ReadAndWriteMayBePendingTogether) {
    server.set_handler([](const json& frame) -> std::optional<json> { return json{{"echo", frame}}; });
    client = connect();
    auto pending_read = runner.spawn(client->read());
    ASSERT_TRUE(write(R"({"action":"x"})"));
    EXPECT_EQ(IoRunner::get(pending_read), Frame(TextFrame{R"({"echo":{"action":"x"}})"}));
}

// Set once from any thread, awaited on its own strand: a stand-in for the
// shutdown watch that the read loop races read() against.
class Event {
public:
    explicit Event(asio::any_io_executor executor)
        : strand_(asio::make_strand(executor)), timer_(strand_, asio::steady_timer::time_point::max()) {}
    void set() {
        asio::post(strand_, [this] {
            set_ = true;
            timer_.cancel();
        });
    }
    asio::awaitable<void> wait() {
        return asio::co_spawn(
            strand_,
            [this]() -> asio::awaitable<void> {
                if (!set_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            },
            asio::use_awaitable);
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    bool set_ = false;
};

// Races a read against `other`, as the read loop does with operator||, which
// flattens the Frame variant: `other` won when the result holds monostate.
asio::awaitable<bool> read_loses_to(std::shared_ptr<WebSocketClient> client, asio::awaitable<void> other) {
    auto result = co_await (client->read() || std::move(other));
    co_return std::holds_alternative<std::monostate>(result);
}

TEST_F(WebSocketTest, CancelledReadEndsAndKeepsLaterFrames) {
    client = connect();
    Event stop(runner.executor());
    auto raced = runner.spawn(read_loses_to(client, stop.wait()));
    stop.set();
    EXPECT_TRUE(IoRunner::get(raced));

    // Cancelled again and again, with the same Beast read still under way.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(runner.run(read_loses_to(client, asio::post(asio::use_awaitable))));
    }

    server.send_text("one");
    server.send_ping("two");
    EXPECT_EQ(read(), Frame(TextFrame{"one"}));
    EXPECT_EQ(read(), Frame(PingFrame{bytes("two")}));
    EXPECT_TRUE(write("still writable"));
    ASSERT_TRUE(server.wait_for_frames(1));
}

TEST_F(WebSocketTest, CloseSocketEndsPendingReadAndLaterWrites) {
    client = connect();
    auto pending_read = runner.spawn(client->read());
    client->close_socket();
    EXPECT_EQ(IoRunner::get(pending_read), Frame(ReadError{"AlreadyClosed"}));
    EXPECT_EQ(read(), Frame(EndOfStream{}));
    EXPECT_FALSE(write("too late"));
    EXPECT_TRUE(server.wait_for_disconnect(1));
}

TEST_F(WebSocketTest, CloseSocketBeforeAnyRead) {
    client = connect();
    client->close_socket();
    EXPECT_EQ(read(), Frame(ReadError{"AlreadyClosed"}));
    EXPECT_EQ(read(), Frame(EndOfStream{}));
}

TEST_F(WebSocketTest, DestroyingTheClientEndsItsPendingRead) {
    client = connect();
    auto pending_read = runner.spawn(client->read());
    client.reset();
    EXPECT_EQ(IoRunner::get(pending_read), Frame(ReadError{"AlreadyClosed"}));
    EXPECT_TRUE(server.wait_for_disconnect(1));
}

}  // namespace
