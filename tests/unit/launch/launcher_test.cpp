// Starting the runtime through the launcher: the cache key and its UUID, the
// manifest's bytes, the arguments, and launch_kzl end to end with the
// embedded stand-in launcher, which here only records what it was given
// (TARVELO_STANDIN_MODE=record) and talks to no window.
#include "launch/launcher.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launch/launcher_image.h"
#include "platform/files.h"
#include "platform/inheritance.h"
#include "platform/md5.h"
#include "platform/named_mutex.h"
#include "support/kzl_test_support.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tarvelo {
namespace {

using kzl_test::ScopedEnv;
using kzl_test::StandInRecord;
using log::test::TempDir;

// ---- cache key, UUID, manifest, arguments --------------------------------------

TEST(KzlCacheKey, TextAndUuidOfTheManifestFolder) {
    // One expected outcome: the key, the exact compact JSON it serializes to, and the UUID formed
    // from that text's MD5.
    struct Case {
        KzlCacheKey key;
        std::string text;
        std::string uuid;
    };
    const std::vector<Case> cases = {
        {{}, R"({"product_name":"","product_version":"","company_name":"","runtime_version":""})",
         "6af42edd-a89b-f756-5a77-bf933e2c5b0f"},
        {{"Excel Add-in", "1.2.3", "ACME \"Corp\"", "35.126.83.1"},
         R"({"product_name":"Excel Add-in","product_version":"1.2.3","company_name":"ACME \"Corp\"","runtime_version":"35.126.83.1"})",
         "9302f323-9c1d-3c0d-4cb5-d75ef889368f"},
        // Escapes change the hashed text; non-ASCII is hashed as its UTF-8
        // bytes, DEL and '/' as they are.
        {{"a\\b\x01\t\n\x7f", "Z\xC3\xBCrich \xF0\x9F\x98\x80", "\x1f\r\x0c\x08", "/"},
         "{\"product_name\":\"a\\\\b\\u0001\\t\\n\x7f\",\"product_version\":\"Z\xC3\xBCrich \xF0\x9F\x98\x80\","
         "\"company_name\":\"\\u001f\\r\\f\\b\",\"runtime_version\":\"/\"}",
         "ad730ef1-704d-fb67-0272-933622d864ee"},
    };
    // serialize_cache_key must append to the string it is given. The digest is then taken of the
    // bare expected text, because the "prefix:" part would change the hash.
    for (const auto& c : cases) {
        std::string text = "prefix:";
        serialize_cache_key(c.key, text);
        EXPECT_EQ(text, "prefix:" + c.text) << "appends to what is there";
        const auto digest = platform::md5(c.text);
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(uuid_text(*digest), c.uuid) << c.text;
    }
    // This pins the compact form with no spaces: 1 brace + four quoted names (14+17+14+17 = 62) +
    // four empty values (8) + 4 colons + 3 commas + 1 closing brace = 79.
    EXPECT_EQ(cases[0].text.size(), 79u);
}

TEST(KzlManifest, PrettyTextByteForByte) {
    const KzlManifest manifest{false, KzlManifestRuntime{"--noerrdialogs --a=\"b\" c:\\d\x01", "35.0.0.1", false}};
    EXPECT_EQ(manifest.pretty(),
              "{\n"
              "  \"offline_access\": false,\n"
              "  \"runtime\": {\n"
              "    \"arguments\": \"--noerrdialogs --a=\\\"b\\\" c:\\\\d\\u0001\",\n"
              "    \"version\": \"35.0.0.1\",\n"
              "    \"force_latest\": false\n"
              "  }\n"
              "}");
}

// The config path is passed unquoted, and the working folder is always quoted, even with no space
// in it. The flags follow in a fixed order: no-ui, disable-auto-updates, do-not-launch.
TEST(KzlArguments, ConfigWorkingFolderInQuotesThenTheFlagsInOrder) {
    KzlOptions flags;
    EXPECT_EQ(kzl_arguments("/t/app.json", "/w d", flags),
              (std::vector<std::string>{"--config=/t/app.json", "--working-dir=\"/w d\""}));
    flags.no_ui = flags.disable_auto_updates = flags.do_not_launch = true;
    EXPECT_EQ(kzl_arguments("/t/app.json", "/w", flags),
              (std::vector<std::string>{"--config=/t/app.json", "--working-dir=\"/w\"", "--no-ui",
                                        "--disable-auto-updates", "--do-not-launch"}));
    // Clearing one flag drops only that argument; the other two keep their order.
    flags.no_ui = false;
    EXPECT_EQ(kzl_arguments("m", "w", flags),
              (std::vector<std::string>{"--config=m", "--working-dir=\"w\"", "--disable-auto-updates",
                                        "--do-not-launch"}));
}

