// Time texts formatted and parsed in several code sets.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "serviceability/nqs/nqs.h"

namespace {

// Formats one fixed time with nqs_strftime and parses it back with nqs_strptime in several code
// sets, then checks single directives, fields worked out from other fields, rejected input and
// small output buffers. The sample time has its weekday and day of the year filled in, so a parsed
// result can be compared field by field. Formats and texts with directives are first converted by
// in_cs, since both functions read them in the code set they are given. Code sets made with
// nqs_cs_new are freed by the test that made them, while the one from nqs_get_os_cs is not.
struct tm sample() {
    struct tm t {};
    t.tm_year = 124;  // 2024
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 13;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_wday = 4;
    t.tm_yday = 66;
    return t;
}

// A UTF-8 text in the code set of cs.
std::string in_cs(nqs_cs_t cs, const char* utf8) {
    char buf[256];
    nqs_from_utf8(cs, utf8, -1, buf, sizeof buf);
    // The std::string is built up to the first zero byte, so converted texts must fit in the 256
    // bytes with their terminator.
    return buf;
}

TEST(TimeTexts, ThreeCodeSetsParseBackToTheSameTime) {
    // CP037 is an EBCDIC set in which even the percent sign and the digits differ from ASCII, so
    // an unconverted format would fail there.
    const char* names[] = {"UTF-8", "CP037", "GB18030", "CP1252"};
    const struct tm t = sample();
    for (const char* n : names) {
        nqs_cs_t cs = nqs_cs_new(n);
        ASSERT_NE(cs, nullptr) << n;
        // The format itself is text of the code set, literal accented letter included.
        std::string fmt = in_cs(cs, "%A, %d. %B %Y \xC3\xA9 %H:%M:%S");
        char out[128];
        size_t len = nqs_strftime(cs, nullptr, out, sizeof out, fmt.c_str(), &t);
        ASSERT_GT(len, 0u) << n;
        EXPECT_EQ(len, std::strlen(out));
        char back[128];
        nqs_to_utf8(cs, out, -1, back, sizeof back);
        EXPECT_STREQ(back, "Thursday, 07. March 2024 \xC3\xA9 13:05:09") << n;
        struct tm p {};
        // The added tail shows that parsing stops where the format ends and does not need the
        // whole text to be used up.
        std::string text = std::string(out) + in_cs(cs, " rest");
        char* end = nqs_strptime(cs, nullptr, text.c_str(), fmt.c_str(), &p);
        ASSERT_NE(end, nullptr) << n;
        EXPECT_EQ(end, text.c_str() + len) << n;  // position in the caller's text
        EXPECT_EQ(p.tm_year, t.tm_year);
        EXPECT_EQ(p.tm_mon, t.tm_mon);
        EXPECT_EQ(p.tm_mday, t.tm_mday);
        EXPECT_EQ(p.tm_hour, t.tm_hour);
        EXPECT_EQ(p.tm_min, t.tm_min);
        EXPECT_EQ(p.tm_sec, t.tm_sec);
        EXPECT_EQ(p.tm_wday, t.tm_wday);
        // The format has no %j, so 66 has to be worked out from the date: 31 + 29 + 7 - 1.
        EXPECT_EQ(p.tm_yday, t.tm_yday);
        // Abbreviated names and another case parse too.
        std::string abbr = in_cs(cs, "thu MAR 7 2024");
        struct tm q {};
        // The day stands here as 7 without a leading zero, which %d has to take as well.
        EXPECT_NE(nqs_strptime(cs, nullptr, abbr.c_str(), in_cs(cs, "%a %b %d %Y").c_str(), &q),
                  nullptr);
        EXPECT_EQ(q.tm_mon, 2);
        EXPECT_EQ(q.tm_wday, 4);
        nqs_cs_free(cs);
    }
}

TEST(TimeTexts, DirectivesAndCompletion) {
    nqs_cs_t os = nqs_get_os_cs();
    struct tm t {};
    ASSERT_NE(nqs_strptime(os, nullptr, "3/7/24", "%D", &t), nullptr);
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_mday, 7);
    EXPECT_EQ(t.tm_year, 124);
    t = {};
    ASSERT_NE(nqs_strptime(os, nullptr, "12:30 AM", "%I:%M %p", &t), nullptr);
    EXPECT_EQ(t.tm_hour, 0);
    t = {};
    ASSERT_NE(nqs_strptime(os, nullptr, "1:05 pm", "%I:%M %p", &t), nullptr);
    EXPECT_EQ(t.tm_hour, 13);
    t = {};
    ASSERT_NE(nqs_strptime(os, nullptr, "12:00:01 PM", "%r", &t), nullptr);
    EXPECT_EQ(t.tm_hour, 12);
    t = {};
    // Two-digit years turn over between 68 and 69: 68 means 2068 and 69 means 1969.
    ASSERT_NE(nqs_strptime(os, nullptr, "68", "%y", &t), nullptr);
    EXPECT_EQ(t.tm_year, 168);
    ASSERT_NE(nqs_strptime(os, nullptr, "69", "%y", &t), nullptr);
    EXPECT_EQ(t.tm_year, 69);
    // With a century given the turnover does not apply: 19 and 05 make 1905, so tm_year is 5 and
    // not 105.
    ASSERT_NE(nqs_strptime(os, nullptr, "19 05", "%C %y", &t), nullptr);
    EXPECT_EQ(t.tm_year, 5);
    t = {};
    // Day 60 is 31 + 29 in a leap year, hence 29 February; in 2023 the same number is 1 March.
    ASSERT_NE(nqs_strptime(os, nullptr, "2024 060", "%Y %j", &t), nullptr);
    EXPECT_EQ(t.tm_mon, 1);
    EXPECT_EQ(t.tm_mday, 29);
    t = {};
    ASSERT_NE(nqs_strptime(os, nullptr, "2023 060", "%Y %j", &t), nullptr);
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_mday, 1);
    // Week numbers: 1 January 2023 is a Sunday, so it starts week 1 of %U.
    t = {};
    ASSERT_NE(nqs_strptime(os, nullptr, "2023 01 0", "%Y %U %w", &t), nullptr);
    EXPECT_EQ(t.tm_yday, 0);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    t = {};
    // 1 January 2024 is a Monday, so week 1 of %W starts that day and week 10 starts 63 days
    // later, on 4 March.
    ASSERT_NE(nqs_strptime(os, nullptr, "2024 10 3", "%Y %W %w", &t), nullptr);  // Wed 6 March
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_mday, 6);
    t = {};
    // The first Sunday of 2024 is 7 January, so week 10 of %U starts on 10 March.
    ASSERT_NE(nqs_strptime(os, nullptr, "2024 10 3", "%Y %U %w", &t), nullptr);  // Wed 13 March
    EXPECT_EQ(t.tm_mday, 13);
    t = {};
    EXPECT_NE(nqs_strptime(os, nullptr, " 100%", "%n%j%%", &t), nullptr);
    // One unknown directive, then a day below its range and an hour above it.
    for (const char* bad : {"%Q", "%d", "%H"}) {
        const char* in =
            std::strcmp(bad, "%H") == 0 ? "24" : (std::strcmp(bad, "%d") == 0 ? "0" : "1");
        EXPECT_EQ(nqs_strptime(os, nullptr, in, bad, &t), nullptr) << bad;
    }
    EXPECT_EQ(nqs_strptime(os, nullptr, "Mon", "%B", &t), nullptr);
    EXPECT_EQ(nqs_strptime(os, nullptr, "12", "%H:%M", &t), nullptr);
    EXPECT_EQ(nqs_strptime(os, nullptr, "x", "y", &t), nullptr);
    EXPECT_EQ(nqs_strptime(os, nullptr, nullptr, "%H", &t), nullptr);
}

TEST(TimeTexts, FormattingLimits) {
    const struct tm t = sample();
    nqs_cs_t gb = nqs_cs_new("GB18030");
    ASSERT_NE(gb, nullptr);
    char out[8];
    EXPECT_EQ(nqs_strftime(gb, nullptr, out, sizeof out, nullptr, &t), 0u);
    EXPECT_EQ(nqs_strftime(gb, nullptr, out, 0, "%Y", &t), 0u);
    EXPECT_EQ(nqs_strftime(gb, nullptr, out, sizeof out, "%Y", &t), 4u);
    EXPECT_STREQ(out, "2024");
    // An empty format also returns 0, so 0 alone does not tell a failure from an empty result.
    EXPECT_EQ(nqs_strftime(gb, nullptr, out, sizeof out, "", &t), 0u);
    // Five bytes hold the four digits and the terminator with nothing to spare.
    char exact[5];
    EXPECT_EQ(nqs_strftime(nqs_get_os_cs(), nullptr, exact, sizeof exact, "%Y", &t), 4u);
    nqs_cs_free(gb);
}

}  // namespace
