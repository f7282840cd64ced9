// Stand-ins for the Windows known folders: the home folder and the XDG base
// folders.
#include "platform/known_folders.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tarvelo::platform {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// An XDG variable counts only when it holds an absolute path.
std::string xdg_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] == '/') return v;
    return fallback;
}

}  // namespace

std::optional<KnownFolders> known_folders() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return std::nullopt;
    KnownFolders f;
    f.profile = home;
    f.roaming_app_data = xdg_or("XDG_CONFIG_HOME", f.profile + "/.config");
    f.local_app_data = xdg_or("XDG_DATA_HOME", f.profile + "/.local/share");
    if (!valid_utf8(f.profile) || !valid_utf8(f.roaming_app_data) || !valid_utf8(f.local_app_data))
        return std::nullopt;
    return f;
}

std::optional<std::string> environment_variable(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace tarvelo::platform
