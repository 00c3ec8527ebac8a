// The client-address module library as the module manager loads it: the "http-request"
// mechanism's table maps 127.0.0.2 to alice; sessions are kept per address text.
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

constexpr int kNotSupported = 0x35F02001;
constexpr int kNotFound = 0x35F02180;

class IPAddrModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_ipaddr_module_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ks_settings_reload();
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\n";
        std::ofstream(dir + "/table") << "address alice 127.0.0.2\n";
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
            << "[www]\nid = www\n"
            << "[http-request]\ntable-file = " << dir << "/table\n"
            << "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init((dir + "/gtw.conf").c_str(), &st), 0u) << std::hex << st;
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_IPADDR_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        kqauthn_shutdown();
        fs::remove_all(dir);
    }

    struct Module {
        Module() {
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            // The host's address settings decide which address fields the mechanism gets.
            EXPECT_EQ(vhost.initialize(GTWStringRef("www"), false, config, 0), 0);
            GTWModule* made = nullptr;
            EXPECT_EQ(reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"))(&made),
                      0);
            module.reset(made);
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
                GTWModuleTestFixture::configure(*module, *f, &config, "www", "ip", &vhost,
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
            session->shutdown();
            delete session;
            delete auth;
        }
        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        std::unique_ptr<GTWModule> module;
        GTWAuthModule* auth = nullptr;
        GTWSessionModule* session = nullptr;
        GTWSessionRef ref;
    };

    static Txn::Setup from(const char* address) {
        return [address](GTWWebReqQuestionMarshaller& q) {
            q.setClientIPAddress(GTWStringRef(address));
        };
    }
    static constexpr char kGet[] = "GET /app/page HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

    static inline std::string dir;
    static inline void* lib = nullptr;
};

TEST_F(IPAddrModuleTest, TheAddressNamesTheUser) {
    Module m;
    {
        // An address the table does not name is not this module's.
        Txn t(kGet, from("127.0.0.3"));
        EXPECT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), 0x35F02002);
        EXPECT_EQ(m.ref.getSession(), nullptr);
        EXPECT_EQ(m.auth->generateAuthRequest(t.transaction.get(), &m.ref, 0), kNotSupported);
    }
    Txn t(kGet, from("127.0.0.2"));
    ASSERT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), 0);
    ASSERT_NE(m.ref.getSession(), nullptr);
    EXPECT_EQ(gtw_web_test::str(m.ref.getSession()->userName()), "alice");
    // A re-authentication is not this module's.
    m.ref.getSession()->setReauthenticating(true);
    EXPECT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), kNotSupported);
    m.ref.getSession()->setReauthenticating(false);
}

TEST_F(IPAddrModuleTest, OneSessionPerAddressText) {
    Module m;
    EXPECT_EQ(m.session->getDependencies(), 1);
    EXPECT_EQ(m.session->initialize(), 0x35F0200F);
    {
        Txn t(kGet, from("127.0.0.2"));
        ASSERT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), 0);
        ASSERT_EQ(m.session->storeSession(t.transaction.get(), &m.ref), 0);
        ASSERT_EQ(m.ref.getSession()->setStored(true), 0);
    }
    struct Case {
        const char* address;
        int status;
    } cases[] = {{"127.0.0.2", 0}, {"::ffff:127.0.0.2", kNotFound}, {"127.0.0.3", kNotFound}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        Txn t(kGet, from(c.address));
        GTWSessionRef found;
        EXPECT_EQ(m.session->getSession(t.transaction.get(), &found), c.status);
        EXPECT_EQ(found.getSession() == m.ref.getSession(), c.status == 0);
        found.releaseSession();
    }
    Txn other(kGet, from("127.0.0.3"));
    EXPECT_EQ(m.session->logoutSession(other.transaction.get(), &m.ref), kNotFound);
    Txn same(kGet, from("127.0.0.2"));
    EXPECT_EQ(m.session->logoutSession(same.transaction.get(), &m.ref), 0);
    GTWSessionRef found;
    EXPECT_EQ(m.session->getSession(same.transaction.get(), &found), kNotFound);
}

}  // namespace
