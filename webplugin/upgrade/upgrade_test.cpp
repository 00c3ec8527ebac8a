// The configuration upgrade: the manager's release rule, the template merge and stanza
// operations, the release handlers over a release-3.9 sample with a golden file, and reruns
// after a failure at each handler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webplugin/core/file/stanza.h"
#include "webplugin/upgrade/upgrade_handler.h"
#include "webplugin/upgrade/upgrade_mgr.h"
#include "webplugin/upgrade/upgrade_test_util.h"

using namespace gtwupg_test;

namespace {

TEST(UpgradeRelease, ComparesDottedNumbers) {
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {{"10.0.0.0", "7.0.0.2", 1}, {"7.1.0.0", "7.0.0.2", 1}, {"7.0", "7.0.0.2", -1},
                 {"7.0.0.1", "7.0.0.2", -1}, {"7.0.0.2", "7.0.0.2", 0}, {"3.9.0.0", "5.1", -1},
                 {"5.1.0.0", "5.1", 0},      {"5.10", "5.9", 1},       {"", "3.9", -1}};
    for (const auto& c : cases) {
        int r = gtw_compare_release(c.a, c.b);
        EXPECT_EQ(r < 0 ? -1 : (r > 0 ? 1 : 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_TRUE(gtw_release_is("3.9.0.0", "3.9"));
    EXPECT_FALSE(gtw_release_is("3.90.0.0", "3.9"));
    EXPECT_FALSE(gtw_release_is("4.2", "3.9"));
}

// A file that every handler accepts: the smallest of a configured server.
const char kSmall[] =
    "[gtwconfig]\n%VERSION%"
    "\n[ksweb-plugins]\nweb-server = iis\nvirtual-host = www.one.test\n";

std::string small(const char* version) {
    std::string text = kSmall;
    std::string v = version == nullptr ? "" : std::string("version = ") + version + "\n";
    text.replace(text.find("%VERSION%"), 9, v);
    return text;
}

TEST(UpgradeManager, ReleaseTemplateAndPolicyDatabase) {
    const struct {
        const char* name;
        const char* version;  // null: no version entry
        bool templ;           // the template lies beside the file
        bool database;        // the policy database exists
        bool starts;          // the upgrade runs (message, database removed)
        bool ok;              // performUpgrade returns 0
        const char* recorded;
    } cases[] = {
        {"no version counts as 3.9.0.0", nullptr, true, true, true, true, "7.0.0.2"},
        {"current", "7.0.0.2", true, true, false, true, "7.0.0.2"},
        {"newer minor", "7.1.0.0", true, true, false, true, "7.1.0.0"},
        {"newer major", "8.0.0.0", true, true, false, true, "8.0.0.0"},
        {"two-digit major is newer", "10.0.0.0", true, true, false, true, "10.0.0.0"},
        {"the configuration programs' release", "7.0.0.1", true, true, true, true, "7.0.0.2"},
        {"two fields", "7.0", true, true, true, true, "7.0.0.2"},
        {"missing template", "7.0.0.1", false, true, true, false, "7.0.0.1"},
        {"missing policy database", "7.0.0.1", true, false, true, true, "7.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        std::string conf = box.conf(small(c.version));
        if (!c.templ) {
            unlink((conf + ".template").c_str());
        }
        if (c.database) {
            writeFile(policyDatabase(), "db");
        } else {
            unlink(policyDatabase().c_str());
        }
        std::string before = readFile(conf);
        testing::internal::CaptureStdout();
        uint32_t st = GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str()));
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(st == 0, c.ok) << std::hex << st;
        EXPECT_EQ(value(conf, "gtwconfig", "version"), c.recorded);
        std::string from = c.version != nullptr ? c.version : "3.9.0.0";
        EXPECT_EQ(printed.find("from version " + from + " to version 7.0.0.2") != std::string::npos,
                  c.starts)
            << printed;
        EXPECT_EQ(exists(policyDatabase()), c.database && !c.starts);
        // An upgrade that starts keeps the file before it, byte for byte.
        EXPECT_EQ(exists(conf + ".bck"), c.starts);
        if (c.starts) {
            EXPECT_EQ(readFile(conf + ".bck"), before);
        }
        if (c.starts && c.ok) {
            EXPECT_EQ(value(conf, "proxy-if", "workers"), "16");  // merged from the template
        } else {
            EXPECT_EQ(readFile(conf), before);
        }
    }
}

// The copy of an older upgrade (recording an older release) gives way to the file before this
// one, or a failed merge would put back a file that lacks every change made since.
TEST(UpgradeManager, ACopyFromAnOlderUpgradeGivesWayToTheFileBeforeThisOne) {
    Sandbox box;
    std::string conf = box.conf(small("7.0.0.1") + "[edited]\nsince = the last upgrade\n");
    const std::string before = readFile(conf);
    writeFile(conf + ".bck", small("6.0.0.0"));
    ASSERT_EQ(GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str())), 0u);
    EXPECT_EQ(readFile(conf + ".bck"), before);
}

TEST(UpgradeManager, UnreadableFileFailsAndStaysAsItWas) {
    Sandbox box;
    std::string conf = box.conf("[gtwconfig\nversion = 6.0\n");
    std::string before = readFile(conf);
    EXPECT_NE(GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str())), 0u);
    EXPECT_EQ(readFile(conf), before);
    Sandbox box2;
    std::string missing = box2.dir() + "/none.conf";
    EXPECT_NE(GTWUpgradeMgr().performUpgrade(GTWString(missing.c_str())), 0u);
}

