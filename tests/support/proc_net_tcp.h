// The TCP connections that Linux lists in /proc/net/tcp and /proc/net/tcp6,
// for tests that look for a process's sockets.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvelo::testing {

struct TcpEntry {
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::uint64_t inode = 0;  // 0 once no descriptor holds the socket
};

// Calls `f` with each entry until it returns true; true when one did.
template <class F>
bool find_tcp_entry(F f) {
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...",
    // addresses as HEX:PORT.
    const auto port_of = [](const std::string& address) -> std::uint16_t {
        const auto colon = address.rfind(':');
        return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string skip, local, remote;
            TcpEntry entry;
            fields >> skip >> local >> remote;
            for (int i = 0; i < 6; ++i) fields >> skip;  // st up to timeout
            if (!(fields >> entry.inode)) continue;
            entry.local_port = port_of(local);
            entry.remote_port = port_of(remote);
            if (f(entry)) return true;
        }
    }
    return false;
}

}  // namespace tarvelo::testing
