/*
 * Exercises the UTF-8 helpers through their results: formatting into a new buffer, case-blind
 * comparison and lower-casing, conversion to and from the local code page, and the per-thread
 * handle of that page. Strings handed back by the helpers are released with free by the test that
 * received them.
 */
#include "webruntime/webcore/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

TEST(Utf8, FormatIntoNewBuffer) {
    char* out = reinterpret_cast<char*>(1);
    // The result counts bytes, not characters: 5 for the word with its two-byte last letter, 1 for
    // the dash, 2 for 42 and 1 for the last dash make 9.
    EXPECT_EQ(vrw_utf8_sprintf(&out, "%s-%d-%s", "caf\xc3\xa9", 42, ""), 9);
    EXPECT_STREQ(out, "caf\xc3\xa9-42-");
    free(out);
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(vrw_utf8_sprintf(&out, nullptr), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(Utf8, CompareAndLowerCase) {
    EXPECT_EQ(vrw_utf8_stricmp("ABC", "abc"), 0);
    EXPECT_NE(vrw_utf8_stricmp("abc", "abd"), 0);
    EXPECT_EQ(vrw_utf8_stricmp(nullptr, "a"), -1);
    EXPECT_EQ(vrw_utf8_stricmp("a", nullptr), -1);
    char* l = vrw_utf8_strtolower("MiXeD \xc3\x89T\xc3\x89");
    EXPECT_STREQ(l, "mixed \xc3\xa9t\xc3\xa9");
    free(l);
    EXPECT_EQ(vrw_utf8_strtolower(nullptr), nullptr);
    EXPECT_NE(vrw_utf8_get_utf8_cs(), nullptr);
}

TEST(Utf8, ConversionsRoundTripAndMarkSubstitutions) {
    char* empty = vrw_utf8_to_local("", 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
    char* ascii = vrw_utf8_to_local("plain", 5);
    EXPECT_STREQ(ascii, "plain");
    char* back = vrw_local_to_utf8(ascii, 5);
    EXPECT_STREQ(back, "plain");
    free(ascii);
    free(back);
    // A character outside the local code page (unless that page is UTF-8 itself).
    const char* snowman = "a\xe2\x98\x83z";
    char* local = vrw_utf8_to_local(snowman, strlen(snowman));
    char* checked = vrw_utf8_to_local_check_valid(snowman, strlen(snowman));
    ASSERT_NE(local, nullptr);
    // A changed text means that a character was substituted; the checking variant must then give
    // null where the plain one puts a question mark.
    if (strcmp(local, snowman) != 0) {
        EXPECT_EQ(checked, nullptr);
        EXPECT_NE(strchr(local, '?'), nullptr) << local;
    } else {
        EXPECT_STREQ(checked, snowman);
    }
    free(local);
    free(checked);
}

TEST(Utf8, EachThreadHasItsOwnLocalHandle) {
    vrw_cs_handle mine = vrw_utf8_get_local_cs();
    vrw_cs_handle theirs = nullptr;
    // The join ends the write to theirs before it is compared.
    std::thread([&] { theirs = vrw_utf8_get_local_cs(); }).join();
    EXPECT_EQ(mine, vrw_utf8_get_local_cs());
    EXPECT_NE(mine, theirs);
}
