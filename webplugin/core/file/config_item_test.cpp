#include "webplugin/core/file/config_item.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "webplugin/core/file/test_util.h"

using gtwtest::CapturedLog;
using gtwtest::TempDir;

namespace {

TEST(ConfigItemLoad, TypesOfTheTable) {
    TempDir dir;
    std::string p = dir.write("f.conf",
                              "[s]\nname = abc\nnone =\nshort = 70000\nint =  -12x\nlong = 99\n"
                              "b1 = YES\nb2 = True\nb3 = 1\nb4 = on\nb5 = 2\n"
                              "list = a\nlist = b\nlist = c\nother = z\nlist = d\n"
                              "[empty]\n[t]\nx = 1\ny\t=\n");
    char* name = nullptr;
    char* none = nullptr;
    char* missing = reinterpret_cast<char*>(1);
    int16_t sh = 0, keep = 42;
    int32_t in = 0, lo = 0, b[5] = {}, optInt = 5;
    char** list = nullptr;
    char** missingList = nullptr;
    gtwconfig_stanza_table table{}, emptyTable{}, noTable{-1, nullptr, nullptr};
    gtwconfig_item items[] = {
        {GTWCONFIG_STRING, "s", "name", &name, 0},
        {GTWCONFIG_STRING2, "s", "none", &none, 0},
        {GTWCONFIG_STRING, "s", "nothere", &missing, 1},
        {GTWCONFIG_SHORT, "s", "short", &sh, 0},
        {GTWCONFIG_SHORT_KEEP, "s", "nothere", &keep, 1},
        {GTWCONFIG_INT, "s", "int", &in, 0},
        {GTWCONFIG_LONG, "s", "long", &lo, 0},
        {GTWCONFIG_BOOL, "s", "b1", &b[0], 0},
        {GTWCONFIG_BOOL, "s", "b2", &b[1], 0},
        {GTWCONFIG_BOOL, "s", "b3", &b[2], 0},
        {GTWCONFIG_BOOL, "s", "b4", &b[3], 0},
        {GTWCONFIG_BOOL, "s", "b5", &b[4], 0},
        {GTWCONFIG_INT, "s", "nothere", &optInt, 1},
        {GTWCONFIG_STRING_LIST, "s", "list", &list, 0},
        {GTWCONFIG_STRING_LIST, "s", "nothere", &missingList, 1},
        {GTWCONFIG_STANZA, "t", nullptr, &table, 0},
        {GTWCONFIG_STANZA, "empty", nullptr, &emptyTable, 0},
        {GTWCONFIG_STANZA, "absent", nullptr, &noTable, 0},
    };
    ASSERT_EQ(gtwconfig_item_load(p.c_str(), items, sizeof items / sizeof items[0]), 1);
    EXPECT_STREQ(name, "abc");
    EXPECT_STREQ(none, "");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(sh, static_cast<int16_t>(70000));
    EXPECT_EQ(keep, 42);
    EXPECT_EQ(in, -12);
    EXPECT_EQ(lo, 99);
    EXPECT_EQ(std::vector<int32_t>(b, b + 5), (std::vector<int32_t>{1, 1, 1, 0, 0}));
    EXPECT_EQ(optInt, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "b");
    EXPECT_STREQ(list[2], "c");
    EXPECT_EQ(list[3], nullptr);
    ASSERT_NE(missingList, nullptr);
    EXPECT_EQ(missingList[0], nullptr);
    ASSERT_EQ(table.count, 2);
    EXPECT_STREQ(table.entries[0].key, "x");
    EXPECT_STREQ(table.entries[0].value, "1");
    EXPECT_STREQ(table.entries[1].value, "");
    EXPECT_EQ(table.entries[1].valueLen, 0);
    EXPECT_EQ(table.fill, table.entries + 2);
    EXPECT_EQ(emptyTable.count, 0);
    EXPECT_EQ(noTable.count, -1);  // a missing stanza leaves the table alone
    for (int i = 0; i < table.count; ++i) {
        std::free(table.entries[i].key);
        std::free(table.entries[i].value);
    }
    std::free(table.entries);
    for (char** l = list; *l; ++l) {
        std::free(*l);
    }
    std::free(list);
    std::free(missingList);
    std::free(name);
    std::free(none);
}

TEST(ConfigItemLoad, RequiredMissingStopsTheLoad) {
    TempDir dir;
    CapturedLog log;
    std::string p = dir.write("f.conf", "[s]\na = 1\nc = 3\n");
    int32_t a = 0, b = 7, c = 7;
    gtwconfig_item items[] = {
        {GTWCONFIG_INT, "s", "a", &a, 0},
        {GTWCONFIG_INT, "s", "b", &b, 0},
        {GTWCONFIG_INT, "s", "c", &c, 0},
    };
    EXPECT_EQ(gtwconfig_item_load(p.c_str(), items, 3), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(c, 7);
    EXPECT_TRUE(log.has(0x35F020D3));
    EXPECT_EQ(gtwconfig_item_load(dir.file("none").c_str(), items, 3), 0);
    EXPECT_TRUE(log.has(0x35F020C1));
    EXPECT_NE(log.all().find("could not be opened: error: The configuration file could not be "
                             "opened. (error code: 0x35f020c0)"),
              std::string::npos)
        << log.all();
}

struct OptCase {
    std::vector<const char*> args;
    const char* expected;  // option characters and arguments as scanned
    int endIndex;
};

TEST(GtwGetopt, CasesOfTheScanner) {
    const OptCase cases[] = {
        {{"prog", "-a", "-bvalue"}, "a b=value ", 3},
        {{"prog", "-ab", "x"}, "a b=x ", 3},
        {{"prog", "-b"}, "", 2},
        {{"prog", "-xa"}, "? ", 2},
        {{"prog", "-", "-a"}, "", 1},
        {{"prog", "file", "-a"}, "", 1},
        {{"prog", "--", "-a"}, "", 2},
        {{"prog", "-a", "-:"}, "a ? ", 3},
    };
    CapturedLog log;
    for (const auto& c : cases) {
        gtw_getopt_reset();
        std::vector<char*> argv;
        for (const char* a : c.args) {
            argv.push_back(const_cast<char*>(a));
        }
        std::string out;
        int ch;
        while ((ch = gtw_getopt(static_cast<int>(argv.size()), argv.data(), "ab:")) != -1) {
            out += static_cast<char>(ch);
            if (ch == 'b') {
                out += std::string("=") + gtw_optarg;
            }
            out += ' ';
        }
        EXPECT_EQ(out, c.expected) << c.args[1];
        EXPECT_EQ(gtw_optind, c.endIndex) << c.args[1];
    }
    gtw_getopt_reset();
}

}  // namespace
