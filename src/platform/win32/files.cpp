/*
 * Implements the file and folder helpers on Win32: UTF-8 paths are widened with win32::wide and
 * passed to the wide APIs, and folder names read from the system are narrowed back lossily. Most
 * entry points refuse a path holding a NUL with ERROR_INVALID_NAME. OutputFile holds one raw
 * handle: open_append, create and create_new_private all go through open_with, which first closes
 * any handle already held, and close_quietly is where the handle is released and handle_ cleared.
 */
#include "platform/files.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/win32/wide.h"

namespace tarvelo::platform {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool is_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Recurses toward the root only when CreateDirectoryW reports ERROR_PATH_NOT_FOUND; e.g. for
// C:\a\b with C:\a missing, C:\a is made first and then C:\a\b is tried again.
std::optional<OsError> create_folder_all_wide(const std::wstring& path) {
    if (path.empty()) return os_error_from_code(ERROR_PATH_NOT_FOUND);
    if (CreateDirectoryW(path.c_str(), nullptr)) return std::nullopt;
    DWORD error = GetLastError();
    // Checked before the error code, so a folder that already exists, or that another creator made
    // meanwhile, is success, while a file of that name still fails with its error.
    if (is_folder(path)) return std::nullopt;
    if (error != ERROR_PATH_NOT_FOUND) return os_error_from_code(static_cast<int>(error));
    std::wstring parent = path;
    while (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/')) parent.pop_back();
    const auto cut = parent.find_last_of(L"\\/");
    // No separator, or only a leading one, leaves no parent to make, so the first error is
    // returned.
    if (cut == std::wstring::npos || cut == 0) return os_error_from_code(static_cast<int>(error));
    parent.resize(cut);
    // "C:" is a drive, not a folder to make.
    if (parent.size() == 2 && parent[1] == L':') return os_error_from_code(static_cast<int>(error));
    if (auto failed = create_folder_all_wide(parent)) return failed;
    // Tried again once the parents exist; is_folder again accepts a folder made by someone else in
    // between.
    if (CreateDirectoryW(path.c_str(), nullptr)) return std::nullopt;
    error = GetLastError();
    if (is_folder(path)) return std::nullopt;
    return os_error_from_code(static_cast<int>(error));
}

}  // namespace

// A backslash is added only when base is non-empty and ends in neither separator; an empty base
// gives name alone.
std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && !is_separator(out.back())) out += '\\';
    out += name;
    return out;
}

Result<std::string, OsError> current_folder() {
    // With no buffer the call returns the length needed including the NUL, and with the buffer it
    // returns the length without it; a result of size or more means the buffer no longer fits, for
    // instance when the folder changed between the calls.
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return Err(last_os_error());
    std::wstring buffer(size, L'\0');
    const DWORD got = GetCurrentDirectoryW(size, buffer.data());
    if (got == 0 || got >= size) return Err(last_os_error());
    buffer.resize(got);
    return win32::narrow_lossy(buffer);
}

Result<std::string, OsError> temp_folder() {
    using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);
    // GetTempPath2W is looked up by name once, so the code still runs where kernel32 lacks it;
    // when the pointer is null, GetTempPathW is used.
    static const auto get_temp_path2 = reinterpret_cast<GetTempPath2WFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    wchar_t buffer[MAX_PATH + 2] = {};
    // Cleared so that a zero return with no error set can be told apart below and reported as
    // ERROR_FILENAME_EXCED_RANGE.
    SetLastError(ERROR_SUCCESS);
    DWORD n = get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buffer) : 0;
    if (n == 0) n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH + 1) {
        // Both return the size that they would need when the folder does not
        // fit; the folder is then unusable as a folder name anyway.
        const DWORD error = GetLastError();
        return Err(os_error_from_code(static_cast<int>(n == 0 && error != ERROR_SUCCESS ? error
                                                                                         : ERROR_FILENAME_EXCED_RANGE)));
    }
    return win32::narrow_lossy(std::wstring_view(buffer, n));
}

std::optional<OsError> create_folder_all(const std::string& path) {
    if (holds_nul(path)) return os_error_from_code(ERROR_INVALID_NAME);
    return create_folder_all_wide(win32::wide(path));
}

