// The configuration upgrade on real files in a temporary install directory: version texts,
// current and later files left alone, steps run over an older file, failures restoring the
// backup byte for byte, and the repair of duplicate [failover-attributes] stanzas.
#include "reverseproxy/utils/cfgfile/upgrade_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::slurp;

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Keeps the nine permission bits only. The zeroed record makes a missing file report 0, which
// cannot pass for the expected 0600.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Records what it was given and changes the configuration, or fails or throws.
struct Step : KSVXUpgradeModule {
    enum Kind { change, fail, raise } kind;
    // Points at the fixture's vector, which outlives the step, so the record can still be read
    // after the manager is gone.
    std::vector<int>* runs;
    Step(Kind k, std::vector<int>* r) : kind(k), runs(r) {}
    void apply(const char* /*path*/, int32_t orig, ZStanzaFileProperties& work,
               ZStanzaFileProperties& tmpl, ZStanzaFileProperties& config,
               uint32_t& status) override {
        // Recorded before the failure branches, so a step that fails or throws still counts as
        // run.
        runs->push_back(orig);
        if (kind == fail) {
            status = 0x12345678;
            return;
        }
        if (kind == raise) {
            // Leaves by exception rather than by status; the manager must turn it into a status of
            // its own and not let it escape.
            throw ZInvalidDataException(__FILE__, __LINE__, 1, "bad");
        }
        // The old value is read from work and the new one from tmpl, while only config is written,
        // so the result shows which file each argument stands for. The text "none" marks a key
        // that was not found.
        const char* old = work.getProperty("server", "port");
        config.setProperty("server", "old-port", old != nullptr ? old : "none");
        const char* fresh = tmpl.getProperty("server", "new-key");
        config.setProperty("server", "new-key", fresh != nullptr ? fresh : "none");
        status = 0;
    }
};

// One install directory serves the whole suite, while the configuration file and its copies are
// made and removed per test.
class Upgrade : public ::testing::Test {
  protected:
    static std::string install;

    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vrweb_upgrade_XXXXXX";
        install = mkdtemp(tmpl);
        mkdir((install + "/etc").c_str(), 0700);
        // The temporary stream closes at the end of the statement, so the template is complete on
        // disk before a test starts. Its new-key value is what Step copies into an upgraded file.
        std::ofstream(install + "/etc/vexgardd.conf.template")
            << "[meta-info]\nversion = 7.0.0\n[server]\nnew-key = from-template\n";
        // Tells the code under test where the install directory is; without it the template and
        // upgradever.txt written here would not be looked for in this directory.
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_VEXGARD_7_0_0_PATH", install.c_str(), 1);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + install + "'").c_str()); }

    void TearDown() override {
        // The empty suffix stands for the configuration file itself. A .bak left behind would
        // break the later checks that no backup was made; unlinking a name that does not exist
        // does no harm.
        for (const char* suffix : {"", ".bak", ".wrk"}) {
            unlink((conf + suffix).c_str());
        }
        // VersionFromTheInstalledVersionFile starts by expecting this file to be absent, whatever
        // order the tests run in.
        unlink((install + "/etc/upgradever.txt").c_str());
    }

    // Writes the bytes unchanged and then fixes the mode at 0600, so the later mode checks do not
    // depend on the umask.
    void write_conf(const std::string& text) {
        std::ofstream(conf, std::ios::binary) << text;
        chmod(conf.c_str(), 0600);
    }

    // Built from install, which SetUpTestSuite has filled before the first fixture object is
    // constructed.
    std::string conf = install + "/etc/vexgardd.conf";
    std::vector<int> runs;
};

std::string Upgrade::install;

}  // namespace

TEST(UpgradeVersion, String2Version) {
    struct Case {
        const char* text;
        int32_t version;
    };
    // " 6.1.1" gives 6 × 100 + 1 × 10 + 1 = 611, with or without the leading blank. "6.10.0" must
    // be refused: by the same sum it would give 600 + 100 + 0 = 700 and pass for 7.0.0.
    const Case cases[] = {
        {" 6.1.1", 611}, {"7.0.0", 700}, {"7.1", -1},    {"6.10.0", -1}, {"abc", -1},
        {"", -1},        {"9.9.9", 999}, {"-1.0.0", -1}, {nullptr, -1},
    };
    for (const Case& c : cases) {
        // A null pointer must not be streamed as text, hence the substitute word in the failure
        // message.
        EXPECT_EQ(KSVXUpgradeManager::string2version(c.text), c.version)
            << (c.text != nullptr ? c.text : "null");
    }
}

