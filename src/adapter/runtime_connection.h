// Which port the runtime listens on: the configured one, or the one that the
// runtime reports to the discovery window.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapter/options.h"
#include "support/result.h"

namespace tarvelo {

inline constexpr const char* kRuntimeConnectionTarget = "tarvelo_adapter::runtime_connection";

// A failure of the port choice (or of starting the runtime on the way). Not
// an AdapterError: its text reaches the host as it is.
struct PortError {
    std::string text;
    friend bool operator==(const PortError&, const PortError&) = default;
};

// With PortDiscoveryMode None the configured port, after the line "Using
// manually configured port: <port>".
boost::asio::awaitable<Result<std::int32_t, PortError>> determine_port(RuntimeOptions options);

}  // namespace tarvelo
