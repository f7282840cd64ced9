// The adapter object: one per connection to the runtime. It owns the
// options, the shared connection state and acknowledgement table, the
// handles of the desktop and channel operations, the receiving end of the
// event queue and what stops the read loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapter/desktop.h"
#include "async/async_mutex.h"
#include "async/unbounded_queue.h"
#include "async/watch.h"
#include "base/result.h"
#include "channels/registry.h"
#include "connection/errors.h"
#include "connection/events.h"
#include "connection/options.h"
#include "connection/read_loop.h"
#include "connection/send_action.h"
#include "connection/websocket.h"
#include "launch/port_choice.h"

namespace tarvelo {

inline constexpr const char* kAdapterTarget = "tarvelo_adapter::adapter";

// Why connect failed: an AdapterError, or the port choice's own failure,
// whose text reaches the host without the connect export's prefix.
using ConnectError = std::variant<AdapterError, PortError>;
using ConnectResult = Result<std::monostate, ConnectError>;

// How long connect waits for the runtime. The defaults are the product's;
// nothing else that waits for the runtime has a limit.
struct ConnectLimits {
    // The WebSocket opening handshake, once the TCP connection stands.
    std::chrono::milliseconds handshake = kHandshakeLimit;
    // From sending request-external-authorization to the authorization's end:
    // long enough for a runtime that is still starting.
    std::chrono::milliseconds authorization{60'000};
};

// "--noerrdialogs " followed by the host's arguments, with trailing Unicode
// White_Space removed (nothing at the start or inside).
std::string prepare_arguments(std::string_view host_arguments);

class TarveloAdapter {
public:
    // Copies the options (preparing `arguments`) and builds the shared
    // states; no I/O.
    explicit TarveloAdapter(const RuntimeOptions& host_options);
    TarveloAdapter(const TarveloAdapter&) = delete;
    TarveloAdapter& operator=(const TarveloAdapter&) = delete;

    // Chooses the port, opens the WebSocket, starts the read task, carries
    // out the authorization and subscribes to channel connections and
    // disconnections; the handshake and the authorization fail with
    // Connection once they take longer than `limits` allow. Runs on the
    // connection's executor; call it once.
    boost::asio::awaitable<ConnectResult> connect(ConnectLimits limits = {});

    // Asks the read loop to stop and waits until the read task has ended.
    // Sends nothing. Returns at once when connect never started the loop or
    // the loop has already ended.
    boost::asio::awaitable<void> disconnect();

    // Sets the stop value that disconnect sets, without waiting. Safe without
    // the adapter lock once connect has returned (connect alone stores the
    // sender; setting the value locks inside the watch): disconnect calls it
    // before it queues for the lock, so that an operation that holds the
    // lock while it waits for an answer from a runtime that never answers
    // gets its waiter released when the loop ends, and lets the lock go.
    // A write waiting for room on the socket fails too, and so does every
    // later one that finds the socket full
    // (WebSocketClient::stop_waiting_for_room).
    void ask_read_loop_to_stop();

    // ---- channels and desktop: each runs under the adapter lock, and does
    // what the ChannelRegistry or Desktop member of the same name does.
    boost::asio::awaitable<Result<std::string, AdapterError>> create_provider(std::string provider_name);
    boost::asio::awaitable<AckReceiverResult> client_dispatch(std::string client_id, std::string payload_json,
                                                              std::string topic, bool is_null);
    boost::asio::awaitable<AckReceiverResult> client_dispatch_to_endpoint(EndpointId destination, std::string source,
                                                                          std::string topic, nlohmann::json payload);
    boost::asio::awaitable<ChannelConnector> register_connector(std::string provider_name);
    boost::asio::awaitable<SendResult> disconnect_from_provider(std::string client_id);
    boost::asio::awaitable<Result<std::string, AdapterError>> get_version();
    boost::asio::awaitable<Result<nlohmann::json, AdapterError>> launch_manifest(
        std::string manifest_url, std::optional<KzlOptions> kzl_options);

    RuntimeOptions options;
    SharedConnection connection;
    SharedPendingAcks pending_acks;
    Desktop desktop;
    ChannelRegistry channels;
    async::QueueReceiver<AdapterEvent> event_receiver;
    // Absent until connect; setting it to true stops the read loop.
    std::optional<async::watch::Sender<bool>> shutdown_sender;
    // Held by the read task for as long as the read loop runs.
    std::shared_ptr<async::AsyncMutex> reader_lock;
    // The socket, once connect has opened it; read without the adapter lock
    // by ask_read_loop_to_stop.
    std::shared_ptr<WebSocketClient> stream;

private:
    // connect's steps, inside its span; long-lived tasks go to `workers`.
    boost::asio::awaitable<ConnectResult> connect_steps(boost::asio::any_io_executor workers, ConnectLimits limits);

    using EventQueue = std::pair<async::QueueSender<AdapterEvent>, async::QueueReceiver<AdapterEvent>>;
    TarveloAdapter(const RuntimeOptions& host_options, EventQueue queue);
};

// Takes every event queued at this moment and maps each to exactly one event,
// in queue order (map_channel_events). Run it under the adapter lock.
boost::asio::awaitable<std::vector<AdapterEvent>> process_channel_events(TarveloAdapter& adapter);

// Holds `reader_lock` while the read loop runs; released however the task
// ends, also when the executor drops it.
boost::asio::awaitable<void> read_task(async::watch::Receiver<bool> shutdown,
                                       std::shared_ptr<async::AsyncMutex> reader_lock,
                                       std::shared_ptr<WebSocketClient> stream, SharedConnection connection,
                                       std::shared_ptr<AuthState> auth_state, SharedPendingAcks pending_acks,
                                       RuntimeConnectOptions runtime_connect_options);

}  // namespace tarvelo
