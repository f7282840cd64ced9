// Helpers shared by the logging tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/known_folders.h"

namespace tarvelo::log::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        // The counter is shared by every TempDir in the process. Together with the clock stamp and
        // a random number, it keeps two folders made in the same clock tick from getting the same
        // name.
        static std::atomic<unsigned> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = std::filesystem::temp_directory_path() /
                ("tarvelo_log_test_" + std::to_string(stamp) + "_" + std::to_string(counter++) + "_" +
                 std::to_string(std::random_device{}()));
        // This overload throws std::filesystem::filesystem_error when the folder cannot be made.
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails, for
        // example while a file inside is still open.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // UTF-8 text with the platform's separator.
    std::string str() const {
        // Goes through u8string so the bytes are UTF-8 whatever the narrow code page is.
        const auto u8 = path_.u8string();
        return std::string(u8.begin(), u8.end());
    }
    std::string file(const std::string& name) const { return str() + platform::path_separator + name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::filesystem::path fs_path(const std::string& utf8) {
    // The inverse of str(): the bytes are taken as UTF-8, not in the narrow code page.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    // Reads the whole file byte for byte. A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const std::string& path, const std::string& content) {
    // trunc replaces any old content. Binary mode writes line feeds untranslated.
    std::ofstream out(fs_path(path), std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool exists(const std::string& path) { return std::filesystem::exists(fs_path(path)); }

// Whether a log line of `level` (ERROR, WARN, ...) and `target` ends with
// `message`.
inline bool has_line(const std::vector<std::string>& lines, const std::string& level, const std::string& target,
                     const std::string& message) {
    // All three tests must hold on the same line. The level is matched with a space on each side,
    // so asking for "WARN" does not match a " WARNING " line.
    for (const auto& line : lines)
        if (line.find(" " + level + " ") != std::string::npos && line.find(target + ": ") != std::string::npos &&
            line.ends_with(": " + message))
            return true;
    return false;
}

// The log lines of `target`.
inline std::size_t count_lines(const std::vector<std::string>& lines, const std::string& target) {
    std::size_t n = 0;
    // The target must follow a space and precede ": ", so a line with "subnet: " does not count
    // for target "net".
    for (const auto& line : lines) n += line.find(" " + target + ": ") != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace tarvelo::log::test
