#include "codec/ws_url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "platform/idna.h"

namespace tarvelo {

// A value outside the enumerators falls through the switch to the generic text.
std::string_view url_error_text(UrlError error) noexcept {
    switch (error) {
        case UrlError::EmptyHost: return "empty host";
        case UrlError::IdnaError: return "invalid international domain name";
        case UrlError::InvalidPort: return "invalid port number";
        case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
        case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
        case UrlError::InvalidDomainCharacter: return "invalid domain character";
        case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
        case UrlError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
        case UrlError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
        case UrlError::Overflow: return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

// The same fallback applies here, giving "Unknown".
std::string_view url_error_name(UrlError error) noexcept {
    switch (error) {
        case UrlError::EmptyHost: return "EmptyHost";
        case UrlError::IdnaError: return "IdnaError";
        case UrlError::InvalidPort: return "InvalidPort";
        case UrlError::InvalidIpv4Address: return "InvalidIpv4Address";
        case UrlError::InvalidIpv6Address: return "InvalidIpv6Address";
        case UrlError::InvalidDomainCharacter: return "InvalidDomainCharacter";
        case UrlError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
        case UrlError::RelativeUrlWithCannotBeABaseBase: return "RelativeUrlWithCannotBeABaseBase";
        case UrlError::SetHostOnCannotBeABaseUrl: return "SetHostOnCannotBeABaseUrl";
        case UrlError::Overflow: return "Overflow";
    }
    return "Unknown";
}

// Strips the brackets that serialize_ipv6 puts around an IPv6 host, so "[::1]" gives "::1". Any
// other host is returned as it is.
std::string_view WsUrl::hostname() const noexcept {
    std::string_view h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
}

// The port is left out only when it is 80, the same default that parse_ws_url drops from href.
// Host "a" with port 8080 gives "a:8080".
std::string WsUrl::host_header() const {
    if (port == 80) return host;
    return host + ':' + std::to_string(port);
}

namespace {

// Returned for any read past the end of the input. It lies above the largest Unicode code point.
constexpr char32_t kEof = 0xffffffff;

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meaningful only for characters that is_ascii_hex accepts; anything else lands in the upper-case
// branch.
unsigned hex_value(char32_t c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Lowers ASCII only, so the bytes of multi-byte UTF-8 pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// Every byte sequence decodes; each maximal invalid subpart becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::string_view in) {
    std::u32string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const utf8::Decoded d = utf8::decode(in, i);
        out += d.code_point;
        i += d.length;
    }
    return out;
}

// The reserve is only a lower bound, since non-ASCII code points take several bytes.
std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) utf8::append(out, c);
    return out;
}

// ---- percent-encoding ----

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// Encoded in every set: C0 controls, DEL and all non-ASCII. Further:
// fragment: space " < > `
// query of a special URL: space " # ' < >
// path: space " # < > ? ` { } (not ^, which Node's parser keeps as well)
// userinfo: the path set and / : ; = @ [ \ ] ^ |
bool in_encode_set(char32_t c, EncodeSet set) {
    // Controls, DEL and everything past ASCII are decided here, so the switch below only sees
    // printable ASCII.
    if (c < 0x20 || c > 0x7e) return true;
    switch (c) {
        case ' ': case '"': case '<': case '>':
            return true;
        case '`':
            return set != EncodeSet::SpecialQuery;
        case '#':
            return set != EncodeSet::Fragment;
        case '\'':
            return set == EncodeSet::SpecialQuery;
        case '?': case '{': case '}':
            return set == EncodeSet::Path || set == EncodeSet::Userinfo;
        case '/': case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
            return set == EncodeSet::Userinfo;
        default:
            return false;
    }
}

// A character outside the set is printable ASCII, because in_encode_set sends every other
// character to encoding, so the narrowing cast loses nothing. An encoded character becomes one %XX
// per UTF-8 byte in upper-case hex: U+00E9 gives "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string bytes;
    utf8::append(bytes, c);
    for (unsigned char b : bytes) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0x0f];
    }
}

