/*
 * Sends actions to the runtime as JSON envelopes of action, messageId and payload, written to the
 * shared connection's sink while its mutex is held, so that sends never interleave. Message ids
 * come from incrementing last_message_id under the same lock. send_action_with_ack reserves an id,
 * registers a oneshot waiter under it in the pending-acks map, and only then sends, so that the
 * read loop's ack handler can find the waiter. send_action_and_wait awaits that waiter and turns
 * its outcome into a result.
 */
#include "connection/send_action.h"

#include "codec/json.h"
#include "log/logging.h"

namespace tarvelo {

namespace asio = boost::asio;
using json = nlohmann::json;

std::string action_envelope_text(const std::string& action, std::int64_t message_id, const json& payload) {
    json envelope = json::object();
    envelope["action"] = action;
    envelope["messageId"] = message_id;
    envelope["payload"] = payload;
    return compact_json(envelope);
}

asio::awaitable<SendResult> send_action(SharedConnection connection, std::string action, json payload,
                                        std::optional<std::int64_t> message_id) {
    auto guard = co_await connection->mutex.lock();
    ConnectionState& state = connection->state;

    std::int64_t id = 0;
    if (message_id) {
        id = *message_id;
    } else {
        // Pre-increment: starting from 0, the first id taken is 1.
        id = ++state.last_message_id;
    }

    // The text is only worth building when it is logged or sent.
    const bool log_it = log::enabled(log::Level::Debug, kSendActionTarget);
    std::string text;
    // Without a sink nothing is written and the result stays success.
    if (log_it || state.sink) text = action_envelope_text(action, id, payload);
    if (log_it) TV_DEBUG(kSendActionTarget, "Sending: {}", text);

    SendResult result = std::monostate{};
    if (state.sink) {
        const bool written = co_await state.sink->write_text(std::move(text));
        if (!written) result = Err(AdapterError::dispatch_error("failed sending on websocket"));
    }
    // Releases the lock and this call's reference to the connection before returning.
    guard.unlock();
    connection.reset();
    co_return result;
}

asio::awaitable<Result<async::oneshot::Receiver<AckOutcome>, AdapterError>> send_action_with_ack(
    SharedConnection connection, SharedPendingAcks pending_acks, std::string action, json payload) {
    std::int64_t id = 0;
    {
        auto guard = co_await connection->mutex.lock();
        // The id is reserved here and passed on explicitly, so send_action does not increment the
        // counter a second time.
        id = ++connection->state.last_message_id;
    }

    auto [sender, receiver] = async::oneshot::channel<AckOutcome>();
    {
        std::optional<async::oneshot::Sender<AckOutcome>> replaced;
        auto guard = co_await pending_acks->mutex.lock();
        auto& acks = pending_acks->state.acks;
        // Once the read loop has ended, the sender is dropped at the end of this block instead of
        // being stored.
        if (pending_acks->state.reading_ended) {
            // Nobody will answer: the receiver sees its channel closed.
            replaced.emplace(std::move(sender));
        } else if (auto it = acks.find(id); it != acks.end()) {
            // An older waiter under the same id sees its channel closed.
            replaced.emplace(std::move(it->second));
            it->second = std::move(sender);
        } else {
            acks.emplace(id, std::move(sender));
        }
        guard.unlock();
    }
    pending_acks.reset();

    // The waiter is registered before the write, so an ack that comes back right after the write
    // finds it.
    auto sent = co_await send_action(std::move(connection), std::move(action), std::move(payload), id);
    if (!sent) co_return Err(std::move(sent).error());
    co_return std::move(receiver);
}

asio::awaitable<Result<json, AdapterError>> send_action_and_wait(SharedConnection connection,
                                                                 SharedPendingAcks pending_acks, std::string action,
                                                                 json payload) {
    auto waiter = co_await send_action_with_ack(std::move(connection), std::move(pending_acks), std::move(action),
                                                std::move(payload));
    if (!waiter) co_return Err(std::move(waiter).error());

    auto outcome = co_await waiter->recv();
    // Happens when the sender was dropped, for example by the read loop's end steps.
    if (!outcome) co_return Err(AdapterError::dispatch_error("channel closed"));
    if (outcome->is_success()) co_return std::move(*outcome).value();
    // A failed outcome becomes a dispatch error whose text is the outcome's value as compact JSON.
    co_return Err(AdapterError::dispatch_error(compact_json(outcome->value())));
}

}  // namespace tarvelo
