// The forms-login module library as the module manager loads it: the login URI and its post,
// logins against a registry file with the login page on failure, the Basic header of the
// posted credentials, and the original request answered after the login.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

using gtw_web_test::Cmd;
using gtw_web_test::Txn;

constexpr int kAuthnFailed = 0x35F02183;
constexpr int kAuthnByModuleNow = 0x35F02189;
constexpr char kConfig[] =
    "[ksweb-plugins]\n"
    "[forms:www]\nlogin-uri = qvmslogin.form\n"
    "[forms:nobasic]\ncreate-ba-hdr = false\n";

std::string post(const std::string& body) {
    return "POST /qvmslogin.form HTTP/1.1\r\nHost: www.example.com\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class FormsModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string dir = gtw_i18n_test::root().dir;
        // The delivered login page, in the default language of the test's locale too.
        ASSERT_EQ(std::system(("cp '" GTW_SOURCE_DIR "/data/html/C/utf-8/login.html' '" + dir +
                               "/nls/html/en/utf-8/'")
                                  .c_str()),
                  0);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        gtw_i18n_test::writeFile(dir + "/registry.conf",
                                 "[user:alice]\ndn = cn=alice,o=example\n"
                                 "uuid = 11111111-2222-4333-8444-555555555555\npassword = " +
                                     ksreg::hash_password("secret", 1000) + "\n");
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_FORMS_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
    }

    // The module and its three interfaces for one virtual host, under the module name "forms".
    struct Module {
        explicit Module(const char* vhostName) : config(gtw_i18n_test::configMgr(kConfig)) {
            GTWModule* made = nullptr;
            EXPECT_EQ(reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"))(&made),
                      0);
            module.reset(made);
            EXPECT_EQ(reinterpret_cast<gtw_auth_module_create_fn>(
                          dlsym(lib, "gtw_auth_module_create"))(&auth),
                      0);
            EXPECT_EQ(reinterpret_cast<gtw_pre_authzn_module_create_fn>(
                          dlsym(lib, "gtw_pre_authzn_module_create"))(&pre),
                      0);
            EXPECT_EQ(reinterpret_cast<gtw_post_authzn_module_create_fn>(
                          dlsym(lib, "gtw_post_authzn_module_create"))(&post),
                      0);
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            EXPECT_EQ(uris.initialize(10, true), 0u);
            GTWModuleTestFixture::setURIRegistry(*module, &uris);
            GTWModuleTestFixture::configure(*module, host.moduleIF, config.get(), vhostName,
                                            "forms", &vhost, nullptr);
            EXPECT_EQ(module->initialize(), 0);
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth), static_cast<GTWModuleIF*>(pre),
                                   static_cast<GTWModuleIF*>(post)}) {
                GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(*module, *f, config.get(), vhostName, "forms",
                                                &vhost, nullptr);
                EXPECT_EQ(f->initialize(), 0);
                EXPECT_EQ(f->finalize(), 0);
            }
        }
        ~Module() {
            GTWSession* s = ref.getSession();
            ref.releaseSession();
            delete s;
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth), static_cast<GTWModuleIF*>(pre),
                                   static_cast<GTWModuleIF*>(post)}) {
                f->shutdown();
                delete f;
            }
            module->shutdown();
        }
        int key() {
            GTWSessionData* data = nullptr;
            int k = -1;
            EXPECT_EQ(module->createSessionData(GTWStringRef("forms"), GTWStringRef("forms"),
                                                &data, &k),
                      0);
            if (data != nullptr)
                data->deleteMe();
            return k;
        }

        SessionHost host;
        GTWVirtualHostConfig vhost;
        std::unique_ptr<GTWConfigMgr> config;
        GTWHashTable<GTWString, GTWModuleURIData> uris;
        std::unique_ptr<GTWModule> module;
        GTWAuthModule* auth = nullptr;
        GTWPreAuthznModule* pre = nullptr;
        GTWPostAuthznModule* post = nullptr;
        GTWSessionRef ref;
    };

    // The last response code set.
    static int code(Txn& t) {
        int code = 0;
        for (const Cmd& c : t.commands())
            if (c.id == gtw_rsp_set_response_code)
                code = std::stoi(c.a);
        return code;
    }
    static std::string requestHeader(Txn& t, const char* name) {
        for (const Cmd& c : t.commands())
            if (c.id == gtw_req_set_header && c.a == name)
                return c.b;
        return "";
    }

    static inline void* lib = nullptr;
};

