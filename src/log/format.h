// The text of log lines.
//
// File line (no colours):
//   2026-12-14T09:34:17.123456Z  INFO connect: tarvelo_adapter::adapter: src/adapter/adapter.cpp:42: message
//   time (UTC, microseconds), level right-aligned in five columns, the span
//   names from the outermost in, joined by ':' and followed by ": " (absent
//   outside spans), target, source file relative to the source tree and line,
//   message.
// Console line (ANSI colours, no time, no location):
//    INFO connect: tarvelo_adapter::adapter: message
// Span lines have the message "enter" and "close"; the file's close line adds
// " time.busy=1.23ms time.idle=45.6µs".
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/logging.h"

namespace tarvelo::log {

struct Record {
    Level level;
    std::string_view target;
    std::string_view file;  // as the compiler gave it
    int line;
    std::string_view message;
};

// Both end in a line feed. `spans` runs from the outermost span in.
std::string file_line(std::chrono::system_clock::time_point time, const Record& record,
                      std::span<const std::string_view> spans);
std::string console_line(const Record& record, std::span<const std::string_view> spans);

// 2026-12-14T09:34:17.123456Z
std::string rfc3339_micros(std::chrono::system_clock::time_point time);
// Three significant digits: "123ns", "45.6µs", "1.23ms", "2.00s".
std::string duration_text(std::chrono::nanoseconds duration);
// The path below the source tree when the file lies in it ("src/adapter/adapter.cpp").
std::string_view source_path(std::string_view file);

}  // namespace tarvelo::log
