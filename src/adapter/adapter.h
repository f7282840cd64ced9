// The adapter object: one per connection to the runtime. It owns the
// options, the shared connection state and acknowledgement table, the
// handles of the desktop and channel operations, the receiving end of the
// event queue and what stops the read loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "adapter/adapter_error.h"
#include "adapter/adapter_event.h"
#include "adapter/adapter_read_loop.h"
#include "adapter/options.h"
#include "adapter/runtime_connection.h"
#include "adapter/send_action.h"
#include "adapter/websocket.h"
#include "support/async/async_mutex.h"
#include "support/async/unbounded_queue.h"
#include "support/async/watch.h"
#include "support/result.h"

namespace tarvelo {

inline constexpr const char* kAdapterTarget = "tarvelo_adapter::adapter";

// The handles through which the desktop operations send.
struct Desktop {
    SharedConnection connection;
    SharedPendingAcks pending_acks;
};

// Providers, clients and pending connectors of one adapter. For now only its
// handles to the two shared states, through which connect subscribes.
class ChannelRegistry {
public:
    ChannelRegistry(SharedConnection connection_handle, SharedPendingAcks pending_acks_handle)
        : connection(std::move(connection_handle)), pending_acks(std::move(pending_acks_handle)) {}

    SharedConnection connection;
    SharedPendingAcks pending_acks;
};

// Why connect failed: an AdapterError, or the port choice's own failure,
// whose text reaches the host without the connect export's prefix.
using ConnectError = std::variant<AdapterError, PortError>;
using ConnectResult = Result<std::monostate, ConnectError>;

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
    // disconnections. Runs on the connection's runtime; call it once.
    boost::asio::awaitable<ConnectResult> connect();

    // Asks the read loop to stop and waits until the read task has ended.
    // Sends nothing. Returns at once when connect never started the loop or
    // the loop has already ended.
    boost::asio::awaitable<void> disconnect();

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

private:
    using EventQueue = std::pair<async::QueueSender<AdapterEvent>, async::QueueReceiver<AdapterEvent>>;
    TarveloAdapter(const RuntimeOptions& host_options, EventQueue queue);
};

// Holds `reader_lock` while the read loop runs; released however the task
// ends, also when the runtime drops it.
boost::asio::awaitable<void> read_task(async::watch::Receiver<bool> shutdown,
                                       std::shared_ptr<async::AsyncMutex> reader_lock,
                                       std::shared_ptr<WebSocketClient> stream, SharedConnection connection,
                                       std::shared_ptr<AuthState> auth_state, SharedPendingAcks pending_acks,
                                       RuntimeConnectOptions runtime_connect_options);

}  // namespace tarvelo
