/*
 * Tests the item loader and the configuration interface built on it against real stanza files. The
 * fixture gives a test its own temporary file, which the test fills through write and then loads
 * by path. Messages are checked by capturing standard error, and values that end the process are
 * loaded in a child process by death tests. Strings and arrays that the loader returns are
 * released with free, as other callers must do.
 */
#include "webruntime/webcore/config_item.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ksz/ksz.h"
#include "platform/ksz/secret.h"
#include "webruntime/webcore/config_iface.h"

namespace {

// Owns one temporary file for the length of a test. write replaces the whole content, so a test
// can call it again with another text.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // chose.
        char tmpl[] = "/tmp/config_item_testXXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the name is needed from here on: write and the loader open the file by path.
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override { unlink(path_.c_str()); }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string path_;
};

// Entries picked for the edges of the types: small is beyond 16 bits, big and huge are beyond 32,
// and empty has no value. The run of "a" entries is broken by "b", and so is the run of "x" by "y"
// in the last stanza, to show where a multi-value read stops.
const char* kConfig =
    "[server]\n"
    "name = web1\n"
    "port = 8443\n"
    "small = 70000\n"
    "negative = -5\n"
    "spaced =  12\n"
    "big = 9000000000\n"
    "on = Yes\n"
    "off = disable\n"
    "flag = ENABLE\n"
    "one = 1\n"
    "empty =\n"
    "a = 1\n"
    "a = 2\n"
    "b = 3\n"
    "a = 4\n"
    "huge = 99999999999\n"
    "password = s3cret # not a comment for the admin reader? it is\n"
    "[empty]\n"
    "[failover:www1]\n"
    "x = 1\n"
    "x = 2\n"
    "x = 3\n"
    "y = 0\n"
    "x = 4\n";

}  // namespace

// Loads one item of nearly every type in a single call. The start values differ from the expected
// ones, such as off = true, so a destination that was not written would show.
TEST_F(ConfigFile, EveryKindLoads) {
    write(kConfig);
    char* name = nullptr;
    int32_t port = 0;
    int16_t small = 0;
    int32_t negative = 0;
    int32_t spaced = 0;
    int64_t big = 0;
    bool on = false;
    bool off = true;
    int32_t flag = 0;
    int32_t one = 0;
    char** multi = nullptr;
    int32_t huge = 0;
    // The marker in reserved must come back unchanged, as the loader sets only the other three
    // members.
    config_stanza_entries failover{reinterpret_cast<void*>(0x1234), 0, nullptr, nullptr};
    config_stanza_entries empty{};
    char* password = nullptr;
    ZUTF8String zname("old");
    config_item items[] = {
        {CONFIG_ITEM_ZUTF8, "server", "name", &zname, 0, 0},
        {CONFIG_ITEM_STRING, "server", "name", &name, 0, 0},
        {CONFIG_ITEM_INT32, "server", "port", &port, 0, 0},
        {CONFIG_ITEM_INT16, "server", "small", &small, 0, 0},
        {CONFIG_ITEM_INT32_ALT, "server", "negative", &negative, 0, 0},
        {CONFIG_ITEM_INT32, "server", "spaced", &spaced, 0, 0},
        {CONFIG_ITEM_INT64, "server", "big", &big, 0, 0},
        {CONFIG_ITEM_BOOL, "server", "on", &on, 0, 0},
        {CONFIG_ITEM_BOOL, "server", "off", &off, 0, 0},
        {CONFIG_ITEM_BOOL_INT, "server", "flag", &flag, 0, 0},
        {CONFIG_ITEM_BOOL_INT, "server", "one", &one, 0, 0},
        {CONFIG_ITEM_MULTI, "server", "a", &multi, 0, 0},
        {CONFIG_ITEM_INT32, "server", "huge", &huge, 0, 0},
        {CONFIG_ITEM_STANZA, "failover:www1", nullptr, &failover, 0, 0},
        {CONFIG_ITEM_STANZA, "empty", nullptr, &empty, 0, 0},
        {CONFIG_ITEM_ADMIN_STRING, "server", "password", &password, 0, 0},
    };
    ASSERT_TRUE(config_item_load(path_.c_str(), items, sizeof items / sizeof items[0]));
    EXPECT_STREQ(name, "web1");
    EXPECT_STREQ(zname.getChars(), "web1");
    EXPECT_EQ(port, 8443);
    // 70000 is 0x11170, so the low 16 bits are 0x1170, or 4464.
    EXPECT_EQ(small, static_cast<int16_t>(70000 & 0xFFFF));
    EXPECT_EQ(negative, -5);
    // Two blanks stand before 12 in the file; they must not make the number unusable.
    EXPECT_EQ(spaced, 12);
    EXPECT_EQ(big, 9000000000LL);
    EXPECT_TRUE(on);
    EXPECT_FALSE(off);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(one, 1);
    ASSERT_NE(multi, nullptr);
    EXPECT_STREQ(multi[0], "1");
    EXPECT_STREQ(multi[1], "2");
    // The last "a" follows "b" and is therefore not part of the run.
    EXPECT_EQ(multi[2], nullptr);
    EXPECT_EQ(huge, INT32_MAX);  // clamped
    EXPECT_EQ(failover.reserved, reinterpret_cast<void*>(0x1234));
    // Unlike the multi-value read, a stanza load takes entries of every name in file order, so
    // index 3 is "y" and the "x" after it is still there.
    ASSERT_EQ(failover.count, 5u);
    EXPECT_STREQ(failover.entries[3].name, "y");
    EXPECT_STREQ(failover.entries[3].value, "0");
    EXPECT_EQ(failover.entries[3].name_length, 1u);
    // All five entries were filled, so end lies exactly count entries past the start.
    EXPECT_EQ(failover.end, failover.entries + 5);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.entries, nullptr);
    // The text from "#" on is dropped for this type as well.
    EXPECT_STREQ(password, "s3cret");
    free(name);
    for (char** p = multi; *p != nullptr; ++p) {
        free(*p);
    }
    free(multi);
    // The names and values are separate allocations; free them before the array that points to
    // them.
    for (uint32_t i = 0; i < failover.count; ++i) {
        free(failover.entries[i].name);
        free(failover.entries[i].value);
    }
    free(failover.entries);
    free(password);
}

