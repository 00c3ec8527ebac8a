/*
 * Checks the date functions (parsing, formatting, current time) and then the splitting of a
 * request line. Most cases are tables of a text and its result, where -1 marks a refused date and
 * 0 a line without a usable method and target. Date cases pass null or a fixed timeinfo, and the
 * free-form tests also set the process zone, so their results do not depend on the machine.
 * Formatted dates are compared with Python's and then parsed back. Request lines go through the
 * in-place splitter on a copy, and through the splitters that report offsets on the unchanged
 * text.
 */
#include "reverseproxy/daemon/http/urls/http_date.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/urls/request_line.h"

namespace {

constexpr int64_t kRfcInstant = 784111777;     // 1994-11-06 08:49:37 GMT
constexpr int64_t kNow = 1773570030;           // 2026-03-15 10:20:30 GMT
// kNow is 37230 seconds later: 10 * 3600 + 20 * 60 + 30. A free-form text with a time but no date
// is expected on this day.
constexpr int64_t kToday = 1773532800;         // 2026-03-15 00:00:00 GMT
constexpr int64_t kNovSixth1994 = 784080000;   // 1994-11-06 00:00:00 GMT

// The process zone for a test: set, then restored.
class Zone {
  public:
    // TZ belongs to the whole process, so objects of this class must be nested and not shared
    // between threads that read the zone.
    explicit Zone(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        // had_ keeps an unset TZ apart from an empty one. The value is copied because the setenv
        // below may invalidate the pointer from getenv.
        old_ = had_ ? old : "";
        setenv("TZ", tz, 1);
        // Makes the C library read TZ again; changing the variable alone need not affect zone data
        // it already holds.
        tzset();
    }
    // Runs as well when a failed ASSERT returns from the test early, so later tests get the zone
    // they would have had.
    ~Zone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_;
    std::string old_;
};

// Parses and also checks that the return value agrees with the result. The start value 12345 is
// neither a failure mark nor an expected date: a parser that returned false without writing would
// leave it and fail the check.
int64_t parse(const char* text, const timeinfo* info) {
    int64_t result = 12345;
    bool ok = parse_http_date(text, info, &result);
    EXPECT_EQ(ok, result != -1) << text;
    return result;
}

TEST(HttpDateTest, FixedFormsGiveOneInstant) {
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "Sun, 06 nov 1994 08:49:37 GMT"}) {
        EXPECT_EQ(parse(text, nullptr), kRfcInstant) << text;
    }
    // The two-digit year depends on a pivot: 24 gives 2024 and 70 gives 1970, so 70 is the low end
    // of the 1900s here.
    EXPECT_EQ(parse("Wednesday, 06-Nov-24 08:49:37 GMT", nullptr), 1730882977);
    EXPECT_EQ(parse("Friday, 06-Nov-70 08:49:37 GMT", nullptr), 26729377);
    // Past 2038 and up to 9999 (back-end cookies carry such dates).
    EXPECT_EQ(parse("Sun, 01 Jan 2040 00:00:00 GMT", nullptr), 2208988800);
    EXPECT_EQ(parse("Fri, 31 Dec 9999 23:59:59 GMT", nullptr), 253402300799);
    EXPECT_EQ(parse("Tue, 29 Feb 2000 00:00:00 GMT", nullptr), 951782400);
    // One rule is broken per text: 2100 is no leap year, 1969 lies before the calendar, then day
    // 32, hour 24, and a text that is no date in any form.
    for (const char* bad : {"Mon, 29 Feb 2100 00:00:00 GMT", "Sun, 06 Nov 1969 08:49:37 GMT",
                            "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT",
                            "not a date at all"}) {
        int64_t result = 0;
        EXPECT_FALSE(parse_http_date(bad, nullptr, &result)) << bad;
        EXPECT_EQ(result, -1) << bad;
    }
}

