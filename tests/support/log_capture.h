// For tests: logging installed into a given folder with a given filter, and
// what both outputs wrote.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/setup.h"

namespace tarvelo::log::testing {

class Capture {
public:
    // Replaces whatever logging is installed with the product's set-up
    // writing <folder>/Tarvelo.VornAdapter.log (the folder is created).
    // `filter` is the value of TARVELO_VORN_LOG, none as when it is not set.
    // Console lines are kept in memory instead of going to standard output.
    explicit Capture(const std::string& folder, std::optional<std::string> filter = std::nullopt,
                     SetupOptions options = {});
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    // Uninstalls and stops the writer.
    ~Capture();

    // Empty when the set-up succeeded.
    const std::string& error() const noexcept { return error_; }
    const std::string& path() const noexcept { return path_; }

    // Flushes, then the file's lines without their line feeds.
    std::vector<std::string> file_lines() const;
    // Console lines as written, colours included, without line feeds.
    std::vector<std::string> console_lines() const;

private:
    struct ConsoleLines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<ConsoleLines> console_ = std::make_shared<ConsoleLines>();
    std::string path_;
    std::string error_;
    std::optional<WriterGuard> guard_;
};

// Lines of a text file without their line feeds; empty when it is missing.
std::vector<std::string> read_lines(const std::string& path);

}  // namespace tarvelo::log::testing
