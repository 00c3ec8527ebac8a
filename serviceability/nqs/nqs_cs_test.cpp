// Process defaults: the default and operating-system code sets as the
// environment chooses them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "serviceability/nqs/nqs.h"

namespace {

void restart() {
    nqs_term();
    nqs_init();
}

class Defaults : public ::testing::Test {
  protected:
    void TearDown() override {
        std::string pid = std::to_string(getpid());
        std::string t = testing::TempDir();
        EXPECT_EQ(system(("rm -rf " + t + "nqs_*_" + pid).c_str()), 0);
        unsetenv("NQS_CODESET");
        unsetenv("VRNQSDIR");
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        unsetenv("LANG");
        restart();
    }
};

TEST_F(Defaults, TheLocaleCodeSetIsTheOsAndDefaultCodeSet) {
    unsetenv("NQS_CODESET");
    setenv("LANG", "C.UTF-8", 1);
    restart();
    EXPECT_STREQ(nqs_get_cs_name(nqs_get_os_cs()), "UTF8");
    EXPECT_STREQ(nqs_get_cs_name(nullptr), "UTF8");
    char name[32];
    nqs_os_cs_name(name, sizeof name);
    EXPECT_STREQ(name, "UTF8");
    // A locale that is not installed still names its code set.
    setenv("LANG", "pl_PL.ISO-8859-2", 1);
    restart();
    EXPECT_STREQ(nqs_get_cs_name(nqs_get_os_cs()), "ISO88592");
    EXPECT_STREQ(nqs_get_cs_name(nullptr), "ISO88592");
    setenv("LC_ALL", "ru_RU.KOI8-R", 1);
    restart();
    EXPECT_STREQ(nqs_get_cs_name(nullptr), "KOI8R");
}

// The C/POSIX locale (LANG unset, as on a build machine) names its code set
// ANSI_X3.4-1968: it is a supported code set under all its usual names.
TEST_F(Defaults, TheCLocaleCodeSetIsAscii) {
    for (const char* lang : {"", "C", "POSIX"}) {
        if (*lang == '\0') {
            unsetenv("LANG");
        } else {
            setenv("LANG", lang, 1);
        }
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        unsetenv("NQS_CODESET");
        restart();
        EXPECT_STREQ(nqs_get_cs_name(nqs_get_os_cs()), "ASCII") << lang;
        EXPECT_STREQ(nqs_get_cs_name(nullptr), "ASCII") << lang;
        char name[32];
        nqs_os_cs_name(name, sizeof name);
        EXPECT_STREQ(name, "ASCII") << lang;
    }
    for (const char* n : {"ANSI_X3.4-1968", "ASCII", "US-ASCII", "us-ascii", "646", "ISO646-US",
                          "ANSI_X3.4-1986", "CP367"}) {
        nqs_cs_t cs = nqs_cs_new(n);
        ASSERT_NE(cs, nullptr) << n;
        EXPECT_STREQ(nqs_get_cs_name(cs), "ASCII") << n;
        EXPECT_EQ(nqs_get_cs_kind(cs), static_cast<unsigned>(NQS_KIND_LATIN1));
        EXPECT_EQ(nqs_get_cs_table(cs, nullptr), nullptr);
        EXPECT_EQ(nqs_cs_free(cs), 0);
    }
    // A handle of its own per call (threads keep one each); bytes above 0x7F pass
    // through the UTF-8 conversions unchanged (what a process without a locale
    // is given, it keeps).
    nqs_cs_t cs = nqs_cs_new("ANSI_X3.4-1968");
    ASSERT_NE(cs, nullptr);
    nqs_cs_t other = nqs_cs_new("US-ASCII");
    EXPECT_NE(cs, other);
    nqs_cs_free(other);
    char out[16];
    nqs_check_subs(cs);
    EXPECT_EQ(nqs_to_utf8(cs, "caf\xC3\xA9", -1, out, sizeof out), 6);
    EXPECT_STREQ(out, "caf\xC3\xA9");
    EXPECT_EQ(nqs_from_utf8(cs, "caf\xC3\xA9", -1, out, sizeof out), 6);
    EXPECT_STREQ(out, "caf\xC3\xA9");
    EXPECT_EQ(nqs_check_subs(cs), 0u);
    EXPECT_EQ(nqs_cs_free(cs), 0);
    // The names need no aliases file.
    std::string empty = testing::TempDir() + "nqs_no_aliases_" + std::to_string(getpid());
    mkdir(empty.c_str(), 0700);
    nqs_set_dir(empty.c_str());
    cs = nqs_cs_new("ANSI_X3.4-1968");
    ASSERT_NE(cs, nullptr);
    EXPECT_STREQ(nqs_get_cs_name(cs), "ASCII");
    nqs_cs_free(cs);
}

TEST_F(Defaults, NqsCodesetChoosesTheDefault) {
    setenv("LANG", "C.UTF-8", 1);
    setenv("NQS_CODESET", "windows-1252", 1);
    restart();
    EXPECT_STREQ(nqs_get_cs_name(nullptr), "CP1252");
    EXPECT_STREQ(nqs_get_cs_name(nqs_get_os_cs()), "UTF8");
    setenv("NQS_CODESET", "no-such-set", 1);
    restart();
    EXPECT_STREQ(nqs_get_cs_name(nullptr), "OS");  // no DEFAULT table either
}

TEST_F(Defaults, WithoutTablesBothStayOnTheFallback) {
    setenv("LANG", "pl_PL.ISO-8859-2", 1);
    std::string empty = testing::TempDir() + "nqs_no_tables_" + std::to_string(getpid());
    mkdir(empty.c_str(), 0700);
    nqs_set_dir(empty.c_str());
    EXPECT_EQ(std::string(nqs_get_dir()), empty);
    restart();
    EXPECT_STREQ(nqs_get_cs_name(nullptr), "OS");
    EXPECT_STREQ(nqs_get_cs_name(nqs_get_os_cs()), "OS");
    EXPECT_EQ(nqs_cs_new("CP1252"), nullptr);
    unsetenv("VRNQSDIR");
    EXPECT_NE(std::string(nqs_get_dir()), "");  // the built-in data directory
}

TEST_F(Defaults, LinkFilesAndSizeBounds) {
    std::string dir = testing::TempDir() + "nqs_links_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/codeset").c_str(), 0700);
    std::string src = std::string(nqs_get_dir()) + "/codeset/CP1252";
    ASSERT_EQ(system(("cp " + src + " " + dir + "/codeset/REAL").c_str()), 0);
    auto write = [&](const char* name, const std::string& text) {
        FILE* f = fopen((dir + "/codeset/" + name).c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    };
    write("LINKED", "  REAL\n");
    write("LOOPA", "LOOPB");
    write("LOOPB", "LOOPA");
    write("ESCAPE", "../../../etc/passwd");
    nqs_set_dir(dir.c_str());
    nqs_cs_t h = nqs_cs_new("linked");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(nqs_get_cs_name(h), "CP1252");
    nqs_cs_free(h);
    EXPECT_EQ(nqs_cs_new("LOOPA"), nullptr);
    EXPECT_EQ(nqs_cs_new("ESCAPE"), nullptr);
    // A table larger than the bound, and files that are not regular, are not read.
    ASSERT_EQ(
        system(("cp " + src + " " + dir + "/codeset/BIG && truncate -s 5M " + dir + "/codeset/BIG")
                   .c_str()),
        0);
    EXPECT_EQ(nqs_cs_new("BIG"), nullptr);
    ASSERT_EQ(symlink("/dev/zero", (dir + "/codeset/ZERO").c_str()), 0);
    EXPECT_EQ(nqs_cs_new("ZERO"), nullptr);
    mkdir((dir + "/codeset/ADIR").c_str(), 0700);
    EXPECT_EQ(nqs_cs_new("ADIR"), nullptr);
    // A table whose block offsets leave the file is refused.
    FILE* f = fopen((dir + "/codeset/REAL").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, 224 + 2 * 0x20, SEEK_SET);
    fputc(0xFF, f);
    fputc(0xFF, f);
    fclose(f);
    EXPECT_EQ(nqs_cs_new("REAL"), nullptr);
}

