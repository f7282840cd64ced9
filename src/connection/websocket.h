// The WebSocket connection to the runtime: a plain ws:// client stream bound
// to one strand. Beast stays inside websocket.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "codec/ws_url.h"

namespace tarvelo {

struct TextFrame {
    std::string text;
    friend bool operator==(const TextFrame&, const TextFrame&) = default;
};
struct BinaryFrame {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const BinaryFrame&, const BinaryFrame&) = default;
};
struct PingFrame {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const PingFrame&, const PingFrame&) = default;
};
struct PongFrame {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const PongFrame&, const PongFrame&) = default;
};
// `code` is 0 when the close frame had no body; `reason` may be empty.
struct CloseFrame {
    std::uint16_t code = 0;
    std::string reason;
    friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};
// The socket ended: the peer closed the TCP connection, or the closing
// handshake has finished. Every later read reports it again.
struct EndOfStream {
    friend bool operator==(const EndOfStream&, const EndOfStream&) = default;
};
// Reading failed; `debug` is the error's debug text (see websocket.cpp for
// the forms). The next read reports EndOfStream.
struct ReadError {
    std::string debug;
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

using Frame = std::variant<TextFrame, BinaryFrame, PingFrame, PongFrame, CloseFrame, EndOfStream, ReadError>;

// Why connect() failed. Only a timed-out opening handshake is told apart;
// every other failure is the platform's to describe, and is not described.
enum class ConnectFailure { Failed, HandshakeTimedOut };

// How long the opening handshake may take once the TCP connection stands:
// the usual client default.
inline constexpr std::chrono::milliseconds kHandshakeLimit{30'000};

// After the peer's close frame, or once the peer has broken the framing rules,
// our close frame goes out and our side of the TCP connection is shut down;
// from the moment the read side ended, the peer has this long to end its side
// before the socket is closed anyway, whatever is still waiting to be written
// (our close frame included). A runtime that hangs while closing must not
// hold the reader, nor a writer.
inline constexpr std::chrono::milliseconds kCloseGrace{250};

// One client connection. All operations may be called from any thread. Reads
// run on the connection's strand; a write runs on its caller's thread as far
// as the socket takes the frame at once. One read and any number of writes
// may be pending at once (writes go out one at a time, whole, in the order
// they started, taking turns with Beast's pong and close frames). Must be
// destroyed before the io_context behind its executor.
//
// Once the read side has ended (a close frame either way, the peer's end of
// stream, a read error) no frame goes out, and the socket is closed as soon as
// the closing is done: at once after the peer's end of stream or an error,
// else when the peer has ended its side or kCloseGrace has passed. A write
// still waiting for room then fails.
class WebSocketClient {
public:
    struct Impl;

    // Resolves the URL's host, connects and performs the opening handshake
    // for its resource; no TLS, no subprotocol, no extra headers. A handshake
    // that takes longer than `handshake_limit` fails with HandshakeTimedOut;
    // name resolution and the TCP connection keep the platform's limits.
    static boost::asio::awaitable<Result<std::shared_ptr<WebSocketClient>, ConnectFailure>> connect(
        boost::asio::any_io_executor executor, WsUrl url,
        std::chrono::milliseconds handshake_limit = kHandshakeLimit);

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;
    // Closes the socket, which ends any operation still pending.
    ~WebSocketClient();

    // Sends `text` as one unfragmented text frame and waits until it has been
    // written. False on any error, and once the read side has ended. Not
    // cancellable: a frame is never half sent.
    boost::asio::awaitable<bool> write_text(std::string text);

    // For a connection that is going away: a write waiting for room on the
    // socket fails now, and so does any later write that finds the socket
    // full; the socket is then closed, as the frame is lost halfway. Writes
    // that find room still go out. Any thread.
    void stop_waiting_for_room();

    // The next frame. Ping, pong and close frames are reported as they come
    // (Beast has already answered them). After a close frame, or a read
    // error from a peer that broke the framing rules, the end or the error
    // follows within kCloseGrace, whether or not the peer closes its side.
    // What is reported is what ended the stream: EndOfStream after a close
    // frame or the peer's end, the error otherwise; ReadError "AlreadyClosed"
    // only when our side closed the socket first. Cancellable through per-operation
    // cancellation (any type): a cancelled read ends with operation_aborted
    // and a frame that arrives afterwards is kept for the next read. A frame
    // that was already handed over when the cancellation arrived is lost,
    // which is what racing two waits with operator|| implies.
    boost::asio::awaitable<Frame> read();

    // As read(), but ends with nullopt instead once interrupt_reads() has
    // been called and not yet reported by an earlier call. When a frame and
    // an interruption are both waiting, which comes first is chosen at
    // random each time. Cancellable like read().
    boost::asio::awaitable<std::optional<Frame>> read_or_interruption();

    // Makes the pending or next read_or_interruption() report the
    // interruption. Any thread.
    void interrupt_reads();

    // The connection's strand. A coroutine that cancels reads (racing them
    // with ||) runs here: Asio 1.81 hands a cancellation to another executor
    // through a pointer that dies with the operation, so a frame arriving
    // just as the read is cancelled could otherwise be a use after free.
    boost::asio::any_io_executor executor() const;

    // Closes the TCP socket at once, without a close frame. Unless the read
    // side had ended already, a pending or later read reports ReadError
    // "AlreadyClosed" once, then EndOfStream.
    void close_socket();

private:
    explicit WebSocketClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace tarvelo
