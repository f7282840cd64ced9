// The stand-in runtimes that the connection tests reach.
//
// Started by the test launcher (tests/abi/with_stand_in.py) as native
// processes, whose ports arrive in environment variables; the Windows build
// under Wine always goes that way. Without those variables the Linux build
// runs the stand-in in-process.
//
//   TARVELO_STAND_IN_PORT           accepts the authorization
//   TARVELO_STAND_IN_REFUSING_PORT  refuses it
//   TARVELO_STAND_IN_UNUSED_PORT    nothing listens there
//   TARVELO_STAND_IN_CONTROL_PORT   lines sent here go to the first one's
//                                   standard input (its command language);
//                                   lines that begin with "sim " are the
//                                   launcher's own (see with_stand_in.py)
//   TARVELO_RUNTIME_SIM_PORT        the runtime simulator (tools/runtime_sim)
//
// The Linux build runs the simulator in-process too, unless the launcher
// gave its port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The receive buffer asked for on the connections of small_window_port():
// far below a frame of megabytes, far above the frames of a connect.
inline constexpr int kSmallReceiveBuffer = 64 * 1024;

class TestRuntime {
public:
    virtual ~TestRuntime() = default;

    virtual std::uint16_t port() const = 0;
    virtual std::uint16_t refusing_port() const = 0;
    virtual std::uint16_t unused_port() const = 0;
    // Another port of the accepting runtime (opened on first use), whose
    // connections get a receive buffer of about kSmallReceiveBuffer from
    // their handshake on: once reading stops, a client's large write soon
    // waits for room. Its connections are scripted with the others.
    virtual std::uint16_t small_window_port() = 0;

    // Acknowledges every later frame with this action with the payload.
    virtual void set_ack(const std::string& action, const std::string& payload_json) = 0;
    // Reading stops, on every connection, once the next frame with this
    // action has been received and answered; until resume_reading().
    virtual void stop_reading_after(const std::string& action) = 0;
    virtual void resume_reading() = 0;
    // Bytes that wait to be read on the latest connection's socket.
    virtual std::size_t unread_bytes_of_latest() = 0;
    // Whether the client's socket of the latest connection is still open,
    // in whichever process holds it, even once its TCP connection has
    // closed; none where the runtime's system does not tell.
    virtual std::optional<bool> latest_client_socket_open() = 0;

    // Sends a text frame on the accepting runtime's latest connection.
    virtual void send_to_latest(const std::string& text) = 0;
    // Ends the latest connection's socket without a close frame.
    virtual void drop_latest() = 0;
    // Starts the closing handshake on the latest connection: a close frame
    // with `code`; once answered, the runtime closes its side of TCP.
    virtual void close_latest(std::uint16_t code) = 0;
    // A runtime that ends and then hangs: sends `bytes` raw on the latest
    // connection (a close frame, or a frame that breaks the framing rules),
    // then answers nothing there and never closes the socket. While reading
    // is stopped it stays stopped.
    virtual void end_latest_with(const std::string& bytes) = 0;
    // Ends so by shutting down only the sending side of the socket (the
    // client reads end of file, with no close frame before it).
    virtual void half_close_latest() = 0;
    // The next frame the runtime receives, on any connection, is answered
    // that way instead; with an action, the next frame with that action (a
    // connection's frames may still be on their way when a call returns).
    // In force once this returns.
    virtual void end_next_frame_with(const std::string& bytes, const std::string& action = {}) = 0;
};

// Throws std::runtime_error when neither the launcher's runtimes nor an
// in-process one are available.
TestRuntime& test_runtime();

// The runtime simulator, which plays the runtime for many connections at
// once: what the channel tests reach.
class SimulatedRuntime {
public:
    virtual ~SimulatedRuntime() = default;

    virtual std::uint16_t port() = 0;
    // Stops the simulator, which ends every connection to it without a
    // closing handshake, and starts a fresh one; port() then names the new
    // one. Returns once the old one has stopped.
    virtual void restart() = 0;
    // The frame log of the current simulator so far, one entry per line
    // ("#1 <- {...}", "#1 -> {...}", "#1 open ...", "#1 closed").
    virtual std::vector<std::string> frames() = 0;
};

// Throws std::runtime_error as test_runtime() does.
SimulatedRuntime& runtime_sim();

}  // namespace host
