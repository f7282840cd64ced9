// The stand-in runtime's scripts, checked through the WebSocket client, so
// that tests built on them can trust what it sends.
#include "support/stand_in_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "connection/websocket.h"
#include "support/async_test_util.h"
#include "support/io_runner.h"

namespace {

using namespace tarvelo;
using namespace tarvelo::testing;

// Each test gets a fresh runner, server and client. Members are destroyed in reverse order, so the
// client goes first and the runner last.
class StandInRuntimeTest : public ::testing::Test {
protected:
    std::shared_ptr<WebSocketClient> connect() { return connect(server.port()); }
    std::shared_ptr<WebSocketClient> connect(std::uint16_t port) {
        auto result = runner.run(WebSocketClient::connect(runner.executor(), parse_ws_url("127.0.0.1", port).value()));
        // A failed connect throws, so a test never goes on with a null client.
        if (!result) throw std::runtime_error("connect failed");
        return result.value();
    }
    void send(const std::shared_ptr<WebSocketClient>& c, const json& message) {
        // ASSERT_TRUE inside a void helper returns only from the helper, so the calling test keeps
        // running after a failed write.
        ASSERT_TRUE(runner.run(c->write_text(message.dump())));
    }
    // The next frame as JSON; null when it is not a text frame.
    json receive(const std::shared_ptr<WebSocketClient>& c) {
        const Frame frame = runner.run(c->read());
        // A close or end-of-stream frame yields null JSON rather than an error.
        if (const auto* text = std::get_if<TextFrame>(&frame)) return json::parse(text->text);
        return nullptr;
    }

    IoRunner runner;
    StandInRuntime server;
    std::shared_ptr<WebSocketClient> client;
};

TEST_F(StandInRuntimeTest, PlaysTheAuthorizationExchange) {
    // Each pass sets the mode and connects anew. Assigning `client` replaces the previous pass's
    // connection.
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        server.set_authorization(accept ? Authorization::Accept : Authorization::Refuse);
        server.set_token("tok-1");
        server.set_token_file("/some/folder/token");
        client = connect();
        send(client, {{"action", "request-external-authorization"},
                      {"messageId", 1},
                      {"payload", {{"uuid", "uuid-7"}, {"type", "file-token"}}}});
        // The reply echoes the request's uuid and carries the configured token and file. It has no
        // correlationId, unlike an ack.
        EXPECT_EQ(receive(client),
                  (json{{"action", "external-authorization-response"},
                        {"payload", {{"uuid", "uuid-7"}, {"token", "tok-1"}, {"file", "/some/folder/token"}}}}));
        send(client, {{"action", "request-authorization"}, {"messageId", 2}, {"payload", {{"uuid", "uuid-7"}}}});
        // `success` mirrors the Authorization chosen for this pass: true for Accept, false for
        // Refuse.
        EXPECT_EQ(receive(client), (json{{"action", "authorization-response"}, {"payload", {{"success", accept}}}}));
    }
}

TEST_F(StandInRuntimeTest, AcknowledgesByRuleAndStaysSilentOtherwise) {
    // With Silent, the authorization request gets no answer. launch-manifest has no ack rule, so
    // only get-version, messageId 3, is answered.
    server.set_authorization(Authorization::Silent);
    server.set_ack("get-version", {{"success", true}, {"data", "1.2.3"}});
    client = connect();
    send(client, {{"action", "request-external-authorization"}, {"messageId", 1}, {"payload", {{"uuid", "u"}}}});
    send(client, {{"action", "launch-manifest"}, {"messageId", 2}, {"payload", {}}});
    send(client, {{"action", "get-version"}, {"messageId", 3}, {"payload", nullptr}});
    // The first reply is the acknowledgement: the other two got none.
    EXPECT_EQ(receive(client), (json{{"action", "ack"},
                                     {"correlationId", 3},
                                     {"payload", {{"success", true}, {"data", "1.2.3"}}}}));
    // The server records all three frames, including the two it left unanswered, so texts()[1] is
    // the second one sent.
    ASSERT_TRUE(server.wait_for_frames(3));
    EXPECT_EQ(json::parse(server.texts()[1])["action"], "launch-manifest");
}

