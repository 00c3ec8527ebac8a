/*
 * Parses each good text and asks the window about one fixed moment, Saturday 23:30 UTC; each bad
 * text must be refused with a message.
 */
#include "platform/ksutil/time_window.h"

#include <gtest/gtest.h>

TEST(TimeWindow, ParseAndContain) {
    // 2026-12-19 is a Saturday.
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 19;
    t.tm_hour = 23;
    t.tm_min = 30;
    // timegm reads the fields as UTC, so the machine's time zone has no effect on the result.
    std::time_t sat_2330 = timegm(&t);
    struct Case {
        const char* text;
        bool inside;
    } cases[] = {
        {"any 0000-2400 utc", true},
        {"sat 2300-2359 utc", true},
        {"mon,tue,wed,thu,fri 0800-1800 utc", false},
        {"sat,sun 2200-0600 utc", true},   // across midnight
        {"SAT 0000-2330 UTC", false},      // the end is not inside
        {"sun 0000-2400 utc", false},
    };
    for (const auto& c : cases) {
        ks_time_window w;
        std::string error;
        ASSERT_TRUE(ks_parse_time_window(c.text, &w, &error)) << c.text << error;
        EXPECT_EQ(ks_time_window_contains(w, sat_2330), c.inside) << c.text;
    }
    // Among these are a start of only three digits, a minute of 60 and a tenth character after a
    // good range.
    for (const char* bad : {"", "any", "mon 800-1800", "xyz 0800-1800", "any 0800-1800 mars",
                            "any 0860-0900", "any 0800-1800x"}) {
        ks_time_window w;
        std::string error;
        EXPECT_FALSE(ks_parse_time_window(bad, &w, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}
