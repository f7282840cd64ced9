// Folders and files for writing out the launcher and its manifest. Paths are
// UTF-8 text; the system's errors come back as OsError.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/log_os.h"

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

// A file created (or truncated) for writing. Several may write the same file
// at once (two adapters writing out the launcher).
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { (void)close_quietly(); }

    // `executable`: on Linux a new file gets the execute bits (mode 0777
    // less the umask, as linkers make programs); no effect on Windows. A
    // path holding a NUL fails like create_folder_all.
    std::optional<OsError> create(const std::string& path, bool executable = false);
    // A new file that must not exist yet (not even as a link), readable and
    // writable by the user alone.
    std::optional<OsError> create_new_private(const std::string& path);
    // All bytes, or the error.
    std::optional<OsError> write_all(const void* data, std::size_t size);
    // The error that the system reports only when the file is closed (a
    // network file system's late write failure), if any.
    std::optional<OsError> close();

private:
    // The system's error code of closing, 0 when it went well.
    int close_quietly() noexcept;

#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace tarvelo::platform
