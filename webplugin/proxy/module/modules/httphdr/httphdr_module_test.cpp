// The HTTP-header module library as the module manager loads it: the "http-request"
// mechanism's table maps the x-user header value "bob-token" (and the cookie "sso" of the same
// value) to bob; sessions are kept per value; by default only agents' requests count.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

namespace fs = std::filesystem;
using gtw_web_test::Txn;

constexpr int kNotMine = 0x35F02002;
constexpr int kNotFound = 0x35F02180;

class HTTPHdrModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_httphdr_module_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ks_settings_reload();
        std::ofstream(dir + "/registry.conf")
            << "[user:bob]\ndn = cn=bob,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555556\n";
        std::ofstream(dir + "/table") << "header bob x-user bob-token\nheader bob sso bob-token\n";
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
            << "[hh]\nheader = x-user\n"
            << "[hh:open]\nmpa-sessions-only = no\n"
            << "[hh:cookie]\nmpa-sessions-only = no\nauth-source = cookie\nheader = sso\n"
            << "[hh:badsource]\nauth-source = query\n"
            << "[hh:noheader]\nheader =\n"
            << "[http-request]\ntable-file = " << dir << "/table\n"
            << "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init((dir + "/gtw.conf").c_str(), &st), 0u) << std::hex << st;
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_HTTPHDR_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        kqauthn_shutdown();
        fs::remove_all(dir);
    }

    struct Module {
        explicit Module(const char* vhostName) {
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            EXPECT_EQ(vhost.initialize(GTWStringRef(vhostName), false, config, 0), 0);
            GTWModule* made = nullptr;
            EXPECT_EQ(reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"))(&made),
                      0);
            module.reset(made);
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, "hh",
                                            &vhost, nullptr);
            moduleInit = module->initialize();
            if (moduleInit != 0)
                return;
            EXPECT_EQ(reinterpret_cast<gtw_auth_module_create_fn>(
                          dlsym(lib, "gtw_auth_module_create"))(&auth),
                      0);
            EXPECT_EQ(reinterpret_cast<gtw_session_module_create_fn>(
                          dlsym(lib, "gtw_session_module_create"))(&session),
                      0);
            for (GTWModuleIF* f :
                 {static_cast<GTWModuleIF*>(auth), static_cast<GTWModuleIF*>(session)}) {
                GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(*module, *f, &config, vhostName, "hh", &vhost,
                                                nullptr);
                EXPECT_EQ(f->initialize(), 0);
                EXPECT_EQ(f->finalize(), 0);
            }
        }
        ~Module() {
            GTWSession* s = ref.getSession();
            const bool cached = s != nullptr && s->stored();
            ref.releaseSession();
            if (!cached)
                delete s;
            if (session != nullptr)
                session->shutdown();
            delete session;
            delete auth;
        }
        // Authenticates and stores as the module manager does; the status of authenticate.
        int login(Txn& t, int secondary) {
            const int st = auth->authenticate(t.transaction.get(), &ref, secondary);
            if (st == 0) {
                ref.getSession()->setSecondary(secondary != 0);
                EXPECT_EQ(session->storeSession(t.transaction.get(), &ref), 0);
                EXPECT_EQ(ref.getSession()->setStored(true), 0);
            }
            return st;
        }
        int find(const std::string& raw, bool proxied) {
            Txn t(raw);
            t.transaction->setProxied(proxied);
            GTWSessionRef found;
            const int st = session->getSession(t.transaction.get(), &found);
            EXPECT_EQ(found.getSession() != nullptr && found.getSession() == ref.getSession(),
                      st == 0);
            found.releaseSession();
            return st;
        }
        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        std::unique_ptr<GTWModule> module;
        int moduleInit = -1;
        GTWAuthModule* auth = nullptr;
        GTWSessionModule* session = nullptr;
        GTWSessionRef ref;
    };

    static std::string request(const std::string& headers) {
        return "GET /app/page HTTP/1.1\r\nHost: www.example.com\r\n" + headers + "\r\n";
    }

    static inline std::string dir;
    static inline void* lib = nullptr;
};

TEST_F(HTTPHdrModuleTest, Configuration) {
    struct Case {
        const char* vhost;
        bool ok;
    } cases[] = {{"www", true}, {"badsource", false}, {"noheader", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vhost);
        Module m(c.vhost);
        EXPECT_EQ(m.moduleInit == 0, c.ok) << std::hex << m.moduleInit;
    }
    Module noheader("noheader");
    EXPECT_EQ(noheader.moduleInit, 0x35F020D6);
}

TEST_F(HTTPHdrModuleTest, DefaultServesOnlyAgentsRequests) {
    const std::string bob = request("x-user: bob-token\r\n");
    Module m("www");
    {
        // A direct request is not this module's, whatever it carries.
        Txn t(bob);
        EXPECT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), kNotMine);
        EXPECT_EQ(m.ref.getSession(), nullptr);
    }
    Txn t(bob);
    t.transaction->setProxied(true);
    ASSERT_EQ(m.login(t, 1), 0);
    EXPECT_EQ(gtw_web_test::str(m.ref.getSession()->userName()), "bob");
    EXPECT_EQ(m.find(bob, true), 0);
    EXPECT_EQ(m.find(bob, false), kNotMine);
    // Nor does a direct request log bob out by his value.
    {
        Txn direct(bob);
        GTWSessionRef none;
        EXPECT_EQ(m.session->logoutSession(direct.transaction.get(), &none), kNotMine);
    }
    EXPECT_EQ(m.find(bob, true), 0);
    Txn agent(bob);
    agent.transaction->setProxied(true);
    GTWSessionRef none;
    EXPECT_EQ(m.session->logoutSession(agent.transaction.get(), &none), 0);
    EXPECT_EQ(m.find(bob, true), kNotFound);
}

TEST_F(HTTPHdrModuleTest, SourcesOfTheValue) {
    struct Case {
        const char* vhost;
        std::string headers;
        int status;  // -1: refused by the mechanism
    } cases[] = {
        {"open", "x-user: bob-token\r\n", 0},
        {"open", "x-user: other\r\n", -1},
        {"open", "", kNotMine},
        {"cookie", "Cookie: sso=bob-token\r\n", 0},
        {"cookie", "x-user: bob-token\r\nsso: bob-token\r\n", kNotMine},  // headers ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vhost + (": " + c.headers));
        Module m(c.vhost);
        Txn t(request(c.headers));
        const int st = m.login(t, 0);
        if (c.status == -1) {
            EXPECT_NE(st, 0);
            EXPECT_NE(st, kNotMine);
            continue;
        }
        ASSERT_EQ(st, c.status) << std::hex << st;
        if (st != 0)
            continue;
        EXPECT_EQ(gtw_web_test::str(m.ref.getSession()->userName()), "bob");
        EXPECT_EQ(m.find(request(c.headers), false), 0);
    }
}

}  // namespace