// A '%' not followed by two hex digits is copied as is, so "%4g" stays. The output may hold any
// bytes, including invalid UTF-8, which parse_host repairs afterwards.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(in[i + 2])));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// ---- IPv4 ----

std::vector<std::string_view> split_dots(std::string_view text) {
    // Always returns at least one part. "a..b." gives "a", "", "b" and "", and an empty text gives
    // one empty part.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Values past 2^32 all fail the same way, so the number saturates there
// instead of overflowing however many digits a part has.
constexpr std::uint64_t kIpv4Cap = std::uint64_t{1} << 33;

// A "0x" or "0X" prefix means hex, another leading 0 means octal, and anything else is decimal.
// "0x7f" gives 127, "0x" alone gives 0, "08" fails, and a lone "0" is decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        unsigned digit;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) digit = c - '0';
        else return std::nullopt;
        value = std::min(value * radix + digit, kIpv4Cap);
    }
    return value;
}

// Decides whether the host must be read as IPv4. One trailing dot is ignored, and the last label
// counts if it is all decimal digits or parses as an IPv4 number. "a.09" counts and then fails in
// parse_ipv4, while "a." and "" do not count.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    const auto digit = [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); };
    if (!last.empty() && std::all_of(last.begin(), last.end(), digit)) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing empty part is dropped, matching ends_in_a_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Every part but the last must be a single byte.
    for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
        if (numbers[k] > 255) return std::nullopt;
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t k = 0; k + 1 < numbers.size(); ++k) ipv4 += numbers[k] << (8 * (3 - k));
    return static_cast<std::uint32_t>(ipv4);
}

// Most significant byte first, as dotted decimal without leading zeros.
std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int k = 3; k >= 0; --k) {
        out += std::to_string((address >> (8 * k)) & 0xff);
        if (k != 0) out += '.';
    }
    return out;
}

// ---- IPv6 ----

using Ipv6 = std::array<std::uint16_t, 8>;

