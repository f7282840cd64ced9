// The user's folders and the process environment, as UTF-8 text.
#pragma once

#include <optional>
#include <string>

namespace tarvelo::platform {

#ifdef _WIN32
inline constexpr char path_separator = '\\';
#else
inline constexpr char path_separator = '/';
#endif

struct KnownFolders {
    std::string profile;
    std::string roaming_app_data;
    std::string local_app_data;
};

// All three folders, or none when any of them cannot be found or is not
// valid Unicode.
std::optional<KnownFolders> known_folders();

// The variable's value; none when it is not set or its value is not valid
// Unicode. An empty value is a value.
std::optional<std::string> environment_variable(const char* name);

}  // namespace tarvelo::platform
