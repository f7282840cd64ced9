// A mutex shared by every process of the machine, found by its name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"

namespace tarvelo::platform {

// Windows: the kernel mutex "Global\<name>". Linux: an exclusive flock on
// /tmp/<name>.lock, a file created with mode 0666 so that every user can
// open it; anything else at that path (a symbolic link, a folder, a FIFO)
// makes create_or_open fail, and is left as it is. Either way a holder that
// dies releases it, and the next waiter acquires it as usual (an abandoned
// Windows mutex counts as acquired).
//
// Each object is its own holder, also within one process: two objects of the
// same name on two threads exclude each other.
class NamedMutex {
public:
    static Result<NamedMutex, OsError> create_or_open(std::string_view name);

    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    // Releases a held lock and closes the handle.
    ~NamedMutex();

    // Waits without a time limit.
    std::optional<OsError> lock();
    void unlock() noexcept;

private:
    NamedMutex() = default;
    void close() noexcept;

#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

}  // namespace tarvelo::platform
