// Locale names and catalogue languages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "serviceability/nqs/nqs.h"

namespace {

std::string loc(const char* n) {
    char b[32];
    nqs_canonical_loc(n, b, sizeof b);
    return b;
}

std::string lang(const char* n) {
    char b[32];
    nqs_canonical_lang(n, b, sizeof b);
    return b;
}

TEST(LocaleNames, CanonicalLocale) {
    const char* cases[][2] = {{"EN", "en"},
                              {"en-us", "en_US"},
                              {"en_US.UTF-8", "en_US"},
                              {"de_DE@euro", "de_DE"},
                              {"english", "english"},
                              {"japanese", "ja_JP"},
                              {"C", "C"},
                              {"Jp_JP", "ja_JP"},
                              {"cz", "cs"},
                              {"ar_AA", "ar"},
                              {"frCA1", "fr_CA"},
                              {"fr", "fr"},
                              {"zh_TW.Big5", "zh_TW"},
                              {"1234", "1234"},
                              {"", ""},
                              {"pt_BR", "pt_BR"},
                              {"en_USA", "en_USA"}};
    for (const auto& c : cases) {
        EXPECT_EQ(loc(c[0]), c[1]) << c[0];
    }
    char small[3];
    nqs_canonical_loc("en_US", small, sizeof small);
    EXPECT_STREQ(small, "en");
}

TEST(LocaleNames, CatalogueLanguage) {
    const char* cases[][2] = {{"en_US", "C"},     {"fr_CA", "fr_FR"},   {"de_DE", "de"},
                              {"zh_TW", "zh_TW"}, {"zh_HK", "zh_CN"},   {"pt", "pt_BR"},
                              {"pt_BR", "pt_BR"}, {"pt_PT", "pt_BR"},   {"ja_JP.eucJP", "ja_JP"},
                              {"C", "C"},         {"english", "engli"}, {"american", "C"}};
    for (const auto& c : cases) {
        EXPECT_EQ(lang(c[0]), c[1]) << c[0];
    }
}

TEST(LocaleNames, OperatingSystemLanguageAndHandles) {
    setenv("LANG", "fr_FR.UTF-8", 1);
    char b[32];
    nqs_os_lang_name(b, sizeof b);
    EXPECT_STREQ(b, "fr_FR.UTF-8");
    nqs_os_lang_name(b, 3);
    EXPECT_STREQ(b, "fr");
    unsetenv("LANG");
    unsetenv("LC_ALL");
    setenv("LC_MESSAGES", "de_AT", 1);
    nqs_os_lang_name(b, sizeof b);
    EXPECT_STREQ(b, "de_AT");
    unsetenv("LC_MESSAGES");
    nqs_os_lang_name(b, sizeof b);
    EXPECT_STREQ(b, "C");
    nqs_loc_t l = nqs_loc_new("en-gb");
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(nqs_get_loc_name(nullptr, l), "en_GB");
    EXPECT_STREQ(nqs_get_loc_name(nullptr, nullptr), "C");
    EXPECT_EQ(nqs_loc_free(l), 0);
}

}  // namespace
