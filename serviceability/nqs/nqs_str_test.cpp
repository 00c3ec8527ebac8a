// Code-set-aware string operations: multi-byte characters are never split.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "serviceability/nqs/nqs.h"

namespace {

class Strings : public ::testing::Test {
  protected:
    void SetUp() override {
        sjis = nqs_cs_new("CP932");
        ebcdic = nqs_cs_new("CP939");
        latin = nqs_cs_new("CP1252");
        ASSERT_NE(sjis, nullptr);
        ASSERT_NE(ebcdic, nullptr);
        ASSERT_NE(latin, nullptr);
    }
    void TearDown() override {
        nqs_cs_free(sjis);
        nqs_cs_free(ebcdic);
        nqs_cs_free(latin);
    }
    nqs_cs_t sjis = nullptr, ebcdic = nullptr, latin = nullptr;
    nqs_cs_t utf8 = nqs_get_utf8_cs();
};

// "表" in CP932 is 0x95 0x5C: its trail byte is a backslash.
const char kSjis[] =
    "a\x95\x5C"
    "b\\c";

TEST_F(Strings, SearchesDoNotFindTrailBytes) {
    const char* s = kSjis;
    EXPECT_EQ(nqs_strchr(sjis, s, '\\'), s + 4);
    EXPECT_EQ(nqs_strrchr(sjis, s, '\\'), s + 4);
    EXPECT_EQ(nqs_strchr(sjis, "\x95\x5C", '\\'), nullptr);
    EXPECT_EQ(nqs_strrchr(sjis, "\x95\x5C", '\\'), nullptr);
    EXPECT_EQ(nqs_strchr(sjis, s, 0), s + std::strlen(s));
    EXPECT_EQ(nqs_strrchr(sjis, s, 0), s + std::strlen(s));
    const char* plain = "a\\b";
    EXPECT_EQ(nqs_strchr(latin, plain, '\\'), plain + 1);
    EXPECT_EQ(nqs_strcspn(sjis, s, "\\"), 4u);
    EXPECT_EQ(nqs_strspn(sjis, s, "a\x95\x5C"), 3u);
    EXPECT_EQ(nqs_strpbrk(sjis, s, "\\c"), s + 4);
    EXPECT_EQ(nqs_strstr(sjis, s, "\\"), s + 4);
    EXPECT_EQ(nqs_strstr(sjis,
                         "\x95\x5C"
                         "A",
                         "\x5C"
                         "A"),
              nullptr);
    EXPECT_EQ(nqs_strstr(sjis, s, ""), s);
    const char* u = "caf\xC3\xA9 au lait";
    EXPECT_EQ(nqs_strstr(utf8, u, "au"), u + 6);
}

TEST_F(Strings, TokensAreCutAtWholeDelimiterCharacters) {
    char buf[32];
    std::strcpy(buf, "  x\x95\x5Cy\\z\\\\");
    char* save = nullptr;
    char* t = nqs_strtok(sjis, buf, " \\", &save);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "x\x95\x5Cy");
    t = nqs_strtok(sjis, nullptr, " \\", &save);
    EXPECT_STREQ(t, "z");
    EXPECT_EQ(nqs_strtok(sjis, nullptr, " \\", &save), nullptr);
    EXPECT_EQ(nqs_strtok(sjis, nullptr, " \\", &save), nullptr);
}

