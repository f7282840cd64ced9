#include "adapter/adapter.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/executor.h"
#include "async/step_executor.h"
#include "base/utf8.h"
#include "codec/ws_url.h"
#include "connection/ack_future.h"
#include "log/logging.h"

#include "async/coroutine_diagnostics.h"

namespace tarvelo {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Length of the UTF-8 sequence that ends `text` if it encodes White_Space;
// 0 otherwise (an ill-formed ending included).
std::size_t trailing_white_space_length(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && utf8::is_continuation(static_cast<unsigned char>(text[start])))
        --start;
    const utf8::Decoded last = utf8::decode_lax(text, start);
    const bool whole = last.valid && start + last.length == text.size();
    return whole && utf8::is_white_space(last.code_point) ? last.length : 0;
}

// The connect span, entered for each resumption of connect on the thread that
// runs it and left while connect waits: time.busy is the time connect runs.
class ConnectSpan final : public async::StepObserver {
public:
    void step_started() noexcept override { span.enter(); }
    void step_ended() noexcept override { span.exit(); }
    log::Span span{log::Level::Info, kAdapterTarget, "connect"};
};

json authorization_payload(const std::string& uuid) {
    json payload = json::object();
    payload["authorizationToken"] = nullptr;
    payload["client"] = json{{"type", "vorn"}, {"version", "0.0.1"}};
    // Always this value, not the process id: the runtime only checks that
    // one is there.
    payload["pid"] = 1234;
    payload["type"] = "file-token";
    payload["uuid"] = uuid;
    return payload;
}

json subscription(const char* type) { return json{{"topic", "channel"}, {"type", type}}; }

}  // namespace

std::string prepare_arguments(std::string_view host_arguments) {
    std::string prepared = "--noerrdialogs ";
    prepared += host_arguments;
    while (const auto n = trailing_white_space_length(prepared)) prepared.resize(prepared.size() - n);
    return prepared;
}

TarveloAdapter::TarveloAdapter(const RuntimeOptions& host_options)
    : TarveloAdapter(host_options, async::UnboundedQueue<AdapterEvent>::create()) {}

TarveloAdapter::TarveloAdapter(const RuntimeOptions& host_options, EventQueue queue)
    : options(host_options),
      connection(std::make_shared<Locked<ConnectionState>>()),
      pending_acks(std::make_shared<Locked<PendingAcks>>(std::move(queue.first))),
      desktop{connection, pending_acks},
      channels(connection, pending_acks),
      event_receiver(std::move(queue.second)),
      reader_lock(std::make_shared<async::AsyncMutex>()) {
    options.arguments = prepare_arguments(host_options.arguments);
}

asio::awaitable<ConnectResult> TarveloAdapter::connect(ConnectLimits limits) {
    const auto here = co_await asio::this_coro::executor;
    // The socket and the authorization's ticker serve the whole connection:
    // the workers run them, not this call's own executor.
    const auto workers = async::Executor::workers_or(here);
    auto span = std::make_shared<ConnectSpan>();
    // Boxed: co_spawn hands a default value along with an exception. The span
    // closes inside the last step, on the thread that runs it, whether or not
    // this coroutine then resumes inline there.
    auto boxed = [](std::shared_ptr<ConnectSpan> span,
                    asio::awaitable<ConnectResult> steps) -> asio::awaitable<std::optional<ConnectResult>> {
        struct Close {
            log::Span& span;
            ~Close() { span.close(); }
        } close{span->span};
        co_return co_await std::move(steps);
    };
    auto result = co_await asio::co_spawn(async::StepExecutor(here, span), boxed(span, connect_steps(workers, limits)),
                                          asio::use_awaitable);
    co_return std::move(*result);
}

