// The switch-user module library as the module manager loads it, against a registry file:
// who may see the form and switch, the switched session, the pages followed after the switch
// and after its logout, and the audit of a refused switch.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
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

// Drives the switch-user library through the entry points it exports, with sessions, transactions
// and a user registry made for the test. The suite set-up writes the registry file, points the
// environment at it and opens the library once; each case then builds its own Module, logs a user
// in and passes raw HTTP text to handlePreAuthzn. The result is read from three places: the
// returned status, the session that the shared reference holds afterwards, and the response's
// Location header or body. Logout is tested through handleEvent on the switched session.
struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make(GTWAllocator* a) { return new (a) GTWProxyDecision(a); }
    static void destroy(GTWProxyDecision* d) { delete d; }
};

namespace {

// The status expected for a user who may not switch and asks for the form, so the answer does not
// reveal that the form exists. A refused post gives kDenied instead.
constexpr int kNotFound = 0x35F0213C;
constexpr int kDenied = 0x35F02034;
// Both mechanisms are configured on purpose: login() authenticates with password, while the form
// must offer su-password and leave password out.
constexpr char kConfig[] =
    "[ksweb-plugins]\n"
    "[authentication-mechanisms]\nsu-password = built-in\npassword = built-in\n";
constexpr char kHere[] = "http://www.example.com";

// The head must already end in CRLF, because the Host line is appended straight to it. A body adds
// its type and byte count, so "a=b" gives Content-Length 3; without one the request ends at the
// blank line.
std::string request(const std::string& head, const std::string& body = "") {
    std::string raw = head + "Host: www.example.com\r\n";
    if (!body.empty())
        raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
    return raw + "\r\n" + body;
}
// Extra headers are pasted in as they are, so each must bring its own CRLF; the same holds for
// post().
std::string form(const std::string& headers = "") {
    return request("GET /switchuser.html HTTP/1.1\r\n" + headers);
}
std::string post(const std::string& body, const std::string& headers) {
    return request("POST /qvmssu.form HTTP/1.1\r\n" + headers, body);
}

// The registry, the trace and the opened library are shared by the whole suite, while sessions and
// module objects belong to a Module and last for one case.
class SUModuleTest : public ::testing::Test {
  protected:
    // The order matters: the registry file is written and the environment variables are set before
    // the registry is reset, the common module state is initialized and the library is opened.
    static void SetUpTestSuite() {
        const std::string dir = gtw_i18n_test::root().dir;
        ASSERT_EQ(std::system(("cp '" GTW_SOURCE_DIR "/data/html/C/utf-8/switchuser.html' '" +
                               dir + "/nls/html/en/utf-8/'")
                                  .c_str()),
                  0);
        // One hash serves all three users, since login() sends the same password whoever the user
        // is.
        const std::string hash = ksreg::hash_password("secret", 1000);
        // The three users stand for the three roles: admin is in su-admins and may switch, bob is
        // in no group and can be switched to, and carol is in su-excluded, which protects her from
        // being a target.
        gtw_i18n_test::writeFile(
            dir + "/registry.conf",
            "[user:admin]\ndn = cn=admin,o=example\npassword = " + hash +
                "\ngroup = su-admins\n[user:bob]\ndn = cn=bob,o=example\npassword = " + hash +
                "\n[user:carol]\ndn = cn=carol,o=example\npassword = " + hash +
                "\ngroup = su-excluded\n"
                "[group:su-admins]\ndn = cn=su-admins,o=example\n"
                "uuid = 0a0b0c0d-2222-4333-8444-000000000001\n"
                "[group:su-excluded]\ndn = cn=su-excluded,o=example\n"
                "uuid = 0a0b0c0d-2222-4333-8444-000000000002\n"
                "[group:SecurityGroup]\ndn = cn=SecurityGroup,o=example\n"
                "uuid = 0a0b0c0d-2222-4333-8444-000000000003\n");
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        // Sends the records of failed switches to a file of their own, which the audit test reads
        // back under the same path.
        setenv(ks_settings_env_name("audit-sinks", "gtw.www.authn.su.unsuccessful").c_str(),
               (dir + "/su-failed.log").c_str(), 1);
        ksreg::reset_registry();
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        // RTLD_NOW resolves every symbol here, so an unresolved function fails the set-up rather
        // than the middle of a test.
        lib = dlopen(GTW_SU_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        // Undoes the set-up in reverse: the module manager goes down before the trace registry
        // that was started ahead of it.
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
    }

    // One library module and its pre-authorization module, wired by hand to a session host. A
    // fresh pair for each case keeps a switch made in one row from reaching the next.
    struct Module {
        Module() : config(gtw_i18n_test::configMgr(kConfig)) {
            GTWModule* made = nullptr;
            EXPECT_EQ(reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"))(&made),
                      0);
            module.reset(made);
            EXPECT_EQ(reinterpret_cast<gtw_pre_authzn_module_create_fn>(
                          dlsym(lib, "gtw_pre_authzn_module_create"))(&pre),
                      0);
            // The library module is wired, given its URI registry, configured and initialized
            // before the pre-authorization module, which is wired to it.
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            EXPECT_EQ(uris.initialize(10, true), 0u);
            GTWModuleTestFixture::setURIRegistry(*module, &uris);
            GTWModuleTestFixture::configure(*module, host.moduleIF, config.get(), "www", "su",
                                            &vhost, nullptr);
            EXPECT_EQ(module->initialize(), 0);
            GTWModuleTestFixture::wire(*module, *pre, &host.keys, &host.locks, &host.clock,
                                       nullptr);
            GTWModuleTestFixture::configure(*module, *pre, config.get(), "www", "su", &vhost,
                                            nullptr);
            EXPECT_EQ(pre->initialize(), 0);
            EXPECT_EQ(pre->finalize(), 0);
        }
        // After a switch two sessions exist, the one in the reference and the administrator's;
        // without one both pointers are the same and must be deleted once. The session is fetched
        // before releaseSession() drops it from the reference. With no login both are null and the
        // deletes do nothing.
        ~Module() {
            GTWSession* s = ref.getSession();
            ref.releaseSession();
            if (admin != s)
                delete admin;
            delete s;
            pre->shutdown();
            delete pre;
            module->shutdown();
        }
        // Authenticates against the registry file, so the credential carries the user's real
        // groups, then places the new session in the reference that run() hands to the module.
        GTWSession* login(const char* user) {
            kqauthn_password_data_t data{user, "secret"};
            kqauthn_info_t info{};
            info.data = &data;
            azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
            // Starts as a failure, so a call that leaves it untouched does not pass for a login.
            uint32_t major = 1, minor = 0;
            kqauthn_authenticate2("password", &info, &creds, &major, &minor);
            EXPECT_EQ(major, 0u);
            GTWSession* s = host.make();
            s->setCredential(creds, false, true);
            ref.setSession(s);
            // Remembered apart from the reference, because a switch puts another session there and
            // the destructor still has to delete this one.
            admin = s;
            return s;
        }
        // The decision is built in the transaction's allocator, so it has to go first: it is
        // destroyed on return, while the caller still holds the transaction.
        int run(gtw_web_test::Txn& t) {
            std::unique_ptr<GTWProxyDecision, void (*)(GTWProxyDecision*)> decision(
                GTWProxyDecisionTestAccess::make(t.transaction->allocator()),
                GTWProxyDecisionTestAccess::destroy);
            return pre->handlePreAuthzn(t.transaction.get(), &ref, decision.get());
        }
        // Reads the reference anew on each call, so after a switch it gives the new user's name,
        // and an empty string when there is no session.
        std::string user() {
            GTWSession* s = ref.getSession();
            return s != nullptr ? gtw_web_test::str(s->userName()) : "";
        }

        SessionHost host;
        GTWVirtualHostConfig vhost;
        std::unique_ptr<GTWConfigMgr> config;
        GTWHashTable<GTWString, GTWModuleURIData> uris;
        std::unique_ptr<GTWModule> module;
        GTWPreAuthznModule* pre = nullptr;
        // The module replaces the session in here when a switch succeeds, which is how the tests
        // see the result.
        GTWSessionRef ref;
        GTWSession* admin = nullptr;  // the session the administrator logged in with
    };

    static inline void* lib = nullptr;
};

// A missing session and an ordinary user must get the same answer, so the two cannot be told apart
// from outside.
TEST_F(SUModuleTest, OnlyAnAdministratorGetsTheForm) {
    struct Case {
        const char* user;  // null: no session
        int status;
    } cases[] = {{nullptr, kNotFound}, {"bob", kNotFound}, {"admin", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user != nullptr ? c.user : "no session");
        Module m;
        if (c.user != nullptr)
            m.login(c.user);
        auto t = gtw_i18n_test::txn(form());
        EXPECT_EQ(m.run(*t), c.status);
        const std::string page = gtw_i18n_test::body(*t);
        // Compares two truths: the option must be in the page when the status is 0 and must be
        // absent otherwise.
        EXPECT_EQ(page.find("<OPTION>su-password") != std::string::npos, c.status == 0) << page;
        EXPECT_EQ(page.find("<OPTION>password"), std::string::npos);
    }
}

// Status 0 covers two outcomes, a switch and the form served again with an error, so each row also
// names the user afterwards. For example, an empty dest_url gives 0, but the user is still admin
// and the page holds the error code.
TEST_F(SUModuleTest, PostsOfTheForm) {
    const std::string origin = std::string("Origin: ") + kHere + "\r\n";
    struct Case {
        std::string body;
        std::string headers;
        int status;
        const char* user;      // the request's user afterwards
        const char* location;  // where the answer sends the browser, "" none
        const char* page;      // text of the form served again, "" none
    } cases[] = {
        {"username=bob&dest_url=/app/x&auth_method=su-password", origin, 0, "bob", "/app/x", ""},
        {"username=bob&dest_url=/app/x&auth_method=su-password",
         std::string("Referer: ") + kHere + "/start\r\n", 0, "bob", "/app/x", ""},
        // Another host's page is not followed.
        {"username=bob&dest_url=http://evil.example/x&auth_method=su-password", origin, 0, "bob",
         "/", ""},
        {"username=bob&dest_url=//evil.example/x&auth_method=su-password", origin, 0, "bob", "/",
         ""},
        // A post another site made, or one that names no origin, is refused.
        {"username=bob&dest_url=/app/x&auth_method=su-password",
         "Origin: http://evil.example\r\n", kDenied, "admin", "", ""},
        {"username=bob&dest_url=/app/x&auth_method=su-password", "Origin: null\r\n", kDenied,
         "admin", "", ""},
        {"username=bob&dest_url=/app/x&auth_method=su-password", "", kDenied, "admin", "", ""},
        // Protected targets.
        {"username=carol&dest_url=/app/x&auth_method=su-password", origin, kDenied, "admin", "",
         ""},
        {"username=admin&dest_url=/app/x&auth_method=su-password", origin, kDenied, "admin", "",
         ""},
        {"username=bob&dest_url=&auth_method=su-password", origin, 0, "admin", "", "0x35F0240C"},
        {"username=bob&dest_url=/app/x&auth_method=su-bogus", origin, 0, "admin", "",
         "0x35F0240D"},
        {"username=nobody&dest_url=/app/x&auth_method=su-password", origin, 0, "admin", "",
         "0x35F02183"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body + " " + c.headers);
        Module m;
        m.login("admin");
        auto t = gtw_i18n_test::txn(post(c.body, c.headers));
        EXPECT_EQ(m.run(*t), c.status);
        EXPECT_EQ(m.user(), c.user);
        const std::string location = gtw_i18n_test::header(*t, "Location");
        if (*c.location == '\0') {
            EXPECT_EQ(location, "<none>");
        } else {
            // The redirect may be a bare path or the same path behind this host's own scheme and
            // name; both lead to the same page.
            EXPECT_TRUE(location == c.location || location == kHere + std::string(c.location))
                << location;
        }
        if (*c.page != '\0') {
            EXPECT_NE(gtw_i18n_test::body(*t).find(c.page), std::string::npos)
                << gtw_i18n_test::body(*t);
        }
        // The new credential must still name who is behind it: the su-admin attribute of bob's
        // session reads admin.
        if (std::string(c.user) == "bob") {
            azn_string_t who = nullptr;
            ASSERT_EQ(azn_creds_get_attr_value_string(m.ref.getSession()->getCredential(), 0,
                                                      "su-admin", &who),
                      0u);
            EXPECT_STREQ(who, "admin");
            azn_release_string(&who);
        }
    }
}

// The return address comes from the Referer of the form request, not of the post. It is used if it
// lies on this host; an absent or foreign one gives the host's root page.
TEST_F(SUModuleTest, LogoutReturnsToWhereTheSwitchBegan) {
    struct Case {
        std::string referer;
        std::string back;
    } cases[] = {
        {std::string(kHere) + "/start", std::string(kHere) + "/start"},
        {"", std::string(kHere) + "/"},
        {"http://evil.example/start", std::string(kHere) + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.referer);
        Module m;
        m.login("admin");
        {
            // This transaction ends with the block, so the return address has to outlive the
            // request that brought it.
            auto t = gtw_i18n_test::txn(
                form(c.referer.empty() ? "" : "Referer: " + c.referer + "\r\n"));
            ASSERT_EQ(m.run(*t), 0);
        }
        auto t = gtw_i18n_test::txn(post("username=bob&dest_url=/app/x&auth_method=su-password",
                                         std::string("Origin: ") + kHere + "\r\n"));
        ASSERT_EQ(m.run(*t), 0);
        GTWSession* switched = m.ref.getSession();
        ASSERT_EQ(m.user(), "bob");
        // A session that ends for another reason is not redirected.
        auto quiet = gtw_i18n_test::txn(request("GET /qvmslogout HTTP/1.1\r\n"));
        // The displaced event comes first and on the same session, which also shows that it does
        // not use up the return address needed by the logout below.
        switched->setTerminateReason(GTWSession::sessionDisplaced);
        EXPECT_EQ(m.pre->handleEvent(1, switched, quiet->transaction.get()), 0);
        EXPECT_EQ(gtw_i18n_test::header(*quiet, "Location"), "<none>");
        auto logout = gtw_i18n_test::txn(request("GET /qvmslogout HTTP/1.1\r\n"));
        switched->setTerminateReason(GTWSession::userLoggedOut);
        EXPECT_EQ(m.pre->handleEvent(1, switched, logout->transaction.get()), 0);
        EXPECT_EQ(gtw_i18n_test::header(*logout, "Location"), c.back);
    }
}

// The record must name carol, the user asked for, rather than the administrator who asked.
TEST_F(SUModuleTest, ARefusedSwitchIsAuditedAsAFailure) {
    const std::string file = gtw_i18n_test::root().dir + "/su-failed.log";
    {
        // The module and the transaction are gone at the end of this block, before the file is
        // opened for reading.
        Module m;
        m.login("admin");
        auto t = gtw_i18n_test::txn(post("username=carol&dest_url=/app/x&auth_method=su-password",
                                         std::string("Origin: ") + kHere + "\r\n"));
        EXPECT_EQ(m.run(*t), kDenied);
    }
    // This attempt's record is the file's last.
    std::ifstream in(file);
    std::string line;
    // Other tests of the suite are refused too and write to the same file, so the loop keeps the
    // last line instead of expecting a single one.
    for (std::string next; std::getline(in, next);)
        line = next;
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("\"outcome\":1"), std::string::npos) << line;
    EXPECT_NE(line.find("{\"name\":\"vrtrc principal\",\"value\":\"carol\"}"), std::string::npos)
        << line;
}

}  // namespace
