// The NTLM module library as the module manager loads it, with the provider layer loaded from
// a test install root and an NTLM GSSAPI client as the browser; account names map to users
// through the registry file's principal names.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksutil/settings.h"
#include "tests/fixtures/gss_client_util.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/encoders/base64.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

namespace fs = std::filesystem;
using gtw_web_test::Cmd;
using gtw_web_test::Txn;

constexpr int kNotSupported = 0x35F02001;
constexpr int kNotMine = 0x35F02002;
constexpr int kBadAuthInfo = 0x35F02184;
constexpr int kHeadersOnly = 0x35F0205C;

std::string b64(const std::string& bytes) {
    std::string out(gtw_base64_encoded_size(bytes.size()), '\0');
    gtw_base64_std_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          out.data(), out.size());
    out.resize(out.find('\0'));
    return out;
}
std::string unb64(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t n = 0;
    gtw_base64_std_decode(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()),
                          &n);
    out.resize(n);
    return out;
}

class NtlmModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_ntlm_module_XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir + "/bin");
        fs::create_symlink(KS_SECUR32_PATH, dir + "/bin/libkssecur32.so");
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_PLUG_IN_FOR_WEB_SERVERS_PATH", dir.c_str(), 1);
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        setenv("NTLM_USER_FILE", (dir + "/ntlm_users").c_str(), 1);
        ks_settings_reload();
        const std::string longRealm(300, 'r');
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555558\n"
               "attr.userPrincipalName = alice@TEST.EXAMPLE\n"
            << "[user:carol]\ndn = cn=carol,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555559\n"
               "attr.userPrincipalName = carol@" << longRealm << "\n"
            << "[user:bob]\ndn = cn=bob,o=example\n"
               "uuid = 11111111-2222-4333-8444-55555555555a\n";
        std::ofstream(dir + "/ntlm_users") << "TEST:alice:pw\nTEST:bob:pw\nTEST:carol:pw\n";
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
            << "[nt:session]\nuse-single-authentication-connection = false\n"
            << "[nt:prewin]\nuse-pre-windows-2000-logon-name = true\n"
            << "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init((dir + "/gtw.conf").c_str(), &st), 0u) << std::hex << st;
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_NTLM_MODULE, RTLD_NOW);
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
            GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, "nt",
                                            &vhost, nullptr);
            EXPECT_EQ(module->initialize(), 0);
            EXPECT_EQ(reinterpret_cast<gtw_auth_module_create_fn>(
                          dlsym(lib, "gtw_auth_module_create"))(&auth),
                      0);
            GTWModuleTestFixture::wire(*module, *auth, &host.keys, &host.locks, &host.clock,
                                       nullptr);
            GTWModuleTestFixture::configure(*module, *auth, &config, vhostName, "nt", &vhost,
                                            nullptr);
            initialized = auth->initialize();
        }
        ~Module() {
            GTWSession* s = ref.getSession();
            ref.releaseSession();
            if (s != nullptr)
                s->deleteMe();
            if (auth != nullptr)
                auth->shutdown();
            delete auth;
        }

        int leg(const std::string& authorization, const std::string& connection,
                std::vector<Cmd>* cmds = nullptr) {
            std::string raw = "GET /app HTTP/1.1\r\nHost: www.example.com\r\n";
            if (!authorization.empty())
                raw += "Authorization: " + authorization + "\r\n";
            raw += "\r\n";
            Txn t(raw, [&](GTWWebReqQuestionMarshaller& q) {
                q.setConnectionID(GTWStringRef(connection.c_str()));
            });
            const int st = auth->authenticate(t.transaction.get(), &ref, 0);
            std::vector<Cmd> got = t.commands();
            if (cmds != nullptr)
                *cmds = got;
            lastAnswer = static_cast<int>(t.transaction->getAnswerCode());
            return st;
        }

        // A whole exchange: the status of the last leg; the first leg's challenge must come.
        int login(const std::string& account, const std::string& password,
                  const std::string& first, const std::string& second,
                  std::vector<Cmd>* cmds = nullptr) {
            kstest::NtlmClient client(account, password);
            EXPECT_TRUE(client.ready());
            std::vector<Cmd> c;
            EXPECT_EQ(leg("NTLM " + b64(client.first()), first, &c), kHeadersOnly);
            const std::string challenge = header(c, gtw_rsp_set_header, "WWW-authenticate");
            EXPECT_EQ(challenge.rfind("NTLM ", 0), 0u) << challenge;
            EXPECT_EQ(header(c, gtw_rsp_set_header, "Connection"), "keep-alive");
            const std::string reply = client.next(unb64(challenge.substr(5)));
            EXPECT_FALSE(reply.empty());
            return leg("NTLM " + b64(reply), second, cmds);
        }

        std::string user() {
            return ref.getSession() != nullptr ? gtw_std_string(ref.getSession()->userName())
                                               : "<no session>";
        }

        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        std::unique_ptr<GTWModule> module;
        GTWAuthModule* auth = nullptr;
        int initialized = -1;
        GTWSessionRef ref;
        int lastAnswer = 0;
    };

    static std::string header(const std::vector<Cmd>& cmds, int id, const std::string& name) {
        for (const Cmd& c : cmds)
            if (c.id == id && c.a == name)
                return c.b;
        return "<none>";
    }
    static bool removedAuthorization(const std::vector<Cmd>& cmds) {
        for (const Cmd& c : cmds)
            if (c.id == gtw_req_remove_header && c.a == "Authorization")
                return true;
        return false;
    }

    static inline std::string dir;
    static inline void* lib = nullptr;
};