TEST(HttpDateTest, FormatAgreesWithPythonAndRoundTrips) {
    // Edges of the calendar: the first and last second, both sides of the signed 32-bit limit, a
    // leap day, and 2240611199, the last second of the leap year 2040.
    std::vector<int64_t> times = {0, kRfcInstant, 2147483647, 2147483648, 2208988800,
                                  2240611199, 951782400, 253402300799};
    // The step is about 246 years and leaves 49777 seconds over whole days, so date and time of
    // day both move. The first sample is 1970-01-01 23:59:59, and the last stays below the end of
    // year 9999.
    for (int64_t t = 0; t < 253402300799; t += 7777777777) {
        times.push_back(t + 86399);
    }
    // One Python process prints a line per argument in argument order, so the loop below can pair
    // line and time by position. The real newline in the script is needed because Python allows no
    // for statement after a semicolon.
    std::string command = "python3 -c 'import sys, email.utils\nfor a in sys.argv[1:]: "
                          "print(email.utils.formatdate(int(a), usegmt=True))'";
    for (int64_t t : times) {
        command += " " + std::to_string(t);
    }
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64];
    for (int64_t t : times) {
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        std::string expected(line);
        expected.erase(expected.find_last_not_of('\n') + 1);
        // Exactly the 29 characters and the terminating NUL: the smallest buffer the formatter
        // accepts.
        char buffer[30];
        int length = 0;
        ASSERT_EQ(format_http_date(buffer, sizeof buffer, t, &length), buffer) << t;
        EXPECT_EQ(buffer, expected) << t;
        EXPECT_EQ(length, 29);
        EXPECT_EQ(parse(buffer, nullptr), t) << buffer;
    }
    pclose(p);

    char* made = format_http_date(nullptr, 0, kRfcInstant, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made, "Sun, 06 Nov 1994 08:49:37 GMT");
    free(made);
    // One byte short of the minimum. The old text must survive, which shows that the size is
    // checked before anything is written.
    char small[29] = "untouched";
    EXPECT_EQ(format_http_date(small, sizeof small, kRfcInstant, nullptr), nullptr);
    EXPECT_STREQ(small, "untouched");
    // A year past 9999 does not fit the form.
    EXPECT_EQ(format_http_date(nullptr, 0, 253402300800, nullptr), nullptr);
}

TEST(HttpDateTest, FreeForm) {
    Zone utc("UTC");
    // With a zone offset of 0, local time equals GMT. The table shows which defaults apply:
    // "1994/11/06" means midnight, while "+1 day" keeps the 10:20:30 of now.
    const timeinfo now{kNow, 0, 0};
    static const struct {
        const char* text;
        int64_t expected;  // -1: not a date
    } cases[] = {
        {"6 Nov 1994 08:49:37 GMT", kRfcInstant},
        {"6 Nov 1994 08:49:37 +0100", kRfcInstant - 3600},
        {"6 Nov 1994 08:49:37 -0130", kRfcInstant + 5400},
        {"Nov 6, 1994 8:49:37 am (a (nested) comment) GMT", kRfcInstant},
        {"Sunday, 06 November 1994 08:49:37 UT", kRfcInstant},
        {"1994/11/06", kNovSixth1994},
        {"11/06/1994", kNovSixth1994},
        {"11/06/94", kNovSixth1994},
        {"1994/11/06 3 hours", kNovSixth1994 + 10800},
        {"08:49 p.m.", kToday + 20 * 3600 + 49 * 60},
        {"12:00 am", kToday},
        {"12:00 PM", kToday + 12 * 3600},
        {"1230", kToday + 12 * 3600 + 30 * 60},
        {"12:00", kToday + 12 * 3600},
        {"12:00 +0100 GMT", kToday + 12 * 3600},
        {"12:00 GMT+0100", kToday + 11 * 3600},
        {"12:00 EST", kToday + 17 * 3600},
        {"12:00 EDT", kToday + 16 * 3600},
        {"12:00 e.s.t.", kToday + 17 * 3600},
        {"12:00 whatever", kToday + 12 * 3600},
        {"+1 day", kNow + 86400},
        {"-2 hours", kNow - 7200},
        {"-1 month", 1771150830},  // 2026-02-15 10:20:30
        {"Jan 15, 2026 1 month", 1771113600},
        {"2039/01/01", 2177452800},
        // Not dates.
        {"13:00 p.m.", -1},
        {"1994/11/06 11/07/1994", -1},
        {"12:00 13:00", -1},
        {"Sun 06 Nov 1994", -1},
        {"Nov 6 1994", -1},
        {"12:00 EDT GMT", -1},
        {"12:00 EST+0100", -1},
        {"12:00 +9960", -1},
        {"12:00 +10000", -1},
        {"whatever", -1},
        {"1969/12/31", -1},
        {"10000/01/01", -1},
        {"Jan 31, 2026 1 month", -1},
        {"(unterminated", -1},
        {"99999999999999 weeks", -1},  // beyond any time
        {"-99999999999999 years", -1},
        {"12:00 \xC3\xA9", -1},
    };
    // Zone order matters: "12:00 GMT+0100" is 11:00 GMT, but in "12:00 +0100 GMT" the later name
    // replaces the offset and 12:00 remains. Months keep the day number, so "Jan 15, 2026 1 month"
    // gives 15 February, while 31 January plus one month is refused because February has no such
    // day.
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text, &now), c.expected) << c.text;
    }
}

