// The runtime's end of the discovery window, for the stand-in launcher and
// the tests: what the runtime does to report its port.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarvelo::tools {

// Delivers one WM_COPYDATA carrying `size` bytes at `data` to the window named
// `name`. Windows: FindWindowW and SendMessageW (returns once the window has
// handled it). Linux: one datagram to the window's socket. Fails with a short
// reason, for example when no such window exists (yet).
std::optional<std::string> send_discovery_copy_data(const std::string& name, const void* data, std::size_t size);

}  // namespace tarvelo::tools