// Covers the optional and keep flags, then required items, then the administration item alone, and
// last a file that cannot be opened.
TEST_F(ConfigFile, MissingItems) {
    write(kConfig);
    int32_t reset = 77;
    int32_t kept = 77;
    // A pointer that is not null, so that the reset to null can be seen. It is never followed.
    char* text = reinterpret_cast<char*>(1);
    char** multi = nullptr;
    config_stanza_entries untouched{nullptr, 42, nullptr, nullptr};
    ZUTF8String zreset("old");
    ZUTF8String zkept("old");
    config_item optional[] = {
        {CONFIG_ITEM_ZUTF8, "server", "nothing", &zreset, 1, 0},
        {CONFIG_ITEM_ZUTF8, "server", "nothing", &zkept, 1, 1},
        {CONFIG_ITEM_INT32, "server", "nothing", &reset, 1, 0},
        {CONFIG_ITEM_INT32, "server", "nothing", &kept, 1, 1},
        {CONFIG_ITEM_STRING, "server", "empty", &text, 1, 0},  // an empty value is missing
        {CONFIG_ITEM_MULTI, "nostanza", "a", &multi, 1, 0},
        {CONFIG_ITEM_STANZA, "nostanza", nullptr, &untouched, 1, 0},
    };
    EXPECT_TRUE(config_item_load(path_.c_str(), optional, 7));
    EXPECT_TRUE(zreset.isEmpty());
    EXPECT_STREQ(zkept.getChars(), "old");
    EXPECT_EQ(reset, 0);
    EXPECT_EQ(kept, 77);
    EXPECT_EQ(text, nullptr);
    // Even with the whole stanza missing the caller gets an array to free, holding just the
    // terminator.
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi[0], nullptr);
    free(multi);
    // The stanza item has keep = 0, yet a missing stanza leaves its record alone.
    EXPECT_EQ(untouched.count, 42u);

    // A required item is missing: every miss is reported, and no admin value is read.
    char* password = reinterpret_cast<char*>(1);
    int32_t port = 0;
    config_item required[] = {
        {CONFIG_ITEM_INT32, "server", "nothing", &reset, 0, 0},
        {CONFIG_ITEM_STANZA, "nostanza", nullptr, &untouched, 0, 0},
        {CONFIG_ITEM_INT32, "server", "port", &port, 0, 0},
        {CONFIG_ITEM_ADMIN_STRING, "server", "password", &password, 0, 0},
    };
    // Two of the four items are missing. Both must be named in the output, which shows that the
    // loader goes on after the first.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(config_item_load(path_.c_str(), required, 4));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NTXKQ0156E   Configuration item missing (server, nothing)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("NTXKQ0155E   Configuration stanza missing (nostanza)"), std::string::npos);
    // port comes after both misses in the table and is still filled.
    EXPECT_EQ(port, 8443);
    // The first pass failed, so the second one did not run and the start value is still there.
    EXPECT_EQ(password, reinterpret_cast<char*>(1));

    // With no other item in the table the first pass succeeds, so this miss is found by the
    // administration read itself.
    config_item admin_missing[] = {{CONFIG_ITEM_ADMIN_STRING, "server", "nope", &password, 0, 0}};
    EXPECT_FALSE(config_item_load(path_.c_str(), admin_missing, 1));
    config_item admin_optional[] = {{CONFIG_ITEM_ADMIN_STRING, "server", "nope", &password, 1, 0}};
    EXPECT_TRUE(config_item_load(path_.c_str(), admin_optional, 1));
    // Optional without keep: the old pointer is replaced by null.
    EXPECT_EQ(password, nullptr);

    testing::internal::CaptureStderr();
    // The item is optional, but that excuses a missing entry, not a file that cannot be opened.
    // The 2 in the message is ENOENT.
    EXPECT_FALSE(config_item_load("/nonexistent/file.conf", optional, 1));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("NTXKQ0154E   Could not open configuration file (/nonexistent/file.conf, 2)"),
        std::string::npos)
        << err;
}