TEST_F(StandInRuntimeTest, HandlerRepliesComeFirst) {
    server.set_ack("get-version", {{"success", true}});
    server.set_ack("other", {{"success", false}, {"reason", "no"}});
    // The handler is consulted before the ack rules. get-version has an ack rule, but the
    // handler's reply wins. For "other" the handler returns nullopt, so the ack rule applies.
    server.set_handler([](const json& frame) -> std::optional<json> {
        if (frame["action"] == "get-version") return json{{"action", "custom"}, {"payload", frame["messageId"]}};
        return std::nullopt;
    });
    client = connect();
    send(client, {{"action", "get-version"}, {"messageId", 5}, {"payload", {}}});
    send(client, {{"action", "other"}, {"messageId", -6}, {"payload", {}}});
    EXPECT_EQ(receive(client), (json{{"action", "custom"}, {"payload", 5}}));
    EXPECT_EQ(receive(client),
              (json{{"action", "ack"}, {"correlationId", -6}, {"payload", {{"success", false}, {"reason", "no"}}}}));
}

TEST_F(StandInRuntimeTest, KeepsConnectionsApart) {
    auto first = connect();
    auto second = connect();
    // The test waits for both connections so that numbers 1 and 2 match the order of the connects
    // above.
    ASSERT_TRUE(server.wait_for_connections(2));
    server.send_json({{"action", "to-first"}}, 1);
    server.send_json({{"action", "to-second"}}, 2);
    // With no connection number, the frame goes to the latest connection, which is `second`.
    server.send_json({{"action", "to-latest"}});
    EXPECT_EQ(receive(first), (json{{"action", "to-first"}}));
    EXPECT_EQ(receive(second), (json{{"action", "to-second"}}));
    EXPECT_EQ(receive(second), (json{{"action", "to-latest"}}));

    send(second, {{"action", "from-second"}});
    send(first, {{"action", "from-first"}});
    // The count spans all connections, while texts(n) filters by connection.
    ASSERT_TRUE(server.wait_for_frames(2));
    EXPECT_EQ(server.texts(1), std::vector<std::string>{R"({"action":"from-first"})"});
    EXPECT_EQ(server.texts(2), std::vector<std::string>{R"({"action":"from-second"})"});
    // frames() is in arrival order across connections. `second` sent first, so entry 0 belongs to
    // connection 2.
    EXPECT_EQ(server.frames()[0].connection, 2u);
}

