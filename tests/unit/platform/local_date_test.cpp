// The local calendar date: whatever the time zone, noon UTC falls on the same
// local date or the next one, so the local dates of consecutive noons follow
// each other across month, leap-day and year ends.
#include "platform/local_date.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tarvelo::platform {
namespace {

using namespace std::chrono;

TEST(LocalDay, NoonsOfConsecutiveDaysAreConsecutiveLocalDates) {
    for (const year_month_day first : {2023y / December / 30, 2024y / February / 27, 2025y / February / 27,
                                       2024y / March / 30, 2024y / April / 29}) {
        const sys_days utc_day{first};
        std::int64_t previous = 0;
        for (int n = 0; n < 4; ++n) {
            const sys_days day = utc_day + days{n};
            const std::int64_t local = local_day(day + hours{12});
            const std::int64_t utc = day.time_since_epoch().count();
            EXPECT_TRUE(local == utc || local == utc + 1) << local << " for " << utc;
            if (n > 0) EXPECT_EQ(local, previous + 1) << "after " << previous;
            previous = local;
        }
    }
}

}  // namespace
}  // namespace tarvelo::platform
