// UTS #46 ToASCII (non-transitional, without the STD3 rules) of one domain
// label, from the platform's IDNA library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::platform {

// `label` is UTF-8 and holds no U+002E; it is either non-ASCII or starts with
// "xn--". Returns the ASCII form (lower case, "xn--" and Punycode where
// needed), or nothing when the label cannot be converted. ASCII punctuation
// passes through unchanged; the caller rejects what a host may not hold.
std::optional<std::string> idna_label_to_ascii(std::string_view label);

}  // namespace tarvelo::platform