TEST_F(Upgrade, CurrentAndLaterFilesAreLeftAlone) {
    for (const char* version : {"7.0.0", "7.0.1", "8.0.0"}) {
        std::string text = std::string("# keep me\n[meta-info]\nversion = ") + version +
                           "\n[server]\nport = 80\n";
        write_conf(text);
        KSVXUpgradeManager mgr;
        mgr.addModule(new Step(Step::change, &runs));
        // Starts at a value that is neither expected result, so the check proves that the call
        // wrote status.
        uint32_t status = 99;
        mgr.upgradeIfNeeded(conf.c_str(), status);
        EXPECT_EQ(status, std::string(version) == "7.0.0" ? 0u : 0x3898325Fu) << version;
        EXPECT_EQ(slurp(conf), text) << version;
        // The absent backup shows that the version is judged before anything is written.
        EXPECT_FALSE(exists(conf + ".bak")) << version;
        EXPECT_TRUE(runs.empty()) << version;
    }
}

TEST_F(Upgrade, OlderFileRunsTheSteps) {
    std::string text = "# comment\n[meta-info]\nversion = 6.1.0\n[server]\nport = 8080\n";
    write_conf(text);
    KSVXUpgradeManager mgr;
    mgr.addModule(new Step(Step::change, &runs));
    KSVXUpgradeManager copy(mgr);  // copying the manager copies its (clonable) steps only
    uint32_t status = 99;
    mgr.upgradeIfNeeded(conf.c_str(), status);
    ASSERT_EQ(status, 0u);
    // 6.1.0 becomes 600 + 10 + 0 = 610. The single entry also shows that the copied manager ran
    // nothing.
    EXPECT_EQ(runs, std::vector<int>{610});
    // The version changes in place, the comment survives, and the step's two keys follow the
    // existing port entry in the order they were set.
    EXPECT_EQ(slurp(conf),
              "# comment\n[meta-info]\nversion = 7.0.0\n[server]\nport = 8080\n"
              "old-port = 8080\nnew-key = from-template\n");
    EXPECT_EQ(slurp(conf + ".bak"), text);
    // The work copy goes away after success, while the backup stays with the old bytes.
    EXPECT_FALSE(exists(conf + ".wrk"));
    EXPECT_EQ(mode_of(conf), 0600u);
    EXPECT_EQ(mode_of(conf + ".bak"), 0600u);
}