// ---- launch_kzl ----------------------------------------------------------------

class LaunchKzl : public ::testing::Test {
protected:
    // The temporary-folder variable points at temp_, so manifests land in this test's own folder.
    // The record variables tell the launcher where to write what it received, and to record only.
    LaunchKzl() {
        temp_env_.emplace(kTempVariable, temp_.str());
        record_env_.emplace("TARVELO_STANDIN_RECORD", record_path_);
        mode_env_.emplace("TARVELO_STANDIN_MODE", "record");
    }

    // These arguments and this version are what the manifest is expected to hold, as checked in
    // the first launch test.
    RuntimeOptions options(std::optional<KzlOptions> kzl) const {
        RuntimeOptions o;
        o.version = "35.1.2.3";
        o.arguments = "--noerrdialogs --x";
        o.port_discovery_mode = PortDiscoveryMode::WindowClass;
        o.kzl_options = std::move(kzl);
        return o;
    }

    // The default UUID is the one for an empty cache key (the first KzlCacheKey case). It applies
    // whenever KzlOptions sets no cache_key.
    std::string manifest_path(const std::string& uuid = "6af42edd-a89b-f756-5a77-bf933e2c5b0f") const {
        return platform::join_path(
            platform::join_path(platform::join_path(platform::temp_folder().value(), "Tarvelo"), uuid), "app.json");
    }

    // What the started launcher recorded; it has ended (and been reaped) by
    // the time this returns.
    std::optional<StandInRecord> launcher_run() {
        // The record file is removed after each run. Without that, a later "nothing started" check
        // in the same test, such as in the FoldersThatCannotBeCreated loop, would see the previous
        // case's record.
        auto record = kzl_test::wait_for_record(record_path_);
        if (record) kzl_test::end_stand_in(*record);
        std::error_code ec;
        std::filesystem::remove(log::test::fs_path(record_path_), ec);
        return record;
    }

    std::vector<std::string> lines() const { return capture_.file_lines(); }
    // A line matches only on the given level, the kKzlUtilsTarget target and the exact message.
    bool logged(const std::string& level, const std::string& message) const {
        return log::test::has_line(lines(), level, kKzlUtilsTarget, message);
    }

#ifdef _WIN32
    // platform::temp_folder follows this variable, which the first launch test asserts before
    // relying on it.
    static constexpr const char* kTempVariable = "TMP";
#else
    static constexpr const char* kTempVariable = "TMPDIR";
#endif
    TempDir dir_;
    TempDir temp_;
    // This relies on dir_ being declared before it, because members are built in declaration
    // order.
    const std::string record_path_ = dir_.file("record.json");
    std::optional<ScopedEnv> temp_env_, record_env_, mode_env_;
    // Log lines at info and above go to a file under dir_, which lines() reads back.
    log::testing::Capture capture_{dir_.file("logs"), std::string("info")};
};