asio::awaitable<ConnectResult> TarveloAdapter::connect_steps(asio::any_io_executor workers, ConnectLimits limits) {
    TV_INFO(kAdapterTarget, "TarveloAdapter::connect({})", options.debug());

    auto port = co_await determine_port(options);
    if (!port) co_return Err(ConnectError(std::move(port).error()));
    TV_INFO(kAdapterTarget, "Determined port to connect to runtime: {}", *port);

    auto url = parse_ws_url(options.host, *port);
    if (!url) co_return Err(ConnectError(AdapterError::url(url.error())));

    auto opened = co_await WebSocketClient::connect(workers, *url, limits.handshake);
    if (!opened) {
        if (opened.error() == ConnectFailure::HandshakeTimedOut)
            TV_ERROR(kAdapterTarget, "The runtime did not answer the WebSocket opening handshake within {} ms",
                     limits.handshake.count());
        co_return Err(ConnectError(AdapterError::connection()));
    }
    std::shared_ptr<WebSocketClient> socket = std::move(*opened);
    stream = socket;
    TV_INFO(kAdapterTarget, "Initialised connection to the Tarvelo runtime at {} ", url->href);

    {
        auto guard = co_await connection->mutex.lock();
        connection->state.sink = socket;
    }

    auto auth = AckFuture<AuthResult>::create(workers);
    auto [shutdown_tx, shutdown_rx] = async::watch::channel(false);
    // A sender stored before is released here, which closes its watch.
    shutdown_sender = std::move(shutdown_tx);
    // On the socket's strand, where its reads are awaited in place, and
    // where the workers run it for the whole connection.
    asio::co_spawn(socket->executor(),
                   read_task(std::move(shutdown_rx), reader_lock, socket, connection, auth.state(), pending_acks,
                             options.runtime_connect_options),
                   asio::detached);
    socket.reset();

    const auto authorization_deadline = std::chrono::steady_clock::now() + limits.authorization;
    auto sent = co_await send_action(connection, "request-external-authorization", authorization_payload(options.uuid));
    if (!sent) co_return Err(ConnectError(AdapterError::authentication()));

    // Looked at again at every tick of the future's ticker, each of them a
    // resumption that enters the span.
    std::optional<AuthResult> authorized;
    for (;;) {
        authorized = auth.state()->take();
        if (authorized) break;
        if (std::chrono::steady_clock::now() >= authorization_deadline) {
            TV_ERROR(kAdapterTarget, "The runtime did not complete the authorization within {} ms",
                     limits.authorization.count());
            co_return Err(ConnectError(AdapterError::connection()));
        }
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [](auto handler, std::shared_ptr<AuthState> state) { state->park(std::move(handler)); },
            asio::use_awaitable, auth.state());
    }
    if (!*authorized) co_return Err(ConnectError(std::move(*authorized).error()));

    auto disconnected =
        co_await send_action(channels.connection, "subscribe-to-desktop-event", subscription("disconnected"));
    if (!disconnected) co_return Err(ConnectError(std::move(disconnected).error()));
    auto connected = co_await send_action(channels.connection, "subscribe-to-desktop-event", subscription("connected"));
    if (!connected) co_return Err(ConnectError(std::move(connected).error()));
    co_return std::monostate{};
}

void TarveloAdapter::ask_read_loop_to_stop() {
    if (!shutdown_sender) return;
    (void)shutdown_sender->send(true);
    // Disconnect is under way: a write waiting for a runtime that no longer
    // reads would keep it out of the adapter lock for ever, and could hold
    // up the read loop itself (its own sends queue behind it).
    if (stream) stream->stop_waiting_for_room();
}

asio::awaitable<void> TarveloAdapter::disconnect() {
    if (!shutdown_sender) co_return;
    // Without a receiver the loop has ended already and nothing is set.
    if (shutdown_sender->has_receivers()) (void)shutdown_sender->send(true);
    auto guard = co_await reader_lock->lock();
}

// ---- channels and desktop: the registry and the desktop handles do the work
// (plain calls that hand back their coroutine, so no frame of its own).

asio::awaitable<Result<std::string, AdapterError>> TarveloAdapter::create_provider(std::string provider_name) {
    return channels.create_provider(std::move(provider_name));
}

asio::awaitable<AckReceiverResult> TarveloAdapter::client_dispatch(std::string client_id, std::string payload_json,
                                                                   std::string topic, bool is_null) {
    return channels.client_dispatch(std::move(client_id), std::move(payload_json), std::move(topic), is_null);
}

asio::awaitable<AckReceiverResult> TarveloAdapter::client_dispatch_to_endpoint(EndpointId destination,
                                                                               std::string source, std::string topic,
                                                                               json payload) {
    return channels.client_dispatch_to_endpoint(std::move(destination), std::move(source), std::move(topic),
                                                std::move(payload));
}

asio::awaitable<ChannelConnector> TarveloAdapter::register_connector(std::string provider_name) {
    return channels.register_connector(std::move(provider_name));
}

asio::awaitable<SendResult> TarveloAdapter::disconnect_from_provider(std::string client_id) {
    return channels.disconnect_from_provider(std::move(client_id));
}

asio::awaitable<Result<std::string, AdapterError>> TarveloAdapter::get_version() { return desktop.get_version(); }

asio::awaitable<Result<json, AdapterError>> TarveloAdapter::launch_manifest(std::string manifest_url,
                                                                           std::optional<KzlOptions> kzl_options) {
    return desktop.launch_manifest(std::move(manifest_url), std::move(kzl_options));
}

asio::awaitable<std::vector<AdapterEvent>> process_channel_events(TarveloAdapter& adapter) {
    std::vector<AdapterEvent> queued;
    while (auto event = adapter.event_receiver.try_pop()) queued.push_back(std::move(*event));
    auto mapped = co_await map_channel_events(adapter.channels, std::move(queued));
    co_return mapped;
}

asio::awaitable<void> read_task(async::watch::Receiver<bool> shutdown, std::shared_ptr<async::AsyncMutex> reader_lock,
                                std::shared_ptr<WebSocketClient> stream, SharedConnection connection,
                                std::shared_ptr<AuthState> auth_state, SharedPendingAcks pending_acks,
                                RuntimeConnectOptions runtime_connect_options) {
    auto guard = co_await reader_lock->lock();
    co_await read_loop(std::move(stream), std::move(shutdown), std::move(connection), std::move(auth_state),
                       std::move(pending_acks), runtime_connect_options);
}

}  // namespace tarvelo
