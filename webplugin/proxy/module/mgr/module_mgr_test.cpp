// The module manager against real module libraries: the test modules (every factory, the
// authentication factory alone, none) and the built-in unauth module, loaded by the
// authorization server's library from small kswebgtw.conf fixtures.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/ksz/secret.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/module/mgr/module_mgr_test_util.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace fs = std::filesystem;

namespace {

using namespace gtw_module_test;
// GoogleTest takes ownership of the environment. Registering it from a static initializer puts it
// in place before the tests are run, so the registry, the trace registry and the common manager
// state exist by the time the first Host is built.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new FrameworkEnv);

// The text an exported function of a loaded test module returns.
std::string moduleLog(bool clear = false) {
    std::string path = std::string(GTW_TEST_MODULE_DIR) + "/gtw-test-all-module.so";
    // RTLD_NOLOAD yields a handle only when the library is already in the process, so asking for
    // the log never loads the module by itself, and the functions found belong to the copy that
    // the manager loaded and that holds the text.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr)
        return "<not loaded>";
    auto get = reinterpret_cast<const char* (*)()>(dlsym(lib, "gtw_test_module_log"));
    auto reset = reinterpret_cast<void (*)()>(dlsym(lib, "gtw_test_module_log_clear"));
    // The returned pointer leads into a static string inside the library, so the text is copied
    // before the reset and before dlclose gives the library back.
    std::string text = get();
    if (clear)
        reset();
    // dlopen raised the library's reference count even with RTLD_NOLOAD. Without this call the
    // library would stay mapped after the manager has released it.
    dlclose(lib);
    return text;
}

// The rows each load one module through a fresh configuration and compare the status that
// initialize returned with the message it issued. The second half then loads a library with a
// module factory and one without side by side and compares the resulting types.
TEST(ModuleLoading, FactoriesMissingFactoriesAndLibraries) {
    struct Case {
        const char* stanza;
        int status;
        uint32_t message;  // 0: none expected
    } cases[] = {
        // A library without gtw_module_create gets a plain module.
        {"[common-modules]\nauthentication = authonly\n", 0, 0},
        // A kind whose factory the library lacks: the kind's long message and short status.
        {"[common-modules]\nsession = authonly\n", 0x35F021B3, 0x35F021B4},
        {"[common-modules]\ntransaction = none\n", 0x35F02424, 0x35F02425},
        {"[common-modules]\npre-authzn = none\n", 0x35F021B5, 0x35F021B6},
        // A library that is nowhere on the path: the loader's text, "not available".
        {"[common-modules]\nsession = ghost\n", 0x35F02002, 0x35F0218D},
        // A library that loaded but whose interface did not initialize says so, not "load".
        {"[all]\nfail-session = 0x35F02001\n[common-modules]\nsession = all\n", 0x35F02001,
         0x35F0254B},
        {"[all]\nfail-auth = 0x35F0200C\n[common-modules]\nauthentication = all\n", 0x35F0200C,
         0x35F0254B},
    };
    for (const Case& c : cases) {
        // The capture has to exist before the host, because the Host constructor already runs the
        // manager's initialize and the messages are issued there.
        GTWMsgCapture messages;
        Conf conf(c.stanza);
        Host host(conf);
        EXPECT_EQ(host.status, c.status) << c.stanza;
        if (c.message != 0) {
            EXPECT_EQ(messages.count(c.message), 1u) << c.stanza;
        }
        // Keeps two failures apart: a library that cannot be found, which is the ghost row, and a
        // library that was found but lacks a factory or refused to initialize.
        if (c.message != 0x35F0218D) {
            EXPECT_EQ(messages.count(0x35F0218D), 0u) << c.stanza;  // QLBIC0397E: not loaded
        }
    }
    Conf conf("[common-modules]\nauthentication = authonly\nsession = all\n");
    Host host(conf);
    ASSERT_EQ(host.status, 0);
    GTWModuleHandle* plain = host.loaded("authonly");
    ASSERT_NE(plain, nullptr);
    // typeid of a reference to a polymorphic class gives the dynamic type. For "authonly" that is
    // exactly GTWModule, since its library exports no gtw_module_create; for "all" it is the class
    // its own factory made.
    const GTWModule& plainModule = *plain->module();
    const GTWModule& ownModule = *host.loaded("all")->module();
    EXPECT_EQ(typeid(plainModule), typeid(GTWModule));
    EXPECT_NE(typeid(ownModule), typeid(GTWModule));
    // "authonly" is listed for authentication alone, so "all" supplies the single session handle.
    EXPECT_EQ(host.mgr.sessionHandles().size(), 1u);
}

TEST(ModuleLoading, SearchPathOrderAndNoPlantedLibraries) {
    const std::string lib = std::string(GTW_TEST_MODULE_DIR) + "/gtw-test-auth-module.so";
    // mkdtemp writes the generated name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/gtw_module_dirs_XXXXXX";
    fs::path root = mkdtemp(tmpl);
    fs::create_directories(root / "first");
    fs::create_directories(root / "second");
    // Both directories get the same library under the same file name, so nothing but the order of
    // the directories can decide which one is loaded. The third copy lies in the root, which the
    // first configuration does not list.
    fs::copy_file(lib, root / "first" / "dup.so");
    fs::copy_file(lib, root / "second" / "dup.so");
    fs::copy_file(lib, root / "planted.so");

    // The earlier directory wins, whichever order the names would sort in.
    {
        // The fixture's own path stanza is switched off with false because this text brings a
        // [module-mgr] stanza of its own. The second directory ends in a slash and the entry after
        // it starts with a blank, so both spellings are covered.
        Conf conf("[module-mgr]\npath = " + (root / "first").string() + "," +
                      (root / "second").string() + "/, " GTW_UNAUTH_MODULE_DIR "\n"
                      "[modules]\ndup = dup\n[common-modules]\nauthentication = dup\n",
                  false);
        Host host(conf);
        ASSERT_EQ(host.status, 0);
        // The path the module reports tells which of the two identical copies was taken.
        EXPECT_EQ(str(host.loaded("dup")->module()->libraryPath()),
                  (root / "first" / "dup.so").string());
        ASSERT_EQ(host.mgr.librarySearchPath().entries(), 4u);  // both, unauth's and bin
        // The directory was configured without a trailing slash but is kept with one, so a file
        // name can be appended directly.
        EXPECT_EQ(str(*host.mgr.librarySearchPath().getAt(0)), (root / "first/").string());
    }
    // Reachable only through the loader's search path or a relative directory: not loaded,
    // and the relative and empty directories are reported and skipped.
    const fs::path cwd = fs::current_path();
    // With the root as current directory, the configured "." would lead straight to planted.so. A
    // manager that honoured relative directories would load it, and the status below would be 0.
    fs::current_path(root);
    setenv("LD_LIBRARY_PATH", root.c_str(), 1);
    {
        GTWMsgCapture messages;
        Conf conf("[module-mgr]\npath = ., " GTW_UNAUTH_MODULE_DIR "\n"
                  "[modules]\nplanted = planted\n[common-modules]\nauthentication = planted\n",
                  false);
        Host host(conf);
        EXPECT_EQ(host.status, 0x35F02002);
        EXPECT_EQ(messages.count(0x35F020DB), 1u);  // QLBIC0219E for "."
        EXPECT_EQ(messages.count(0x35F0218D), 1u);  // QLBIC0397E
        // The "." is gone from the list, which leaves the unauth directory and bin: two fewer than
        // the four above, where "first" and "second" were listed too.
        EXPECT_EQ(host.mgr.librarySearchPath().entries(), 2u);
    }
    unsetenv("LD_LIBRARY_PATH");
    // The old directory is restored before the tree is removed, so the process is not left
    // standing in a deleted directory.
    fs::current_path(cwd);
    fs::remove_all(root);
}

// The module registers the URI from its own initialize, using the "register-uri" setting, so the
// table is already filled when the Host constructor returns.
TEST(ModuleLoading, RegisterURIDropsTheQueryAndMarksPostURIs) {
    Conf conf("[all]\nregister-uri = /pkmslogin.form?a=b\n[common-modules]\nsession = all\n");
    Host host(conf);
    ASSERT_EQ(host.status, 0);
    // The table is searched with the bare path: the key was stored as "/pkmslogin.form", without
    // the "?a=b" that the module passed in.
    const GTWModuleURIData* data =
        host.mgr.getRegisteredURIs().findValue(GTWString("/pkmslogin.form"));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->kind, 3);
    // The test module registers its URI with kind 3 and flags 0, so the 1 found here was set by
    // the registration and not by the module.
    EXPECT_EQ(data->flags, 1);
    EXPECT_TRUE(host.mgr.isURIRegistered(GTWString("/pkmslogin.form"), 2));
    // The query is cut off when a URI is registered, not when one is looked up. A caller must
    // therefore strip it first, or a registered page is not recognised.
    EXPECT_FALSE(host.mgr.isURIRegistered(GTWString("/pkmslogin.form?a=b"), 0));
}

