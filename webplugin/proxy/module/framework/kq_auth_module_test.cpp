// Logins through the authentication-service module base against a test directory server
// (slapd with the password policy) and a scripted add-on mechanism (the password names the
// status it answers).
#include "webplugin/proxy/module/framework/kq_auth_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "tests/fixtures/slapd_suite.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

class LockoutVHostConfig : public GTWVirtualHostConfig {
  public:
    LockoutVHostConfig() { m_terminateOnLockout = true; }
};

class TestKQModule : public GTWKQAuthModule {
  public:
    explicit TestKQModule(const char* mechanism) : GTWKQAuthModule(mechanism, true) {}
    int initialize() override { return 0; }
    int shutdown() override { return 0; }
    int authenticate(GTWProxyTransaction*, GTWSessionRef*, int) override { return 0; }
    int generateAuthRequest(GTWProxyTransaction*, GTWSessionRef*, int) override { return 0; }
    using GTWAuthModule::finalizeBase;
    using GTWKQAuthModule::doAuthenticate;
};

std::string level(azn_creds_h_t creds) {
    azn_string_t v = nullptr;
    if (azn_creds_get_attr_value_string(creds, 0, "AUTHENTICATION_LEVEL", &v) != 0 || v == nullptr)
        return "<none>";
    std::string out = v;
    azn_release_string(&v);
    return out;
}

class KQAuthModuleTest : public kstest::SlapdSuite<KQAuthModuleTest> {
  protected:
    static void SetUpTestSuite() {
        if (!start_server())
            return;
        std::string out;
        ok = server->add(kstest::kPolicyUsersLdif,
            &out);
        why = out;
        point_registry_at_server();
        // The scripted add-on as mechanism "scripted".
        const std::string conf = server->dir() + "/mechs.conf";
        std::ofstream(conf) << "[authentication-mechanisms]\nscripted = " KQ_TEST_ADDON " & -l 2\n";
        uint32_t st = 0;
        if (kqauthn_init(conf.c_str(), &st) != 0) {
            ok = false;
            why = "the scripted mechanism could not be loaded";
        }
        auditFile = server->dir() + "/authn-failure.log";
        setenv("KS_AUDIT_SINKS_GTW_WWW_AUTHN_BA_UNSUCCESSFUL", auditFile.c_str(), 1);
    }

    // A module of the virtual host "www" under the name "ba", finalised.
    struct Module {
        explicit Module(const char* mechanism) : auth(mechanism) {
            GTWModuleTestFixture::wire(host.module, auth, &host.keys, &host.locks, &host.clock,
                                       nullptr);
            GTWModuleTestFixture::configure(host.module, auth, nullptr, "www", "ba", &vhost,
                                            nullptr);
            EXPECT_EQ(auth.finalizeBase(), 0);
            finalized = auth.finalize();
        }
        ~Module() {
            GTWSession* s = ref.getSession();
            ref.releaseSession();
            delete s;
        }
        int login(const char* user, const char* password, const char* principal,
                  bool auditFailure = false, unsigned long* major = nullptr) {
            gtw_web_test::Txn t("GET / HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: t\r\n\r\n");
            kqauthn_password_data_t data{user, password};
            return auth.doAuthenticate(t.transaction.get(), &ref, GTW_AUTHN_BA, principal, &data,
                                       nullptr, major, nullptr, auditFailure);
        }
        SessionHost host;
        LockoutVHostConfig vhost;
        TestKQModule auth;
        GTWSessionRef ref;
        int finalized = -1;
    };

    static inline std::string auditFile;
};

TEST_F(KQAuthModuleTest, PasswordOutcomes) {
    struct Case {
        const char* user;
        const char* password;
        int status;
        bool session;
    } cases[] = {
        {"alice", "secret", 0, true},
        {"alice", "wrong", 0x35F02183, false},
        {"old", "secret", 0x35F02187, true},  // expired: the session still gets the credential
        {"held", "secret", 0x35F021BE, false},
    };
    for (const Case& c : cases) {
        Module m("password");
        ASSERT_EQ(m.finalized, 0);
        EXPECT_EQ(m.login(c.user, c.password, c.user), c.status) << c.user << "/" << c.password;
        GTWSession* s = m.ref.getSession();
        ASSERT_EQ(s != nullptr, c.session) << c.user;
        if (s != nullptr) {
            EXPECT_NE(s->getCredential(), AZN_C_INVALID_HANDLE);
            EXPECT_FALSE(s->isUnauthCred());
            EXPECT_EQ(s->getAuthType(), GTW_AUTHN_BA);
            EXPECT_EQ(gtw_web_test::str(s->userName()), c.user);
        }
    }
    // A mechanism the service does not know fails the finalising.
    Module unknown("no-such-mechanism");
    EXPECT_NE(unknown.finalized, 0);
}

TEST_F(KQAuthModuleTest, FailedReauthenticationRestoresTheLevel) {
    Module m("password");
    ASSERT_EQ(m.login("alice", "secret", "alice"), 0);
    GTWSession* s = m.ref.getSession();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(azn_creds_set_attr_value_string(s->getCredential(), 0, "AUTHENTICATION_LEVEL", "1"),
              0u);
    EXPECT_EQ(m.login("alice", "wrong", "alice"), 0x35F02183);
    EXPECT_EQ(m.ref.getSession(), s);
    EXPECT_EQ(level(s->getCredential()), "1");
    EXPECT_FALSE(s->terminated());
}

TEST_F(KQAuthModuleTest, ReauthenticationLockoutTerminates) {
    struct Case {
        const char* password;
        bool terminated;
    } cases[] = {{"status:132120EA", true}, {"status:13212135", false}};
    for (const Case& c : cases) {
        Module m("scripted");
        ASSERT_EQ(m.finalized, 0);
        ASSERT_EQ(m.login("alice", "addon-secret", "alice"), 0);
        GTWSession* s = m.ref.getSession();
        ASSERT_NE(s, nullptr);
        unsigned long major = 0;
        EXPECT_EQ(m.login("alice", c.password, "alice", false, &major), 0x35F021BE) << c.password;
        EXPECT_EQ(major, std::strtoul(c.password + 7, nullptr, 16));
        EXPECT_EQ(s->terminated(), c.terminated) << c.password;
        if (c.terminated) {
            EXPECT_EQ(s->getTerminateReason(), GTWSession::reauthLockout);
        }
    }
}

TEST_F(KQAuthModuleTest, FailedFirstLoginAudit) {
    std::remove(auditFile.c_str());
    {
        Module m("password");
        EXPECT_EQ(m.login("alice", "wrong", nullptr, false), 0x35F02183);
    }
    std::ifstream none(auditFile);
    std::stringstream before;
    before << none.rdbuf();
    EXPECT_EQ(before.str().find("Principal name unavailable"), std::string::npos);
    {
        Module m("password");
        EXPECT_EQ(m.login("alice", "wrong", nullptr, true), 0x35F02183);
    }
    std::ifstream in(auditFile);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Principal name unavailable"), std::string::npos) << text.str();
}

}  // namespace
