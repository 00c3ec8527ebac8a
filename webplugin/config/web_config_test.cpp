/*
 * Runs GTWWebConfig through a table of command lines, configuration files and scripted answers,
 * then tests the list helpers and the recording of the installation directory. Each table row
 * writes its own configuration file, if it has one, sets up the factory and the static state,
 * parses its arguments and calls processOptions. requestInformation follows only when that gave 0
 * and needsInformation asks for it. The expected statuses, messages and number of questions are
 * compared before the row's own check looks at the objects. The factory is shared by the whole
 * process and points at a local stub, so it is set back to null at the end of a row or test.
 */
#include "webplugin/config/web_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "webplugin/config/testing_io.h"

namespace {

using namespace gtwcfg_test;

// What a row's check can look at. These are references to locals of the loop body, so a check must
// not keep them after it returns.
struct Seen {
    GTWWebConfig& web;
    RecordingIO& io;
    StubScript& script;
};

// One row of the table. The rows use designated initializers, which must follow the order of the
// fields here, so a new field has to go where the rows can still name it in order. A field left
// out keeps its default: a configure run, interactive, with no configuration file and the status 0
// expected.
struct WebCase {
    const char* name{};
    std::vector<std::string> args{};
    bool configuring = true;
    // Null writes no file, and the run then counts as a first configuration if none is there.
    const char* conf = nullptr;
    // IIS, Sun, QDM, Apache; null: the installed-module test of the build
    const bool* available = nullptr;
    bool interactive = true;
    std::vector<std::string> servers{"a", "b"};
    // Replies for the recording IO: a number picks one item, several numbers each followed by a
    // blank pick several, and x cancels.
    std::vector<std::string> answers{};
    // When this is not 0 the run ends after processOptions and pageStatus is not compared.
    uint32_t optionsStatus = 0;
    uint32_t pageStatus = 0;  // when the options passed and the page is wanted
    // Message ids that must have been shown in this order.
    std::vector<uint32_t> shown{};
    // -1 leaves the number of questions unchecked; 0 demands that none was asked.
    int questions = -1;
    std::function<void(const Seen&)> check{};
};

// The position in these arrays is the value of GTWWebServerKind, so the first entry is IIS and the
// fourth is Apache.
const bool kIISOnly[] = {true, false, false, false};
const bool kNone[] = {false, false, false, false};
const bool kIISAndApache[] = {true, false, false, true};
// One virtual-host line stands for one protected host. The order here is a, b, which the row with
// -vhosts b,a reverses to show that order does not matter.
const char kConfAB[] = "[ksweb-plugins]\nweb-server = iis\nvirtual-host = a\nvirtual-host = b\n";
const char kConfB[] = "[ksweb-plugins]\nweb-server = iis\nvirtual-host = b\n";
const char kConfA[] = "[ksweb-plugins]\nweb-server = iis\nvirtual-host = a\n";

// The message names the IIS plug-in file where the installation keeps it.
bool namesThePluginFile(const RecordingIO& io) {
    return io.allText().find("The Web server plug-in file " + root() +
                             "/plugin/lib/ksgtw-iis7.so is not installed.") != std::string::npos;
}

TEST(WebConfig, ChoiceCases) {
    const WebCase cases[] = {
        {.name = "IIS installed: no question",
         .args = {"-vhosts", "Default Web Site"},
         .questions = 0,
         .check =
             [](const Seen& s) {
                 // This row gives no availability array, so the default factory is used and has to
                 // find the IIS module itself.
                 EXPECT_EQ(s.web.type(), "iis");
                 std::string selected;
                 // Null is passed for the second list when only the selection is wanted.
                 EXPECT_EQ(s.web.getVirtualHosts(selected, nullptr), 0u);
                 EXPECT_EQ(selected, "Default Web Site");
             }},
        {.name = "nothing installed, not interactive: the plug-in file looked for is named",
         .available = kNone,
         .interactive = false,
         .optionsStatus = 0x35E1E0FCu,
         .shown = {0x35E1E0FBu, 0x35E1E1CCu},
         .check = [](const Seen& s) { EXPECT_TRUE(namesThePluginFile(s.io)) << s.io.allText(); }},
        {.name = "nothing installed, interactive: the choice page stops",
         .available = kNone,
         .pageStatus = 0x35E1E0FCu,
         .shown = {0x35E1E0FBu, 0x35E1E1CCu},
         .check = [](const Seen& s) { EXPECT_TRUE(namesThePluginFile(s.io)) << s.io.allText(); }},
        {.name = "-web_server iis without the IIS plug-in file names the file",
         .args = {"-web_server", "iis"},
         .available = kNone,
         .optionsStatus = 0x35E1E0FEu,
         .shown = {0x35E1E1CCu},
         .check =
             [](const Seen& s) {
                 EXPECT_TRUE(namesThePluginFile(s.io)) << s.io.allText();
                 // 0x35E1E0FD is the message of the SunONE row, for a kind that is not supported.
                 // Here the kind is known and only its file is absent, so the message with the
                 // file name must come instead.
                 EXPECT_FALSE(s.io.shown(0x35E1E0FDu)) << "the plug-in is supported";
             }},
        {.name = "SunONE is the Sun kind, never available",
         .args = {"-web_server", "SunONE"},
         .available = kIISOnly,
         .optionsStatus = 0x35E1E0FEu,
         .shown = {0x35E1E0FDu}},
        {.name = "an unknown kind",
         .args = {"-web_server", "nginx"},
         .available = kIISOnly,
         .optionsStatus = 0x35E1E1B5u,
         .shown = {0x35E1E1B4u},
         .check =
             [](const Seen& s) {
                 EXPECT_NE(s.io.allText().find("'nginx' is not a valid Web server type"),
                           std::string::npos);
             }},
        {.name = "IIS in capitals in the file, not interactive",
         .conf = "[ksweb-plugins]\nweb-server = IIS\n",
         .available = kIISOnly,
         .interactive = false,
         .optionsStatus = 0x35F0200Cu},
        {.name = "IIS in capitals in the file, interactive",
         .conf = "[ksweb-plugins]\nweb-server = IIS\n",
         .available = kIISOnly,
         .questions = 0,
         .check =
             [](const Seen& s) {
                 // The same file stops the row that is not interactive in processOptions with
                 // 0x35F0200C. In an interactive run processOptions gives 0, no page is wanted,
                 // and the failure comes only from configure.
                 EXPECT_FALSE(s.web.needsInformation(true, false));
                 EXPECT_EQ(s.web.configure(false), 0x35F02010u);
             }},
        {.name = "an already protected host",
         .args = {"-vhosts", "a,b"},
         .conf = kConfB,
         .available = kIISOnly,
         .pageStatus = 0x35E1E1ACu,
         .shown = {0x35E1E0E8u},
         .check =
             [](const Seen& s) {
                 // Host b is protected already and a is not, so of the two names given only b is
                 // refused, with a single message.
                 EXPECT_EQ(s.io.count(0x35E1E0E8u), 1u);
                 EXPECT_NE(s.io.allText().find("'b' does not exist"), std::string::npos);
             }},
        {.name = "unprotecting hosts that are not protected",
         .args = {"-vhosts", "x,y"},
         .configuring = false,
         .conf = kConfA,
         .available = kIISOnly,
         .pageStatus = 0x35E1E1ACu,
         .check = [](const Seen& s) { EXPECT_EQ(s.io.count(0x35E1E0E8u), 2u); }},
        {.name = "-vhosts a,a against a and b is no complete unconfiguration",
         .args = {"-vhosts", "a,a"},
         .configuring = false,
         .conf = kConfAB,
         .available = kIISOnly,
         .check = [](const Seen& s) { EXPECT_FALSE(s.web.unconfiguresAll()); }},
        {.name = "-vhosts b,a against a and b is complete",
         .args = {"-vhosts", "b,a"},
         .configuring = false,
         .conf = kConfAB,
         .available = kIISOnly,
         .check = [](const Seen& s) { EXPECT_TRUE(s.web.unconfiguresAll()); }},
        {.name = "not interactive without -vhosts unprotects all",
         .configuring = false,
         .conf = kConfAB,
         .available = kIISOnly,
         .interactive = false,
         .questions = 0,
         .check =
             [](const Seen& s) {
                 // With no -vhosts and nobody to ask, the selection is the whole list of protected
                 // hosts, which makes the run a complete unconfiguration.
                 EXPECT_TRUE(s.web.unconfiguresAll());
                 std::string selected;
                 s.web.getVirtualHosts(selected, nullptr);
                 EXPECT_EQ(selected, "a,b");
             }},
        {.name = "a file without virtual-host entries: every server counts as protected",
         .configuring = false,
         .conf = "[ksweb-plugins]\nweb-server = iis\n",
         .available = kIISOnly,
         .interactive = false,
         .check =
             [](const Seen& s) {
                 std::string selected;
                 s.web.getVirtualHosts(selected, nullptr);
                 // The file names no host, so the list comes from the servers the stub reports, a
                 // and b by default.
                 EXPECT_EQ(selected, "a,b");
                 EXPECT_TRUE(s.web.unconfiguresAll());
             }},
        {.name = "every server protected already",
         .conf = kConfAB,
         .available = kIISOnly,
         .pageStatus = 0x35E1E0A7u,
         .shown = {0x35E1E0A7u}},
        {.name = "the answer's order is the selection's",
         .available = kIISOnly,
         .servers = {"a", "b", "c"},
         .answers = {"2 0 "},
         .check =
             [](const Seen& s) {
                 std::string selected, others;
                 s.web.getVirtualHosts(selected, &others);
                 // The answer holds indexes into a, b, c: 2 gives c and 0 gives a, so the
                 // selection is c,a. The host not picked, b, goes to the other list.
                 EXPECT_EQ(selected, "c,a");
                 EXPECT_EQ(others, "b");
                 EXPECT_EQ(s.io.offered, (std::vector<std::string>{"a", "b", "c"}));
             }},
        {.name = "two kinds: the choice is asked",
         .available = kIISAndApache,
         .answers = {"2", "0 "},
         .questions = 2,
         .check = [](const Seen& s) { EXPECT_EQ(s.web.type(), "apache"); }},
        {.name = "two kinds: x cancels the choice",
         .available = kIISAndApache,
         .answers = {"x"},
         .pageStatus = 0x35E1E195u},
        {.name = "two kinds, not interactive: the first available",
         .available = kIISAndApache,
         .interactive = false,
         .questions = 0,
         .check = [](const Seen& s) { EXPECT_EQ(s.web.type(), "iis"); }},
        {.name = "-web_server wins over what is installed",
         .args = {"-web_server", "Apache", "-vhosts", "a"},
         .available = kIISAndApache,
         .questions = 0,
         .check = [](const Seen& s) { EXPECT_EQ(s.web.type(), "apache"); }},
    };
    for (const WebCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Done first, so that a configuration file left by the row before cannot change whether
        // this one is a first configuration.
        resetRoot(true);
        if (c.conf != nullptr) {
            writeFile(confPath(), c.conf);
        }
        StubScript script;
        script.servers = c.servers;
        StubFactory factory(script);
        // Without an array the stub factory is not installed and the default one stays in use.
        if (c.available != nullptr) {
            std::copy(c.available, c.available + 4, factory.available);
            GTWWebConfig::setFactory(&factory);
        }
        GTWConfig::resetStatics();
        // The interactive setting is static too, so it is made after resetStatics and not before
        // it.
        GTWConfig::setInteractive(c.interactive);
        RecordingIO io;
        io.answers.assign(c.answers.begin(), c.answers.end());
        Args args(c.args);
        GTWCmdLine cmdLine;
        ASSERT_EQ(cmdLine.initialize(args.argc(), args.argv.data()), 0u);
        {
            GTWWebConfig web;
            web.setIO(&io);
            // Looked up before processOptions, while the file is still as the row wrote it.
            bool first = !exists(confPath());
            uint32_t st = web.processOptions(c.configuring, first, cmdLine);
            EXPECT_EQ(st, c.optionsStatus) << std::hex << st << "\n" << io.allText();
            if (st == 0 && web.needsInformation(c.configuring, first)) {
                st = web.requestInformation(c.configuring, first);
                EXPECT_EQ(st, c.pageStatus) << std::hex << st << "\n" << io.allText();
            }
            EXPECT_TRUE(io.shownInOrder(c.shown)) << io.allText();
            if (c.questions >= 0) {
                EXPECT_EQ(io.questions, c.questions);
            }
            // Called inside the block because the check may still call methods of web, even
            // configure.
            if (c.check) {
                c.check(Seen{web, io, script});
            }
        }
        // The factory is a local of this loop body and is not owned by the web configuration, so
        // the pointer must be taken back before the body ends.
        GTWWebConfig::setFactory(nullptr);
        GTWConfig::resetStatics();
    }
}

TEST(WebConfig, ListsSplitAndJoin) {
    struct Case {
        const char* text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"a,b", {"a", "b"}},
        {" a, b ,c", {"a", "b ", "c"}},
        {"a,", {"a", ""}},
        {"\"a,b\"", {"\"a", "b\""}},
    };
    // Blanks after an item are kept: " a, b ,c" gives "a", "b " and "c". Quotes have no meaning,
    // so a comma between them still splits the text.
    for (const Case& c : cases) {
        EXPECT_EQ(gtwcfg_split_list(c.text), c.items) << c.text;
    }
    // Joining puts in bare commas and trims nothing, so the blank of "b " survives.
    EXPECT_EQ(gtwcfg_join_list({"a", "b ", "c"}), "a,b ,c");
}

// Takes the path without a page: processOptions is followed directly by configure, which has to
// write the directory given with -web_directory to the configuration file.
TEST(WebConfig, InstallDirectoryRecordedAtConfigure) {
    resetRoot(true);
    writeFile(confPath(), kConfA);
    StubScript script;
    StubFactory factory(script);
    GTWWebConfig::setFactory(&factory);
    GTWConfig::resetStatics();
    RecordingIO io;
    Args args({"-web_directory", "/srv/web", "-vhosts", "b"});
    GTWCmdLine cmdLine;
    ASSERT_EQ(cmdLine.initialize(args.argc(), args.argv.data()), 0u);
    {
        GTWWebConfig web;
        web.setIO(&io);
        // The second argument is false because the file written above already protects host a.
        ASSERT_EQ(web.processOptions(true, false, cmdLine), 0u);
        ASSERT_EQ(web.configure(false), 0u);
        // The stub configurator must have been reached exactly once through the web configuration.
        EXPECT_EQ(script.webConfigures, 1);
    }
    EXPECT_NE(readFile(confPath()).find("install-dir = /srv/web"), std::string::npos)
        << readFile(confPath());
    GTWWebConfig::setFactory(nullptr);
}

}  // namespace
