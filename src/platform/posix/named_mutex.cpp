#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarvelo::platform {

Result<NamedMutex, OsError> NamedMutex::create_or_open(std::string_view name) {
    const std::string path = "/tmp/" + std::string(name) + ".lock";
    // Anyone can plant a link (or a FIFO, ...) under this name in /tmp; the
    // lock must never open, let alone chmod, whatever that points to.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(last_os_error());
    struct stat st {};
    const int error = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (error != 0) {
        ::close(fd);
        return Err(os_error_from_code(error));
    }
    // The umask may have taken bits away; other users must be able to open
    // it too. Only its owner can change the mode, so a failure is ignored.
    if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666) ::fchmod(fd, 0666);
    NamedMutex mutex;
    mutex.fd_ = fd;
    return mutex;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

NamedMutex::~NamedMutex() { close(); }

std::optional<OsError> NamedMutex::lock() {
    if (fd_ < 0) return os_error_from_code(EBADF);
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return last_os_error();
    held_ = true;
    return std::nullopt;
}

void NamedMutex::unlock() noexcept {
    if (fd_ < 0 || !held_) return;
    ::flock(fd_, LOCK_UN);
    held_ = false;
}

void NamedMutex::close() noexcept {
    unlock();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tarvelo::platform