// Without a zone the date is local time, with or without daylight saving time, whichever is
// in force on that date, wherever "now" stands.
TEST(HttpDateTest, FreeFormLocalTimeFollowsDaylightSaving) {
    Zone new_york("America/New_York");
    // The offsets are minutes west of GMT, so daylight saving time has the smaller one: 240
    // against 300.
    const timeinfo summer{1782907200, 0, 240};  // 2026-07-01 12:00 GMT, EDT
    const timeinfo winter{1768046400, 0, 300};  // 2026-01-10 12:00 GMT, EST
    for (const timeinfo* now : {&summer, &winter}) {
        // Noon in January is 17:00 GMT even when now is in summer. Applying the 240 minutes of now
        // would give 16:00, an hour too early.
        EXPECT_EQ(parse("Jan 15, 2026 12:00", now), 1768496400);  // 17:00 GMT
        EXPECT_EQ(parse("Jul 15, 2026 12:00", now), 1784131200);  // 16:00 GMT
    }
}

TEST(HttpDateTest, TimeInfo) {
    Zone utc("UTC");
    timeinfo info{};
    ASSERT_EQ(get_time_info(&info), 0);
    // Allows for the second changing between the two clock reads.
    EXPECT_LE(std::abs(info.time - static_cast<int64_t>(time(nullptr))), 2);
    EXPECT_GE(info.usec, 0);
    EXPECT_LT(info.usec, 1000000);
    timeinfo_init();
    // The repeated call checks that initialising twice does no harm.
    timeinfo_init();
}

