// The abstract-namespace address of the Linux stand-in for the discovery
// window, shared by both of its ends.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace tarvelo::platform {

struct DiscoveryAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// A leading NUL puts the name in the abstract namespace; the length counts
// exactly the name's bytes, without a trailing NUL.
inline std::optional<DiscoveryAddress> discovery_address(const std::string& name) {
    DiscoveryAddress a;
    if (name.empty() || name.size() + 1 > sizeof(a.addr.sun_path)) return std::nullopt;
    a.addr.sun_family = AF_UNIX;
    a.addr.sun_path[0] = '\0';
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

}  // namespace tarvelo::platform
