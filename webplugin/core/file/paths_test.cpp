#include "webplugin/core/file/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "webplugin/core/msg/status.h"

namespace {

class FileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/gtwpathsXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    std::string dir;
};

TEST(Paths, AbsolutePaths) {
    struct {
        const char* path;
        bool abs;
    } rows[] = {
        {"/x", true},         {"/", true},    {"//server/share", true},
        {"\\\\server", true}, {"C:/x", true}, {"c:\\x", true},
        {"NUL", true},        {"CON", true},  {"nul", false},
        {"C:", false},        {"C:x", false}, {"x/y", false},
        {"", false},          {"\\x", false},
    };
    for (auto& r : rows)
        EXPECT_EQ(gtw_isabspath(r.path, -1), r.abs) << r.path;
    EXPECT_TRUE(gtw_isabspath("NULL", 3));
}

TEST(Paths, BaseName) {
    EXPECT_STREQ(gtw_basename("a/b\\c"), "c");
    EXPECT_STREQ(gtw_basename("a\\b/c"), "c");
    EXPECT_STREQ(gtw_basename("abc"), "abc");
    EXPECT_STREQ(gtw_basename("/usr/bin/prog"), "prog");
    EXPECT_STREQ(gtw_basename(""), "");
}

TEST(Paths, Utf8Check) {
    struct {
        std::vector<unsigned char> bytes;
        bool valid, ascii;
    } rows[] = {
        {{'a', 'b'}, true, true},
        {{0xC3, 0xA9}, true, false},
        {{0xC3}, false, false},
        {{0xE2, 0x82, 0xAC}, true, false},
        {{0xF0, 0x9F, 0x98, 0x80}, true, false},
        {{0x80}, false, false},
        {{0xC0, 0xAF}, false, false},              // overlong "/"
        {{0xE0, 0x80, 0xAF}, false, false},        // overlong "/"
        {{0xED, 0xA0, 0x80}, false, false},        // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false, false},  // above U+10FFFF
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, false, false},
        {{0xFE}, false, false},
        {{'a', 0, 0xFF}, true, true},  // a NUL ends the text
    };
    for (auto& r : rows) {
        bool ascii = false;
        EXPECT_EQ(
            gtw_validate_utf8_buffer(r.bytes.data(), static_cast<int>(r.bytes.size()), &ascii),
            r.valid);
        if (r.valid) {
            EXPECT_EQ(ascii, r.ascii);
        }
    }
    bool ascii = false;
    EXPECT_TRUE(gtw_validate_utf8_buffer(nullptr, 0, &ascii));
    EXPECT_TRUE(ascii);
}

TEST(PathsDeathTest, AssertionsAndBadDirectoryTypes) {
    EXPECT_DEATH(gtw_assert_fail("f.cpp", 12, "x > 0"), "Assertion failed at f.cpp:12: x > 0");
}

TEST_F(FileTest, ListingSkipsDotEntries) {
    write("a", "1");
    write("b", "2");
    gtw_dir_listing* l = nullptr;
    ASSERT_EQ(gtw_opendir(dir.c_str(), &l), 0u);
    std::set<std::string> names;
    while (const char* n = gtw_readdir(l))
        names.insert(n);
    gtw_closedir(l);
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(gtw_opendir((dir + "/none").c_str(), &l), GTW_S_NO_RESOURCE);
    EXPECT_EQ(l, nullptr);
    gtw_closedir(nullptr);
}