// Handles made outside a manager have no interface behind them. A call through them has to end in
// a status and a message, not in a jump through a null pointer.
TEST(ModuleLoading, KindHandleWithoutInterfaceRefusesCalls) {
    GTWMsgCapture messages;
    GTWSessionModuleHandle session;
    GTWPostAuthznModuleHandle post;
    EXPECT_EQ(session.getSession(nullptr, nullptr), 0x35F02181);
    EXPECT_EQ(session.checkSessionTimeouts(0), 0x35F02181);
    EXPECT_EQ(post.logout(nullptr, nullptr), 0x35F02181);
    // Three refused calls, three messages: the report is issued per call and is not limited to the
    // first one.
    EXPECT_EQ(messages.count(0x35F0218F), 3u);  // QLBIC0399E
    // Shutdown is the exception to the refusal, since with no interface there is nothing to stop.
    // The count above is taken before it.
    EXPECT_EQ(session.shutdown(), 0);
}

// ---- configuration and authentication levels ---------------------------------------------

TEST(ModuleMgrConfig, ModuleListsAndLevels) {
    // Some rows prove their point through a module that could not load. "mine" lists authonly for
    // sessions and www1 lists none for responses, and both libraries lack that factory. Status 0
    // therefore shows that the list in question was never used. In the trailing blank row the id
    // looked up is "all " with its blank, which [modules] does not define.
    struct Case {
        const char* name;
        const char* stanzas;
        int status;
        uint32_t message;  // expected exactly once; 0: none
        uint32_t absent;   // expected not at all; 0: nothing checked
    } cases[] = {
        {"common-modules by default", "[common-modules]\nsession = all\n", 0, 0, 0x35F021AC},
        {"host stanza without modules key", "[www1]\nsession = all\n", 0, 0, 0x35F021AC},
        {"host stanza beats explicit modules key",
         "[www1]\nmodules = mine\nsession = all\n[mine]\nsession = authonly\n", 0, 0x35F021AC, 0},
        {"response and transaction alone do not define",
         "[www1]\nresponse = none\n[common-modules]\nsession = all\n", 0, 0, 0x35F021AC},
        {"trailing blank stays in the id", "[common-modules]\nsession = all ,b\n", 0x35F020D6,
         0x35F020D7, 0},
        {"id without a library", "[common-modules]\nsession = zz\n", 0x35F020D6, 0x35F020D7, 0},
        {"empty lists name no module", "[www1]\nsession =\nauthentication =\n", 0, 0, 0x35F020D7},
        {"an empty element is reported", "[common-modules]\nsession = all,,b\n", 0x35F020D6,
         0x35F020D7, 0},
        {"level not a number", "[common-modules]\nauthentication = all\n"
                               "[authentication-levels]\nhigh = all\n",
         0x35F02035, 0x35F0247A, 0},
        {"negative level", "[common-modules]\nauthentication = all\n"
                           "[authentication-levels]\n-1 = all\n",
         0x35F02035, 0x35F0247A, 0},
        {"two levels for one module", "[common-modules]\nauthentication = all\n"
                                      "[authentication-levels]\n1 = all\n2 = all\n",
         0x35F02035, 0x35F0247B, 0},
        {"unauth above 0", "[common-modules]\nauthentication = all\n"
                           "[authentication-levels]\n1 = unauth\n",
         0x35F02035, 0x35F0247C, 0},
        {"unauth under 00", "[common-modules]\nauthentication = all\n"
                            "[authentication-levels]\n00 = unauth\n",
         0x35F02035, 0x35F0247C, 0},
        {"level for a session-only module", "[common-modules]\nsession = all\n"
                                            "[authentication-levels]\n2 = all\n",
         0x35F02035, 0x35F0247D, 0},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps the messages of one configuration out of the counts of
        // the next.
        GTWMsgCapture messages;
        Conf conf(c.stanzas);
        Host host(conf);
        EXPECT_EQ(host.status, c.status) << c.name;
        if (c.message != 0) {
            EXPECT_EQ(messages.count(c.message), 1u) << c.name;
        }
        if (c.absent != 0) {
            EXPECT_EQ(messages.count(c.absent), 0u) << c.name;
        }
    }
}