TEST_F(Defaults, TablesAreReadOnceUntilTheFileChanges) {
    std::string dir = testing::TempDir() + "nqs_cache_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir + "/codeset").c_str()), 0);
    std::string src = std::string(nqs_get_dir()) + "/codeset/GB18030";
    ASSERT_EQ(system(("cp " + src + " " + dir + "/codeset/T").c_str()), 0);
    nqs_set_dir(dir.c_str());
    nqs_cs_t a = nqs_cs_new("T");
    nqs_cs_t b = nqs_cs_new("T");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(nqs_get_cs_table(a, nullptr), nqs_get_cs_table(b, nullptr));
    char out[8];
    EXPECT_EQ(nqs_from_utf8(a, "\xE4\xB8\xAD", 3, out, sizeof out), 2);  // builds the index
    EXPECT_EQ(nqs_from_utf8(b, "\xE4\xB8\xAD", 3, out, sizeof out), 2);  // shares it
    EXPECT_EQ(std::string(out, 2), "\xD6\xD0");
    nqs_cs_free(a);
    // The file changes: the next handle reads it again, the old one still works.
    ASSERT_EQ(system(("printf xx >> " + dir + "/codeset/T").c_str()), 0);
    nqs_cs_t c = nqs_cs_new("T");
    ASSERT_NE(c, nullptr);
    EXPECT_NE(nqs_get_cs_table(c, nullptr), nqs_get_cs_table(b, nullptr));
    EXPECT_EQ(nqs_from_utf8(b, "\xE4\xB8\xAD", 3, out, sizeof out), 2);
    nqs_cs_t d = nqs_cs_dup(c);
    nqs_cs_free(b);
    nqs_cs_free(c);
    EXPECT_EQ(nqs_from_utf8(d, "\xE4\xB8\xAD", 3, out, sizeof out), 2);
    nqs_cs_free(d);
}

