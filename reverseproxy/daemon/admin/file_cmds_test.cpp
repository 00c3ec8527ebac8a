// file cat and file delete over an install root of the test's own: segments, limits, offsets
// and prefixes, the text check and the encoding, the places cat may read, and what delete
// answers.
#include "reverseproxy/daemon/admin/file_cmds.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/admin/cmd_test_util.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "webruntime/webcore/base64.h"

namespace {

// Builds a private directory tree for each test and points the process-wide settings at it. The
// path strings are members because vx_cfg holds bare pointers into them, so they must outlive its
// use.
class FileCmds : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = vx_cfg;
        // mkdtemp writes the generated name into its argument, so this has to be a writable array
        // and not a literal.
        char tmpl[] = "/tmp/file_cmds_XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("KS_INSTALL_ROOT", root_.c_str(), 1);
        // The directories must exist before cat runs, since a place that does not resolve is left
        // out. "/outside" is deliberately part of no setting.
        for (const char* d : {"/jdb", "/cfgdb", "/etc", "/log", "/keys", "/outside"}) {
            mkdir((root_ + d).c_str(), 0700);
        }
        jdb_ = root_ + "/jdb";
        cfgdb_ = root_ + "/cfgdb";
        log_ = root_ + "/log/msg.log";
        vx_cfg.server_jctdb_base_path = jdb_.data();
        vx_cfg.server_cfgdb_base_path = cfgdb_.data();
        vx_cfg.logging_server_log = log_.data();
        vx_cfg.vexgard_config_instance_name = const_cast<char*>("default");
        conf_ = root_ + "/etc/vexgardd.conf";
        std::ofstream(conf_) << "[server]\n";
        // Has to precede the registration below, which reads the segment limit from this file. The
        // file has no entry for it, so handler_ works with 1024.
        vx_set_config_file_path(conf_.c_str());
        std::string transfer;
        ASSERT_EQ(cmd_resolve_file_path("x", &transfer, true), 0u);
        // Drops the two characters "/x" that the mapping put after the transfer directory.
        transfer_ = transfer.substr(0, transfer.size() - 2);
        ASSERT_EQ(registerFileCatCmd(&handler_), 0u);
        ASSERT_EQ(registerFileDeleteCmd(&handler_), 0u);
    }
    void TearDown() override {
        // Put back while the strings are still alive, so that vx_cfg does not keep pointers into a
        // destroyed fixture.
        vx_cfg = saved_;
        vx_set_config_file_path(nullptr);
        unsetenv("KS_INSTALL_ROOT");
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void put(const std::string& path, const std::string& data) {
        // The temporary stream is closed at the end of the statement, so the data is in the file
        // before the next command runs.
        std::ofstream(path, std::ios::binary) << data;
    }

    vx_config_settings saved_;
    std::string root_, jdb_, cfgdb_, log_, conf_, transfer_;
    CommandHandler handler_;
};

// The file has 1500 bytes, so the default limit splits it into 1024 and 476, and offset 1500 is
// exactly its end.
TEST_F(FileCmds, SegmentsLimitsOffsetsAndPrefixes) {
    std::string text;
    for (int i = 0; i < 1500; ++i) {
        // A period of 26 does not divide 1024, so a segment taken from a wrong offset would show:
        // the one at 1024 starts with "k", not "a". Offset 20 with five bytes is "uvwxy".
        text += static_cast<char>('a' + i % 26);
    }
    put(jdb_ + "/big.txt", text);
    struct Case {
        const char* line;
        uint32_t status;
        std::string output;  // exact, or the start of a message
    } cases[] = {
        {"file cat [jdb]big.txt 0", 0, text.substr(0, 1024)},
        {"file cat [jdb]big.txt 1024", 0, text.substr(1024)},
        {"file cat [jdb]big.txt 1500", 0x38cfc196, "Unexpected end of file " + jdb_ + "/big.txt"},
        {"file cat [jdb]big.txt 0 -max 10", 0, text.substr(0, 10)},
        {"file cat [jdb]big.txt 0 -max 5000", 0, text.substr(0, 1024)},
        {"file cat [jdb]big.txt 0 -max -3", 0, text.substr(0, 1024)},
        {"file cat [jdb]big.txt 20:d:: -max 5", 0, "d::" + text.substr(20, 5)},
        {"file cat [jdb]big.txt 0 -max 0", 0x38cfc19c, "Invalid argument:\n\tfile cat"},
        {"file cat [jdb]big.txt 0 -max 10x", 0x38cfc19c, "Invalid argument:"},
        {"file cat [jdb]big.txt 20x", 0x38cfc19c, "Invalid argument:"},
        {"file cat [jdb]none.txt 0", 0x38ad52f0, "NTXKQ0752E"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run(handler_, c.line, &out), c.status) << c.line << ": " << out.substr(0, 80);
        if (c.status == 0) {
            // A segment must match to the last byte. Messages are compared only by their start, as
            // they go on with details such as the error number.
            EXPECT_EQ(out, c.output) << c.line;
        } else {
            EXPECT_EQ(out.substr(0, c.output.size()), c.output) << c.line;
        }
    }
}

