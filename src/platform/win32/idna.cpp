#include "platform/idna.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "base/punycode.h"

namespace tarvelo::platform {

namespace {

using Convert = int(WINAPI*)(DWORD, LPCWSTR, int, LPWSTR, int);

std::optional<std::wstring> widen(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > 0x7fffffff) return std::nullopt;
    const int in_len = static_cast<int>(utf8.size());
    const int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_len, nullptr, 0);
    if (len <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(len), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in_len, out.data(), len) != len) {
        return std::nullopt;
    }
    return out;
}

std::wstring widen(std::u32string_view points) {
    std::wstring out;
    for (char32_t c : points) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<wchar_t>(0xd800 + (c >> 10));
            out += static_cast<wchar_t>(0xdc00 + (c & 0x3ff));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

// No flags: unassigned code points are refused and the STD3 rules are off.
std::optional<std::string> to_ascii(const std::wstring& label) {
    if (label.empty() || label.size() > 0x7fffffff) return std::nullopt;
    const int in_len = static_cast<int>(label.size());
    const int len = IdnToAscii(0, label.data(), in_len, nullptr, 0);
    if (len <= 0) return std::nullopt;
    std::wstring ascii(static_cast<std::size_t>(len), L'\0');
    if (IdnToAscii(0, label.data(), in_len, ascii.data(), len) != len) return std::nullopt;
    std::string out;
    for (wchar_t c : ascii) {
        if (c >= 0x80) return std::nullopt;
        out += static_cast<char>(c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c);
    }
    return out;
}

template <class Text>
bool has_joiner(const Text& label) {
    return std::any_of(label.begin(), label.end(), [](auto c) { return c == 0x200c || c == 0x200d; });
}

// How often ß and final sigma occur. Transitional processing maps them to
// "ss" and sigma; IDNA2008 keeps them, and the two name different hosts.
template <class Text>
std::size_t deviations(const Text& label) {
    return static_cast<std::size_t>(
        std::count_if(label.begin(), label.end(), [](auto c) { return c == 0xdf || c == 0x3c2; }));
}

// The code points behind a converted name, its A-labels decoded.
std::optional<std::u32string> unicode_of(std::string_view ascii) {
    std::u32string out;
    while (true) {
        const auto dot = ascii.find('.');
        const std::string_view label = ascii.substr(0, dot);
        if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
            const auto decoded = punycode::decode(label.substr(4));
            if (!decoded) return std::nullopt;
            out += *decoded;
        } else {
            for (char c : label) out += static_cast<char32_t>(static_cast<unsigned char>(c));
        }
        if (dot == std::string_view::npos) return out;
        out += U'.';
        ascii.remove_prefix(dot + 1);
    }
}

// An A-label must decode to a label that is not all ASCII and converts back
// to the same text. Not every IdnToAscii checks this, and some IdnToUnicode
// versions mishandle bad Punycode, so the decoding is done here.
bool valid_alabel(std::string_view alabel) {
    const auto decoded = punycode::decode(alabel.substr(4));
    if (!decoded || has_joiner(*decoded)) return false;
    if (std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; })) return false;
    const auto again = to_ascii(widen(*decoded));
    return again && *again == alabel;
}

// Every A-label in a converted name (mapping can make one) is checked.
bool valid_alabels(std::string_view ascii) {
    while (true) {
        const auto dot = ascii.find('.');
        const std::string_view label = ascii.substr(0, dot);
        if (label.substr(0, 4) == "xn--" && !valid_alabel(label)) return false;
        if (dot == std::string_view::npos) return true;
        ascii.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<std::string> idna_label_to_ascii(std::string_view label) {
    std::string lower(label);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    if (lower.rfind("xn--", 0) == 0) {
        if (!valid_alabel(lower)) return std::nullopt;
        return lower;
    }

    // A joiner may stay only where the IDNA2008 context rules allow it; some
    // IdnToAscii versions drop it instead, which would name another host.
    // Refusing every joiner is the safe side of that.
    const auto wide = widen(label);
    if (!wide || has_joiner(*wide)) return std::nullopt;
    auto ascii = to_ascii(*wide);
    if (!ascii || !valid_alabels(*ascii)) return std::nullopt;
    if (deviations(*wide) != 0) {
        const auto back = unicode_of(*ascii);
        if (!back || deviations(*back) != deviations(*wide)) return std::nullopt;
    }
    return ascii;
}

}  // namespace tarvelo::platform
