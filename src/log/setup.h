// The one-time logging set-up of the process: the rolling file under the
// user's local application-data folder and the console, both filtered by
// TARVELO_VORN_LOG.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "log/install.h"
#include "log/rolling_file.h"
#include "log/writer.h"

namespace tarvelo::log {

inline constexpr std::string_view log_file_name = "Tarvelo.VornAdapter.log";
inline constexpr std::string_view filter_variable = "TARVELO_VORN_LOG";
// Precedes the error of a set-up step that should never fail.
inline constexpr std::string_view unexpected_failure_text = "An operation that must not fail returned an error: ";

// Keeps the background writer running. Dropping it writes out what is
// queued and stops the writer.
class WriterGuard {
public:
    WriterGuard() = default;
    explicit WriterGuard(std::shared_ptr<BackgroundWriter> writer) : writer_(std::move(writer)) {}
    WriterGuard(WriterGuard&&) noexcept = default;
    WriterGuard& operator=(WriterGuard&& other) noexcept;
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;
    ~WriterGuard();

private:
    std::shared_ptr<BackgroundWriter> writer_;
};

// <local app data>/Tarvelo/logs/<file_name>; none when the profile, roaming
// or local application-data folder cannot be found.
std::optional<std::string> log_file_path(std::string_view file_name);

// How the set-up is made; the process's own takes the defaults.
struct SetupOptions {
    RollingSettings rolling;
    std::size_t queue_capacity = BackgroundWriter::default_capacity;
    std::function<void(std::string_view)> console = Outputs::standard_output();
    // Reads the filter variable; the process environment when empty.
    std::function<std::optional<std::string>(std::string_view)> read_variable;
    // Receives the "Logging ..." line; standard output when empty.
    std::function<void(std::string_view)> print;
};

// Creates the log folder when missing, opens the rolling file, starts the
// background writer and installs both outputs as the process-wide default.
Result<WriterGuard, std::string> setup_logging(const std::string& path, std::string_view variable,
                                                SetupOptions options = {});

enum class Setup { SetUp, NoPath };

// Sets logging up once: the first call that finds the log file's path and
// succeeds installs it, and later calls leave it as it is.
class Initialiser {
public:
    Initialiser() = default;
    Initialiser(const Initialiser&) = delete;
    Initialiser& operator=(const Initialiser&) = delete;
    // Removes what it installed and stops its writer.
    ~Initialiser();

    // SetUp when logging is set up (now or earlier); NoPath when `find_path`
    // finds no path, and the next call tries again; an error text when the
    // set-up failed, with nothing left installed, and the next call tries
    // again.
    Result<Setup, std::string> initialise(const std::function<std::optional<std::string>()>& find_path,
                                          SetupOptions options = {});

private:
    std::mutex mutex_;
    std::optional<WriterGuard> guard_;
};

// The process's own Initialiser, with the log file under the local
// application-data folder (log_file_path). It is never destroyed: a late
// connect during the process's teardown still finds it.
Result<Setup, std::string> initialise();

}  // namespace tarvelo::log
