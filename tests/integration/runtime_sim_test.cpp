// The runtime simulator, driven over its WebSocket by plain Beast clients
// that play two adapters: authorization, channels across connections,
// message routing with answers, desktop events and operations; and the
// program itself, started and stopped as a test harness would.
#include "runtime_sim/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

// Declared here for posix_spawn in Child, which hands the test's own environment to the simulator
// it starts.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using tarvelo::runtime_sim::json;
using tarvelo::runtime_sim::Server;

// Only a guard against a hang: a slow machine never fails a test.
constexpr auto kWait = std::chrono::seconds(30);

// One adapter's end of the WebSocket.
class Peer {
public:
    explicit Peer(std::uint16_t port) : ws_(io_) {
        run([&](auto done) { ws_.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done); });
        run([&](auto done) { ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", done); });
    }

    void send(const json& message) { send_text(message.dump()); }
    void send_text(const std::string& text) {
        // The buffer refers to `text` without copying it; this is only sound because run() returns
        // after the write's completion handler has run, while `text` is still alive.
        run([&](auto done) { ws_.async_write(asio::buffer(text), done); });
    }
    // Sends an action under a fresh message id and returns the id.
    std::int64_t request(const std::string& action, const json& payload) {
        // Ids start at 1 and rise by one per request on this Peer: after authorize() has used 1
        // and 2, the next request gets 3, the id the frame log test looks for.
        const std::int64_t id = ++last_id_;
        send({{"action", action}, {"messageId", id}, {"payload", payload}});
        return id;
    }
    json next() {
        beast::flat_buffer buffer;
        // A fresh buffer each time, so one call returns exactly one whole WebSocket message,
        // parsed as JSON.
        run([&](auto done) { ws_.async_read(buffer, done); });
        return json::parse(beast::buffers_to_string(buffer.data()));
    }
    // The connection ends without a closing handshake, as when a process dies.
    void drop() {
        error_code ignored;
        // Only the TCP socket is closed and no close frame is sent; the error is dropped because
        // the socket may already be gone.
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // The adapter's authorization exchange; returns the runtime's answer.
    json authorize(const std::string& uuid) {
        // The first answer names a file and a token; the token is written to that file before
        // request-authorization, which the simulator answers by reading and checking the file.
        request("request-external-authorization", {{"authorizationToken", nullptr},
                                                   {"client", {{"type", "vorn"}, {"version", "0.0.1"}}},
                                                   {"pid", 1234},
                                                   {"type", "file-token"},
                                                   {"uuid", uuid}});
        const json response = next();
        // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
        // before the next request lets the simulator read the file.
        std::ofstream(response["payload"]["file"].get<std::string>(), std::ios::binary)
            << response["payload"]["token"].get<std::string>();
        request("request-authorization", {{"nonPersistent", false}, {"type", "file-token"}, {"uuid", uuid}});
        return next();
    }

private:
    template <class Start>
    void run(Start start) {
        bool finished = false;
        error_code result;
        // run_for returns once the context runs out of work, leaving it stopped; without restart()
        // every call after the first would return at once and report no answer.
        io_.restart();
        // Handlers get an error_code and, for reads and writes, a byte count; the variadic
        // parameter takes the count, which nothing here needs.
        start([&](error_code ec, auto&&...) {
            result = ec;
            finished = true;
        });
        // With a single operation started, this returns as soon as its handler has run; kWait only
        // bounds a hang.
        io_.run_for(kWait);
        if (!finished) throw std::runtime_error("the runtime simulator did not answer");
        if (result) throw std::runtime_error("WebSocket: " + result.message());
    }

    // Declared before ws_ so that it exists when ws_ is built from it in the constructor's
    // initializer list.
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    std::int64_t last_id_ = 0;
};

// The frame the simulator answers a request with: correlationId repeats the request's messageId.
json ack(std::int64_t id, const json& payload) { return {{"action", "ack"}, {"correlationId", id}, {"payload", payload}}; }
json success(const json& data) { return {{"success", true}, {"data", data}}; }
json failure(const std::string& reason) { return {{"success", false}, {"reason", reason}}; }

// The identity is taken by value and extended, so the payload is the identity's own fields plus
// topic "channel" and the event type.
json desktop_event(const std::string& type, json identity) {
    identity["topic"] = "channel";
    identity["type"] = type;
    return {{"action", "process-desktop-event"}, {"payload", identity}};
}

// What the adapter sends back through an ackToSender, with the host's reply
// when it answers a channel message.
json answer(const json& ack_to_sender, std::optional<json> reply, std::int64_t message_id) {
    // The body is ackToSender's payload as it came; with a reply it gains payload.result, and with
    // std::nullopt it is sent back unchanged under ackToSender's action and the given message id.
    json body = ack_to_sender["payload"];
    if (reply) body["payload"]["result"] = *reply;
    return {{"action", ack_to_sender["action"]}, {"messageId", message_id}, {"payload", body}};
}

std::unique_ptr<Peer> authorized_peer(Server& server, const std::string& uuid) {
    auto peer = std::make_unique<Peer>(server.port());
    // EXPECT rather than ASSERT, so a failed authorization is reported while the peer is still
    // returned to the caller.
    EXPECT_EQ(peer->authorize(uuid), (json{{"action", "authorization-response"}, {"payload", {{"success", true}}}}));
    return peer;
}

class RuntimeSimTest : public ::testing::Test {
protected:
    // options() runs before the body but reads only `this` for the warn callback; mutex and
    // warnings are declared before server, so they exist before the server starts and outlive it
    // when the fixture is destroyed.
    RuntimeSimTest() : server(options()) {}

    Server::Options options() {
        Server::Options o;
        // The fixture's tests expect this string back from get-version.
        o.version = "9.8.7.6";
        // Warnings may come from the simulator's own threads, hence the lock shared with
        // warnings_seen().
        o.warn = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            warnings.emplace_back(line);
        };
        return o;
    }

    std::unique_ptr<Peer> authorized(const std::string& uuid) { return authorized_peer(server, uuid); }

    json create_provider(Peer& peer, const std::string& name) {
        // The channel's identity comes back under payload.data of the ack; checking correlationId
        // ties that ack to this request.
        const auto id = peer.request("create-channel", {{"channelName", name}});
        const json reply = peer.next();
        EXPECT_EQ(reply["correlationId"], id);
        EXPECT_EQ(reply["payload"]["success"], true);
        return reply["payload"]["data"];
    }

    void subscribe(Peer& peer, const std::string& type) {
        // After this, the simulator sends the peer desktop events of this type, which a later
        // next() must read.
        const auto id = peer.request("subscribe-to-desktop-event", {{"topic", "channel"}, {"type", type}});
        EXPECT_EQ(peer.next(), ack(id, {{"success", true}}));
    }

    // Connects `client` to the provider on `provider`, answering for the
    // provider as the adapter does. Returns the client's identity.
    json connect(Peer& client, Peer& provider, const json& provider_identity) {
        // The order of reads is fixed by the simulator: the provider receives
        // process-channel-connection, the client's ack already carries success with the provider's
        // identity, and only then does the provider answer.
        const auto id = client.request("connect-to-channel",
                                       {{"channelName", provider_identity["channelName"]},
                                        {"offer", {{"maxProtocols", 1}, {"supportedProtocols", {{{"type", "classic"}, {"version", 1}}}}}}});
        const json connection = provider.next();
        EXPECT_EQ(connection["action"], "process-channel-connection");
        EXPECT_EQ(client.next(), ack(id, success(provider_identity)));
        // Kept apart from the peers' own request ids; after authorize and one request the connect
        // id is 3, so the answer goes out as 1003.
        const auto answer_id = 1000 + id;
        provider.send(answer(connection["payload"]["ackToSender"], std::nullopt, answer_id));
        EXPECT_EQ(provider.next(), ack(answer_id, {{"success", true}}));
        return connection["payload"]["clientIdentity"];
    }
    // A channel message from `from` to `target` on the provider's channel.
    static json message_to(json target, const json& provider_identity) {
        target["action"] = "quote";
        // A null payload: these messages only need to reach their target or fail on the way.
        target["payload"] = nullptr;
        target["providerIdentity"] = provider_identity;
        return target;
    }

    std::vector<std::string> warnings_seen() {
        std::lock_guard lock(mutex);
        // Returns a copy, so callers read it without holding the lock.
        return warnings;
    }

    std::mutex mutex;
    std::vector<std::string> warnings;
    Server server;
};

TEST_F(RuntimeSimTest, AuthorizesThroughTheTokenFile) {
    enum class Token { Right, Wrong, NotWritten };
    // SCOPED_TRACE below shows the case as 0, 1 or 2 in that order.
    for (const Token token : {Token::Right, Token::Wrong, Token::NotWritten}) {
        SCOPED_TRACE(static_cast<int>(token));
        Peer peer(server.port());
        peer.request("request-external-authorization", {{"type", "file-token"}, {"uuid", "app-1"}});
        const json response = peer.next();
        ASSERT_EQ(response["action"], "external-authorization-response");
        EXPECT_EQ(response["payload"]["uuid"], "app-1");
        const std::string issued = response["payload"]["token"];
        const std::filesystem::path file = response["payload"]["file"].get<std::string>();
        EXPECT_FALSE(issued.empty());
        // The token file lies directly in the system's temporary directory; equivalent() compares
        // the directories themselves, not their spelling.
        EXPECT_TRUE(std::filesystem::equivalent(file.parent_path(), std::filesystem::temp_directory_path()));
        if (token != Token::NotWritten)
            std::ofstream(file, std::ios::binary) << (token == Token::Right ? issued : issued + "x");

        peer.request("request-authorization", {{"nonPersistent", false}, {"type", "file-token"}, {"uuid", "app-1"}});
        const json reply = peer.next();
        EXPECT_EQ(reply["action"], "authorization-response");
        EXPECT_EQ(reply["payload"]["success"], token == Token::Right);
        // Checked in all three cases, including the one where the test never wrote the file.
        EXPECT_FALSE(std::filesystem::exists(file));  // read once, then removed

        const auto id = peer.request("get-version", json::object());
        // Authorization decides every later request: a refused connection gets this failure even
        // for get-version.
        EXPECT_EQ(peer.next(), ack(id, token == Token::Right ? success("9.8.7.6") : failure("Connection is not authorized")));
    }
}

TEST_F(RuntimeSimTest, ConnectIsRefusedUntilTheProviderOpens) {
    auto provider = authorized("provider-app");
    auto client = authorized("client-app");
    subscribe(*client, "connected");

    const auto early = client->request("connect-to-channel", {{"channelName", "orders"}});
    // The channel does not exist yet, so the connect fails rather than waiting for a provider.
    EXPECT_EQ(client->next(), ack(early, failure("internal-nack")));

    const json identity = create_provider(*provider, "orders");
    EXPECT_EQ(identity["uuid"], "provider-app");
    EXPECT_EQ(identity["name"], "provider-app");
    EXPECT_EQ(identity["channelName"], "orders");
    EXPECT_TRUE(identity["channelId"].is_string() && !identity["channelId"].get<std::string>().empty());
    EXPECT_TRUE(identity["endpointId"].is_string() && !identity["endpointId"].get<std::string>().empty());
    // The client subscribed to "connected" before the channel existed and is told of it with the
    // provider's full identity.
    EXPECT_EQ(client->next(), desktop_event("connected", identity));

    // One provider per name.
    const auto again = client->request("create-channel", {{"channelName", "orders"}});
    // The name is taken even for a different connection than the provider's.
    EXPECT_EQ(client->next(), ack(again, failure("Channel already exists: orders")));
}

// The connect is acknowledged before the provider answers: an adapter that
// connects while holding its own lock must not wait on another adapter.
TEST_F(RuntimeSimTest, ConnectIsAcknowledgedWithoutWaitingForTheProvider) {
    auto provider = authorized("provider-app");
    auto client = authorized("client-app");
    auto stranger = authorized("stranger-app");
    const json provider_identity = create_provider(*provider, "orders");

    const auto id = client->request("connect-to-channel", {{"channelName", "orders"}});
    const json connection = provider->next();
    ASSERT_EQ(connection["action"], "process-channel-connection");
    // The connection message reaches the provider first; the client's ack is read only afterwards,
    // without the provider having answered.
    EXPECT_EQ(connection["payload"]["providerIdentity"], provider_identity);
    const json client_identity = connection["payload"]["clientIdentity"];
    EXPECT_EQ(client_identity["uuid"], "client-app");
    EXPECT_EQ(client_identity["name"], "client-app");
    EXPECT_EQ(client_identity["channelName"], "orders");
    EXPECT_EQ(client_identity["channelId"], provider_identity["channelId"]);
    // Both endpoints share the channel's id but each has its own endpoint id.
    EXPECT_NE(client_identity["endpointId"], provider_identity["endpointId"]);
    const json ack_to_sender = connection["payload"]["ackToSender"];
    ASSERT_TRUE(ack_to_sender["action"].is_string());
    ASSERT_TRUE(ack_to_sender["payload"].is_object());
    EXPECT_EQ(client->next(), ack(id, success(provider_identity)));

    // Connected already: its message reaches the provider, after the
    // connection message.
    const auto message = client->request("send-channel-message", message_to(provider_identity, provider_identity));
    const json delivered = provider->next();
    ASSERT_EQ(delivered["action"], "process-channel-message");
    EXPECT_EQ(delivered["payload"]["senderIdentity"], client_identity);

    // The provider's late answer is taken in, once, and only from the
    // provider; a refusal changes nothing for the client.
    stranger->send(answer(ack_to_sender, std::nullopt, 49));
    const json foreign = stranger->next();
    EXPECT_EQ(foreign["correlationId"], 49);
    EXPECT_EQ(foreign["payload"]["success"], false);
    json refusal = answer(ack_to_sender, std::nullopt, 50);
    // A refusal from the provider is acknowledged as success to the provider; the message sent
    // earlier still goes through below.
    refusal["payload"]["payload"] = {{"success", false}, {"reason", "busy"}};
    provider->send(refusal);
    EXPECT_EQ(provider->next(), ack(50, {{"success", true}}));
    // The same ackToSender a second time, now from the provider itself, fails with id 51: it was
    // used up by the refusal.
    provider->send(answer(ack_to_sender, std::nullopt, 51));
    const json twice = provider->next();
    EXPECT_EQ(twice["correlationId"], 51);
    EXPECT_EQ(twice["payload"]["success"], false);

    // The reply 7 lands under result in the ack the client has been waiting for since its send.
    provider->send(answer(delivered["payload"]["ackToSender"], 7, 52));
    EXPECT_EQ(provider->next(), ack(52, {{"success", true}}));
    EXPECT_EQ(client->next(), ack(message, success({{"result", 7}})));
}

// Two adapters, each the provider of one channel and connecting to the
// other's, neither answering its connection message until its own connect
// is through: both connects complete. A connection that connects to its own
// provider is the same case within one connection.
TEST_F(RuntimeSimTest, ConnectsThatWaitOnEachOthersProvidersComplete) {
    auto a = authorized("a-app");
    auto b = authorized("b-app");
    const json a_channel = create_provider(*a, "from-a");
    const json b_channel = create_provider(*b, "from-b");

    const auto a_connects = a->request("connect-to-channel", {{"channelName", "from-b"}});
    // a's connect is acknowledged while b has still not answered its connection message, which
    // would deadlock if the ack waited for the provider.
    EXPECT_EQ(a->next(), ack(a_connects, success(b_channel)));
    // b reads its connection message but leaves it unanswered and connects the other way.
    EXPECT_EQ(b->next()["action"], "process-channel-connection");
    const auto b_connects = b->request("connect-to-channel", {{"channelName", "from-a"}});
    EXPECT_EQ(b->next(), ack(b_connects, success(a_channel)));
    EXPECT_EQ(a->next()["action"], "process-channel-connection");

    const auto own = a->request("connect-to-channel", {{"channelName", "from-a"}});
    // Within one connection the connection message comes before the connect's ack.
    const json connection = a->next();
    EXPECT_EQ(connection["action"], "process-channel-connection");
    EXPECT_EQ(a->next(), ack(own, success(a_channel)));
    a->send(answer(connection["payload"]["ackToSender"], std::nullopt, 90));
    EXPECT_EQ(a->next(), ack(90, {{"success", true}}));
}

TEST_F(RuntimeSimTest, ChannelMessagesAndTheirAnswersRoundTrip) {
    auto provider = authorized("provider-app");
    auto client = authorized("client-app");
    const json provider_identity = create_provider(*provider, "orders");
    const json client_identity = connect(*client, *provider, provider_identity);

    struct Case {
        const char* name;
        Peer* from;
        Peer* to;
        json target;  // the identity the adapter puts at the top of the payload
        json sender;  // what the target is told
        json reply;
    };
    // The provider addresses a client by the client's uuid, name and endpoint
    // id within the provider's channel.
    json client_target = client_identity;
    // The provider addresses the client through its own channel's name and id together with the
    // client's uuid, name and endpoint id.
    client_target["channelName"] = provider_identity["channelName"];
    client_target["channelId"] = provider_identity["channelId"];
    // The second case's reply is a json null, which still makes the optional hold a value, so the
    // answer carries result null and the sender gets {"result": null}.
    const Case cases[] = {
        {"client to provider", client.get(), provider.get(), provider_identity, client_identity, {{"price", 42}}},
        {"provider to client", provider.get(), client.get(), client_target, provider_identity, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json payload = c.target;
        payload["action"] = "quote";
        payload["payload"] = {{"n", 1}};
        payload["providerIdentity"] = provider_identity;
        // The payload is the target identity at the top level plus action, payload and the
        // providerIdentity of the channel.
        const auto id = c.from->request("send-channel-message", payload);

        const json message = c.to->next();
        ASSERT_EQ(message["action"], "process-channel-message");
        EXPECT_EQ(message["payload"]["providerIdentity"], provider_identity);
        EXPECT_EQ(message["payload"]["senderIdentity"], c.sender);
        EXPECT_EQ(message["payload"]["action"], "quote");
        EXPECT_EQ(message["payload"]["payload"], (json{{"n", 1}}));

        // The answer id 77 is reused in both rounds; each ack is read before the next send.
        c.to->send(answer(message["payload"]["ackToSender"], c.reply, 77));
        EXPECT_EQ(c.to->next(), ack(77, {{"success", true}}));
        // The sender's ack wraps the target's reply as data.result.
        EXPECT_EQ(c.from->next(), ack(id, success({{"result", c.reply}})));
    }
}

// Peers other than the adapter may turn a message down; the sender gets the
// target's reason as it came.
TEST_F(RuntimeSimTest, ARefusedMessageFailsWithTheTargetsReason) {
    auto provider = authorized("provider-app");
    auto client = authorized("client-app");
    const json provider_identity = create_provider(*provider, "orders");
    connect(*client, *provider, provider_identity);

    const struct {
        json inner;  // what the provider puts under payload.payload
        json reason;
    } cases[] = {
        {{{"success", false}, {"reason", "busy"}}, "busy"},
        {{{"success", false}, {"reason", {{"code", 7}}}}, {{"code", 7}}},
        {{{"success", false}}, "The target refused the message"},
    };
    // Each round uses the next id, 60, 61, 62, matched by the post-increment in the check below.
    std::int64_t answer_id = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inner.dump());
        const auto message = client->request("send-channel-message", message_to(provider_identity, provider_identity));
        json refusal = answer(provider->next()["payload"]["ackToSender"], std::nullopt, answer_id);
        refusal["payload"]["payload"] = c.inner;
        provider->send(refusal);
        EXPECT_EQ(provider->next(), ack(answer_id++, {{"success", true}}));
        // The reason is passed on as given, a string or an object; with no reason at all the
        // sender gets "The target refused the message".
        EXPECT_EQ(client->next(), ack(message, {{"success", false}, {"reason", c.reason}}));
    }
}