// Modules without a level of their own share level 1 and are chained there in the order listed. A
// listed level takes its module out of that chain, so the three modules end up as "a" then
// "authonly" at 1, and "b" alone at 10.
TEST(ModuleMgrConfig, AuthenticationChainEndsWithUnauthAtLevelZero) {
    Conf conf("[common-modules]\nauthentication = a, authonly, b\n"
              "[authentication-levels]\n010 = b\n");
    Host host(conf);
    ASSERT_EQ(host.status, 0);
    // authHandle gives the head of a level's chain, and getNext leads on to the other modules of
    // the same level.
    GTWAuthModuleHandle* one = host.mgr.authHandle(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(str(one->name()), "a");
    EXPECT_EQ(one->getAuthModuleHandleID(), 1);
    ASSERT_NE(one->getNext(), nullptr);
    EXPECT_EQ(str(one->getNext()->name()), "authonly");
    EXPECT_EQ(one->getNext()->getAuthModuleHandleID(), 2);
    EXPECT_EQ(one->getNext()->getNext(), nullptr);
    // "010" is level 10, not octal 8.
    GTWAuthModuleHandle* ten = host.mgr.authHandle(10);
    ASSERT_NE(ten, nullptr);
    EXPECT_EQ(str(ten->name()), "b");
    EXPECT_EQ(host.mgr.authHandle(8), nullptr);
    GTWAuthModuleHandle* zero = host.mgr.authHandle(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(str(zero->name()), "unauth");
    // The ids follow the order of the modules and not their levels: "a" has 1 and "authonly" 2,
    // "b" was listed third, and unauth comes after the configured ones with 4, although its level
    // is the lowest.
    EXPECT_EQ(zero->getAuthModuleHandleID(), 4);
    EXPECT_EQ(host.mgr.highestAuthLevel(), 10);
    // "a" and "b" are one library, two modules.
    EXPECT_NE(host.loaded("a"), host.loaded("b"));
}

TEST(ModuleMgrConfig, DependencyOnAMissingKindFailsWithoutATimeoutThread) {
    GTWMsgCapture messages;
    // The dependency value 1 stands for the authentication kind, as the second configuration
    // shows: it differs only in the added authentication line and initializes.
    Conf conf("[all]\ndeps-session = 1\n[common-modules]\nsession = all\n");
    Host host(conf);
    EXPECT_EQ(host.status, 0x35F021B0);
    EXPECT_EQ(messages.count(0x35F021AD), 1u);  // QLBIC0429E
    EXPECT_EQ(messages.count(0x35F023F1), 1u);  // QLBIC1009E
    // The text is checked as well as the count, because it has to tell an administrator which
    // module of which host has the unmet dependency.
    const GTWCapturedMsg* m = messages.find(0x35F021AD);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("all module of the www1 virtual host"), std::string::npos) << m->text;
    // A manager whose initialize failed must not leave a thread behind that would go on sweeping
    // half-built session modules.
    EXPECT_FALSE(host.mgr.timeoutThreadRunning());
    // Configuring the missing kind satisfies it.
    Conf ok("[all]\ndeps-session = 1\n[common-modules]\nsession = all\nauthentication = all\n");
    Host fine(ok);
    EXPECT_EQ(fine.status, 0);
    EXPECT_TRUE(fine.mgr.timeoutThreadRunning());
}

// ---- life cycle --------------------------------------------------------------------------

TEST(ModuleMgrLifeCycle, TwoHostsStartAndStopCleanly) {
    // Modules "all" and "b" come from one library but read their own stanzas, so each registers a
    // different attribute name. That makes it visible whose registration is still there after a
    // shutdown.
    Conf conf("[all]\nperm-info = Alpha-Attr\n[b]\nperm-info = beta-attr\n"
              "[www1]\nsession = all\nauthentication = all\n"
              "[www2]\nsession = b\nauthentication = b\n" +
                  std::string(kFastPath),
              false);
    Host one(conf, "www1", 0);
    Host two(conf, "www2", 1);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(two.status, 0);
    EXPECT_EQ(one.mgr.finalize(), 0);
    EXPECT_EQ(two.mgr.finalize(), 0);
    // A manager that is already initialized refuses a second initialize with this status, here
    // after finalize and further down even after shutdown.
    EXPECT_EQ(one.mgr.initialize(one.vhost, conf.mgr, one.handlers), 0x35F0200F);

    auto names = [] {
        std::string all;
        // getPermInfo is called on the class and not on a manager: the table is shared by the
        // whole process, so it shows the names of both hosts at once.
        for (auto it = GTWModuleMgr::getPermInfo().begin(); !it.atEnd(); ++it)
            all += str((*it)->getName()) + ";";
        return all;
    };
    EXPECT_EQ(names(), "Alpha-Attr;beta-attr;");
    // Shutting one host down leaves the names the other's modules registered.
    EXPECT_EQ(one.mgr.shutdown(), 0);
    EXPECT_EQ(names(), "Alpha-Attr;beta-attr;");
    // Not reloadable: stays initialised.
    EXPECT_EQ(one.mgr.initialize(one.vhost, conf.mgr, one.handlers), 0x35F0200F);

    // A shutdown that meets the time-out thread in or between sweeps stops it and returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(two.mgr.timeoutThreadRunning());
    EXPECT_EQ(two.mgr.shutdown(), 0);
    EXPECT_FALSE(two.mgr.timeoutThreadRunning());
}

// ---- session module base -----------------------------------------------------------------

TEST(SessionModuleBase, CacheSettings) {
    {
        // "sessions" serves every session module that sets nothing itself.
        Conf conf("[common-modules]\nsession = a, b\n[a]\nmax-entries = 5\n");
        Host host(conf);
        EXPECT_EQ(host.status, 0);
        EXPECT_EQ(host.mgr.sessionHandles().size(), 2u);
    }
    {
        // Without "max-entries" anywhere: one message naming it.
        GTWMsgCapture messages;
        // The third argument replaces the fixture's usual [sessions] stanza by one that lacks the
        // entry limit. Neither [sessions] nor the module then supplies it.
        Conf conf("[common-modules]\nsession = all\n", true,
                  "[sessions]\ntimeout = 3600\ninactive-timeout = 600\n");
        Host host(conf);
        EXPECT_EQ(host.status, 0x35F020D8);
        EXPECT_EQ(messages.count(0x35F02190), 1u);
        const GTWCapturedMsg* m = messages.find(0x35F02190);
        ASSERT_NE(m, nullptr);
        EXPECT_NE(m->text.find("max-entries"), std::string::npos) << m->text;
    }
}

TEST(SessionModuleBase, TimeoutThreadExpiresCachedSessions) {
    // The module's own timeout of 0 takes precedence over the 3600 in [sessions]. The path stanza
    // is switched off because kFastPath, appended here, brings its own with a sweep every second.
    Conf conf("[common-modules]\nsession = all\n[all]\ntimeout = 0\n" + std::string(kFastPath),
              false);
    Host host(conf);
    ASSERT_EQ(host.status, 0);
    GTWSessionModuleHandle* handle = host.session();
    ASSERT_NE(handle, nullptr);
    GTWSession* session = handle->moduleIF()->createSession();
    ASSERT_NE(session, nullptr);
    {
        GTWSessionRef ref;
        ASSERT_EQ(ref.setSession(session), 0);
        // A null transaction is enough here, since the test module's storeSession uses nothing but
        // the session reference and files it under a fixed key.
        ASSERT_EQ(handle->storeSession(nullptr, &ref), 0);
    }
    // A lifetime of 0 expires the session at the thread's next sweep.
    bool gone = false;
    // Polling ends as soon as the session has gone. The limit is 100 rounds of 100 milliseconds,
    // about 10 seconds, which leaves room for roughly ten sweeps on a slow machine.
    for (int i = 0; i < 100 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        GTWSessionRef ref;
        // A failing status and an empty reference both count as gone, so the loop does not depend
        // on how a cache miss is reported.
        gone = handle->getSession(nullptr, &ref) != 0 || ref.getSession() == nullptr;
    }
    EXPECT_TRUE(gone);
}

// ---- audit and credential services ---------------------------------------------------------

std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(ModuleAudit, RecordItemsAndTheHostsListeners) {
    Conf conf("[a]\naudit-events = yes\n[b]\naudit-events = yes\n[all]\naudit-events = yes\n"
              "[www1]\nauthentication = a, b\n[www2]\nauthentication = all\n");
    const fs::path failed = conf.dir / "failed.log";
    const fs::path passed = conf.dir / "passed.log";
    // The variable names carry the host, the module and the outcome, so the failures and the
    // successes of module "a" on www1 go to separate files in the fixture's directory.
    setenv("KS_AUDIT_SINKS_GTW_WWW1_AUTHN_A_UNSUCCESSFUL", failed.c_str(), 1);
    setenv("KS_AUDIT_SINKS_GTW_WWW1_AUTHN_A_SUCCESSFUL", passed.c_str(), 1);
    Host one(conf, "www1", 0);
    Host two(conf, "www2", 1);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(two.status, 0);
    ASSERT_EQ(one.mgr.finalize(), 0);
    ASSERT_EQ(two.mgr.finalize(), 0);
    // "a" is listed first and has no level of its own, so it heads the chain at level 1.
    auto* a = static_cast<GTWAuthModule*>(one.mgr.authHandle(1)->moduleIF());
    // The log is a global of the library and may still hold entries from earlier use. It is
    // emptied because the whole text is compared at the end.
    moduleLog(true);

    struct Case {
        int status;
        const char* address;
        const char* reason;
        const char* locationType;
    } cases[] = {
        {0x35F021BE, "fe80::1", "accountLockedOutRetryViolation", "IPV6"},
        {0x35F02016, "10.0.0.1", "application specific", "IPV4"},
        {0x35F02002, "::ffff:10.0.0.1", "nextToken", "IPV6"},
        {0x35F02187, "192.168.1.1", "passwordExpired", "IPV4"},
    };
    for (const Case& c : cases)
        a->audit(GTW_AUTHN_FM, c.status, nullptr, "alice", 0, GTWStringRef(c.address));
    // A success without a user name: it must go to the other file, and the listeners get a null
    // pointer as data, which the test module writes as "(null)".
    a->audit(GTW_AUTHN_FM, 0, nullptr, nullptr, 0, GTWStringRef("10.0.0.2"));

    std::vector<std::string> records = lines(failed);
    // Fatal on a mismatch, because the loop below indexes exactly four records in step with the
    // rows.
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const std::string& r = records[i];
        EXPECT_NE(r.find("\"type\":101"), std::string::npos) << r;
        EXPECT_NE(r.find(std::string("{\"name\":\"vrtrc reason\",\"value\":\"") +
                         cases[i].reason + "\"}"),
                  std::string::npos)
            << r;
        EXPECT_NE(r.find(std::string("{\"name\":\"vrtrc userloctype\",\"value\":\"") +
                         cases[i].locationType + "\"}"),
                  std::string::npos)
            << r;
        EXPECT_NE(r.find("{\"name\":\"vrtrc principal\",\"value\":\"alice\"}"),
                  std::string::npos)
            << r;
        EXPECT_NE(r.find("{\"name\":\"vrtrc authnprovider\",\"value\":\"a\"}"),
                  std::string::npos)
            << r;
    }
    std::vector<std::string> successes = lines(passed);
    ASSERT_EQ(successes.size(), 1u);
    // The reason item belongs to failures alone; a successful login is recorded without it.
    EXPECT_EQ(successes[0].find("vrtrc reason"), std::string::npos) << successes[0];
    EXPECT_NE(successes[0].find("\"outcome\":0"), std::string::npos) << successes[0];

    // Every event reached a, then b, the listeners of www1 in registration order; the
    // listener of www2 heard nothing.
    std::string expected;
    // The module writes the status in decimal, so the first row, 0x35F021BE, appears as
    // "www1:a:904929726:alice;www1:b:904929726:alice;".
    for (const Case& c : cases)
        expected += "www1:a:" + std::to_string(c.status) + ":alice;www1:b:" +
                    std::to_string(c.status) + ":alice;";
    expected += "www1:a:0:(null);www1:b:0:(null);";
    EXPECT_EQ(moduleLog(true), expected);
    // The environment belongs to the process, so the sinks are taken out again; they point into a
    // directory that disappears with the fixture.
    unsetenv("KS_AUDIT_SINKS_GTW_WWW1_AUTHN_A_UNSUCCESSFUL");
    unsetenv("KS_AUDIT_SINKS_GTW_WWW1_AUTHN_A_SUCCESSFUL");
}

