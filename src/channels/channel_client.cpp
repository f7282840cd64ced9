/*
 * Keeps a channel record's list of connected clients, logging each change, and builds and sends
 * the send-channel-message action. send_channel_message hands the JSON from
 * channel_message_payload to send_action_with_ack. It returns that call's result, a receiver for
 * the acknowledgement, without awaiting the acknowledgement itself.
 */
#include "channels/channel_client.h"

#include <algorithm>
#include <utility>

#include "log/logging.h"

namespace tarvelo {

namespace asio = boost::asio;
using json = nlohmann::json;

void ChannelClient::add_connection(EndpointId client) {
    connections.push_back(std::move(client));
    TV_DEBUG(kChannelClientTarget, "{} connection count {}", channel_name, connections.size());
}

bool ChannelClient::remove_connection(std::string_view endpoint_id) {
    // erase_if returns how many entries it removed, so all duplicates of one endpoint go in a
    // single call.
    const auto removed =
        std::erase_if(connections, [&](const EndpointId& c) { return c.endpoint_id == endpoint_id; });
    if (removed == 0) return false;
    TV_DEBUG(kChannelClientTarget, "{} connection count {}", channel_name, connections.size());
    return true;
}

json channel_message_payload(const EndpointId& target, const EndpointId& provider, const std::string& topic,
                             const json& payload) {
    // The target's identity object is the base, so action, payload and providerIdentity sit beside
    // its keys.
    json message = target.to_json();
    message["action"] = topic;
    message["payload"] = payload;
    message["providerIdentity"] = provider.to_json();
    return message;
}

asio::awaitable<AckReceiverResult> send_channel_message(SharedConnection connection, SharedPendingAcks pending_acks,
                                                        EndpointId target, EndpointId provider, std::string topic,
                                                        json payload) {
    json message = channel_message_payload(target, provider, topic, payload);
    co_return co_await send_action_with_ack(std::move(connection), std::move(pending_acks), "send-channel-message",
                                            std::move(message));
}

}  // namespace tarvelo
