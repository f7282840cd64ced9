// One channel endpoint of the host: a provider it created or a client through
// which it is connected to a provider; and the outgoing channel message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/oneshot.h"
#include "base/result.h"
#include "connection/endpoint_id.h"
#include "connection/errors.h"
#include "connection/send_action.h"

namespace tarvelo {

inline constexpr const char* kChannelClientTarget = "tarvelo_adapter::channel_client";

// A provider or a client record of the channel registry.
struct ChannelClient {
    // Both identities empty, no connections, not a provider.
    explicit ChannelClient(std::string name) : channel_name(std::move(name)) {}

    // The provider name the host gave.
    std::string channel_name;
    // Where client_dispatch sends; empty on a provider record.
    EndpointId client_identity;
    // Its channel_id is the record's key in the registry.
    EndpointId provider_identity;
    // Clients connected to this provider, in order of arrival; duplicates kept.
    std::vector<EndpointId> connections;
    bool is_provider = false;

    // Appends and logs the new count.
    void add_connection(EndpointId client);
    // Removes every entry with this endpoint id; logs the new count and
    // returns true when at least one went.
    bool remove_connection(std::string_view endpoint_id);
};

using AckReceiver = async::oneshot::Receiver<AckOutcome>;
using AckReceiverResult = Result<AckReceiver, AdapterError>;

// The "send-channel-message" payload: the target's five identity keys at the
// top level, beside action (the topic), payload and providerIdentity.
nlohmann::json channel_message_payload(const EndpointId& target, const EndpointId& provider, const std::string& topic,
                                       const nlohmann::json& payload);

// Sends "send-channel-message" and hands back the acknowledgement's receiver
// without waiting; sending errors are returned unchanged.
boost::asio::awaitable<AckReceiverResult> send_channel_message(SharedConnection connection,
                                                               SharedPendingAcks pending_acks, EndpointId target,
                                                               EndpointId provider, std::string topic,
                                                               nlohmann::json payload);

}  // namespace tarvelo