TEST_F(Strings, BoundedCopiesKeepWholeCharacters) {
    const char* dbl = "\x82\xA0\x82\xA2\x82\xA4";  // three double-byte characters
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    nqs_strncpy(sjis, buf, dbl, 5);
    EXPECT_EQ(std::string(buf, 5), std::string("\x82\xA0\x82\xA2", 4) + '\0');
    std::memset(buf, 'Z', sizeof buf);
    nqs_strncpy(sjis, buf, dbl, 4);
    EXPECT_EQ(std::string(buf, 5), "\x82\xA0\x82\xA2Z");  // no terminator
    std::memset(buf, 'Z', sizeof buf);
    nqs_strncpy(sjis, buf, dbl, 3);
    EXPECT_EQ(std::string(buf, 3), std::string("\x82\xA0\0", 3));
    std::strcpy(buf, "ab");
    nqs_strncat(sjis, buf, dbl, 5);
    EXPECT_STREQ(buf, "ab\x82\xA0\x82\xA2");
    EXPECT_EQ(nqs_strnbytes(sjis, dbl, 5), 4u);
    EXPECT_EQ(nqs_strnbytes(utf8, "a\xE2\x82\xAC", 3), 1u);
    EXPECT_EQ(nqs_strnbytes(utf8, "a\xE2\x82\xAC", 4), 4u);
    // Single-byte: plain strncpy padding.
    std::memset(buf, 'Z', sizeof buf);
    nqs_strncpy(latin, buf, "ab", 4);
    EXPECT_EQ(std::string(buf, 5), std::string("ab\0\0Z", 5));
}

TEST_F(Strings, CaseInsensitiveComparison) {
    EXPECT_LT(nqs_stricmp(utf8, nullptr, "ABC", "abd"), 0);
    EXPECT_GT(nqs_stricmp(utf8, nullptr, "abc", "ab"), 0);
    EXPECT_EQ(nqs_stricmp(utf8, nullptr, "abc", "ab"), 'c');
    EXPECT_EQ(nqs_strnicmp(utf8, nullptr, "abX", "ABY", 2), 0);
    EXPECT_EQ(nqs_strnicmp(utf8, nullptr, "abX", "ABY", 0), 0);
    EXPECT_NE(nqs_strnicmp(utf8, nullptr, "abX", "ABY", 3), 0);
    EXPECT_EQ(nqs_stricmp(utf8, nullptr, "\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"), 0);
    EXPECT_EQ(nqs_stricmp(latin, nullptr, "\xC9t\xE9", "\xE9T\xC9"), 0);
    EXPECT_EQ(nqs_stricmp(utf8, nullptr, "\xD0\x96", "\xD0\xB6"), 0);  // Cyrillic zhe
    EXPECT_NE(nqs_stricmp(utf8, nullptr, "\xFF", "\xFE"), 0);          // undecodable bytes
}

TEST_F(Strings, CaseChangeInPlace) {
    char s[32];
    std::strcpy(s, "Caf\xC3\xA9 \xC3\x89T\xC3\x89");
    EXPECT_STREQ(nqs_strupper(utf8, nullptr, s), "CAF\xC3\x89 \xC3\x89T\xC3\x89");
    EXPECT_STREQ(nqs_strlower(utf8, nullptr, s), "caf\xC3\xA9 \xC3\xA9t\xC3\xA9");
    // U+00FF (2 bytes) upper-cases to U+0178 (2 bytes); U+0131 has no mapping.
    std::strcpy(s, "\xC3\xBF\xC4\xB1");
    EXPECT_STREQ(nqs_strupper(utf8, nullptr, s), "\xC5\xB8\xC4\xB1");
    // In CP1252 U+00FF is 0xFF and U+0178 is 0x9F.
    std::strcpy(s, "\xFF");
    EXPECT_STREQ(nqs_strupper(latin, nullptr, s), "\x9F");
    // A lower-case form of another byte length is left alone: U+1E9E (3 bytes)
    // has no entry and U+0130 would need a one-byte "i".
    std::strcpy(s, "\xC4\xB0x");
    EXPECT_STREQ(nqs_strlower(utf8, nullptr, s), "\xC4\xB0x");
}