// A handler added by registration runs after the built-in ones.
class CountingHandler : public GTWUpgradeHandler {
  public:
    uint32_t upgrade(const GTWString& release, const GTWString&, const GTWString&) override {
        seen = release.getData();
        ++runs;
        return 0;
    }
    std::string seen;
    int runs = 0;
};

TEST(UpgradeManager, RegisteredHandlersRunWithTheRecordedRelease) {
    static CountingHandler counting;  // registers itself; stays registered for the process
    Sandbox box;
    std::string conf = box.conf(small("6.0.0.0"));
    EXPECT_EQ(GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str())), 0u);
    EXPECT_EQ(counting.runs, 1);
    EXPECT_EQ(counting.seen, "6.0.0.0");
    EXPECT_EQ(GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str())), 0u);
    EXPECT_EQ(counting.runs, 1);
}

// ---- The release-3.9 sample ----

TEST(UpgradeSample, Release39UpgradesToTheGoldenFile) {
    Sandbox box;
    std::string conf = box.conf(box.sample("v39.conf"));
    ASSERT_EQ(GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str())), 0u);
    if (getenv("GTWUPG_UPDATE_GOLDEN") != nullptr) {  // after a reviewed change of the handlers
        writeFile(testdata() + "v39.golden.conf", box.normalised(readFile(conf)));
    }
    std::string golden = readFile(testdata() + "v39.golden.conf");
    EXPECT_EQ(box.normalised(readFile(conf)), golden);
    // A second run changes nothing.
    ASSERT_EQ(GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str())), 0u);
    EXPECT_EQ(box.normalised(readFile(conf)), golden);
    // The pages have their "utf-8" copies; a plain file of the page directory is skipped.
    for (const char* lang : {"C", "en"}) {
        std::string d = pageDir() + lang;
        EXPECT_EQ(readFile(d + "/utf-8/login.html"), readFile(d + "/login.html")) << lang;
    }
    EXPECT_FALSE(exists(pageDir() + "utf-8"));
}

// The text without its empty lines: the template merge of a rerun lays an empty stanza out with
// one empty line more, which readers do not see.
std::string withoutEmptyLines(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out += line + "\n";
        }
    }
    return out;
}

int g_failAt = 0;
uint32_t failAt(int place) {
    return place == g_failAt ? 0x35F02036u : 0;
}

TEST(UpgradeSample, RerunAfterAFailureAtEachHandlerEndsAtTheGoldenFile) {
    std::string golden = readFile(testdata() + "v39.golden.conf");
    for (int place = 1; place <= gtw_upgrade_handler_count(); ++place) {
        SCOPED_TRACE(place);
        Sandbox box;
        std::string conf = box.conf(box.sample("v39.conf"));
        const std::string before = readFile(conf);
        g_failAt = place;
        GTWUpgradeMgr::setAfterHandlerHook(failAt);
        EXPECT_EQ(GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str())), 0x35F02036u);
        GTWUpgradeMgr::setAfterHandlerHook(nullptr);
        EXPECT_EQ(value(conf, "gtwconfig", "version"), "3.9.0.0");
        ASSERT_EQ(GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str())), 0u);
        EXPECT_EQ(withoutEmptyLines(box.normalised(readFile(conf))), withoutEmptyLines(golden));
        // The second run's merge kept the copy of the file as it was before any upgrade.
        EXPECT_EQ(readFile(conf + ".bck"), before);
    }
}

}  // namespace
