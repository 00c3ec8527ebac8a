#include "webplugin/core/file/stash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/ksutil/settings.h"
#include "webplugin/core/file/test_util.h"

using gtwtest::readFile;
using gtwtest::TempDir;

namespace {

std::string masked(const std::string& pw, size_t size, uint8_t mask) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(i < pw.size() ? pw[i] ^ mask : (i == pw.size() ? mask : 'Z'));
    }
    return s;
}

TEST(StashFile, ReadsTheFormat) {
    TempDir dir;
    char buf[130];
    uint8_t m = GTW_STASH_DEFAULT_MASK;
    EXPECT_EQ(gtw_load_stash_file(dir.write("a", masked("secret", 129, m)).c_str(), buf), 0u);
    EXPECT_STREQ(buf, "secret");
    EXPECT_EQ(gtw_load_stash_file(dir.write("b", masked("", 129, m)).c_str(), buf), 0u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(gtw_load_stash_file(dir.write("c", masked("x", 128, m)).c_str(), buf),
              GTW_STASH_S_OPEN);
    std::string full(129, static_cast<char>('p' ^ m));
    EXPECT_EQ(gtw_load_stash_file(dir.write("d", full).c_str(), buf), 0u);
    EXPECT_EQ(std::string(buf), std::string(129, 'p'));
    EXPECT_EQ(buf[129], '\0');
    EXPECT_EQ(gtw_load_stash_file(dir.write("e", masked("pw", 129, m) + "extra").c_str(), buf), 0u);
    EXPECT_STREQ(buf, "pw");
    EXPECT_EQ(gtw_load_stash_file(dir.file("missing").c_str(), buf), GTW_STASH_S_OPEN);
}

TEST(StashFile, WriterMakesOwnerOnlyFileAndMaskIsASetting) {
    TempDir dir;
    std::string p = dir.file("pw.sth");
    ASSERT_EQ(gtw_write_stash_file(p.c_str(), "open sesame"), 0u);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(p), masked("open sesame", 129, GTW_STASH_DEFAULT_MASK).substr(0, 12) +
                               std::string(117, static_cast<char>(GTW_STASH_DEFAULT_MASK)));
    char buf[130];
    ASSERT_EQ(gtw_load_stash_file(p.c_str(), buf), 0u);
    EXPECT_STREQ(buf, "open sesame");

    std::string var = ks_settings_env_name(GTW_STASH_MASK_STANZA, GTW_STASH_MASK_KEY);
    EXPECT_EQ(var, "KS_KSGTW_STASH_MASK");
    setenv(var.c_str(), "0x3c", 1);
    ks_settings_reload();
    EXPECT_EQ(gtw_stash_mask(), 0x3c);
    ASSERT_EQ(gtw_load_stash_file(p.c_str(), buf), 0u);
    EXPECT_STRNE(buf, "open sesame");
    ASSERT_EQ(gtw_write_stash_file(p.c_str(), "other"), 0u);
    ASSERT_EQ(gtw_load_stash_file(p.c_str(), buf), 0u);
    EXPECT_STREQ(buf, "other");
    gtw_set_stash_mask(0x11);
    EXPECT_EQ(gtw_stash_mask(), 0x11);
    gtw_set_stash_mask(0);
    unsetenv(var.c_str());
    ks_settings_reload();
    EXPECT_EQ(gtw_stash_mask(), GTW_STASH_DEFAULT_MASK);
}

}  // namespace
