/*
 * Chooses the runtime's port: with PortDiscoveryMode None the configured port is logged and
 * returned unchecked, and any other mode fails with a PortError.
 */
#include "adapter/runtime_connection.h"

#include "shared/logging.h"

namespace tarvelo {

boost::asio::awaitable<Result<std::int32_t, PortError>> determine_port(RuntimeOptions options) {
    if (options.port_discovery_mode == PortDiscoveryMode::None) {
        TV_INFO(kRuntimeConnectionTarget, "Using manually configured port: {}", options.port);
        co_return options.port;
    }
    co_return Err(PortError{"Port discovery through the runtime window is not available in this build"});
}

}  // namespace tarvelo
