// What the errors of both systems share: the errno table, the texts, and the
// reading of error codes.
#include "platform/os_error.h"

#include <cerrno>

#include "base/debug_text.h"

namespace tarvelo::platform {
namespace {

// Whether the code is one of the system's own, for os_error_from_code.
bool holds_system_code(const std::error_code& code) {
#ifdef _WIN32
    // A Win32 code: MinGW's own std::system_category() would read it as an
    // errno value and name the wrong error.
    return code.category() == std::system_category();
#else
    return code.category() == std::system_category() || code.category() == std::generic_category();
#endif
}

}  // namespace

const char* errno_kind(int value) {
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
#ifndef _WIN32
        // Windows reports these as Win32 codes, which have a table of their
        // own.
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ENOSPC: return "StorageFull";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case ESPIPE: return "NotSeekable";
        case ESTALE: return "StaleNetworkFileHandle";
        case EPIPE: return "BrokenPipe";
        case ETIMEDOUT: return "TimedOut";
        case E2BIG: return "ArgumentListTooLong";
        case EDEADLK: return "Deadlock";
#endif
        default: return "Uncategorized";
    }
}

OsError os_error_from(const std::error_code& code) {
    if (holds_system_code(code)) return os_error_from_code(code.value());
    const std::error_condition condition = code.default_error_condition();
    const char* kind =
        condition.category() == std::generic_category() ? errno_kind(condition.value()) : "Uncategorized";
    return OsError{code.value(), kind, code.message()};
}

std::string OsError::debug() const {
    return "Os { code: " + std::to_string(code) + ", kind: " + kind + ", message: " + quoted(message) + " }";
}

std::string OsError::display() const { return message + " (os error " + std::to_string(code) + ")"; }

}  // namespace tarvelo::platform
