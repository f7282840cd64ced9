// The machine-wide named mutex between two processes: a child made with fork
// on Linux, and this test program started again (CreateProcessW) on Windows,
// where a static initializer turns it into the child.
#include "platform/named_mutex.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/kzl_test_support.h"
#include "support/log_test_support.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/command_line.h"
#include "platform/win32/wide.h"
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace tarvelo::platform {
namespace {

// Each process adds this many, so a run with no lost updates ends with the counter at 600.
constexpr int kIterations = 300;
constexpr const char* kChildVariable = "TARVELO_TEST_NAMED_MUTEX_CHILD";

// Polls every millisecond for up to 60 seconds; false means the file never appeared.
bool wait_for_file(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!log::test::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Read, yield, write back one more: updates are lost unless the mutex keeps
// the two processes apart.
int add_under_mutex(const std::string& name, const std::string& counter, int times) {
    // Exit codes 10 and 11 tell the parent whether opening or locking failed. lock() signals
    // failure by returning a value, so a true result is an error.
    auto mutex = NamedMutex::create_or_open(name);
    if (!mutex) return 10;
    // Each pass reads the counter, yields to let the other process run, then writes the value plus
    // one. Without mutual exclusion both processes can read the same value, one increment is lost,
    // and the total stays below 600.
    for (int i = 0; i < times; ++i) {
        if (mutex->lock()) return 11;
        long value = 0;
        {
            std::ifstream in(log::test::fs_path(counter));
            in >> value;
        }
        std::this_thread::yield();
        {
            std::ofstream out(log::test::fs_path(counter), std::ios::trunc);
            out << value + 1;
        }
        mutex->unlock();
    }
    return 0;
}

// The child's part. "add <name> <folder>": waits for <folder>/go, then adds.
// "hold <name> <folder>": takes the mutex, says so and ends holding it.
int child_main(const std::string& job) {
    // Splits "mode name folder" at the first two blanks. The folder is the rest of the string, so
    // it may hold blanks, but the name may not.
    const auto first = job.find(' ');
    const auto second = job.find(' ', first + 1);
    const std::string mode = job.substr(0, first);
    const std::string name = job.substr(first + 1, second - first - 1);
    const std::string folder = job.substr(second + 1);
    const auto file = [&](const char* f) { return folder + path_separator + f; };
    // The ready/go handshake lets both processes start adding at nearly the same moment, so that
    // they really contend for the mutex.
    if (mode == "add") {
        log::test::spit(file("ready"), "");
        if (!wait_for_file(file("go"))) return 12;
        return add_under_mutex(name, file("counter"), kIterations);
    }
    auto mutex = NamedMutex::create_or_open(name);
    if (!mutex || mutex->lock()) return 13;
    log::test::spit(file("held"), "");
    return 0;  // without unlocking: the system releases it
}

#ifdef _WIN32
// Runs before main on Windows. When the environment variable holds a job, the process does the
// child's part and exits with its status without reaching any test; otherwise it yields 0 and the
// program runs normally.
const int kChildStatus = [] {
    const char* job = std::getenv(kChildVariable);
    if (job == nullptr || *job == '\0') return 0;
    ExitProcess(static_cast<UINT>(child_main(job)));
    return 1;
}();
#endif

class NamedMutexTest : public ::testing::Test {
protected:
    std::string file(const char* f) const { return dir_.file(f); }

    // Starts the child for `mode`; its handle or pid.
    std::uintptr_t start_child(const std::string& mode) {
        // child_main parses this job string. The Windows child reads it from the variable, which
        // env sets for the duration of the call and which CreateProcessW passes on because it is
        // given a null environment and so inherits the parent's.
        const std::string job = mode + " " + name_ + " " + dir_.str();
#ifdef _WIN32
        kzl_test::ScopedEnv env(kChildVariable, job);
        const std::string program = kzl_test::utf8(kzl_test::own_program());
        std::wstring line = win32::wide(windows_command_line(program, {}));
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(win32::wide(program).c_str(), line.data(), nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info))
            return 0;
        CloseHandle(info.hThread);
        return reinterpret_cast<std::uintptr_t>(info.hProcess);
#else
        const pid_t pid = ::fork();
        // The forked child runs the job and leaves through _exit, so it never returns into the
        // test framework or runs the parent's exit handlers.
        if (pid == 0) ::_exit(child_main(job));
        // 0 means failure on both platforms, which the tests check with ASSERT_NE(child, 0u).
        return pid > 0 ? static_cast<std::uintptr_t>(pid) : 0;
#endif
    }

    // The child's exit status.
    static int wait_child(std::uintptr_t child) {
#ifdef _WIN32
        HANDLE h = reinterpret_cast<HANDLE>(child);
        WaitForSingleObject(h, INFINITE);
        // 99 remains if the exit code cannot be read.
        DWORD code = 99;
        GetExitCodeProcess(h, &code);
        CloseHandle(h);
        return static_cast<int>(code);
#else
        int status = 0;
        // Waits again when a signal interrupts the wait; a child that did not exit normally is
        // reported as 100.
        while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
#endif
    }

    void TearDown() override {
#ifndef _WIN32
        std::error_code ec;
        // Removes the lock file that the POSIX tests expect under /tmp for this mutex name, so
        // that runs leave nothing behind.
        std::filesystem::remove("/tmp/" + name_ + ".lock", ec);
#endif
    }

    log::test::TempDir dir_;
    // The clock-based suffix gives each test its own mutex name, so separate runs do not share a
    // lock.
    const std::string name_ = "tarvelo-test-mutex-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
};

// Both processes add 300 under the mutex, and a final counter of 600 shows that no update was
// lost. On POSIX the lock file must also have mode 0666.
TEST_F(NamedMutexTest, SerialisesWritersInTwoProcesses) {
    log::test::spit(file("counter"), "0");
    const auto child = start_child("add");
    ASSERT_NE(child, 0u);
    ASSERT_TRUE(wait_for_file(file("ready")));
    log::test::spit(file("go"), "");
    const int mine = add_under_mutex(name_, file("counter"), kIterations);
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_EQ(mine, 0);
    EXPECT_EQ(log::test::slurp(file("counter")), std::to_string(2 * kIterations));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(("/tmp/" + name_ + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "every user can open it";
#endif
}

// The child locks and exits without unlocking. The parent must still get the lock, and a second
// lock after unlock shows that the release worked.
TEST_F(NamedMutexTest, AHolderThatDiesLeavesItToTheNextWaiter) {
    const auto child = start_child("hold");
    ASSERT_NE(child, 0u);
    EXPECT_EQ(wait_child(child), 0);
    ASSERT_TRUE(log::test::exists(file("held")));
    auto mutex = NamedMutex::create_or_open(name_);
    ASSERT_TRUE(mutex.ok());
    const auto failed = mutex->lock();
    EXPECT_FALSE(failed.has_value()) << failed->display();
    mutex->unlock();
    // And again: releasing worked.
    EXPECT_FALSE(mutex->lock().has_value());
}

#ifndef _WIN32
// A symlink or a FIFO planted at the lock path must make create_or_open fail. The link target's
// mode and contents stay unchanged, and lstat, which does not follow links, shows the planted
// entry is still not a regular file.
TEST_F(NamedMutexTest, SomethingPlantedAtTheLockPathIsNeitherUsedNorChanged) {
    const std::string lock_path = "/tmp/" + name_ + ".lock";
    const std::string target = file("target");
    log::test::spit(target, "keep");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    struct Case {
        const char* what;
        int (*plant)(const std::string& target, const std::string& at);
    };
    const Case cases[] = {
        {"a link to another file",
         [](const std::string& t, const std::string& at) { return ::symlink(t.c_str(), at.c_str()); }},
        {"a FIFO", [](const std::string&, const std::string& at) { return ::mkfifo(at.c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case plants its own entry and removes it at the end, so the next case finds the
        // path free.
        ASSERT_EQ(c.plant(target, lock_path), 0) << std::strerror(errno);
        const auto mutex = NamedMutex::create_or_open(name_);
        EXPECT_FALSE(mutex.ok());
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the link's target was chmod-ed";
        EXPECT_EQ(log::test::slurp(target), "keep");
        ASSERT_EQ(::lstat(lock_path.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it was";
        std::filesystem::remove(lock_path);
    }
}
#endif

}  // namespace
}  // namespace tarvelo::platform
