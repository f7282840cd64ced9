/*
 * Turns a record into the text of one file line or one console line, and supplies the pieces both
 * need: the five-column level word, a per-level colour sequence, the UTC timestamp, compact
 * durations and source paths trimmed to the source tree. Each line is built in one memory buffer
 * and copied out once, and no helper keeps state.
 */
#include "log/format.h"

#include <fmt/format.h>

namespace tarvelo::log {
namespace {

// Every word is five columns wide, so Warn and Info carry a leading space and the text after them
// lines up.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only for a value outside the enumeration, such as a cast integer.
    return "?????";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

// The source tree's root, taken from where this file was compiled.
std::string_view source_root() {
    // __FILE__ is the compiler's path for this file, and stripping its known tail leaves the
    // tree's root. When neither tail matches, or nothing precedes it, the root is empty and
    // source_path returns every path unchanged.
    constexpr std::string_view self = __FILE__;
    for (std::string_view tail : {std::string_view("src/log/format.cpp"),
                                  std::string_view("src\\log\\format.cpp")}) {
        if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail)
            return self.substr(0, self.size() - tail.size());
    }
    return {};
}

}  // namespace

std::string_view source_path(std::string_view file) {
    const std::string_view root = source_root();
    // The strict size test keeps a path equal to the root from becoming empty.
    if (!root.empty() && file.size() > root.size() && file.substr(0, root.size()) == root)
        return file.substr(root.size());
    return file;
}

std::string rfc3339_micros(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto us = time_point_cast<microseconds>(time);
    // floor rather than truncation, so a time before the epoch still lands on its own day and the
    // time of day stays non-negative.
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> tod{us - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                       tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string duration_text(std::chrono::nanoseconds duration) {
    double t = static_cast<double>(duration.count());
    // Each pass divides by a thousand and moves to the next unit. For example, 1,234,567 ns
    // becomes 1234.567 and then 1.234567, which prints as 1.23ms.
    for (std::string_view unit : {"ns", "\xc2\xb5s", "ms", "s"}) {
        if (t < 10.0) return fmt::format("{:.2f}{}", t, unit);
        if (t < 100.0) return fmt::format("{:.1f}{}", t, unit);
        if (t < 1000.0) return fmt::format("{:.0f}{}", t, unit);
        t /= 1000.0;
    }
    // Only a thousand seconds or more gets here, after one division past seconds; 2,500 s prints
    // as 2500s.
    return fmt::format("{:.0f}s", t * 1000.0);
}

std::string file_line(std::chrono::system_clock::time_point time, const Record& r,
                      std::span<const std::string_view> spans) {
    fmt::memory_buffer out;
    const std::string ts = rfc3339_micros(time);
    out.append(ts);
    out.push_back(' ');
    out.append(level_text(r.level));
    out.push_back(' ');
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) out.push_back(':');
        out.append(spans[i]);
    }
    if (!spans.empty()) out.append(std::string_view(": "));
    out.append(r.target);
    out.append(std::string_view(": "));
    out.append(source_path(r.file));
    fmt::format_to(std::back_inserter(out), ":{}: ", r.line);
    out.append(r.message);
    out.push_back('\n');
    return fmt::to_string(out);
}

std::string console_line(const Record& r, std::span<const std::string_view> spans) {
    fmt::memory_buffer out;
    out.append(level_colour(r.level));
    out.append(level_text(r.level));
    out.append(std::string_view("\x1b[0m "));
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i > 0) out.append(std::string_view("\x1b[2m:\x1b[0m"));
        out.append(std::string_view("\x1b[1m"));
        out.append(spans[i]);
        out.append(std::string_view("\x1b[0m"));
    }
    if (!spans.empty()) out.append(std::string_view("\x1b[2m:\x1b[0m "));
    out.append(std::string_view("\x1b[2m"));
    out.append(r.target);
    out.append(std::string_view(":\x1b[0m "));
    out.append(r.message);
    out.push_back('\n');
    return fmt::to_string(out);
}

}  // namespace tarvelo::log
