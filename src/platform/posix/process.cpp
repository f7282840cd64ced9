#include "platform/process.h"

#include <spawn.h>
#include <sys/types.h>

extern char** environ;

namespace tarvelo::platform {

std::optional<OsError> start_process(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc reports a failed exec (a folder, no execute permission, ...)
    // through the return value.
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return os_error_from_code(rc);
    return std::nullopt;
}

}  // namespace tarvelo::platform
