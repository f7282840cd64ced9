// Connecting to a provider as a client: once, or waiting until the provider
// opens. A connector stays pending in the registry until the runtime reports
// its channel connected; the client thread then connects on its behalf and
// hands the outcome to the waiting call.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "channels/channel_client.h"
#include "connection/ack_future.h"
#include "connection/errors.h"
#include "connection/send_action.h"

namespace tarvelo {

inline constexpr const char* kChannelConnectorTarget = "tarvelo_adapter::channel_connector";

using ChannelClientResult = Result<ChannelClient, AdapterError>;

class ChannelRegistry;

// {"maxProtocols":1,"supportedProtocols":[{"type":"classic","version":1}]}
nlohmann::json channel_connect_offer();
// {"channelName": name, "offer": channel_connect_offer()}
nlohmann::json connect_to_channel_payload(const std::string& channel_name);

// Copies share one result slot.
struct ChannelConnector {
    // A connector whose slot's 5 ms ticker already runs on `executor`; it
    // runs until the slot is completed or the executor shuts down.
    static ChannelConnector create(std::string channel_name, SharedConnection connection,
                                   SharedPendingAcks pending_acks, const boost::asio::any_io_executor& executor);

    std::string channel_name;
    SharedConnection connection;
    SharedPendingAcks pending_acks;
    AckFuture<ChannelClientResult> ack;

    // Connects once to `channel_name`. When told to wait and the provider is
    // not there (ChannelNotFound), waits for the slot: filled by
    // handle_channel_connected, or with ChannelNotFound when a later connect
    // to the same name replaces this connector. Ends with Connection when
    // the connection to the runtime ends first. Runs without the adapter
    // lock; the connector must outlive the call.
    boost::asio::awaitable<ChannelClientResult> connect(bool wait) const;

    // One "connect-to-channel" exchange: a record whose two identities are
    // the acknowledgement's data; the runtime's internal-nack becomes
    // ChannelNotFound, every other error is returned unchanged.
    boost::asio::awaitable<ChannelClientResult> connect_to_channel(std::string name) const;
};

// For a ChannelConnected event: takes the connector pending under
// `channel_name` out of the registry, connects on its behalf and completes
// its slot with the outcome. Holds the pending-connector lock throughout,
// its network wait included. Nothing happens, and nothing is logged, when no
// connector is pending under that name. Run it on the client thread under
// the adapter lock.
boost::asio::awaitable<void> handle_channel_connected(ChannelRegistry& registry, std::string channel_name);

}  // namespace tarvelo