// A provider should not see a failure because its client left.
TEST_F(RuntimeSimTest, AnAnswerToASenderThatHasGoneIsStillAcknowledged) {
    auto provider = authorized("provider-app");
    auto client = authorized("client-app");
    const json provider_identity = create_provider(*provider, "orders");
    subscribe(*provider, "client-disconnected");
    const json client_identity = connect(*client, *provider, provider_identity);

    client->request("send-channel-message", message_to(provider_identity, provider_identity));
    const json delivered = provider->next();
    ASSERT_EQ(delivered["action"], "process-channel-message");
    // The client is gone while the provider still holds the message's ackToSender.
    client->drop();
    // The provider subscribed to client-disconnected and is told with the client's identity.
    EXPECT_EQ(provider->next(), desktop_event("client-disconnected", client_identity));

    provider->send(answer(delivered["payload"]["ackToSender"], 1, 70));
    // Answering a message whose sender has left is still acknowledged as success.
    EXPECT_EQ(provider->next(), ack(70, {{"success", true}}));
    // Taken once all the same.
    provider->send(answer(delivered["payload"]["ackToSender"], 1, 71));
    EXPECT_EQ(provider->next()["payload"]["success"], false);
}

TEST_F(RuntimeSimTest, MisaddressedMessagesFail) {
    auto provider = authorized("provider-app");
    auto client = authorized("client-app");
    auto stranger = authorized("stranger-app");
    const json provider_identity = create_provider(*provider, "orders");
    const json client_identity = connect(*client, *provider, provider_identity);

    // Only renames message_to to keep the table below short.
    auto message = [](const json& target, const json& provider_of) { return message_to(target, provider_of); };
    json other_channel = provider_identity;
    // The providerIdentity names a channel other than the target's.
    other_channel["channelId"] = "elsewhere";
    json nobody = provider_identity;
    // An endpoint id no connection has.
    nobody["endpointId"] = "nobody";
    const struct {
        Peer* from;
        json payload;
        const char* reason;
    } cases[] = {
        {client.get(), message(nobody, provider_identity), "No endpoint with endpointId: nobody"},
        {client.get(), message(provider_identity, other_channel), "providerIdentity does not match the target's channel"},
        {stranger.get(), message(provider_identity, provider_identity), "Not connected to channel: orders"},
        {client.get(), message(client_identity, provider_identity), "Only the channel's provider can send to its clients"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // Each case is refused with its own reason, and nothing reaches any other peer.
        const auto id = c.from->request("send-channel-message", c.payload);
        EXPECT_EQ(c.from->next(), ack(id, failure(c.reason)));
    }
}

TEST_F(RuntimeSimTest, ProviderHearsOfEveryClientThatLeaves) {
    for (const bool by_request : {true, false}) {
        SCOPED_TRACE(by_request ? "disconnect-from-channel" : "connection end");
        auto provider = authorized("provider-app");
        auto client = authorized("client-app");
        // A name of its own: the last round's provider may not be gone yet.
        const std::string name = by_request ? "orders" : "trades";
        const json provider_identity = create_provider(*provider, name);
        subscribe(*provider, "client-disconnected");
        const json client_identity = connect(*client, *provider, provider_identity);

        if (by_request) {
            const auto id = client->request("disconnect-from-channel", {{"channelName", name}});
            // Leaving by request is acknowledged to the client, and the provider is told the same
            // way as when the connection ends.
            EXPECT_EQ(client->next(), ack(id, {{"success", true}}));
        } else {
            client->drop();
        }
        EXPECT_EQ(provider->next(), desktop_event("client-disconnected", client_identity));

        // Only in this round is the client still connected, and here the name is "orders", which
        // the literal reasons below depend on.
        if (by_request) {
            json payload = provider_identity;
            payload["action"] = "quote";
            payload["payload"] = nullptr;
            payload["providerIdentity"] = provider_identity;
            const auto id = client->request("send-channel-message", payload);
            EXPECT_EQ(client->next(), ack(id, failure("Not connected to channel: orders")));
            // Disconnecting twice fails: the first disconnect removed the client's membership.
            const auto again = client->request("disconnect-from-channel", {{"channelName", "orders"}});
            EXPECT_EQ(client->next(), ack(again, failure("Not connected to channel: orders")));
        }
    }
}

TEST_F(RuntimeSimTest, WaitingSendersFailWhenTheProviderGoes) {
    auto provider = authorized("provider-app");
    auto client = authorized("client-app");
    const json provider_identity = create_provider(*provider, "orders");
    connect(*client, *provider, provider_identity);
    subscribe(*client, "disconnected");

    const auto message = client->request("send-channel-message", message_to(provider_identity, provider_identity));
    // The message waits at the provider, which never answers it.
    EXPECT_EQ(provider->next()["action"], "process-channel-message");

    provider->drop();
    // The waiting sender is failed first, and only then does the disconnected event, to which the
    // client subscribed, follow.
    EXPECT_EQ(client->next(), ack(message, failure("Target endpoint disconnected before answering")));
    EXPECT_EQ(client->next(), desktop_event("disconnected", provider_identity));

    // The name is free again, and the client's endpoint is gone with it.
    const auto id = client->request("connect-to-channel", {{"channelName", "orders"}});
    // With the provider gone the channel no longer exists, so the connect fails as it does before
    // any provider opened it.
    EXPECT_EQ(client->next(), ack(id, failure("internal-nack")));
    const auto again = client->request("disconnect-from-channel", {{"channelName", "orders"}});
    EXPECT_EQ(client->next(), ack(again, failure("Not connected to channel: orders")));
}

TEST_F(RuntimeSimTest, DesktopOperationsAndUnknownActions) {
    auto peer = authorized("app");
    const struct {
        const char* action;
        json payload;
        json reply;
    } cases[] = {
        {"get-version", json::object(), success("9.8.7.6")},
        {"launch-manifest", {{"kzlOptions", nullptr}, {"manifestUrl", "https://example.test/app.json"}},
         success({{"manifestUrl", "https://example.test/app.json"}})},
        {"launch-manifest", {{"kzlOptions", nullptr}}, failure("Missing or non-string manifestUrl")},
        {"launch-manifest", {{"kzlOptions", nullptr}, {"manifestUrl", "fail:app.json"}},
         failure("Cannot launch manifest: fail:app.json")},
        {"open-sesame", json::object(), failure("Unknown action: open-sesame")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        const auto id = peer->request(c.action, c.payload);
        EXPECT_EQ(peer->next(), ack(id, c.reply));
    }
    const auto seen = warnings_seen();
    // Only the unknown action warns; the failed launches are answers, not warnings.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("open-sesame"), std::string::npos);

    // Frames that are no request: a warning, and the connection goes on.
    peer->send("not a request");
    const auto id = peer->request("get-version", json::object());
    EXPECT_EQ(peer->next(), ack(id, success("9.8.7.6")));
    EXPECT_EQ(warnings_seen().size(), 2u);
}

// A frame nested too deeply is read no further than the adapter would read
// it: a warning, no answer, and the connection goes on.
TEST_F(RuntimeSimTest, DeeplyNestedFramesAreIgnored) {
    auto peer = authorized("app");
    // The object's messageId is the depth, and its "x" holds `depth` arrays nested one in another;
    // with the frame's own object that makes depth + 1 levels.
    const auto nested = [](std::size_t depth) {
        return R"({"action":"get-version","messageId":)" + std::to_string(depth) + R"(,"payload":{},"x":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // 127 arrays inside the frame's object: 128 levels, the most allowed.
    peer->send_text(nested(127));
    EXPECT_EQ(peer->next(), ack(127, success("9.8.7.6")));
    EXPECT_TRUE(warnings_seen().empty());

    // At 128 arrays the frame is 129 levels deep, one past the limit; 1 << 20 arrays make a frame
    // of about two megabytes.
    for (const std::size_t depth : {std::size_t{128}, std::size_t{1} << 20}) {
        peer->send_text(nested(depth));
        const auto id = peer->request("get-version", json::object());
        // Any answer to the nested frame would be read here instead of the get-version ack and
        // fail this check.
        EXPECT_EQ(peer->next(), ack(id, success("9.8.7.6"))) << depth;
    }
    const auto seen = warnings_seen();
    ASSERT_EQ(seen.size(), 2u);
    // One warning for each of the two refused frames.
    for (const auto& warning : seen) EXPECT_NE(warning.find("nested deeper than 128 levels"), std::string::npos) << warning;
}

// What the developer options are for: reaching a host's handling of answers
// that a runtime rarely gives.
TEST(RuntimeSimOptions, VersionOfAnyKindAndFailingActions) {
    // A version of any JSON type, not only a string, comes back unchanged as the ack's data.
    for (const json& version : {json(5), json(nullptr), json{{"v", 1}}, json("1.0")}) {
        SCOPED_TRACE(version.dump());
        Server::Options options;
        options.version = version;
        options.failing_actions = {"launch-manifest", "create-channel"};
        // Warnings are discarded here, since these tests do not count them.
        options.warn = [](std::string_view) {};
        Server server(std::move(options));
        auto peer = authorized_peer(server, "app");
        const auto id = peer->request("get-version", json::object());
        EXPECT_EQ(peer->next(), ack(id, success(version)));
        for (const char* action : {"launch-manifest", "create-channel"}) {
            // The payload holds the fields both actions read, so the refusal is the only reason
            // left for the failure.
            const auto failing = peer->request(action, {{"manifestUrl", "a"}, {"channelName", "b"}});
            EXPECT_EQ(peer->next(), ack(failing, failure(std::string("Action refused: ") + action)));
        }
    }
}

// A sender's round trip with no provider's answer in the way, for benchmarks.
TEST(RuntimeSimOptions, ChannelMessagesAcknowledgedAtOnceGoNowhere) {
    Server::Options options;
    options.ack_channel_messages_at_once = true;
    options.warn = [](std::string_view) {};
    Server server(std::move(options));
    auto provider = authorized_peer(server, "provider-app");
    auto client = authorized_peer(server, "client-app");
    provider->request("create-channel", {{"channelName", "orders"}});
    const json identity = provider->next()["payload"]["data"];
    const auto connect = client->request("connect-to-channel", {{"channelName", "orders"}});
    EXPECT_EQ(client->next(), ack(connect, success(identity)));
    EXPECT_EQ(provider->next()["action"], "process-channel-connection");

    json to_provider = identity;
    to_provider["action"] = "quote";
    to_provider["payload"] = {{"n", 1}};
    to_provider["providerIdentity"] = identity;
    for (const json& payload : {to_provider, json::object(), json{{"endpointId", "endpoint-999"}}}) {
        SCOPED_TRACE(payload.dump());
        const auto id = client->request("send-channel-message", payload);
        // Every send is answered success with result {"ok": true} at once, whether it names the
        // provider, nothing or an endpoint that does not exist.
        EXPECT_EQ(client->next(), ack(id, success({{"result", {{"ok", true}}}})));
    }
    // A message passed on would reach the provider before this answer.
    const auto version = provider->request("get-version", json::object());
    // No version was set in the options, so the default one is served.
    EXPECT_EQ(provider->next(), ack(version, success(tarvelo::runtime_sim::kDefaultVersion)));

    Peer stranger(server.port());
    // The shortcut does not skip authorization: a connection that never authorized is still
    // refused.
    const auto early = stranger.request("send-channel-message", to_provider);
    EXPECT_EQ(stranger.next(), ack(early, failure("Connection is not authorized")));
}

// ---- the program

// The simulator as a child process; killed and reaped however the test ends.
class Child {
public:
    explicit Child(const std::vector<std::string>& args) {
        // in carries the test's writes to the child's stdin; out carries the child's stdout back
        // to the test.
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // In the child the four pipe ends are closed after the dup2 calls, so it holds only its
        // new 0 and 1; were it to keep in[1], closing stdin_ here would never give it end of file.
        for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<char*> argv;
        // argv needs non-const char*, so program and the copies of args stay alive in these locals
        // until posix_spawn has returned.
        std::string program = TARVELO_RUNTIME_SIM_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The test closes the ends that belong to the child, so read_line sees end of file once
        // the child exits.
        close(in[0]);
        close(out[1]);
        // Stored before the failure check, so the descriptors are assigned in both cases.
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) {
            // Keeps the destructor from signalling or waiting on a process that never started.
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~Child() {
        // Closing stdin first lets a child that exits on end of file do so before it is killed.
        close_stdin();
        if (stdout_ >= 0) close(stdout_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Reaps the child, so no zombie is left behind whether the test passed or not.
            waitpid(pid_, nullptr, 0);
        }
    }

    std::string read_line() {
        std::string line;
        char c;
        while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void close_stdin() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    // Sends the signal to the process id as it stands, without checking that the child is still
    // running.
    void signal(int number) { kill(pid_, number); }
    // The exit status once it has exited; nothing when it does not.
    std::optional<int> wait_for_exit() {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes this a poll; the loop checks every 10 ms until kWait has passed.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Marks the child as reaped, so the destructor neither kills nor waits on it
                // again.
                pid_ = -1;
                // A child ended by a signal gives 128 plus the signal's number: SIGKILL, 9, gives
                // 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

TEST(RuntimeSimProgram, ServesUntilStdinClosesOrASignal) {
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "stdin closed");
        const auto log = std::filesystem::temp_directory_path() /
                         ("runtime_sim_test_" + std::to_string(getpid()) + (by_signal ? "_signal.log" : "_eof.log"));
        {
            // Port 0 lets the simulator pick a free port, which it prints as its first line on
            // stdout.
            Child child({"--port", "0", "--exit-on-stdin-eof", "--version", "1.2.3", "--log-frames", log.string()});
            const std::string port = child.read_line();
            ASSERT_FALSE(port.empty());
            // The line must be all digits, so stoul below reads the whole port.
            ASSERT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;

            Peer peer(static_cast<std::uint16_t>(std::stoul(port)));
            EXPECT_EQ(peer.authorize("app")["payload"]["success"], true);
            const auto id = peer.request("get-version", json::object());
            // Ids 1 and 2 went to authorize(), so this request is messageId 3, the id the log
            // checks below look for.
            EXPECT_EQ(peer.next(), ack(id, success("1.2.3")));

            // It stops with a connection still open.
            if (by_signal) child.signal(SIGTERM);
            else child.close_stdin();
            // Both ways of stopping end with status 0, although the peer's connection is still
            // open.
            EXPECT_EQ(child.wait_for_exit(), std::optional<int>(0));
        }
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("#1 <- {\"action\":\"get-version\",\"messageId\":3,\"payload\":{}}"), std::string::npos)
            << text.str();
        EXPECT_NE(text.str().find("#1 -> {\"action\":\"ack\",\"correlationId\":3,\"payload\":{\"data\":\"1.2.3\",\"success\":true}}"),
                  std::string::npos)
            << text.str();
        // Removed only when the checks above got this far; an ASSERT failure inside the block
        // leaves the file behind.
        std::filesystem::remove(log);
    }
}

TEST(RuntimeSimProgram, RefusesBadOptions) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port=1"},
        {"--port", "70000"},
        {"--version-json", "{"},
        {"--version-json", std::string(200, '[') + std::string(200, ']')},
        {"--fail-action"},
    };
    for (const auto& args : cases) {
        // The argument is cut to 20 characters so the 400-character case stays readable in a
        // failure message.
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1].substr(0, 20) : ""));
        Child child(args);
        // A refused option means no port line on stdout, and the program exits with status 2.
        EXPECT_EQ(child.read_line(), "");
        EXPECT_EQ(child.wait_for_exit(), std::optional<int>(2));
    }
}

