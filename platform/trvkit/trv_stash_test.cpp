// Stash files: sealed ones written and read back, the masked ones operators bring, and the
// stashes that must not open.
#include "platform/trvkit/trv_stash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/trvkit/trv_ssl.h"
#include "platform/trvkit/trv_test_util.h"

namespace {

const std::string kKeyHex(64, 'a');

std::string masked(const std::string& password) {
    std::string s = "TRVSTH1\n" + std::string(1, static_cast<char>(password.size()));
    for (char c : password) {
        s += static_cast<char>(c ^ 0xA7);
    }
    return s;
}

std::string read_stash(const std::string& file, int* rc) {
    char buffer[TRV_STASH_MAX_PASSWORD + 1] = {};
    *rc = trv_stash_read_file(file.c_str(), buffer);
    return buffer;
}

}  // namespace

TEST(Stash, SealedStashOpensUnderItsKeyOnlyAndHoldsNoClearPassword) {
    trvtest::TempDir dir;
    std::string key = dir.write("seal.key", " " + kKeyHex + "\n");
    std::string stash = dir.path("db.sth");
    const std::string password = "pa55-word-with-" + std::string(200, 'x');
    ASSERT_EQ(trv_stash_write_file(stash.c_str(), password.c_str(), key.c_str()), TRV_OK);
    struct stat st {};
    ASSERT_EQ(stat(stash.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string bytes = trvtest::TempDir::read(stash);
    EXPECT_EQ(bytes.rfind("TRVSTH2\n" + key + "\n{trvsth}", 0), 0u) << bytes;
    EXPECT_EQ(bytes.find("pa55"), std::string::npos);
    int rc = -1;
    EXPECT_EQ(read_stash(stash, &rc), password);
    EXPECT_EQ(rc, TRV_OK);

    // Another key in the named file, or a changed byte of the sealed text, opens nothing.
    dir.write("seal.key", std::string(64, 'b'));
    read_stash(stash, &rc);
    EXPECT_EQ(rc, TRV_ERR_STASH_FILE);
    dir.write("seal.key", kKeyHex);
    std::string changed = bytes;
    changed[changed.size() - 5] ^= 1;
    dir.write("db.sth", changed);
    read_stash(stash, &rc);
    EXPECT_EQ(rc, TRV_ERR_STASH_FILE);
}

// Without a usable key nothing is written, and an existing stash stays as it was.
TEST(Stash, WriterWithoutUsableKeyLeavesTheFileAlone) {
    trvtest::TempDir dir;
    std::string stash = dir.write("db.sth", masked("old"));
    const struct {
        const char* name;
        std::string key_file;
        std::string password;
    } cases[] = {
        {"missing key file", dir.path("none.key"), "pw"},
        {"short key", dir.write("short.key", std::string(62, 'a')), "pw"},
        {"not hexadecimal", dir.write("bad.key", std::string(63, 'a') + "g"), "pw"},
        {"empty password", dir.write("good.key", kKeyHex), ""},
        {"long password", dir.path("good.key"), std::string(256, 'p')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trv_stash_write_file(stash.c_str(), c.password.c_str(), c.key_file.c_str()),
                  TRV_ERR_STASH_FILE)
            << c.name;
        EXPECT_EQ(trvtest::TempDir::read(stash), masked("old")) << c.name;
    }
}

// The masked form of a stash an operator brings still opens; malformed stashes of either form
// do not.
TEST(Stash, ReaderTakesMaskedStashesAndRefusesMalformedOnes) {
    trvtest::TempDir dir;
    std::string key = dir.write("seal.key", kKeyHex);
    std::string sealed = "TRVSTH2\n" + key + "\n{trvsth}";
    const struct {
        const char* name;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"masked", masked("operator-pw"), true},
        {"masked, longer than its length byte", masked("pw") + "x", false},
        {"masked, zero byte", masked(std::string("a\0b", 3)), false},
        {"masked, no password", "TRVSTH1\n" + std::string(1, '\0'), false},
        {"sealed, magic alone", "TRVSTH2\n", false},
        {"sealed, relative key path", "TRVSTH2\nseal.key\n{trvsth}AAAA\n", false},
        {"sealed, no line end", sealed + "AAAA", false},
        {"sealed, empty", sealed + "\n", false},
        {"sealed, missing key file", "TRVSTH2\n" + dir.path("none") + "\n{trvsth}AAAA\n", false},
        // The key file is read no further than its digits.
        {"sealed, endless key file", "TRVSTH2\n/dev/zero\n{trvsth}AAAA\n", false},
        {"unknown magic", "TRVSTH3\n" + masked("pw").substr(8), false},
    };
    for (const auto& c : cases) {
        std::string file = dir.write("case.sth", c.bytes);
        int rc = -1;
        std::string got = read_stash(file, &rc);
        EXPECT_EQ(rc == TRV_OK, c.opens) << c.name;
        if (c.opens) {
            EXPECT_EQ(got, "operator-pw") << c.name;
        }
    }
}
