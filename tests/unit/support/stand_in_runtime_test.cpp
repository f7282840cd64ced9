// The stand-in runtime's scripts, checked through the WebSocket client, so
// that tests built on them can trust what it sends.
#include "support/stand_in_runtime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "connection/websocket.h"
#include "support/io_runner.h"

namespace {

using namespace tarvelo;
using namespace tarvelo::testing;

class StandInRuntimeTest : public ::testing::Test {
protected:
    std::shared_ptr<WebSocketClient> connect() {
        auto result = runner.run(WebSocketClient::connect(runner.executor(), parse_ws_url("127.0.0.1", server.port()).value()));
        if (!result) throw std::runtime_error("connect failed");
        return result.value();
    }
    void send(const std::shared_ptr<WebSocketClient>& c, const json& message) {
        ASSERT_TRUE(runner.run(c->write_text(message.dump())));
    }
    // The next frame as JSON; null when it is not a text frame.
    json receive(const std::shared_ptr<WebSocketClient>& c) {
        const Frame frame = runner.run(c->read());
        if (const auto* text = std::get_if<TextFrame>(&frame)) return json::parse(text->text);
        return nullptr;
    }

    IoRunner runner;
    StandInRuntime server;
    std::shared_ptr<WebSocketClient> client;
};

TEST_F(StandInRuntimeTest, PlaysTheAuthorizationExchange) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        server.set_authorization(accept ? Authorization::Accept : Authorization::Refuse);
        server.set_token("tok-1");
        server.set_token_file("/some/folder/token");
        client = connect();
        send(client, {{"action", "request-external-authorization"},
                      {"messageId", 1},
                      {"payload", {{"uuid", "uuid-7"}, {"type", "file-token"}}}});
        EXPECT_EQ(receive(client),
                  (json{{"action", "external-authorization-response"},
                        {"payload", {{"uuid", "uuid-7"}, {"token", "tok-1"}, {"file", "/some/folder/token"}}}}));
        send(client, {{"action", "request-authorization"}, {"messageId", 2}, {"payload", {{"uuid", "uuid-7"}}}});
        EXPECT_EQ(receive(client), (json{{"action", "authorization-response"}, {"payload", {{"success", accept}}}}));
    }
}

TEST_F(StandInRuntimeTest, AcknowledgesByRuleAndStaysSilentOtherwise) {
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
    ASSERT_TRUE(server.wait_for_frames(3));
    EXPECT_EQ(json::parse(server.texts()[1])["action"], "launch-manifest");
}

TEST_F(StandInRuntimeTest, HandlerRepliesComeFirst) {
    server.set_ack("get-version", {{"success", true}});
    server.set_ack("other", {{"success", false}, {"reason", "no"}});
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
    ASSERT_TRUE(server.wait_for_connections(2));
    server.send_json({{"action", "to-first"}}, 1);
    server.send_json({{"action", "to-second"}}, 2);
    server.send_json({{"action", "to-latest"}});
    EXPECT_EQ(receive(first), (json{{"action", "to-first"}}));
    EXPECT_EQ(receive(second), (json{{"action", "to-second"}}));
    EXPECT_EQ(receive(second), (json{{"action", "to-latest"}}));

    send(second, {{"action", "from-second"}});
    send(first, {{"action", "from-first"}});
    ASSERT_TRUE(server.wait_for_frames(2));
    EXPECT_EQ(server.texts(1), std::vector<std::string>{R"({"action":"from-first"})"});
    EXPECT_EQ(server.texts(2), std::vector<std::string>{R"({"action":"from-second"})"});
    EXPECT_EQ(server.frames()[0].connection, 2u);
}

}  // namespace