TEST_F(FileCmds, OnlyAsciiTextGoesOutPlainAndTheEncodingRebuildsAnyFile) {
    std::string binary;
    for (int i = 0; i < 2500; ++i) {
        // 131 is odd, so 256 steps run through every byte value, NUL and the high ones included.
        // The very first byte is 7, a control character that plain text may not hold.
        binary += static_cast<char>((i * 131 + 7) % 256);
    }
    put(transfer_ + "/bin.dat", binary);
    // One file per reason for refusal: this one has a byte above 0x7f, the next a control
    // character between two letters.
    put(transfer_ + "/latin.txt", "caf\xe9\n");
    put(transfer_ + "/ctl.txt", "a\x01z");
    std::string out;
    EXPECT_EQ(run(handler_, "file cat bin.dat 0", &out), 0x3898318au);
    EXPECT_EQ(out.substr(0, 10), "NTXAD0394W");
    EXPECT_EQ(run(handler_, "file cat latin.txt 0", &out), 0x3898318au);
    EXPECT_EQ(run(handler_, "file cat ctl.txt 0", &out), 0x3898318au);
    // The synchronisation's walk: "d::" and base64 segments at increasing offsets until the
    // end-of-file text.
    std::string rebuilt;
    // The step equals the default limit in raw bytes. The 2500 bytes arrive as 1024, 1024 and 452,
    // and the request at 3072 gets the end-of-file answer that leaves the loop.
    for (int offset = 0;; offset += 1024) {
        std::string line = "file cat bin.dat " + std::to_string(offset) + ":d:: -encode";
        uint32_t status = run(handler_, line.c_str(), &out);
        if (status != 0) {
            EXPECT_EQ(status, 0x38cfc196u);
            EXPECT_NE(out.find("Unexpected end of file"), std::string::npos) << out;
            break;
        }
        ASSERT_EQ(out.substr(0, 3), "d::");
        unsigned char* raw = nullptr;
        uint32_t n = 0;
        // Decoding starts after the three characters of the "d::" prefix, which is sent outside
        // the base64 text.
        base64_std_decode(out.data() + 3, static_cast<uint32_t>(out.size() - 3), &raw, &n);
        ASSERT_NE(raw, nullptr);
        rebuilt.append(reinterpret_cast<char*>(raw), n);
        free(raw);
        // Stops the walk if the end-of-file answer never comes, which would otherwise loop
        // forever.
        ASSERT_LT(offset, 10000);
    }
    EXPECT_EQ(rebuilt, binary);
}

