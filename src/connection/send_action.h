// Actions to the runtime: one JSON envelope {action, messageId, payload} per
// text frame, message ids drawn from a per-connection counter, and waiters
// for the acknowledgements that the read loop matches by id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/async_mutex.h"
#include "async/oneshot.h"
#include "async/unbounded_queue.h"
#include "base/result.h"
#include "connection/errors.h"
#include "connection/events.h"
#include "connection/websocket.h"

namespace tarvelo {

// A state shared between the adapter, its operations and the read task,
// behind its own asynchronous mutex: take `mutex` before touching `state`.
template <class T>
struct Locked {
    template <class... Args>
    explicit Locked(Args&&... args) : state(std::forward<Args>(args)...) {}

    async::AsyncMutex mutex;
    T state;
};

// The write side of the socket and the message-id counter; guarded by the
// connection-state lock.
struct ConnectionState {
    // Absent until connect stores the socket; never cleared afterwards.
    std::shared_ptr<WebSocketClient> sink;
    // The last id drawn; the first id drawn is 1.
    std::int64_t last_message_id = 0;
};

// What a waiter receives for its message id.
class AckOutcome {
public:
    enum class Kind : std::uint8_t { Success, Failure };

    // The acknowledgement's whole payload ("success" included).
    static AckOutcome success(nlohmann::json payload) { return AckOutcome(Kind::Success, std::move(payload)); }
    // The acknowledgement's "reason" (null when it had none).
    static AckOutcome failure(nlohmann::json reason) { return AckOutcome(Kind::Failure, std::move(reason)); }

    Kind kind() const noexcept { return kind_; }
    bool is_success() const noexcept { return kind_ == Kind::Success; }
    // The payload of Success or the reason of Failure.
    const nlohmann::json& value() const& noexcept { return value_; }
    nlohmann::json&& value() && noexcept { return std::move(value_); }

    friend bool operator==(const AckOutcome&, const AckOutcome&) = default;

private:
    AckOutcome(Kind kind, nlohmann::json value) : kind_(kind), value_(std::move(value)) {}
    Kind kind_;
    nlohmann::json value_;
};

// Waiters for acknowledgements and the sending end of the event queue;
// guarded by the pending-acknowledgement lock.
struct PendingAcks {
    explicit PendingAcks(async::QueueSender<AdapterEvent> sender) : event_sender(std::move(sender)) {}

    std::map<std::int64_t, async::oneshot::Sender<AckOutcome>> acks;
    async::QueueSender<AdapterEvent> event_sender;
    // Set by the read loop as it ends: no acknowledgement can come any more,
    // so a waiter registered afterwards is released at once.
    bool reading_ended = false;
};

using SharedConnection = std::shared_ptr<Locked<ConnectionState>>;
using SharedPendingAcks = std::shared_ptr<Locked<PendingAcks>>;

// Nothing, or the operation's error.
using SendResult = Result<std::monostate, AdapterError>;

// Log target of the "Sending: " line.
inline constexpr const char* kSendActionTarget = "tarvelo_adapter::send_action";

// Sends one action. Without `message_id` the next id is drawn; the
// connection-state lock is held from drawing the id until the frame has been
// written, so such frames go out in id order. Without a socket nothing is
// sent and the result is success. A failed write is DispatchError "failed
// sending on websocket".
boost::asio::awaitable<SendResult> send_action(SharedConnection connection, std::string action,
                                               nlohmann::json payload,
                                               std::optional<std::int64_t> message_id = std::nullopt);

// Draws an id, registers a waiter under it, sends, and hands the waiter back.
// On a failed send the waiter is dropped (its entry stays registered).
boost::asio::awaitable<Result<async::oneshot::Receiver<AckOutcome>, AdapterError>> send_action_with_ack(
    SharedConnection connection, SharedPendingAcks pending_acks, std::string action, nlohmann::json payload);

// Sends and waits for the acknowledgement: its payload on success;
// DispatchError with the reason's compact JSON on failure, or with "channel
// closed" when the waiter is released without an answer.
boost::asio::awaitable<Result<nlohmann::json, AdapterError>> send_action_and_wait(SharedConnection connection,
                                                                                  SharedPendingAcks pending_acks,
                                                                                  std::string action,
                                                                                  nlohmann::json payload);

// The frame's text for an action: compact, keys in ascending byte order.
std::string action_envelope_text(const std::string& action, std::int64_t message_id, const nlohmann::json& payload);

}  // namespace tarvelo
