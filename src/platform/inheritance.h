// Keeping the library's own handles out of the processes that the host (or
// the library) starts.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/os_error.h"

namespace tarvelo::platform {

// Marks a descriptor (Linux: sets FD_CLOEXEC) or a handle, a SOCKET included
// (Windows: clears HANDLE_FLAG_INHERIT), so that no child process inherits
// it. Asio opens its sockets without either, so every child that the host
// starts would otherwise hold the runtime connection open.
std::optional<OsError> make_not_inheritable(std::uintptr_t native_handle);

}  // namespace tarvelo::platform
