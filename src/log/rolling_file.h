// The log file: rolls over at a new local date or a size limit, keeping the
// newest rolled files as "<path>.1" to "<path>.<keep>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace tarvelo::log {

// Where the background writer puts lines.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void write_line(std::string_view line) = 0;
    virtual void flush() = 0;
};

struct RollingSettings {
    std::uint64_t max_bytes = 10'485'760;
    int keep = 20;
    std::size_t buffer_bytes = 8'192;
    // The local calendar day of "now" as a day number; the system clock's
    // local date when empty.
    std::function<std::int64_t()> today;
};

class RollingFile final : public LineSink {
public:
    // Opens for appending (creating the file, not its folder); the file's
    // current size counts as already written.
    static Result<std::unique_ptr<RollingFile>, platform::OsError> open(std::string path,
                                                                         RollingSettings settings = {});
    ~RollingFile() override;

    // Rolls over first when the day changed since the previous write or the
    // count has reached the limit. Failures go to standard error.
    void write_line(std::string_view line) override;
    void flush() override;

    const std::string& path() const noexcept { return path_; }
    std::uint64_t bytes_counted() const noexcept { return count_; }

private:
    RollingFile(std::string path, RollingSettings settings);
    void roll();
    std::optional<platform::OsError> flush_buffer();
    std::string rolled_name(int n) const;

    std::string path_;
    RollingSettings settings_;
    platform::OutputFile file_;
    std::string buffer_;
    std::uint64_t count_ = 0;
    std::optional<std::int64_t> last_day_;
    bool reopen_reported_ = false;
};

}  // namespace tarvelo::log
