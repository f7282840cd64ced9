/*
 * Sets FD_CLOEXEC on the descriptor held in the handle so programs started by exec do not inherit
 * it; an already set flag skips the second fcntl.
 */
#include "platform/inheritance.h"

#include <fcntl.h>

namespace tarvelo::platform {

std::optional<OsError> make_not_inheritable(std::uintptr_t native_handle) {
    const int fd = static_cast<int>(native_handle);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return last_os_error();
    if ((flags & FD_CLOEXEC) != 0) return std::nullopt;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return last_os_error();
    return std::nullopt;
}

}  // namespace tarvelo::platform
