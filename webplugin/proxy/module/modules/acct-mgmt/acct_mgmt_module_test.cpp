// The account-management module library as the module manager loads it, against a registry
// file: password changes and their failure page, a change posted without a session, the
// expired-password state, and the logout and help pages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/ksira/registry.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"

struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make(GTWAllocator* a) { return new (a) GTWProxyDecision(a); }
    static void destroy(GTWProxyDecision* d) { delete d; }
};

namespace {

constexpr int kNotMine = 0x35F02002;
constexpr int kLogoutRequired = 0x35F0218B;
constexpr int kPasswordExpired = 0x35F02187;
constexpr char kConfig[] =
    "[ksweb-plugins]\n"
    "[acct-mgmt:www]\n"
    "password-change-form = pwdchange.html\n"
    "password-change-form-uri = /pkmspasswd.form\n"
    "password-change-uri = /pkmspasswd\n"
    "password-change-success = pwdchange_ok.html\n"
    "password-change-failure = pwdchange_failed.html\n"
    "logout-success = logout.html\n"
    "help-uri = /pkmshelp\n"
    "help-page = acct_help.html\n";

class VHost : public GTWVirtualHostConfig {
  public:
    VHost() {
        m_logoutURI.assign("/pkmslogout");
        m_ipv6Support = true;
    }
};

std::string post(const std::string& body) {
    return "POST /pkmspasswd.form HTTP/1.1\r\nHost: www.example.com\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& uri, const std::string& agent = "test-agent") {
    return "GET " + uri + " HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: " + agent +
           "\r\n\r\n";
}

std::unique_ptr<gtw_web_test::Txn> txnFrom(const std::string& raw, const char* address) {
    return std::make_unique<gtw_web_test::Txn>(
        raw, [=](GTWWebReqQuestionMarshaller& q) { q.setClientIPAddress(GTWStringRef(address)); });
}

std::string attr(azn_creds_h_t creds, const char* name) {
    azn_string_t value = nullptr;
    std::string out;
    if (azn_creds_get_attr_value_string(creds, 0, name, &value) == 0 && value != nullptr)
        out = value;
    azn_release_string(&value);
    return out;
}

bool logsIn(const char* user, const char* password) {
    kqauthn_password_data_t data{user, password};
    kqauthn_info_t info{};
    info.data = &data;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t major = 1, minor = 0;
    kqauthn_authenticate2("password", &info, &creds, &major, &minor);
    azn_creds_delete(&creds);
    return major == 0;
}

class AcctMgmtModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The delivered pages (in the test's directory under C), in its default language too.
        const std::string dir = gtw_i18n_test::root().dir;
        for (const char* page : {"pwdchange.html", "pwdchange_ok.html", "pwdchange_failed.html",
                                 "logout.html", "acct_help.html"})
            ASSERT_EQ(std::system(("cp '" GTW_SOURCE_DIR "/data/html/C/utf-8/" +
                                   std::string(page) + "' '" + dir + "/nls/html/en/utf-8/'")
                                      .c_str()),
                      0);
        for (const char* language : {"C", "en"})
            gtw_i18n_test::writeFile(dir + "/nls/html/" + language + "/utf-8/bye.html",
                                     "bye %USERNAME%");
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_ACCT_MGMT_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
    }
    void SetUp() override {
        gtw_i18n_test::writeFile(gtw_i18n_test::root().dir + "/registry.conf",
                                 "[user:alice]\ndn = cn=alice,o=example\npassword = " +
                                     ksreg::hash_password("secret", 1000) + "\n");
        ksreg::reset_registry();
    }