// Checks both sides of the path rules: names that reach a permitted place by mapping or as an
// absolute path, and names that leave it by dots, links or a key suffix.
TEST_F(FileCmds, CatReadsOnlyItsPlaces) {
    // The files share one content, so the word "text" in an answer shows that something was read.
    // The key files lie in the configuration directory, a permitted place, so only their suffix
    // can get them refused.
    for (const std::string& f : {jdb_ + "/j.txt", cfgdb_ + "/c.txt", transfer_ + "/t.txt",
                                 log_, conf_, root_ + "/outside/o.txt", root_ + "/etc/k.kdb",
                                 root_ + "/etc/k.sth", root_ + "/keys/k.txt"}) {
        put(f, "text\n");
    }
    ASSERT_EQ(symlink((root_ + "/outside/o.txt").c_str(), (transfer_ + "/out.txt").c_str()), 0);
    // The target is an ordinary file, so the refusal comes from the link as last component. The
    // link below is a directory instead: "sub/o.txt" ends in a real file, and only resolving its
    // directory shows that it lies outside.
    ASSERT_EQ(symlink((root_ + "/outside/o.txt").c_str(), (root_ + "/log/out.log").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/outside").c_str(), (root_ + "/log/sub").c_str()), 0);
    struct Case {
        std::string name;
        bool read;
    } cases[] = {
        {"[jdb]j.txt", true},
        {"[cfgdb]c.txt", true},
        {"t.txt", true},
        // A prefixed name not in its base is looked for in the transfer directory.
        {"[jdb]t.txt", true},
        {log_, true},
        {conf_, true},
        {"../../etc/shadow", false},
        {"[jdb]../x", false},
        {"/etc/passwd", false},
        {root_ + "/outside/o.txt", false},
        {root_ + "/log/../outside/o.txt", false},
        {root_ + "/log/./msg.log", false},
        {root_ + "/log/sub/o.txt", false},
        {root_ + "/log/out.log", false},
        {"out.txt", false},
        {root_ + "/etc/k.kdb", false},
        {root_ + "/etc/k.sth", false},
        {"[jdb]k.KDB", false},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string line = "file cat \"" + c.name + "\" 0";
        uint32_t status = run(handler_, line.c_str(), &out);
        if (c.read) {
            EXPECT_EQ(status, 0u) << c.name << ": " << out;
            EXPECT_EQ(out, "text\n") << c.name;
        } else {
            // The file of the last case, "[jdb]k.KDB", is never created: the name alone is
            // refused, before any open, and in upper case.
            EXPECT_EQ(status, 0x3898341au) << c.name << ": " << out;
            EXPECT_EQ(out.find("text"), std::string::npos) << c.name;
        }
    }
}

// The user registry (password hashes, sealed seeds and credentials) and the obfuscation key sit
// beside the configuration file, in a place cat reads: cat refuses them under any name that
// reaches them, while the other files there stay readable.
TEST_F(FileCmds, CatRefusesTheRegistryAndTheObfuscationKey) {
    const std::string registry = root_ + "/etc/ks-registry.conf";
    const std::string moved = root_ + "/log/users.conf";
    const std::string key = root_ + "/etc/obfuscation.hex";
    for (const std::string& f : {registry, moved, key, root_ + "/etc/ks-policy.conf"}) {
        put(f, "text\n");
    }
    // A hard link and not a symbolic one, because a symbolic link would be refused for being a
    // link and the comparison of device and inode would not be tested.
    ASSERT_EQ(link(registry.c_str(), (transfer_ + "/copy.txt").c_str()), 0);
    struct Case {
        // The same two files swap roles with this setting: by default the file in etc is refused
        // and the moved one readable, and with the setting it is the other way round. This shows
        // that the check follows the configured path, not a fixed name.
        const char* registry_setting;  // [ksira] registry-file; null: the default
        std::string name;
        bool read;
    } cases[] = {
        {nullptr, registry, false},
        {nullptr, root_ + "/etc/ks-policy.conf", true},
        // A second name of the same file.
        {nullptr, "copy.txt", false},
        {nullptr, moved, true},
        {moved.c_str(), moved, false},
        {moved.c_str(), registry, true},
        {nullptr, key, false},
    };
    // Stays set for the whole table, so the key is known as a secret in each row.
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key.c_str(), 1);
    for (const Case& c : cases) {
        if (c.registry_setting != nullptr) {
            setenv("KS_KSIRA_REGISTRY_FILE", c.registry_setting, 1);
        } else {
            // Needed for each row without a setting, or the last one would still run with the
            // registry path of the row before it.
            unsetenv("KS_KSIRA_REGISTRY_FILE");
        }
        std::string out;
        std::string line = "file cat \"" + c.name + "\" 0";
        uint32_t status = run(handler_, line.c_str(), &out);
        if (c.read) {
            EXPECT_EQ(status, 0u) << c.name << ": " << out;
        } else {
            EXPECT_EQ(status, 0x3898341au) << c.name << ": " << out;
            EXPECT_EQ(out.find("text"), std::string::npos) << c.name;
        }
    }
    // The environment belongs to the process, so values left behind would reach the tests that run
    // later.
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
}

TEST_F(FileCmds, DeleteActsInTheBasesAndTheTransferDirectoryAndReportsFailures) {
    put(jdb_ + "/gone.txt", "x");
    put(transfer_ + "/t.txt", "x");
    // The log lies in a place cat may read but delete may not touch, so it must exist for the last
    // check to mean something.
    put(log_, "x");
    // A directory is the failure that is not a missing file: unlink refuses it, so the status is
    // kNotDeleted and not 0.
    mkdir((transfer_ + "/dir").c_str(), 0700);
    struct Case {
        std::string name;
        uint32_t status;
        const char* output;  // start
    } cases[] = {
        {"[jdb]gone.txt", 0, ""},
        {"t.txt", 0, ""},
        // Not there: counted as removed, and said.
        {"missing.txt", 0, "NTXCF0491E"},
        {"dir", 0x389d51eb, "NTXCF0491E"},
        {log_, 0x3898341a, "NTXAD1050E"},
        {"../x", 0x3898341a, "NTXAD1050E"},
        {"[cfgdb]../../log/msg.log", 0x3898341a, "NTXAD1050E"},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string line = "file delete \"" + c.name + "\"";
        EXPECT_EQ(run(handler_, line.c_str(), &out), c.status) << c.name << ": " << out;
        // Only as many characters as the row gives are compared, so an empty string says nothing
        // about the output.
        EXPECT_EQ(out.substr(0, strlen(c.output)), c.output) << c.name;
    }
    struct stat st{};
    // The directory tree is looked at as well, since a status of 0 is also the answer for a file
    // that was not there.
    EXPECT_NE(stat((jdb_ + "/gone.txt").c_str(), &st), 0);
    EXPECT_NE(stat((transfer_ + "/t.txt").c_str(), &st), 0);
    EXPECT_EQ(stat(log_.c_str(), &st), 0);
}

// Each configuration needs a handler of its own, because the limit is fixed at registration and
// handler_ keeps the one it got in SetUp.
TEST_F(FileCmds, TheSegmentLimitComesFromTheConfiguration) {
    std::ofstream(conf_) << "[server]\nmax-file-cat-command-length = 100\n";
    CommandHandler handler;
    ASSERT_EQ(registerFileCatCmd(&handler), 0u);
    put(transfer_ + "/f.txt", std::string(300, 'q'));
    std::string out;
    EXPECT_EQ(run(handler, "file cat f.txt 0", &out), 0u);
    EXPECT_EQ(out.size(), 100u);
    // The option 200 is cut to the configured 100, but only 50 of the 300 bytes are left after
    // offset 250, so the file decides the size.
    EXPECT_EQ(run(handler, "file cat f.txt 250 -max 200", &out), 0u);
    EXPECT_EQ(out.size(), 50u);
    // No positive number: the default.
    put(transfer_ + "/f.txt", std::string(3000, 'q'));
    std::ofstream(conf_) << "[server]\nmax-file-cat-command-length = 0\n";
    CommandHandler zero;
    ASSERT_EQ(registerFileCatCmd(&zero), 0u);
    EXPECT_EQ(run(zero, "file cat f.txt 0", &out), 0u);
    EXPECT_EQ(out.size(), 1024u);
}

// Needs no fixture, since parsing the word touches neither files nor settings. A negative word
// such as "-5" is accepted at this level; the command then fails when it seeks. "99999999999" is
// over the 32-bit range, and ":d::" has no digits before its colon.
TEST(FileCatOffset, Words) {
    struct Case {
        const char* word;
        bool ok;
        int32_t offset;
        const char* prefix;
    } cases[] = {
        {"0", true, 0, ""},          {"20:d::", true, 20, "d::"}, {"7:", true, 7, ""},
        {"20x", false, 0, ""},       {"", false, 0, ""},          {":d::", false, 0, ""},
        {"-5", true, -5, ""},        {"99999999999", false, 0, ""},
    };
    for (const Case& c : cases) {
        int32_t offset = 0;
        std::string prefix;
        EXPECT_EQ(file_cat_offset(c.word, &offset, &prefix), c.ok) << c.word;
        // On failure the function leaves both outputs as they were, so they are compared only for
        // accepted words.
        if (c.ok) {
            EXPECT_EQ(offset, c.offset) << c.word;
            EXPECT_EQ(prefix, c.prefix) << c.word;
        }
    }
}

}  // namespace
