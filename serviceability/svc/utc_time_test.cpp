/*
 * Builds 16-byte time values with make and checks how the ks_utc_* functions read them back as
 * timespecs, calendar fields and texts. Expected results are fixed numbers or what the C library's
 * gmtime_r and localtime_r give for the same instant. Zone tests hold a TzGuard, because TZ is
 * shared by the whole process and both the tested code and the C library work from it. The guard
 * must therefore exist before the first zone-dependent call of its scope.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "serviceability/svc/ks_svc.h"

namespace {

// Puts a zone in force for one scope. The destructor restores the earlier TZ even when a failed
// ASSERT returns early from the test.
class TzGuard {
  public:
    explicit TzGuard(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // Copied at once, since the setenv below may invalidate the text that getenv returned.
        if (had_)
            old_ = old;
        if (tz)
            setenv("TZ", tz, 1);
        else
            unsetenv("TZ");
        // localtime_r need not look at TZ again by itself; tzset makes the C library take the new
        // value.
        tzset();
    }
    ~TzGuard() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Tells an unset TZ from an empty one, as old_ is empty in both cases.
    bool had_;
    std::string old_;
};

// A null in gives an unknown inaccuracy, which reads back as -1 and prints as I-----. tdf is in
// seconds, positive east of UTC.
ks_utc_time make(int64_t sec, int64_t nsec, int32_t tdf = 0, const ks_timespec* in = nullptr) {
    ks_utc_time v;
    ks_timespec t{sec, nsec};
    ks_utc_mkbintime(&v, &t, in, tdf);
    return v;
}

// Joins bytes 0 to 7 with byte 7 as the most significant, so it suits the little-endian form
// alone.
uint64_t time_count(const ks_utc_time& v) {
    uint64_t t = 0;
    for (int i = 7; i >= 0; --i)
        t = (t << 8) | v.char_array[i];
    return t;
}

TEST(UtcTime, BinaryLayout) {
    ks_utc_time v = make(0, 0);
    // The count runs in 100 ns units from 1582-10-15, which puts the Unix epoch at 12219292800
    // seconds, or 122192928000000000 units.
    EXPECT_EQ(time_count(v), 0x01B21DD213814000ULL);
    // Infinite inaccuracy, version 1, little-endian.
    for (int i = 8; i < 14; ++i)
        EXPECT_EQ(v.char_array[i], 0xFF);
    EXPECT_EQ(v.char_array[15] & 0xF0, 0x10);

    ks_timespec t, in;
    int32_t tdf;
    // 123456789 ns is 1234567.89 units; this rounds to 1234568 and reads back as 123456800.
    ks_utc_time w = make(1700000000, 123456789, -330 * 60);
    EXPECT_EQ(ks_utc_bintime(&t, &in, &tdf, &w), 0);
    EXPECT_EQ(t.tv_sec, 1700000000);
    EXPECT_EQ(t.tv_nsec, 123456800);  // rounded to 100 ns
    EXPECT_EQ(in.tv_sec, -1);
    EXPECT_EQ(in.tv_nsec, -1);
    EXPECT_EQ(tdf, -330 * 60);

    ks_utc_time bad = w;
    // 0x8F clears the three version bits and keeps the rest; 0x20 then makes it version 2, which
    // must be refused.
    bad.char_array[15] = static_cast<unsigned char>((bad.char_array[15] & 0x8F) | 0x20);
    EXPECT_EQ(ks_utc_bintime(&t, &in, &tdf, &bad), -1);
}

TEST(UtcTime, BigEndianFormRead) {
    ks_utc_time le = make(86400 * 365, 5000, 60 * 60);
    ks_utc_time be;
    // Time and inaccuracy are separate fields, so each is reversed within its own bytes.
    for (int i = 0; i < 8; ++i)
        be.char_array[i] = le.char_array[7 - i];
    for (int i = 0; i < 6; ++i)
        be.char_array[8 + i] = le.char_array[13 - i];
    unsigned tdf = 60;
    // The factor is 60 minutes, matching the 3600 seconds in le. It is split over two bytes: 60 >>
    // 4 gives 3, and 0x80 | 0x10 | 12 gives 0x9C, where 0x80 marks the big-endian form.
    be.char_array[14] = static_cast<unsigned char>(tdf >> 4);
    be.char_array[15] = static_cast<unsigned char>(0x80 | 0x10 | (tdf & 0x0F));
    ks_timespec a, b;
    int32_t fa, fb;
    ASSERT_EQ(ks_utc_bintime(&a, nullptr, &fa, &le), 0);
    ASSERT_EQ(ks_utc_bintime(&b, nullptr, &fb, &be), 0);
    EXPECT_EQ(a.tv_sec, b.tv_sec);
    EXPECT_EQ(a.tv_nsec, b.tv_nsec);
    EXPECT_EQ(fa, fb);
}

TEST(UtcTime, Texts) {
    char buf[64];
    // The factor shifts the printed clock: 14:07:09 less 5:30 is 08:37:09. The fraction .12394 is
    // cut to .123, not rounded to .124.
    ks_utc_time v = make(1709647629, 123940000, -330 * 60);
    ASSERT_EQ(ks_utc_ascanytime(buf, sizeof buf, &v), 0);
    // 1709647629 = 2024-03-05 14:07:09 UTC; factor -05:30.
    EXPECT_STREQ(buf, "2024-03-05-08:37:09.123-05:30I-----");

    // 1.0004 seconds prints as 1.001: an inaccuracy is rounded up, so the text does not understate
    // it.
    ks_timespec in{1, 400000};
    ks_utc_time w = make(1709647629, 0, 0, &in);
    ASSERT_EQ(ks_utc_ascanytime(buf, sizeof buf, &w), 0);
    EXPECT_STREQ(buf, "2024-03-05-14:07:09.000+00:00I1.001");

    // A buffer exactly as long as the text has no room for the NUL.
    size_t len = strlen("2024-03-05-14:07:09.000+00:00I1.001");
    // The fill shows that a refused call leaves the first byte alone.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(ks_utc_ascanytime(buf, len, &w), -1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(ks_utc_ascanytime(buf, len + 1, &w), 0);

    // GMT text rounds to the nearest millisecond and carries a full second.
    ks_utc_time x = make(1709683199, 999600000);
    ASSERT_EQ(ks_utc_ascgmtime(buf, sizeof buf, &x), 0);
    EXPECT_STREQ(buf, "2024-03-06-00:00:00.000I-----");
    ks_utc_time y = make(1709683199, 123400000);
    ASSERT_EQ(ks_utc_ascgmtime(buf, sizeof buf, &y), 0);
    EXPECT_STREQ(buf, "2024-03-05-23:59:59.123I-----");
}

TEST(UtcTime, TzSpecialValues) {
    int32_t off;
    int dst;
    char name[32];
    ks_utc_time jan = make(1704110400, 0);  // 2024-01-01 12:00 UTC
    ks_utc_time jul = make(1719835200, 0);  // 2024-07-01 12:00 UTC
    {
        TzGuard g("EST5EDT,M3.2.0,M11.1.0");
        ASSERT_EQ(ks_utc_localzone(name, sizeof name, &off, &dst, &jan), 0);
        // POSIX rules count hours west as positive, while off counts seconds east: EST5 gives
        // -18000, and EDT, one hour ahead by default, -14400.
        EXPECT_EQ(off, -18000);
        EXPECT_STREQ(name, "EST");
        ASSERT_EQ(ks_utc_localzone(name, sizeof name, &off, &dst, &jul), 0);
        EXPECT_EQ(off, -14400);
        EXPECT_EQ(dst, 1);
        EXPECT_STREQ(name, "EDT");
    }
    {
        TzGuard g("");
        ASSERT_EQ(ks_utc_localzone(name, sizeof name, &off, &dst, &jul), 0);
        EXPECT_EQ(off, 0);
        EXPECT_STREQ(name, "GMT");
    }
    {
        TzGuard g(":Europe/Paris");  // zone files are not read
        ASSERT_EQ(ks_utc_localzone(name, sizeof name, &off, &dst, &jul), 0);
        EXPECT_EQ(off, 0);
        EXPECT_STREQ(name, ":Europe/Paris");
    }
    {
        TzGuard g("EST5EDT");  // daylight name without rules is refused
        // The call still returns 0; the refused rule shows as offset 0.
        ASSERT_EQ(ks_utc_localzone(name, sizeof name, &off, &dst, &jul), 0);
        EXPECT_EQ(off, 0);
    }
}

// Expected text for ks_utc_asclocaltime, taken from glibc under the TZ in force. The sign is
// printed apart because division would lose it for offsets under an hour: -12600 gives "-", 3 and
// 30, so "-03:30".
std::string glibc_text(time_t t, int ms) {
    struct tm lt;
    localtime_r(&t, &lt);
    long off = lt.tm_gmtoff;
    long a = off < 0 ? -off : off;
    char buf[80];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d:%02d:%02d.%03d%s%02ld:%02ldI-----",
             lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ms,
             off < 0 ? "-" : "+", a / 3600, a / 60 % 60);
    return buf;
}

// Every hour (and the minutes around each change) of a year with daylight
// saving agrees with glibc's own reading of the same POSIX rule.
TEST(UtcTime, AgreesWithGlibcEveryHour) {
    // J79 skips February 29 in its count, so J79/24 changes as March 21 begins in any year. Plain
    // 100 counts from zero and includes that day: April 10 in 2024, April 11 in 2023.
    const char* zones[] = {
        "EST5EDT,M3.2.0,M11.1.0",
        "CET-1CEST,M3.5.0,M10.5.0/3",
        "AEST-10AEDT,M10.1.0,M4.1.0/3",  // southern: the end comes before the start
        "NST3:30NDT,M3.2.0/0:01,M11.1.0/0:01",
        "<+0330>-3:30<+0430>,J79/24,J263/24",
        "XST-5:45XDT-6:45,100/1:00,300",
    };
    for (const char* z : zones) {
        TzGuard g(z);
        for (int year : {2024, 2023}) {
            struct tm s {};
            s.tm_year = year - 1900;
            s.tm_mday = 1;
            // timegm reads the fields as UTC whatever zone the guard has set.
            time_t start = timegm(&s);
            for (time_t t = start; t < start + 366 * 86400; t += 900) {
                ks_utc_time v = make(t, 250000000);
                struct tm lt;
                localtime_r(&t, &lt);
                int32_t off;
                int dst;
                char name[32];
                ASSERT_EQ(ks_utc_localzone(name, sizeof name, &off, &dst, &v), 0);
                ASSERT_EQ(off, lt.tm_gmtoff) << z << " at " << t;
                // The right side is a bool, so dst must be exactly 1 or 0.
                ASSERT_EQ(dst, lt.tm_isdst > 0) << z << " at " << t;
                ASSERT_STREQ(name, lt.tm_zone) << z << " at " << t;
                char buf[64];
                ASSERT_EQ(ks_utc_asclocaltime(buf, sizeof buf, &v), 0);
                ASSERT_EQ(std::string(buf), glibc_text(t, 250)) << z;

                struct tm gt, mine;
                gmtime_r(&t, &gt);
                int64_t ns;
                ASSERT_EQ(ks_utc_gmtime(&mine, &ns, nullptr, nullptr, &v), 0);
                ASSERT_EQ(ns, 250000000);
                ASSERT_EQ(mine.tm_year, gt.tm_year);
                ASSERT_EQ(mine.tm_mon, gt.tm_mon);
                ASSERT_EQ(mine.tm_mday, gt.tm_mday);
                ASSERT_EQ(mine.tm_hour, gt.tm_hour);
                ASSERT_EQ(mine.tm_min, gt.tm_min);
                ASSERT_EQ(mine.tm_sec, gt.tm_sec);
                ASSERT_EQ(mine.tm_wday, gt.tm_wday);
                ASSERT_EQ(mine.tm_yday, gt.tm_yday);
                ASSERT_EQ(mine.tm_isdst, 0);
            }
        }
    }
}

TEST(UtcTime, CalendarAcrossCenturies) {
    // Every day from 1600 to 2400 at noon agrees with gmtime_r.
    for (int64_t d = -135140; d < 157000; d += 1) {
        time_t t = static_cast<time_t>(d * 86400 + 43200);
        ks_utc_time v = make(t, 0);
        struct tm gt, mine;
        gmtime_r(&t, &gt);
        ASSERT_EQ(ks_utc_gmtime(&mine, nullptr, nullptr, nullptr, &v), 0);
        ASSERT_EQ(mine.tm_year, gt.tm_year) << d;
        ASSERT_EQ(mine.tm_yday, gt.tm_yday) << d;
        ASSERT_EQ(mine.tm_mday, gt.tm_mday) << d;
        ASSERT_EQ(mine.tm_wday, gt.tm_wday) << d;
    }
    // The first day of the count is 1582-10-15, a Friday.
    ks_utc_time first;
    memset(&first, 0, sizeof first);
    // All other bytes are zero, so this is count 0 in little-endian form, version 1.
    first.char_array[15] = 0x10;
    struct tm t;
    ASSERT_EQ(ks_utc_gmtime(&t, nullptr, nullptr, nullptr, &first), 0);
    EXPECT_EQ(t.tm_year, 1582 - 1900);
    EXPECT_EQ(t.tm_mon, 9);
    EXPECT_EQ(t.tm_mday, 15);
    EXPECT_EQ(t.tm_wday, 5);
}

TEST(UtcTime, InaccuracyCalendarAndNow) {
    ks_timespec in{2 * 86400 + 3 * 3600 + 4 * 60 + 5, 600};
    ks_utc_time v = make(0, 0, 0, &in);
    struct tm it;
    int64_t ins;
    ASSERT_EQ(ks_utc_gmtime(nullptr, nullptr, &it, &ins, &v), 0);
    // An inaccuracy is a length, not a date: its 183845 seconds split into 2 days in tm_yday and
    // 3:04:05, and tm_mday is -1.
    EXPECT_EQ(it.tm_yday, 2);
    EXPECT_EQ(it.tm_hour, 3);
    EXPECT_EQ(it.tm_min, 4);
    EXPECT_EQ(it.tm_sec, 5);
    EXPECT_EQ(it.tm_mday, -1);
    EXPECT_EQ(ins, 600);

    ks_timeval tv;
    ks_timezone tz;
    TzGuard g("EST5EDT,M3.2.0,M11.1.0");
    ASSERT_EQ(ks_gettimeofday_tz(&tv, &tz), 0);
    EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(time(nullptr)), 2.0);
    // The date of the run decides which of the two offsets applies.
    EXPECT_TRUE(tz.tz_minuteswest == 300 || tz.tz_minuteswest == 240);
    ks_utc_time now;
    ks_utc_gettime(&now);
    int32_t tdf;
    ks_timespec t;
    ASSERT_EQ(ks_utc_bintime(&t, nullptr, &tdf, &now), 0);
    // Minutes west against seconds east: 300 corresponds to -18000.
    EXPECT_EQ(tdf, -tz.tz_minuteswest * 60);
}

}  // namespace
