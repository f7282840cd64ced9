/*
 * Delivers the discovery bytes as one datagram on a Unix datagram socket, sent to the address that
 * platform::discovery_address derives from the name. Failures are mapped to short reasons.
 */
#include "discovery_sender/discovery_sender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/discovery_address.h"

namespace tarvelo::tools {

std::optional<std::string> send_discovery_copy_data(const std::string& name, const void* data, std::size_t size) {
    const auto address = platform::discovery_address(name);
    if (!address) return "invalid window name";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ssize_t sent;
    do {
        // An empty payload passes "" so that sendto never receives a null pointer.
        sent = ::sendto(fd, size == 0 ? "" : data, size, 0, reinterpret_cast<const sockaddr*>(&address->addr),
                        address->len);
    } while (sent < 0 && errno == EINTR);
    // errno is saved before close can change it.
    const int error = errno;
    ::close(fd);
    if (sent < 0) {
        // These errors mean nothing is bound at the address, reported with the same wording as
        // Windows uses.
        if (error == ECONNREFUSED || error == ENOENT) return "no discovery window named " + name;
        return std::string("sendto: ") + std::strerror(error);
    }
    return std::nullopt;
}

}  // namespace tarvelo::tools
