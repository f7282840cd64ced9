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
//                                   standard input (its command language)
#pragma once

#include <cstdint>
#include <string>

namespace host {

class TestRuntime {
public:
    virtual ~TestRuntime() = default;

    virtual std::uint16_t port() const = 0;
    virtual std::uint16_t refusing_port() const = 0;
    virtual std::uint16_t unused_port() const = 0;

    // Sends a text frame on the accepting runtime's latest connection.
    virtual void send_to_latest(const std::string& text) = 0;
    // Ends the latest connection's socket without a close frame.
    virtual void drop_latest() = 0;
};

// Throws std::runtime_error when neither the launcher's runtimes nor an
// in-process one are available.
TestRuntime& test_runtime();

}  // namespace host
