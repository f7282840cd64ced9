/*
 * Turns an error code into an OsError with its kind and the system's message text; last_os_error
 * reads the code from errno.
 */
#include "platform/os_error.h"

#include <cerrno>

namespace tarvelo::platform {

OsError os_error_from_code(int code) { return OsError{code, errno_kind(code), std::system_category().message(code)}; }

OsError last_os_error() { return os_error_from_code(errno); }

}  // namespace tarvelo::platform
