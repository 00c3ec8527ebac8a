/*
 * Runs one table of text and pattern pairs through the byte matcher and both 16-bit matchers, then
 * checks separately where the widths differ and how a pattern with many stars ends.
 */
#include "webruntime/webcore/wildmat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* text;
    const char* pattern;
    bool match;
};

// An unclosed set matches only the last character of the text: "[ab" accepts "a" but not "ab". The
// table is pure ASCII, so signed and unsigned comparison must agree on each row.
const Case kCases[] = {
    {"/docs/a.html", "/docs/*.html", true},
    {"/docs/a.html", "/docs/*.htm", false},
    {"", "*", true},
    {"anything", "*", true},
    {"", "", true},
    {"a", "", false},
    {"", "?", false},
    {"a", "?", true},
    {"ab", "?", false},
    {"dx", "[^a-c]x", true},
    {"bx", "[^a-c]x", false},
    {"]", "[]]", true},
    {"a", "[]]", false},
    {"-", "[a-]", true},
    {"a", "[a-]", true},
    {"b", "[a-]", false},
    {"-", "[-a]", true},
    {"*", "\\*", true},
    {"a", "\\*", false},
    {"abc", "A*", false},
    {"ab", "**b", true},
    {"b", "**b", true},
    {"a", "[ab", true},
    {"b", "[ab", true},
    {"ab", "[ab", false},
    {"c", "[ab", false},
    {"abc", "a*c", true},
    {"abcd", "a*c", false},
    {"aXbXc", "*X*X*", true},
    {"m", "[a-z]", true},
    {"M", "[a-z]", false},
    {"www.example.com", "*.example.com", true},
    {"example.com", "*.example.com", false},
    {"x", "[a-", false},
    {"\\", "\\", true},
};

// Widens through unsigned char, so a high byte would not be sign-extended, and adds the zero that
// the matcher stops on.
std::vector<uint16_t> u16(const char* s) {
    std::vector<uint16_t> v;
    for (; *s != 0; ++s) {
        v.push_back(static_cast<unsigned char>(*s));
    }
    v.push_back(0);
    return v;
}

}  // namespace

TEST(Wildmat, TableOfCasesInBothWidths) {
    for (const Case& c : kCases) {
        EXPECT_EQ(wildmat(c.text, c.pattern) != 0, c.match)
            << "text '" << c.text << "' pattern '" << c.pattern << "'";
        auto t = u16(c.text);
        auto p = u16(c.pattern);
        EXPECT_EQ(wildmat_u(t.data(), p.data()) != 0, c.match) << c.pattern;
        EXPECT_EQ(wildmat_w(t.data(), p.data()) != 0, c.match) << c.pattern;
    }
}

// As signed bytes the range runs from 97 to -1 and holds nothing. As 16-bit units 0xE9 is 233,
// which lies between 97 and 255.
TEST(Wildmat, ByteRangesCompareSignedUnitsUnsigned) {
    // 0xE9 is negative as a signed byte, so it is below 'a' in the byte matcher.
    EXPECT_FALSE(wildmat("\xe9", "[a-\xff]"));
    std::vector<uint16_t> t{0xE9, 0};
    std::vector<uint16_t> p{'[', 'a', '-', 0xFF, ']', 0};
    EXPECT_TRUE(wildmat_u(t.data(), p.data()));
}

// With no 'b' in the text, the last star reaches the end and its abort unwinds all the outer ones.
// Trying each split among nine stars would practically never finish.
TEST(Wildmat, LongStarRunsStopEarly) {
    std::string text(2000, 'a');
    std::string pattern = "*a*a*a*a*a*a*a*a*b";
    EXPECT_FALSE(wildmat(text.c_str(), pattern.c_str()));
}
