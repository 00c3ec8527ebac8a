// cfgdb export on one server and import on another, each with its own configuration file and
// obfuscation key, in one install root: what travels, how a sealed value crosses, the carried
// file's chunks, and the archives that change nothing.
#include "reverseproxy/daemon/admin/cfgdb_cmds.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ksz/secret.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "reverseproxy/daemon/admin/cmd_test_util.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/vrw_icc.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& data, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class CfgdbCmds : public ::testing::Test {
  protected:
    // The daemon looks its install directory up once per process (the automatic archives go
    // under it), so every test works in the process's one root, emptied before each.
    static void SetUpTestSuite() {
        VRWICCInitAutoFips(0);
        if (root_.empty()) {
            char tmpl[] = "/tmp/cfgdb_cmds_XXXXXX";
            root_ = mkdtemp(tmpl);
        } else {
            mkdir(root_.c_str(), 0700);  // a repeated run of the suite
        }
        setenv("KS_INSTALL_ROOT", root_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("KS_INSTALL_ROOT");
        std::filesystem::remove_all(root_);
    }
    void SetUp() override {
        saved_ = vx_cfg;
        for (const auto& e : std::filesystem::directory_iterator(root_)) {
            std::filesystem::remove_all(e.path());
        }
        for (const char* d : {"/etc", "/a", "/b"}) {
            mkdir((root_ + d).c_str(), 0700);
        }
        put(root_ + "/a/obf.key", std::string(64, 'a'));
        put(root_ + "/b/obf.key", std::string(64, 'b'));
        put(root_ + "/value.key", "0123456789abcdefFEDCBA98\n");
        vx_cfg.vexgard_config_instance_name = const_cast<char*>("default");
        vx_cfg.meta_info_version = const_cast<char*>("7.0.0");
        vx_cfg.server_cfgdb_base_path = nullptr;
        vx_cfg.server_cfgdb_archive = 1;
    }
    void TearDown() override {
        vx_cfg = saved_;
        vx_set_config_file_path(nullptr);
        unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    }

    // Makes server (a or b) the running one: its configuration file, its obfuscation key, and
    // a handler whose rules come from that file.
    void become(const std::string& server, CommandHandler* handler) {
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (root_ + "/" + server + "/obf.key").c_str(), 1);
        vx_set_config_file_path((root_ + "/" + server + "/vexgardd.conf").c_str());
        ASSERT_EQ(registerCfgdbCmds(handler), 0u);
    }
    static std::string sealed(const std::string& clear) {
        std::string stored;
        EXPECT_TRUE(ks_obfuscate_value(clear, &stored));
        return stored;
    }
    // A's configuration: the rules, a sealed password, an empty value, a repeated entry and a
    // carried file named through an entry.
    void writeA(const char* keyFile) {
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (root_ + "/a/obf.key").c_str(), 1);
        put(root_ + "/a/jmt.conf", jmt_);
        std::string conf =
            "[meta-info]\nversion = 7.0.0\nserver-type = software\n"
            "[server]\n";
        if (keyFile != nullptr) {
            conf += std::string("cfgdb-value-key-file = ") + keyFile + "\n";
        }
        conf += "[junction]\njmt-map = " + root_ +
                "/a/jmt.conf\nhttp-timeout = 7\n"
                "empty-one = \nlist = 1\nlist = 2\nlist = 3\n"
                "[ldap]\nbind-pwd = " +
                sealed("s3cret") +
                "\nhost = a-only\n"
                "[cfg-db-cmd:entries]\njunction = include\nldap::bind-pwd = include\n"
                "[cfg-db-cmd:files]\nfile = cfg(junction::jmt-map)\n";
        put(root_ + "/a/vexgardd.conf", conf);
    }
    void writeB() {
        setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (root_ + "/b/obf.key").c_str(), 1);
        put(root_ + "/b/jmt.conf", "old map\n");
        put(root_ + "/b/vexgardd.conf",
            "[meta-info]\nversion = 7.0.0\n[server]\ncfgdb-value-key-file = " + root_ +
                "/value.key\n[junction]\njmt-map = " + root_ +
                "/b/jmt.conf\nhttp-timeout = 99\nlist = old\nlist = older\n"
                "[ldap]\nhost = b-only\n"
                "[cfg-db-cmd:entries]\njunction = include\nldap::bind-pwd = include\n"
                "[cfg-db-cmd:files]\nfile = cfg(junction::jmt-map)\n",
            0640);
    }
    // The archive A exports into the transfer directory.
    std::string exportFromA(const char* keyFile, uint32_t want = 0) {
        writeA(keyFile);
        CommandHandler a;
        become("a", &a);
        std::string out;
        EXPECT_EQ(run(a, "cfgdb export file path=x.db", &out), want) << out;
        std::string path;
        EXPECT_EQ(cmd_resolve_file_path("x.db", &path, false), 0u);
        return path;
    }
    // The automatic archives of the configuration.
    size_t archives() {
        size_t n = 0;
        if (DIR* d = opendir((root_ + "/etc/archive/default").c_str())) {
            while (dirent* e = readdir(d)) {
                n += std::string(e->d_name).compare(0, 7, "config_") == 0 ? 1 : 0;
            }
            closedir(d);
        }
        return n;
    }

    vx_config_settings saved_;
    static inline std::string root_;
    std::string jmt_ = std::string(1500, 'm') + "\n";
};

