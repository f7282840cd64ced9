// A scriptable stand-in for the runtime's side of the WebSocket: a server on
// 127.0.0.1 with its own thread, for tests and for the stand_in_runtime tool.
//
// Messages it sends: {"action": "...", "payload": {...}}; acknowledgements
// {"action": "ack", "correlationId": <messageId>, "payload": {...}}.
//
// Every text or binary frame it receives is recorded, in arrival order, with
// the number of the connection (1, 2, ... in order of acceptance). For each
// text frame that is a JSON object with a string "action" it then answers, in
// this order of precedence:
//   1. the handler, if one is set and returns a reply;
//   2. "request-external-authorization": "external-authorization-response"
//      with {uuid (the request's), token, file};
//      "request-authorization": "authorization-response" {success};
//      neither when authorization is Silent;
//   3. an acknowledgement rule for the action: an "ack" carrying the frame's
//      "messageId" and the configured payload.
// Replies and scripted sends of one connection go out one at a time, in the
// order they were asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvelo::testing {

using json = nlohmann::json;

enum class Authorization { Accept, Refuse, Silent };

struct ReceivedFrame {
    std::size_t connection = 0;
    bool binary = false;
    std::string text;
};

// The opening handshake as the server saw it.
struct UpgradeRequest {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
};

// Generous: a failing test should fail, not hang, but never because a
// machine was slow.
inline constexpr std::chrono::milliseconds kDefaultWait{30000};

class StandInRuntime {
public:
    using Handler = std::function<std::optional<json>(const json& frame)>;
    using FrameObserver = std::function<void(const ReceivedFrame&)>;

    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;  // 0: an ephemeral port
    };

    // Listens at once; throws std::runtime_error when it cannot.
    StandInRuntime();
    explicit StandInRuntime(Options options);
    ~StandInRuntime();
    StandInRuntime(const StandInRuntime&) = delete;
    StandInRuntime& operator=(const StandInRuntime&) = delete;

    std::uint16_t port() const;

    // ---- script (takes effect for frames received afterwards)
    void set_authorization(Authorization authorization);
    void set_token(std::string token);
    std::string token() const;
    // Default: a fresh path in the temporary folder.
    void set_token_file(std::string path);
    std::string token_file() const;
    // Acknowledge every frame with this action with `payload`.
    void set_ack(std::string action, json payload);
    void clear_acks();
    void set_handler(Handler handler);
    // Called on the server's thread for every recorded frame; must not block
    // on the server (no wait_for_* inside).
    void set_frame_observer(FrameObserver observer);
    // Answer every later opening handshake with HTTP 403 instead.
    void set_reject_handshakes(bool reject);
    // Accept later connections but never answer their opening handshake:
    // nothing is sent and the socket stays open.
    void set_silent_handshakes(bool silent);
    // Answer later opening handshakes only after this long.
    void set_handshake_delay(std::chrono::milliseconds delay);
    // Close the listening sockets: later connects are refused.
    void refuse_connections();
    // Reading stops, on every connection, once one more frame has been
    // received and answered (with an action, the next text frame that is a
    // JSON object with that "action"); the peer's writes then fill the
    // socket.
    void stop_reading_after_next_frame(std::optional<std::string> action = std::nullopt);
    void resume_reading();
    // Bytes that have arrived on the connection's socket and wait to be read.
    std::size_t unread_bytes(std::size_t connection = 0) const;
    // Listens on another port whose connections get a receive buffer of
    // about `bytes`: set on the listening socket, so that the window the
    // handshake offers is already the small one. A peer's large frame then
    // soon waits for room once reading stops. Its connections are numbered
    // and scripted with all the others; returns the port.
    std::uint16_t listen_with_receive_buffer(int bytes);

    // ---- recording (thread-safe)
    std::vector<ReceivedFrame> frames() const;
    std::vector<std::string> texts() const;
    std::vector<std::string> texts(std::size_t connection) const;
    // True once at least `count` frames have been recorded in total; false
    // after `timeout`.
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;
    // Connections that completed the opening handshake.
    std::size_t connection_count() const;
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = kDefaultWait) const;
    // True once the connection's socket has ended on the server's side.
    bool wait_for_disconnect(std::size_t connection, std::chrono::milliseconds timeout = kDefaultWait) const;
    std::optional<UpgradeRequest> upgrade_request(std::size_t connection) const;
    // Payloads of the pong frames received, in order.
    std::vector<std::string> pongs(std::size_t connection) const;
    // Whether the client's socket of the connection is still open in any
    // process of this machine, the client's end of TCP having ended or not
    // (a socket whose TCP connection has fully closed no longer shows in the
    // system's tables, but stays open until its holder closes it). Found by
    // its ports while connected, then by its inode among the processes'
    // descriptors; none where the system does not tell.
    std::optional<bool> client_socket_open(std::size_t connection = 0) const;

    // ---- scripted sends; `connection` 0 means the latest one. Queued, never
    // blocking; safe from any thread, the handler included.
    void send_json(const json& message, std::size_t connection = 0);
    void send_text(std::string text, std::size_t connection = 0);  // any bytes, sent as a text frame
    void send_binary(std::string bytes, std::size_t connection = 0);
    void send_ping(std::string bytes, std::size_t connection = 0);
    void send_pong(std::string bytes, std::size_t connection = 0);
    // Starts the closing handshake; without a code the close frame has no body.
    void send_close(std::optional<std::uint16_t> code = std::nullopt, std::string reason = {},
                    std::size_t connection = 0);
    // Raw bytes straight onto the TCP stream, past the WebSocket framing.
    void send_raw(std::string bytes, std::size_t connection = 0);
    // A runtime that hangs while ending: sends `bytes` raw (a close frame,
    // say, or a frame that breaks the framing rules) and from then on answers
    // nothing on that connection and never closes it.
    //
    // What the client sends afterwards is drained unread, only so that
    // wait_for_disconnect() sees the client end the connection. While reading
    // is stopped, though, nothing is taken off the socket, so that a write of
    // the client's that waits for room keeps waiting: the client's end is
    // then seen without reading, by its FIN or reset. A client's FIN waits
    // behind its own bytes that wait for room; resume_reading() drains and so
    // lets it through.
    void end_with(std::string bytes, std::size_t connection = 0);
    // Ends as end_with() does, by shutting down the sending side of the
    // socket instead of sending bytes: the client reads end of file, with no
    // close frame before it.
    void half_close(std::size_t connection = 0);
    // The next frame received, on any connection, is recorded and then
    // answered by end_with(bytes) on its connection instead of any reply.
    // With an action, the next text frame that is a JSON object with that
    // "action": frames still on their way when this is called pass by.
    void end_next_frame_with(std::string bytes, std::optional<std::string> action = std::nullopt);
    // Ends the TCP connection without a close frame: an orderly shutdown
    // (the client reads end of file), or a reset (the client reads an error).
    void close_socket(std::size_t connection = 0);
    void reset_socket(std::size_t connection = 0);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvelo::testing
