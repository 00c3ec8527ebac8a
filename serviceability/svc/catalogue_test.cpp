/*
 * Checks where message texts come from and which status goes with them. The environment is set
 * before any test body runs, so lookups find both the library's catalogues and the test ones. The
 * tests then cover plain code-to-text lookup, catalogue text against a table defined in the
 * program, conversion to a named code set, and the output of a catalogue open.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_test_util.h"

using ::testing::HasSubstr;

namespace {

// The library's own catalogues and the test catalogues, found in the C locale.
const bool kEnv = [] {
    std::string path = std::string(KS_SVC_MSG_DIR) + "/%L/%N;" + KS_SVC_TEST_CATS + "/%L/%N";
    setenv("NLSPATH", path.c_str(), 1);
    setenv("LC_ALL", "C", 1);
    // Cleared because the variable may be inherited from the calling shell.
    unsetenv("SVC_NOXPGCAT");
    return true;
}();

// The first text differs from the catalogue's, so a result shows which source was used. Code
// 0x379A3003 is left out on purpose: it must come from the catalogue.
const ks_msg_table_entry kBuiltIn[] = {
    {0x379A3001, "KSTTS0001E   Built-in text %s."},
    {0x379A3002, "KSTTS0002I   Built-in second."},
};

std::string text_of(error_status_t code, int* st, bool utf8 = false) {
    char buf[512];
    if (utf8)
        ks_error_inq_text_utf8_n(code, buf, sizeof buf, st);
    else
        ks_error_inq_text_n(code, buf, sizeof buf, st);
    return buf;
}

TEST(Catalogues, LibraryCodesHaveTexts) {
    int st;
    EXPECT_EQ(text_of(0, &st), "KSBBA0521I   Successful completion. (dce / bas)");
    EXPECT_EQ(st, 0);
    // The same code ends in "ks / bas" here and in "dce / bas" through the other call, so callers
    // can't compare the two texts.
    EXPECT_EQ(text_of(0, &st, true), "KSBBA0521I   Successful completion. (ks / bas)");
    EXPECT_EQ(text_of(0x106521F7, &st),
              "KSBBA0503E   The routing, debug level or destination specification is not valid, or "
              "the dynamic route is not registered. (dce / bas)");
    EXPECT_THAT(text_of(0x1354A1C8, &st), HasSubstr("KSBIV0456E"));
    // A code whose number is in no catalogue and no table.
    EXPECT_EQ(text_of(0x10652FFF, &st), "status 0x10652fff (dce / bas)");
    EXPECT_EQ(st, -1);
}

TEST(Catalogues, SecondLayoutCodes) {
    int st;
    // Message 1 of the catalogue is missing: only the code is shown.
    EXPECT_EQ(text_of(0x40004005, &st), "status 0x40004005");
    EXPECT_EQ(st, -1);
    EXPECT_EQ(text_of(0x40008007, &st), "Seventh message (test catalogue two)");
    EXPECT_EQ(st, 0);
}

TEST(Catalogues, CatalogueBeforeBuiltInTable) {
    error_status_t st;
    ks_msg_define_msg_table(kBuiltIn, 2, &st);
    char* t = ks_msg_get_msg(0x379A3001, &st);
    EXPECT_STREQ(t, "KSTTS0001E   Catalogue text %s.");
    free(t);
    // "?NOPE?" in a catalogue means absent: the built-in text is used.
    t = ks_msg_get_msg(0x379A3002, &st);
    EXPECT_STREQ(t, "KSTTS0002I   Built-in second.");
    free(t);
    // The catalogue-only call doesn't fall back to the table, so the code that just gave the
    // built-in text now gives null and an error.
    EXPECT_EQ(ks_msg_get_cat_msg(0x379A3002, &st), nullptr);
    EXPECT_EQ(st, 0x10652205u);
    // Placeholders come back unfilled from the lookup calls; ks_sprintf below fills the same text,
    // turning %d into 4.
    t = ks_msg_get_locale_cat_msg(0x379A3003, "C", ks_svc_utf8_cs, 0, &st);
    EXPECT_STREQ(t, "KSTTS0003W   Catalogue only: %d items.");
    free(t);
    // Another code set by name: the text converted into it; an unknown name fails.
    t = ks_msg_get_locale_cat_msg(0x379A3001, "C", "ISO8859-1", 0, &st);
    EXPECT_STREQ(t, "KSTTS0001E   Catalogue text %s.");
    EXPECT_EQ(st, 0u);
    free(t);
    EXPECT_EQ(ks_msg_get_locale_cat_msg(0x379A3001, "C", "NO-SUCH-SET", 0, &st), nullptr);
    EXPECT_EQ(st, 0x10652206u);
    char* s = ks_sprintf(0x379A3003, 4);
    EXPECT_STREQ(s, "KSTTS0003W   Catalogue only: 4 items.");
    free(s);
    s = ks_sprintf_utf8(0x379A3001, "x");
    EXPECT_STREQ(s, "KSTTS0001E   Catalogue text x.");
    free(s);
}

TEST(Catalogues, MissingCatalogueAndDiagnostics) {
    error_status_t st;
    EXPECT_EQ(ks_msg_cat_open(0x37A00001, &st), nullptr);
    EXPECT_EQ(st, 0x10652208u);
    // Set just around one open, which shows that the variable is read at the call and not only at
    // startup.
    setenv("KSSVC_DEBUG_MSG", "1", 1);
    testing::internal::CaptureStderr();
    ks_msg_cat_open(0x379A3001, &st);
    std::string err = testing::internal::GetCapturedStderr();
    // Cleared before the checks so that later opens in this process stay quiet.
    unsetenv("KSSVC_DEBUG_MSG");
    EXPECT_THAT(err, HasSubstr("NLSPATH="));
    EXPECT_THAT(err, HasSubstr("VRNQSDIR="));
    EXPECT_THAT(err, HasSubstr("catopen(kstst.cat) status = 0x0\n"));
}

}  // namespace
