// The local calendar date, in the system's time zone.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvelo::platform {

// Days since 1970-01-01 of the local calendar date at `when` (localtime_r on
// POSIX, localtime_s on Windows); the UTC date when the system cannot convert
// it.
std::int64_t local_day(std::chrono::system_clock::time_point when);

}  // namespace tarvelo::platform
