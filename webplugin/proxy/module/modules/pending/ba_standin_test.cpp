// The Basic-login stand-in module as the module manager loads it: its challenge, logins from
// the Authorization header against a registry file, and sessions found again by its cookie.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
using gtw_web_test::Cmd;
using gtw_web_test::Txn;

// "secret", hashed as the registry file keeps passwords.
constexpr char kHash[] =
    "$pbkdf2-sha256$1000$a1b2c3d4e5f60718$"
    "3337175436443d11af0c1ceacb38b197e775d73b7b47ae12c8af417b1759464d";

class BAStandinTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_ba_standin_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\npassword = " << kHash << "\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nresend-kswebgtw-cookies = no\nhttponly-kswebgtw-cookies = yes\n"
               "[ba]\nbasic-auth-realm = Demo \"site\"\nuse-same-cookie = true\n"
               "cookie-for-domain = false\nhttp-cookie-name = GTW-BA\n"
               "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_BA_STANDIN, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        fs::remove_all(dir);
    }

    // The module's authentication and session interfaces, configured for the host "www".
    struct Module {
        Module() {
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            auto makeAuth = reinterpret_cast<gtw_auth_module_create_fn>(
                dlsym(lib, "gtw_auth_module_create"));
            auto makeSession = reinterpret_cast<gtw_session_module_create_fn>(
                dlsym(lib, "gtw_session_module_create"));
            EXPECT_EQ(makeAuth(&auth), 0);
            EXPECT_EQ(makeSession(&session), 0);
            for (GTWModuleIF* i : {static_cast<GTWModuleIF*>(auth), static_cast<GTWModuleIF*>(session)}) {
                GTWModuleTestFixture::wire(host.module, *i, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(host.module, *i, &config, "www", "ba", &vhost,
                                                nullptr);
                EXPECT_EQ(i->initialize(), 0);
                EXPECT_EQ(i->finalize(), 0);
            }
        }
        // A stored session belongs to the module's cache, which ends it at shutdown.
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
        GTWAuthModule* auth = nullptr;
        GTWSessionModule* session = nullptr;
        GTWSessionRef ref;
    };

    static inline std::string dir;
    static inline void* lib = nullptr;
};

std::string basic(const char* userAndPassword) {
    return std::string("GET / HTTP/1.1\r\nHost: www.example.com\r\nAuthorization: Basic ") +
           userAndPassword + "\r\n\r\n";
}

TEST_F(BAStandinTest, ChallengeLoginAndSession) {
    Module m;
    {
        Txn t("GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
        EXPECT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), 0x35F02002);
        ASSERT_EQ(m.auth->generateAuthRequest(t.transaction.get(), &m.ref, 0), 0);
        EXPECT_EQ(t.transaction->getAnswerCode(), gtw_send_rsp_to_client);
        std::vector<Cmd> cmds = t.commands();
        ASSERT_FALSE(cmds.empty());
        EXPECT_EQ(cmds[0], (Cmd{gtw_rsp_set_response_code, "401", ""}));
        EXPECT_EQ(cmds[1], (Cmd{gtw_rsp_set_header, "WWW-Authenticate", "Basic realm=\"Demo site\""}));
    }
    {
        Txn t(basic("YWxpY2U6d3Jvbmc="));  // alice:wrong
        EXPECT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), 0x35F02183);
        EXPECT_EQ(m.ref.getSession(), nullptr);
        // The refusal is answered with the challenge, pending for the module manager.
        EXPECT_EQ(m.auth->authenticationResult(t.transaction.get(), &m.ref, 0x35F02183),
                  0x35F02183);
        EXPECT_EQ(t.transaction->getAnswerCode(), gtw_send_rsp_to_client);
        std::vector<Cmd> cmds = t.commands();
        ASSERT_GE(cmds.size(), 2u);
        EXPECT_EQ(cmds[0], (Cmd{gtw_rsp_set_response_code, "401", ""}));
        EXPECT_EQ(cmds[1], (Cmd{gtw_rsp_set_header, "WWW-Authenticate", "Basic realm=\"Demo site\""}));
    }
    {
        Txn t(basic("YWxpY2U6c2VjcmV0"));  // other results pass untouched
        EXPECT_EQ(m.auth->authenticationResult(t.transaction.get(), &m.ref, 0x35F02188),
                  0x35F02188);
        EXPECT_NE(t.transaction->getAnswerCode(), gtw_send_rsp_to_client);
    }
    std::string cookie;
    {
        Txn t(basic("YWxpY2U6c2VjcmV0"));  // alice:secret
        ASSERT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), 0);
        ASSERT_NE(m.ref.getSession(), nullptr);
        EXPECT_EQ(gtw_web_test::str(m.ref.getSession()->userName()), "alice");
        ASSERT_EQ(m.session->storeSession(t.transaction.get(), &m.ref), 0);
        ASSERT_EQ(m.ref.getSession()->setStored(true), 0);  // as the module manager does
        ASSERT_EQ(t.transaction->finalize(), 0u);
        for (const Cmd& c : t.commands())
            if (c.id == gtw_rsp_add_header && c.a == "Set-Cookie")
                cookie = c.b;
    }
    ASSERT_EQ(cookie.rfind("GTW-BA=", 0), 0u) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    const std::string value = cookie.substr(7, cookie.find(';') - 7);
    EXPECT_EQ(value.size(), 48u);
    {
        Txn t("GET /x HTTP/1.1\r\nHost: www.example.com\r\nCookie: GTW-BA=" + value + "\r\n\r\n");
        GTWSessionRef found;
        ASSERT_EQ(m.session->getSession(t.transaction.get(), &found), 0);
        EXPECT_EQ(found.getSession(), m.ref.getSession());
        found.releaseSession();
    }
    {
        Txn t("GET /x HTTP/1.1\r\nHost: www.example.com\r\nCookie: GTW-BA=nothing\r\n\r\n");
        GTWSessionRef found;
        EXPECT_NE(m.session->getSession(t.transaction.get(), &found), 0);
        EXPECT_EQ(found.getSession(), nullptr);
    }
}

}  // namespace
