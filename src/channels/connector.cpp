/*
 * Connects to a channel provider, either once or by waiting until the provider opens.
 * register_connector stores a connector in the registry's pending map under its provider name.
 * connect sends connect-to-channel and, on ChannelNotFound with wait set, waits on that
 * connector's result slot. handle_channel_connected removes the pending connector, connects again
 * and completes the slot. The wait polls: it tries the slot, checks whether reading has ended and
 * parks until the ticker wakes it.
 */
#include "channels/connector.h"

#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "async/executor.h"
#include "channels/registry.h"
#include "codec/json.h"
#include "log/logging.h"

#include "async/coroutine_diagnostics.h"

namespace tarvelo {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

using ConnectState = AckState<ChannelClientResult>;

// The runtime's reason when the channel has no provider, as compact JSON.
constexpr const char* kInternalNack = "\"internal-nack\"";

// Reads reading_ended under the mutex that guards pending_acks' state.
asio::awaitable<bool> reading_has_ended(const SharedPendingAcks& pending_acks) {
    auto guard = co_await pending_acks->mutex.lock();
    co_return pending_acks->state.reading_ended;
}

// Until the ticker's next wake, or at once when the slot is filled.
asio::awaitable<void> next_wake(std::shared_ptr<ConnectState> state) {
    // park keeps the handler until the ticker or the completion calls it; with use_awaitable, a
    // non-zero error code would be thrown here.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<ConnectState> s) { s->park(std::move(handler)); }, asio::use_awaitable,
        std::move(state));
}

// Waits for the slot. Only the read loop could bring the ChannelConnected
// event that fills it, so once reading has ended the wait ends too.
asio::awaitable<ChannelClientResult> wait_for_slot(std::shared_ptr<ConnectState> state,
                                                   SharedPendingAcks pending_acks) {
    for (;;) {
        if (auto result = state->take()) co_return std::move(*result);
        const bool ended = co_await reading_has_ended(pending_acks);
        if (ended) {
            // The slot is checked again because the event could have filled it between the first
            // take and the end of reading; only after that is the wait a Connection error.
            if (auto result = state->take()) co_return std::move(*result);
            co_return Err(AdapterError::connection());
        }
        co_await next_wake(state);
    }
}

}  // namespace

json channel_connect_offer() {
    json protocol = json::object();
    protocol["type"] = "classic";
    protocol["version"] = 1u;
    json offer = json::object();
    offer["maxProtocols"] = 1u;
    offer["supportedProtocols"] = json::array({std::move(protocol)});
    return offer;
}

json connect_to_channel_payload(const std::string& channel_name) {
    json payload = json::object();
    payload["channelName"] = channel_name;
    payload["offer"] = channel_connect_offer();
    return payload;
}

ChannelConnector ChannelConnector::create(std::string channel_name, SharedConnection connection,
                                          SharedPendingAcks pending_acks, const asio::any_io_executor& executor) {
    return ChannelConnector{std::move(channel_name), std::move(connection), std::move(pending_acks),
                            AckFuture<ChannelClientResult>::create(executor)};
}

asio::awaitable<ChannelClientResult> ChannelConnector::connect_to_channel(std::string name) const {
    ChannelClient record(name);
    auto answer =
        co_await send_action_and_wait(connection, pending_acks, "connect-to-channel", connect_to_channel_payload(name));
    if (!answer) {
        // The error text is the runtime's reason as compact JSON, which is why kInternalNack
        // includes the quotes.
        if (answer.error().kind() == AdapterError::Kind::DispatchError && answer.error().text() == kInternalNack)
            co_return Err(AdapterError::channel_not_found());
        co_return Err(std::move(answer).error());
    }
    // Both identities are read from the same data object of the acknowledgement.
    const json data = json_member_or_null(*answer, "data");
    record.client_identity.assign_from_json(data);
    record.provider_identity.assign_from_json(data);
    TV_DEBUG(kChannelConnectorTarget, "Client {} connected to provider with endpoint id {}",
             record.client_identity.debug(), record.provider_identity.debug());
    co_return std::move(record);
}

asio::awaitable<ChannelClientResult> ChannelConnector::connect(bool wait) const {
    auto result = co_await connect_to_channel(channel_name);
    // Returns at once when not waiting, on success, or on any error other than ChannelNotFound.
    if (!wait || result.ok() || result.error().kind() != AdapterError::Kind::ChannelNotFound) co_return result;
    TV_INFO(kChannelConnectorTarget, "Waiting for channel provider to open...");
    // The first attempt's error is discarded; the result now comes only from the slot, which
    // handle_channel_connected or a replacing register_connector fills.
    co_return co_await wait_for_slot(ack.state(), pending_acks);
}

asio::awaitable<ChannelConnector> ChannelRegistry::register_connector(std::string provider_name) {
    // The connector's ticker outlives this call: the workers run it.
    const auto executor = async::Executor::workers_or(co_await asio::this_coro::executor);
    ChannelConnector connector =
        ChannelConnector::create(provider_name, connection, pending_acks, executor);

    std::optional<ChannelConnector> replaced;
    {
        auto pending = pending_connectors;
        auto guard = co_await pending->mutex.lock();
        // try_emplace inserts when the name is new; otherwise the old connector is moved out and
        // overwritten, and it is completed only after the lock's block ends.
        auto [it, inserted] = pending->state.try_emplace(std::move(provider_name), connector);
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = connector;
        }
    }
    // Nothing can fill the replaced connector's slot any more: a call still
    // waiting on it ends.
    if (replaced) replaced->ack.complete(Err(AdapterError::channel_not_found()));
    // The returned copy shares its slot with the stored one, so a caller's connect(true) sees what
    // handle_channel_connected completes.
    co_return connector;
}

asio::awaitable<void> handle_channel_connected(ChannelRegistry& registry, std::string channel_name) {
    auto pending = registry.pending_connectors;
    auto guard = co_await pending->mutex.lock();
    auto it = pending->state.find(channel_name);
    if (it == pending->state.end()) co_return;
    ChannelConnector connector = std::move(it->second);
    // Erasing before connecting means a second event for the same name finds nothing and returns.
    pending->state.erase(it);

    TV_INFO(kChannelConnectorTarget, "Channel '{}' opened. Attempting to connect.", connector.channel_name);
    auto result = co_await connector.connect_to_channel(connector.channel_name);
    // The outcome, success or error, fills the slot and ends the wait in wait_for_slot.
    connector.ack.complete(std::move(result));
}

}  // namespace tarvelo
