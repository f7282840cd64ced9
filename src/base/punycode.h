// RFC 3492 Punycode, the encoding inside "xn--" labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::punycode {

// The Punycode of a label's code points, without the "xn--" prefix; nothing
// if the label is too long for the encoding's 32-bit arithmetic.
std::optional<std::string> encode(std::u32string_view label);

// The code points that `text` (without "xn--") encodes; nothing for a
// character that is no Punycode digit, an overflow, or a result that is not a
// Unicode scalar value.
std::optional<std::u32string> decode(std::string_view text);

}  // namespace tarvelo::punycode
