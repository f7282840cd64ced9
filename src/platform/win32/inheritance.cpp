#include "platform/inheritance.h"

#include <windows.h>

namespace tarvelo::platform {

std::optional<OsError> make_not_inheritable(std::uintptr_t native_handle) {
    // A SOCKET is a kernel handle for this purpose.
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0))
        return last_os_error();
    return std::nullopt;
}

}  // namespace tarvelo::platform
