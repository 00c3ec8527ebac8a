#include "webplugin/core/buffers/number.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct Case {
    const char* text;
    int base;
    int64_t signedResult;
    uint32_t unsignedResult;
    int32_t end;
    int err;  // errno after the signed parse
};

TEST(GTWNumberTest, TableOfCases) {
    const Case cases[] = {
        {" 0x1A", 0, 26, 26, 5, 0},
        {"-0x10", 0, -16, 0xFFFFFFF0u, 5, 0},
        {"0x1A", 16, 0, 0, 1, 0},
        {"2147483648", 10, 0x7FFFFFFF, 2147483648u, 10, ERANGE},
        {"-2147483648", 10, -2147483647LL - 1, 2147483648u, 11, 0},
        {"-1", 10, -1, 0xFFFFFFFFu, 2, 0},
        {"0x7g", 0, 7, 7, 3, 0},
        {"", 0, 0, 0, 0, 0},
        {"017", 0, 15, 15, 3, 0},
        {"\t 42abc", 10, 42, 42, 4, 0},
        {"z", 36, 35, 35, 1, 0},
        {"5", 0, 5, 5, 1, 0},
        {"  ", 10, 0, 0, 0, 0},
        {"99999999999", 10, 0x7FFFFFFF, 0xFFFFFFFFu, 11, ERANGE},
        {"+12", 10, 12, 12, 3, 0},
    };
    for (const Case& c : cases) {
        GTWStringRef r(c.text);
        int32_t end = -7;
        errno = 0;
        EXPECT_EQ(gtw_strtol(r, &end, c.base), c.signedResult) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
        EXPECT_EQ(errno, c.err) << c.text;
        GTWString s(c.text);
        end = -7;
        EXPECT_EQ(gtw_strtoul(s, &end, c.base), c.unsignedResult) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
    }
}

TEST(GTWNumberTest, BadBaseIsEinval) {
    for (int base : {1, 37, -1}) {
        errno = 0;
        int32_t end = 9;
        EXPECT_EQ(gtw_strtol(GTWStringRef("123"), &end, base), 0);
        EXPECT_EQ(end, 0);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(GTWNumberTest, CountedAndWideTexts) {
    // The text is counted: digits beyond the reference's length are not read.
    GTWStringRef part("12345", 3);
    int32_t end = 0;
    EXPECT_EQ(gtw_strtol(part, &end, 10), 123);
    EXPECT_EQ(end, 3);
    GTWSysWString w(u" -0x2A");
    EXPECT_EQ(gtw_strtol(w, &end, 0), -42);
    EXPECT_EQ(end, 6);
    // Only ASCII digits count in wide texts.
    GTWSysWStringRef fullwidth(u"1\uFF12");
    EXPECT_EQ(gtw_strtoul(fullwidth, &end, 10), 1u);
    EXPECT_EQ(end, 1);
    errno = 0;
    EXPECT_EQ(gtw_strtoul(GTWStringRef("4294967296"), nullptr, 10), 0xFFFFFFFFu);
    EXPECT_EQ(errno, ERANGE);
}

}  // namespace
