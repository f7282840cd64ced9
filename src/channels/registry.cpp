/*
 * Keeps a map from channel ids to channel records and turns the runtime's raw channel events into
 * the events the host receives, sending acknowledgements and replies back over the shared
 * connection. create_provider asks the runtime for a channel and stores a provider record under
 * the channel id that the runtime returns. The dispatch methods look a record up and send through
 * send_channel_message with the shared pending_acks. map_channel_events rewrites queued events one
 * for one, and in doing so consults and updates the same `clients` map. reply_to_channel_message
 * rebuilds the answer from the correlation that came with a message.
 */
#include "channels/registry.h"

#include <optional>
#include <utility>

#include "codec/json.h"
#include "codec/json_debug.h"
#include "log/logging.h"

#include "async/coroutine_diagnostics.h"

namespace tarvelo {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// What to send back to the runtime for a correlation, or why nothing can be.
struct Answer {
    // The runtime action to send, copied from the correlation's "action" member.
    std::string action;
    // What goes out as that action's payload.
    json body;
};
using AnswerResult = Result<Answer, std::string>;

// Only a string counts. A missing member, a correlation that is not an object, or for example a
// numeric action gives nullopt, and both callers turn that into an Err.
std::optional<std::string> answer_action(const json& correlation) {
    const json* action = json_member(correlation, "action");
    if (action == nullptr || !action->is_string()) return std::nullopt;
    return action->get<std::string>();
}

// The acknowledgement of a client connection: the correlation's payload sent
// back as it is.
AnswerResult connection_answer(const json& correlation) {
    auto action = answer_action(correlation);
    if (!action) return Err(std::string("the correlation has no string action"));
    // A missing "payload" becomes null, so an acknowledgement can carry a null body.
    return Answer{std::move(*action), json_member_or_null(correlation, "payload")};
}

// The reply to a channel message: the correlation's payload with
// payload.result set to the reply, everything else unchanged.
AnswerResult reply_answer(const json& correlation, json reply) {
    auto action = answer_action(correlation);
    if (!action) return Err(std::string("the correlation has no string action"));
    // Example: correlation {"action":"a","payload":{"x":1}} with reply 5 gives body
    // {"x":1,"payload":{"result":5}}. If the correlation has no payload, the body is
    // {"payload":{"result":5}}. An array payload gives an Err.
    json body = json_member_or_null(correlation, "payload");
    if (body.is_null()) body = json::object();
    if (!body.is_object()) return Err(std::string("the correlation's payload is neither an object nor null"));
    // On an object, operator[] inserts a null "payload" member when there is none, and the next
    // line turns that null into an object.
    json& inner = body["payload"];
    if (inner.is_null()) inner = json::object();
    if (!inner.is_object())
        return Err(std::string("the payload member of the correlation's payload is neither an object nor null"));
    // Overwrites any "result" already present, so the host's reply always wins.
    inner["result"] = std::move(reply);
    return Answer{std::move(*action), std::move(body)};
}

// An identity naming the provider's channel, with the client's own uuid,
// name and endpoint id.
EndpointId on_provider_channel(const EndpointId& client, const std::string& channel_name,
                               const std::string& channel_id) {
    // Of the five fields, only the channel name and the channel id come from the provider side.
    return EndpointId{client.uuid, client.name, channel_name, channel_id, client.endpoint_id};
}

// The record's is_provider flag decides which of the two event kinds is produced. Both kinds carry
// the same five fields, moved out of the message.
AdapterEvent map_message(ChannelRegistry& channels, AdapterEvent::InternalChannelMessage message) {
    const ChannelClient* record = channels.find_client(message.channel_id);
    if (record == nullptr) {
        TV_WARN(kChannelsLogTarget, "Received message for unknown channel: {}", message.channel_name);
        return AdapterEvent::None{};
    }
    if (record->is_provider)
        return AdapterEvent::ChannelProviderMessage{std::move(message.sender), std::move(message.channel_name),
                                                    std::move(message.action), std::move(message.payload),
                                                    std::move(message.correlation)};
    return AdapterEvent::ChannelMessage{std::move(message.sender), std::move(message.channel_name),
                                        std::move(message.action), std::move(message.payload),
                                        std::move(message.correlation)};
}

// The correlation is acknowledged first so that the runtime gets an answer even when the registry
// lookup below fails.
asio::awaitable<AdapterEvent> map_connection(ChannelRegistry& channels,
                                             AdapterEvent::InternalProviderClientConnected connected) {
    // Acknowledged before the registry is consulted, so also for a channel
    // that has no record here.
    auto answer = connection_answer(connected.correlation);
    // The send's own result is discarded; a failed send is not logged.
    if (answer) {
        (void)co_await send_action(channels.connection, std::move(answer->action), std::move(answer->body));
    } else {
        TV_WARN(kChannelsLogTarget, "Cannot acknowledge the client connection on channel {}: {} - {}",
                connected.channel_name, answer.error(), json_debug(connected.correlation));
    }

    // The record is looked up by the provider's channel id, not by the client's.
    ChannelClient* record = channels.find_client(connected.provider.channel_id);
    if (record == nullptr) {
        TV_WARN(kChannelsLogTarget, "Client connected for unknown channel: {} - {}", connected.channel_name,
                connected.provider.debug());
        co_return AdapterEvent::None{};
    }
    // Recording the client here is what lets map_disconnection later match it to this provider.
    record->add_connection(connected.client);
    EndpointId client =
        on_provider_channel(connected.client, connected.channel_name, connected.provider.channel_id);
    co_return AdapterEvent::ProviderClientConnected{std::move(connected.channel_name), std::move(client)};
}

AdapterEvent map_disconnection(ChannelRegistry& channels, AdapterEvent::ProviderClientDisconnected disconnected) {
    for (auto& [channel_id, record] : channels.clients) {
        // A disconnection is matched by endpoint id across every provider record. The scan returns
        // at the first record whose remove_connection succeeds, so one event reports at most one
        // channel, and the unordered_map's iteration order decides which one.
        if (!record.is_provider || !record.remove_connection(disconnected.client.endpoint_id)) continue;
        EndpointId client = on_provider_channel(disconnected.client, disconnected.channel_name, channel_id);
        return AdapterEvent::ProviderClientDisconnected{std::move(disconnected.channel_name), std::move(client)};
    }
    // No provider had this endpoint connected.
    return AdapterEvent::None{};
}

}  // namespace

