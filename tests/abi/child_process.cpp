/*
 * Starts a program as a child process with an edited copy of the current environment, collects its
 * standard output through a pipe, then waits for it and reports its exit code. Windows builds a
 * wide environment block and one command line for CreateProcessW; POSIX builds NUL-terminated envp
 * and argv arrays for posix_spawn. Both close the parent's write end before reading, read to end
 * of file, and only then wait, so a child writing more than the pipe holds does not stall.
 */
#include "abi/child_process.h"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace host {
namespace {

// True when entry starts with one of names followed directly by '='. For the name PATH, PATH=/bin
// matches, but PATHX=1 and a bare PATH do not. The size check keeps entry[name.size()] in range.
bool is_named(const std::string& entry, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
            return true;
    }
    return false;
}

#if defined(_WIN32)
// Uses the usual two calls: the first, with no buffer, returns the length, and the second fills a
// string of that size.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& s) {
    if (s.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}
#endif

}  // namespace

ChildOutcome run_child(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& unset,
                       const std::vector<std::pair<std::string, std::string>>& set) {
    // Names in set are filtered out as well. Their old values are dropped before the new ones are
    // appended, so set wins.
    std::vector<std::string> names = unset;
    for (const auto& [name, value] : set) names.push_back(name);
    ChildOutcome outcome;

#if defined(_WIN32)
    // Environment block: NAME=value entries, each NUL-terminated, then a NUL.
    std::wstring block;
    // Each entry is narrowed to UTF-8 only to compare its name. Kept entries are copied in their
    // wide form.
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p != 0; p += wcslen(p) + 1) {
            const std::wstring entry(p);
            if (!is_named(narrow(entry), names)) block += entry + L'\0';
        }
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [name, value] : set) block += wide(name + "=" + value) + L'\0';
    block += L'\0';

    // Only the program is quoted. Arguments are joined with single spaces, which is why they must
    // hold no blanks or quotes.
    std::wstring command = L"\"" + wide(program) + L"\"";
    for (const auto& a : arguments) command += L" " + wide(a);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
    // Both ends start inheritable, then the read end is excluded, so the child inherits only the
    // write end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                        block.data(), nullptr, &startup, &process);
    // The parent's write end must close whether or not the start worked. Otherwise ReadFile would
    // not see the pipe end once the child exits.
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        throw std::runtime_error("CreateProcessW failed for " + program);
    }
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) outcome.output.append(buffer, got);
    CloseHandle(read_end);
    // The wait comes only after the pipe has drained, and the exit code is read once the process
    // has ended.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    outcome.exit_code = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
#else
    // env is complete before envp takes pointers into its strings, since growing env afterwards
    // could move them.
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p)
        if (!is_named(*p, names)) env.emplace_back(*p);
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // argv[0] is the program path itself. posix_spawn, unlike posix_spawnp, does not search PATH,
    // so program must name the file.
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the write end becomes standard output and both original descriptors are closed,
    // so the child holds no reader of its own pipe.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end is what lets read return 0 once the child exits.
    close(pipe_ends[1]);
    if (spawned != 0) {
        close(pipe_ends[0]);
        throw std::runtime_error("posix_spawn failed for " + program);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
        // A read interrupted by a signal is retried. Any other error ends the loop like end of
        // file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        outcome.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status, so it reports -1.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return outcome;
}

}  // namespace host
