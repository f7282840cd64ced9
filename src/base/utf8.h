// UTF-8: one character read at a time, a whole text checked, code points
// written. What to do with ill-formed text (replace, reject, stop) is left to
// the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvelo::utf8 {

inline constexpr char32_t kReplacement = 0xfffd;

constexpr bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Unicode White_Space.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Decoded {
    char32_t code_point = kReplacement;  // U+FFFD unless valid
    std::size_t length = 1;              // bytes it takes, at least 1
    bool valid = false;
    bool truncated = false;  // ill-formed because the text ends inside it
};

// The character at text[i], i < text.size(), by Unicode's rules: no overlong
// forms, surrogates or code points above U+10FFFF. An ill-formed sequence is
// as long as its longest prefix that could still begin a character (at least
// 1 byte), so that it counts as one U+FFFD.
Decoded decode(std::string_view text, std::size_t i) noexcept;

// The character at text[i] by the bit patterns alone: overlong forms,
// surrogates and values up to 0x1FFFFF pass. An ill-formed sequence is 1 byte
// long.
Decoded decode_lax(std::string_view text, std::size_t i) noexcept;

// Where a text stops being UTF-8 (as decode() reads it).
struct Failure {
    std::size_t valid_up_to = 0;            // valid bytes before the fault
    std::optional<std::uint8_t> error_len;  // 1..3; absent when the text ends inside a sequence
    friend bool operator==(const Failure&, const Failure&) = default;
};

// nullopt when `text` is valid UTF-8; otherwise the first fault.
std::optional<Failure> validate(std::string_view text) noexcept;
inline std::optional<Failure> validate(std::span<const std::uint8_t> bytes) noexcept {
    return validate(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Appends the encoding of `c`, a Unicode scalar value.
void append(std::string& out, char32_t c);

// `units` UTF-16LE code units from `bytes` as UTF-8; nothing when one of them
// is a lone surrogate.
std::optional<std::string> from_utf16le(const unsigned char* bytes, std::size_t units);

}  // namespace tarvelo::utf8
