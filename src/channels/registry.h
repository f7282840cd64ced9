// The channel registry of one adapter (the host's providers and clients by
// channel id, and the connects that wait for a provider to open), the
// mapping of queued channel events, and the replies to channel messages.
// The channel operations of the adapter run here; TarveloAdapter hands them
// on. Each runs under the adapter lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "channels/channel_client.h"
#include "channels/connector.h"
#include "connection/errors.h"
#include "connection/events.h"
#include "connection/send_action.h"

namespace tarvelo {

inline constexpr const char* kChannelsLogTarget = "tarvelo_adapter::channels";

class ChannelRegistry {
public:
    using Connectors = std::unordered_map<std::string, ChannelConnector>;

    ChannelRegistry(SharedConnection connection_handle, SharedPendingAcks pending_acks_handle);

    // Stores `client` under its provider identity's channel id, dropping a
    // record already there (whatever its role).
    void insert_client(ChannelClient client);
    // The record under exactly this id, if any.
    ChannelClient* find_client(const std::string& channel_id);
    const ChannelClient* find_client(const std::string& channel_id) const;

    // Asks the runtime for a channel, subscribes to its clients leaving and
    // stores the provider; its channel id. A refused channel is Connection.
    boost::asio::awaitable<Result<std::string, AdapterError>> create_provider(std::string provider_name);
    // Sends a channel message to the registered record's client identity
    // (ChannelNotFound for an unknown id); the acknowledgement's receiver,
    // not waited for.
    boost::asio::awaitable<AckReceiverResult> client_dispatch(std::string client_id, std::string payload_json,
                                                              std::string topic, bool is_null);
    // Sends a channel message from the registered record `source` to
    // `destination`; as client_dispatch.
    boost::asio::awaitable<AckReceiverResult> client_dispatch_to_endpoint(EndpointId destination, std::string source,
                                                                          std::string topic, nlohmann::json payload);
    // Leaves a connector pending under `provider_name` (replacing one there)
    // and returns it; then ChannelConnector::connect runs without the lock.
    // (connector.cpp)
    boost::asio::awaitable<ChannelConnector> register_connector(std::string provider_name);
    // "Something went wrong" for an unknown id; a failure's display text
    // inside Unknown. The record stays.
    boost::asio::awaitable<SendResult> disconnect_from_provider(std::string client_id);

    SharedConnection connection;
    SharedPendingAcks pending_acks;
    // Guarded by the adapter lock. Records are added or replaced, never
    // removed.
    std::unordered_map<std::string, ChannelClient> clients;
    // By channel name; its own lock is taken only under the adapter lock.
    std::shared_ptr<Locked<Connectors>> pending_connectors;
};

// The payload the host dispatches: null when `is_null`; otherwise the JSON
// value of `payload_json`, or, when that is not JSON, a JSON string holding
// the text itself.
nlohmann::json dispatch_payload(const std::string& payload_json, bool is_null);

// The dispatch exports' result from an acknowledgement: the data's "result"
// member (null when missing); a failure becomes DispatchError with the
// reason's compact JSON.
Result<nlohmann::json, AdapterError> dispatch_result(AckOutcome outcome);

// Maps events taken from the adapter's queue, each to exactly one event, in
// queue order: channel messages to ChannelMessage or ChannelProviderMessage by
// the registered record, client connections acknowledged to the runtime and
// recorded (ProviderClientConnected), disconnections removed from a
// provider's list; what matches no record becomes None. Run it under the
// adapter lock.
boost::asio::awaitable<std::vector<AdapterEvent>> map_channel_events(ChannelRegistry& channels,
                                                                    std::vector<AdapterEvent> events);

// Sends the host's reply to a channel message (null when the host answered
// null) through the action that the message's correlation names, with the
// reply as payload.payload.result. Sending errors are dropped; a correlation
// from which no answer can be built is logged at warn and nothing is sent.
// Run it under the adapter lock, with the adapter's `channels`.
boost::asio::awaitable<void> reply_to_channel_message(ChannelRegistry& channels, nlohmann::json correlation,
                                                      nlohmann::json value);

}  // namespace tarvelo