TEST_F(Strings, SingleCharacters) {
    nqs_wchar w = 0;
    EXPECT_EQ(nqs_mbtowc(sjis, &w, "\x82\xA0", 4), 2);
    EXPECT_EQ(w, 0x3042);
    EXPECT_EQ(nqs_mbtowc(sjis, &w, "\x82", 1), -1);
    EXPECT_EQ(nqs_mbtowc(sjis, &w, "", 4), 0);
    EXPECT_EQ(nqs_mbtowc(sjis, &w, "A", 4), 1);
    EXPECT_EQ(nqs_mbtowc(ebcdic, nullptr, nullptr, 0), 1);
    EXPECT_EQ(nqs_mbtowc(utf8, nullptr, nullptr, 0), 0);
    EXPECT_EQ(nqs_mbtowc(utf8, &w, "\xF0\x9F\x98\x80", 4), -1);  // needs two units
    uint32_t cp = 0;
    EXPECT_EQ(nqs_mbtocp(utf8, &cp, "\xF0\x9F\x98\x80", 4), 4);
    EXPECT_EQ(cp, 0x1F600u);
    char mb[4];
    EXPECT_EQ(nqs_wctomb(sjis, mb, 0x3042), 2);
    EXPECT_EQ(std::string(mb, 2), "\x82\xA0");
    EXPECT_EQ(nqs_wctomb(utf8, mb, 0xD800), -1);
    EXPECT_EQ(nqs_wctomb(ebcdic, nullptr, 0), 1);
    EXPECT_EQ(nqs_mblen(sjis, "\x82\xA0", 4), 2);
    EXPECT_EQ(nqs_mblen(sjis, "", 4), 0);
    EXPECT_EQ(nqs_mblen(latin, "\xE9", 4), 1);
    EXPECT_EQ(nqs_mblen(utf8, "\xE2\x82", 4), -1);  // cut by the NUL
    EXPECT_EQ(nqs_byte_type(sjis, kSjis, 0), 0);
    EXPECT_EQ(nqs_byte_type(sjis, kSjis, 1), 1);
    EXPECT_EQ(nqs_byte_type(sjis, kSjis, 2), 2);
    EXPECT_EQ(nqs_byte_type(sjis, kSjis, 3), 0);
    EXPECT_EQ(nqs_byte_type(sjis, kSjis, 99), -1);
    EXPECT_TRUE(nqs_is_lead_byte(sjis, kSjis, kSjis + 1));
    EXPECT_FALSE(nqs_is_lead_byte(sjis, kSjis, kSjis + 2));
}

// A malformed sequence (or one without a mapping) is never decoded as a
// character: the single-character and string operations report it as the
// failure they have, while the buffer converters substitute and count it.
TEST_F(Strings, UndecodableSequencesAreNoCharacters) {
    struct Case {
        nqs_cs_t* cs;
        const char* bad;
    } const cases[] = {
        {&utf8, "\xFF"},
        {&utf8, "\xC0"},
        {&utf8, "\x80"},
        {&utf8, "\xC0\xAF"},
        {&utf8, "\xC1\xBF"},
        {&utf8, "\xED\xA0\x80"},
        {&utf8, "\xF4\x90\x80\x80"},
        {&utf8, "\xF8\x88\x80\x80"},
        {&utf8, "\xC3\x28"},
        {&latin, "\x81"},
        {&sjis, "\x81\x7F"},
    };
    for (const Case& c : cases) {
        nqs_cs_t cs = *c.cs;
        const std::string where = std::string(nqs_get_cs_name(cs)) + " " + c.bad;
        nqs_check_subs(cs);
        nqs_wchar w = 0x1234;
        EXPECT_EQ(nqs_mbtowc(cs, &w, c.bad, 4), -1) << where;
        EXPECT_EQ(w, 0x1234) << where;
        uint32_t cp = 0;
        EXPECT_EQ(nqs_mbtocp(cs, &cp, c.bad, 4), -1) << where;
        const std::string text = std::string("a") + c.bad + "b";
        nqs_wchar out[16];
        EXPECT_EQ(nqs_mbstowcs(cs, out, text.c_str(), 16), -1) << where;
        EXPECT_EQ(nqs_mbstowcs(cs, nullptr, text.c_str(), 0), -1) << where;
        if (cs != latin) {  // a single-byte code set measures every byte as one
            EXPECT_EQ(nqs_mblen(cs, c.bad, 4), -1) << where;
            EXPECT_EQ(nqs_byte_type(cs, text.c_str(), 1), -1) << where;
        }
        EXPECT_EQ(nqs_check_subs(cs), 0u) << where;  // nothing was substituted
        // The buffer converters write "?" for it and count it.
        int n = nqs_to_ucs2(cs, text.data(), static_cast<int>(text.size()), out, 16);
        ASSERT_GE(n, 3) << where;
        EXPECT_EQ(out[1], '?') << where;
        EXPECT_GE(nqs_check_subs(cs), 1u) << where;
    }
    // The case changes stop at an undecodable byte; the comparisons compare it
    // as a byte and go on.
    char s[16];
    std::strcpy(s,
                "AB\xFF"
                "CD");
    EXPECT_STREQ(nqs_strlower(utf8, nullptr, s),
                 "ab\xFF"
                 "CD");
    std::strcpy(s, "\xC3\x89\x80\xC3\x89");
    EXPECT_STREQ(nqs_strlower(utf8, nullptr, s), "\xC3\xA9\x80\xC3\x89");
    EXPECT_EQ(nqs_stricmp(utf8, nullptr,
                          "AB\xFF"
                          "CD",
                          "ab\xFF"
                          "cd"),
              0);
    EXPECT_LT(nqs_stricmp(utf8, nullptr, "a\xFE", "A\xFF"), 0);
    EXPECT_EQ(nqs_strnicmp(utf8, nullptr, "\x80X", "\x80x", 2), 0);
    // Valid sequences next to them still decode.
    nqs_wchar w = 0;
    EXPECT_EQ(nqs_mbtowc(utf8, &w, "\xC3\xA9\xFF", 4), 2);
    EXPECT_EQ(w, 0xE9);
}

