/*
 * Runs GTWConfigMain as a program would be run, from argument words to status, and compares the
 * messages, files, service controls and questions that come out. Tables of cases drive most of it:
 * a loop sets up a fresh root directory, writes the files a case starts from, hands the engine a
 * scripted web configuration, proxy configuration and service manager, and then checks the
 * outcome. The web configuration comes through a static factory in GTWWebConfig, so it has to be
 * set before a run and cleared before the stub behind it goes away. The later tests take parts on
 * their own: the order of the help tables, service control, the two log files, debug traces and
 * the force question.
 */
#include "webplugin/config/config_main.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <regex>

#include "platform/svcmgr/svcmgr.h"
#include "webplugin/config/testing_io.h"

namespace {

using namespace gtwcfg_test;
using svcmgr::FakeManager;

// Expected for several kinds of wrong input: a bad -force value, an option that nothing reads, an
// unread response-file entry and values that contradict each other. The status alone cannot tell
// these apart, so the cases also check message ids or text.
constexpr uint32_t kBadArgs = 0x35E1E0C1u;

const char kTemplate[] =
    "[ksweb-plugins]\nlog-file = msg__kswebgtw.log\n[gtwconfig]\nversion = 7.0.0.2\n";
// Holds no version entry, and its text is compared byte for byte with the backup after a run, so a
// change here changes what the backup checks mean.
const char kConfiguredA[] = "[ksweb-plugins]\nweb-server = iis\nvirtual-host = a\n";
// Two hosts are needed to tell a partial unconfiguration from a complete one.
const char kConfiguredAB[] =
    "[ksweb-plugins]\nweb-server = iis\nvirtual-host = a\nvirtual-host = b\n";

// A server that is up when the run begins. Its stop passes through stop pending, so an engine that
// did not wait for the stopped state would go on too early.
FakeManager::Script runningService() {
    FakeManager::Script s;
    s.states = {svcmgr::kRunning};
    s.afterStop = {svcmgr::kStopPending, svcmgr::kStopped};
    s.afterStart = {svcmgr::kRunning};
    return s;
}

// What a case's check may look at after the run. Apart from the status it holds references to
// locals of the loop body, so it must not be kept beyond the call of check.
struct RunResult {
    uint32_t status;
    RecordingIO& io;
    StubScript& script;
    FakeManager& services;
};

// One complete run of the engine. The fields have defaults, so a case names just what it departs
// from; designated initializers must follow the order of declaration, which makes that order part
// of the tables below.
struct EngineCase {
    const char* name{};
    std::vector<std::string> args{};
    const char* conf = nullptr;  // kswebgtw.conf before the run; null: none
    bool withTemplate = true;
    std::vector<std::string> answers{};
    std::function<void(StubScript&)> setUp{};
    FakeManager::Script service = stoppedThenRunning();
    // Compared exactly; a case that leaves it out expects success.
    uint32_t status = 0;
    std::vector<uint32_t> shown{};  // in this order
    int questions = -1;           // -1: not counted
    std::function<void(const RunResult&)> check{};
};

// Gives a test its own root directory and makes sure that no web configuration factory outlives
// it.
class Engine : public ::testing::Test {
  protected:
    void SetUp() override { resetRoot(true); }
    // The factory pointer is static while the stub it points to is a local of a test. Clearing it
    // here also covers a test that leaves early, since a later test would otherwise reach a
    // destroyed object.
    void TearDown() override { GTWWebConfig::setFactory(nullptr); }
};

// Whole runs for both actions, including refused arguments, page navigation, rollback and the
// handling of the backup files.
TEST_F(Engine, MainFlowCases) {
    // The question counts prove the path through the pages. With answers c, c and "0 ", the first
    // c chooses configure, the web page goes Back to the action choice, the second c chooses again
    // and "0 " picks the host: three questions and two web page requests. With -action given there
    // is no choice to return to, so the web page simply comes round again and one question
    // remains.
    const EngineCase cases[] = {
        {.name = "an action named with a capital is none",
         .args = {"-action", "Config"},
         .status = 0x35E1E1A7u,
         .shown = {0x35E1E1A6u, 0x35E1E140u},
         .questions = 0},
        {.name = "-force neither yes nor no",
         .args = {"-action", "unconfig", "-force", "maybe"},
         .conf = kConfiguredA,
         .status = kBadArgs,
         .shown = {0x35E1E143u},
         .questions = 0,
         .check = [](const RunResult& r) { EXPECT_FALSE(r.io.shown(0x35E1E080u)); }},
        {.name = "-force with configure",
         .args = {"-action", "config", "-force", "yes"},
         .status = kBadArgs,
         .shown = {0x35E1E141u}},
        {.name = "-usage with -help shows the usage alone",
         .args = {"-action", "config", "-usage", "-help"},
         .check =
             [](const RunResult& r) {
                 // An exact comparison of all ids: had -help been honoured as well, the help
                 // header and option rows would follow the usage and its example.
                 EXPECT_EQ(r.io.ids, (std::vector<uint32_t>{0x35E1E141u, 0x35E1E1CAu}));
             }},
        {.name = "-interactive no",
         .args = {"-action", "config", "-interactive", "no"},
         .questions = 0,
         .check =
             [](const RunResult&) {
                 EXPECT_NE(readFile(confPath()).find("virtual-host = b"), std::string::npos);
                 // The copy keeps the template's mode: the in-server plug-in reads the file.
                 struct stat conf {}, templ {};
                 // A failed ASSERT here leaves just this lambda, so the remaining cases of the
                 // table still run.
                 ASSERT_EQ(stat(confPath().c_str(), &conf), 0);
                 ASSERT_EQ(stat((confPath() + ".template").c_str(), &templ), 0);
                 EXPECT_EQ(conf.st_mode & 0777, templ.st_mode & 0777);
             }},
        {.name = "-interactive false", .args = {"-action", "config", "-interactive", "false"},
         .questions = 0},
        {.name = "-interactive y", .args = {"-action", "config", "-interactive", "y"},
         .questions = 0},
        {.name = "-interactive YES asks",
         .args = {"-action", "config", "-interactive", "YES"},
         .answers = {"1 "},
         .questions = 1,
         .check = [](const RunResult&) {
             // The answer "1 ", trailing blank included, selects host b and leaves a out. Both
             // finds are needed: the first alone would also pass if the answer were ignored and
             // both hosts were configured.
             std::string conf = readFile(confPath());
             EXPECT_NE(conf.find("virtual-host = b"), std::string::npos) << conf;
             EXPECT_EQ(conf.find("virtual-host = a"), std::string::npos) << conf;
         }},
        {.name = "unconfigure of an unconfigured machine",
         .args = {"-action", "unconfig"},
         .status = 0x35E1E1A4u,
         .shown = {0x35E1E080u, 0x35E1E0F1u},
         .questions = 0},
        {.name = "Back on the first page returns to the action choice",
         .args = {},
         .answers = {"c", "c", "0 "},
         .setUp = [](StubScript& s) { s.webBacks = 1; },
         .questions = 3,
         .check = [](const RunResult& r) { EXPECT_EQ(r.script.webRequests, 2); }},
        {.name = "Back with the action given starts the pages again",
         .args = {"-action", "config"},
         .answers = {"0 "},
         .setUp = [](StubScript& s) { s.webBacks = 1; },
         .questions = 1,
         .check = [](const RunResult& r) { EXPECT_EQ(r.script.webRequests, 2); }},
        {.name = "a page without questions is passed over both ways",
         .args = {"-action", "config"},
         .setUp =
             [](StubScript& s) {
                 // The web page has nothing to ask, so the run goes straight to the proxy page.
                 // Its one Back leads to the web page, which is passed over again, and the proxy
                 // page is asked a second time: 0 web requests and 2 proxy requests. If Back
                 // stopped at a page without questions, the user could never get past it.
                 s.webServerNeeds = false;
                 s.proxyBacks = 1;
             },
         .questions = 0,
         .check =
             [](const RunResult& r) {
                 EXPECT_EQ(r.script.webRequests, 0);
                 EXPECT_EQ(r.script.proxyRequests, 2);
             }},
        {.name = "a failed first configuration is rolled back",
         .args = {"-action", "config", "-interactive", "no"},
         .setUp = [](StubScript& s) { s.webConfigure = 0x35E1E0ECu; },
         .status = 0x35E1E0ECu,
         .shown = {0x35E1E0F2u, 0x35E1E083u},
         .check =
             [](const RunResult& r) {
                 // The web step fails, yet both parts are undone once each, because the run cannot
                 // leave half a configuration behind. The file did not exist before this run, so
                 // rollback removes it instead of restoring an earlier one.
                 EXPECT_EQ(r.script.webUnconfigures, 1);
                 EXPECT_EQ(r.script.proxyUnconfigures, 1);
                 EXPECT_FALSE(exists(confPath()));
             }},
        {.name = "a first configuration whose server does not start stays",
         .args = {"-action", "config", "-interactive", "no"},
         .service = {.startError = EIO},
         .status = 0x35E1E04Bu,
         .shown = {0x35E1E04Au, 0x35E1E188u, 0x35E1E050u},
         .check =
             [](const RunResult& r) {
                 // The configuration itself succeeded here and just the server start failed. The
                 // status reports the start, but nothing is undone, in contrast to the failed web
                 // step above.
                 EXPECT_EQ(r.script.webUnconfigures, 0);
                 EXPECT_TRUE(exists(confPath()));
             }},
        {.name = "a rerun backs the file up, stops the server and restarts it",
         .args = {"-action", "config", "-interactive", "no"},
         .conf = kConfiguredA,
         .service = runningService(),
         .shown = {0x35E1E082u, 0x35E1E04Au, 0x35E1E099u},
         .check =
             [](const RunResult& r) {
                 // The loop put the text "stale" in the backup beforehand, so finding the old
                 // configuration proves that this run replaced it.
                 EXPECT_EQ(readFile(confPath() + ".bak"), kConfiguredA);
                 struct stat current {}, bak {};
                 ASSERT_EQ(stat(confPath().c_str(), &current), 0);
                 ASSERT_EQ(stat((confPath() + ".bak").c_str(), &bak), 0);
                 // The backup must not be more open, or more closed, than the file it was copied
                 // from.
                 EXPECT_EQ(bak.st_mode & 0777, current.st_mode & 0777);
                 // The whole list is compared, so the order counts as well: the server is down
                 // while its configuration changes and comes back afterwards.
                 EXPECT_EQ(r.services.controls(), (std::vector<std::string>{"stop", "start"}));
                 std::string conf = readFile(confPath());
                 EXPECT_NE(conf.find("virtual-host = b"), std::string::npos) << conf;
                 // The file this run began with had no version entry, so the release was recorded
                 // by the run.
                 EXPECT_NE(conf.find("version = 7.0.0.1"), std::string::npos) << conf;
             }},
        {.name = "a template that cannot be copied changes nothing",
         .args = {"-action", "config", "-interactive", "no"},
         .withTemplate = false,
         .status = 0x35E1E0E9u,
         .shown = {0x35E1E0E9u, 0x35E1E0F2u},
         .check =
             [](const RunResult& r) {
                 // The failure comes before anything was changed, so there is nothing to roll
                 // back: the server gets no control and neither the configure nor the unconfigure
                 // step of the web part is called. Calling unconfigure here would undo settings
                 // that this run never made.
                 EXPECT_FALSE(exists(confPath()));
                 EXPECT_TRUE(r.services.controls().empty());
                 EXPECT_EQ(r.script.webConfigures, 0);
                 EXPECT_EQ(r.script.webUnconfigures, 0);
             }},
        {.name = "a complete unconfiguration removes the file and leaves the server stopped",
         .args = {"-action", "unconfig", "-interactive", "no"},
         .conf = kConfiguredA,
         .service = runningService(),
         .shown = {0x35E1E083u, 0x35E1E04Cu, 0x35E1E09Au},
         .check =
             [](const RunResult& r) {
                 // Without -vhosts the unconfiguration covers all hosts, and that is what allows
                 // the file to be removed.
                 EXPECT_TRUE(r.script.lastCompletely);
                 EXPECT_FALSE(exists(confPath()));
                 // The upgrade's copy of the file goes with it: a later configuration's
                 // upgrade keeps a copy of its own file.
                 EXPECT_FALSE(exists(confPath() + ".bck"));
                 // The ordinary backup survives the removal and is the last copy of the old
                 // configuration.
                 EXPECT_EQ(readFile(confPath() + ".bak"), kConfiguredA);
                 // No start follows the stop, since the server no longer has a configuration file
                 // to run with.
                 EXPECT_EQ(r.services.controls(), std::vector<std::string>{"stop"});
             }},
        {.name = "-vhosts a,a against a and b is partial",
         .args = {"-action", "unconfig", "-interactive", "no", "-vhosts", "a,a"},
         .conf = kConfiguredAB,
         .service = runningService(),
         .check =
             [](const RunResult& r) {
                 // The file holds two hosts and the option has two words, but they name one host.
                 // Comparing counts, 2 against 2, would wrongly take this for a complete
                 // unconfiguration and remove the file while b is still configured; duplicates
                 // therefore have to be dropped before the decision.
                 EXPECT_FALSE(r.script.lastCompletely);
                 EXPECT_TRUE(exists(confPath()));
                 // The upgrade's copy belongs to the configuration file and stays as long as that
                 // file does.
                 EXPECT_TRUE(exists(confPath() + ".bck"));
                 EXPECT_EQ(r.services.controls(), (std::vector<std::string>{"stop", "start"}));
             }},
        {.name = "a failed unconfiguration answers its status and keeps the file",
         .args = {"-action", "unconfig", "-interactive", "no"},
         .conf = kConfiguredA,
         .setUp = [](StubScript& s) { s.webUnconfigure = 0x35E1E0ECu; },
         .status = 0x35E1E0ECu,
         .shown = {0x35E1E0F4u},
         .check =
             [](const RunResult& r) {
                 // The failed web part does not keep the proxy part from being unconfigured. The
                 // file stays, because without it a repeated unconfigure would be refused like the
                 // one on an unconfigured machine.
                 EXPECT_EQ(r.script.proxyUnconfigures, 1);
                 EXPECT_TRUE(exists(confPath()));
             }},
    };
    // SetUp runs once for the whole table, so the root is set up again for each case. A
    // configuration file left by one case would turn the next one's first configuration into a
    // rerun.
    for (const EngineCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetRoot(true);
        if (c.withTemplate) {
            writeFile(confPath() + ".template", kTemplate);
        }
        // The two side files get texts that differ from the configuration, so a check can tell a
        // replaced backup from an untouched one and can see that the upgrade's copy was really
        // removed.
        if (c.conf != nullptr) {
            writeFile(confPath(), c.conf);
            writeFile(confPath() + ".bak", "stale");
            writeFile(confPath() + ".bck", "as it was before an upgrade");
        }
        StubScript script;
        if (c.setUp) {
            c.setUp(script);
        }
        // Order matters: the script is filled in first, the factory refers to it, and the factory
        // is registered before the engine runs. The engine is declared after them and so is
        // destroyed before them.
        StubFactory factory(script);
        GTWWebConfig::setFactory(&factory);
        FakeManager services(c.service);
        RecordingIO io;
        io.answers.assign(c.answers.begin(), c.answers.end());
        GTWConfigMain engine;
        engine.setServiceManager(&services);
        // The defaults are 120000 ms of waiting with a query every 1000 ms. With 500 and 5 a case
        // whose service stays pending ends quickly, while leaving room for many queries.
        engine.setServiceWait(500, 5);
        // The proxy stub writes its counts into the script captured by reference, which is how the
        // checks can read them after the engine has dropped the object.
        engine.setProxyFactory([&script](GTWWebConfig& web) -> std::unique_ptr<GTWConfig> {
            return std::make_unique<StubProxy>(script, web);
        });
        Args args(c.args);
        uint32_t st = engine.run(io, args.argc(), args.argv.data());
        EXPECT_EQ(st, c.status) << std::hex << st << "\n" << io.allText();
        EXPECT_TRUE(io.shownInOrder(c.shown)) << io.allText();
        // Cases that do not care about questions leave the -1, as 0 is a real expectation: the run
        // must ask nothing.
        if (c.questions >= 0) {
            EXPECT_EQ(io.questions, c.questions);
        }
        if (c.check) {
            c.check(RunResult{st, io, script, services});
        }
        // Has to happen inside the loop, because the factory ends with this iteration.
        GTWWebConfig::setFactory(nullptr);
    }
}

// ---------------------------------------------------------------------------------------
// The options and the help listing.

struct OptionCase {
    const char* name{};
    std::vector<std::string> args{};
    const char* rspFile = nullptr;  // the response file's text, given with -rspfile
    // The value 1 is a marker that the loop reads as "any failure"; other values are compared
    // exactly.
    uint32_t status = 0;
    std::vector<uint32_t> ids{};        // every message shown, exactly, when not empty
    std::vector<std::string> inText{};  // texts that the messages hold
};

// The help texts of the full -help listing: the header, the rows with a help text in the order
// of the 19 buckets of the runtime's string hash (each bucket's latest row first), and a new
// line.
const std::vector<uint32_t> kConfigHelpOrder = {
    0x35E1E145u, 0x35E1E15Au /* interactive */, 0x35E1E14Eu /* rspfile */,
    0x35E1E14Du /* vhosts */, 0x35E1E149u /* auth_port */, 0x35E1E15Du /* host */,
    0x35E1E154u /* operations */, 0x35E1E151u /* key_pwd */, 0x35E1E14Bu /* iis_filter */,
    0x35E1E14Fu /* ssl_enable */, 0x35E1E156u /* usage */, 0x35E1E147u /* admin_id */,
    0x35E1E155u /* help */, 0x35E1E150u /* keyfile */, 0x35E1E152u /* key_label */,
    0x35E1E14Au /* web_server */, 0x35E1E148u /* admin_pwd */, 0x35E1E157u /* ? */,
    0x35E1E153u /* ssl_port */, 0x35E1E15Eu /* version */, 0x35E1E14Cu /* web_directory */,
    kNewLine};
// Options found in both tables keep the same relative order as above, since the bucket depends on
// the name alone. Table order matters just within one bucket. The debug row has no help text and
// therefore appears in neither listing.
const std::vector<uint32_t> kUnconfigHelpOrder = {
    0x35E1E146u, 0x35E1E15Au /* interactive */, 0x35E1E14Eu /* rspfile */,
    0x35E1E14Du /* vhosts */, 0x35E1E154u /* operations */, 0x35E1E156u /* usage */,
    0x35E1E147u /* admin_id */, 0x35E1E155u /* help */, 0x35E1E148u /* admin_pwd */,
    0x35E1E157u /* ? */, 0x35E1E159u /* remove */, 0x35E1E158u /* force */, kNewLine};

// Puts the usage id in front of a copy of the listing, which itself stays unchanged. The 13 ids of
// the unconfiguration listing become 14.
std::vector<uint32_t> withUsage(uint32_t usage, const std::vector<uint32_t>& listing) {
    std::vector<uint32_t> ids{usage};
    ids.insert(ids.end(), listing.begin(), listing.end());
    return ids;
}

// The lookup tables themselves walk in the order the listing shows.
TEST(HelpTables, WalkInTheOrderOfTheListing) {
    // The references are sound for the whole test: the tables live until the process ends and the
    // expected lists are namespace constants.
    struct Case {
        const GTWConfigOptionsHashTable& table;
        const std::vector<uint32_t>& listed;
        std::vector<std::string> withoutHelp;
    } cases[] = {
        {GTWConfigMain::helpTableConfig(), kConfigHelpOrder, {"debug", "iis_ext_request_uri"}},
        {GTWConfigMain::helpTableUnconfig(), kUnconfigHelpOrder, {"debug"}},
    };
    // Walks a table from bucket 0 upwards and sorts its rows into those with a help text and those
    // without, so that rows the listing leaves out are accounted for too.
    for (const Case& c : cases) {
        EXPECT_EQ(c.table.buckets(), 19u);
        std::vector<uint32_t> walked;
        std::vector<std::string> silent;
        uint32_t lastBucket = 0;
        for (auto it = c.table.begin(); !it.atEnd(); ++it) {
            // Equal buckets are allowed, since a bucket can hold several rows: the configuration
            // table has 20 rows with help and 2 without, which cannot fit one to a bucket in 19.
            // Going back to a lower bucket is the error.
            EXPECT_GE(it.bucket(), lastBucket);
            lastBucket = it.bucket();
            // Each row sits in the bucket of its name's hash.
            EXPECT_EQ(it.bucket(), gtw_hash_bucket(GTWString(it.value()->name).hash(), 19))
                << it.value()->name;
            if (it.value()->helpId != 0) {
                walked.push_back(it.value()->helpId);
            } else {
                silent.push_back(it.value()->name);
            }
        }
        // The first id is the header and the last the new line; neither is a row of the table. Of
        // the 22 configuration ids, 20 remain to be compared.
        EXPECT_EQ(walked, std::vector<uint32_t>(c.listed.begin() + 1, c.listed.end() - 1));
        // Compared in walking order too, so debug has to come before iis_ext_request_uri.
        EXPECT_EQ(silent, c.withoutHelp);
    }
}

// Runs that end before any configuring, either because they just show texts or because an argument
// is refused.
TEST_F(Engine, OptionCases) {
    // Written just for the cases that set rspFile. The case of an unreadable response file adds
    // ".missing" to this path, a file that nothing here creates.
    const std::string rsp = root() + "/options.rsp";
    // Names that are no option are passed over without an error. For "  usage ,help" the leading
    // blanks go, but the lookup is then for "usage " with its blank, which matches no row, so the
    // help text of help alone is shown before the new line. Without -action a name is looked up
    // for both actions, which is how force is found.
    const OptionCase cases[] = {
        {.name = "-help help,usage",
         .args = {"-action", "config", "-help", "help,usage"},
         .ids = {0x35E1E155u, 0x35E1E156u, kNewLine}},
        {.name = "-help debug shows only the new line",
         .args = {"-action", "config", "-help", "debug"},
         .ids = {kNewLine}},
        {.name = "-help iis_ext_request_uri and a name that is no option",
         .args = {"-action", "config", "-help", "iis_ext_request_uri,nothing"},
         .ids = {kNewLine}},
        {.name = "-help force without -action finds the unconfiguration row",
         .args = {"-help", "force"},
         .ids = {0x35E1E158u, kNewLine}},
        {.name = "blanks before a name are skipped, a blank before the comma is kept",
         .args = {"-action", "config", "-help", "  usage ,help"},
         .ids = {0x35E1E155u, kNewLine}},
        {.name = "-help without a value and without -action lists both tables",
         .args = {"-help"},
         .inText = {"Configuration Options:", "Unconfiguration Options:", "-ssl_port",
                    "-remove"}},
        {.name = "-help without a value: the usage, then the configuration rows in their "
                 "lookup order",
         .args = {"-action", "config", "-help"},
         .ids = withUsage(0x35E1E141u, kConfigHelpOrder)},
        {.name = "-help without a value: the usage, then the unconfiguration rows in their "
                 "lookup order",
         .args = {"-action", "unconfig", "-help"},
         .ids = withUsage(0x35E1E143u, kUnconfigHelpOrder)},
        {.name = "--help is -help",
         .args = {"-action", "unconfig", "--help"},
         .ids = withUsage(0x35E1E143u, kUnconfigHelpOrder)},
        {.name = "--help with a value", .args = {"--help", "force"}, .ids = {0x35E1E158u, kNewLine}},
        {.name = "-usage of configure with its example", .args = {"-action", "config", "-usage"},
         .ids = {0x35E1E141u, 0x35E1E1CAu}},
        {.name = "-? of unconfigure with its example", .args = {"-action", "unconfig", "-?"},
         .ids = {0x35E1E143u, 0x35E1E1CBu}},
        {.name = "-usage without -action: both actions' usages with their examples",
         .args = {"-usage"},
         .ids = {0x35E1E140u, kNewLine, 0x35E1E141u, 0x35E1E1CAu, kNewLine, 0x35E1E143u,
                 0x35E1E1CBu},
         .inText = {"Usage: ksgtwcfg-cl -action config\n", "[-admin_pwd <admin_pwd_file>]",
                    "    ksgtwcfg-cl -action unconfig -admin_id zer_orozid"}},
        {.name = "-operations of configure", .args = {"-action", "config", "-operations"},
         .ids = {0x35E1E142u},
         .inText = {"-key_pwd -key_label -ssl_port"}},
        {.name = "-help calls the password options files", .args = {"-help", "admin_pwd,key_pwd"},
         .inText = {"-admin_pwd      A file that holds the administrator's password",
                    "-key_pwd        A file that holds the password of the LDAP SSL key file"}},
        {.name = "-operations of unconfigure", .args = {"-action", "unconfig", "-operations"},
         .ids = {0x35E1E144u}},
        {.name = "-operations without -action lists the options of both actions",
         .args = {"-operations"},
         .ids = {0x35E1E142u, 0x35E1E144u}},
        {.name = "option names have case",
         .args = {"-action", "config", "-interactive", "no", "-Admin_id", "x"},
         .status = kBadArgs,
         .inText = {"'-Admin_id' is not valid", "Usage: /opt/kswebgtw/bin/ksgtwcfg-cl -action config"}},
        {.name = "-version is read by no component",
         .args = {"-action", "config", "-interactive", "no", "-version", "8.0"},
         .status = kBadArgs,
         .inText = {"QLBCO0432E   The command line option '-version' is not valid."}},
        {.name = "a response-file entry that nothing reads",
         .args = {"-action", "config", "-interactive", "no", "-rspfile", rsp},
         .rspFile = "[ksgtwcfg]\nadmin_id = zer_orozid\nbogus = 1\n",
         .status = kBadArgs,
         .inText = {"The option 'bogus' in the [ksgtwcfg] stanza of the " + rsp +
                    " response file is not valid."}},
        {.name = "a response-file value against the command line's",
         .args = {"-action", "config", "-interactive", "no", "-vhosts", "a", "-rspfile", rsp},
         .rspFile = "[ksgtwcfg]\nvhosts = b\n",
         .status = kBadArgs,
         .inText = {"QLBCO0435E"}},
        {.name = "inconsistent password values are not shown",
         .args = {"-action", "config", "-interactive", "no", "-admin_pwd", "cmd-s3cret",
                  "-rspfile", rsp},
         .rspFile = "[ksgtwcfg]\nadmin_pwd = file-s3cret\n",
         .status = kBadArgs,
         .inText = {"QLBCO0435E   The value '********' for option 'admin_pwd'"}},
        {.name = "a response file that cannot be read",
         .args = {"-action", "config", "-rspfile", rsp + ".missing"},
         .status = 1,  // any failure: checked below
         .inText = {"QLBCO0412E   The response file " + rsp + ".missing could not be processed"}},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetRoot(true);
        writeFile(confPath() + ".template", kTemplate);
        if (c.rspFile != nullptr) {
            writeFile(rsp, c.rspFile);
        }
        StubScript script;
        StubFactory factory(script);
        GTWWebConfig::setFactory(&factory);
        FakeManager services(stoppedThenRunning());
        RecordingIO io;
        GTWConfigMain engine;
        engine.setServiceManager(&services);
        engine.setProxyFactory([&script](GTWWebConfig& web) -> std::unique_ptr<GTWConfig> {
            return std::make_unique<StubProxy>(script, web);
        });
        Args args(c.args);
        uint32_t st = engine.run(io, args.argc(), args.argv.data());
        if (c.status == 1) {
            EXPECT_NE(st, 0u);
        } else {
            EXPECT_EQ(st, c.status) << std::hex << st << "\n" << io.allText();
        }
        // An empty list means that the ids are not checked, not that no message may appear; such
        // cases rely on their texts.
        if (!c.ids.empty()) {
            EXPECT_EQ(io.ids, c.ids) << io.allText();
        }
        for (const std::string& t : c.inText) {
            EXPECT_NE(io.allText().find(t), std::string::npos) << t << "\n---\n" << io.allText();
        }
        // Holds for the whole table: whatever the options, the web configurator must not have been
        // called.
        EXPECT_EQ(script.webConfigures, 0);
        GTWWebConfig::setFactory(nullptr);
        // No password given on the command line or in the response file is shown or logged.
        EXPECT_EQ(io.allText().find("s3cret"), std::string::npos);
        for (const char* name : {"msg__ksgtwcfg_utf8.log", "msg__ksgtwcfg.log"}) {
            EXPECT_EQ(readFile(logDir() + name).find("s3cret"), std::string::npos) << name;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Service control of the authorization server against the scripted manager.

struct ServiceCase {
    // Cases are filled in by position, so a field added or moved here shifts the meaning of each
    // row in the table.
    const char* name{};
    // As controlServer takes it: 0 stop, 1 start, 2 restart.
    int mode{};
    FakeManager::Script service{};
    uint32_t status{};
    // The controls that were sent, including refused ones: a start that fails with EACCES still
    // counts as "start".
    std::vector<std::string> controls{};
    std::vector<uint32_t> shown{};
    bool logTail = false;  // the last three lines of the server's log are shown
};

// Calls controlServer directly, so no options, pages or configurators take part and each status
// comes from the service handling alone.
TEST_F(Engine, ServiceControlCases) {
    using svcmgr::kRunning;
    using svcmgr::kStartPending;
    using svcmgr::kStopPending;
    using svcmgr::kStopped;
    // Two kinds of failed start are told apart by message: a service that stays in start pending
    // uses up the budget, while one that goes from start pending to stopped has ended and needs no
    // further waiting. Both give the same status. A failed query does not hold back the start, but
    // its error is still the status, even though the start worked.
    const ServiceCase cases[] = {
        {"a stopped service gets no stop control", 0, {.states = {kStopped}}, 0, {}, {}},
        {"a restart waits out stop pending", 2,
         {.states = {kRunning},
          .afterStop = {kStopPending, kStopPending, kStopPending, kStopped},
          .afterStart = {kRunning}},
         0, {"stop", "start"}, {}},
        {"a pending state is waited out before the controls", 2,
         {.states = {kStartPending, kStartPending, kRunning},
          .afterStop = {kStopped},
          .afterStart = {kRunning}},
         0, {"stop", "start"}, {}},
        {"a start stuck in start pending fails after the budget", 1,
         {.states = {kStopped}, .afterStart = {kStartPending}}, 0x35E1E04Bu, {"start"},
         {0x35E1E18Au}, true},
        {"a stop stuck in stop pending fails after the budget", 0,
         {.states = {kRunning}, .afterStop = {kStopPending}}, 0x35E1E04Du, {"stop"},
         {0x35E1E18Cu}},
        {"a program that ends at once did not start", 1,
         {.states = {kStopped}, .afterStart = {kStartPending, kStopped}}, 0x35E1E04Bu,
         {"start"}, {0x35E1E188u}, true},
        {"a refused start", 1, {.startError = EACCES, .states = {kStopped}}, 0x35E1E04Bu,
         {"start"}, {0x35E1E188u}, true},
        {"a refused stop", 0, {.stopError = EPERM, .states = {kRunning}}, 0x35E1E04Du,
         {"stop"}, {0x35E1E186u}},
        {"no usable services directory", 1, {.openError = EACCES}, 0x35E1E181u, {},
         {0x35E1E1CDu}},
        {"no service", 1, {.openServiceError = ENOENT}, 0x35E1E183u, {}, {0x35E1E1CEu}},
        {"a service that cannot be read", 1, {.openServiceError = EACCES}, 0x35E1E183u, {},
         {0x35E1E1CFu}},
        {"a failed query with a start that works", 1,
         {.queryError = EIO, .states = {kStopped}}, 0x35E1E185u, {"start"}, {0x35E1E184u}},
    };
    for (const ServiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetRoot(true);
        // The name of the server's log is taken from this entry; without it there would be no tail
        // to show.
        writeFile(confPath(), "[ksweb-plugins]\nlog-file = msg__kswebgtw.log\n");
        // Five lines, so that showing the last three differs from showing the whole file.
        writeFile(logDir() + "msg__kswebgtw.log", "one\ntwo\nthree\nfour\nfive\n");
        FakeManager services(c.service);
        RecordingIO io;
        GTWConfigMain engine;
        engine.setServiceManager(&services);
        // The cases stuck in a pending state wait out the full 200 ms, while the restart with
        // three stop pending answers needs only a few polls of 5 ms.
        engine.setServiceWait(200, 5);
        uint32_t st = engine.controlServer(c.mode, io);
        EXPECT_EQ(st, c.status) << std::hex << st << "\n" << io.allText();
        EXPECT_EQ(services.controls(), c.controls);
        EXPECT_TRUE(io.shownInOrder(c.shown)) << io.allText();
        // The service layer of this system is the services directory; no message speaks of
        // another.
        EXPECT_EQ(io.allText().find("Windows"), std::string::npos) << io.allText();
        // The tail goes with a start that failed. Failed stops, a missing service and a failed
        // query must leave the error output empty, as the server's log would explain none of them.
        if (c.logTail) {
            EXPECT_EQ(io.errors, (std::vector<std::string>{"three", "four", "five"}));
        } else {
            EXPECT_TRUE(io.errors.empty());
        }
    }
}

// The log file exists, but the configuration does not name it, so the failed start is reported
// without a tail. The engine must not fall back on a guessed name.
TEST_F(Engine, NoLogTailWithoutTheLogEntry) {
    writeFile(confPath(), "[ksweb-plugins]\nweb-server = iis\n");
    writeFile(logDir() + "msg__kswebgtw.log", "one\n");
    // The start is refused at once, so the default wait budget of two minutes does not slow this
    // test.
    FakeManager services({.startError = EIO});
    RecordingIO io;
    GTWConfigMain engine;
    engine.setServiceManager(&services);
    EXPECT_EQ(engine.controlServer(1, io), 0x35E1E04Bu);
    EXPECT_TRUE(io.errors.empty());
}

TEST_F(Engine, LogHeaderAndOwnerOnlyLogs) {
    { RecordingIO io; }
    // The IO object was made and destroyed beforehand without logging anything, so what the file
    // holds is the header alone.
    std::string log = readFile(logDir() + "msg__ksgtwcfg_utf8.log");
    std::string dashes(45, '-');
    // A blank line, a row of dashes, the local time with milliseconds and its offset from UTC,
    // dashes again and a blank line. regex_match has to cover the whole text, so any extra output
    // fails the test.
    std::regex header("\n" + dashes + "\n\\d{4}-\\d{2}-\\d{2}-\\d{2}:\\d{2}:\\d{2}\\.\\d{3}[+-]\\d{2}:\\d{2}\n" +
                      dashes + "\n\n");
    EXPECT_TRUE(std::regex_match(log, header)) << log;
    EXPECT_EQ(readFile(logDir() + "msg__ksgtwcfg.log"), log);
    for (const char* name : {"msg__ksgtwcfg.log", "msg__ksgtwcfg_utf8.log"}) {
        struct stat st {};
        ASSERT_EQ(stat((logDir() + name).c_str(), &st), 0);
        // Equality instead of a test for single bits: the owner may read and write, and group and
        // others get nothing.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(Engine, TextWithoutALocalFormInTheLocalCodePageLog) {
    // ASCII is the local code set here: "é" has no local form.
    std::string saved = setlocale(LC_ALL, nullptr);
    // The old locale name was copied into a string first, because the pointer setlocale returns
    // may be overwritten by the next call.
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    {
        // The IO lives in its own block, so both logs are written and closed while the C locale is
        // still in force.
        RecordingIO io;
        io.logMessage(0x35E1E0E9u, "/etc/caf\xC3\xA9.conf");  // the file ... could not be opened
        io.log("typed: %s\n", "r\xC3\xA9sum\xC3\xA9");
        io.log("%s", "plain\n");
    }
    // Put back before the files are examined, so that a failed check cannot leave later tests in
    // the C locale.
    setlocale(LC_ALL, saved.c_str());
    std::string utf8 = readFile(logDir() + "msg__ksgtwcfg_utf8.log");
    std::string local = readFile(logDir() + "msg__ksgtwcfg.log");
    EXPECT_NE(utf8.find("The file /etc/caf\xC3\xA9.conf could not be opened."), std::string::npos);
    EXPECT_NE(utf8.find("typed: r\xC3\xA9sum\xC3\xA9\n"), std::string::npos);
    // A message goes in as UTF-8; a logged text without a local form is left out.
    EXPECT_NE(local.find("The file /etc/caf\xC3\xA9.conf could not be opened."), std::string::npos);
    // The word "typed:" is plain ASCII, so its absence shows that the text is dropped as a whole
    // and not just the characters without a local form.
    EXPECT_EQ(local.find("typed:"), std::string::npos) << local;
    // One text that cannot be converted must not stop the ones after it.
    EXPECT_NE(local.find("plain\n"), std::string::npos);
}

// Runs the same unconfiguration twice, differing just in the value of -debug, so a difference in
// the logs can come from nothing else.
TEST_F(Engine, TraceLinesOnlyInDebugMode) {
    for (const char* debug : {"no", "yes"}) {
        SCOPED_TRACE(debug);
        resetRoot(true);
        // Without a configuration file the unconfigure would be refused and the run could not
        // answer 0.
        writeFile(confPath(), kConfiguredA);
        FakeManager services(stoppedThenRunning());
        StubScript script;
        StubFactory factory(script);
        GTWWebConfig::setFactory(&factory);
        {
            RecordingIO io;
            GTWConfigMain engine;
            engine.setServiceManager(&services);
            engine.setProxyFactory([&script](GTWWebConfig& web) -> std::unique_ptr<GTWConfig> {
                return std::make_unique<StubProxy>(script, web);
            });
            Args args({"-action", "unconfig", "-debug", debug, "-interactive", "no"});
            EXPECT_EQ(engine.run(io, args.argc(), args.argv.data()), 0u) << io.allText();
            // Asked while the IO object still exists; the log file is read after its block has
            // ended.
            EXPECT_EQ(io.isDebug(), std::string(debug) == "yes");
        }
        bool traced = readFile(logDir() + "msg__ksgtwcfg_utf8.log").find("[DEBUG] ") !=
                      std::string::npos;
        EXPECT_EQ(traced, std::string(debug) == "yes");
        GTWWebConfig::setFactory(nullptr);
    }
}

// The force answer is static state shared by all configuration objects, which is why it needs to
// be asked just once in a run and why the test resets it at its start and end.
TEST_F(Engine, AskForceOnceAndNotAfterForceYes) {
    RecordingIO io;
    StubScript script;
    GTWWebConfig web;
    StubProxy proxy(script, web);
    proxy.setIO(&io);
    GTWConfig::resetStatics();
    // The "n" is a trap: if the second askForce asked again, it would be taken, the count would be
    // 2 and the force setting would be lost.
    io.answers = {"y", "n"};
    EXPECT_EQ(proxy.askForce(), 0u);
    EXPECT_EQ(proxy.askForce(), 0u);
    EXPECT_EQ(io.questions, 1);
    EXPECT_TRUE(GTWConfig::getForce());
    GTWConfig::resetStatics();
    // Stands for -force yes on the command line. After the reset no answer is remembered, so it is
    // this setting alone that keeps the question away and the count at 1.
    GTWConfig::setForce(true);
    EXPECT_EQ(proxy.askForce(), 0u);
    EXPECT_EQ(io.questions, 1);
    // Leaves no force setting behind for tests that run later in the same process.
    GTWConfig::resetStatics();
}

}  // namespace