TEST(RequestLineTest, Words) {
    // as_sent: the target request_line_split_as_sent gives, for the records of a refused
    // request (null: the line has no method, target and version).
    static const struct {
        const char* line;
        int result;
        const char* method;
        const char* uri;
        const char* version;
        const char* as_sent;
    } cases[] = {
        {"GET /a%20b HTTP/1.1", 3, "GET", "/a%20b", "HTTP/1.1", "/a%20b"},
        {"get / http/1.0", 3, "GET", "/", "HTTP/1.0", "/"},
        {" \tGET\t/a  HTTP/1.1 \t", 3, "GET", "/a", "HTTP/1.1", "/a"},
        {"POST http://h/x?y hTtP/1.0", 3, "POST", "http://h/x?y", "HTTP/1.0", "http://h/x?y"},
        {"GET /x", 2, "GET", "/x", nullptr, nullptr},
        {"GET / HTTP/1", 2, "GET", "/ HTTP/1", nullptr, nullptr},
        {"GET  HTTP/1.1", 2, "GET", "HTTP/1.1", nullptr, nullptr},
        // A target holding a blank or tab is not split off.
        {"GET /a b HTTP/1.1", 2, "GET", "/a b HTTP/1.1", nullptr, "/a b"},
        {"GET /a\tb HTTP/1.1", 2, "GET", "/a\tb HTTP/1.1", nullptr, "/a\tb"},
        {"GET /a\tb  \tHTTP/1.1", 2, "GET", "/a\tb  \tHTTP/1.1", nullptr, "/a\tb"},
        {"GET /a b", 2, "GET", "/a b", nullptr, nullptr},
        {"GET /", 0, nullptr, nullptr, nullptr, nullptr},
        {"GET", 0, nullptr, nullptr, nullptr, nullptr},
        {"GET   ", 0, nullptr, nullptr, nullptr, nullptr},
        {"", 0, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // The splitter needs writable text: "get" comes back as "GET", and the words end in NULs
        // inside the line.
        std::string line = c.line;
        char* parts[3];
        EXPECT_EQ(split_request_line(line.data(), parts), c.result) << c.line;
        // For result 0 this test does not look at parts, which starts uninitialised.
        if (c.result != 0) {
            EXPECT_STREQ(parts[0], c.method) << c.line;
            EXPECT_STREQ(parts[1], c.uri) << c.line;
            EXPECT_STREQ(parts[2], c.version) << c.line;
        }
        // A fresh text, because the offsets below refer to the line as received and the copy above
        // has been cut.
        const std::string text = c.line;
        request_line_words words{};
        ASSERT_EQ(request_line_split_as_sent(text.data(), text.size(), &words),
                  c.as_sent != nullptr)
            << c.line;
        if (c.as_sent != nullptr) {
            EXPECT_EQ(text.substr(words.target, words.target_length), c.as_sent) << c.line;
            // The offsets point at unconverted bytes, so "get" is still in lower case here; the
            // version below is checked by its length for the same reason.
            EXPECT_EQ(strncasecmp(text.c_str() + words.method, c.method, words.method_length), 0);
            EXPECT_EQ(text.substr(words.version, words.version_length).size(), 8u) << c.line;
        }
    }
}

// A blank or tab anywhere in a long target (the first byte, the edges of sixteen-byte pieces,
// the last byte) keeps it whole; without one the line has its three words, and the parser's
// cut of the unchanged line finds the same words.
TEST(RequestLineTest, BlanksAnywhereInLongTargets) {
    // Up to 40 bytes, so targets reach past two sixteen-byte pieces and end at varying places
    // within one.
    for (size_t length = 2; length <= 40; ++length) {
        // at == length means that no byte is replaced, and 'x' replaces one with an ordinary
        // character; both must give three words.
        for (size_t at = 0; at <= length; ++at) {
            for (char blank : {' ', '\t', 'x'}) {
                std::string target(length, 'a');
                target[0] = '/';
                if (at < length) {
                    if (at == 0) {
                        continue;  // a blank first is the blank after the method
                    }
                    target[at] = blank;
                }
                // For length 5 and a blank at 2 the line is "GET /a aa HTTP/1.1": the result is 2
                // and the second part is "/a aa HTTP/1.1", version included.
                bool whole = at < length && blank != 'x';
                if (whole && at == length - 1) {
                    continue;  // a blank last is the blank before the version
                }
                std::string text("GET ");
                text.append(target).append(" HTTP/1.1");
                std::string line = text;
                char* parts[3];
                int result = split_request_line(line.data(), parts);
                ASSERT_EQ(result, whole ? 2 : 3) << text;
                std::string expected = target;
                if (whole) {
                    expected.append(" HTTP/1.1");
                }
                EXPECT_STREQ(parts[1], expected.c_str()) << text;
                request_line_words words{};
                // Both splitters must agree on the count and the target, though one cuts its copy
                // and the other reports positions in text.
                ASSERT_EQ(request_line_split(text.data(), text.size(), &words), result) << text;
                EXPECT_EQ(text.substr(words.target, words.target_length), parts[1]) << text;
                EXPECT_EQ(text.substr(words.method, words.method_length), "GET");
                if (result == 3) {
                    EXPECT_EQ(text.substr(words.version, words.version_length), "HTTP/1.1");
                }
            }
        }
    }
}

}  // namespace
