// The positional printf engine against glibc snprintf, and its own rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "serviceability/nqs/nqs.h"

// The formats below are tables of cases, passed on to both engines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

template <typename... A>
std::string ours(const char* fmt, A... a) {
    char buf[512];
    int n = nqs_sprintf(nullptr, nullptr, buf, sizeof buf, fmt, a...);
    if (n < 0) {
        return "<-1>";
    }
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf)) << fmt;
    return buf;
}

template <typename... A>
std::string glibc(const char* fmt, A... a) {
    char buf[512];
    snprintf(buf, sizeof buf, fmt, a...);
    return buf;
}

#define SAME(...) EXPECT_EQ(ours(__VA_ARGS__), glibc(__VA_ARGS__)) << #__VA_ARGS__

TEST(Printf, AgreesWithGlibcOnIntegers) {
    const int ints[] = {0, 1, -1, 7, 42, -42, 255, 1000000, -2147483647 - 1, 2147483647};
    const char* fmts[] = {"%d",      "%5d",   "%-5d|",   "%05d", "%+d",   "% d",  "%.3d", "%8.3d",
                          "%-8.3d|", "%x",    "%X",      "%#x",  "%#X",   "%o",   "%#o",  "%u",
                          "%10u",    "%#10x", "%-#10o|", "%i",   "%+05d", "[%*d]"};
    for (const char* f : fmts) {
        for (int v : ints) {
            if (std::string(f) == "[%*d]") {
                SAME(f, 6, v);
                SAME(f, -6, v);
                continue;
            }
            SAME(f, v);
        }
    }
    SAME("%hd %hu %hx", 70000, 70000, 70000);
    SAME("%ld %lu %lx", 1234567890123L, 9876543210UL, 0xFFFFFFFFFFUL);
    SAME("%.*d|%-*.*x|", 5, 42, 8, 4, 255);
}

TEST(Printf, AgreesWithGlibcOnTextAndCharacters) {
    SAME("%s|%10s|%-10s|%.2s|%5.1s|", "hello", "hi", "left", "hello", "xyz");
    SAME("%c%c%5c|%-3c|", 'a', 'b', 'c', 'd');
    SAME("100%% sure|");
    SAME("%s and %s", "", "x");
    SAME("no conversions at all");
}

TEST(Printf, AgreesWithGlibcOnFloatingPoint) {
    const double vals[] = {0.0,       1.0,       -1.5,  3.14159265358979,
                           12345.678, 0.0001234, 1e-10, 123456789.0,
                           1e20,      2.3,       0.7,   99.99};
    const char* fmts[] = {"%f",   "%.2f",    "%10.3f", "%-10.1f|", "%+f",  "%e",
                          "%.3e", "%E",      "%g",     "%G",       "%.3g", "%#g",
                          "%10g", "%010.2f", "%.0f",   "%#.0f",    "%.0e", "%g"};
    for (const char* f : fmts) {
        for (double v : vals) {
            SAME(f, v);
        }
    }
    SAME("%Lf %Le", 2.25L, 1234.5L);
}

TEST(Printf, NumberedArgumentsAgreeWithGlibc) {
    SAME("%2$s %1$s", "x", "y");
    SAME("%3$d-%1$d-%2$d", 1, 2, 3);
    SAME("%1$s %1$s %2$d", "again", 5);
    SAME("%2$*1$d|", 6, 42);
    SAME("%1$.*2$f", 3.14159, 2);
    SAME("%2$c%1$c", 'a', 'b');
}

#pragma GCC diagnostic pop