TEST_F(NtlmModuleTest, ThreeLegsOnOneConnectionLogTheUserIn) {
    Module m("www");
    ASSERT_EQ(m.initialized, 0);
    std::vector<Cmd> cmds;
    ASSERT_EQ(m.login("TEST\\alice", "pw", "c1", "c1", &cmds), 0);
    EXPECT_EQ(m.user(), "alice");
    EXPECT_TRUE(removedAuthorization(cmds)) << "the application never sees the token";
}

// Account names to registry users, and what a refused exchange answers: the first-leg
// challenge again ("NTLM" added, the connection closed).
TEST_F(NtlmModuleTest, AccountNamesAndRefusals) {
    struct Case {
        const char* vhost;
        const char* account;
        const char* password;
        const char* user;  // logged in, or null: refused with a fresh challenge
    };
    for (const Case& c : {
             Case{"www", "TEST\\alice", "pw", "alice"},
             Case{"www", "TEST\\carol", "pw", "carol"},  // a principal name over 255 characters
             Case{"www", "TEST\\bob", "pw", nullptr},    // no principal name in the registry
             Case{"www", "TEST\\alice", "wrong", nullptr},
             Case{"prewin", "TEST\\bob", "pw", "bob"},
         }) {
        SCOPED_TRACE(std::string(c.vhost) + " " + c.account + " " + c.password);
        Module m(c.vhost);
        ASSERT_EQ(m.initialized, 0);
        std::vector<Cmd> cmds;
        const int st = m.login(c.account, c.password, "c1", "c1", &cmds);
        if (c.user != nullptr) {
            EXPECT_EQ(st, 0);
            EXPECT_EQ(m.user(), c.user);
        } else {
            EXPECT_EQ(st, kHeadersOnly);
            EXPECT_EQ(header(cmds, gtw_rsp_add_header, "WWW-authenticate"), "NTLM");
            EXPECT_EQ(header(cmds, gtw_rsp_set_header, "Connection"), "close");
            EXPECT_EQ(m.lastAnswer, 4);
        }
    }
}

TEST_F(NtlmModuleTest, LegOnAnotherConnectionFindsNoRecord) {
    Module m("www");
    ASSERT_EQ(m.initialized, 0);
    std::vector<Cmd> cmds;
    EXPECT_EQ(m.login("TEST\\alice", "pw", "c1", "c2", &cmds), kHeadersOnly);
    EXPECT_EQ(header(cmds, gtw_rsp_add_header, "WWW-authenticate"), "NTLM");
    EXPECT_EQ(m.ref.getSession(), nullptr);
}

TEST_F(NtlmModuleTest, SessionModeCarriesTheLegsAcrossConnections) {
    Module m("session");
    ASSERT_EQ(m.initialized, 0);
    kstest::NtlmClient client("TEST\\alice", "pw");
    std::vector<Cmd> cmds;
    ASSERT_EQ(m.leg("NTLM " + b64(client.first()), "c1", &cmds), kHeadersOnly);
    ASSERT_NE(m.ref.getSession(), nullptr) << "the first leg makes the session";
    EXPECT_TRUE(m.ref.getSession()->isUnauthCred());
    const std::string challenge = header(cmds, gtw_rsp_set_header, "WWW-authenticate");
    ASSERT_EQ(m.leg("NTLM " + b64(client.next(unb64(challenge.substr(5)))), "c2"), 0);
    EXPECT_EQ(m.user(), "alice");
}

TEST_F(NtlmModuleTest, HeadersThatAreNotNtlmTokens) {
    Module m("www");
    ASSERT_EQ(m.initialized, 0);
    kstest::NtlmClient client("TEST\\alice", "pw");
    const std::string negotiate = b64(client.first());
    struct Case {
        std::string authorization;
        int status;
        const char* challenge;
    };
    for (const Case& c : {
             Case{"", kNotMine, "<none>"},
             Case{"Basic YWxpY2U6cHc=", kNotMine, "<none>"},
             Case{"NTLM", kNotMine, "<none>"},
             Case{"NTLM ", kBadAuthInfo, "<none>"},
             Case{"NTLM ====", kHeadersOnly, "NTLM"},           // decodes to nothing
             Case{"NTLM aGVsbG8gd29ybGQ=", kHeadersOnly, "NTLM"},  // not an NTLM message
             Case{"ntlm " + negotiate, kHeadersOnly, "<none>"},    // the challenge is set
         }) {
        SCOPED_TRACE(c.authorization);
        std::vector<Cmd> cmds;
        EXPECT_EQ(m.leg(c.authorization, "c-" + c.authorization, &cmds), c.status);
        EXPECT_EQ(header(cmds, gtw_rsp_add_header, "WWW-authenticate"), c.challenge);
        if (c.status == kHeadersOnly) {
            EXPECT_TRUE(removedAuthorization(cmds));
        }
    }
}

TEST_F(NtlmModuleTest, ChallengeAndReauthentication) {
    Module m("www");
    ASSERT_EQ(m.initialized, 0);
    Txn t("GET /app HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
    EXPECT_EQ(m.auth->generateHTTPAuthRequest(t.transaction.get(), &m.ref, 1), kNotSupported);
    EXPECT_EQ(m.auth->generateAuthRequest(t.transaction.get(), &m.ref, 0), kHeadersOnly);
    std::vector<Cmd> cmds = t.commands();
    EXPECT_EQ(header(cmds, gtw_rsp_add_header, "WWW-authenticate"), "NTLM");
    EXPECT_EQ(header(cmds, gtw_rsp_set_header, "Connection"), "close");

    ASSERT_EQ(m.login("TEST\\alice", "pw", "c1", "c1"), 0);
    m.ref.getSession()->setReauthenticating(true);
    kstest::NtlmClient client("TEST\\alice", "pw");
    EXPECT_EQ(m.leg("NTLM " + b64(client.first()), "c1"), kNotSupported);
}

}  // namespace
