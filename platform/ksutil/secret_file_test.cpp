#include "platform/ksutil/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Password files as an installation leaves them: only a regular file of this user that
// nobody else may use gives its first line; the refusal names the file, never its text.
TEST(KsSecretFile, OnlyAnOwnerOnlyRegularFileGivesItsFirstLine) {
    char tmpl[] = "/tmp/ks_secret_file_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const fs::path dir = tmpl;
    struct Case {
        const char* name;
        const char* text;
        mode_t mode;
        bool link;  // a symbolic link to an owner-only file
        bool ok;
        const char* secret;
    } cases[] = {
        {"owner only", "pw-1\nsecond line\n", 0600, false, true, "pw-1"},
        {"read-only, CRLF", "pw-2\r\n", 0400, false, true, "pw-2"},
        {"no line end", "pw-3", 0600, false, true, "pw-3"},
        {"group may read", "pw-4\n", 0640, false, false, ""},
        {"others may read", "pw-5\n", 0604, false, false, ""},
        {"group may write", "pw-6\n", 0620, false, false, ""},
        {"symbolic link", "pw-7\n", 0600, true, false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path file = dir / ("f" + std::to_string(++n));
        std::ofstream(file) << c.text;
        ASSERT_EQ(0, chmod(file.c_str(), c.mode));
        fs::path named = file;
        if (c.link) {
            named = dir / ("l" + std::to_string(n));
            fs::create_symlink(file, named);
        }
        std::string secret = "left", error;
        EXPECT_EQ(c.ok, ks_read_secret_file(named, &secret, &error)) << c.name;
        if (c.ok) {
            EXPECT_EQ(c.secret, secret) << c.name;
        } else {
            EXPECT_NE(std::string::npos, error.find(named.string())) << c.name << ": " << error;
            EXPECT_EQ(std::string::npos, error.find(std::string(c.text, 4))) << c.name;
        }
    }
    std::string secret, error;
    EXPECT_FALSE(ks_read_secret_file(dir / "missing", &secret, &error));
    EXPECT_NE(std::string::npos, error.find("missing")) << error;
    // A FIFO is refused at once, not waited on for a writer.
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    EXPECT_FALSE(ks_read_secret_file(dir / "fifo", &secret, &error));
    EXPECT_NE(std::string::npos, error.find("regular file")) << error;
    fs::remove_all(dir);
}

}  // namespace
