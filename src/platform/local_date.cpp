/*
 * Turns a time point into the number of days since the epoch of its local calendar date, falling
 * back to the UTC day.
 */
#include "platform/local_date.h"

#include <ctime>

namespace tarvelo::platform {
namespace {

bool to_local(std::time_t t, std::tm& tm) {
#ifdef _WIN32
    return localtime_s(&tm, &t) == 0;
#else
    return ::localtime_r(&t, &tm) != nullptr;
#endif
}

}  // namespace

std::int64_t local_day(std::chrono::system_clock::time_point when) {
    std::tm tm{};
    if (!to_local(std::chrono::system_clock::to_time_t(when), tm)) {
        return std::chrono::floor<std::chrono::days>(when).time_since_epoch().count();
    }
    // tm_year counts from 1900 and tm_mon from 0, so tm_year 70, tm_mon 0 and tm_mday 2 become day
    // 1.
    const std::chrono::year_month_day ymd{std::chrono::year{tm.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

}  // namespace tarvelo::platform