// Returns what the shell command wrote to standard output, or an empty string if it could not be
// started. The exit status is not looked at, so a caller has to judge the text.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        // fgets delivers at most 255 characters at a time; a longer line simply continues in the
        // next round.
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        pclose(p);
    }
    return out;
}

std::string sessionItem(const std::string& line) {
    const std::string item = "{\"name\":\"vrtrc sessionid\",\"value\":\"";
    size_t at = line.find(item);
    if (at == std::string::npos)
        return "<none>";
    at += item.size();
    return line.substr(at, line.find('"', at) - at);
}

// Login records carry the session's keyed digest, never its id: the same for each record of
// one session, another for another session. The key is [aznapi-configuration]
// audit-session-id-key of kswebgtw.conf (the HMAC-SHA-256 openssl gives, first 8 bytes), also
// when stored obfuscated, and never shows in the configuration dump; without it the process's
// own key.
TEST(ModuleAudit, SessionIdsAreRecordedAsAKeyedDigest) {
    char tmpl[] = "/tmp/gtw_audit_key_XXXXXX";
    const fs::path keyDir = mkdtemp(tmpl);
    std::ofstream(keyDir / "obf.key") << std::string(64, 'e') << "\n";
    // Set before the value is sealed and kept until the loop has ended, so that sealing here and
    // opening in the configuration manager use the same key file.
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", (keyDir / "obf.key").c_str(), 1);
    std::string sealed;
    ASSERT_TRUE(ks_obfuscate_value("plug-key-2", &sealed));
    struct Case {
        std::string stored;  // the setting's value, "" for none
        // The key in plain text for openssl, which must match even where the stored form is
        // sealed. Null marks the row without a setting, where the digest cannot be recomputed from
        // outside.
        const char* key;
    } cases[] = {{"plug-key-1", "plug-key-1"}, {sealed, "plug-key-2"}, {"", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        Conf conf((c.key != nullptr ? "[aznapi-configuration]\naudit-session-id-key = " + c.stored + "\n"
                                    : std::string()) +
                  "[common-modules]\nsession = all\nauthentication = all\n[all]\naudit-events = yes\n");
        const fs::path passed = conf.dir / "passed.log";
        setenv("KS_AUDIT_SINKS_GTW_WWW1_AUTHN_ALL_SUCCESSFUL", passed.c_str(), 1);
        Host host(conf);
        ASSERT_EQ(host.status, 0);
        ASSERT_EQ(host.mgr.finalize(), 0);
        GTWModuleIF* moduleIF = host.mgr.authHandle(1)->moduleIF();
        auto* a = static_cast<GTWAuthModule*>(moduleIF);
        gtw_web_test::Txn txn("GET /x HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
        // Two sessions for the same user, so a difference between their digests can come only from
        // the session and not from the name.
        GTWSessionRef refs[2];
        std::vector<std::string> ids;
        for (GTWSessionRef& ref : refs) {
            GTWStringRef user("alice");
            azn_creds_h_t creds = 0;
            unsigned long api = 1;
            ASSERT_EQ(moduleIF->buildCredential(txn.transaction.get(), &user, &ref, GTW_AUTHN_FM,
                                                true, false, &creds, &api),
                      0);
            ASSERT_NE(ref.getSession(), nullptr);
            GTWStringRef id;
            // The ids are collected in pairs: ids[0] is the annotated and ids[1] the plain id of
            // the first session, ids[2] and ids[3] those of the second. The digest is compared
            // with that of ids[0] below.
            ASSERT_EQ(ref.getSession()->getAnnotatedSessionID(id), 0);
            // Copied by length into a string of its own, because the same reference object is
            // filled again by the next call.
            ids.emplace_back(id.getData(), static_cast<size_t>(id.getLen()));
            ASSERT_EQ(ref.getSession()->getSessionID(id), 0);
            ids.emplace_back(id.getData(), static_cast<size_t>(id.getLen()));
        }
        // The first session is recorded again after the second one, so records 0 and 2 must agree
        // and record 1 must differ.
        for (int i : {0, 1, 0})
            a->audit(GTW_AUTHN_FM, 0, refs[i].getSession(), "alice", 0, GTWStringRef("10.0.0.2"));

        std::vector<std::string> records = lines(passed);
        ASSERT_EQ(records.size(), 3u);
        for (const std::string& r : records)
            for (const std::string& id : ids)
                EXPECT_EQ(r.find(id), std::string::npos) << id << " in " << r;
        const std::string ref = sessionItem(records[0]);
        EXPECT_EQ(ref, refs[0].getSession()->auditSessionRef());
        // The first 8 bytes of the digest written as hexadecimal digits, two for each byte.
        EXPECT_EQ(ref.size(), 16u);
        EXPECT_EQ(sessionItem(records[2]), ref);
        EXPECT_NE(sessionItem(records[1]), ref);
        if (c.key != nullptr) {
            // printf %s adds no newline, which would otherwise enter the digest. With -r openssl
            // prints the digest first on the line, so the first 16 characters are the 8 bytes
            // wanted.
            std::string mac =
                run("printf %s '" + ids[0] + "' | openssl dgst -sha256 -r -hmac " + c.key);
            EXPECT_EQ(ref, mac.substr(0, 16)) << mac;
            char* text = nullptr;
            size_t size = 0;
            FILE* out = open_memstream(&text, &size);
            ASSERT_NE(out, nullptr);
            conf.mgr.dump(out);
            // The buffer and the size of a memory stream are settled only once it is flushed or
            // closed, so they are read after this. The buffer then belongs to the caller, hence
            // the free.
            std::fclose(out);
            std::string dump(text, size);
            std::free(text);
            // The search is for the setting as written in the file, so in the second row even the
            // sealed form must stay out of the dump.
            EXPECT_EQ(dump.find(c.stored), std::string::npos) << dump;
        }
        // The sessions are destroyed while the manager whose modules made them is still up; its
        // shutdown follows.
        for (GTWSessionRef& r : refs)
            r.destroySession();
        ASSERT_EQ(host.mgr.shutdown(), 0);
        unsetenv("KS_AUDIT_SINKS_GTW_WWW1_AUTHN_ALL_SUCCESSFUL");
    }
    unsetenv("KS_KSZ_OBFUSCATION_KEY_FILE");
    fs::remove_all(keyDir);
}

TEST(ModuleCredentials, BuildCredentialMakesTheSessionWhenThereIsNone) {
    Conf conf("[common-modules]\nsession = all\nauthentication = all\n");
    Host host(conf);
    ASSERT_EQ(host.status, 0);
    GTWModuleIF* moduleIF = host.mgr.authHandle(1)->moduleIF();
    gtw_web_test::Txn txn("GET /x HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: curl/8\r\n\r\n");

    GTWSessionRef ref;
    GTWStringRef user("alice");
    azn_creds_h_t creds = 0;
    // Starts at 1 so that the 0 checked afterwards proves that buildCredential wrote the value.
    unsigned long api = 1;
    ASSERT_EQ(moduleIF->buildCredential(txn.transaction.get(), &user, &ref, GTW_AUTHN_FM, true,
                                        false, &creds, &api),
              0);
    EXPECT_EQ(api, 0ul);
    GTWSession* session = ref.getSession();
    ASSERT_NE(session, nullptr);
    EXPECT_FALSE(session->isUnauthCred());
    EXPECT_EQ(session->getAuthType(), GTW_AUTHN_FM);
    azn_string_t name = nullptr;
    ASSERT_EQ(azn_creds_get_attr_value_string(session->getCredential(), 0, azn_cred_principal_name,
                                              &name),
              0u);
    // The login said "alice", but the credential carries the name as the registry spells it, in
    // the [user:Alice] entry of the test environment.
    EXPECT_STREQ(name, "Alice");
    // The string was allocated by the authorization API and has to go back through its own release
    // function.
    azn_release_string(&name);

    // An unknown user: the authorization API's failure, no session made.
    GTWSessionRef none;
    GTWStringRef nobody("nobody");
    EXPECT_EQ(moduleIF->buildCredential(txn.transaction.get(), &nobody, &none, GTW_AUTHN_FM,
                                        true, false, &creds, &api),
              0x35F02013);
    // The first call left 0 here, so a non-zero value can only come from this failing one.
    EXPECT_NE(api, 0ul);
    EXPECT_EQ(none.getSession(), nullptr);
    ref.destroySession();
}

}  // namespace
