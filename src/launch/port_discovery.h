// The hidden window through which the runtime reports its port, and what it
// tells connect. The window itself (or its Linux stand-in) is in
// platform/discovery_window.h; everything it receives is handled here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/bounded_channel.h"
#include "base/result.h"
#include "platform/discovery_window.h"

namespace tarvelo {

inline constexpr const char* kPortDiscoveryWindowTarget = "tarvelo_adapter::port_discovery_window";
// Class name and window name (on Linux, the socket's name).
inline constexpr const char* kPortDiscoveryWindowName = "TARVELO_ADAPTER_WINDOW";
inline constexpr std::size_t kPortChannelCapacity = 10;
inline constexpr const char* kCouldNotCreateWindow = "Could not create port discovery window";

// What the window sends to connect: {none, false} for every message other
// than WM_COPYDATA, {port, true} for a WM_COPYDATA that carried a port.
struct PortDiscoveryMessage {
    std::optional<std::uint64_t> port;
    bool port_received = false;

    friend bool operator==(const PortDiscoveryMessage&, const PortDiscoveryMessage&) = default;
};

using PortSender = BoundedSender<PortDiscoveryMessage>;
using PortReceiver = BoundedReceiver<PortDiscoveryMessage>;

// The port in a WM_COPYDATA's data: cbData / 2 - 1 UTF-16LE code units (an
// odd byte is ignored, the last unit, the NUL, is dropped unseen; fewer than
// 2 bytes or no data read as empty text), parsed as one JSON value whose
// member "port" is an integer from 0 to 2^64 - 1. Otherwise the reason, as
// the log line shows it after "Could not decode port discovery message: ".
// Never reads outside the `size` bytes at `data`.
Result<std::uint64_t, std::string> read_port_discovery_data(const void* data, std::size_t size);

// The state behind the window. Everything here runs on the window's thread,
// and nothing leaves it by an exception.
class PortDiscoveryWindowState final : public platform::DiscoveryWindowHandler {
public:
    explicit PortDiscoveryWindowState(PortSender sending_end) : sender(std::move(sending_end)) {}

    void set_window(std::uintptr_t window) noexcept override { hwnd = window; }
    // WM_COPYDATA: the port, when the data holds one, goes to connect; a
    // failed read or send is logged. Any other message: {none, false},
    // whether or not connect still listens. True (end the window) after
    // every WM_COPYDATA, whether or not it held a port.
    bool handle_message(std::uint32_t message, const void* data, std::size_t size) noexcept override;
    // A warning line: the message never reaches connect.
    void message_dropped(const std::string& why) noexcept override;

    PortSender sender;
    std::uintptr_t hwnd = 0;
};

// Creates the window and runs its loop until the first WM_COPYDATA (or until
// `stop` is requested); the state and both sending ends are released when it
// ends. Failure: "Could not create port discovery window".
Result<std::monostate, std::string> run_port_discovery_window(PortSender sender,
                                                              std::shared_ptr<platform::DiscoveryWindowStop> stop);

// The discovery thread's body: the window, and on failure its text on
// standard error.
void port_discovery_thread_main(PortSender sender, std::shared_ptr<platform::DiscoveryWindowStop> stop);

}  // namespace tarvelo
