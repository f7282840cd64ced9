// The runtime's rules, without any networking: authorization through a token
// file, channels with their providers and clients, routing of channel
// messages and their answers, desktop events and the desktop operations.
// The server feeds it the frames of every connection and sends what it asks
// for. Not thread-safe: one thread drives it (the server's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvelo::runtime_sim {

using json = nlohmann::json;
using ConnectionId = std::uint64_t;

inline constexpr const char* kDefaultVersion = "35.0.0.1";

// The actions through which the runtime expects answers (the "action" of an
// ackToSender).
inline constexpr const char* kMessageResultAction = "channel-message-result";
inline constexpr const char* kConnectionResultAction = "channel-connection-result";

// The result every "send-channel-message" gets when messages are
// acknowledged at once.
inline constexpr const char* kAtOnceResultJson = R"({"ok":true})";

struct Identity {
    std::string uuid;
    std::string name;
    std::string channel_name;
    std::string channel_id;
    std::string endpoint_id;

    json to_json() const;
};

class Hub {
public:
    struct Options {
        // What "get-version" answers as its data: any JSON value.
        json version = kDefaultVersion;
        // Where token files are named; empty: the system's temporary folder.
        std::filesystem::path token_folder;
        // Actions that every authorized connection gets a failed
        // acknowledgement for, whatever their payload.
        std::set<std::string> failing_actions;
        // Every "send-channel-message" is acknowledged at once with
        // kAtOnceResultJson as its result and goes nowhere: measures a
        // sender without any provider's answer in the way.
        bool ack_channel_messages_at_once = false;
    };
    // Sends one message to a connection; messages to a connection that is
    // gone are the sender's to drop.
    using Send = std::function<void(ConnectionId, const json&)>;
    using Warn = std::function<void(std::string_view)>;

    Hub(Options options, Send send, Warn warn);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    void opened(ConnectionId connection);
    void received(ConnectionId connection, std::string_view text);
    // Ends everything the connection had: its endpoints, its pending
    // exchanges and its token file.
    void closed(ConnectionId connection);

private:
    struct PendingAuthorization {
        std::string uuid;
        std::string token;
        std::filesystem::path file;
    };
    struct Connection {
        std::string uuid;
        std::string name;
        bool authorized = false;
        std::optional<PendingAuthorization> authorization;
        std::set<std::pair<std::string, std::string>> subscriptions;  // topic, type
    };
    struct Endpoint {
        ConnectionId connection = 0;
        Identity identity;
        bool provider = false;
    };
    struct Channel {
        std::string provider_endpoint;
        std::vector<std::string> clients;  // endpoint ids, in order of connection
    };
    // A channel message waiting for the target's answer.
    struct PendingMessage {
        ConnectionId sender = 0;
        json message_id;  // null: nobody is told of the answer
        std::string target_endpoint;
    };
    // A client connection whose provider has not answered yet. The client
    // has had its acknowledgement already; the answer is only taken in.
    struct PendingConnect {
        ConnectionId provider = 0;
    };
    struct Request {
        ConnectionId connection;
        std::string action;
        json message_id;  // null when the frame had none
        json payload;     // an object; {} when the frame had none
    };

    void dispatch(const Request& request);
    void request_external_authorization(const Request& request);
    void request_authorization(const Request& request);
    void subscribe(const Request& request);
    void create_channel(const Request& request);
    void connect_to_channel(const Request& request);
    void send_channel_message(const Request& request);
    void message_result(const Request& request);
    void connection_result(const Request& request);
    void disconnect_from_channel(const Request& request);
    void launch_manifest(const Request& request);

    void ack_success(const Request& request, std::optional<json> data = std::nullopt);
    void ack_failure(const Request& request, const json& reason);
    void ack(ConnectionId connection, const json& message_id, json payload);
    // Removes an endpoint, tells whoever needs to know and fails what waited on it.
    void remove_endpoint(const std::string& endpoint_id, bool notify_provider);
    void desktop_event(ConnectionId connection, const std::string& type, const Identity& identity);
    void broadcast_channel_event(const std::string& type, const Identity& provider);
    void send(ConnectionId connection, const json& message);
    void forget_token_file(Connection& connection);
    std::string fresh_id(std::string_view prefix);
    std::string random_hex(std::size_t bytes);

    Options options_;
    Send send_;
    Warn warn_;
    std::mt19937_64 random_;
    std::uint64_t counter_ = 0;

    std::map<ConnectionId, Connection> connections_;
    std::map<std::string, Endpoint> endpoints_;       // by endpoint id
    std::map<std::string, Channel> channels_;         // by channel id
    std::map<std::string, std::string> channel_ids_;  // channel name -> channel id
    std::map<std::uint64_t, PendingMessage> pending_messages_;
    std::map<std::uint64_t, PendingConnect> pending_connects_;
};

}  // namespace tarvelo::runtime_sim
