// The runtime's WebSocket address: "ws://" + host + ":" + port, parsed the way
// the WHATWG URL Standard parses that text. The host comes from the host
// application unchecked, so anything may follow "ws://": user info, a path, a
// query or a fragment can appear, and the port may end up elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarvelo {

// Why a URL failed to parse.
enum class UrlError : std::uint8_t {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    SetHostOnCannotBeABaseUrl,
    Overflow,
};

// "empty host", "invalid port number", ...: the text that reaches the host.
std::string_view url_error_text(UrlError error) noexcept;
// EmptyHost, InvalidPort, ...: the name in debug texts.
std::string_view url_error_name(UrlError error) noexcept;

struct WsUrl {
    std::string href;      // serialised: "ws://localhost:9696/", "ws://[::1]/"
    std::string host;      // serialised host: a domain, a dotted IPv4 address or a bracketed IPv6 one
    std::uint16_t port;    // the port to connect to; 80 when the URL names none
    std::string resource;  // path and query: the request target of the opening handshake

    // The host without IPv6 brackets, for name resolution.
    std::string_view hostname() const noexcept;
    // The Host header: the host, then ":" and the port unless it is 80.
    std::string host_header() const;

    friend bool operator==(const WsUrl&, const WsUrl&) = default;
};

// Parses "ws://" + host + ":" + port in signed decimal.
Result<WsUrl, UrlError> parse_ws_url(std::string_view host, std::int32_t port);

}  // namespace tarvelo