std::string image_text() {
    const auto image = kzl_image();
    // The embedded image as a string, for byte-for-byte comparison with what was written to disk.
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

TEST_F(LaunchKzl, WritesManifestAndLauncherAndStartsItWithItsArguments) {
    ASSERT_EQ(capture_.error(), "");
    // The test stops here unless the temporary folder lies under temp_, so the manifest cannot
    // land in the machine's real temporary folder.
    ASSERT_EQ(platform::temp_folder().value().rfind(temp_.str(), 0), 0u) << platform::temp_folder().value();
    KzlOptions kzl;
    kzl.install_directory = dir_.file("kzl install");
    kzl.working_directory = dir_.file("work dir");
    kzl.no_ui = kzl.disable_auto_updates = kzl.do_not_launch = true;
    // This is the same key as the second KzlCacheKey case, so the manifest folder is named with
    // that case's UUID.
    kzl.cache_key = {"Excel Add-in", "1.2.3", "ACME \"Corp\"", "35.126.83.1"};

    const auto launched = launch_kzl(options(kzl));
    ASSERT_TRUE(launched.ok()) << launched.error();

    const std::string manifest = manifest_path("9302f323-9c1d-3c0d-4cb5-d75ef889368f");
    const std::string exe = platform::join_path(kzl.install_directory, "TarveloKZL.exe");
    const std::vector<std::string> arguments{"--config=" + manifest, "--working-dir=\"" + kzl.working_directory + "\"",
                                             "--no-ui", "--disable-auto-updates", "--do-not-launch"};
    const auto record = launcher_run();
    ASSERT_TRUE(record.has_value());
    // As the launcher got them: through posix_spawn, or through the quoted
    // command line of CreateProcessW and the launcher's CommandLineToArgvW.
    EXPECT_EQ(record->arguments, arguments);

    EXPECT_EQ(log::test::slurp(manifest),
              "{\n  \"offline_access\": false,\n  \"runtime\": {\n    \"arguments\": \"--noerrdialogs --x\",\n"
              "    \"version\": \"35.1.2.3\",\n    \"force_latest\": false\n  }\n}");
    EXPECT_GT(kzl_image().size(), 0u);
    // Using == inside EXPECT_TRUE means a mismatch reports only the message, not the image's
    // bytes.
    EXPECT_TRUE(log::test::slurp(exe) == image_text()) << "the embedded image, unchanged";
#ifndef _WIN32
    // On POSIX, the written launcher must be executable by its owner.
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
#endif
    EXPECT_TRUE(std::filesystem::is_directory(log::test::fs_path(kzl.working_directory)));

    EXPECT_TRUE(logged("INFO", "Successfully wrote KZL manifest: " + manifest));
    EXPECT_TRUE(logged("INFO", "Writing embedded KZL to: " + exe));
    EXPECT_TRUE(logged("INFO", "Successfully created the KLZ executable"));
    // The logged command line is the executable path and the arguments joined by single spaces.
    // The path is not quoted, even though "kzl install" contains a space.
    std::string command_line = exe;
    for (const auto& a : arguments) command_line += " " + a;
    EXPECT_TRUE(logged("INFO", "Launching KZL with command line: " + command_line));
    EXPECT_TRUE(logged("INFO", "Launched KZL successfully"));
}

// Makes `folder` the process's current folder until it goes out of scope.
class CurrentFolder {
public:
    // The previous folder is saved before changing to the new one and is restored on destruction.
    // Copying is deleted so the restore happens only once.
    explicit CurrentFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;
    ~CurrentFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// With no KzlOptions, the launcher is installed in "KZL" under the current folder. The working
// folder is that same install folder, no flags are passed, and the manifest goes under the default
// UUID.
TEST_F(LaunchKzl, WithoutOptionsInstallsInKzlUnderTheCurrentFolder) {
    const CurrentFolder here(dir_.path());
    const auto current = platform::current_folder();
    ASSERT_TRUE(current.ok());
    const std::string install = platform::join_path(*current, "KZL");

    ASSERT_TRUE(launch_kzl(options(std::nullopt)).ok());
    const auto record = launcher_run();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments,
              (std::vector<std::string>{"--config=" + manifest_path(), "--working-dir=\"" + install + "\""}));
    EXPECT_TRUE(log::test::exists(platform::join_path(install, "TarveloKZL.exe")));
}

TEST_F(LaunchKzl, AnExistingLauncherIsStartedAsItIsAndTheManifestRewritten) {
    KzlOptions kzl;
    kzl.install_directory = dir_.str();
    const std::string exe = dir_.file("TarveloKZL.exe");
    // Still a working launcher (trailing bytes do not matter to the loader),
    // but not the embedded image.
    const std::string existing = image_text() + "not the embedded image";
    // The executable is written with extra trailing bytes, so the test can tell whether launch_kzl
    // left it alone or overwrote it with the image.
    log::test::spit(exe, existing);
#ifndef _WIN32
    ::chmod(exe.c_str(), 0755);
#endif
    std::filesystem::create_directories(log::test::fs_path(manifest_path()).parent_path());
    // A stale manifest must be replaced on each launch, unlike the launcher.
    log::test::spit(manifest_path(), "stale");

    ASSERT_TRUE(launch_kzl(options(kzl)).ok());
    ASSERT_TRUE(launcher_run().has_value());
    EXPECT_TRUE(log::test::slurp(exe) == existing);
    EXPECT_TRUE(logged("INFO", "Found existing KZL: " + exe));
    EXPECT_FALSE(logged("INFO", "Writing embedded KZL to: " + exe));
    EXPECT_NE(log::test::slurp(manifest_path()), "stale");

    // Another install folder and other flags: the same manifest folder.
    kzl.install_directory = dir_.file("elsewhere");
    kzl.no_ui = true;
    ASSERT_TRUE(launch_kzl(options(kzl)).ok());
    const auto second = launcher_run();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->arguments.front(), "--config=" + manifest_path());
}

