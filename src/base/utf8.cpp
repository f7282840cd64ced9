/*
 * Reads and writes UTF-8. decode applies Unicode's well-formedness rules by narrowing the allowed
 * second byte after E0, ED, F0 and F4 leads, while decode_lax checks only the bit patterns.
 * validate walks a text with decode and reports the first fault. append encodes a code point in 1
 * to 4 bytes, and from_utf16le uses it after joining surrogate pairs.
 */
#include "base/utf8.h"

namespace tarvelo::utf8 {

Decoded decode(std::string_view text, std::size_t i) noexcept {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    char32_t cp;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        need = 2;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        need = 3;
        cp = b0 & 0x0f;
        if (b0 == 0xe0) lo = 0xa0;       // overlong
        else if (b0 == 0xed) hi = 0x9f;  // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xf0) lo = 0x90;       // overlong
        else if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
        // Leads 0x80..0xC1 and those above 0xF4 are never valid; the default Decoded stands for
        // one invalid byte.
        return {};
    }

    const std::size_t left = text.size() - i;
    for (std::size_t k = 1; k < need; ++k) {
        // The text ends inside the sequence, and length counts the bytes present, so E2 82 at the
        // end is one truncated character of length 2.
        if (k >= left) return {kReplacement, k, false, true};
        const unsigned char b = at(i + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        // The bad byte is not consumed: E2 41 gives length 1, so 0x41 is read next; ED A0 is
        // rejected at A0 because surrogates lie above 0x9F.
        if (!ok) return {kReplacement, k};
        cp = (cp << 6) | (b & 0x3f);
    }
    return {cp, need, true};
}

Decoded decode_lax(std::string_view text, std::size_t i) noexcept {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t need;
    char32_t cp;
    if ((lead & 0xe0) == 0xc0) {
        need = 2;
        cp = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        need = 3;
        cp = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        need = 4;
        cp = lead & 0x07;
    } else {
        return {};
    }
    // Here a short tail counts as a single truncated byte, unlike in decode.
    if (text.size() - i < need) return {kReplacement, 1, false, true};
    for (std::size_t k = 1; k < need; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if (!is_continuation(b)) return {};
        cp = (cp << 6) | (b & 0x3f);
    }
    return {cp, need, true};
}

std::optional<Failure> validate(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(text, i);
        if (!d.valid) {
            // Otherwise error_len is the ill-formed length, 1 to 3, because a 4-byte lead fails by
            // its fourth byte at the latest.
            if (d.truncated) return Failure{i, std::nullopt};
            return Failure{i, static_cast<std::uint8_t>(d.length)};
        }
        i += d.length;
    }
    return std::nullopt;
}

void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        // For U+20AC: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

std::optional<std::string> from_utf16le(const unsigned char* bytes, std::size_t units) {
    std::string out;
    out.reserve(units);
    // bytes must hold 2 * units bytes, with the low byte of each unit first.
    const auto unit = [bytes](std::size_t i) -> char16_t {
        return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        if (u >= 0xd800 && u <= 0xdbff) {
            if (i + 1 >= units) return std::nullopt;
            const char16_t low = unit(i + 1);
            if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xd800) << 10) + (low - 0xdc00));
            ++i;
        } else if (u >= 0xdc00 && u <= 0xdfff) {
            return std::nullopt;
        } else {
            append(out, u);
        }
    }
    return out;
}

}  // namespace tarvelo::utf8
