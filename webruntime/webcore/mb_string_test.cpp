/*
 * Tests the text helpers in a UTF-8 locale, where character and byte counts differ, and the
 * case-blind search in the single-byte C locale as well. The fixture switches the locale around
 * each test.
 */
#include "webruntime/webcore/mb_string.h"

#include <gtest/gtest.h>

#include <clocale>

class MbString : public ::testing::Test {
  protected:
    void SetUp() override { utf8_ = setlocale(LC_CTYPE, "C.UTF-8") != nullptr; }
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    void TearDown() override { setlocale(LC_CTYPE, "C"); }
    bool utf8_ = false;
};

TEST_F(MbString, StristrInSingleAndMultiByteLocales) {
    const char* text = "xxabcxx";
    EXPECT_EQ(ksw_mb_stristr(text, "ABC"), text + 2);
    EXPECT_EQ(ksw_mb_stristr(text, ""), text);
    EXPECT_EQ(ksw_mb_stristr("ab", "abc"), nullptr);
    // Leads the search into its single-byte branch; the calls above use the multi-byte one if
    // C.UTF-8 was available.
    setlocale(LC_CTYPE, "C");
    EXPECT_EQ(ksw_mb_stristr(text, "aBc"), text + 2);
    EXPECT_EQ(ksw_mb_stristr(text, "abd"), nullptr);
}

TEST_F(MbString, MultiByteCharactersAreNotAscii) {
    if (!utf8_) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    // Both bytes of the character are listed as allowed, so only its length of two can cause the
    // refusal.
    EXPECT_EQ(ksw_mbs_checkascii("ab\xc3\xa9", "abcdefghijklmnopqrstuvwxyz\xc3\xa9"), 0);
    EXPECT_EQ(ksw_mbs_checkascii("abc", "abc"), 1);
    EXPECT_EQ(ksw_mbs_checkascii("abd", "abc"), 0);
    EXPECT_EQ(ksw_mbs_checkascii("", "abc"), 1);
    EXPECT_EQ(ksw_mbs_strlen("a\xc3\xa9z"), 3u);
    EXPECT_EQ(ksw_mbs_strlen(""), 0u);
    // 0xFF cannot occur in UTF-8, so the error value replaces the count of 1 reached before it.
    EXPECT_EQ(ksw_mbs_strlen("a\xff"), 0xFFFFFFFFu);
    // 0xA9 inside the two-byte character is not a match for the byte.
    EXPECT_EQ(ksw_mb_strchr("\xc3\xa9", 0xa9), nullptr);
    const char* t = "a/b/c";
    EXPECT_EQ(ksw_mb_strchr(t, '/'), t + 1);
    EXPECT_EQ(ksw_mb_strrchr(t, '/'), t + 3);
    EXPECT_EQ(ksw_mb_strchr("", '/'), nullptr);
    EXPECT_EQ(ksw_mbs_isdigit("7x"), 1);
    EXPECT_EQ(ksw_mbs_isdigit("\xc3\xa9"), 0);
}
