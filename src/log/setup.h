// The one-time logging set-up of the process: the rolling file under the
// user's local application-data folder and the console, both filtered by
// TARVELO_VORN_LOG.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// Sets logging up once per process. Ok(false) when logging is set up (now or
// earlier); Ok(true) when the log file's path cannot be determined, and the
// next call tries again; an error text when the set-up failed, with nothing
// left installed, and the next call tries again.
Result<bool, std::string> initialise();

// <local app data>/Tarvelo/logs/<file_name>; none when the profile, roaming
// or local application-data folder cannot be found.
std::optional<std::string> log_file_path(std::string_view file_name);

// What tests change; the defaults are the product's.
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

namespace testing {

// initialise() with the path lookup and the set-up options given.
Result<bool, std::string> initialise_with(const std::function<std::optional<std::string>()>& find_path,
                                          SetupOptions options = {});
// Back to "not set up": uninstalls and stops the writer.
void reset();

}  // namespace testing
}  // namespace tarvelo::log