TEST_F(Upgrade, VersionFromTheInstalledVersionFile) {
    std::string text = "[server]\nport = 1\n";
    write_conf(text);
    KSVXUpgradeManager mgr;
    mgr.addModule(new Step(Step::change, &runs));
    uint32_t status = 99;
    mgr.upgradeIfNeeded(conf.c_str(), status);  // no upgradever.txt
    EXPECT_EQ(status, 0x3898325Au);
    EXPECT_EQ(slurp(conf), text);

    std::ofstream(install + "/etc/upgradever.txt") << "6.1.0\n";
    // The same manager is used again, so its step must have survived the failed call. The single
    // 610 below also proves that the first call stopped before running it.
    mgr.upgradeIfNeeded(conf.c_str(), status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(runs, std::vector<int>{610});
    // Read back through the parser because the file had no [meta-info] stanza: the test fixes the
    // recorded value, not where the stanza is placed.
    ZStanzaFileProperties result(conf.c_str());
    EXPECT_STREQ(result.getProperty("meta-info", "version"), "7.0.0");
}

TEST_F(Upgrade, FailingStepRestoresTheBackup) {
    // Odd spacing and a line without a final newline must come back byte for byte.
    std::string text = "[meta-info]\n  version   =   6.0.0  \r\n[server]\nport=1";
    for (Step::Kind kind : {Step::fail, Step::raise}) {
        write_conf(text);
        // Both rounds share the vector, so without this the count of 2 below would fail in the
        // second round.
        runs.clear();
        KSVXUpgradeManager mgr;
        // This step succeeds first, so the failure comes when the configuration has already been
        // changed in memory.
        mgr.addModule(new Step(Step::change, &runs));
        mgr.addModule(new Step(kind, &runs));
        mgr.addModule(new Step(Step::change, &runs));  // never reached
        uint32_t status = 0;
        mgr.upgradeIfNeeded(conf.c_str(), status);
        // A step's own status comes back unchanged; an exception is reported with a different,
        // fixed one.
        EXPECT_EQ(status, kind == Step::fail ? 0x12345678u : 0x38AD50C8u);
        EXPECT_EQ(runs.size(), 2u);
        EXPECT_EQ(slurp(conf), text);
        EXPECT_EQ(mode_of(conf), 0600u);
        EXPECT_FALSE(exists(conf + ".wrk"));
    }
}

TEST_F(Upgrade, DuplicateFailoverStanzasAreRepaired) {
    write_conf(
        "[meta-info]\nversion = 6.1.0\n[failover-attributes]\na = 1\n"
        "[failover-attributes]\nb = 2\n  [failover-attributes]\nc = 3\n[server]\nport = 80\n");
    KSVXUpgradeManager mgr;
    mgr.addModule(new Step(Step::change, &runs));
    uint32_t status = 99;
    mgr.upgradeIfNeeded(conf.c_str(), status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(runs, std::vector<int>{610});
    // Only the first stanza's entry a survives; b and c go with their headers and are not merged.
    // The indented third header counts as a duplicate too, and the step then runs as on any older
    // file.
    EXPECT_EQ(slurp(conf),
              "[meta-info]\nversion = 7.0.0\n[failover-attributes]\na = 1\n[server]\n"
              "port = 80\nold-port = 80\nnew-key = from-template\n");
    EXPECT_EQ(mode_of(conf), 0600u);
}

// A line the reader refuses stops the upgrade with the stanza-file error, naming the file, the
// line as written and what is wrong, as its last word; the file stays as it was. A file with a
// duplicate [failover-attributes] stanza is repaired only when that mends it; otherwise the line
// left is named by its number in the file as it is.
TEST_F(Upgrade, SyntaxErrorsEndTheUpgradeNamingTheLine) {
    const struct {
        const char* name;
        std::string text;
        std::string said;
        bool repaired;
    } cases[] = {
        {"broken header", "[meta-info]\nversion = 6.1.0\n[server\nport = 80\n",
         "on line 3: [server (No terminating bracket on stanza name)", false},
        {"no separator", "[meta-info]\nversion = 6.1.0\n[server]\nport 80\n",
         "on line 4: port 80 (No separator between entry name and value)", false},
        {"current file", "[meta-info]\nversion = 7.0.0\n[server]\nport 80\n",
         "on line 4: port 80 (No separator between entry name and value)", false},
        {"broken after a repaired duplicate",
         "[meta-info]\nversion = 6.1.0\n[failover-attributes]\na = 1\n[failover-attributes]\n"
         "b = 2\n[server]\nport 80\n",
         "on line 8: port 80 (No separator between entry name and value)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_conf(c.text);
        KSVXUpgradeManager mgr;
        mgr.addModule(new Step(Step::change, &runs));
        uint32_t status = 0;
        // Messages are checked through stderr, so the capture encloses just the upgrade call.
        testing::internal::CaptureStderr();
        mgr.upgradeIfNeeded(conf.c_str(), status);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 0x38AD50C6u);
        EXPECT_EQ(slurp(conf), c.text);
        const std::string said = "NTXKQ0197E   Error in stanza file " + conf + " " + c.said;
        // Finds the start of the last message. The assertion below must end the test when there is
        // none, since compare would throw for that position.
        const size_t at = err.rfind("NTX");
        ASSERT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.compare(at, said.size(), said), 0) << "the last message:\n" << err;
        EXPECT_EQ(err.find("NTXAD0602E"), std::string::npos) << err;
        EXPECT_EQ(err.find("NTXAD0612I") != std::string::npos, c.repaired) << err;
        EXPECT_EQ(exists(conf + ".bak"), c.repaired);
        EXPECT_FALSE(exists(conf + ".wrk"));
        // TearDown runs only after the whole loop, so a backup from one case would otherwise be
        // seen by the next.
        unlink((conf + ".bak").c_str());
    }
    // The vector is not cleared between cases, so this covers them together.
    EXPECT_TRUE(runs.empty());
}

namespace {
// The using declaration makes the protected static function callable from a test without creating
// a manager.
struct Exposed : KSVXUpgradeManager {
    using KSVXUpgradeManager::removeDupStanza;
};
}  // namespace

TEST(UpgradeRepair, OnlyTheStartOfALineIsAStanzaHeader) {
    // A value longer than one read piece whose continuation looks like a header.
    std::string input = "[failover-attributes]\nx = " + std::string(1017, 'v') +
                        "[failover-attributes]\n[other]\nk = v\n[failover-attributes]\ny = 2\n";
    // The stream reads the string's own storage, so input must stay alive and unchanged until it
    // is closed. The header-like text follows 4 + 1017 = 1021 bytes of its line and has to be
    // copied; the real second header near the end has to go.
    FILE* in = fmemopen(input.data(), input.size(), "r");
    char* out_text = nullptr;
    size_t out_size = 0;
    FILE* out = open_memstream(&out_text, &out_size);
    EXPECT_TRUE(Exposed::removeDupStanza(in, "memory", out));
    std::fclose(in);
    // Closing flushes the stream and settles out_text and out_size, so it must come before they
    // are read. The block then belongs to the test, which frees it.
    std::fclose(out);
    EXPECT_EQ(std::string(out_text, out_size),
              "[failover-attributes]\nx = " + std::string(1017, 'v') +
                  "[failover-attributes]\n[other]\nk = v\n");
    std::free(out_text);
}