    struct Module {
        Module() : config(gtw_i18n_test::configMgr(kConfig)) {
            GTWModule* made = nullptr;
            EXPECT_EQ(reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"))(&made),
                      0);
            module.reset(made);
            EXPECT_EQ(reinterpret_cast<gtw_pre_authzn_module_create_fn>(
                          dlsym(lib, "gtw_pre_authzn_module_create"))(&pre),
                      0);
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            EXPECT_EQ(uris.initialize(10, true), 0u);
            GTWModuleTestFixture::setURIRegistry(*module, &uris);
            GTWModuleTestFixture::configure(*module, host.moduleIF, config.get(), "www",
                                            "acct-mgmt", &vhost, nullptr);
            EXPECT_EQ(module->initialize(), 0);
            GTWModuleTestFixture::wire(*module, *pre, &host.keys, &host.locks, &host.clock,
                                       nullptr);
            GTWModuleTestFixture::configure(*module, *pre, config.get(), "www", "acct-mgmt",
                                            &vhost, nullptr);
            EXPECT_EQ(pre->initialize(), 0);
            EXPECT_EQ(pre->finalize(), 0);
        }
        ~Module() {
            GTWSession* s = ref.getSession();
            ref.releaseSession();
            delete s;
            pre->shutdown();
            delete pre;
            module->shutdown();
        }
        // alice's session, logged in with the password mechanism.
        GTWSession* login() {
            kqauthn_password_data_t data{"alice", "secret"};
            kqauthn_info_t info{};
            info.data = &data;
            azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
            uint32_t major = 1, minor = 0;
            kqauthn_authenticate2("password", &info, &creds, &major, &minor);
            EXPECT_EQ(major, 0u);
            GTWSession* s = host.make();
            s->setCredential(creds, false, true);
            ref.setSession(s);
            return s;
        }
        int run(gtw_web_test::Txn& t, GTWProxyDecision* decision = nullptr) {
            return pre->handlePreAuthzn(t.transaction.get(), &ref, decision);
        }

        SessionHost host;
        VHost vhost;
        std::unique_ptr<GTWConfigMgr> config;
        GTWHashTable<GTWString, GTWModuleURIData> uris;
        std::unique_ptr<GTWModule> module;
        GTWPreAuthznModule* pre = nullptr;
        GTWSessionRef ref;
    };

    static inline void* lib = nullptr;
};

