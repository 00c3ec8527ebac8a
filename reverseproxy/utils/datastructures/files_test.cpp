// Whole-file reading and the path alias check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "reverseproxy/utils/datastructures/read_in_file.h"
#include "reverseproxy/utils/datastructures/tildewall.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/utils_test_util.h"

using vrwebtest::TempDir;

TEST(ReadInFile, ContentsAndStatuses) {
    TempDir dir;
    unsigned long st = 99;
    char* empty = read_in_file(dir.write("empty", "").c_str(), 1, nullptr, 0, &st);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(empty[0], '\0');
    free_readin_file(empty);

    std::string bytes("a\0b\nc", 5);
    struct stat info {};
    char* data = read_in_file(dir.write("data", bytes).c_str(), 1, &info, 0, &st);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data, 5), bytes);
    EXPECT_EQ(data[5], '\0');
    EXPECT_EQ(info.st_size, 5);
    free_readin_file(data);

    struct Missing {
        std::string path;
        unsigned long status;
    };
    const Missing missing[] = {
        {dir.path + "/none", 0x38CF0428},
        {dir.path + "/data/below", 0x38CF0428},  // a component that is not a directory
        {dir.path, 0x38CF042F},                  // a directory cannot be read as a file
    };
    for (const Missing& m : missing) {
        EXPECT_EQ(read_in_file(m.path.c_str(), 1, nullptr, 0, &st), nullptr) << m.path;
        EXPECT_EQ(st, m.status) << m.path;
    }

    // A trusted size larger than the file: the short read fails and closes the descriptor.
    int fd = open((dir.path + "/data").c_str(), O_RDONLY);
    struct stat claimed {};
    claimed.st_size = 100;
    EXPECT_EQ(read_in_fd(fd, 1, &claimed, 1, &st), nullptr);
    EXPECT_EQ(st, 0x38CF042Fu);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(Tildewall, StrictAndShortTildeTests) {
    struct Case {
        int short_tilde;
        const char* path;
        int alias;
    };
    const Case cases[] = {
        {0, "/docs/PROGRA~1/x.html", 1},
        {0, "/docs/a~b/x", 0},
        {0, "/docs/file.", 1},
        {0, "/docs/a\\b", 1},
        {0, "/LONGNA~12.TXT", 1},
        {0, "/a/~1/x", 0},     // a '~' in the first position
        {0, "/ABCDEFG~1", 0},  // past position 7
        {0, "/A~1 x", 0},      // a space: not a short name
        {0, "/a/b*c", 1},      // a character no name may hold
        {0, "/a/x.h*", 1},
        // Each byte no name may hold, each byte no short name holds, in base and extension.
        {0, "/a/b:c", 1},
        {0, "/a/b<c>.txt", 1},
        {0, "/a/b?c", 1},
        {0, "/a/b|c", 1},
        {0, "/a/b\"c", 1},
        {0, "/a/x.h;", 0},
        {0, "/a/B~1[.x", 0},
        {0, "/a/B~1,2", 0},
        {0, "/a/B~1=2", 0},
        {0, "/a/B~12", 1},
        {0, "/a/..", 1},
        {0, "/a./b", 1},  // a name inside the path ending in '.'
        {1, "/dir./x", 1},
        {0, "/a.b/c.d", 0},
        {0, "/caf\xC3\xA9/x.html", 0},  // bytes beyond ASCII, read byte by byte
        {0, "//a///b/", 0},
        {0, "/", 0},
        {0, "", 0},
        {1, "/ABCDE~1.HTM", 1},
        {1, "/AB~1", 0},
        {1, "/AB~1.HTM", 1},
        {1, "/ABCDEFGHI~1", 0},
        {1, "/ABCDE~", 0},
        {1, "/ABCDE~1.HTML", 0},
        {1, "/docs/file.", 1},
    };
    for (const Case& c : cases) {
        tildewall_init(0, c.short_tilde);
        EXPECT_EQ(tildewall_lcp(c.path), c.alias) << c.short_tilde << " " << c.path;
    }
    tildewall_init(0, 0);
    EXPECT_EQ(tildewall_lcp(nullptr), 0);
    EXPECT_EQ(tildewall_utf8(nullptr), 0);
    EXPECT_EQ(tildewall_utf8("/docs/PROGRA~1/x"), 1);
    EXPECT_EQ(tildewall_utf8("/docs/plain/x"), 0);
    EXPECT_EQ(tildewall_utf8("/docs/\xFF\xFE"), 1);  // not UTF-8: cannot be converted
}
