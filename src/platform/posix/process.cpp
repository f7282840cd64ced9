#include "platform/process.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "platform/thread_name.h"

extern char** environ;

namespace tarvelo::platform {
namespace {

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Owns the file actions for the life of one posix_spawn call.
struct FileActions {
    posix_spawn_file_actions_t actions;
    bool ready = false;
    FileActions() { ready = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (ready) ::posix_spawn_file_actions_destroy(&actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// Collects the child's exit status so that it does not stay a zombie under
// the host, which knows nothing of it. The status itself is not looked at.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            set_current_thread_name("tarvelo_launcher_reaper");
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::exception&) {
        // No thread to be had: the child stays a zombie until the host ends,
        // which is no reason to fail a started launch.
    }
}

}  // namespace

std::optional<OsError> start_process(const std::string& program, const std::vector<std::string>& arguments) {
    // A NUL would silently cut the text that the child gets.
    if (holds_nul(program)) return os_error_from_code(EINVAL);
    for (const auto& a : arguments)
        if (holds_nul(a)) return os_error_from_code(EINVAL);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Only the standard handles go to the child: descriptors that the host or
    // its libraries opened without close-on-exec (sockets above all) must not
    // live on in the launcher and the runtime after it.
    FileActions fa;
    if (!fa.ready) return os_error_from_code(ENOMEM);
    if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3); rc != 0)
        return os_error_from_code(rc);

    pid_t pid = 0;
    // glibc reports a failed exec (a folder, no execute permission, ...)
    // through the return value.
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
    if (rc != 0) return os_error_from_code(rc);
    reap_in_background(pid);
    return std::nullopt;
}

}  // namespace tarvelo::platform
