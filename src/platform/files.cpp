// What the file functions of both platforms share.
#include "platform/files.h"

namespace tarvelo::platform {

std::optional<OsError> replace_file_privately(const std::string& path, const void* data, std::size_t size) {
    if (auto unusable = unusable_file_path(path)) return unusable;
    OutputFile file;
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporary_name_beside(path);
        auto failed = file.create_new_private(temporary);
        if (!failed) break;
        if (failed->kind != "AlreadyExists" || attempt == 8) return failed;
    }
    auto failed = file.write_all(data, size);
    if (auto closed = file.close(); !failed) failed = closed;
    // Replaces whatever is at `path`, a link included (MoveFileExW with
    // MOVEFILE_REPLACE_EXISTING on Windows).
    if (!failed) failed = rename_file(temporary, path);
    if (failed) (void)remove_file(temporary);
    return failed;
}

}  // namespace tarvelo::platform
