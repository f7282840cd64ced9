// Operating-system services of the log file: an append-only file with the
// system's own error codes, renaming, folders, and the local calendar date.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvelo::platform {

// An error of the operating system: errno on POSIX, a Win32 error code on
// Windows.
struct OsError {
    int code = 0;
    std::string kind;     // NotFound, PermissionDenied, ...
    std::string message;  // the system's text for the code

    // Os { code: 2, kind: NotFound, message: "No such file or directory" }
    std::string debug() const;
    // No such file or directory (os error 2)
    std::string display() const;
    bool not_found() const { return kind == "NotFound"; }
};

OsError os_error_from_code(int code);
// The system's error behind an error code. Codes of std::system_category()
// are the system's own (Win32 codes on Windows, as the library's threads
// report them); other categories keep their code and text, with the kind of
// the errno value that they stand for.
OsError os_error_from(const std::error_code& code);

class AppendFile {
public:
    AppendFile() = default;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile() { close(); }

    // Opens for appending, creating the file when missing; the folder is not
    // created.
    std::optional<OsError> open(const std::string& path);
    // Writes all bytes or fails.
    std::optional<OsError> write(const char* data, std::size_t size);
    bool is_open() const;
    void close();
    // Current size of the open file.
    std::uint64_t size() const;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

std::optional<OsError> rename_file(const std::string& from, const std::string& to);
std::optional<OsError> remove_file(const std::string& path);
// Creates the folder and all missing folders above it. Failures are for the
// caller's open to report.
void create_folders(const std::string& path);

// Days since 1970-01-01 of the local calendar date at `when`.
std::int64_t local_day(std::chrono::system_clock::time_point when);

}  // namespace tarvelo::platform
