#include "platform/ksz/ztime.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// The real-time clock's seconds: time() may read a coarser clock that lags it by a tick.
int64_t realtime_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

TEST(ZTime, CurrentTimeWithAndWithoutPointer) {
    int64_t before = realtime_seconds();
    int64_t stored = -1;
    int64_t now = ztime(&stored);
    EXPECT_EQ(now, stored);
    EXPECT_GE(now, before);
    EXPECT_LE(now, realtime_seconds());
    EXPECT_GE(ztime(nullptr), now);
}

TEST(ZTime, GmtimeCalendar) {
    struct Case {
        int64_t t;
        int year, month, day, wday, yday;
    } cases[] = {
        {0, 70, 0, 1, 4, 0},             // 1 January 1970, a Thursday
        {951782400, 100, 1, 29, 2, 59},  // 29 February 2000
        {983404800, 101, 2, 1, 4, 59},   // 1 March 2001
        {4107542400, 200, 2, 1, 1, 59},  // 1 March 2100: no leap day
    };
    for (const Case& c : cases) {
        struct tm tm = {};
        ASSERT_NE(nullptr, zgmtime(&c.t, &tm)) << c.t;
        EXPECT_EQ(c.year, tm.tm_year) << c.t;
        EXPECT_EQ(c.month, tm.tm_mon) << c.t;
        EXPECT_EQ(c.day, tm.tm_mday) << c.t;
        EXPECT_EQ(c.wday, tm.tm_wday) << c.t;
        EXPECT_EQ(c.yday, tm.tm_yday) << c.t;
        EXPECT_EQ(0, tm.tm_isdst) << c.t;
    }
}

}  // namespace
