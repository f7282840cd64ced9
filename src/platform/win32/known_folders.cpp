/*
 * Looks up the user's profile, roaming and local application-data folders through the shell, and
 * reads environment variables, converting all wide text to UTF-8. known_folders succeeds only when
 * all three lookups succeed. A conversion failure, such as a lone surrogate, becomes an empty
 * optional instead of altered text.
 */
#include "platform/known_folders.h"

#include <windows.h>
// Defines the folder ids here (as selectany data), so no uuid library is needed.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace tarvelo::platform {
namespace {

// Lone surrogates make the conversion fail: such text is not valid Unicode.
std::optional<std::string> to_utf8(const wchar_t* w, int len) {
    if (len == 0) return std::string();
    // The first call passes no buffer and only measures the UTF-8 byte count; the second call
    // fills the string. Zero-length input is returned earlier because the API treats a zero count
    // as an error.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, len, out.data(), n, nullptr, nullptr);
    return out;
}

std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::string> out;
    if (SUCCEEDED(hr) && path != nullptr) out = to_utf8(path, static_cast<int>(wcslen(path)));
    // Freed whether or not the lookup succeeded, because the shell may allocate path in either
    // case; freeing null does nothing.
    CoTaskMemFree(path);
    return out;
}

}  // namespace

std::optional<KnownFolders> known_folders() {
    auto profile = known_folder(FOLDERID_Profile);
    auto roaming = known_folder(FOLDERID_RoamingAppData);
    auto local = known_folder(FOLDERID_LocalAppData);
    // One missing folder yields none at all, never a partly filled KnownFolders.
    if (!profile || !roaming || !local) return std::nullopt;
    return KnownFolders{std::move(*profile), std::move(*roaming), std::move(*local)};
}

std::optional<std::string> environment_variable(const char* name) {
    const int wlen = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
    if (wlen <= 0) return std::nullopt;
    std::wstring wname(static_cast<std::size_t>(wlen), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wname.data(), wlen);
    // Cleared so that a stale error code from an earlier call cannot be mistaken for a not-found
    // result below.
    SetLastError(ERROR_SUCCESS);
    // With no buffer, the returned size counts the terminating NUL.
    DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size == 0) {
        // Zero with no error is a set but empty variable.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    // On success, got excludes the NUL and so is below size: "abc" gives size 4 and got 3. A value
    // that grew between the two calls returns a larger required size instead.
    if (got >= size) return std::nullopt;  // changed meanwhile
    return to_utf8(value.data(), static_cast<int>(got));
}

}  // namespace tarvelo::platform
