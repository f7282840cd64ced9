#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tarvelo::platform {
namespace {

OsError last_error() { return os_error_from_code(errno); }

bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

Result<std::string, OsError> current_folder() {
    std::vector<char> buffer(512);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE) return Err(last_error());
        buffer.resize(buffer.size() * 2);
    }
}

Result<std::string, OsError> temp_folder() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return std::string(dir);
    return std::string("/tmp");
}

std::optional<OsError> create_folder_all(const std::string& path) {
    if (path.empty()) return os_error_from_code(ENOENT);
    if (holds_nul(path)) return os_error_from_code(EINVAL);
    if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
    int error = errno;
    if (is_folder(path)) return std::nullopt;
    if (error != ENOENT) return os_error_from_code(error);
    // Make the parent first, then try again.
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    const auto slash = parent.rfind('/');
    if (slash == std::string::npos || slash == 0) return os_error_from_code(error);
    parent.resize(slash);
    if (auto failed = create_folder_all(parent)) return failed;
    if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
    error = errno;
    if (is_folder(path)) return std::nullopt;
    return os_error_from_code(error);
}

bool path_exists(const std::string& path) {
    if (holds_nul(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<OsError> OutputFile::create(const std::string& path, bool executable) {
    close();
    if (holds_nul(path)) return os_error_from_code(EINVAL);
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0777 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    fd_ = fd;
    return std::nullopt;
}

std::optional<OsError> OutputFile::write_all(const void* data, std::size_t size) {
    if (fd_ < 0) return os_error_from_code(EBADF);
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return os_error_from_code(EIO);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

void OutputFile::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace tarvelo::platform