TEST_F(FormsModuleTest, TheLoginURIAndItsPost) {
    Module m("www");
    struct Case {
        std::string raw;
        int status;
        int code;
    } cases[] = {
        {post("username=alice&password=secret"), kAuthnByModuleNow, 0},
        // The configured URI got its "/"; a GET of it is answered 404.
        {"GET /qvmslogin.form HTTP/1.1\r\nHost: x\r\n\r\n", kAuthnByModuleNow, 404},
        {"GET /app/page HTTP/1.1\r\nHost: x\r\n\r\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        auto t = gtw_i18n_test::txn(c.raw);
        EXPECT_EQ(m.pre->handlePreAuthzn(t->transaction.get(), &m.ref, nullptr), c.status);
        EXPECT_EQ(code(*t), c.code);
    }
    auto t = gtw_i18n_test::txn("GET /app/page HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(m.auth->authenticate(t->transaction.get(), &m.ref, 0), 0x35F02002);
    // A GET of the login URI claimed anyway: the 404 stands, nothing is authenticated.
    auto get = gtw_i18n_test::txn("GET /qvmslogin.form HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(m.auth->authenticate(get->transaction.get(), &m.ref, 0), 0x35F0205C);
    EXPECT_EQ(code(*get), 404);
    // The login URI bypasses the access decision.
    const GTWModuleURIData* uri = m.uris.findValue(GTWString("/qvmslogin.form"));
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(uri->kind, 3);
}

TEST_F(FormsModuleTest, FailedLoginsGetThePageWithTheError) {
    Module m("www");
    for (const char* body : {"username=alice&password=", "username=alice&password=wrong"}) {
        SCOPED_TRACE(body);
        auto t = gtw_i18n_test::txn(post(body));
        EXPECT_EQ(m.auth->authenticate(t->transaction.get(), &m.ref, 0), kAuthnFailed);
        EXPECT_EQ(m.ref.getSession() != nullptr && !m.ref.getSession()->isUnauthCred() &&
                      gtw_web_test::str(m.ref.getSession()->userName()) == "alice",
                  false);
        const std::string page = gtw_i18n_test::body(*t);
        EXPECT_NE(page.find("/qvmslogin.form\">"), std::string::npos) << page;
        EXPECT_NE(page.find("0x132120C8"), std::string::npos) << page;
    }
    // The challenge form of a protected request: the page with 401.
    auto t = gtw_i18n_test::txn("GET /app/page HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(m.auth->generateHTTPAuthRequest(t->transaction.get(), &m.ref, 0), 0);
    EXPECT_EQ(code(*t), 401);
    const std::string page = gtw_i18n_test::body(*t);
    EXPECT_NE(page.find("name=\"username\""), std::string::npos);
    EXPECT_EQ(page.find("132120"), std::string::npos) << page;
}

TEST_F(FormsModuleTest, BasicHeaderOfThePostedCredentials) {
    struct Case {
        const char* vhost;
        std::string header;
    } cases[] = {
        {"www", "Basic YWxpY2U6c2VjcmV0"},  // alice:secret
        {"nobasic", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vhost);
        Module m(c.vhost);
        {
            auto t = gtw_i18n_test::txn(post("username=alice&password=secret"));
            ASSERT_EQ(m.auth->authenticate(t->transaction.get(), &m.ref, 0), 0);
        }
        GTWSession* s = m.ref.getSession();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(gtw_web_test::str(s->userName()), "alice");
        GTWSessionData* data = s->getSessionData(m.key());
        EXPECT_EQ(data != nullptr, !c.header.empty());
        if (data != nullptr) {
            GTWSessionDataStrings set;
            ASSERT_EQ(data->getData(set), 0);
            const GTWStringRef entry("com.kelvani.vr.webgtw.forms.auth-hdr");
            GTWStringRef value;
            ASSERT_EQ(set.getString(entry, &value), 0);
            EXPECT_EQ(gtw_web_test::str(value), c.header);
            EXPECT_TRUE(set.isSecret(entry));
        }
        auto t = gtw_i18n_test::txn("GET /app/page HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(m.post->handlePostAuthzn(t->transaction.get(), &m.ref, nullptr), 0);
        EXPECT_EQ(requestHeader(*t, "Authorization"), c.header);
    }
}

TEST_F(FormsModuleTest, OnlyItsOwnLoginIsAnsweredWithTheOriginalRequest) {
    Module m("www");
    {
        auto t = gtw_i18n_test::txn(post("username=alice&password=secret"));
        ASSERT_EQ(m.auth->authenticate(t->transaction.get(), &m.ref, 0), 0);
    }
    GTWSession* s = m.ref.getSession();
    ASSERT_EQ(s->setAuthModuleName(GTWString("other")), 0);
    auto t = gtw_i18n_test::txn(post("username=alice&password=secret"));
    EXPECT_EQ(m.auth->authenticationResult(t->transaction.get(), &m.ref, 0), 0);
    EXPECT_TRUE(t->commands().empty());
    ASSERT_EQ(s->setAuthModuleName(GTWString("forms")), 0);
    // Its own login without a kept original request: nothing to restore.
    EXPECT_EQ(m.auth->authenticationResult(t->transaction.get(), &m.ref, 0), 0x35F0205D);
}

}  // namespace
