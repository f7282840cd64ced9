// Names of the library's own threads, as debuggers and profilers show them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvelo::platform {

// Names the calling thread. POSIX keeps at most 15 bytes (cut back to a whole
// UTF-8 character); Windows keeps the whole name where the system supports
// thread descriptions and ignores it elsewhere. Failures are ignored: a
// missing name never stops a thread.
void set_current_thread_name(std::string_view name) noexcept;

// The calling thread's name, when the system reports one.
std::optional<std::string> current_thread_name();

}  // namespace tarvelo::platform