TEST_F(ConfigFile, ObfuscatedAdminValueLoadsAsPlainText) {
    std::string key = path_ + ".key";
    std::ofstream(key) << std::string(64, 'c') << "\n";
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key.c_str(), 1);
    std::string stored;
    ASSERT_TRUE(ks_obfuscate_value("bind s3cret", &stored));
    // One stored value and one plain value in the same stanza: the administration read has to
    // return both as plain text.
    write("[ldap]\nbind-pwd = " + stored + "\nplain = as is\n");
    char* password = nullptr;
    char* plain = nullptr;
    config_item items[] = {{CONFIG_ITEM_ADMIN_STRING, "ldap", "bind-pwd", &password, 0, 0},
                           {CONFIG_ITEM_ADMIN_STRING, "ldap", "plain", &plain, 0, 0}};
    ASSERT_TRUE(config_item_load(path_.c_str(), items, 2));
    EXPECT_STREQ(password, "bind s3cret");
    EXPECT_STREQ(plain, "as is");
    free(password);
    free(plain);

    // Under another key the value cannot be opened: the load fails and says so (the value is
    // there, not missing), also for an optional item, which must not fall back to unset.
    std::ofstream(key) << std::string(64, 'd') << "\n";
    // The optional flag must make no difference here, so the same checks run with 0 and with 1.
    for (unsigned char optional : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(optional));
        password = nullptr;
        config_item item{CONFIG_ITEM_ADMIN_STRING, "ldap", "bind-pwd", &password, optional, 0};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(config_item_load(path_.c_str(), &item, 1));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("The value of [ldap] bind-pwd cannot be de-obfuscated with the "
                           "configured key"),
                  std::string::npos)
            << err;
        // This is the message for a missing item; it would send the reader looking for an entry
        // that is there.
        EXPECT_EQ(err.find("NTXKQ0156E"), std::string::npos) << err;
        EXPECT_EQ(password, nullptr);
    }
    // The environment belongs to the whole test process, so the setting must not reach the tests
    // that run later.
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    unlink(key.c_str());
}

// Loads the same entry both ways: "a#b" is cut to "a" by the normal load and stays whole in the
// literal one.
TEST_F(ConfigFile, LiteralLoadKeepsHashes) {
    write("[s]\nv = a#b\n");
    char* v = nullptr;
    config_item item{CONFIG_ITEM_STRING, "s", "v", &v, 0, 0};
    ASSERT_TRUE(config_item_load(path_.c_str(), &item, 1));
    EXPECT_STREQ(v, "a");
    // The second load overwrites the pointer, so the first copy is freed before it.
    free(v);
    ASSERT_TRUE(config_item_load_literal(path_.c_str(), &item, 1));
    EXPECT_STREQ(v, "a#b");
    free(v);
}

TEST(ConfigItem, ParseBool) {
    for (const char* yes : {"yes", "Y", "TRUE", "t", "Enable", "1"}) {
        EXPECT_TRUE(config_item_parse_bool(yes)) << yes;
    }
    // Words that are neither yes nor no, such as "rubbish" and "2", give false without ending the
    // process.
    for (const char* no : {"no", "rubbish", "", "0", "2"}) {
        EXPECT_FALSE(config_item_parse_bool(no)) << no;
    }
}