bool path_exists(const std::string& path) {
    if (holds_nul(path)) return false;
    return GetFileAttributesW(win32::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<OsError> unusable_file_path(const std::string& path) {
    if (path.empty()) return os_error_from_code(ERROR_PATH_NOT_FOUND);
    if (holds_nul(path)) return os_error_from_code(ERROR_INVALID_NAME);
    return std::nullopt;
}

std::string temporary_name_beside(const std::string& path) {
    static std::atomic<std::uint32_t> counter{0};
    // The colon also counts as a cut, so C:x.txt keeps C: as its folder, while a bare name gives
    // an empty folder and a name relative to the current one.
    const auto cut = path.find_last_of("\\/:");
    const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    // Process id, a per-process counter and the tick count keep the name apart between processes
    // and between calls; the counter wraps after 2^32 calls.
    return folder + fmt::format(".tarvelo-{:x}-{:x}-{:x}.tmp", GetCurrentProcessId(), counter++, GetTickCount64());
}

std::optional<OsError> rename_file(const std::string& from, const std::string& to) {
    // MOVEFILE_REPLACE_EXISTING lets the rename overwrite an existing target, so a file written
    // beside it can take its place.
    if (!MoveFileExW(win32::wide(from).c_str(), win32::wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return last_os_error();
    return std::nullopt;
}

std::optional<OsError> remove_file(const std::string& path) {
    if (!DeleteFileW(win32::wide(path).c_str())) return last_os_error();
    return std::nullopt;
}

// Any handle already held is closed first, and a failure to close it is ignored; on a failed open
// the object is left with no handle.
std::optional<OsError> OutputFile::open_with(const std::string& path, unsigned long access, unsigned long sharing,
                                             unsigned long disposition) {
    (void)close_quietly();
    if (holds_nul(path)) return os_error_from_code(ERROR_INVALID_NAME);
    HANDLE h = CreateFileW(win32::wide(path).c_str(), access, sharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_os_error();
    handle_ = h;
    return std::nullopt;
}

std::optional<OsError> OutputFile::open_append(const std::string& path) {
    return open_with(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
}

// CREATE_ALWAYS makes a new file or empties an existing one.
std::optional<OsError> OutputFile::create(const std::string& path, bool) {
    // Write sharing: two adapters that find the launcher missing at the same
    // moment both write it out.
    return open_with(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_ALWAYS);
}

// Sharing 0 with CREATE_NEW: the call fails when the file exists, and no other open of it succeeds
// while this handle is held.
std::optional<OsError> OutputFile::create_new_private(const std::string& path) {
    // No security attributes: the user's default security.
    return open_with(path, GENERIC_WRITE, 0, CREATE_NEW);
}

std::optional<OsError> OutputFile::write_all(const void* data, std::size_t size) {
    if (handle_ == nullptr) return os_error_from_code(ERROR_INVALID_HANDLE);
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // WriteFile takes a DWORD length, so the data goes out in chunks of at most 1 GiB; e.g. 3
        // GiB needs at least three calls.
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), p, chunk, &written, nullptr)) return last_os_error();
        // A call that succeeds yet writes nothing would loop forever, so it is reported as
        // ERROR_WRITE_FAULT.
        if (written == 0) return os_error_from_code(ERROR_WRITE_FAULT);
        p += written;
        size -= written;
    }
    return std::nullopt;
}

std::optional<OsError> OutputFile::close() {
    if (const int error = close_quietly()) return os_error_from_code(error);
    return std::nullopt;
}

bool OutputFile::is_open() const { return handle_ != nullptr; }

std::uint64_t OutputFile::size() const {
    LARGE_INTEGER li{};
    // 0 stands both for an empty file and for no handle or a failed query.
    if (handle_ == nullptr || !GetFileSizeEx(static_cast<HANDLE>(handle_), &li)) return 0;
    return static_cast<std::uint64_t>(li.QuadPart);
}

// Returns the CloseHandle error code, or 0 on success or when nothing is open; handle_ is cleared
// either way, so the same handle is never closed twice.
int OutputFile::close_quietly() noexcept {
    if (handle_ == nullptr) return 0;
    const BOOL closed = CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    return closed ? 0 : static_cast<int>(GetLastError());
}

}  // namespace tarvelo::platform
