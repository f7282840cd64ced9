/*
 * POSIX file and folder helpers: path joining, the current and temporary folders, recursive folder
 * creation, existence checks, temporary names beside a file, rename and remove, and OutputFile, a
 * write-only descriptor. Failures come back as OsError, built from errno through
 * os_error_from_code or last_os_error, and success as an empty optional. Every OutputFile open
 * goes through open_with, which first closes any descriptor already held. All OutputFile methods
 * share fd_, which is -1 while no file is open.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace tarvelo::platform {
namespace {

// A std::string can hold a NUL that c_str() would cut the path at, so callers refuse such paths
// instead of acting on a shorter one.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// stat follows symbolic links, so a link to a folder counts as a folder; any stat failure counts
// as not a folder.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A slash is added only when base is non-empty and lacks one: ("a", "b") and ("a/", "b") both give
// "a/b", and ("", "b") gives "b".
std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

Result<std::string, OsError> current_folder() {
    // Starts at 512 bytes and doubles on ERANGE (512, 1024, 2048, ...) until the path fits; any
    // other error ends the loop.
    std::vector<char> buffer(512);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE) return Err(last_os_error());
        buffer.resize(buffer.size() * 2);
    }
}

// Never fails: an unset or empty TMPDIR gives "/tmp", and neither path is checked to exist.
Result<std::string, OsError> temp_folder() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return std::string(dir);
    return std::string("/tmp");
}

// A path that already exists as a folder is success; only ENOENT, a missing parent, leads to
// creating the parent.
std::optional<OsError> create_folder_all(const std::string& path) {
    if (path.empty()) return os_error_from_code(ENOENT);
    if (holds_nul(path)) return os_error_from_code(EINVAL);
    if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
    // errno is saved first because the stat in is_folder may change it.
    int error = errno;
    if (is_folder(path)) return std::nullopt;
    if (error != ENOENT) return os_error_from_code(error);
    // Make the parent first, then try again.
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    const auto slash = parent.rfind('/');
    // Trailing slashes are dropped first, so "/a/b/c/" gets the parent "/a/b"; a path with no
    // slash, or only a leading one, has no parent to make, and the first error stands.
    if (slash == std::string::npos || slash == 0) return os_error_from_code(error);
    parent.resize(slash);
    if (auto failed = create_folder_all(parent)) return failed;
    // The folder may appear between the two steps, so is_folder again turns a failed mkdir into
    // success.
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

// Looks at the string only: empty gives NotFound (ENOENT) and an embedded NUL InvalidInput
// (EINVAL); existence is not checked.
std::optional<OsError> unusable_file_path(const std::string& path) {
    if (path.empty()) return os_error_from_code(ENOENT);
    if (holds_nul(path)) return os_error_from_code(EINVAL);
    return std::nullopt;
}

// Puts the name in the folder of path, as hex pid, counter and steady-clock ticks: "/x/y.txt" with
// pid 255 and counter 0 gives "/x/.tarvelo-ff-0-<ticks>.tmp". The atomic counter keeps names from
// threads of one process apart.
std::string temporary_name_beside(const std::string& path) {
    static std::atomic<std::uint32_t> counter{0};
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return folder + fmt::format(".tarvelo-{:x}-{:x}-{:x}.tmp", static_cast<unsigned>(::getpid()), counter++, now);
}

std::optional<OsError> rename_file(const std::string& from, const std::string& to) {
    // POSIX rename replaces an existing file at `to` in one step.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return std::nullopt;
}

std::optional<OsError> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return std::nullopt;
}

// The close error of a previous descriptor is dropped; O_WRONLY and O_CLOEXEC are always added,
// the umask trims mode, and open is retried on EINTR.
std::optional<OsError> OutputFile::open_with(const std::string& path, int flags, unsigned mode) {
    (void)close_quietly();
    if (holds_nul(path)) return os_error_from_code(EINVAL);
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_os_error();
    fd_ = fd;
    return std::nullopt;
}

std::optional<OsError> OutputFile::open_append(const std::string& path) {
    return open_with(path, O_APPEND | O_CREAT, 0666);
}

std::optional<OsError> OutputFile::create(const std::string& path, bool executable) {
    return open_with(path, O_CREAT | O_TRUNC, executable ? 0777 : 0666);
}

// O_EXCL fails with EEXIST when the path exists, and O_NOFOLLOW refuses a symbolic link as the
// last component.
std::optional<OsError> OutputFile::create_new_private(const std::string& path) {
    return open_with(path, O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

// Writes in a loop until every byte is out, retrying EINTR; a write of zero bytes is reported as
// EIO rather than looping on forever.
std::optional<OsError> OutputFile::write_all(const void* data, std::size_t size) {
    if (fd_ < 0) return os_error_from_code(EBADF);
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) return os_error_from_code(EIO);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

std::optional<OsError> OutputFile::close() {
    if (const int error = close_quietly()) return os_error_from_code(error);
    return std::nullopt;
}

bool OutputFile::is_open() const { return fd_ >= 0; }

std::uint64_t OutputFile::size() const {
    struct stat st {};
    // Returns 0 both for an empty file and when no file is open or fstat fails.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

int OutputFile::close_quietly() noexcept {
    if (fd_ < 0) return 0;
    // The descriptor is gone even when close reports an error (EINTR too).
    const int result = ::close(fd_);
    fd_ = -1;
    // An EINTR from close counts as success; any other failure returns its errno for close() to
    // turn into an OsError.
    return result == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace tarvelo::platform