// piece is the next 16-bit piece to fill, and compress marks where "::" stood; the pieces written
// after it are moved to the end of the address at the close. For "1::2", piece 0 gets 1, the
// second ':' sets compress to 2 and piece 2 gets 2. One swap then moves that 2 to piece 7, giving
// 1:0:0:0:0:0:0:2.
std::optional<Ipv6> parse_ipv6(std::u32string_view in) {
    Ipv6 address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const auto at = [&](std::size_t k) { return k < in.size() ? in[k] : kEof; };

    // A leading ':' must be part of "::"; a single one fails.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        // A ninth piece fails.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Reads at most four hex digits. A fifth leaves a hex digit at p, which fails below as
        // neither ':', '.' nor the end.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return std::nullopt;
            // Backs up to re-read those digits as decimal. The IPv4 part needs two free pieces,
            // hence the limit of 6.
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int part = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const int digit = static_cast<int>(at(p) - '0');
                    if (part == -1) part = digit;
                    else if (part == 0) return std::nullopt;  // no leading zeros
                    else part = part * 10 + digit;
                    if (part > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A trailing single ':' fails.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // The first of the longest runs of two or more zero pieces becomes "::".
    int compress = -1, best = 1;
    for (int k = 0; k < 8;) {
        if (address[k] != 0) {
            ++k;
            continue;
        }
        int end = k;
        while (end < 8 && address[end] == 0) ++end;
        // For 1:0:0:2:0:0:0:3 the run at 1 is found first, then the longer run at 4 replaces it,
        // giving "[1:0:0:2::3]".
        if (end - k > best) {
            best = end - k;
            compress = k;
        }
        k = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int k = 0; k < 8; ++k) {
        if (ignore0 && address[k] == 0) continue;
        ignore0 = false;
        if (compress == k) {
            // Past the first position only one ':' is added, since the previous piece already
            // wrote its separator. ignore0 then skips the rest of the zero run.
            out += k == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char digits[4];
        int n = 0;
        unsigned v = address[k];
        // Writes lower-case hex without leading zeros; the do/while still writes "0" for a zero
        // piece outside the compressed run.
        do {
            digits[n++] = kHex[v & 0xf];
            v >>= 4;
        } while (v != 0);
        while (n > 0) out += digits[--n];
        if (k != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---- domains ----

bool is_forbidden_domain_code_point(unsigned char c) {
    // Bytes 0x80 and above are never forbidden here.
    if (c <= 0x20 || c == 0x7f) return true;  // C0 controls and space
    switch (c) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Matches "xn" in any case, so "XN--" counts too.
bool starts_with_xn(std::string_view label) {
    return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// The platforms' IDNA refuses labels far shorter than this (DNS allows 63
// bytes); the limit only bounds what one label can cost.
constexpr std::size_t kMaxIdnaLabel = 1024;

// UTS #46 ToASCII as the URL Standard runs it (no STD3 rules, no hyphen or
// length checks), then the forbidden-character check. Labels are converted one
// at a time: ASCII labels map to lower case here, so only labels with other
// characters or an "xn--" prefix go to the platform. A label that holds an
// ASCII character no domain may hold fails as such whatever else it holds.
Result<std::string, UrlError> domain_to_ascii(std::string domain) {
    // U+3002, U+FF0E and U+FF61 map to "." and so separate labels too.
    for (std::string_view stop : {"\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1"}) {
        // Searching again from one past the inserted dot keeps later matches in place after each
        // three-byte sequence shrinks to one byte.
        for (auto at = domain.find(stop); at != std::string::npos; at = domain.find(stop, at + 1)) {
            domain.replace(at, stop.size(), ".");
        }
    }
    std::string out;
    out.reserve(domain.size());
    bool forbidden = false;
    bool idna_failed = false;
    // Failures are only recorded, so every label is scanned. IdnaError then wins over
    // InvalidDomainCharacter. Every label appends a '.', even a failed one.
    for (std::string_view label : split_dots(domain)) {
        const bool ascii =
            std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        const bool bad_char = std::any_of(label.begin(), label.end(), [](char c) {
            return is_forbidden_domain_code_point(static_cast<unsigned char>(c));
        });
        std::string converted;
        if (bad_char) {
            forbidden = true;
        } else if (ascii && !starts_with_xn(label)) {
            converted.assign(label);
        } else if (label.size() > kMaxIdnaLabel) {
            idna_failed = true;
        } else if (auto r = platform::idna_label_to_ascii(label)) {
            converted = std::move(*r);
        } else {
            idna_failed = true;
        }
        // Lowers the platform's output as well as plain ASCII labels.
        for (char& c : converted) c = ascii_lower(c);
        out += converted;
        out += '.';
    }
    // split_dots yields at least one label, so there is always a trailing '.' to remove.
    out.pop_back();
    if (idna_failed) return Err{UrlError::IdnaError};
    if (forbidden) return Err{UrlError::InvalidDomainCharacter};
    // Everything mapped away (U+00AD alone, say): a failed conversion.
    if (out.empty()) return Err{UrlError::IdnaError};
    // The platform's output is checked again, for non-ASCII bytes and for forbidden characters.
    for (char c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) return Err{UrlError::IdnaError};
        if (is_forbidden_domain_code_point(b)) return Err{UrlError::InvalidDomainCharacter};
    }
    return out;
}

// The host parser for a special URL; `input` is not empty.
Result<std::string, UrlError> parse_host(std::u32string_view input) {
    // A bracketed host skips percent-decoding and IDNA. "[" alone, or a missing "]", gives
    // InvalidIpv6Address.
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return Err{UrlError::InvalidIpv6Address};
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return Err{UrlError::InvalidIpv6Address};
        return serialize_ipv6(*address);
    }
    // Percent-decoding can produce invalid UTF-8. The lossy round trip turns it into U+FFFD before
    // IDNA, so "%ff" reaches domain_to_ascii as U+FFFD.
    const std::string domain = encode_utf8(decode_utf8_lossy(percent_decode(encode_utf8(input))));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii;
    // A domain whose last label is numeric must be a valid IPv4 address; there is no fallback to a
    // domain name.
    if (ends_in_a_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) return Err{UrlError::InvalidIpv4Address};
        return serialize_ipv4(*address);
    }
    return ascii;
}

bool is_single_dot(std::string_view s) {
    // Matches "." and "%2e" in either case. Segments are tested after percent_encode, which keeps
    // '%' as it is.
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && ascii_lower(s[2]) == 'e');
}

// Accepts the four spellings "..", ".%2e", "%2e." and "%2e%2e", with e in either case.
bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    if (s.size() == 4) {
        return (s[0] == '.' && is_single_dot(s.substr(1))) || (is_single_dot(s.substr(0, 3)) && s[3] == '.');
    }
    return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// Only the states that a special URL without a base reaches after its scheme.
enum class State {
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
};

// A backslash ends the host too, because ws is special.
bool ends_host(char32_t c) { return c == kEof || c == '/' || c == '?' || c == '#' || c == '\\'; }

}  // namespace

// The port goes into the text as written. A negative port puts '-' after the colon, which fails in
// the Port state.
Result<WsUrl, UrlError> parse_ws_url(std::string_view host, std::int32_t port) {
    std::string text = "ws://";
    text += host;
    text += ':';
    text += std::to_string(port);
    if (text.size() > 0xffffffffu) return Err{UrlError::Overflow};

    std::u32string in = decode_utf8_lossy(text);
    // The text begins with "ws:" and ends in a digit, so there are no C0
    // controls or spaces to strip at its ends; tabs and newlines go anywhere.
    std::erase_if(in, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });

    std::string username, password, host_text;
    std::optional<std::uint16_t> port_value;
    std::vector<std::string> path;
    std::optional<std::string> query, fragment;

    std::u32string buffer;
    std::string segment;
    bool at_sign_seen = false, password_token_seen = false, inside_brackets = false;

    // The scheme "ws" is special and there is no base: parsing goes on after "ws:".
    State state = State::SpecialAuthoritySlashes;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    // Index 3 is the first character after "ws:".
    std::ptrdiff_t i = 3;
    // The loop stops only after a step taken with i at or past the end. A state that rewinds i
    // therefore gets one more pass with c equal to kEof, and that pass is how the last path
    // segment is stored.
    while (true) {
        const char32_t c = i < n ? in[static_cast<std::size_t>(i)] : kEof;
        switch (state) {
            case State::SpecialAuthoritySlashes:
                // With "//", this ++i plus the loop's ++i skips both slashes; otherwise --i makes
                // the next state see c again.
                if (c == '/' && i + 1 < n && in[static_cast<std::size_t>(i + 1)] == '/') {
                    ++i;
                } else {
                    --i;
                }
                state = State::SpecialAuthorityIgnoreSlashes;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                // Further slashes and backslashes before the authority are skipped, so a host text
                // starting with "/" loses them here.
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --i;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // A second '@' means the earlier one belonged to the userinfo, so it is put
                    // back as "%40". "a@b@c" gives username "a%40b" and host "c".
                    if (at_sign_seen) buffer.insert(0, U"%40");
                    at_sign_seen = true;
                    for (char32_t b : buffer) {
                        // Only the first ':' separates username from password; later ones are
                        // percent-encoded into the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? password : username, b, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (ends_host(c)) {
                    // Userinfo with nothing after the '@', as in "user@", fails here.
                    if (at_sign_seen && buffer.empty()) return Err{UrlError::EmptyHost};
                    // Rewinds to just before the host text so that, after the loop's ++i, the Host
                    // state reads it from its first character. Userinfo already consumed is not
                    // read again.
                    i -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += c;
                }
                break;

            case State::Host:
                // Colons between brackets belong to an IPv6 address and stay in the buffer.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return Err{UrlError::EmptyHost};
                    auto h = parse_host(buffer);
                    if (!h) return Err{h.error()};
                    host_text = std::move(*h);
                    buffer.clear();
                    state = State::Port;
                } else if (ends_host(c)) {
                    // Steps back so that PathStart sees the terminator.
                    --i;
                    if (buffer.empty()) return Err{UrlError::EmptyHost};
                    auto h = parse_host(buffer);
                    if (!h) return Err{h.error()};
                    host_text = std::move(*h);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += c;
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer += c;
                } else if (ends_host(c)) {
                    if (!buffer.empty()) {
                        std::uint32_t value = 0;
                        for (char32_t d : buffer) {
                            // Checking after each digit keeps value far below 2^32, so "65536"
                            // fails at its last digit. Leading zeros are allowed, and "0080"
                            // counts as 80.
                            value = value * 10 + (d - '0');
                            if (value > 65535) return Err{UrlError::InvalidPort};
                        }
                        // 80 is the default port of ws and is not kept.
                        if (value != 80) port_value = static_cast<std::uint16_t>(value);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --i;
                } else {
                    // Any other character fails here. Host "a:1" with port 2 makes "a:1:2", and
                    // the second ':' ends up in this branch.
                    return Err{UrlError::InvalidPort};
                }
                break;

            case State::PathStart:
                state = State::Path;
                // A character other than a slash is given back so that Path starts the first
                // segment with it.
                if (c != '/' && c != '\\') --i;
                break;

            case State::Path:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    const bool slash = c == '/' || c == '\\';
                    // ".." pops the last segment but never goes below the root, and "." drops
                    // itself. When either one ends the path at '?', '#' or the end, an empty
                    // segment is added to keep a trailing slash, so "/a/.." gives resource "/".
                    if (is_double_dot(segment)) {
                        if (!path.empty()) path.pop_back();
                        if (!slash) path.emplace_back();
                    } else if (is_single_dot(segment)) {
                        if (!slash) path.emplace_back();
                    } else {
                        // Every other segment is kept, including empty ones from "//".
                        path.push_back(segment);
                    }
                    segment.clear();
                    if (c == '?') {
                        query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    percent_encode(segment, c, EncodeSet::Path);
                }
                break;

            case State::Query:
                if (c == '#') {
                    fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // The query uses the special-query set, so '\'' is encoded there but '`' is
                    // not.
                    percent_encode(*query, c, EncodeSet::SpecialQuery);
                }
                break;

            case State::Fragment:
                if (c != kEof) percent_encode(*fragment, c, EncodeSet::Fragment);
                break;
        }
        if (i >= n) break;
        ++i;
    }

    WsUrl url;
    url.host = std::move(host_text);
    // No stored port means the ws default of 80.
    url.port = port_value.value_or(80);
    // Each segment gets a leading '/', so the path [""] left by an empty path gives "/".
    for (const auto& s : path) {
        url.resource += '/';
        url.resource += s;
    }
    if (query) {
        url.resource += '?';
        url.resource += *query;
    }
    url.href = "ws://";
    // Userinfo appears only when a part of it is non-empty, and the ':' only with a password.
    if (!username.empty() || !password.empty()) {
        url.href += username;
        if (!password.empty()) {
            url.href += ':';
            url.href += password;
        }
        url.href += '@';
    }
    url.href += url.host;
    if (port_value) {
        url.href += ':';
        url.href += std::to_string(*port_value);
    }
    // resource already carries the query, so the fragment alone is added after it.
    url.href += url.resource;
    if (fragment) {
        url.href += '#';
        url.href += *fragment;
    }
    return url;
}

}  // namespace tarvelo
