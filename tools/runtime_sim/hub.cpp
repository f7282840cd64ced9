/*
 * Implements the runtime simulation's rules over JSON frames. received parses each frame into a
 * Request and dispatch routes it by action to a handler; handlers answer through ack_success,
 * ack_failure or ack, and every outgoing message passes through send, which drops messages to
 * connections already closed. A connection must finish the two-step token-file authorization
 * before any other action is served: the hub names a file and a token, then reads that file back
 * and compares the two. Connections, endpoints, channels, the channel-name index and the two
 * pending maps are shared state, kept consistent by remove_endpoint and closed. A single counter_
 * supplies both the channel and endpoint ids and the ackId keys.
 */
#include "runtime_sim/hub.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "codec/json.h"

namespace tarvelo::runtime_sim {

namespace {

// Yields an empty string when the value is not an object, the key is missing or the member is not
// a string, so a missing member cannot be told apart from ""; has_text is used where that
// difference matters.
std::string text_member(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool has_text(const json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// Returns a copy of the member or JSON null; a null input also yields null, so calls can be
// chained, e.g. member_or_null(member_or_null(answer, "payload"), "success").
json member_or_null(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() ? *it : json(nullptr);
}

// Compact one-line output; the replace handler substitutes invalid UTF-8 instead of throwing, so
// echoing a client's ackId into a reason cannot throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// In C++20 u8string returns std::u8string, so its bytes are copied into a std::string that can go
// into JSON.
std::string utf8_path(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Frames can be large; warnings show their beginning only.
std::string excerpt(std::string_view text) {
    // A 250-character frame becomes its first 200 characters plus "...", 203 in all.
    constexpr std::size_t limit = 200;
    if (text.size() <= limit) return std::string(text);
    return std::string(text.substr(0, limit)) + "...";
}

// An ackToSender: the action through which the answer comes back, and the
// payload to return with it. `ackId` ties the answer to what waits for it.
json ack_to_sender(const char* action, std::uint64_t key) {
    // With key 7 this gives {"action": action, "payload": {"ackId": 7, "payload": {"success":
    // true}}}.
    return {{"action", action}, {"payload", {{"ackId", key}, {"payload", {{"success", true}}}}}};
}

std::optional<std::uint64_t> ack_id(const json& payload) {
    const json id = member_or_null(payload, "ackId");
    // Only unsigned JSON numbers count; a negative, fractional or string ackId gives nullopt,
    // which callers treat as "no pending entry". The parser stores non-negative integers such as 7
    // as unsigned, so those qualify.
    if (!id.is_number_unsigned()) return std::nullopt;
    return id.get<std::uint64_t>();
}

// An answer refuses when its inner payload says "success": false.
bool refused(const json& answer) {
    const json inner = member_or_null(answer, "payload");
    const json success = member_or_null(inner, "success");
    // Anything but a boolean false counts as success, including a missing inner payload or a
    // "success" that is a string.
    return success.is_boolean() && !success.get<bool>();
}

// A launch-manifest with such a URL fails: the way to see a launch go wrong.
constexpr std::string_view kRefusedManifestPrefix = "fail:";

}  // namespace

json Identity::to_json() const {
    return {{"uuid", uuid}, {"name", name}, {"channelName", channel_name}, {"channelId", channel_id},
            {"endpointId", endpoint_id}};
}

Hub::Hub(Options options, Send send, Warn warn)
    : options_(std::move(options)), send_(std::move(send)), warn_(std::move(warn)), random_(std::random_device{}()) {
    // The generator is seeded once per hub. An empty folder is replaced so every token file path
    // has a directory.
    if (options_.token_folder.empty()) options_.token_folder = std::filesystem::temp_directory_path();
}

Hub::~Hub() {
    // Deletes every token file still pending, so none outlives the hub.
    for (auto& [id, connection] : connections_) forget_token_file(connection);
}

void Hub::opened(ConnectionId connection) {
    Connection& c = connections_[connection];
    // operator[] creates the entry; "connection-N" is the uuid and name used in identities until
    // an external authorization supplies a uuid.
    c.uuid = c.name = "connection-" + std::to_string(connection);
}

void Hub::closed(ConnectionId connection) {
    const auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    // The token file goes first and the entry is erased next, so every later send to this
    // connection, including acks from remove_endpoint below, is dropped by send.
    forget_token_file(it->second);
    // From here on nothing is sent to it.
    connections_.erase(it);
    // Targets may still answer its messages: their answers are taken in and
    // go no further. Its own providers can no longer answer connections.
    for (auto& [key, message] : pending_messages_)
        if (message.sender == connection) message.message_id = nullptr;
    // This connection was the provider these entries waited on, and no answer from it can arrive
    // now.
    std::erase_if(pending_connects_, [&](const auto& entry) { return entry.second.provider == connection; });

    // Ids are collected first because remove_endpoint erases from endpoints_. Clients go first,
    // with notify_provider true, so providers on other connections get "client-disconnected";
    // providers then tear down their whole channels.
    std::vector<std::string> clients, providers;
    for (const auto& [id, endpoint] : endpoints_)
        if (endpoint.connection == connection) (endpoint.provider ? providers : clients).push_back(id);
    for (const auto& id : clients) remove_endpoint(id, true);
    for (const auto& id : providers) remove_endpoint(id, false);
}

void Hub::received(ConnectionId connection, std::string_view text) {
    // Frames for connections never opened or already closed are ignored without a warning.
    if (!connections_.contains(connection)) return;
    const std::string prefix = "connection " + std::to_string(connection) + ": ";
    // Depth-limited like the adapter's reader: every later walk over the
    // value (copies, dump) recurses, and a hostile frame must not exhaust
    // the stack.
    auto parsed = parse_runtime_json(text);
    if (!parsed) {
        // Only the recursion failure is recognised, by its message text; every other parse error
        // is reported as "not a JSON object".
        if (parsed.error().message == "recursion limit exceeded")
            warn_(prefix + "ignored a frame nested deeper than " + std::to_string(kJsonDepthLimit) +
                  " levels: " + excerpt(text));
        else
            warn_(prefix + "ignored a frame that is not a JSON object: " + excerpt(text));
        return;
    }
    const json frame = std::move(parsed).value();
    // Valid JSON that is not an object, e.g. [1,2] or 42, is rejected here.
    if (!frame.is_object()) {
        warn_(prefix + "ignored a frame that is not a JSON object: " + excerpt(text));
        return;
    }
    // The action is filled in below; messageId and payload stay null when the frame lacks them.
    Request request{connection, {}, member_or_null(frame, "messageId"), member_or_null(frame, "payload")};
    // A null, array or string payload becomes {} so every handler can look up members without
    // checking its type.
    if (!request.payload.is_object()) request.payload = json::object();
    const auto action = frame.find("action");
    if (action == frame.end() || !action->is_string()) {
        warn_(prefix + "message without a string action: " + excerpt(text));
        // Answered only if the frame carried a messageId, since ack drops answers without one.
        ack_failure(request, "Message without an action");
        return;
    }
    request.action = action->get<std::string>();
    dispatch(request);
}

void Hub::dispatch(const Request& request) {
    const std::string& action = request.action;
    // These two actions bypass the authorization check; all others below need it.
    if (action == "request-external-authorization") return request_external_authorization(request);
    if (action == "request-authorization") return request_authorization(request);

    if (!connections_.at(request.connection).authorized) {
        warn_("connection " + std::to_string(request.connection) + ": \"" + action + "\" before authorization");
        return ack_failure(request, "Connection is not authorized");
    }
    // Checked after authorization, so an unauthorized connection gets "not authorized" rather than
    // "Action refused".
    if (options_.failing_actions.contains(action)) return ack_failure(request, "Action refused: " + action);
    if (action == "subscribe-to-desktop-event") return subscribe(request);
    if (action == "create-channel") return create_channel(request);
    if (action == "connect-to-channel") return connect_to_channel(request);
    if (action == "send-channel-message") {
        // The target is never contacted and nothing is left pending; kAtOnceResultJson is parsed
        // anew on each call.
        if (options_.ack_channel_messages_at_once)
            return ack_success(request, json{{"result", json::parse(kAtOnceResultJson)}});
        return send_channel_message(request);
    }
    if (action == kMessageResultAction) return message_result(request);
    if (action == kConnectionResultAction) return connection_result(request);
    if (action == "disconnect-from-channel") return disconnect_from_channel(request);
    // The configured version is returned as the data whatever JSON value it holds.
    if (action == "get-version") return ack_success(request, options_.version);
    if (action == "launch-manifest") return launch_manifest(request);

    warn_("connection " + std::to_string(request.connection) + ": unknown action \"" + action + "\"");
    ack_failure(request, "Unknown action: " + action);
}

// ---- authorization

void Hub::request_external_authorization(const Request& request) {
    // Answers with a separate "external-authorization-response" message, not an ack. The uuid is
    // adopted only while the connection is unauthorized and only when non-empty. A repeated
    // request deletes the previous file and replaces its token: 16 random bytes give a
    // 32-character token, 8 bytes a 16-character part of the file name. The hub never writes the
    // file; the client is expected to put the token there.
    Connection& connection = connections_.at(request.connection);
    const std::string uuid = text_member(request.payload, "uuid");
    if (!connection.authorized && !uuid.empty()) connection.uuid = connection.name = uuid;

    forget_token_file(connection);
    PendingAuthorization pending{uuid, random_hex(16),
                                 options_.token_folder / ("tarvelo-runtime-sim-" + random_hex(8) + ".token")};
    send(request.connection,
         {{"action", "external-authorization-response"},
          {"payload", {{"uuid", pending.uuid}, {"token", pending.token}, {"file", utf8_path(pending.file)}}}});
    connection.authorization = std::move(pending);
}

// Checks in order: a pending external authorization exists, the uuid matches it, and the file
// holds exactly the token, so a trailing newline fails. A failed attempt also clears authorized,
// revoking an earlier success.
void Hub::request_authorization(const Request& request) {
    Connection& connection = connections_.at(request.connection);
    std::optional<std::string> reason;
    if (!connection.authorization) {
        reason = "No external authorization was requested";
    } else if (text_member(request.payload, "uuid") != connection.authorization->uuid) {
        reason = "uuid does not match the external authorization request";
    } else {
        std::ifstream in(connection.authorization->file, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that cannot be opened leaves the stream failed without eof, giving "could not be
        // read"; reading through istreambuf_iterator leaves the stream state unchanged otherwise.
        if (!in && !in.eof()) reason = "Token file could not be read";
        else if (content != connection.authorization->token) reason = "Token file does not hold the token";
    }
    // One token, one attempt.
    forget_token_file(connection);
    connection.authorized = !reason;
    json payload = {{"success", !reason}};
    if (reason) payload["reason"] = *reason;
    // The answer is an "authorization-response" message, not a correlated ack.
    send(request.connection, {{"action", "authorization-response"}, {"payload", payload}});
}

void Hub::forget_token_file(Connection& connection) {
    if (!connection.authorization) return;
    std::error_code ignored;
    // Errors are ignored: the file may never have been written by the client.
    std::filesystem::remove(connection.authorization->file, ignored);
    connection.authorization.reset();
}

// ---- desktop events

void Hub::subscribe(const Request& request) {
    // Both topic and type must be strings; the set collapses a repeated subscription into one.
    if (!has_text(request.payload, "topic") || !has_text(request.payload, "type"))
        return ack_failure(request, "Missing or non-string topic or type");
    connections_.at(request.connection)
        .subscriptions.emplace(text_member(request.payload, "topic"), text_member(request.payload, "type"));
    ack_success(request);
}

void Hub::desktop_event(ConnectionId connection, const std::string& type, const Identity& identity) {
    const auto it = connections_.find(connection);
    // Only "channel" topic events are delivered, and only to connections subscribed to that exact
    // type; unknown connections are skipped silently.
    if (it == connections_.end() || !it->second.subscriptions.contains({"channel", type})) return;
    json payload = identity.to_json();
    payload["topic"] = "channel";
    payload["type"] = type;
    send(connection, {{"action", "process-desktop-event"}, {"payload", std::move(payload)}});
}

void Hub::broadcast_channel_event(const std::string& type, const Identity& provider) {
    std::vector<ConnectionId> ids;
    // Every connection, including the one that caused the event, gets it if subscribed.
    for (const auto& [id, connection] : connections_) ids.push_back(id);
    for (const ConnectionId id : ids) desktop_event(id, type, provider);
}

// ---- channels

void Hub::create_channel(const Request& request) {
    if (!has_text(request.payload, "channelName")) return ack_failure(request, "Missing or non-string channelName");
    const std::string name = text_member(request.payload, "channelName");
    // Channel names are unique across the hub until the provider endpoint is removed.
    if (channel_ids_.contains(name)) return ack_failure(request, "Channel already exists: " + name);

    const Connection& connection = connections_.at(request.connection);
    // Ids come from the shared counter: with counter_ at 4 this gives "channel-5" and
    // "endpoint-6".
    Identity identity{connection.uuid, connection.name, name, fresh_id("channel-"), fresh_id("endpoint-")};
    endpoints_[identity.endpoint_id] = Endpoint{request.connection, identity, true};
    channels_[identity.channel_id] = Channel{identity.endpoint_id, {}};
    channel_ids_[name] = identity.channel_id;

    // The creator's ack goes out before its own "connected" event.
    ack_success(request, identity.to_json());
    broadcast_channel_event("connected", identity);
}

// Each call creates a new client endpoint, so one connection may hold several on the same channel,
// and a provider may connect to its own channel.
void Hub::connect_to_channel(const Request& request) {
    if (!has_text(request.payload, "channelName")) return ack_failure(request, "Missing or non-string channelName");
    const std::string name = text_member(request.payload, "channelName");
    const auto channel_id = channel_ids_.find(name);
    // The reason by which the adapter recognises a provider that is not there.
    if (channel_id == channel_ids_.end()) return ack_failure(request, "internal-nack");

    Channel& channel = channels_.at(channel_id->second);
    const Endpoint& provider = endpoints_.at(channel.provider_endpoint);
    const Connection& connection = connections_.at(request.connection);
    Identity client{connection.uuid, connection.name, name, channel_id->second, fresh_id("endpoint-")};
    endpoints_[client.endpoint_id] = Endpoint{request.connection, client, false};
    channel.clients.push_back(client.endpoint_id);

    // Drawn from the same counter as the ids, so keys never repeat within a hub.
    const std::uint64_t key = ++counter_;
    pending_connects_[key] = PendingConnect{provider.connection};
    send(provider.connection, {{"action", "process-channel-connection"},
                               {"payload",
                                {{"providerIdentity", provider.identity.to_json()},
                                 {"clientIdentity", client.to_json()},
                                 {"ackToSender", ack_to_sender(kConnectionResultAction, key)}}}});

    // Acknowledged without waiting for the provider's answer: an adapter
    // connects on behalf of a waiting call while it holds its own lock, so
    // two adapters that wait on each other's answers would never get them.
    // The client's record targets the provider: both identities it keeps
    // come from this data.
    ack_success(request, provider.identity.to_json());
}

void Hub::connection_result(const Request& request) {
    const auto key = ack_id(request.payload);
    const auto pending = key ? pending_connects_.find(*key) : pending_connects_.end();
    // The answer must carry a known ackId and come from the provider connection recorded for it.
    if (pending == pending_connects_.end() || pending->second.provider != request.connection)
        return ack_failure(request, "No pending channel connection with ackId " + dump(member_or_null(request.payload, "ackId")));
    // The client has its answer already; whatever this one says goes no further.
    pending_connects_.erase(pending);
    ack_success(request);
}

// Removes every client endpoint this connection holds on the channel, notifying the provider once
// for each; a provider with no client endpoints of its own on the channel gets a failure.
void Hub::disconnect_from_channel(const Request& request) {
    if (!has_text(request.payload, "channelName")) return ack_failure(request, "Missing or non-string channelName");
    const std::string name = text_member(request.payload, "channelName");
    std::vector<std::string> mine;
    if (const auto channel_id = channel_ids_.find(name); channel_id != channel_ids_.end()) {
        for (const auto& endpoint_id : channels_.at(channel_id->second).clients)
            if (endpoints_.at(endpoint_id).connection == request.connection) mine.push_back(endpoint_id);
    }
    if (mine.empty()) return ack_failure(request, "Not connected to channel: " + name);
    for (const auto& endpoint_id : mine) remove_endpoint(endpoint_id, true);
    ack_success(request);
}

void Hub::remove_endpoint(const std::string& endpoint_id, bool notify_provider) {
    const auto it = endpoints_.find(endpoint_id);
    if (it == endpoints_.end()) return;
    // Moved out and erased first, so lookups and the recursion below no longer find it.
    const Endpoint endpoint = std::move(it->second);
    endpoints_.erase(it);

    // Messages this endpoint was to answer fail at once; this is what keeps message_result's at()
    // lookup of the target endpoint valid.
    for (auto pending = pending_messages_.begin(); pending != pending_messages_.end();) {
        if (pending->second.target_endpoint != endpoint_id) {
            ++pending;
            continue;
        }
        ack(pending->second.sender, pending->second.message_id,
            {{"success", false}, {"reason", "Target endpoint disconnected before answering"}});
        pending = pending_messages_.erase(pending);
    }

    if (endpoint.provider) {
        const auto channel = channels_.find(endpoint.identity.channel_id);
        if (channel == channels_.end()) return;
        // A copy, because the channel is erased before the clients are removed.
        const std::vector<std::string> clients = channel->second.clients;
        channels_.erase(channel);
        channel_ids_.erase(endpoint.identity.channel_name);
        // Without notification, as their provider is gone; each client's pending messages still
        // fail, and its own branch then finds no channel and returns.
        for (const auto& client : clients) remove_endpoint(client, false);
        broadcast_channel_event("disconnected", endpoint.identity);
        return;
    }

    const auto channel = channels_.find(endpoint.identity.channel_id);
    if (channel == channels_.end()) return;
    std::erase(channel->second.clients, endpoint_id);
    // False when the caller is closing the client's connection from a provider teardown or does
    // not want the provider told.
    if (notify_provider)
        desktop_event(endpoints_.at(channel->second.provider_endpoint).connection, "client-disconnected",
                      endpoint.identity);
}

// ---- channel messages

void Hub::send_channel_message(const Request& request) {
    // A provider target receives from the caller's client endpoint; a client target accepts only
    // the channel's provider. The sender's ack is deferred until message_result or until the
    // target endpoint is removed.
    const std::string target_id = text_member(request.payload, "endpointId");
    const auto target = endpoints_.find(target_id);
    if (target == endpoints_.end()) return ack_failure(request, "No endpoint with endpointId: " + target_id);
    const Channel& channel = channels_.at(target->second.identity.channel_id);
    const Endpoint& provider = endpoints_.at(channel.provider_endpoint);
    // A missing providerIdentity yields an empty channelId, which fails this comparison.
    if (text_member(member_or_null(request.payload, "providerIdentity"), "channelId") != provider.identity.channel_id)
        return ack_failure(request, "providerIdentity does not match the target's channel");

    // The sender is the other end of the channel, as seen from the target.
    const Identity* sender = nullptr;
    if (target->second.provider) {
        // Searched from the back, so when a connection holds several client endpoints the most
        // recent one is the sender.
        for (auto client = channel.clients.rbegin(); client != channel.clients.rend(); ++client) {
            const Endpoint& endpoint = endpoints_.at(*client);
            if (endpoint.connection == request.connection) {
                sender = &endpoint.identity;
                break;
            }
        }
        if (!sender) return ack_failure(request, "Not connected to channel: " + provider.identity.channel_name);
    } else {
        if (provider.connection != request.connection)
            return ack_failure(request, "Only the channel's provider can send to its clients");
        sender = &provider.identity;
    }

    const std::uint64_t key = ++counter_;
    // A null message_id is kept; ack later drops the answer, so the sender is never told.
    pending_messages_[key] = PendingMessage{request.connection, request.message_id, target_id};
    send(target->second.connection, {{"action", "process-channel-message"},
                                     {"payload",
                                      {{"providerIdentity", provider.identity.to_json()},
                                       {"senderIdentity", sender->to_json()},
                                       {"action", text_member(request.payload, "action")},
                                       {"payload", member_or_null(request.payload, "payload")},
                                       {"ackToSender", ack_to_sender(kMessageResultAction, key)}}}});
}

void Hub::message_result(const Request& request) {
    const auto key = ack_id(request.payload);
    const auto pending = key ? pending_messages_.find(*key) : pending_messages_.end();
    // The ackId must be pending and the answer must come from the connection that owns the target
    // endpoint.
    if (pending == pending_messages_.end() ||
        endpoints_.at(pending->second.target_endpoint).connection != request.connection)
        return ack_failure(request, "No pending channel message with ackId " + dump(member_or_null(request.payload, "ackId")));

    // Copied out before erase invalidates the entry.
    const PendingMessage message = std::move(pending->second);
    pending_messages_.erase(pending);
    const json inner = member_or_null(request.payload, "payload");
    // A refusal passes on the target's reason or a default; otherwise the result, null if absent,
    // is wrapped as data.result. The answering connection then gets its own success ack.
    if (refused(request.payload)) {
        json reason = member_or_null(inner, "reason");
        if (reason.is_null()) reason = "The target refused the message";
        ack(message.sender, message.message_id, {{"success", false}, {"reason", reason}});
    } else {
        ack(message.sender, message.message_id,
            {{"success", true}, {"data", {{"result", member_or_null(inner, "result")}}}});
    }
    ack_success(request);
}

// ---- desktop operations

void Hub::launch_manifest(const Request& request) {
    if (!has_text(request.payload, "manifestUrl")) return ack_failure(request, "Missing or non-string manifestUrl");
    const std::string url = text_member(request.payload, "manifestUrl");
    // Nothing is launched: "fail:x" fails with "Cannot launch manifest: fail:x", any other URL is
    // echoed back as data.
    if (url.starts_with(kRefusedManifestPrefix)) return ack_failure(request, "Cannot launch manifest: " + url);
    ack_success(request, json{{"manifestUrl", url}});
}

// ---- sending

void Hub::send(ConnectionId connection, const json& message) {
    // Messages to closed connections are dropped here rather than handed to send_.
    if (connections_.contains(connection)) send_(connection, message);
}

void Hub::ack_success(const Request& request, std::optional<json> data) {
    json payload = {{"success", true}};
    // With no data the payload carries only "success": true, with no "data" key.
    if (data) payload["data"] = std::move(*data);
    ack(request.connection, request.message_id, std::move(payload));
}

void Hub::ack_failure(const Request& request, const json& reason) {
    ack(request.connection, request.message_id, {{"success", false}, {"reason", reason}});
}

void Hub::ack(ConnectionId connection, const json& message_id, json payload) {
    // Without a message id there is nothing to correlate the answer with.
    if (message_id.is_null()) return;
    send(connection, {{"action", "ack"}, {"correlationId", message_id}, {"payload", std::move(payload)}});
}

// Shares counter_ with every id and key: with counter_ at 9, fresh_id("endpoint-") gives
// "endpoint-10".
std::string Hub::fresh_id(std::string_view prefix) { return std::string(prefix) + std::to_string(++counter_); }

std::string Hub::random_hex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Each output byte uses the low 8 bits of one 64-bit draw and becomes two lowercase hex
        // digits, so n bytes give 2n characters.
        const auto byte = static_cast<unsigned>(random_() & 0xff);
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

}  // namespace tarvelo::runtime_sim