TEST_F(FileTest, RemoveRenameCopy) {
    std::string a = write("a", "alpha"), b = write("b", "beta");
    EXPECT_NE(gtw_file_rename(a.c_str(), b.c_str()), 0u);  // target exists
    EXPECT_EQ(gtw_file_copy(a.c_str(), b.c_str()), 0u);    // replaces
    std::ifstream in(b);
    std::string s;
    in >> s;
    EXPECT_EQ(s, "alpha");
    std::string c = dir + "/c";
    EXPECT_EQ(gtw_file_rename(a.c_str(), c.c_str()), 0u);
    EXPECT_FALSE(gtw_file_exists(a.c_str()));
    EXPECT_TRUE(gtw_file_exists(c.c_str()));
    std::string sub = dir + "/sub";
    EXPECT_EQ(gtw_create_directory(sub.c_str(), nullptr), 0u);
    EXPECT_EQ(gtw_create_directory(sub.c_str(), nullptr), 0u);
    EXPECT_TRUE(gtw_directory_exists(sub.c_str()));
    EXPECT_FALSE(gtw_directory_exists(c.c_str()));
    int err = 0;
    EXPECT_EQ(gtw_create_directory((dir + "/x/y").c_str(), &err), GTW_S_NO_RESOURCE);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(gtw_file_remove(sub.c_str()), 0u);
    EXPECT_EQ(gtw_file_remove(c.c_str()), 0u);
    EXPECT_EQ(gtw_file_remove(c.c_str()), GTW_S_NO_RESOURCE);
}

TEST_F(FileTest, PropertiesAndTemporaryFiles) {
    std::string a = write("a", "x");
    gtw_file_properties p{};
    ASSERT_EQ(gtw_get_file_properties(a.c_str(), &p), 0u);
    p.mode = (p.mode & ~07777) | 0640;
    ASSERT_EQ(gtw_set_file_properties(a.c_str(), &p), 0u);
    gtw_file_properties q{};
    gtw_get_file_properties(a.c_str(), &q);
    EXPECT_EQ(q.mode & 07777, 0640);
    EXPECT_EQ(gtw_get_file_properties((dir + "/none").c_str(), &q), GTW_S_SYS_FAILED);

    std::string t1 = dir + "/tmpXXXXXX", t2 = t1;
    ASSERT_NE(gtw_mktemp(t1.data()), nullptr);
    ASSERT_NE(gtw_mktemp(t2.data()), nullptr);
    EXPECT_NE(t1, t2);
    struct stat st;
    ASSERT_EQ(stat(t1.c_str(), &st), 0);  // made at once, private
    EXPECT_EQ(st.st_mode & 077, 0u);
    std::string bad = dir + "/noX";
    EXPECT_EQ(gtw_mktemp(bad.data()), nullptr);
}

TEST_F(FileTest, TailGivesTheLastLines) {
    auto tail = [&](const std::string& text, int n) {
        std::string p = write("t", text);
        std::vector<char*> slots(n);
        EXPECT_EQ(gtw_file_tail(p.c_str(), n, slots.data()), 0u);
        std::vector<std::string> out;
        for (char* s : slots) {
            out.push_back(s);
            free(s);
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(tail("1\n2\n3\n4\n5\n", 3), (V{"3", "4", "5"}));
    EXPECT_EQ(tail("1\n2\n", 3), (V{"1", "2", ""}));
    EXPECT_EQ(tail("1\n2\n3\nlast", 2), (V{"3", "last"}));
    EXPECT_EQ(tail("a\n\n\n", 2), (V{"", ""}));
    EXPECT_EQ(tail(std::string(600, 'x') + "\nend\n", 2), (V{std::string(511, 'x'), "end"}));
    std::vector<char*> slots(1);
    EXPECT_EQ(gtw_file_tail((dir + "/none").c_str(), 1, slots.data()), GTW_S_FILE_OPEN);
    free(slots[0]);
}

TEST_F(FileTest, ReadLineGrowsAndEndsWithNull) {
    std::string p = write("r", std::string(250, 'y') + "\nshort");
    FILE* f = fopen(p.c_str(), "r");
    char* buf = nullptr;
    size_t cap = 0, len = 0;
    ASSERT_EQ(gtw_file_readline(f, &buf, &cap, &len), 0u);
    EXPECT_EQ(len, 251u);
    EXPECT_EQ(std::string(buf, len), std::string(250, 'y') + "\n");
    ASSERT_EQ(gtw_file_readline(f, &buf, &cap, &len), 0u);
    EXPECT_EQ(std::string(buf, len), "short");
    ASSERT_EQ(gtw_file_readline(f, &buf, &cap, &len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(cap, 0u);
    fclose(f);
}

}  // namespace
