// UTF-8 and UTF-16 conversions for the Win32 layer of this library.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::platform::win32 {

// Invalid UTF-8 becomes U+FFFD.
inline std::wstring wide(std::string_view s) {
    // Returned early because the API treats a zero length as an error.
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    // If the length measurement fails, the result is empty, not an error.
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// None for lone surrogates.
inline std::optional<std::string> narrow(std::wstring_view w) {
    if (w.empty()) return std::string();
    // WC_ERR_INVALID_CHARS makes a lone surrogate fail the call, and that failure becomes none.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), nullptr,
                                      0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// Lone surrogates become U+FFFD.
inline std::string narrow_lossy(std::wstring_view w) {
    if (w.empty()) return std::string();
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    // Without the flag, lone surrogates are replaced, and only a failed measurement gives an empty
    // string.
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace tarvelo::platform::win32
