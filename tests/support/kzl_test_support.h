// Helpers for the tests of the launcher and the discovery window: scoped
// environment variables, the discovery window's cross-process test lock, the
// stand-in launcher's record, and ending the processes that a test started.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/named_mutex.h"
#include "support/log_test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tarvelo::kzl_test {

// Sets an environment variable for the scope (the processes that the library
// starts inherit it); the old value comes back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
#ifdef _WIN32
        // Both the process environment (which children get and GetTempPathW
        // reads) and the C runtime's copy (getenv).
        const auto wide = [](const std::string& s) {
            const auto u8 = std::filesystem::path(std::u8string(s.begin(), s.end()));
            return u8.wstring();
        };
        SetEnvironmentVariableW(wide(name_).c_str(), value ? wide(*value).c_str() : nullptr);
        _putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::optional<std::string> old_;
};

// Only one test on the machine may use the discovery window at a time: its
// name is fixed, and ctest runs tests in parallel processes. Every test that
// creates the window, or starts a launcher that talks to it, holds this.
class DiscoveryWindowLock {
public:
    DiscoveryWindowLock() : mutex_(std::move(platform::NamedMutex::create_or_open("tarvelo-test-discovery-window")).value()) {
        const auto failed = mutex_.lock();
        EXPECT_FALSE(failed.has_value()) << failed->display();
    }

private:
    platform::NamedMutex mutex_;
};

// The program running this test.
inline std::filesystem::path own_program() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return std::filesystem::path(buffer);
#else
    return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

inline std::string utf8(const std::filesystem::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// A program built beside the test binary; empty when it is not there.
inline std::string sibling_program(const std::string& name) {
#ifdef _WIN32
    const std::string file = name + ".exe";
#else
    const std::string& file = name;
#endif
    const auto path = own_program().parent_path() / file;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? utf8(path) : std::string();
}

// What the stand-in launcher records about its run (TARVELO_STANDIN_RECORD).
struct StandInRecord {
    std::vector<std::string> arguments;
    std::uint64_t launcher_pid = 0;
    std::optional<std::uint64_t> runtime_pid;
    std::optional<std::uint64_t> port;
    std::optional<std::string> error;
    // Linux: the launcher's descriptors when it started, number to target.
    std::map<std::string, std::string> open_fds;
};

inline std::optional<StandInRecord> read_record(const std::string& path) {
    const auto value = nlohmann::json::parse(log::test::slurp(path), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    StandInRecord r;
    r.arguments = value.value("arguments", std::vector<std::string>{});
    r.launcher_pid = value.value("launcher_pid", std::uint64_t{0});
    if (value.contains("runtime_pid") && value["runtime_pid"].is_number_unsigned())
        r.runtime_pid = value["runtime_pid"].get<std::uint64_t>();
    if (value.contains("port") && value["port"].is_number_unsigned()) r.port = value["port"].get<std::uint64_t>();
    if (value.contains("error") && value["error"].is_string()) r.error = value["error"].get<std::string>();
    if (value.contains("open_fds") && value["open_fds"].is_object())
        for (const auto& [fd, target] : value["open_fds"].items())
            if (target.is_string()) r.open_fds[fd] = target.get<std::string>();
    return r;
}

// The record once it exists; none if the launcher never writes one. The
// bound only keeps a broken run from hanging.
inline std::optional<StandInRecord> wait_for_record(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log::test::exists(path))
            if (auto r = read_record(path)) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

#ifndef _WIN32
// Waits until the process `pid`, a child of this one that the library
// started, has been reaped. The test never reaps it itself: the library must,
// or it stays a zombie (its /proc entry with it) until this process ends.
// False when that has not happened after a long while.
inline bool wait_until_reaped(std::uint64_t pid) {
    const std::string entry = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (::access(entry.c_str(), F_OK) != 0 && errno == ENOENT) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
#endif

// Ends the runtime that the launcher started and waits until the launcher,
// which stays as long as its runtime, has ended too (on Linux: until the
// library has reaped it).
inline void end_stand_in(const StandInRecord& record) {
#ifdef _WIN32
    if (record.runtime_pid) {
        if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(*record.runtime_pid))) {
            TerminateProcess(h, 1);
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
    }
    if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(record.launcher_pid))) {
        if (WaitForSingleObject(h, 60000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the launcher did not end with its runtime";
            TerminateProcess(h, 1);
            WaitForSingleObject(h, INFINITE);
        }
        CloseHandle(h);
    }
#else
    if (record.runtime_pid) ::kill(static_cast<pid_t>(*record.runtime_pid), SIGKILL);
    if (!wait_until_reaped(record.launcher_pid)) {
        ADD_FAILURE() << "the launcher " << record.launcher_pid << " was not reaped by the library";
        ::kill(static_cast<pid_t>(record.launcher_pid), SIGKILL);
        int status = 0;
        while (::waitpid(static_cast<pid_t>(record.launcher_pid), &status, 0) < 0 && errno == EINTR) {
        }
    }
#endif
}

// Ends the stand-in's processes however the test ends: once `launched` says
// that a launcher was started, its record is waited for.
class StandInCleanup {
public:
    StandInCleanup(std::string record_path, std::function<bool()> launched)
        : path_(std::move(record_path)), launched_(std::move(launched)) {}
    ~StandInCleanup() {
        if (!launched_()) return;
        if (auto r = wait_for_record(path_)) end_stand_in(*r);
        else ADD_FAILURE() << "the launcher wrote no record";
    }
    StandInCleanup(const StandInCleanup&) = delete;
    StandInCleanup& operator=(const StandInCleanup&) = delete;

private:
    std::string path_;
    std::function<bool()> launched_;
};

// Lines of `target` whose message starts with `message_start`; with a
// `level` (ERROR, WARN, ...) only the lines of that level.
inline std::size_t count_log_lines_starting(const std::vector<std::string>& lines, const std::string& target,
                                            const std::string& message_start, const std::string& level = {}) {
    std::size_t n = 0;
    for (const auto& line : lines)
        if (line.find(target + ": ") != std::string::npos && line.find(": " + message_start) != std::string::npos &&
            (level.empty() || line.find(" " + level + " ") != std::string::npos))
            ++n;
    return n;
}

}  // namespace tarvelo::kzl_test
