/*
 * Reads frames from the runtime's WebSocket, turns each into text, parses it as JSON and
 * dispatches on its "action" string. Its handlers hand answers to acknowledgement waiters,
 * complete the authorization, answer an external authorization by writing a token file and sending
 * request-authorization, or queue adapter events. The waiter map, the event sender and the
 * reading-ended flag live in the pending-acks state and are touched only under its mutex. A
 * detached forward_shutdown coroutine turns changes of the shutdown watch into read interruptions.
 * When reading stops, the end steps queue AdapterDisconnected, release every waiter and fail an
 * authorization no handler completed.
 */
#include "connection/read_loop.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/debug_text.h"
#include "base/utf8.h"
#include "codec/json_debug.h"
#include "connection/endpoint_id.h"
#include "connection/events.h"
#include "log/logging.h"
#include "platform/files.h"

namespace tarvelo {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// A lasting null value, so that a message without a payload can still be bound to a const
// reference.
const json& null_json() {
    static const json null_value;
    return null_value;
}

// The member's text, empty when it is missing or not a string.
std::string text_member(const json& value, const char* key) {
    const json* m = json_member(value, key);
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Only a JSON boolean true counts; the string "true" or the number 1 gives false.
bool is_true(const json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// A JSON integer within the signed 64-bit range; fractions, exponents and
// larger integers are refused.
std::optional<std::int64_t> message_id_of(const json* value) {
    if (value == nullptr) return std::nullopt;
    // Non-negative integers parse as unsigned, so the bound is checked before the cast:
    // 9223372036854775807 passes, while 9223372036854775808 would wrap to a negative id and is
    // refused; -3 reaches the signed branch and a float such as 1.0 reaches neither.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

// The sender lives in the pending-acks state, so every caller holds that state's mutex.
void queue_event(PendingAcks& pending, AdapterEvent event) {
    // The receiving end is gone only while the adapter is being dropped.
    (void)pending.event_sender.push(std::move(event));
}

// The flag keeps the end steps of read_loop from failing an authorization that was already
// completed.
void complete_auth(ReadLoopShared& shared, AuthResult result) {
    shared.auth_state->complete(std::move(result));
    shared.auth_completed = true;
}

// ---- handlers ---------------------------------------------------------------

asio::awaitable<void> handle_ack(ReadLoopShared& shared, const json& message, const json& payload) {
    // Checking the level first avoids building the payload's debug text when nothing would log it.
    if (log::enabled(log::Level::Debug, kReadLoopTarget)) TV_DEBUG(kReadLoopTarget, "Ack Response {}", json_debug(payload));

    // The id is read from the message itself, not from its payload; a missing or non-integer
    // correlationId drops the ack unseen.
    const auto id = message_id_of(json_member(message, "correlationId"));
    if (!id) co_return;

    std::optional<async::oneshot::Sender<AckOutcome>> waiter;
    {
        // The waiter is taken out under the lock and answered after it is released; erasing it
        // means a second ack with the same id finds nothing.
        auto guard = co_await shared.pending_acks->mutex.lock();
        auto& acks = shared.pending_acks->state.acks;
        if (auto it = acks.find(*id); it != acks.end()) {
            waiter.emplace(std::move(it->second));
            acks.erase(it);
        }
    }
    if (!waiter) co_return;

    // For example {"success":false,"reason":"denied"} gives a failure carrying "denied"; with no
    // reason the failure carries null.
    AckOutcome outcome = is_true(json_member(payload, "success")) ? AckOutcome::success(payload)
                                                             : AckOutcome::failure(json_member_or_null(payload, "reason"));
    // A waiter that has gone away just misses its answer.
    (void)waiter->send(std::move(outcome));
}

asio::awaitable<void> handle_authorization_response(ReadLoopShared& shared, const json& payload) {
    TV_DEBUG(kReadLoopTarget, "Auth Response");
    if (is_true(json_member(payload, "success"))) {
        TV_DEBUG(kReadLoopTarget, "Adapter auth success");
        // AdapterConnected is queued before the authorization completes, so it is already in the
        // queue when connect's wait returns.
        auto guard = co_await shared.pending_acks->mutex.lock();
        queue_event(shared.pending_acks->state, AdapterEvent::AdapterConnected{});
        complete_auth(shared, std::monostate{});
    } else {
        TV_ERROR(kReadLoopTarget, "Adapter auth failed");
        // A failed authorization queues no event and takes no lock.
        complete_auth(shared, Err(AdapterError::authentication()));
    }
}

// Writes the token file and answers with request-authorization.
asio::awaitable<AuthResult> answer_external_authorization(ReadLoopShared& shared, const json& payload) {
    // All three members must be strings; the first one missing names itself, so a payload without
    // "token" fails with "external auth response missing/incorrect token property".
    std::string values[3];
    static constexpr const char* kKeys[3] = {"uuid", "token", "file"};
    for (int i = 0; i < 3; ++i) {
        const json* m = json_member(payload, kKeys[i]);
        if (m == nullptr || !m->is_string())
            co_return Err(AdapterError::unknown(std::string("external auth response missing/incorrect ") + kKeys[i] +
                                                " property"));
        values[i] = m->get<std::string>();
    }
    const std::string& uuid = values[0];
    const std::string& token = values[1];
    const std::string& file = values[2];

    // The file is written before the request is sent; if writing fails, the function returns early
    // and nothing is sent.
    if (auto written = write_token_file(file, token); !written) co_return Err(AdapterError::unknown(written.error()));

    json request = json::object();
    request["uuid"] = uuid;
    request["type"] = "file-token";
    // Taken from the NON_PERSISTENT bit: bits 0x1 give true, bits 0x6 give false.
    request["nonPersistent"] = shared.runtime_connect_options.non_persistent();
    TV_INFO(kReadLoopTarget, "Sending request-authorization message: {}", compact_json(request));

    // Without an explicit id the next message id is taken; a failed write becomes this result, and
    // success leaves the authorization open until authorization-response arrives.
    co_return co_await send_action(shared.connection, "request-authorization", std::move(request));
}

asio::awaitable<void> handle_external_authorization_response(ReadLoopShared& shared, const json& payload) {
    TV_DEBUG(kReadLoopTarget, "External Auth Response");
    auto answered = co_await answer_external_authorization(shared, payload);
    // Connect must not wait for an authorization that can no longer come.
    if (!answered) complete_auth(shared, Err(std::move(answered).error()));
}

asio::awaitable<void> handle_desktop_event(ReadLoopShared& shared, const json& payload) {
    // A missing topic or type reads as empty text, so it lands in the unknown-event branches and
    // is only logged.
    auto guard = co_await shared.pending_acks->mutex.lock();
    const std::string topic = text_member(payload, "topic");
    const std::string type = text_member(payload, "type");

    if (topic != "channel") {
        TV_DEBUG(kReadLoopTarget, "Unknown desktop event: {} {}", topic, type);
        co_return;
    }
    if (type == "connected") {
        queue_event(shared.pending_acks->state,
                    AdapterEvent::ChannelConnected{text_member(payload, "channelName"), EndpointId::from_json(payload)});
    } else if (type == "disconnected") {
        queue_event(shared.pending_acks->state, AdapterEvent::ChannelDisconnected{text_member(payload, "channelName"),
                                                                                  EndpointId::from_json(payload)});
    } else if (type == "client-disconnected") {
        queue_event(shared.pending_acks->state, AdapterEvent::ProviderClientDisconnected{
                                                    text_member(payload, "channelName"), EndpointId::from_json(payload)});
    } else {
        TV_DEBUG(kReadLoopTarget, "Unknown channel desktop event: {} {}", topic, type);
    }
}

asio::awaitable<void> handle_channel_message(ReadLoopShared& shared, const json& payload) {
    // The message is dropped unlogged unless providerIdentity.channelName is a string; a missing
    // channelId or action becomes empty text, and a missing payload or ackToSender becomes null.
    auto guard = co_await shared.pending_acks->mutex.lock();
    const json* provider = json_member(payload, "providerIdentity");
    const json* channel_name = provider != nullptr ? json_member(*provider, "channelName") : nullptr;
    if (channel_name == nullptr || !channel_name->is_string()) co_return;

    AdapterEvent::InternalChannelMessage event{
        EndpointId::from_json(json_member_or_null(payload, "senderIdentity")),
        channel_name->get<std::string>(),
        text_member(*provider, "channelId"),
        text_member(payload, "action"),
        json_member_or_null(payload, "payload"),
        json_member_or_null(payload, "ackToSender"),
    };
    queue_event(shared.pending_acks->state, std::move(event));
}

asio::awaitable<void> handle_channel_connection(ReadLoopShared& shared, const json& payload) {
    auto guard = co_await shared.pending_acks->mutex.lock();
    EndpointId provider = EndpointId::from_json(json_member_or_null(payload, "providerIdentity"));
    // Copied before the provider identity is moved into the event.
    std::string channel_name = provider.channel_name;
    AdapterEvent::InternalProviderClientConnected event{
        std::move(channel_name),
        EndpointId::from_json(json_member_or_null(payload, "clientIdentity")),
        std::move(provider),
        json_member_or_null(payload, "ackToSender"),
    };
    queue_event(shared.pending_acks->state, std::move(event));
}

// Interrupts the loop's read whenever the shutdown value changes, and once
// more when its sender goes. Holds no reference to the stream, so that it
// never keeps the socket beyond the loop; it ends once it has passed on a
// true, or with the sender.
asio::awaitable<void> forward_shutdown(async::watch::Receiver<bool> shutdown, std::weak_ptr<WebSocketClient> stream) {
    // For example, a change to false interrupts the read and loops, a change to true interrupts
    // and returns, and a dropped sender makes changed() false, so it interrupts one last time and
    // returns.
    for (;;) {
        const bool changed = co_await shutdown.changed();
        const bool stop = !changed || shutdown.borrow_and_update();
        // Once read_loop has reset its stream the lock fails, and the coroutine returns without
        // interrupting.
        auto alive = stream.lock();
        if (!alive) co_return;
        alive->interrupt_reads();
        if (stop) co_return;
    }
}

}  // namespace

// A failure found by replace_file_privately is reported with its display text; no failure means
// success.
Result<std::monostate, std::string> write_token_file(const std::string& path, const std::string& token) {
    // Other users must not read the token, and a link planted at the path
    // must not redirect it.
    if (auto failed = platform::replace_file_privately(path, token.data(), token.size()))
        return Err("Unable to write token file: " + failed->display());
    return std::monostate{};
}

Result<std::string, JsonParseError> frame_text(Frame frame) {
    const auto as_utf8 = [](const std::vector<std::uint8_t>& bytes) -> Result<std::string, JsonParseError> {
        std::string text(bytes.begin(), bytes.end());
        // For example the bytes 'a', 'b', 0xFF give valid_up_to 2 and so the 1-based position 3.
        if (const auto fault = utf8::validate(text)) {
            // Located at the first byte that cannot start or continue a
            // character, as a JSON reader of bytes would report it.
            return Err(json_error_at("invalid unicode code point", text, fault->valid_up_to + 1));
        }
        return text;
    };
    return std::visit(
        [&](auto&& f) -> Result<std::string, JsonParseError> {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, TextFrame>) {
                return std::move(f.text);
            } else if constexpr (std::is_same_v<F, BinaryFrame> || std::is_same_v<F, PingFrame> ||
                                 std::is_same_v<F, PongFrame>) {
                return as_utf8(f.bytes);
            } else if constexpr (std::is_same_v<F, CloseFrame>) {
                // A close reason goes through the same UTF-8 check as binary data.
                return as_utf8(std::vector<std::uint8_t>(f.reason.begin(), f.reason.end()));
            } else {
                // Reached only by EndOfStream and ReadError, which read_loop handles before
                // calling.
                return std::string();
            }
        },
        std::move(frame));
}

asio::awaitable<void> handle_runtime_message(ReadLoopShared& shared, std::string text) {
    auto parsed = parse_runtime_json(text);
    // A message that is not JSON is logged and dropped; the loop goes on.
    if (!parsed) {
        TV_ERROR(kReadLoopTarget, "Error parsing message Some({})", parsed.error().debug());
        co_return;
    }
    const json& message = *parsed;
    const json* action_member = json_member(message, "action");
    // A message without a string action is dropped without a warning, unlike an unknown action.
    if (action_member == nullptr || !action_member->is_string()) co_return;
    const auto& action = action_member->get_ref<const std::string&>();
    const json* payload_member = json_member(message, "payload");
    const json& payload = payload_member != nullptr ? *payload_member : null_json();

    // Action names must match exactly.
    if (action == "ack") {
        co_await handle_ack(shared, message, payload);
    } else if (action == "authorization-response") {
        co_await handle_authorization_response(shared, payload);
    } else if (action == "external-authorization-response") {
        co_await handle_external_authorization_response(shared, payload);
    } else if (action == "process-desktop-event") {
        co_await handle_desktop_event(shared, payload);
    } else if (action == "process-channel-message") {
        co_await handle_channel_message(shared, payload);
    } else if (action == "process-channel-connection") {
        co_await handle_channel_connection(shared, payload);
    } else {
        TV_WARN(kReadLoopTarget, "Unknown message type: {} - {}", quoted(action), json_debug(message));
    }
}

asio::awaitable<void> read_loop(std::shared_ptr<WebSocketClient> stream, async::watch::Receiver<bool> shutdown,
                                SharedConnection connection, std::shared_ptr<AuthState> auth_state,
                                SharedPendingAcks pending_acks, RuntimeConnectOptions runtime_connect_options) {
    // pending_acks is copied rather than moved, because the end steps still need it.
    ReadLoopShared shared{std::move(connection), std::move(auth_state), pending_acks, runtime_connect_options};

    // The shutdown watch reaches the loop as an interruption of its read, so
    // that waiting for a frame takes one parked wait and nothing per frame.
    // It only observes the watch: whether a receiving end is left is still
    // whether this loop runs.
    asio::co_spawn(stream->executor(), forward_shutdown(shutdown.observer(), stream), asio::detached);

    for (;;) {
        std::optional<Frame> next;
        try {
            // Gives no frame when forward_shutdown interrupts the read; a thrown error ends the
            // loop.
            next = co_await stream->read_or_interruption();
        } catch (const std::exception& e) {
            TV_ERROR(kReadLoopTarget, "Could not read ws message: Other({})", quoted(std::string_view(e.what())));
            break;
        }

        if (!next) {
            // Interrupted: the value changed, or its sender is gone and
            // nobody can ask again. The value is marked seen.
            if (!shutdown.has_sender() || shutdown.borrow_and_update()) break;
            continue;
        }

        Frame& frame = *next;
        // The end of the stream and a read error both stop the loop.
        if (std::holds_alternative<EndOfStream>(frame)) {
            TV_ERROR(kReadLoopTarget, "Received 'None' on the ws stream");
            break;
        }
        if (const auto* error = std::get_if<ReadError>(&frame)) {
            TV_ERROR(kReadLoopTarget, "Could not read ws message: {}", error->debug);
            break;
        }

        auto text = frame_text(std::move(frame));
        // A frame whose bytes are not UTF-8 is logged and skipped.
        if (!text) {
            TV_ERROR(kReadLoopTarget, "Error parsing message Some({})", text.error().debug());
            continue;
        }
        try {
            co_await handle_runtime_message(shared, std::move(*text));
        } catch (const std::exception& e) {
            // Out of memory or a broken invariant: this message is lost, the
            // connection goes on.
            TV_ERROR(kReadLoopTarget, "Could not handle message: {}", e.what());
        }
    }

    // End steps.
    TV_INFO(kReadLoopTarget, "Adapter Reading Thread Stopped");
    // Dropping the stream here lets forward_shutdown's weak reference expire, so the socket is not
    // held by it.
    stream.reset();
    std::map<std::int64_t, async::oneshot::Sender<AckOutcome>> released;
    {
        // AdapterDisconnected is queued and reading_ended is set under one lock, so
        // send_action_with_ack either registers before the swap and is released here, or sees the
        // flag and closes its waiter at once.
        auto guard = co_await pending_acks->mutex.lock();
        auto& state = pending_acks->state;
        queue_event(state, AdapterEvent::AdapterDisconnected{});
        state.reading_ended = true;
        released.swap(state.acks);
    }
    // Dropping the senders tells every waiter that no answer will come.
    released.clear();
    // Also reached when an external authorization was answered but no authorization-response
    // followed.
    if (!shared.auth_completed) shared.auth_state->complete(Err(AdapterError::connection()));
}

}  // namespace tarvelo
