// Message catalogues: search through NLSPATH and the language fallbacks, the
// cache of open catalogues, lookups in several code sets, damaged files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "serviceability/nqs/nqs.h"

namespace {

const std::string kCats = NQS_TEST_CATS;

class Catalogues : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        nqs_set_nlspath((kCats + "/%L/%N.cat").c_str());
    }
    void TearDown() override {
        std::string pid = std::to_string(getpid());
        std::string t = testing::TempDir();
        EXPECT_EQ(system(("rm -f " + t + pid + "_*.cat " + t + "nqs_cat_" + pid + "_*").c_str()),
                  0);
    }
};

TEST_F(Catalogues, FoundUnderTheCatalogueLanguageOfARelatedLocale) {
    // Installed only under fr_FR: fr_CA tries fr_CA, fr, then fr_FR.
    setenv("LANG", "fr_CA.UTF-8", 1);
    nqs_catd_t c = nqs_catopen("nqstest", 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(nqs_catgets(c, 1, 1, "dflt", nqs_get_utf8_cs()), "Fichier introuvable : %s");
    EXPECT_EQ(nqs_catclose(c), 0);
    // The same through LC_MESSAGES with the environment flag.
    setenv("LANG", "de_DE", 1);
    setenv("LC_MESSAGES", "fr_BE", 1);
    EXPECT_EQ(nqs_catopen("nqstest", 0, nullptr), nullptr);
    c = nqs_catopen("nqstest", NQS_CAT_ENVLANG, nullptr);
    EXPECT_NE(c, nullptr);
    nqs_catclose(c);
    // And from an explicit language; with the catalogue language turned off
    // it is no longer found.
    EXPECT_NE(nqs_catopen("nqstest", 0, "fr"), nullptr);
    EXPECT_EQ(nqs_catopen("nqstest", NQS_CAT_NO_CATLANG, "fr_CA"), nullptr);
}

TEST_F(Catalogues, CIsTheLastFallbackAndAMissingCatalogueIsNull) {
    nqs_catd_t c = nqs_catopen("nqsc", 0, "ja_JP");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(nqs_catgets(c, 1, 1, "dflt", nqs_get_utf8_cs()), "File not found: %s");
    EXPECT_EQ(nqs_catopen("nqsc", NQS_CAT_NO_C, "ja_JP"), nullptr);
    EXPECT_EQ(nqs_catopen("nosuchcatalogue", 0, "fr_FR"), nullptr);
    EXPECT_EQ(nqs_catopen("", 0, "fr_FR"), nullptr);
    EXPECT_EQ(nqs_catopen(nullptr, 0, "fr_FR"), nullptr);
}

TEST_F(Catalogues, SearchPathTemplatesAndSeparators) {
    // Several templates split at ";" and ":"; the first that exists wins.
    nqs_set_nlspath(("/nonexistent/%N:" + kCats + "/%l_FR/%N.cat").c_str());
    EXPECT_NE(nqs_catopen("nqstest", 0, "fr_CH"), nullptr);
    nqs_set_nlspath("/nonexistent/%N");
    nqs_add_nlspath((kCats + "/fr_FR/%N.cat").c_str());
    EXPECT_EQ(std::string(nqs_get_nlspath()), kCats + "/fr_FR/%N.cat;/nonexistent/%N");
    EXPECT_NE(nqs_catopen("nqstest", 0, "en"), nullptr);
    // A language from outside input never climbs out of the directories.
    nqs_set_nlspath((kCats + "/%L/%N.cat").c_str());
    EXPECT_EQ(nqs_catopen("nqstest", NQS_CAT_NO_C, "../fr_FR"), nullptr);
    // A name with a separator is a path.
    EXPECT_NE(nqs_catopen((kCats + "/fr_FR/nqstest.cat").c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(nqs_catopen((kCats + "/none.cat").c_str(), 0, nullptr), nullptr);
}

TEST_F(Catalogues, LookupsInCodeSetsAndDefaults) {
    nqs_catd_t c = nqs_catopen("nqstest", 0, "fr_FR");
    ASSERT_NE(c, nullptr);
    nqs_cs_t cp1252 = nqs_cs_new("CP1252");
    ASSERT_NE(cp1252, nullptr);
    EXPECT_STREQ(nqs_catgets(c, 1, 2, "d", nqs_get_utf8_cs()), "Op\xC3\xA9ration r\xC3\xA9ussie");
    EXPECT_STREQ(nqs_catgets(c, 1, 2, "d", cp1252), "Op\xE9ration r\xE9ussie");
    EXPECT_STREQ(nqs_catgets(c, 7, 4, "d", cp1252), "Sept-quatre \x80");
    EXPECT_STREQ(nqs_catgets(c, 1, 3, "d", nqs_get_utf8_cs()), "Deux lignes\nde texte");
    EXPECT_STREQ(nqs_catgets(c, 3, 1, "d", nqs_get_utf8_cs()), "Ensemble trois suite de la ligne");
    EXPECT_STREQ(nqs_catgets(c, 1, 5, "d", nqs_get_utf8_cs()),
                 "Cinqui\xC3\xA8me, apr\xC3\xA8s un trou");
    const char* def = "default text";
    EXPECT_EQ(nqs_catgets(c, 1, 4, def, nullptr), def);  // not in the set
    EXPECT_EQ(nqs_catgets(c, 2, 1, def, nullptr), def);  // deleted set
    EXPECT_EQ(nqs_catgets(c, 9, 1, def, nullptr), def);
    EXPECT_EQ(nqs_catgets(c, -1, 1, def, nullptr), def);
    EXPECT_EQ(nqs_catgets(c, 1, 0, def, nullptr), def);
    EXPECT_EQ(nqs_catgets(nullptr, 1, 1, def, nullptr), def);
    // With a null handle: the text converted to the default code set.
    EXPECT_NE(nqs_catgets(c, 1, 1, def, nullptr), def);
    nqs_cs_free(cp1252);
    nqs_catclose(c);
}

// A text returned in a code set other than UTF-8 and the default stays as it
// was while other code sets and other threads look the same message up.
TEST_F(Catalogues, TextsInOtherCodeSetsStayStableAcrossThreads) {
    nqs_catd_t c = nqs_catopen("nqstest", 0, "fr_FR");
    ASSERT_NE(c, nullptr);
    struct Msg {
        int set, num;
    } const msgs[] = {{1, 1}, {1, 2}, {1, 3}, {1, 5}, {7, 4}};
    const char* names[] = {"CP1252", "ISO-8859-2",  "CP037", "CP850", "CP1250", "CP1251",
                           "KOI8-R", "ISO-8859-15", "GBK",   "BIG5",  "EUC-KR"};
    std::vector<nqs_cs_t> handles;
    for (const char* n : names) {
        handles.push_back(nqs_cs_new(n));
        ASSERT_NE(handles.back(), nullptr) << n;
    }
    auto want = [&](nqs_cs_t cs, const Msg& m) {
        char buf[256];
        nqs_from_utf8(cs, nqs_catgets(c, m.set, m.num, "d", nqs_get_utf8_cs()), -1, buf,
                      sizeof buf);
        return std::string(buf);
    };
    // More code sets than a message keeps converted texts for: each lookup is
    // still right, and the texts kept do not change.
    std::vector<const char*> first;
    for (nqs_cs_t cs : handles) {
        first.push_back(nqs_catgets(c, 1, 2, "d", cs));
        EXPECT_EQ(first.back(), want(cs, msgs[1])) << nqs_get_cs_name(cs);
    }
    EXPECT_STREQ(first[0], "Op\xE9ration r\xE9ussie");
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(nqs_catgets(c, 1, 2, "d", handles[i]), first[i]);  // the same text
        EXPECT_EQ(first[i], want(handles[i], msgs[1]));
    }

    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            nqs_cs_t cs =
                handles[static_cast<size_t>(t) * 3 % handles.size()];  // kept and not kept
            std::vector<std::string> expected;
            for (const Msg& m : msgs) {
                expected.push_back(want(cs, m));
            }
            const char* held = nqs_catgets(c, 7, 4, "d", cs);
            const std::string held_text = held;
            for (int i = 0; i < kRounds; ++i) {
                for (size_t k = 0; k < std::size(msgs); ++k) {
                    if (expected[k] != nqs_catgets(c, msgs[k].set, msgs[k].num, "d", cs)) {
                        ++wrong;
                    }
                }
                if (held_text != held) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    for (nqs_cs_t cs : handles) {
        nqs_cs_free(cs);
    }
    nqs_catclose(c);
}

TEST_F(Catalogues, OpenTwiceSharesTheDescriptorAndCloseKeepsItCached) {
    nqs_catd_t a = nqs_catopen("nqstest", 0, "fr_FR");
    nqs_catd_t b = nqs_catopen("nqstest", 0, "fr_FR");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(nqs_catclose(a), 0);
    // Still held by the second opener: many other catalogues do not evict it.
    std::vector<nqs_catd_t> others;
    for (int i = 0; i < 25; ++i) {
        std::string p = testing::TempDir() + "nqs_cat_" + std::to_string(getpid()) + "_" +
                        std::to_string(i) + ".cat";
        std::string cmd = "cp " + kCats + "/C/nqsc.cat " + p;
        ASSERT_EQ(system(cmd.c_str()), 0);
        nqs_catd_t o = nqs_catopen(p.c_str(), 0, nullptr);
        ASSERT_NE(o, nullptr);
        nqs_catclose(o);
    }
    EXPECT_STREQ(nqs_catgets(b, 1, 1, "d", nqs_get_utf8_cs()), "Fichier introuvable : %s");
    EXPECT_EQ(nqs_catclose(b), 0);
    EXPECT_EQ(nqs_catclose(nullptr), -1);
    EXPECT_EQ(nqs_catclose(reinterpret_cast<nqs_catd_t>(&others)), -1);
}

// Writes a catalogue file from a byte image.
std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string p = testing::TempDir() + std::to_string(getpid()) + "_" + name;
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return p;
}

void be32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    if (v.size() < at + 4) {
        v.resize(at + 4);
    }
    v[at] = static_cast<uint8_t>(x >> 24);
    v[at + 1] = static_cast<uint8_t>(x >> 16);
    v[at + 2] = static_cast<uint8_t>(x >> 8);
    v[at + 3] = static_cast<uint8_t>(x);
}

std::vector<uint8_t> good_image() {
    FILE* f = fopen((kCats + "/C/nqsc.cat").c_str(), "rb");
    std::vector<uint8_t> v(4096);
    v.resize(fread(v.data(), 1, v.size(), f));
    fclose(f);
    return v;
}

TEST_F(Catalogues, DamagedFilesAreRefusedOrFallBackToTheDefault) {
    std::vector<uint8_t> v = good_image();
    ASSERT_GT(v.size(), 56u);
    EXPECT_NE(nqs_catopen(write_file("ok.cat", v).c_str(), 0, nullptr), nullptr);

    std::vector<uint8_t> bad = v;
    be32(bad, 8, 2);  // version 2
    EXPECT_EQ(nqs_catopen(write_file("v2.cat", bad).c_str(), 0, nullptr), nullptr);
    bad = v;
    bad[0] = '#';
    EXPECT_EQ(nqs_catopen(write_file("magic.cat", bad).c_str(), 0, nullptr), nullptr);
    bad = v;
    be32(bad, 20, 0);  // no sets
    EXPECT_EQ(nqs_catopen(write_file("nosets.cat", bad).c_str(), 0, nullptr), nullptr);
    bad = v;
    be32(bad, 24, 0x7FFFFFF0);  // first set record outside the file
    EXPECT_EQ(nqs_catopen(write_file("farset.cat", bad).c_str(), 0, nullptr), nullptr);
    bad = v;
    be32(bad, 20, 5);  // more live sets than the chain holds
    EXPECT_EQ(nqs_catopen(write_file("shortchain.cat", bad).c_str(), 0, nullptr), nullptr);
    bad = v;
    be32(bad, 28 + 4, 28);  // the chain loops onto itself, record deleted
    be32(bad, 28 + 24, 1);
    EXPECT_EQ(nqs_catopen(write_file("loop.cat", bad).c_str(), 0, nullptr), nullptr);
    bad.resize(20);
    EXPECT_EQ(nqs_catopen(write_file("short.cat", bad).c_str(), 0, nullptr), nullptr);

    // Text area or index outside the file: the lookup gives the default.
    const char* def = "d";
    bad = v;
    be32(bad, 28 + 16, 0x10000);  // text area size
    nqs_catd_t c = nqs_catopen(write_file("bigtext.cat", bad).c_str(), 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(nqs_catgets(c, 1, 1, def, nullptr), def);
    bad = v;
    be32(bad, 28 + 20, 0x10000000);  // message count
    c = nqs_catopen(write_file("bigcount.cat", bad).c_str(), 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(nqs_catgets(c, 1, 1, def, nullptr), def);
    bad = v;
    uint32_t index = (uint32_t(bad[36]) << 24) | (bad[37] << 16) | (bad[38] << 8) | bad[39];
    be32(bad, index + 4, 0x00FFFFFF);  // message text offset
    c = nqs_catopen(write_file("badmsg.cat", bad).c_str(), 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(nqs_catgets(c, 1, 1, def, nullptr), def);
    // A text area without a closing NUL is still read as a terminated text.
    bad = v;
    bad.back() = 'X';
    c = nqs_catopen(write_file("nonul.cat", bad).c_str(), 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(nqs_catgets(c, 1, 1, def, nqs_get_utf8_cs()), "File not found: %sX");
}

}  // namespace
