/*
 * Wraps a machine-wide named Win32 mutex. The object owns one handle and records in held_ whether
 * it holds the lock. Moves transfer both and leave the source empty. close releases a held lock
 * before closing the handle, so destruction never leaves the mutex owned by this object.
 */
#include "platform/named_mutex.h"

#include <windows.h>

#include <utility>

#include "platform/win32/wide.h"

namespace tarvelo::platform {

Result<NamedMutex, OsError> NamedMutex::create_or_open(std::string_view name) {
    const std::wstring full = L"Global\\" + win32::wide(name);
    // FALSE creates the mutex unowned; if one with this name already exists, it is opened.
    HANDLE h = CreateMutexW(nullptr, FALSE, full.c_str());
    if (h == nullptr) return Err(last_os_error());
    NamedMutex mutex;
    mutex.handle_ = h;
    return mutex;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), held_(std::exchange(other.held_, false)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

NamedMutex::~NamedMutex() { close(); }

std::optional<OsError> NamedMutex::lock() {
    if (handle_ == nullptr) return os_error_from_code(ERROR_INVALID_HANDLE);
    const DWORD rc = WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    // An abandoned mutex is ours now all the same.
    if (rc == WAIT_OBJECT_0 || rc == WAIT_ABANDONED) {
        held_ = true;
        return std::nullopt;
    }
    // WAIT_FAILED reports the real last error; any other unexpected result is reported as its own
    // code.
    return os_error_from_code(rc == WAIT_FAILED ? static_cast<int>(GetLastError()) : static_cast<int>(rc));
}

void NamedMutex::unlock() noexcept {
    // Only a held lock is released, so unlocking twice or after a move does nothing.
    if (handle_ == nullptr || !held_) return;
    ReleaseMutex(static_cast<HANDLE>(handle_));
    held_ = false;
}

void NamedMutex::close() noexcept {
    unlock();
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

}  // namespace tarvelo::platform