// A GB18030 table whose range records are out of order, or whose segment index points
// elsewhere than the first record that reaches the segment, is refused: lookups (and the
// building of the direct index) rely on that order.
TEST_F(Defaults, Gb18030RecordsOutOfOrderAreRefused) {
    std::string dir = testing::TempDir() + "nqs_gborder_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir + "/codeset").c_str()), 0);
    FILE* in = fopen((std::string(nqs_get_dir()) + "/codeset/GB18030").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<unsigned char> table(1 << 20);
    table.resize(fread(table.data(), 1, table.size(), in));
    fclose(in);
    auto rd = [&](size_t o, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) {
            v = (v << 8) | table[o + i];
        }
        return v;
    };
    const size_t g = rd(38, 2), base = g + 32;
    const size_t recs = base + 2 * rd(g, 4), segs = base + 2 * rd(g + 4, 4);  // to Unicode
    struct Damage {
        const char* name;
        void (*apply)(std::vector<unsigned char>& t, size_t recs, size_t segs);
    };
    const Damage damages[] = {
        {"SWAPPED", [](std::vector<unsigned char>& t, size_t recs, size_t) {
             std::swap_ranges(t.begin() + recs + 8, t.begin() + recs + 16, t.begin() + recs + 16);
         }},
        {"SEGMENT", [](std::vector<unsigned char>& t, size_t, size_t segs) { t[segs + 6] ^= 1; }},
        {"NESTED", [](std::vector<unsigned char>& t, size_t recs, size_t) {
             t[recs + 2] = 0xFE;  // the first record reaches over all that follow
             t[recs + 3] = 0xFF;
         }},
    };
    nqs_set_dir(dir.c_str());
    for (const Damage& d : damages) {
        std::vector<unsigned char> t = table;
        d.apply(t, recs, segs);
        FILE* out = fopen((dir + "/codeset/" + d.name).c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(t.data(), 1, t.size(), out);
        fclose(out);
        EXPECT_EQ(nqs_cs_new(d.name), nullptr) << d.name;
    }
    FILE* out = fopen((dir + "/codeset/INTACT").c_str(), "wb");
    fwrite(table.data(), 1, table.size(), out);
    fclose(out);
    nqs_cs_t cs = nqs_cs_new("INTACT");
    ASSERT_NE(cs, nullptr);
    nqs_cs_free(cs);
}

// The one code point listed at offset 58 maps to the substitution byte without
// counting; any other code point whose entry holds that byte is unmappable.
TEST_F(Defaults, SubstitutionByteAndItsOneLegitimateCodePoint) {
    std::string dir = testing::TempDir() + "nqs_subst_" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir -p " + dir + "/codeset").c_str()), 0);
    std::string src = std::string(nqs_get_dir()) + "/codeset/CP1252";
    FILE* in = fopen(src.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::vector<unsigned char> t(8192);
    t.resize(fread(t.data(), 1, t.size(), in));
    fclose(in);
    uint32_t m = t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t(t[3]) << 24);
    uint32_t k = t[224] | (t[225] << 8);  // block of the code points U+00xx
    t[m + 4 * k + 0xA4] = 0x3F;
    t[m + 4 * k + 0xA5] = 0x3F;
    t[58] = 0xA4;
    t[59] = 0x00;
    FILE* out = fopen((dir + "/codeset/SUBST").c_str(), "wb");
    fwrite(t.data(), 1, t.size(), out);
    fclose(out);
    nqs_set_dir(dir.c_str());
    nqs_cs_t cs = nqs_cs_new("SUBST");
    ASSERT_NE(cs, nullptr);
    char buf[4];
    EXPECT_EQ(nqs_from_utf8(cs, "\xC2\xA4", 2, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '?');
    EXPECT_EQ(nqs_check_subs(cs), 0u);
    EXPECT_EQ(nqs_from_utf8(cs, "\xC2\xA5", 2, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '?');
    EXPECT_EQ(nqs_check_subs(cs), 1u);
    nqs_cs_free(cs);
}

TEST_F(Defaults, CheckSubsCountsOnceAndResets) {
    nqs_cs_t cs = nqs_cs_new("CP1252");
    ASSERT_NE(cs, nullptr);
    char out[8];
    nqs_from_utf8(cs, "\xE2\x98\x83", 3, out, sizeof out);
    EXPECT_EQ(nqs_check_subs(cs), 1u);
    EXPECT_EQ(nqs_check_subs(cs), 0u);
    nqs_cs_free(cs);
}

}  // namespace
