// Log records: a level, a target naming the module, the source location and a
// message. Cheap when the record's level is filtered out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarvelo::log {

// The number grows with verbosity, from Error at 1 to Trace at 5.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Checked before any message is built.
bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, const char* file, int line, std::string message) noexcept;

}  // namespace tarvelo::log

// The format arguments are evaluated only when enabled says yes, so a filtered record costs just
// that check. The do/while(0) makes each use act as one statement, even after an unbraced if.
#define TV_LOG(level, target, ...)                                                                       \
    do {                                                                                                 \
        if (::tarvelo::log::enabled((level), (target)))                                                  \
            ::tarvelo::log::write((level), (target), __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));    \
    } while (0)

// Each macro fixes the level; the target and the format arguments are passed through.
#define TV_ERROR(target, ...) TV_LOG(::tarvelo::log::Level::Error, target, __VA_ARGS__)
#define TV_WARN(target, ...) TV_LOG(::tarvelo::log::Level::Warn, target, __VA_ARGS__)
#define TV_INFO(target, ...) TV_LOG(::tarvelo::log::Level::Info, target, __VA_ARGS__)
#define TV_DEBUG(target, ...) TV_LOG(::tarvelo::log::Level::Debug, target, __VA_ARGS__)
#define TV_TRACE(target, ...) TV_LOG(::tarvelo::log::Level::Trace, target, __VA_ARGS__)
