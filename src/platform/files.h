// Folders and the writing of files: the launcher and its manifest, the token
// file and the log file. Paths are UTF-8 text; the system's errors come back
// as OsError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"

namespace tarvelo::platform {

// `base` and `name` with one separator between them; none is added when
// `base` is empty or already ends in a separator ('/' and, on Windows, '\').
std::string join_path(std::string_view base, std::string_view name);

// The process's current folder.
Result<std::string, OsError> current_folder();

// Windows: GetTempPath2W where the system has it, else GetTempPathW (both end
// in a backslash); fails when neither gives a folder (for example a TMP
// longer than MAX_PATH). Linux: $TMPDIR, or /tmp when it is unset or empty.
Result<std::string, OsError> temp_folder();

// Creates the folder and every missing folder above it. A folder already at
// the path is success whatever the system answered: Windows refuses a drive
// root such as D:\ with access denied. A path holding a NUL cannot be
// created (EINVAL, ERROR_INVALID_NAME): the system would see only the part
// before it.
std::optional<OsError> create_folder_all(const std::string& path);

// True when anything (file, folder, ...) exists at `path`; never for a path
// holding a NUL.
bool path_exists(const std::string& path);

// Makes the file at `path` hold exactly these bytes, readable by the user
// alone (mode 0600 on Linux; the user's default security on Windows). The
// bytes go into a new file in the same folder, which is then renamed over
// `path`: readers see the old file or the whole new one, and a link at `path`
// is replaced, not followed. On failure nothing new is left behind. The
// folder is not created.
std::optional<OsError> replace_file_privately(const std::string& path, const void* data, std::size_t size);

// The system's error for a path that can name no file (empty, or holding a
// NUL, of which the system would see only the part before it); none for any
// other path.
std::optional<OsError> unusable_file_path(const std::string& path);

// A name for a new file in the folder of `path`, different on every call in
// this process and unlikely to be taken by another process.
std::string temporary_name_beside(const std::string& path);

// Renames `from` to `to`, replacing a file (or a link) at `to`: rename on
// Linux, MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows.
std::optional<OsError> rename_file(const std::string& from, const std::string& to);
// Deletes the file (unlink, DeleteFileW).
std::optional<OsError> remove_file(const std::string& path);

// A file open for writing, in one of three ways; each closes the file open
// before, if any. A path holding a NUL fails like create_folder_all.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { (void)close_quietly(); }

    // Opens for appending, creating the file when missing (mode 0666 less the
    // umask on Linux); the folder is not created. Every write goes to the
    // end of the file. Others may read, write, rename and delete the file
    // while it is open.
    std::optional<OsError> open_append(const std::string& path);
    // Creates the file, or truncates it when it exists. Several may write the
    // same file at once (two adapters writing out the launcher): Windows
    // shares it for reading, writing and deleting. `executable`: on Linux a
    // new file gets the execute bits (mode 0777 less the umask, as linkers
    // make programs); no effect on Windows.
    std::optional<OsError> create(const std::string& path, bool executable = false);
    // A new file that must not exist yet, not even as a link. Linux: mode
    // 0600, O_EXCL and O_NOFOLLOW. Windows: CREATE_NEW with the user's
    // default security, shared with nobody while it is open.
    std::optional<OsError> create_new_private(const std::string& path);
    // All bytes, or the error.
    std::optional<OsError> write_all(const void* data, std::size_t size);
    // The error that the system reports only when the file is closed (a
    // network file system's late write failure), if any.
    std::optional<OsError> close();
    bool is_open() const;
    // Current size of the open file; 0 when none is open or the system
    // cannot tell.
    std::uint64_t size() const;

private:
    // The system's error code of closing, 0 when it went well.
    int close_quietly() noexcept;

#ifdef _WIN32
    std::optional<OsError> open_with(const std::string& path, unsigned long access, unsigned long sharing,
                                     unsigned long disposition);
    void* handle_ = nullptr;
#else
    std::optional<OsError> open_with(const std::string& path, int flags, unsigned mode);
    int fd_ = -1;
#endif
};

}  // namespace tarvelo::platform
