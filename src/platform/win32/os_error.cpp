/*
 * Builds OsError values from Win32 codes: a category name from a fixed table and the system
 * message converted to UTF-8. last_os_error reads the calling thread's last error, so it must
 * follow the failing call with no other API call in between. A code without a table entry gets
 * Uncategorized, and a code without a system message gets a generated text.
 */
#include "platform/os_error.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace tarvelo::platform {
namespace {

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
    // The system allocates buf because of ALLOCATE_BUFFER; IGNORE_INSERTS stops %n placeholders
    // from reading absent arguments. n excludes the NUL.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    // The lossy conversion keeps a message with a stray surrogate readable instead of losing it.
    if (n > 0 && buf != nullptr) out = win32::narrow_lossy(std::wstring_view(buf, n));
    if (buf != nullptr) LocalFree(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    // Runs after the trailing CR, LF and spaces are trimmed, so a message made only of those also
    // gets the generated text.
    if (out.empty()) out = "Unknown error " + std::to_string(code);
    return out;
}

}  // namespace

OsError os_error_from_code(int code) {
    const auto c = static_cast<DWORD>(code);
    // The code field keeps the original int, while the lookup uses the same bits as a DWORD; -1,
    // for example, is looked up as 0xFFFFFFFF.
    return OsError{code, kind_of(c), system_message(c)};
}

OsError last_os_error() { return os_error_from_code(static_cast<int>(GetLastError())); }

}  // namespace tarvelo::platform