TEST_F(CfgdbCmds, SelectedEntriesSealedValueAndFileTravelFromAToB) {
    std::string archive = exportFromA((root_ + "/value.key").c_str());
    std::string text = slurp(archive);
    // The sealed value travels in the archive's transfer form only, never in the clear.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("\nbind-pwd = obfuscated_value::"), std::string::npos) << text;
    EXPECT_EQ(text.find("a-only"), std::string::npos) << "an entry no rule selects";
    // The carried file: base64 of 1024-byte blocks.
    for (auto [n, from, len] : {std::tuple{0, 0, 1024}, std::tuple{1, 1024, 477}}) {
        char* b64 = base64_std_encode(reinterpret_cast<const unsigned char*>(jmt_.data()) + from,
                                      static_cast<uint32_t>(len));
        EXPECT_NE(text.find("\nchunk_" + std::to_string(n) + " = " + b64 + "\n"), std::string::npos)
            << n;
        free(b64);
    }
    struct stat st {};
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    writeB();
    std::string before = slurp(root_ + "/b/vexgardd.conf");
    CommandHandler b;
    become("b", &b);
    std::string out;
    ASSERT_EQ(run(b, "cfgdb import file path=x.db", &out), 0u) << out;
    EXPECT_EQ(out.substr(0, 10), "NTXAD0400I") << out;

    ZStanzaFileProperties got(std::string(root_ + "/b/vexgardd.conf").c_str());
    const char* pwd = got.getProperty("ldap", "bind-pwd");
    ASSERT_NE(pwd, nullptr);
    std::string clear;
    ASSERT_TRUE(ks_is_obfuscated(pwd)) << pwd;
    EXPECT_TRUE(ks_deobfuscate_value(pwd, &clear));
    EXPECT_EQ(clear, "s3cret") << "sealed under B's key";
    EXPECT_STREQ(got.getProperty("junction", "http-timeout"), "7");
    EXPECT_NE(slurp(root_ + "/b/vexgardd.conf").find("\nempty-one =  \n"), std::string::npos)
        << "an empty value arrives as one blank";
    EXPECT_EQ(got.entryValues("junction", "list"), (std::vector<std::string>{"1", "2", "3"}));
    // What the archive does not carry stays.
    EXPECT_STREQ(got.getProperty("junction", "jmt-map"), (root_ + "/a/jmt.conf").c_str());
    EXPECT_STREQ(got.getProperty("ldap", "host"), "b-only");
    EXPECT_STREQ(got.getProperty("meta-info", "version"), "7.0.0");
    EXPECT_EQ(slurp(root_ + "/b/jmt.conf"), jmt_) << "the file at B's own path";
    EXPECT_EQ(slurp(root_ + "/b/jmt.conf.bak"), "old map\n");
    EXPECT_EQ(slurp(root_ + "/b/vexgardd.conf.bak"), before);
    ASSERT_EQ(stat((root_ + "/b/vexgardd.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its mode";
    EXPECT_EQ(archives(), 1u);
    // A second import in the same second gets an archive of its own.
    ASSERT_EQ(run(b, "cfgdb import file path=x.db", &out), 0u) << out;
    EXPECT_EQ(archives(), 2u);
}

// The carried file is its chunks' bytes in the archive's order, an empty chunk adding none;
// the stanza of a file this server does not carry is not read.
TEST_F(CfgdbCmds, CarriedFileIsItsChunksInOrder) {
    std::string archive = exportFromA((root_ + "/value.key").c_str());
    put(archive,
        "\n[meta-info]\nversion = 7.0.0\n\n[cfg-db-cmd:files:other.conf]\nchunk_0 = @@@@\n"
        "\n[cfg-db-cmd:files:cfg(junction::jmt-map)]\n\n# Data chunks for x\n\n"
        "chunk_0 =\nchunk_1 = YWJj\nchunk_2 = \nchunk_3 = ZGVmZw==\n");
    writeB();
    CommandHandler b;
    become("b", &b);
    std::string out;
    ASSERT_EQ(run(b, "cfgdb import file path=x.db", &out), 0u) << out;
    EXPECT_EQ(slurp(root_ + "/b/jmt.conf"), "abcdefg");
}

// Archives the import refuses: the configuration, the carried file and the archive directory
// stay as they were.
TEST_F(CfgdbCmds, RefusedArchivesChangeNothing) {
    std::string archive = exportFromA((root_ + "/value.key").c_str());
    struct Case {
        const char* what;
        std::string text;
        uint32_t status;
    } cases[] = {
        {"another version", "\n[meta-info]\nversion = 6.1.0\n\n[junction]\nhttp-timeout = 1\n",
         0x38983421},
        {"another class of server",
         "\n[meta-info]\nserver-type = appliance\n\n[junction]\nhttp-timeout = 1\n", 0x38983422},
        {"a chunk that is no base64",
         "\n[junction]\nhttp-timeout = 1\n[cfg-db-cmd:files:cfg(junction::jmt-map)]\n"
         "chunk_0 = @@@@\n",
         0x38ad50c6},
        {"a sealed value under another key",
         "\n[junction]\nhttp-timeout = 1\n[ldap]\nbind-pwd = obfuscated_value::AAAAAAAAAAA=\n",
         0x38cfc193},
        {"no stanza format", "junction = 1\n", 0x38ad50c6},
    };
    for (const Case& c : cases) {
        put(archive, c.text);
        writeB();
        std::string conf = slurp(root_ + "/b/vexgardd.conf");
        CommandHandler b;
        become("b", &b);
        std::string out;
        EXPECT_NE(run(b, "cfgdb import file path=x.db", &out), 0u) << c.what;
        EXPECT_EQ(slurp(root_ + "/b/vexgardd.conf"), conf) << c.what;
        EXPECT_EQ(slurp(root_ + "/b/jmt.conf"), "old map\n") << c.what;
        EXPECT_FALSE(exists(root_ + "/b/vexgardd.conf.bak")) << c.what;
        EXPECT_EQ(archives(), 0u) << c.what;
    }
}

// A sealed value needs the archive value key: without the setting, or with a key file others
// may read, the export stops with a message and leaves no archive.
TEST_F(CfgdbCmds, ExportOfASealedValueNeedsAnOwnerOnlyKeyFile) {
    put(root_ + "/shared.key", "0123456789abcdefFEDCBA98\n", 0644);
    struct Case {
        const char* what;
        std::string keyFile;
        const char* message;
    } cases[] = {
        {"no key file set", "",
         "NTXKQ0156E   Configuration item missing (server, "
         "cfgdb-value-key-file)"},
        {"a key file others may read", root_ + "/shared.key", "NTXKQ0752E"},
        {"no such key file", root_ + "/none.key", "NTXKQ0752E"},
    };
    for (const Case& c : cases) {
        writeA(c.keyFile.empty() ? nullptr : c.keyFile.c_str());
        CommandHandler a;
        become("a", &a);
        std::string out;
        EXPECT_NE(run(a, "cfgdb export file path=x.db", &out), 0u) << c.what;
        EXPECT_EQ(out.substr(0, strlen(c.message)), c.message) << c.what << ": " << out;
        std::string path;
        ASSERT_EQ(cmd_resolve_file_path("x.db", &path, false), 0u);
        EXPECT_FALSE(exists(path)) << c.what;
    }
}

TEST_F(CfgdbCmds, ArchiveNamesStayInTheirDirectory) {
    writeA(nullptr);
    CommandHandler a;
    become("a", &a);
    for (const char* line : {"cfgdb export file path=../x.db", "cfgdb import file path=/etc/passwd",
                             "cfgdb export file path=a/b"}) {
        std::string out;
        EXPECT_EQ(run(a, line, &out), 0x3898341au) << line << ": " << out;
    }
}

}  // namespace