TEST(Printf, GapsInTheNumberingAreRefused) {
    char buf[64] = "untouched";
    EXPECT_EQ(nqs_sprintf(nullptr, nullptr, buf, sizeof buf, "%1$s %3$s", "a", "b", "c"), -1);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(nqs_sprintf(nullptr, nullptr, buf, sizeof buf, "%2$d", 1, 2), -1);
    EXPECT_EQ(nqs_sprintf(nullptr, nullptr, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(nqs_sprintf(nullptr, nullptr, nullptr, 10, "x"), -1);
    // One argument used as an integer and as a string.
    EXPECT_EQ(nqs_sprintf(nullptr, nullptr, buf, sizeof buf, "%1$d %1$s", 1), -1);
}

TEST(Printf, TheEnginesOwnRules) {
    EXPECT_EQ(ours("%2$s %1$s", "x", "y"), "y x");
    EXPECT_EQ(ours("%5.0d|", 0), "|");  // nothing at all, not even padding
    EXPECT_EQ(ours("%5d|", 0), "    0|");
    EXPECT_EQ(ours("%#o %#x %+d", 8, 255, 5), "010 0xff +5");
    EXPECT_EQ(ours("%-4d|", 7), "7   |");
    EXPECT_EQ(ours("%.3f", 2.0005), "2.001");  // half up on the decimal digits
    EXPECT_EQ(ours("%e", 12345.678), "1.234568e+04");
    EXPECT_EQ(ours("%.0f %.0f", 2.5, 0.5), "3 1");  // glibc rounds these to even
    EXPECT_EQ(ours("%5%|%-3%|"), "    %|%  |");     // a percent sign is padded too
    EXPECT_EQ(ours("%q %d", 3), "%q 3");
    EXPECT_EQ(ours("%s|", static_cast<const char*>(nullptr)), "|");
    EXPECT_EQ(ours("%.2s", "hello"), "he");
    EXPECT_EQ(ours("%p", reinterpret_cast<void*>(0xBEEF)), "BEEF");
}

// A format may come from a catalogue file: %n, which would write through an
// argument, is refused before anything is written or stored.
TEST(Printf, RefusesCountConversions) {
    int n = -7;
    short h = -7;
    long l = -7;
    EXPECT_EQ(ours("abc%nde", &n), "<-1>");
    EXPECT_EQ(ours("abc%hn%lnde", &h, &l), "<-1>");
    EXPECT_EQ(ours("%2$s%1$n", &n, "x"), "<-1>");
    EXPECT_EQ(ours("%s %-5n", "x", &n), "<-1>");
    EXPECT_EQ(n, -7);
    EXPECT_EQ(h, -7);
    EXPECT_EQ(l, -7);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nqs_fprintf(nullptr, nullptr, f, "before%nafter", &n), -1);
    EXPECT_EQ(ftell(f), 0L);  // nothing reached the stream
    fclose(f);
    EXPECT_EQ(n, -7);
    // A literal "%%n" is no conversion.
    EXPECT_EQ(ours("100%%n"), "100%n");
}

TEST(Printf, NeverWritesPastTheDestination) {
    char buf[8];
    std::memset(buf, 'Z', sizeof buf);
    int n = nqs_sprintf(nullptr, nullptr, buf, 5, "%s-%d", "abcdef", 12345);
    EXPECT_EQ(n, 12);  // the length the whole output has
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], 'Z');
    EXPECT_EQ(nqs_sprintf(nullptr, nullptr, buf, 0, "abc"), 3);
    EXPECT_EQ(buf[0], 'a');
    std::string big(10000, 'x');
    char small[16];
    EXPECT_EQ(nqs_sprintf(nullptr, nullptr, small, sizeof small, "%s%100000d", big.c_str(), 1),
              10000 + 100000);
    EXPECT_EQ(std::strlen(small), 15u);
}

TEST(Printf, WideArgumentsGoThroughTheCodeSet) {
    nqs_cs_t cs = nqs_cs_new("CP1252");
    ASSERT_NE(cs, nullptr);
    const nqs_wchar w[] = {'c', 'a', 'f', 0xE9, 0x20AC, 0};
    char buf[32];
    EXPECT_EQ(nqs_sprintf(cs, nullptr, buf, sizeof buf, "[%S|%.3S|%C]", w, w, 0x20AC), 13);
    EXPECT_STREQ(buf, "[caf\xE9\x80|caf|\x80]");
    nqs_cs_t u = nqs_get_utf8_cs();
    EXPECT_EQ(nqs_sprintf(u, nullptr, buf, sizeof buf, "%ls", w), 8);
    EXPECT_STREQ(buf, "caf\xC3\xA9\xE2\x82\xAC");
    const nqs_wchar lone[] = {0xD800, 'x', 0};
    EXPECT_EQ(nqs_sprintf(u, nullptr, buf, sizeof buf, "%S", lone), -1);
    nqs_cs_free(cs);
}

TEST(Printf, StreamForm) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::string big(2000, 'y');
    EXPECT_EQ(nqs_fprintf(nullptr, nullptr, f, "%2$s:%1$d", 7, big.c_str()), 2002);
    rewind(f);
    char buf[4096] = {};
    size_t got = fread(buf, 1, sizeof buf, f);
    EXPECT_EQ(got, 2002u);
    EXPECT_EQ(std::string(buf).substr(2000), ":7");
    fclose(f);
}

}  // namespace