using ConfigFileDeathTest = ConfigFile;

// The texts fail in different ways: an unknown word, letters after the digits, a second number, no
// digits at all, and a value longer than the message shows.
TEST_F(ConfigFileDeathTest, UnusableValuesEndTheProcessWithTheirMessage) {
    write(
        "[s]\nb = maybe\nn = 12abc\nl = 5 6\nw = ---\n"
        "long = " +
        std::string(2000, 'z') + "\n");
    struct {
        uint32_t type;
        const char* key;
        const char* message;
    } cases[] = {
        {CONFIG_ITEM_BOOL, "b", "NTXWA0306E   Error in configuration file: \\[s\\] b = maybe"},
        {CONFIG_ITEM_BOOL_INT, "b", "\\[s\\] b = maybe"},
        {CONFIG_ITEM_INT32, "n", "\\[s\\] n = 12abc"},
        {CONFIG_ITEM_INT16, "n", "\\[s\\] n = 12abc"},
        {CONFIG_ITEM_INT64, "l", "\\[s\\] l = 5 6"},
        {CONFIG_ITEM_INT32, "w", "\\[s\\] w = ---"},
        {CONFIG_ITEM_INT32, "long", "\\[s\\] long = z{1023} \\(line 6 of /tmp/config_item_test.*\\)\n"},
        {CONFIG_ITEM_INT32, "w", "\\[s\\] w = --- \\(line 5 of /tmp/config_item_test[^ ]*\\)"},
        {99, "n", "\\[s\\] n = 12abc"},
    };
    for (auto& c : cases) {
        // Eight aligned bytes are enough for whichever type the case names.
        int64_t dest = 0;
        config_item item{c.type, "s", c.key, &dest, 0, 0};
        // The load runs in a child process, which must exit with status 1 and print the message;
        // the parent goes on to the next case.
        EXPECT_EXIT(config_item_load(path_.c_str(), &item, 1), testing::ExitedWithCode(1),
                    c.message)
            << c.key;
    }
}

// Goes through the function table, as the interface's C callers do, and joins stanza and qualifier
// into "failover:www1".
TEST_F(ConfigFile, AccessInterfaceReadsQualifiedStanzas) {
    write(kConfig);
    const ksw_config_interface_s& cfg = ksw_stanza_config_interface;
    char** values = nullptr;
    ASSERT_TRUE(cfg.load_entry(path_.c_str(), "failover", "www1", "x", &values, 0));
    ASSERT_NE(values, nullptr);
    EXPECT_STREQ(values[0], "1");
    EXPECT_STREQ(values[2], "3");
    EXPECT_EQ(values[3], nullptr);
    cfg.release_entry_data(values);
    // Flag value 1 is not looked at by the stanza-file implementation, so the call succeeds as it
    // does with 0.
    EXPECT_TRUE(cfg.load_entry(path_.c_str(), "failover", "www1", "x", &values, 1));
    cfg.release_entry_data(values);
    // Without the qualifier the name is plain "failover", which the file does not have. values
    // still held the released array and must now be null.
    EXPECT_FALSE(cfg.load_entry(path_.c_str(), "failover", nullptr, "x", &values, 0));
    EXPECT_EQ(values, nullptr);

    ksw_config_pair* pairs = nullptr;
    ASSERT_TRUE(cfg.load_stanza(path_.c_str(), "failover", "www1", &pairs));
    int n = 0;
    for (ksw_config_pair* p = pairs; p->name != nullptr; ++p) {
        ++n;
    }
    // Pairs keep repeated names: x appears four times and y once, and the last pair is the x = 4
    // after y.
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(pairs[4].value, "4");
    cfg.release_stanza_data(pairs);
    // An empty stanza is a success with an array of just the ending pair, which still has to be
    // released.
    ASSERT_TRUE(cfg.load_stanza(path_.c_str(), "empty", nullptr, &pairs));
    EXPECT_EQ(pairs[0].name, nullptr);
    cfg.release_stanza_data(pairs);
    testing::internal::CaptureStderr();
    // A missing stanza is an error with a message, unlike a missing entry, and pairs no longer
    // points at the released array.
    EXPECT_FALSE(cfg.load_stanza(path_.c_str(), "absent", nullptr, &pairs));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("NTXKQ0155E"), std::string::npos);
    EXPECT_EQ(pairs, nullptr);
}
