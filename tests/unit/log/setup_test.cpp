/*
 * Tests the logging set-up. Initialiser::initialise takes a function that finds the log file path,
 * plus SetupOptions whose console, read_variable and print callbacks stand in for the console, the
 * environment lookup and the printed notice. On success it creates missing folders, opens the
 * file, installs the global logger and returns Setup::SetUp; when no path is found it returns
 * Setup::NoPath. Calls made after a success neither look up the path again nor print. A failed
 * call leaves nothing installed, so the next call tries again. The known-folder tests check how
 * log_file_path builds the path from environment variables, which ScopedEnv swaps for each case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "log/logging.h"
#include "log/setup.h"
#include "platform/known_folders.h"
#include "support/log_capture.h"
#include "support/log_test_support.h"

namespace tarvelo::log {
namespace {

using platform::path_separator;

class LogInit : public ::testing::Test {
protected:
    // Options that keep the test's output quiet and record the printed line.
    SetupOptions options(std::optional<std::string> variable) {
        SetupOptions o;
        o.console = [](std::string_view) {};
        // Fails the test if any variable other than TARVELO_VORN_LOG is read, and returns the
        // given value, with nullopt standing for unset.
        o.read_variable = [variable](std::string_view name) {
            EXPECT_EQ(name, "TARVELO_VORN_LOG");
            return variable;
        };
        // Keeps every printed text so that tests can compare the exact lines and count them.
        o.print = [this](std::string_view text) { printed.emplace_back(text); };
        return o;
    }

    // Declared before init, so it is destroyed after it; this member order is what closes the log
    // file before the folder is deleted.
    test::TempDir dir;
    std::vector<std::string> printed;
    // Removes what the test set up and closes the log file, before the
    // folder goes (Windows keeps a folder with an open file in it).
    Initialiser init;
};

// Puts the platform separator between parts but not before the first, so join({"a", "b"}) gives
// "a/b" on POSIX.
std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out.push_back(path_separator);
        out += p;
    }
    return out;
}

// None of the three folders above the file exist, so success shows that initialise creates them.
// The second call returns SetUp without calling find again (lookups stays 1) and without printing.
TEST_F(LogInit, CreatesMissingFoldersAndSetsUpOnce) {
    const std::string path = join({dir.str(), "Local", "Tarvelo", "logs", "Tarvelo.VornAdapter.log"});
    int lookups = 0;
    const auto find = [&] {
        ++lookups;
        return std::optional<std::string>(path);
    };
    auto first = init.initialise(find, options(std::nullopt));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first.value(), Setup::SetUp);
    EXPECT_TRUE(test::exists(path));
    // With the variable unset, the defaults notice goes out once through print.
    EXPECT_EQ(printed, std::vector<std::string>{"Logging WITHOUT Environment Variable: TARVELO_VORN_LOG - Using Defaults\n"});

    auto second = init.initialise(find, options(std::nullopt));
    ASSERT_TRUE(second);
    EXPECT_EQ(second.value(), Setup::SetUp);
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(printed.size(), 1u);

    // Under the default filter an info event for this target is written; the single line read back
    // shows it.
    TV_INFO("tarvelo_adapter_x64::runtime", "after set-up");
    flush();
    const auto lines = testing::read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" INFO tarvelo_adapter_x64::runtime: "), std::string::npos) << lines[0];
}

// Because the variable is present, the "Using Environment Variable" notice is printed. The enabled
// checks then pin down the filter that results for this target.
TEST_F(LogInit, VariableSetPrintsItsName) {
    auto r = init.initialise([&] { return std::optional<std::string>(dir.file("a.log")); }, options(""));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(printed, std::vector<std::string>{"Logging Using Environment Variable: TARVELO_VORN_LOG\n"});
    EXPECT_TRUE(enabled(Level::Error, "tarvelo_adapter::adapter"));
    EXPECT_FALSE(enabled(Level::Warn, "tarvelo_adapter::adapter"));
}

// NoPath is not an error: nothing is installed and nothing is printed, and a later call that finds
// a path succeeds.
TEST_F(LogInit, NoPathMeansNotSetUpAndTryAgain) {
    auto r = init.initialise([] { return std::optional<std::string>(); }, options(std::nullopt));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), Setup::NoPath);
    EXPECT_FALSE(installed());
    EXPECT_TRUE(printed.empty());

    auto again = init.initialise([&] { return std::optional<std::string>(dir.file("b.log")); }, options(std::nullopt));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), Setup::SetUp);
    EXPECT_TRUE(installed());
}

// A plain file where a folder must go makes folder creation fail. initialise returns the error
// text behind a fixed prefix and installs nothing, so even Error is disabled. Once the file is
// removed, the same find succeeds.
TEST_F(LogInit, FileThatCannotBeOpenedFailsAndTheNextCallTriesAgain) {
    // A plain file where the folder "Tarvelo" should be.
    test::spit(dir.file("Tarvelo"), "in the way");
    const std::string path = join({dir.str(), "Tarvelo", "logs", "Tarvelo.VornAdapter.log"});
    const auto find = [&] { return std::optional<std::string>(path); };

    auto r = init.initialise(find, options(std::nullopt));
    ASSERT_FALSE(r);
#ifdef _WIN32
    // On Windows the code, kind and message differ from system to system, so only the shape of the
    // text is matched.
    const std::regex text(
        R"(An operation that must not fail returned an error: Os \{ code: \d+, kind: \w+, message: ".*" \})");
    EXPECT_TRUE(std::regex_match(r.error(), text)) << r.error();
#else
    EXPECT_EQ(r.error(),
              "An operation that must not fail returned an error: "
              "Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }");
#endif
    EXPECT_FALSE(installed());
    EXPECT_FALSE(enabled(Level::Error, "tarvelo_adapter::adapter"));

    std::filesystem::remove(test::fs_path(dir.file("Tarvelo")));
    auto again = init.initialise(find, options(std::nullopt));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again.value(), Setup::SetUp);
    EXPECT_TRUE(test::exists(path));
}

// Capture's set-up comes first and must report no error. setup_logging then fails to install a
// second global default, and a warning written afterwards still reaches the capture's file as one
// line.
TEST_F(LogInit, SecondDefaultIsRefused) {
    testing::Capture capture(dir.str());
    ASSERT_EQ(capture.error(), "");
    auto r = setup_logging(dir.file("other.log"), "TARVELO_VORN_LOG", options(std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("failed to set global default subscriber", 0), 0u) << r.error();
    // The first set-up is untouched.
    TV_WARN("tarvelo_adapter::adapter", "still here");
    ASSERT_EQ(capture.file_lines().size(), 1u);
}

// ---- the known folders ----------------------------------------------------------------

#ifdef _WIN32

TEST(KnownFolders, LogPathIsUnderLocalAppData) {
    // The expected path is built from the folder the platform reports, so the test holds whatever
    // the user's local app data folder is.
    const auto folders = platform::known_folders();
    ASSERT_TRUE(folders);
    const auto path = log_file_path("Tarvelo.VornAdapter.log");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, folders->local_app_data + "\\Tarvelo\\logs\\Tarvelo.VornAdapter.log");
}

#else

// Sets or unsets a variable for the test's duration.
class ScopedEnv {
public:
    // Saves any existing value before changing it so that the destructor can restore it; a null
    // value unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back the saved value, or unsets the variable if it had no value before.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// An absolute XDG_DATA_HOME replaces HOME/.local/share, while a relative one is ignored and HOME
// is used. An unset or empty HOME gives no path even when both XDG variables are set.
// XDG_CONFIG_HOME changes no result in these cases.
TEST(KnownFolders, LogPathFromHomeAndXdg) {
    struct Case {
        const char* home;
        const char* data;
        const char* config;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"/home/u", nullptr, nullptr, "/home/u/.local/share/Tarvelo/logs/Tarvelo.VornAdapter.log"},
        {"/home/u", "/data", nullptr, "/data/Tarvelo/logs/Tarvelo.VornAdapter.log"},
        {"/home/u", "relative", "/cfg", "/home/u/.local/share/Tarvelo/logs/Tarvelo.VornAdapter.log"},
        {nullptr, "/data", "/cfg", std::nullopt},
        {"", "/data", "/cfg", std::nullopt},
        {"/home/\xff", nullptr, nullptr, std::nullopt},
        {"/home/u", "/d\xc3\xa4ta", nullptr, "/d\xc3\xa4ta/Tarvelo/logs/Tarvelo.VornAdapter.log"},
    };
    for (const auto& c : cases) {
        // The guards are made again on every pass and destroyed at its end, so each case starts
        // from its own values and the earlier ones come back afterwards.
        ScopedEnv home("HOME", c.home);
        ScopedEnv data("XDG_DATA_HOME", c.data);
        ScopedEnv config("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(log_file_path("Tarvelo.VornAdapter.log"), c.expected)
            << (c.home ? c.home : "<unset>") << " " << (c.data ? c.data : "<unset>");
    }
}

// An unset variable gives nullopt and a set empty one gives an empty string; the third value is
// also answered with nullopt, the same as unset.
TEST(KnownFolders, EnvironmentVariableMustBeUnicode) {
    {
        ScopedEnv v("TARVELO_LOG_TEST_VARIABLE", nullptr);
        EXPECT_EQ(platform::environment_variable("TARVELO_LOG_TEST_VARIABLE"), std::nullopt);
    }
    {
        ScopedEnv v("TARVELO_LOG_TEST_VARIABLE", "");
        EXPECT_EQ(platform::environment_variable("TARVELO_LOG_TEST_VARIABLE"), std::string());
    }
    {
        ScopedEnv v("TARVELO_LOG_TEST_VARIABLE", "debug\xc3");
        EXPECT_EQ(platform::environment_variable("TARVELO_LOG_TEST_VARIABLE"), std::nullopt);
    }
}

// The product's log path and default options, with the folders pointed at a
// temporary folder.
TEST_F(LogInit, InitialiseUsesTheLocalAppDataFolder) {
    // HOME points at the temporary folder and XDG_DATA_HOME is unset, so the file lands under
    // dir/.local/share, where it is read back below.
    ScopedEnv home("HOME", dir.str().c_str());
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv variable("TARVELO_VORN_LOG", "tarvelo_adapter_x64::runtime=debug");
    ::testing::internal::CaptureStdout();
    // No options are passed, so the real console and environment are used: stdout is captured
    // here, and the filter comes from the variable set above, which enables debug for the runtime
    // target only.
    auto r = init.initialise([] { return log_file_path(log_file_name); });
    TV_DEBUG("tarvelo_adapter_x64::runtime", "shown");
    TV_DEBUG("tarvelo_adapter::adapter", "hidden");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), Setup::SetUp);
    EXPECT_EQ(out.rfind("Logging Using Environment Variable: TARVELO_VORN_LOG\n", 0), 0u) << out;
    // The console text carries an escape sequence right after the target name, so the expected
    // text includes it.
    EXPECT_NE(out.find("tarvelo_adapter_x64::runtime:\x1b[0m shown\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    flush();
    const auto lines =
        testing::read_lines(dir.str() + "/.local/share/Tarvelo/logs/Tarvelo.VornAdapter.log");
    ASSERT_EQ(lines.size(), 1u);
    // The file line gives the level, the target and the source file of the call.
    EXPECT_NE(lines[0].find("DEBUG tarvelo_adapter_x64::runtime: tests/unit/log/setup_test.cpp:"), std::string::npos)
        << lines[0];
}

#endif

}  // namespace
}  // namespace tarvelo::log
