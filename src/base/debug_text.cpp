/*
 * Renders text and doubles for one-line debug output. append_quoted walks the bytes: six ASCII
 * specials get backslash escapes, other printable ASCII is copied, and the rest goes through
 * utf8::decode, with a binary search of kEscapedRanges deciding whether a valid character is
 * escaped or copied. float_text takes the shortest round-trip digits from std::to_chars in
 * scientific form and moves the decimal point so that no exponent remains.
 */
#include "base/debug_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace tarvelo {

namespace {

// An inclusive range of code points; kEscapedRanges must be sorted and non-overlapping for the
// lower_bound search below to work.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "base/unicode_tables.inc"

bool needs_unicode_escape(char32_t cp) {
    const auto* end = std::end(kEscapedRanges);
    // First range whose last code point is not below cp.
    const auto* it = std::lower_bound(std::begin(kEscapedRanges), end, cp,
                                      [](const CodePointRange& r, char32_t c) { return r.last < c; });
    // The found range ends at or above cp, so cp lies inside it exactly when the range starts at
    // or below cp.
    return it != end && it->first <= cp;
}

void append_unicode_escape(std::string& out, char32_t cp) {
    char digits[8];
    auto res = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(cp), 16);
    out += "\\u{";
    out.append(digits, res.ptr);
    out += '}';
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
        // Bytes below 0x20 other than the escaped ones, and 0x7f, fall through to the decoder and
        // are handled like any other character.
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::decode(text, i);
        if (!d.valid) {
            append_unicode_escape(out, utf8::kReplacement);
        } else if (needs_unicode_escape(d.code_point)) {
            append_unicode_escape(out, d.code_point);
        } else {
            out.append(text.data() + i, d.length);
        }
        i += d.length;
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
        // from_chars accepts a leading minus but not a plus, so the plus is skipped.
        if (form[k] == '+') ++k;
        std::from_chars(form.data() + k, form.data() + form.size(), exp);
    }

    // value = 0.d1d2d3... * 10^(exp + 1)
    const long point = static_cast<long>(exp) + 1;  // digits before the decimal point
    const long n = static_cast<long>(digits.size());
    // Examples: 0.001 gives 1e-03, so point is -2 and the result is 0.001; 1234.5 gives
    // 1.2345e+03, so point is 4 and the last branch gives 1234.5; 1e23 pads 23 zeros and adds .0;
    // zero gives 0e+00 and then 0.0.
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
