#include "base/debug_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tarvelo {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "base/unicode_tables.inc"

constexpr char32_t kReplacement = 0xfffd;

bool needs_unicode_escape(char32_t cp) {
    const auto* end = std::end(kEscapedRanges);
    // First range whose last code point is not below cp.
    const auto* it = std::lower_bound(std::begin(kEscapedRanges), end, cp,
                                      [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return it != end && it->first <= cp;
}

void append_unicode_escape(std::string& out, char32_t cp) {
    char digits[8];
    auto res = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(cp), 16);
    out += "\\u{";
    out.append(digits, res.ptr);
    out += '}';
}

bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Decodes one character at text[i]. An invalid sequence is as long as its
// maximal valid prefix (at least 1 byte), so that each one shows as exactly one
// replacement character.
char32_t decode_utf8(std::string_view text, std::size_t i, std::size_t& len, bool& valid) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = at(i);
    const std::size_t left = text.size() - i;
    len = 1;
    valid = false;
    if (b0 < 0x80) {
        valid = true;
        return b0;
    }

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
        return kReplacement;
    }

    for (std::size_t k = 1; k < need; ++k) {
        if (k >= left) {
            len = k;
            return kReplacement;
        }
        const unsigned char b = at(i + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) {
            len = k;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    len = need;
    valid = true;
    return cp;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\': out += "\\\\"; ++i; continue;
            case '"': out += "\\\""; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\0': out += "\\0"; ++i; continue;
            default: break;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len;
        bool valid;
        const char32_t cp = decode_utf8(text, i, len, valid);
        if (!valid) {
            append_unicode_escape(out, kReplacement);
        } else if (needs_unicode_escape(cp)) {
            append_unicode_escape(out, cp);
        } else {
            out.append(text.data() + i, len);
        }
        i += len;
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // The scientific form gives the shortest round-trip digits; the fixed
    // overload would print the exact binary value of large numbers instead
    // (1e23 as 99999999999999991611392).
    char sci[32];
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const std::string_view form(sci, static_cast<std::size_t>(res.ptr - sci));

    std::string out;
    std::size_t pos = 0;
    if (form[pos] == '-') {
        out += '-';
        ++pos;
    }
    const std::size_t e = form.find('e');
    std::string digits;
    for (std::size_t k = pos; k < e; ++k) {
        if (form[k] != '.') digits += form[k];
    }
    int exp = 0;
    {
        std::size_t k = e + 1;
        if (form[k] == '+') ++k;
        std::from_chars(form.data() + k, form.data() + form.size(), exp);
    }

    // value = 0.d1d2d3... * 10^(exp + 1)
    const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
    const long n = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

}  // namespace tarvelo
