// Stand-ins for the Windows known folders: the home folder and the XDG base
// folders.
#include "platform/known_folders.h"

#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace tarvelo::platform {
namespace {

bool valid_utf8(std::string_view s) { return !utf8::validate(s); }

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
