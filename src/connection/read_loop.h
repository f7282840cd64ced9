// The only reader of the runtime's WebSocket: routes every message by its
// action to the acknowledgement waiters, the authorization exchange and the
// event queue, until the socket ends or the adapter asks it to stop.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/watch.h"
#include "base/result.h"
#include "codec/json.h"
#include "connection/ack_future.h"
#include "connection/errors.h"
#include "connection/options.h"
#include "connection/send_action.h"
#include "connection/websocket.h"

namespace tarvelo {

inline constexpr const char* kReadLoopTarget = "tarvelo_adapter::adapter_read_loop";

// The authorization's outcome as connect waits for it.
using AuthResult = Result<std::monostate, AdapterError>;
using AuthState = AckState<AuthResult>;

// What the message handlers work on.
struct ReadLoopShared {
    SharedConnection connection;
    std::shared_ptr<AuthState> auth_state;
    SharedPendingAcks pending_acks;
    RuntimeConnectOptions runtime_connect_options;
    // Set once a handler has completed the authorization; the end steps
    // fail it with Connection otherwise.
    bool auth_completed = false;
};

// The text of a frame: a text frame's text, a binary, ping or pong frame's
// bytes when they are UTF-8, a close frame's reason. Bytes that are not UTF-8
// give the error that a text that is not JSON would. Only for the frame kinds
// that carry data (not EndOfStream or ReadError).
Result<std::string, JsonParseError> frame_text(Frame frame);

// Parses one message and runs its handler; every failure is logged or fed
// into the authorization, never thrown. `shared` must outlive the call.
boost::asio::awaitable<void> handle_runtime_message(ReadLoopShared& shared, std::string text);

// Reads until the stream ends or fails, or the shutdown value becomes true
// (or its sender goes away). Then logs "Adapter Reading Thread Stopped",
// queues AdapterDisconnected, releases every acknowledgement waiter (they see
// their channel closed) and fails an authorization still outstanding with
// Connection.
boost::asio::awaitable<void> read_loop(std::shared_ptr<WebSocketClient> stream, async::watch::Receiver<bool> shutdown,
                                       SharedConnection connection, std::shared_ptr<AuthState> auth_state,
                                       SharedPendingAcks pending_acks, RuntimeConnectOptions runtime_connect_options);

// Makes the file at `path` hold exactly the token's bytes, readable by the
// user alone; the file is replaced whole, a link at `path` is replaced
// rather than followed, and the folder is not created. On failure the text
// "Unable to write token file: " and the system's error.
Result<std::monostate, std::string> write_token_file(const std::string& path, const std::string& token);

}  // namespace tarvelo