// A folder at the launcher's path passes the existence check (it is logged as found) and is not
// overwritten. Starting it then fails with "Could not launch KZL: " followed by the OS error, and
// nothing is recorded.
TEST_F(LaunchKzl, AFolderNamedLikeTheLauncherCountsAsOneAndFailsToStart) {
    KzlOptions kzl;
    kzl.install_directory = dir_.str();
    const std::string exe = dir_.file("TarveloKZL.exe");
    std::filesystem::create_directories(log::test::fs_path(exe));

    const auto launched = launch_kzl(options(kzl));
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().rfind("Could not launch KZL: ", 0), 0u) << launched.error();
    EXPECT_NE(launched.error().find("(os error "), std::string::npos) << launched.error();
    EXPECT_TRUE(logged("INFO", "Found existing KZL: " + exe));
    EXPECT_FALSE(log::test::exists(record_path_));
}

TEST_F(LaunchKzl, FoldersThatCannotBeCreated) {
    const std::string file = dir_.file("a-file");
    log::test::spit(file, "x");
    const std::string below_file = platform::join_path(file, "sub");
    // The system would see only "cut" and make that folder.
    const std::string cut = dir_.file("cut");
    // The embedded NUL must be reported as an invalid argument instead of silently cutting the
    // path at "cut".
    const std::string with_nul = cut + std::string(1, '\0') + "rest";
#ifdef _WIN32
    // The expected text is the platform's own message for an invalid parameter, rendered through
    // os_error_from_code.
    const std::string argument_with_nul = platform::os_error_from_code(ERROR_INVALID_PARAMETER).display();
#else
    const std::string argument_with_nul = platform::os_error_from_code(EINVAL).display();
#endif
    struct Case {
        std::string name;
        std::string install;
        std::string working;
        std::optional<std::string> failure;  // launch_kzl's text; none when it starts the launcher
    };
    const std::vector<Case> cases = {
        {"install folder below a file", below_file, "", "Could not create KZL install directory: " + below_file},
        {"install folder with a NUL", with_nul, "", "Could not create KZL install directory: " + with_nul},
        // A working folder that cannot be made is logged and passed on as it
        // is...
        {"working folder below a file", dir_.file("kzl"), below_file, std::nullopt},
        // ... which a NUL cannot be.
        {"working folder with a NUL", dir_.file("kzl"), with_nul, "Could not launch KZL: " + argument_with_nul},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the log lines written during this case are examined, so counts from earlier cases
        // do not add up.
        const auto before = lines().size();
        KzlOptions kzl;
        kzl.install_directory = c.install;
        kzl.working_directory = c.working;
        const auto launched = launch_kzl(options(kzl));
        const auto all = lines();
        const std::vector<std::string> now(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (c.failure) {
            ASSERT_FALSE(launched.ok());
            EXPECT_EQ(launched.error(), *c.failure);
            EXPECT_FALSE(log::test::exists(record_path_)) << "nothing started";
        } else {
            ASSERT_TRUE(launched.ok()) << launched.error();
            const auto record = launcher_run();
            ASSERT_TRUE(record.has_value());
            ASSERT_EQ(record->arguments.size(), 2u);
            EXPECT_EQ(record->arguments[1], "--working-dir=\"" + c.working + "\"");
        }
        // The working-folder error is logged once when a working folder was given. It is not
        // logged when the folder was empty, because both install-folder cases fail before reaching
        // it.
        EXPECT_EQ(kzl_test::count_log_lines_starting(now, kKzlUtilsTarget, "Could not create KZL working dir: ", "ERROR"),
                  c.working.empty() ? 0u : 1u);
        // The check holds for every case: no step may create the part of the path before the NUL.
        EXPECT_FALSE(log::test::exists(cut)) << "a NUL cut the path";
    }
}

TEST_F(LaunchKzl, AnInstallFolderWithATrailingSeparatorIsUsedAsItIs) {
    KzlOptions kzl;
    // The install path ends in the separator, so the launcher path is that path plus the file name
    // with no doubled separator.
    kzl.install_directory = dir_.file("kzl") + platform::path_separator;
    // On Windows the backslash before the closing double quote is the hard
    // case of the command line.
    const std::string exe = kzl.install_directory + "TarveloKZL.exe";
    ASSERT_TRUE(launch_kzl(options(kzl)).ok());
    const auto record = launcher_run();
    ASSERT_TRUE(record.has_value());
    // With no working folder given, the install folder, trailing separator included, becomes
    // --working-dir.
    EXPECT_EQ(record->arguments, (std::vector<std::string>{"--config=" + manifest_path(),
                                                           "--working-dir=\"" + kzl.install_directory + "\""}));
    EXPECT_TRUE(logged("INFO", "Writing embedded KZL to: " + exe));
    EXPECT_TRUE(log::test::exists(exe));
}

TEST_F(LaunchKzl, AManifestFolderThatCannotBeCreatedFailsTheLaunch) {
    // Running from dir_ lets the last check catch a manifest folder that was wrongly made relative
    // to the current folder.
    const CurrentFolder here(dir_.path());
    std::vector<std::pair<std::string, std::string>> temp_folders;  // why, the temporary folder
    // "Tarvelo" is a file.
    log::test::spit(temp_.file("Tarvelo"), "x");
    temp_folders.emplace_back("Tarvelo is a file", temp_.str());
#ifdef _WIN32
    // No temporary folder at all: the system gives none for a TMP longer
    // than MAX_PATH. The manifest must not go to a folder relative to the
    // current one instead.
    temp_folders.emplace_back("no temporary folder", temp_.file(std::string(300, 'x')));
#endif
    for (const auto& [why, folder] : temp_folders) {
        SCOPED_TRACE(why);
        // The temporary-folder variable is overridden for this case only, over the fixture's own
        // setting.
        ScopedEnv temp(kTempVariable, folder);
        KzlOptions kzl;
        kzl.install_directory = dir_.file("kzl");
        const auto launched = launch_kzl(options(kzl));
        ASSERT_FALSE(launched.ok());
        // The launch stops with this exact text, starts nothing, and makes no "Tarvelo" folder
        // under the current folder.
        EXPECT_EQ(launched.error(), "Could not create manifest dir");
        EXPECT_FALSE(log::test::exists(record_path_));
        EXPECT_FALSE(log::test::exists(dir_.file("Tarvelo")));
    }
}

TEST_F(LaunchKzl, TheManifestWaitsForTheMachineWideMutex) {
    KzlOptions kzl;
    kzl.install_directory = dir_.file("kzl");
    std::future<Result<std::monostate, std::string>> launched;
    // Declared after the future: released first however the test ends, so
    // that the launch can finish.
    auto mutex = platform::NamedMutex::create_or_open(kKzlMutexName);
    ASSERT_TRUE(mutex.ok()) << mutex.error().display();
    // lock() returns an error only on failure, so an empty optional means this test now holds the
    // mutex.
    ASSERT_FALSE(mutex->lock().has_value());

    launched = std::async(std::launch::async, [&] { return launch_kzl(options(kzl)); });
    // The manifest folder is made just before the mutex is waited for.
    const std::string folder = kzl_test::utf8(log::test::fs_path(manifest_path()).parent_path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 5 ms for up to 60 s for the manifest folder, which shows that the launch has
    // reached the mutex.
    while (!log::test::exists(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(log::test::exists(folder));
    // After a 200 ms grace period, the launch must still be pending with no manifest written,
    // proving that it waits for the mutex instead of skipping it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(launched.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_FALSE(log::test::exists(manifest_path())) << "written while another holder had the mutex";

    // Releasing the mutex lets the pending launch write the manifest and start the launcher.
    mutex->unlock();
    const auto result = launched.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(log::test::exists(manifest_path()));
    EXPECT_TRUE(launcher_run().has_value());
}

#ifndef _WIN32
// wait_for_record is used here instead of launcher_run, so the test never ends or collects the
// launcher itself; only the library can reap it.
TEST_F(LaunchKzl, TheLibraryReapsTheLauncher) {
    KzlOptions kzl;
    kzl.install_directory = dir_.file("kzl");
    ASSERT_TRUE(launch_kzl(options(kzl)).ok());
    const auto record = kzl_test::wait_for_record(record_path_);
    ASSERT_TRUE(record.has_value());
    // The launcher ends at once; nobody but the library may collect it.
    EXPECT_TRUE(kzl_test::wait_until_reaped(record->launcher_pid)) << "left a zombie under the host";
}

TEST_F(LaunchKzl, TheLauncherInheritsNoSocketOfTheHost) {
    // As Asio (and many a host) opens them: without close-on-exec.
    int pair[2];
    // The pair is created without SOCK_CLOEXEC, so an ordinary spawn would pass both ends to the
    // child.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    KzlOptions kzl;
    kzl.install_directory = dir_.file("kzl");
    const auto launched = launch_kzl(options(kzl));
    ::close(pair[0]);
    ::close(pair[1]);
    // The pair is closed before this assertion, so a failed launch does not leak the descriptors.
    ASSERT_TRUE(launched.ok()) << launched.error();
    const auto record = launcher_run();
    ASSERT_TRUE(record.has_value());
    // An empty list would make the loop below prove nothing.
    ASSERT_FALSE(record->open_fds.empty());
    for (const auto& [fd, target] : record->open_fds)
        EXPECT_NE(target.rfind("socket:", 0), 0u) << "descriptor " << fd << " is " << target;
}
#endif

TEST(Inheritance, ASocketMadeNotInheritableStaysOutOfChildren) {
#ifdef _WIN32
    // Winsock must be started before WSASocketW and cleaned up at the end.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    // Inheritable, as Asio opens it.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET);
    const auto inheritable = [s] {
        DWORD flags = 0;
        EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
        return (flags & HANDLE_FLAG_INHERIT) != 0;
    };
    EXPECT_TRUE(inheritable());
    // The socket is passed as an integer handle. Success is an empty optional, and afterwards
    // HANDLE_FLAG_INHERIT must be clear.
    const auto failed = platform::make_not_inheritable(static_cast<std::uintptr_t>(s));
    EXPECT_FALSE(failed.has_value()) << failed->display();
    EXPECT_FALSE(inheritable());
    closesocket(s);
    WSACleanup();
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A plain socket() starts without FD_CLOEXEC. make_not_inheritable must set it.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    const auto failed = platform::make_not_inheritable(static_cast<std::uintptr_t>(fd));
    EXPECT_FALSE(failed.has_value()) << failed->display();
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    // Called on a descriptor that has already been closed, it must report an error.
    EXPECT_TRUE(platform::make_not_inheritable(static_cast<std::uintptr_t>(fd)).has_value()) << "a closed descriptor";
#endif
}

TEST_F(LaunchKzl, AManifestThatCannotBeWrittenIsLoggedAndTheLaunchGoesOn) {
    // A folder where the manifest file should be.
    std::filesystem::create_directories(log::test::fs_path(manifest_path()));
    KzlOptions kzl;
    kzl.install_directory = dir_.file("kzl");
    ASSERT_TRUE(launch_kzl(options(kzl)).ok());
    ASSERT_TRUE(launcher_run().has_value());
    // The failure is logged once, with the path followed by " - " and the error. No success line
    // is logged for the manifest, and the launch still completes.
    EXPECT_EQ(kzl_test::count_log_lines_starting(lines(), kKzlUtilsTarget,
                                                 "Could not create file: " + manifest_path() + " - ", "ERROR"),
              1u);
    EXPECT_FALSE(logged("INFO", "Successfully wrote KZL manifest: " + manifest_path()));
    EXPECT_TRUE(logged("INFO", "Launched KZL successfully"));
}

}  // namespace
}  // namespace tarvelo
