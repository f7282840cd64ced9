/*
 * Writes log lines to one file through an in-memory buffer. It counts bytes and remembers the day
 * of the last write, so write_line can roll over first when either calls for it. Rolling flushes
 * the buffer, shifts the numbered copies up by one and starts a new file at the path. Failures are
 * printed to standard error, not returned.
 */
#include "log/rolling_file.h"

#include <chrono>
#include <cstdio>

#include "platform/local_date.h"

namespace tarvelo::log {
namespace {

void to_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

RollingFile::RollingFile(std::string path, RollingSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {
    if (!settings_.today) {
        settings_.today = [] { return platform::local_day(std::chrono::system_clock::now()); };
    }
    buffer_.reserve(settings_.buffer_bytes);
}

RollingFile::~RollingFile() { flush_buffer(); }

Result<std::unique_ptr<RollingFile>, platform::OsError> RollingFile::open(std::string path,
                                                                          RollingSettings settings) {
    std::unique_ptr<RollingFile> f(new RollingFile(std::move(path), std::move(settings)));
    if (auto err = f->file_.open_append(f->path_)) return Err(std::move(*err));
    // An existing file's size counts toward max_bytes, so a restart does not reset the limit.
    f->count_ = f->file_.size();
    return f;
}

std::string RollingFile::rolled_name(int n) const { return path_ + "." + std::to_string(n); }

std::optional<platform::OsError> RollingFile::flush_buffer() {
    if (buffer_.empty()) return std::nullopt;
    std::optional<platform::OsError> err;
    if (file_.is_open()) {
        err = file_.write_all(buffer_.data(), buffer_.size());
    } else {
        // With no open file the buffer cannot be written, so an error is returned and the caller
        // reports the dropped text.
        err = platform::os_error_from_code(0);
    }
    // What could not be written is dropped: keeping it would grow without end
    // while the disk refuses.
    buffer_.clear();
    return err;
}

void RollingFile::roll() {
    std::optional<platform::OsError> failure = flush_buffer();
    // If the buffer could not be written, no files are shifted and writing goes on in the current
    // file.
    if (!failure) {
        (void)file_.close();
        count_ = 0;
        platform::remove_file(rolled_name(settings_.keep));
        // With keep 20, .20 is removed, .19 becomes .20, and so on down to the live file becoming
        // .1. A number not yet present, as when there are fewer than keep files, is not a failure.
        for (int n = settings_.keep - 1; n >= 0; --n) {
            const std::string from = n == 0 ? path_ : rolled_name(n);
            if (auto err = platform::rename_file(from, rolled_name(n + 1))) {
                if (!err->not_found()) failure = std::move(err);
            }
        }
    }
    if (failure) to_stderr("WARNING: Failed to rotate logfile " + path_ + ": " + failure->display() + "\n");
    if (!file_.is_open()) {
        if (auto err = file_.open_append(path_)) {
            to_stderr("Failed to open logfile " + path_ + ": " + err->display() + "\n");
            reopen_reported_ = true;
        }
    }
}

void RollingFile::write_line(std::string_view line) {
    const std::int64_t day = settings_.today();
    // The first write only records the day. A roll waits for the first write after count_ reaches
    // max_bytes, so a file ends past the limit by the line that crossed it.
    if ((last_day_ && *last_day_ != day) || count_ >= settings_.max_bytes) roll();
    last_day_ = day;

    if (!file_.is_open()) {
        if (auto err = file_.open_append(path_)) {
            if (!reopen_reported_) to_stderr("Failed to open logfile " + path_ + ": " + err->display() + "\n");
            reopen_reported_ = true;
            return;
        }
        reopen_reported_ = false;
        count_ = file_.size();
    }

    // Flushing before appending keeps the lines in order. A line at least as long as the buffer
    // goes straight to the file after what was buffered.
    if (buffer_.size() + line.size() > settings_.buffer_bytes) {
        if (auto err = flush_buffer()) to_stderr("Failed to write logfile " + path_ + ": " + err->display() + "\n");
    }
    if (line.size() >= settings_.buffer_bytes) {
        if (auto err = file_.write_all(line.data(), line.size()))
            to_stderr("Failed to write logfile " + path_ + ": " + err->display() + "\n");
    } else {
        buffer_.append(line);
    }
    count_ += line.size();
}

void RollingFile::flush() {
    if (auto err = flush_buffer()) to_stderr("Failed to write logfile " + path_ + ": " + err->display() + "\n");
}

}  // namespace tarvelo::log
