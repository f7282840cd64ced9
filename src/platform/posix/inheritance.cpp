#include "platform/inheritance.h"

#include <fcntl.h>

#include <cerrno>

namespace tarvelo::platform {

std::optional<OsError> make_not_inheritable(std::uintptr_t native_handle) {
    const int fd = static_cast<int>(native_handle);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return os_error_from_code(errno);
    if ((flags & FD_CLOEXEC) != 0) return std::nullopt;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return os_error_from_code(errno);
    return std::nullopt;
}

}  // namespace tarvelo::platform
