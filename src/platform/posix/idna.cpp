#include "platform/idna.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <idn2.h>

#include "base/punycode.h"
#include "base/utf8.h"

namespace tarvelo::platform {

namespace {

// Non-transitional UTS #46 mapping without the STD3 rules. The A-label round
// trip stays off: it rejects ASCII punctuation inside a label, which the URL
// parser reports as a forbidden character instead.
constexpr int kFlags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP;

struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
};

int lookup(const std::string& input, std::string& out) {
    char* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&raw), kFlags);
    std::unique_ptr<char, FreeDeleter> owned(raw);
    if (rc != IDN2_OK || raw == nullptr) return rc == IDN2_OK ? IDN2_MALLOC : rc;
    out.assign(raw);
    return IDN2_OK;
}

bool decode_utf8(std::string_view text, std::u32string& out) {
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode_lax(text, i);
        if (!d.valid) return false;
        out += d.code_point;
        i += d.length;
    }
    return true;
}

bool has_joiner(const std::u32string& points) {
    for (char32_t c : points) {
        if (c == 0x200c || c == 0x200d) return true;
    }
    return false;
}

bool is_alabel(std::string_view label) {
    return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// libidn2 reads some characters other than letters and digits as Punycode
// digits; RFC 3492 does not.
bool has_valid_punycode_digits(std::string_view alabel) {
    const auto delimiter = alabel.rfind('-');
    for (char c : alabel.substr(delimiter + 1)) {
        const bool digit = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
        if (!digit) return false;
    }
    return true;
}

std::optional<std::string> alabel_to_ascii(const std::string& alabel) {
    if (!has_valid_punycode_digits(alabel)) return std::nullopt;
    // libidn2 checks an A-label against UTS #46 only, without the joiner
    // and bidi rules; its Unicode form gets the full check, where only the
    // IDNA2008 ban on symbols (which UTS #46 lacks) may fail.
    std::string out;
    if (lookup(alabel, out) != IDN2_OK) return std::nullopt;
    char* raw = nullptr;
    const int rc = idn2_to_unicode_8z8z(alabel.c_str(), &raw, 0);
    std::unique_ptr<char, FreeDeleter> owned(raw);
    if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
    std::string again;
    const int full = lookup(raw, again);
    if (full != IDN2_OK && full != IDN2_DISALLOWED) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> idna_label_to_ascii(std::string_view label) {
    // idn2 takes NUL-terminated text; an embedded NUL would cut the label
    // short, and no valid label holds one.
    if (label.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string input(label);
    if (is_alabel(input)) return alabel_to_ascii(input);

    std::string out;
    const int rc = lookup(input, out);
    if (rc == IDN2_OK) return out;
    if (rc != IDN2_DISALLOWED) return std::nullopt;

    // IDNA2008 disallows symbols such as U+2603 that UTS #46 keeps. A label
    // that needs no mapping (beyond ASCII case) is encoded here and checked in
    // its A-label form, which libidn2 judges by UTS #46 alone. ASCII
    // punctuation is valid there but refused in an A-label, so the check runs
    // without it. The check skips the joiner rules: labels with joiners stay
    // refused.
    std::u32string points;
    if (!decode_utf8(label, points) || has_joiner(points)) return std::nullopt;
    std::u32string checked_points;
    for (char32_t& c : points) {
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        const bool ldh = c >= 0x80 || c == '-' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (ldh) checked_points += c;
    }
    const auto encoded = punycode::encode(points);
    const auto checked_encoded = punycode::encode(checked_points);
    if (!encoded || !checked_encoded) return std::nullopt;
    std::string checked;
    if (lookup("xn--" + *checked_encoded, checked) != IDN2_OK) return std::nullopt;
    return "xn--" + *encoded;
}

}  // namespace tarvelo::platform
