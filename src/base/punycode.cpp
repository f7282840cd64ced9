/*
 * Converts between code point labels and Punycode text, using RFC 3492's generalized
 * variable-length integers. encode copies the ASCII code points and then, for each larger code
 * point in ascending order, writes a running delta as base-36 digits. The digit thresholds come
 * from threshold() and a bias that adapt() recomputes after each code point. decode reverses this
 * and inserts each code point at the position carried in its integer; both return nullopt instead
 * of letting 32-bit arithmetic wrap.
 */
#include "base/punycode.h"

#include <cstdint>

namespace tarvelo::punycode {

namespace {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr std::uint32_t kMax = UINT32_MAX;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Clamps k - bias to [1, 26]; with the initial bias 72, k = 36 and k = 72 give 1 and k = 108 gives
// 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

// 0..25 map to 'a'..'z' and 26..35 to '0'..'9', so the output is always lowercase, while
// decode_digit accepts either case.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// kBase when `c` is no digit.
std::uint32_t decode_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    return kBase;
}

}  // namespace

std::optional<std::string> encode(std::u32string_view label) {
    if (label.size() >= kMax) return std::nullopt;
    std::string out;
    std::uint32_t basic = 0;
    for (char32_t c : label) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++basic;
        }
    }
    if (basic > 0) out += '-';

    const auto total = static_cast<std::uint32_t>(label.size());
    std::uint32_t handled = basic, n = kInitialN, delta = 0, bias = kInitialBias;
    while (handled < total) {
        std::uint32_t m = kMax;
        for (char32_t c : label) {
            if (c >= n && c < m) m = c;
        }
        // Checks that adding (m - n) * (handled + 1) stays within 32 bits before it is done.
        if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : label) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            std::uint32_t q = delta;
            // For the label ü (0xFC) alone: delta is 124, the digits are 1 + 123 % 35 = 19 (t) and
            // 1 + 2 % 35 = 3 (d), and at k = 108 q is 0 and emits a, so the output is tda.
            for (std::uint32_t k = kBase;; k += kBase) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                out += encode_digit(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            out += encode_digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> decode(std::string_view text) {
    std::u32string out;
    // Everything before the last delimiter is copied as it is.
    const auto delimiter = text.rfind('-');
    std::size_t in = 0;
    // A delimiter at index 0 means there is no basic part; that '-' then fails decode_digit and
    // the result is nullopt.
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (char c : text.substr(0, delimiter)) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            out += static_cast<char32_t>(c);
        }
        in = delimiter + 1;
    }

    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (in < text.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= text.size()) return std::nullopt;
            const std::uint32_t digit = decode_digit(text[in++]);
            if (digit >= kBase) return std::nullopt;
            if (digit > (kMax - i) / w) return std::nullopt;
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (w > kMax / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        const auto length = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > kMax - n) return std::nullopt;
        n += i / length;
        i %= length;
        if (n < 0x80 || n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return std::nullopt;
        // Decoding tda gives i = 19 + 3 * 35 = 124 with length 1, so n becomes 0x80 + 124 = 0xFC
        // and is inserted at index 0.
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}  // namespace tarvelo::punycode