TEST_F(AcctMgmtModuleTest, ChangesOfASessionsPassword) {
    // A refused change is answered with the failure page and its status.
    struct Case {
        const char* body;
        const char* page;         // text of the page answered
        const char* newPassword;  // the password that logs in afterwards
    } cases[] = {
        {"old=secret&new=renewed1&new2=renewed2", "0x35F02194", "secret"},
        {"old=&new=renewed1&new2=renewed1", "0x35F02194", "secret"},
        {"old=secret&new=&new2=", "0x35F02194", "secret"},
        {"old=wrong&new=renewed1&new2=renewed1", "0x132120C8", "secret"},
        {"old=secret&new=renewed1&new2=renewed1", "has been changed", "renewed1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SetUp();
        Module m;
        GTWSession* s = m.login();
        s->setPasswordExpired(true);
        auto t = gtw_i18n_test::txn(post(c.body));
        EXPECT_EQ(m.run(*t), 0);
        const std::string page = gtw_i18n_test::body(*t);
        EXPECT_NE(page.find(c.page), std::string::npos) << page;
        EXPECT_TRUE(logsIn("alice", c.newPassword));
        // Only a change ends the expired-password state.
        EXPECT_EQ(s->getPasswordExpired(), std::string(c.newPassword) == "secret");
    }
}

TEST_F(AcctMgmtModuleTest, ChangeWithoutASession) {
    struct Case {
        const char* body;
        int status;
        bool session;
        const char* password;
    } cases[] = {
        {"old=secret&new=renewed1&new2=renewed1", kNotMine, false, "secret"},
        // A wrong current password stays a failure: no session, nothing changed.
        {"gtw_username=alice&old=wrong&new=renewed1&new2=renewed1", 0x132120C8, false, "secret"},
        {"gtw_username=nobody&old=secret&new=renewed1&new2=renewed1", 0x132120C8, false,
         "secret"},
        {"gtw_username=alice&old=secret&new=renewed1&new2=renewed1", 0, true, "renewed1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SetUp();
        Module m;
        auto t = gtw_i18n_test::txn(post(c.body));
        EXPECT_EQ(m.run(*t), c.status);
        GTWSession* s = m.ref.getSession();
        EXPECT_EQ(s != nullptr && !s->isUnauthCred(), c.session);
        if (c.session) {
            EXPECT_EQ(gtw_web_test::str(s->userName()), "alice");
        }
        EXPECT_TRUE(logsIn("alice", c.password));
    }
}

TEST_F(AcctMgmtModuleTest, AnExpiredPasswordRestrictsTheSession) {
    Module m;
    GTWSession* s = m.login();
    {
        auto t = gtw_i18n_test::txn(get("/app/page"));
        EXPECT_EQ(m.pre->authenticationResult(t->transaction.get(), &m.ref, kPasswordExpired),
                  0);
        EXPECT_NE(gtw_i18n_test::body(*t).find("name=\"new2\""), std::string::npos);
        EXPECT_TRUE(s->getPasswordExpired());
    }
    // Other requests are decided as unauthenticated, each with its own client's address and
    // browser, also on the same thread: nothing of the client before when this one comes over
    // IPv6; one without an address is refused, not decided as the user.
    for (const char* address : {"10.0.0.7", "10.0.0.9", "2001:db8::9", "10.0.0.8", ""}) {
        SCOPED_TRACE(address);
        const std::string agent = std::string("agent-") + address;
        auto t = txnFrom(get("/app/page", agent), address);
        std::unique_ptr<GTWProxyDecision, void (*)(GTWProxyDecision*)> decision(
            GTWProxyDecisionTestAccess::make(t->transaction->allocator()),
            GTWProxyDecisionTestAccess::destroy);
        if (*address == '\0') {
            EXPECT_EQ(m.run(*t, decision.get()), 0x35F02308);  // no client address
            EXPECT_EQ(decision->getCredential(), AZN_C_INVALID_HANDLE);
            continue;
        }
        EXPECT_EQ(m.run(*t, decision.get()), kNotMine);
        azn_creds_h_t creds = decision->getCredential();
        ASSERT_NE(creds, AZN_C_INVALID_HANDLE);
        EXPECT_NE(creds, s->getCredential());
        EXPECT_NE(attr(creds, azn_cred_principal_name), "alice");
        EXPECT_EQ(attr(creds, azn_cred_network_address_str), address);
        EXPECT_EQ(attr(creds, azn_cred_browser_info), agent);
        if (strchr(address, '.') == nullptr) {
            EXPECT_EQ(attr(creds, azn_cred_network_address_bin), "");
            EXPECT_EQ(attr(creds, azn_cred_ip_address), "");
        }
    }
    // The logout URI still answers.
    auto t = gtw_i18n_test::txn(get("/pkmslogout"));
    EXPECT_EQ(m.run(*t), kLogoutRequired);
    EXPECT_NE(gtw_i18n_test::body(*t).find("logged out"), std::string::npos);
}

TEST_F(AcctMgmtModuleTest, LogoutAndHelpPages) {
    Module m;
    struct Case {
        std::string raw;
        int status;
        const char* page;
    } unauthenticated[] = {
        {get("/pkmshelp"), kNotMine, ""},
        {get("/pkmspasswd"), kNotMine, ""},
        {get("/pkmslogout?filename=bye.html"), kLogoutRequired, "logged out"},
    };
    for (const Case& c : unauthenticated) {
        SCOPED_TRACE(c.raw);
        auto t = gtw_i18n_test::txn(c.raw);
        EXPECT_EQ(m.run(*t), c.status);
        EXPECT_NE(gtw_i18n_test::body(*t).find(c.page), std::string::npos);
    }
    m.login();
    Case cases[] = {
        {get("/pkmshelp"), 0, "logged in as alice"},
        {get("/pkmspasswd"), 0, "name=\"old\""},
        {get("/pkmslogout?filename=bye.html"), kLogoutRequired, "bye alice"},
        {get("/pkmslogout?filename=bye.html"), kLogoutRequired, "bye alice"},
        {get("/pkmslogout?filename=../utf-8/bye.html"), kLogoutRequired, "logged out"},
        {get("/pkmslogout?filename=..%2Fbye.html"), kLogoutRequired, "logged out"},
        {get("/pkmslogout"), kLogoutRequired, "logged out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        auto t = gtw_i18n_test::txn(c.raw);
        EXPECT_EQ(m.run(*t), c.status);
        EXPECT_NE(gtw_i18n_test::body(*t).find(c.page), std::string::npos)
            << gtw_i18n_test::body(*t);
    }
    // A page name that names no page: the request fails with the page's status.
    auto t = gtw_i18n_test::txn(get("/pkmslogout?filename=missing.html"));
    const int st = m.run(*t);
    EXPECT_NE(st, 0);
    EXPECT_NE(st, kLogoutRequired);
}

}  // namespace
