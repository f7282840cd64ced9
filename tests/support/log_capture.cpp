/*
 * Installs the product's logging set-up into a chosen folder for a test and keeps what it writes.
 * The constructor uninstalls any earlier set-up, builds the log path, sends console output to an
 * in-memory list and makes the filter variable read as the given value. It then calls
 * setup_logging. file_lines flushes and then reads the file back. The destructor uninstalls before
 * it drops the writer guard.
 */
#include "support/log_capture.h"

#include <filesystem>
#include <fstream>

#include "platform/known_folders.h"

namespace tarvelo::log::testing {

Capture::Capture(const std::string& folder, std::optional<std::string> filter, SetupOptions options) {
    uninstall();
    path_ = folder;
    // A separator is added only when the folder does not already end in one, so "logs" becomes
    // "logs/" and then the file name on a '/' platform. An empty folder leaves just the file name.
    if (!path_.empty() && path_.back() != '/' && path_.back() != platform::path_separator)
        path_.push_back(platform::path_separator);
    path_.append(log_file_name);

    // The callback holds its own copy of the shared pointer, so the list stays alive for as long
    // as the callback does, even after this Capture is gone.
    auto lines = console_;
    options.console = [lines](std::string_view line) {
        // Only one trailing line feed is cut: "a\n" is stored as "a", and "a\n\n" as "a\n".
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        std::lock_guard lock(lines->mutex);
        lines->lines.emplace_back(line);
    };
    // The variable name is ignored, so the set-up sees the constructor's filter and not the
    // process environment.
    options.read_variable = [filter](std::string_view) { return filter; };
    if (!options.print) options.print = [](std::string_view) {};
    auto guard = setup_logging(path_, filter_variable, std::move(options));
    if (guard) {
        guard_.emplace(std::move(guard).value());
    } else {
        // On failure guard_ stays empty and error() reports the reason.
        error_ = guard.error();
    }
}

Capture::~Capture() {
    uninstall();
    guard_.reset();
}

std::vector<std::string> Capture::file_lines() const {
    flush();
    return read_lines(path_);
}

std::vector<std::string> Capture::console_lines() const {
    std::lock_guard lock(console_->mutex);
    // Returns a copy taken under the lock, so the caller gets a snapshot while logging may still
    // append.
    return console_->lines;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> out;
    // Paths are UTF-8; on Windows a narrow open would read them in the ANSI
    // code page.
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace tarvelo::log::testing
