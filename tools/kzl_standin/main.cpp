// The stand-in KZL launcher that the library carries by default (the real
// launcher belongs to the runtime's maker; a build can embed it instead with
// -DTARVELO_KZL_IMAGE=path). It does what the library expects of a launcher,
// for the tests and the demo:
//
//   TarveloKZL.exe --config=<manifest> --working-dir="<folder>"
//                  [--no-ui] [--disable-auto-updates] [--do-not-launch]
//
// It reads the manifest ("app.json"), starts the runtime program with
// "--port 0" (standard input empty, standard error shared), reads the port
// from the first line of the runtime's standard output, and sends
// {"port":<n>} as UTF-16LE text with its NUL to the discovery window
// "TARVELO_ADAPTER_WINDOW" (Windows: FindWindowW and WM_COPYDATA; Linux: a
// datagram to the abstract socket of that name), trying again for a while
// until the window exists. Then it stays until the runtime ends, reading and
// dropping the rest of its output. When it cannot get that far, it says why on
// standard error, sends {"error":"<why>"} to the window (so that the waiting
// connect fails instead of waiting for ever) and ends with status 1.
//
// The flags are accepted and have no effect; the working folder's double
// quotes, which the library puts inside that argument, are removed.
//
// Environment:
//   TARVELO_STANDIN_RUNTIME  the runtime program. Default: tarvelo_runtime_sim,
//                            else stand_in_runtime, beside this program.
//   TARVELO_STANDIN_RECORD   a file that receives a JSON record of the run:
//                            {"arguments": [...], "launcher_pid": n,
//                             "runtime_pid": n|null, "port": n|null,
//                             "error": text|null, "open_fds": {...}},
//                            replaced (by renaming) as the run goes on. Tests
//                            use it to check the arguments and to end the
//                            processes afterwards. "open_fds" (Linux) maps
//                            each descriptor that the launcher held when it
//                            started to what /proc shows for it, so that
//                            tests see what it inherited.
//   TARVELO_STANDIN_MODE     "record": write the record and end with status 0,
//                            starting nothing.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "discovery_sender/discovery_sender.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/command_line.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern char** environ;
#endif

