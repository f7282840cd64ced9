// Which port the runtime listens on: the configured one, or the one that the
// runtime reports to the discovery window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "connection/options.h"
#include "launch/port_discovery.h"

namespace tarvelo {

inline constexpr const char* kRuntimeConnectionTarget = "tarvelo_adapter::runtime_connection";
// When the discovery window ends without a port: it could not be created, or
// its WM_COPYDATA held none.
inline constexpr const char* kNoPortDiscovered =
    "Port discovery failed: the discovery window closed without receiving the runtime's port";

// A failure of the port choice (or of starting the runtime on the way). Not
// an AdapterError: its text reaches the host as it is.
struct PortError {
    std::string text;
    friend bool operator==(const PortError&, const PortError&) = default;
};

// What starts the runtime; launch_kzl unless the caller gives another.
using KzlLauncher = std::function<Result<std::monostate, std::string>(const RuntimeOptions&)>;

// With PortDiscoveryMode None the configured port, after the line "Using
// manually configured port: <port>". With WindowClass the port that the
// runtime reports to a new discovery window; the first message from the
// window that carries no port starts the runtime through launch_kzl, once.
boost::asio::awaitable<Result<std::int32_t, PortError>> determine_port(RuntimeOptions options);
boost::asio::awaitable<Result<std::int32_t, PortError>> determine_port(RuntimeOptions options, KzlLauncher launch);

// The WindowClass wait on its own: takes messages from `receiver` until one
// carries a port (its low 32 bits are the port; the receiver is then closed)
// or the channel closes. `launch` runs on a thread of its own, at most once,
// and no message is taken meanwhile.
boost::asio::awaitable<Result<std::int32_t, PortError>> await_discovered_port(PortReceiver receiver,
                                                                             const RuntimeOptions& options,
                                                                             const KzlLauncher& launch);

}  // namespace tarvelo