// ---- registry -------------------------------------------------------------------

ChannelRegistry::ChannelRegistry(SharedConnection connection_handle, SharedPendingAcks pending_acks_handle)
    : connection(std::move(connection_handle)),
      pending_acks(std::move(pending_acks_handle)),
      pending_connectors(std::make_shared<Locked<Connectors>>()) {}

void ChannelRegistry::insert_client(ChannelClient client) {
    // The key is copied first so it is not read from `client` inside the same call that moves
    // `client` away.
    std::string key = client.provider_identity.channel_id;
    clients.insert_or_assign(std::move(key), std::move(client));
}

ChannelClient* ChannelRegistry::find_client(const std::string& channel_id) {
    const auto it = clients.find(channel_id);
    // The pointer refers to the element inside the map and stays usable as long as that element is
    // not erased.
    return it == clients.end() ? nullptr : &it->second;
}

const ChannelClient* ChannelRegistry::find_client(const std::string& channel_id) const {
    const auto it = clients.find(channel_id);
    return it == clients.end() ? nullptr : &it->second;
}

// ---- providers and dispatch --------------------------------------------------------

json dispatch_payload(const std::string& payload_json, bool is_null) {
    // When is_null is set it takes precedence, even if payload_json holds text.
    if (is_null) return json();
    // Example: "{\"a\":1}" becomes an object and "42" becomes the number 42, while "hello" fails
    // to parse and becomes the JSON string "hello".
    auto parsed = parse_runtime_json(payload_json);
    if (parsed) return std::move(*parsed);
    return json(payload_json);
}

Result<json, AdapterError> dispatch_result(AckOutcome outcome) {
    // On failure, the whole outcome value, compacted, becomes the error text.
    if (!outcome.is_success()) return Err(AdapterError::dispatch_error(compact_json(outcome.value())));
    const json* data = json_member(outcome.value(), "data");
    // The result is taken from data.result. If either level is missing the value is null:
    // {"data":{"result":3}} gives 3 and {"data":{}} gives null.
    const json* result = data != nullptr ? json_member(*data, "result") : nullptr;
    return result != nullptr ? *result : json();
}

asio::awaitable<Result<std::string, AdapterError>> ChannelRegistry::create_provider(std::string provider_name) {
    ChannelClient record(provider_name);
    record.is_provider = true;

    json create = json::object();
    create["channelName"] = record.channel_name;
    // This waits for the acknowledgement, but its outcome is only checked after the subscription
    // has been sent.
    auto created = co_await send_action_and_wait(connection, pending_acks, "create-channel", std::move(create));
    // Whatever the outcome: the runtime reports clients leaving a channel
    // only to those who asked.
    json subscription = json::object();
    subscription["topic"] = "channel";
    subscription["type"] = "client-disconnected";
    auto subscribed = co_await send_action(connection, "subscribe-to-desktop-event", std::move(subscription));
    // A failed subscription send is reported ahead of a failed creation.
    if (!subscribed) co_return Err(std::move(subscribed).error());
    // Any refusal of the channel collapses into a connection error, and the details are dropped.
    if (!created) co_return Err(AdapterError::connection());

    // If the acknowledgement has no "data" member, the identity is assigned from null.
    record.provider_identity.assign_from_json(json_member_or_null(*created, "data"));
    // The id is copied out before the record is moved into the map.
    std::string id = record.provider_identity.channel_id;
    TV_DEBUG(kChannelsLogTarget, "Provider {} created with endpoint id {}", provider_name,
             record.provider_identity.debug());
    // A record already stored under the same channel id is replaced.
    insert_client(std::move(record));
    co_return id;
}