TEST(RuntimeSimProgram, DeveloperOptionsReachTheAnswers) {
    // The version JSON may have surrounding spaces; it is served as parsed, so the ack's data is
    // {"v": [1]}.
    Child child({"--port", "0", "--exit-on-stdin-eof", "--version-json", R"( {"v": [1]} )", "--fail-action",
                 "launch-manifest", "--fail-action", "disconnect-from-channel", "--ack-channel-messages-at-once"});
    const std::string port = child.read_line();
    ASSERT_FALSE(port.empty());
    Peer peer(static_cast<std::uint16_t>(std::stoul(port)));
    EXPECT_EQ(peer.authorize("app")["payload"]["success"], true);
    const auto version = peer.request("get-version", json::object());
    EXPECT_EQ(peer.next(), ack(version, success({{"v", {1}}})));
    for (const char* action : {"launch-manifest", "disconnect-from-channel"}) {
        const auto id = peer.request(action, {{"manifestUrl", "https://example.test/app.json"}});
        EXPECT_EQ(peer.next(), ack(id, failure(std::string("Action refused: ") + action)));
    }
    // With --ack-channel-messages-at-once this send succeeds although this connection has no
    // channel and the endpoint id names nothing.
    const auto message = peer.request("send-channel-message", {{"endpointId", "endpoint-1"}});
    EXPECT_EQ(peer.next(), ack(message, success({{"result", {{"ok", true}}}})));
    child.close_stdin();
    EXPECT_EQ(child.wait_for_exit(), std::optional<int>(0));
}

}  // namespace
