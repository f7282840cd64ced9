// The MD5 digest (RFC 1321) by the platform's own crypto: OpenSSL's EVP on
// Linux, BCrypt on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvelo::platform {

using Md5Digest = std::array<std::uint8_t, 16>;

// None when the system cannot compute it.
std::optional<Md5Digest> md5(std::string_view bytes);

}  // namespace tarvelo::platform
