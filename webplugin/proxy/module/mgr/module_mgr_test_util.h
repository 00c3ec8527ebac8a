// Fixtures of the module manager's tests: the process set-up (a one-user registry, trace
// registry, common manager state), a kswebgtw.conf written from stanzas over a shared base,
// and one protected virtual host with its manager.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"

namespace gtw_module_test {

namespace fs = std::filesystem;

// Runs once around all tests of the program. SetUp puts the registry file in place before it
// starts the common manager state, and TearDown undoes the steps in reverse order.
class FrameworkEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/gtw_module_registry_XXXXXX";
        registryDir = mkdtemp(tmpl);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before anything reads it.
        std::ofstream(registryDir + "/registry.conf")
            << "[user:Alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\n"
               "[user:Bob]\ndn = cn=bob,o=example\n"
               "uuid = 11111111-2222-4333-8444-666666666666\n";
        // Set before initializeCommon, so that whatever starts there or later finds the fixture's
        // registry.
        setenv("KS_KSIRA_REGISTRY_FILE", (registryDir + "/registry.conf").c_str(), 1);
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
    }
    void TearDown() override {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        fs::remove_all(registryDir);
    }
    std::string registryDir;
};

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again and the loop ends. The pattern must not be empty, as an empty one matches at
// every position.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// The stanzas every fixture starts from; a fixture adds its own after them.
const char kBase[] =
    "[modules]\n"
    "all = gtw-test-all-module\n"
    "a = gtw-test-all-module\n"
    "b = gtw-test-all-module\n"
    "authonly = gtw-test-auth-module\n"
    "none = gtw-test-none-module\n"
    "s1 = gtw-scripted-module\n"
    "s2 = gtw-scripted-module\n"
    "s3 = gtw-scripted-module\n"
    "ghost = gtw-no-such-module\n"
    "[ksweb-plugins]\n"
    "pass-thru-authn-error = no\nsend-p3p-header = no\nipv6-support = yes\n"
    "compat-ipv4-support = no\nlate-lockout-notification = no\n"
    "terminate-on-reauth-lockout = yes\nmax-cached-http-body = 3000\n";
// Kept apart from kBase so that a fixture can pass another [sessions] text in its place.
const char kSessions[] = "[sessions]\nmax-entries = 100\ntimeout = 3600\ninactive-timeout = 600\n";
const char kPath[] = "[module-mgr]\npath = @MODDIR@, @UNAUTHDIR@\n";
// The same with a time-out granularity of 1 second.
const char kFastPath[] =
    "[module-mgr]\npath = @MODDIR@, @UNAUTHDIR@\nsession-timeout-granularity = 1\n";

// One configuration file and its manager.
struct Conf {
    // Pass false for withPath when the stanzas contain a [module-mgr] stanza of their own, such as
    // kFastPath; otherwise the file would hold two.
    explicit Conf(const std::string& stanzas, bool withPath = true,
                  const char* sessions = kSessions) {
        char tmpl[] = "/tmp/gtw_module_mgr_XXXXXX";
        dir = mkdtemp(tmpl);
        std::string text = std::string(kBase) + sessions + (withPath ? kPath : "") + stanzas;
#ifdef GTW_TEST_MODULE_DIR
        text = replaceAll(text, "@MODDIR@", GTW_TEST_MODULE_DIR);
#endif
        text = replaceAll(text, "@UNAUTHDIR@", GTW_UNAUTH_MODULE_DIR);
#ifdef GTW_SCRIPTED_MODULE_DIR
        text = replaceAll(text, "@SCRIPTDIR@", GTW_SCRIPTED_MODULE_DIR);
#endif
        // Lets a stanza name files inside the fixture's directory, whose name is not known until
        // mkdtemp has run.
        text = replaceAll(text, "@DIR@", dir.string());
        // Writing through a temporary closes the file at the semicolon, so initialize on the next
        // line reads the full text.
        std::ofstream(dir / "kswebgtw.conf") << text;
        status = mgr.initialize((dir / "kswebgtw.conf").c_str());
    }
    ~Conf() { fs::remove_all(dir); }
    fs::path dir;
    GTWConfigMgr mgr;
    uint32_t status = 0;
};

// One protected virtual host of a configuration, with its module manager.
struct Host {
    // Initialization failures are kept in the status members instead of being asserted, because
    // many tests are about a manager that must fail. The Conf has to outlive the Host, so it is
    // declared first.
    Host(Conf& conf, const char* name = "www1", int index = 0) {
        EXPECT_EQ(handlers.initialize(10, true), 0u);
        vhostStatus = vhost.initialize(GTWStringRef(name), false, conf.mgr, index);
        status = mgr.initialize(vhost, conf.mgr, handlers);
    }
    // The manager is initialized with the host and the handlers and is therefore declared after
    // them: members are destroyed in reverse order, so it goes first.
    GTWVirtualHostConfig vhost;
    GTWHashTable<GTWCaseStringRef, GTWPermInfoHandler> handlers;
    GTWModuleMgr mgr;
    int vhostStatus = 0;
    int status = 0;

    // Finds a module by its id from the [modules] stanza, not by its library: "a" and "b" are
    // separate entries. Null if the id was not loaded.
    GTWModuleHandle* loaded(const char* id) {
        GTWStringRef ref(id);
        auto it = mgr.loadedModules().find(GTWModuleListKey(ref));
        return it.atEnd() ? nullptr : *it;
    }
    GTWSessionModuleHandle* session(size_t i = 0) {
        return static_cast<GTWSessionModuleHandle*>(mgr.sessionHandles().get(i));
    }
};

template <class S>
std::string str(const S& s) {
    // Copies by length, so the data needs no terminating zero. A null pointer is replaced by an
    // empty literal, since a std::string must not be built from null; its length must then be 0.
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}

}  // namespace gtw_module_test
