/*
 * Error and file helpers for logging on POSIX: the errno kind table, building and printing
 * OsError, AppendFile for whole writes to a file opened in append mode, rename and remove, folder
 * creation, and the local calendar day. Errors come from errno, with the standard library's system
 * text. AppendFile shares fd_ among its methods, -1 while closed; open closes any file it already
 * holds before opening the new one.
 */
#include "platform/log_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/debug_text.h"

namespace tarvelo::platform {
namespace {

// EACCES and EPERM both give PermissionDenied; any value not listed, 0 included, gives
// "Uncategorized".
const char* kind_of(int code) {
    switch (code) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ENOSPC: return "StorageFull";
        case EDQUOT: return "FilesystemQuotaExceeded";
        case EFBIG: return "FileTooLarge";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case ESPIPE: return "NotSeekable";
        case ESTALE: return "StaleNetworkFileHandle";
        case EINVAL: return "InvalidInput";
        case EINTR: return "Interrupted";
        case ENOMEM: return "OutOfMemory";
        case ENOSYS: return "Unsupported";
        case EPIPE: return "BrokenPipe";
        case ETIMEDOUT: return "TimedOut";
        case EAGAIN: return "WouldBlock";
        case E2BIG: return "ArgumentListTooLong";
        case EDEADLK: return "Deadlock";
        default: return "Uncategorized";
    }
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// it.
OsError last_error() { return os_error_from_code(errno); }

}  // namespace

OsError os_error_from_code(int code) {
    return OsError{code, kind_of(code), std::system_category().message(code)};
}

// System and generic codes are both taken as errno values; codes of other categories keep their
// own value and message, with the kind of the generic condition they map to, or Uncategorized.
OsError os_error_from(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return os_error_from_code(code.value());
    const std::error_condition condition = code.default_error_condition();
    const char* kind = condition.category() == std::generic_category() ? kind_of(condition.value()) : "Uncategorized";
    return OsError{code.value(), kind, code.message()};
}

std::string OsError::debug() const {
    return "Os { code: " + std::to_string(code) + ", kind: " + kind + ", message: " + quoted(message) + " }";
}

std::string OsError::display() const { return message + " (os error " + std::to_string(code) + ")"; }

// Creates the file with mode 0666 before the umask when it is missing; O_APPEND sends every write
// to the current end of the file.
std::optional<OsError> AppendFile::open(const std::string& path) {
    close();
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    fd_ = fd;
    return std::nullopt;
}

// Loops until every byte is written, retrying EINTR; a zero-byte write becomes EIO instead of an
// endless loop; a closed file gives EBADF.
std::optional<OsError> AppendFile::write(const char* data, std::size_t size) {
    if (fd_ < 0) return os_error_from_code(EBADF);
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return os_error_from_code(EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

bool AppendFile::is_open() const { return fd_ >= 0; }

// Errors from close are ignored, and fd_ is reset so a second close does nothing.
void AppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Returns 0 both for an empty file and when closed or fstat fails.
std::uint64_t AppendFile::size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<OsError> rename_file(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return std::nullopt;
}

std::optional<OsError> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return std::nullopt;
}

// The error_code overload keeps failures from throwing and discards them; folders that already
// exist are no error.
void create_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path), ec);
}

// Gives the local calendar date as days since the Unix epoch, so two times on the same local date
// share a number even when their UTC dates differ; if localtime_r fails, the UTC day is used.
std::int64_t local_day(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    struct tm tm {};
    if (::localtime_r(&t, &tm) == nullptr) {
        return std::chrono::floor<std::chrono::days>(when).time_since_epoch().count();
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1.
    const std::chrono::year_month_day ymd{std::chrono::year{tm.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

}  // namespace tarvelo::platform