TEST_F(Strings, WholeStringConversions) {
    nqs_wchar w[16];
    EXPECT_EQ(nqs_mbstowcs(sjis, w,
                           "a\x82\xA0"
                           "b",
                           16),
              3);
    EXPECT_EQ(w[1], 0x3042);
    EXPECT_EQ(w[3], 0);
    EXPECT_EQ(nqs_mbstowcs(sjis, nullptr,
                           "a\x82\xA0"
                           "b",
                           0),
              3);
    EXPECT_EQ(nqs_mbstowcs(sjis, w,
                           "a\x82\xA0"
                           "b",
                           2),
              2);
    EXPECT_EQ(nqs_mbstowcs(utf8, w, "\xF0\x9F\x98\x80", 16), 2);
    EXPECT_EQ(w[0], 0xD83D);
    char out[16];
    const nqs_wchar src[] = {'A', 0x3042, 'B', 0};
    EXPECT_EQ(nqs_wcstombs(sjis, nullptr, src, 0), 4);
    EXPECT_EQ(nqs_wcstombs(sjis, out, src, 16), 4);
    EXPECT_STREQ(out,
                 "A\x82\xA0"
                 "B");
    EXPECT_EQ(nqs_wcstombs(sjis, out, src, 2), 1);  // the next character does not fit
    // EBCDIC with shifts: the closing shift-in is always written.
    std::string want;
    int n = nqs_wcstombs(ebcdic, out, src, 16);
    ASSERT_GT(n, 0);
    EXPECT_EQ(out[1], '\x0E');
    EXPECT_EQ(out[4], '\x0F');
    n = nqs_wcstombs(ebcdic, out, src + 1, 4);  // 0E xx yy 0F fits exactly
    EXPECT_EQ(n, 4);
    EXPECT_EQ(out[3], '\x0F');
    n = nqs_wcstombs(ebcdic, out, src + 1, 3);  // no room to close: nothing of it
    EXPECT_EQ(n, 0);
    const nqs_wchar lone[] = {'x', 0xDC00, 0};
    EXPECT_EQ(nqs_wcstombs(utf8, out, lone, 16), -1);
}

}  // namespace
