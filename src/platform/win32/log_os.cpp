/*
 * Gives the logger its OS services: it turns Win32 codes and std::error_code values into OsError
 * records with a category name and a system message, appends to a file through a raw handle,
 * renames and deletes files, creates folders and computes a local calendar-day number. Paths
 * arrive as UTF-8 and are widened before each wide Win32 call. Failures come back as an optional
 * OsError and are not thrown; create_folders discards its error.
 */
#include "platform/log_os.h"

#include <windows.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/debug_text.h"

namespace tarvelo::platform {
namespace {

// If the length measurement fails, the result is an empty string, not an error.
std::wstring wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Maps Win32 codes to category names, and any code not listed falls to Uncategorized. WAIT_TIMEOUT
// is a wait result, not an error code, and is listed so that it also reads as TimedOut.
const char* kind_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return "NotFound";
        case ERROR_ACCESS_DENIED: return "PermissionDenied";
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return "AlreadyExists";
        case ERROR_DIRECTORY: return "NotADirectory";
        case ERROR_DIR_NOT_EMPTY: return "DirectoryNotEmpty";
        case ERROR_WRITE_PROTECT: return "ReadOnlyFilesystem";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return "StorageFull";
        case ERROR_FILE_TOO_LARGE: return "FileTooLarge";
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE: return "InvalidFilename";
        case ERROR_NOT_SAME_DEVICE: return "CrossesDevices";
        case ERROR_TOO_MANY_LINKS: return "TooManyLinks";
        case ERROR_BUSY: return "ResourceBusy";
        case ERROR_INVALID_PARAMETER: return "InvalidInput";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return "OutOfMemory";
        case ERROR_CALL_NOT_IMPLEMENTED: return "Unsupported";
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return "BrokenPipe";
        case ERROR_TIMEOUT:
        case WAIT_TIMEOUT: return "TimedOut";
        case ERROR_POSSIBLE_DEADLOCK: return "Deadlock";
        case ERROR_SEEK_ON_DEVICE: return "NotSeekable";
        default: return "Uncategorized";
    }
}

std::string system_message(DWORD code) {
    wchar_t* buf = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates buf itself, so the address of the
    // pointer is passed, cast to the buffer type. IGNORE_INSERTS keeps %1-style placeholders from
    // reading arguments that are never supplied. n counts wide characters without the NUL.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    if (n > 0 && buf != nullptr) {
        const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        if (len > 0) {
            out.resize(static_cast<std::size_t>(len));
            WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
        }
    }
    // LocalFree matches the allocation made by FORMAT_MESSAGE_ALLOCATE_BUFFER.
    if (buf != nullptr) LocalFree(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    // A code with no system text, for example 12345, becomes "Unknown error 12345" after the
    // trailing CR, LF and spaces are trimmed.
    if (out.empty()) out = "Unknown error " + std::to_string(code);
    return out;
}

// The kind of an errno value (MinGW's C runtime numbers).
const char* errno_kind(int value) {
    // Only a few errno values get a kind; EAGAIN reads as WouldBlock, and anything unlisted is
    // Uncategorized.
    switch (value) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case EAGAIN: return "WouldBlock";
        case ENOMEM: return "OutOfMemory";
        case EINVAL: return "InvalidInput";
        case ENOSYS: return "Unsupported";
        case EINTR: return "Interrupted";
        default: return "Uncategorized";
    }
}

// Reads the thread's last error at once, so it must run before any other call that could overwrite
// it.
OsError last_error() { return os_error_from_code(static_cast<int>(GetLastError())); }

}  // namespace

OsError os_error_from_code(int code) {
    const auto c = static_cast<DWORD>(code);
    return OsError{code, kind_of(c), system_message(c)};
}

OsError os_error_from(const std::error_code& code) {
    // MinGW's own std::system_category() would read a Win32 code as an errno
    // value and name the wrong error.
    if (code.category() == std::system_category()) return os_error_from_code(code.value());
    // Other categories are classified through their portable condition. Only generic errno
    // conditions get a specific kind, and the text comes from the error_code's own category.
    const std::error_condition condition = code.default_error_condition();
    const char* kind =
        condition.category() == std::generic_category() ? errno_kind(condition.value()) : "Uncategorized";
    return OsError{code.value(), kind, code.message()};
}

std::string OsError::debug() const {
    // For code 2 this gives Os { code: 2, kind: NotFound, message: ... }, with the message quoted.
    return "Os { code: " + std::to_string(code) + ", kind: " + kind + ", message: " + quoted(message) + " }";
}

// For example, a message followed by " (os error 5)".
std::string OsError::display() const { return message + " (os error " + std::to_string(code) + ")"; }

std::optional<OsError> AppendFile::open(const std::string& path) {
    // Any handle already held is closed first, so reopening does not leak it.
    close();
    // FILE_APPEND_DATA without write access makes each write land at the end of the file.
    // OPEN_ALWAYS creates a missing file. The share flags let other handles read, write, rename or
    // delete the file while it stays open.
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    handle_ = h;
    return std::nullopt;
}

std::optional<OsError> AppendFile::write(const char* data, std::size_t size) {
    if (handle_ == nullptr) return os_error_from_code(ERROR_INVALID_HANDLE);
    while (size > 0) {
        // WriteFile takes a DWORD count, so data goes out in chunks of at most 1 GiB; 3 GiB takes
        // three calls.
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), data, chunk, &written, nullptr)) return last_error();
        // A successful write of zero bytes would loop forever, so it is reported as a write fault.
        if (written == 0) return os_error_from_code(ERROR_WRITE_FAULT);
        data += written;
        size -= written;
    }
    return std::nullopt;
}

bool AppendFile::is_open() const { return handle_ != nullptr; }

void AppendFile::close() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

std::uint64_t AppendFile::size() const {
    LARGE_INTEGER li{};
    // Returns 0 both for a closed file and for a failed query, so 0 cannot tell an empty file from
    // an error.
    if (handle_ == nullptr || !GetFileSizeEx(static_cast<HANDLE>(handle_), &li)) return 0;
    return static_cast<std::uint64_t>(li.QuadPart);
}

std::optional<OsError> rename_file(const std::string& from, const std::string& to) {
    // MOVEFILE_REPLACE_EXISTING makes the move overwrite an existing target instead of failing.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
    return std::nullopt;
}

std::optional<OsError> remove_file(const std::string& path) {
    if (!DeleteFileW(wide(path).c_str())) return last_error();
    return std::nullopt;
}

void create_folders(const std::string& path) {
    std::error_code ec;
    // The error_code overload does not throw; every error, including an unusable path, is dropped.
    std::filesystem::create_directories(std::filesystem::path(wide(path)), ec);
}

std::int64_t local_day(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // If the local time cannot be computed, this falls back to the UTC day count.
    if (localtime_s(&tm, &t) != 0) {
        return std::chrono::floor<std::chrono::days>(when).time_since_epoch().count();
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    const std::chrono::year_month_day ymd{std::chrono::year{tm.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    // Gives the local date as days since 1970-01-01, so 23:30 and 00:30 local time on the next day
    // are one apart even when both fall on the same UTC day.
    return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

}  // namespace tarvelo::platform
