// Logging as a host process sees it: set up by the first connect only, the
// line on standard output, and what reaches both outputs under each filter.
// Each case runs a host program of its own, on Linux with a fresh log folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>
#endif

#include "abi/child_process.h"
#include "abi/test_runtime.h"

namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        static std::atomic<unsigned> counter{0};
        path_ = fs::temp_directory_path() /
                ("tarvelo_abi_log_" + std::to_string(std::random_device{}()) + "_" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string utf8(const fs::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

#if defined(_WIN32)
fs::path local_app_data() {
    PWSTR path = nullptr;
    fs::path out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)) && path != nullptr) out = path;
    CoTaskMemFree(path);
    return out;
}
#endif

std::size_t count_ending(const std::vector<std::string>& lines, const std::string& level, const std::string& tail) {
    std::size_t n = 0;
    for (const auto& line : lines)
        if (line.ends_with(tail) && (level.empty() || line.find(level) != std::string::npos)) ++n;
    return n;
}

struct LogCase {
    const char* name;
    std::optional<std::string> filter;  // TARVELO_VORN_LOG; none: not set
    std::string announcement;
    bool info;
    bool debug;
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class Logging : public ::testing::TestWithParam<LogCase> {};

TEST_P(Logging, FirstConnectSetsUpBothOutputsWithTheFilter) {
    const LogCase& c = GetParam();
    const std::string tag = "log-" + std::to_string(std::random_device{}()) + std::to_string(std::random_device{}());
    std::vector<std::pair<std::string, std::string>> set;
#if defined(_WIN32)
    // The known folders cannot be moved for one process: the log file is the
    // one every process of this Wine prefix writes, so only lines that carry
    // this process's tag are counted there.
    const bool own_file = false;
    const fs::path log_file = local_app_data() / "Tarvelo" / "logs" / "Tarvelo.VornAdapter.log";
    const std::vector<std::string> unset{"TARVELO_VORN_LOG"};
#else
    const bool own_file = true;
    TempFolder home;
    set.emplace_back("HOME", utf8(home.path()));
    set.emplace_back("XDG_DATA_HOME", utf8(home.path() / "data"));
    const fs::path log_file = home.path() / "data" / "Tarvelo" / "logs" / "Tarvelo.VornAdapter.log";
    const std::vector<std::string> unset{"TARVELO_VORN_LOG", "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
#endif
    if (c.filter) set.emplace_back("TARVELO_VORN_LOG", *c.filter);

    const auto outcome = host::run_child(
        TARVELO_LOGGING_HOST_PATH, {std::to_string(host::test_runtime().port()), tag, utf8(log_file)}, unset, set);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.output;

    // Printed once, before anything is logged, although the host connected
    // four times.
    const auto out = lines_of(outcome.output);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), c.announcement);
    std::size_t announcements = 0;
    for (const auto& line : out) announcements += line.rfind("Logging ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(announcements, 1u);

    const auto file = lines_of(slurp(log_file));
    const std::string tagged_error = "Error deserialising runtime options: invalid type: string \"" + tag +
                                     "\", expected struct RuntimeConnectMessage";
    for (const auto* lines : {&out, &file}) {
        const bool console = lines == &out;
        const char* which = console ? "console" : "file";
        // Errors pass every filter.
        EXPECT_EQ(count_ending(*lines, "ERROR", tagged_error), 1u) << which;
        // The banner starts with a line feed, so its text is a line of its own.
        EXPECT_EQ(count_ending(*lines, "", "**** Initialising the Tarvelo Runtime Adapter v." + tag + " ****"),
                  c.info ? 3u : 0u)
            << which;
        if (!console && !own_file) continue;
        EXPECT_EQ(count_ending(*lines, "ERROR",
                               "tarvelo_connect: could not connect to the runtime: Url parsing error - invalid port number"),
                  1u)
            << which;
        EXPECT_EQ(count_ending(*lines, "INFO", "Waiting for adapter client thread to exit..."), c.info ? 2u : 0u)
            << which;
        EXPECT_EQ(count_ending(*lines, "INFO", "Closing the adapter connection"), c.info ? 2u : 0u) << which;
        // Disconnect's result is one byte.
        EXPECT_EQ(count_ending(*lines, "DEBUG", "'Forgetting' 1 bytes of memory before sending to foreign code"),
                  c.debug ? 2u : 0u)
            << which;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Filters, Logging,
    ::testing::Values(
        LogCase{"unset", std::nullopt, "Logging WITHOUT Environment Variable: TARVELO_VORN_LOG - Using Defaults", true,
                false},
        LogCase{"empty", std::string(), "Logging Using Environment Variable: TARVELO_VORN_LOG", false, false},
        LogCase{"debug", std::string("debug"), "Logging Using Environment Variable: TARVELO_VORN_LOG", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