asio::awaitable<AckReceiverResult> ChannelRegistry::client_dispatch(std::string client_id, std::string payload_json,
                                                                   std::string topic, bool is_null) {
    TV_INFO(kChannelsLogTarget, "Dispatching JSON to client ID: '{}'", client_id);
    json payload = dispatch_payload(payload_json, is_null);
    const ChannelClient* record = find_client(client_id);
    if (record == nullptr) co_return Err(AdapterError::channel_not_found());
    // The identities are copied before the suspension in send_channel_message, so the send does
    // not read the record after control has left this coroutine.
    EndpointId target = record->client_identity;
    EndpointId provider = record->provider_identity;
    co_return co_await send_channel_message(connection, pending_acks, std::move(target), std::move(provider),
                                            std::move(topic), std::move(payload));
}

asio::awaitable<AckReceiverResult> ChannelRegistry::client_dispatch_to_endpoint(EndpointId destination,
                                                                               std::string source, std::string topic,
                                                                               json payload) {
    // `source` is a channel id key in `clients`, the same key that find_client uses elsewhere.
    const ChannelClient* record = find_client(source);
    if (record == nullptr) co_return Err(AdapterError::channel_not_found());
    EndpointId provider = record->provider_identity;
    co_return co_await send_channel_message(connection, pending_acks, std::move(destination), std::move(provider),
                                            std::move(topic), std::move(payload));
}

asio::awaitable<SendResult> ChannelRegistry::disconnect_from_provider(std::string client_id) {
    const ChannelClient* record = find_client(client_id);
    if (record == nullptr) co_return Err(AdapterError::unknown("Something went wrong"));
    json request = json::object();
    // The channel is named by the record's channel_name, not by the id used for the lookup.
    request["channelName"] = record->channel_name;
    // The record stays: a later dispatch under this id still finds it.
    auto answer =
        co_await send_action_and_wait(connection, pending_acks, "disconnect-from-channel", std::move(request));
    // Any failure is wrapped as Unknown, keeping only its display text.
    if (!answer) co_return Err(AdapterError::unknown(answer.error().display()));
    co_return std::monostate{};
}

// ---- incoming events and replies ------------------------------------------------------

namespace {

// The event is dispatched on its variant alternative. Events of any other kind are returned
// unchanged.
asio::awaitable<AdapterEvent> map_channel_event(ChannelRegistry& channels, AdapterEvent event) {
    if (auto* message = event.get_if<AdapterEvent::InternalChannelMessage>())
        co_return map_message(channels, std::move(*message));
    if (auto* connected = event.get_if<AdapterEvent::InternalProviderClientConnected>()) {
        AdapterEvent mapped = co_await map_connection(channels, std::move(*connected));
        co_return mapped;
    }
    if (auto* disconnected = event.get_if<AdapterEvent::ProviderClientDisconnected>())
        co_return map_disconnection(channels, std::move(*disconnected));
    co_return std::move(event);
}

}  // namespace

asio::awaitable<std::vector<AdapterEvent>> map_channel_events(ChannelRegistry& channels,
                                                             std::vector<AdapterEvent> events) {
    std::vector<AdapterEvent> mapped;
    mapped.reserve(events.size());
    for (auto& event : events) {
        // Each event is awaited before the next one starts, so acknowledgements reach the runtime
        // in queue order and the output keeps the input's order, one result per event.
        AdapterEvent one = co_await map_channel_event(channels, std::move(event));
        mapped.push_back(std::move(one));
    }
    co_return mapped;
}

asio::awaitable<void> reply_to_channel_message(ChannelRegistry& channels, json correlation, json value) {
    // `correlation` stays in place because the warning below logs it.
    auto answer = reply_answer(correlation, std::move(value));
    if (!answer) {
        TV_WARN(kChannelsLogTarget, "Cannot reply to the channel message: {} - {}", answer.error(),
                json_debug(correlation));
        co_return;
    }
    (void)co_await send_action(channels.connection, std::move(answer->action), std::move(answer->body));
}

}  // namespace tarvelo
