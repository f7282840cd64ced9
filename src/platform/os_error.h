// Errors of the operating system, with the kind and the text that error
// messages and the log show for them.
#pragma once

#include <string>
#include <system_error>

namespace tarvelo::platform {

// An error of the operating system: errno on POSIX, a Win32 error code on
// Windows.
struct OsError {
    int code = 0;
    std::string kind;     // NotFound, PermissionDenied, ...
    std::string message;  // the system's text for the code

    // Os { code: 2, kind: NotFound, message: "No such file or directory" }
    std::string debug() const;
    // No such file or directory (os error 2)
    std::string display() const;
    bool not_found() const { return kind == "NotFound"; }
};

// POSIX: the kind of the errno value (errno_kind) and strerror's text.
// Windows: the kind of the Win32 code (ERROR_FILE_NOT_FOUND and
// ERROR_PATH_NOT_FOUND are NotFound, ...; Uncategorized for codes without
// one) and FormatMessageW's text without its line end, or
// "Unknown error <code>" when the system has none.
OsError os_error_from_code(int code);

// The calling thread's last error: errno on POSIX, GetLastError() on
// Windows.
OsError last_os_error();

// The system's error behind an error code. Codes of std::system_category()
// are the system's own (Win32 codes on Windows, as the library's threads
// report them), and so are those of std::generic_category() on POSIX; other
// categories keep their code and text, with the kind of the errno value that
// they stand for.
OsError os_error_from(const std::error_code& code);

// The kind of an errno value: NotFound for ENOENT, PermissionDenied for
// EACCES and EPERM, ..., Uncategorized for values without one. On Windows,
// where errno values come only from the standard library's generic
// conditions, just ENOENT, EACCES, EPERM, EEXIST, EAGAIN, ENOMEM, EINVAL,
// ENOSYS and EINTR have a kind.
const char* errno_kind(int value);

}  // namespace tarvelo::platform