namespace {

using json = nlohmann::json;

constexpr const char* kWindowName = "TARVELO_ADAPTER_WINDOW";
// How long to keep looking for the window: generous, as a loaded machine
// may be slow to create it.
constexpr auto kWindowWait = std::chrono::seconds(30);

std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8_path(const std::filesystem::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

#ifdef _WIN32
std::wstring wide(const std::string& s) {
    if (s.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}
#endif

std::optional<std::string> env(const char* name) {
#ifdef _WIN32
    const std::wstring wname = wide(name);
    const DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    value.resize(got);
    return narrow(value);
#else
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
}

std::uint64_t own_pid() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

std::filesystem::path own_folder() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return std::filesystem::path(buffer).parent_path();
#else
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
#endif
}

// ---- the record --------------------------------------------------------------

json record = {{"arguments", json::array()}, {"launcher_pid", own_pid()}, {"runtime_pid", nullptr},
               {"port", nullptr}, {"error", nullptr}, {"open_fds", json::object()}};

// What this process inherited: descriptor number to link target. The
// listing's own descriptor shows up as well, as the /proc folder.
json open_fds() {
    json fds = json::object();
#ifndef _WIN32
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(it->path(), link_ec);
        fds[it->path().filename().string()] = link_ec ? std::string() : target.string();
    }
#endif
    return fds;
}

void write_record() {
    const auto path = env("TARVELO_STANDIN_RECORD");
    if (!path || path->empty()) return;
    const auto target = fs_path(*path);
    auto temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << record.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
}

// ---- the window ---------------------------------------------------------------

// UTF-16LE with a terminating NUL, as WM_COPYDATA carries it.
std::string utf16le_with_nul(const std::string& ascii_json) {
    std::string bytes;
    for (const unsigned char c : ascii_json) {
        bytes += static_cast<char>(c);
        bytes += '\0';
    }
    bytes.append(2, '\0');
    return bytes;
}

bool send_to_window(const std::string& text, std::chrono::steady_clock::duration patience) {
    const std::string bytes = utf16le_with_nul(text);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto failed = tarvelo::tools::send_discovery_copy_data(kWindowName, bytes.data(), bytes.size());
        if (!failed) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "kzl_standin: %s\n", failed->c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- the runtime --------------------------------------------------------------

struct Runtime {
    std::uint64_t pid = 0;
#ifdef _WIN32
    HANDLE process = nullptr;
    HANDLE output = nullptr;  // read end of its standard output
#else
    int output = -1;
#endif
};

std::optional<Runtime> start_runtime(const std::string& program, std::string& why) {
    const std::vector<std::string> arguments{"--port", "0"};
#ifdef _WIN32
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        why = "cannot create a pipe";
        return std::nullopt;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE error_output = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error_output, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = write_end;
    startup.hStdError = error_output;
    PROCESS_INFORMATION info{};
    std::wstring command_line = wide(tarvelo::platform::windows_command_line(program, arguments));
    const BOOL started = CreateProcessW(wide(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info);
    const DWORD error = GetLastError();
    CloseHandle(write_end);
    if (null_input != INVALID_HANDLE_VALUE) CloseHandle(null_input);
    if (error_output != nullptr) CloseHandle(error_output);
    if (!started) {
        CloseHandle(read_end);
        why = "cannot start " + program + ": error " + std::to_string(error);
        return std::nullopt;
    }
    CloseHandle(info.hThread);
    return Runtime{info.dwProcessId, info.hProcess, read_end};
#else
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        why = std::string("cannot create a pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        why = "cannot start " + program + ": " + std::strerror(rc);
        return std::nullopt;
    }
    return Runtime{static_cast<std::uint64_t>(pid), pipe_fds[0]};
#endif
}

// Some bytes of the runtime's output; none at its end.
std::optional<std::string> read_some(Runtime& runtime) {
    char buffer[4096];
#ifdef _WIN32
    DWORD got = 0;
    if (!ReadFile(runtime.output, buffer, sizeof(buffer), &got, nullptr) || got == 0) return std::nullopt;
    return std::string(buffer, got);
#else
    for (;;) {
        const ssize_t got = ::read(runtime.output, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }
#endif
}

void kill_runtime(Runtime& runtime) {
#ifdef _WIN32
    TerminateProcess(runtime.process, 1);
#else
    ::kill(static_cast<pid_t>(runtime.pid), SIGKILL);
#endif
}

// Reads and drops the rest of the output, then waits for the runtime to end.
int wait_runtime(Runtime& runtime) {
    while (read_some(runtime)) {
    }
#ifdef _WIN32
    CloseHandle(runtime.output);
    WaitForSingleObject(runtime.process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(runtime.process, &code);
    CloseHandle(runtime.process);
    return static_cast<int>(code);
#else
    ::close(runtime.output);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(runtime.pid), &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
#endif
}

// ---- the run ------------------------------------------------------------------

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "kzl_standin: %s\n", why.c_str());
    record["error"] = why;
    write_record();
    send_to_window(json{{"error", why}}.dump(-1, ' ', true, json::error_handler_t::replace), std::chrono::seconds(2));
    std::exit(1);
}

std::vector<std::string> arguments_of(int argc, char** argv) {
    std::vector<std::string> out;
#ifdef _WIN32
    (void)argc;
    (void)argv;
    // The library quotes its command line for CommandLineToArgvW.
    int count = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; wargv != nullptr && i < count; ++i) out.push_back(narrow(wargv[i]));
    if (wargv != nullptr) LocalFree(wargv);
#else
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
    return out;
}

std::string runtime_program() {
    if (auto configured = env("TARVELO_STANDIN_RUNTIME"); configured && !configured->empty()) return *configured;
#ifdef _WIN32
    const char* suffix = ".exe";
#else
    const char* suffix = "";
#endif
    const auto folder = own_folder();
    for (const char* name : {"tarvelo_runtime_sim", "stand_in_runtime"}) {
        const auto candidate = folder / (std::string(name) + suffix);
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) return utf8_path(candidate);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    record["open_fds"] = open_fds();
    const auto arguments = arguments_of(argc, argv);
    record["arguments"] = arguments;
    write_record();
    if (env("TARVELO_STANDIN_MODE") == std::optional<std::string>("record")) return 0;

    std::optional<std::string> config;
    std::optional<std::string> working_dir;
    for (const auto& a : arguments) {
        if (a.rfind("--config=", 0) == 0) {
            config = a.substr(9);
        } else if (a.rfind("--working-dir=", 0) == 0) {
            std::string folder = a.substr(14);
            if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
                folder = folder.substr(1, folder.size() - 2);
            working_dir = folder;
        } else if (a != "--no-ui" && a != "--disable-auto-updates" && a != "--do-not-launch") {
            fail("unknown argument " + a);
        }
    }
    if (!config) fail("no --config= argument");
    if (!working_dir) fail("no --working-dir= argument");

    std::ifstream manifest_file(fs_path(*config), std::ios::binary);
    if (!manifest_file) fail("cannot read the manifest " + *config);
    std::stringstream manifest_text;
    manifest_text << manifest_file.rdbuf();
    const json manifest = json::parse(manifest_text.str(), nullptr, false);
    if (manifest.is_discarded() || !manifest.contains("runtime") || !manifest["runtime"].is_object() ||
        !manifest["runtime"].value("version", json()).is_string() ||
        !manifest["runtime"].value("arguments", json()).is_string())
        fail("the manifest " + *config + " is not a launcher manifest");

    const std::string program = runtime_program();
    if (program.empty())
        fail("no runtime program: set TARVELO_STANDIN_RUNTIME, or put tarvelo_runtime_sim or stand_in_runtime "
             "beside the launcher");
    std::string why;
    auto runtime = start_runtime(program, why);
    if (!runtime) fail(why);
    record["runtime_pid"] = runtime->pid;
    write_record();

    std::string output;
    std::size_t line_end = std::string::npos;
    while ((line_end = output.find('\n')) == std::string::npos) {
        auto more = read_some(*runtime);
        if (!more) break;
        output += *more;
    }
    std::string first_line = line_end == std::string::npos ? output : output.substr(0, line_end);
    if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
    const bool digits = !first_line.empty() && first_line.size() <= 5 &&
                        first_line.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(first_line) > 65535) {
        kill_runtime(*runtime);
        wait_runtime(*runtime);
        fail("the runtime did not print its port first (it printed \"" + first_line + "\")");
    }
    const unsigned long port = std::stoul(first_line);
    record["port"] = port;
    write_record();

    if (!send_to_window("{\"port\":" + std::to_string(port) + "}", kWindowWait)) {
        kill_runtime(*runtime);
        wait_runtime(*runtime);
        fail("could not reach the discovery window " + std::string(kWindowName));
    }
    return wait_runtime(*runtime);
}