// The unread bytes once they have stopped changing for a while.
std::size_t settled_unread_bytes(const StandInRuntime& server) {
    std::size_t unread = 0;
    EXPECT_TRUE(async_test::eventually([&] {
        // Each round swaps in a new reading and keeps the previous one in `before`. Readings of 0
        // never settle. Readings of 65536, then 65536 after the sleep, do settle.
        const std::size_t before = std::exchange(unread, server.unread_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return unread > 0 && unread == before && server.unread_bytes() == unread;
    }));
    return unread;
}

TEST_F(StandInRuntimeTest, ASmallWindowHoldsALargeWriteThroughAnEndingUntilReadingResumes) {
    // 16 MiB, that is 16777216 bytes, is far more than the socket buffers hold, so the write
    // cannot finish while the server is not reading.
    const std::size_t huge = std::size_t{16} * 1024 * 1024;
    client = connect(server.listen_with_receive_buffer(64 * 1024));
    server.stop_reading_after_next_frame("second");
    send(client, {{"action", "first"}});
    send(client, {{"action", "second"}});
    // Both small frames are read before reading stops, so the huge frame meets a stopped reader.
    ASSERT_TRUE(server.wait_for_frames(2));
    // spawn returns a future, so the write runs in the background while the test inspects the
    // server.
    auto pending_write = runner.spawn(client->write_text(std::string(huge, 'h')));

    // The window, not the whole frame, arrived; the rest waits for room.
    const std::size_t unread = settled_unread_bytes(server);
    // huge / 16 is 1 MiB. Only buffered bytes reach the server, far below the frame's size.
    EXPECT_LT(unread, huge / 16);
    // A zero wait only checks that the write is still pending.
    EXPECT_EQ(pending_write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // An ending while reading is stopped takes nothing off the socket
    // (what the client makes of the end is the client's business).
    server.end_with(std::string("\x88\x02\x03\xe8", 4));
    // The server's ending still reaches the client as close code 1000, even though the client's
    // own write is stuck.
    EXPECT_EQ(runner.run(client->read()), Frame(CloseFrame{1000, ""}));
    // The unread count is unchanged, so the ending took nothing off the socket.
    EXPECT_EQ(settled_unread_bytes(server), unread);
    // A zero timeout checks that connection 1 has not yet been seen to end.
    EXPECT_FALSE(server.wait_for_disconnect(1, std::chrono::milliseconds(0)));

    // Resumed, it drains, which lets the client's end through.
    server.resume_reading();
    (void)IoRunner::get(pending_write);
    client->close_socket();
    // Only once the write has completed and the socket is closed can the server see connection 1
    // go.
    EXPECT_TRUE(server.wait_for_disconnect(1));
    EXPECT_EQ(server.unread_bytes(), 0u);
    // Draining after resume leaves nothing unread, yet only the two small frames are recorded.
    EXPECT_EQ(server.frames().size(), 2u);
}

TEST_F(StandInRuntimeTest, AHalfCloseEndsWithoutACloseFrameAndSeesTheClientGoUnread) {
    client = connect();
    // With no argument, reading stops after the next frame, here "read".
    server.stop_reading_after_next_frame();
    send(client, {{"action", "read"}});
    ASSERT_TRUE(server.wait_for_frames(1));
    send(client, {{"action", "left unread"}});
    // The second frame's bytes arrive but stay unread.
    ASSERT_TRUE(async_test::eventually([&] { return server.unread_bytes() > 0; }));

    server.half_close();
    // A half close ends the stream without a close frame, so the client sees EndOfStream.
    EXPECT_EQ(runner.run(client->read()), Frame(EndOfStream{}));
    client->close_socket();
    EXPECT_TRUE(server.wait_for_disconnect(1));
    // The client has gone, but its last frame remains unread and unrecorded.
    EXPECT_GT(server.unread_bytes(), 0u);
    EXPECT_EQ(server.frames().size(), 1u);
    // Reading is resumed so the server is not left stopped when the fixture ends.
    server.resume_reading();
}

TEST_F(StandInRuntimeTest, FindsTheClientsSocketUntilTheClientClosesIt) {
#if !defined(__linux__)
    // GTEST_SKIP returns from the test on other systems.
    GTEST_SKIP() << "found through the system's tables, which only Linux's stand-in reads";
#endif
    namespace asio = boost::asio;
    // The server refuses the upgrade and closes. A plain socket is used, so the test itself holds
    // the client's end.
    server.set_reject_handshakes(true);
    asio::ip::tcp::socket client_socket(runner.io());
    client_socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(client_socket, asio::buffer(request));
    // Refused and closed by the server; once the client has shut down its
    // side too, the TCP connection has closed, but the socket is still held.
    std::string response;
    boost::system::error_code ec;
    // Reading into a dynamic buffer continues until an error. eof shows the server closed its side
    // after refusing.
    asio::read(client_socket, asio::dynamic_buffer(response), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // This finishes the TCP close from the client's side while its descriptor stays open.
    client_socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    // client_socket_open gives true while the descriptor is held and false once it is closed.
    EXPECT_EQ(server.client_socket_open(1), std::optional<bool>(true));
    client_socket.close();
    EXPECT_EQ(server.client_socket_open(1), std::optional<bool>(false));
}

}  // namespace
