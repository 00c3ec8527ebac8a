// The failover cookie module library as the module manager loads it: two servers ("A" and "B",
// each its own module objects and session host) share the failover key file; the cookie that A
// issues rebuilds the session at B; refusals, step-up, logout and the Secure rule.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/framework/token_switches.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/modules/failovercookie/failovercookie_module.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_key.h"

namespace {

namespace fs = std::filesystem;
using gtw_web_test::Txn;

// The interfaces return this both for a request without a usable cookie and for a cookie the
// engine refuses, so the status alone does not tell the two apart.
constexpr int kNotMine = 0x35F02002;
constexpr uint32_t kDefaulted = 0x35F020DFu;

// Ends inside the [ksweb-plugins] section with a newline, so a caller can append more keys of that
// section, as the forked child does, or open the next section, as gtw.conf does.
std::string plugins() {
    return "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
           "resend-kswebgtw-cookies = no\n";
}

class FOCookieModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_fo_module_XXXXXX";
        // mkdtemp fills in the template in place and returns a pointer to it; the copy into dir
        // outlives this local array.
        dir = mkdtemp(tmpl);
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        // The reload comes after both setenv calls, because it is what makes the settings code
        // look at the new path. none.conf is not created here.
        ks_settings_reload();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // anything reads it. The entry's name must match the user that signOn gives.
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\n";
        // One key per run, written to the file that [fo] names. Each Server reads the same
        // configuration, which is why a cookie sealed by one can be opened by another.
        CDSSODesKey key(defaultHasher());
        ASSERT_EQ(key.generateRandom(), 0);
        ASSERT_EQ(key.writeToFile((dir + "/fo.key").c_str()), 0);
        // The servers are configured with "fo" as the base section; the part after the colon is a
        // virtual host name. So "www" gets the plain [fo] values, "share" adds the sharing switch,
        // and "life" adds a lifetime stamp to its cookies. A test picks a behaviour by the name it
        // gives to Server.
        std::ofstream(dir + "/gtw.conf")
            << plugins() << "[fo]\nfailover-cookies-keyfile = " << dir << "/fo.key\n"
            << "failover-cookie-lifetime = 60\nenable-failover-cookie-for-domain = no\n"
               "failover-update-cookie = -1\n"
               "failover-require-lifetime-timestamp-validation = no\n"
               "failover-require-activity-timestamp-validation = no\nuse-utf8 = yes\n"
               "use-same-cookie = yes\nhttp-cookie-name = KS-ID\n"
               "[fo:share]\nshare-https-failover-cookie-with-http = yes\n"
               "[fo-add-attributes:life]\nsession-lifetime-timestamp = add\n"
               "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init((dir + "/gtw.conf").c_str(), &st), 0u) << std::hex << st;
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        // RTLD_NOW resolves the library's functions at load, so a missing one fails here with
        // dlerror's text and not at a first call in the middle of a test.
        lib = dlopen(GTW_FAILOVERCOOKIE_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    // Goes through the setup backwards; the directory goes last because the configuration and key
    // files are in it.
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        kqauthn_shutdown();
        fs::remove_all(dir);
    }

    // One server: the module and its two interfaces for a virtual host, on a clock at the
    // time of day (the engine's time stamps are the system clock's).
    struct Server {
        // gtest's ASSERT macros cannot be used in a constructor, so failures are recorded with
        // EXPECT and moduleInit keeps the module's result for the test to check.
        explicit Server(const char* vhostName) : host(std::time(nullptr)) {
            auto factory = [](const char* name) { return dlsym(lib, name); };
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            GTWModule* made = nullptr;
            EXPECT_EQ(reinterpret_cast<gtw_module_create_fn>(factory("gtw_module_create"))(&made),
                      0);
            // Only the module has an owning pointer; the three interfaces are raw pointers that
            // the destructor must delete.
            module.reset(made);
            EXPECT_EQ(reinterpret_cast<gtw_auth_module_create_fn>(
                          factory("gtw_auth_module_create"))(&auth),
                      0);
            EXPECT_EQ(reinterpret_cast<gtw_post_authzn_module_create_fn>(
                          factory("gtw_post_authzn_module_create"))(&post),
                      0);
            EXPECT_EQ(reinterpret_cast<gtw_session_module_create_fn>(
                          factory("gtw_session_module_create"))(&session),
                      0);
            EXPECT_EQ(vhost.initialize(GTWStringRef(vhostName), false, config, 0), 0);
            // All four objects of a server get the same keys, locks and clock from its own host,
            // and two servers share none of them. Session data keys handed out through the module
            // therefore mean the same to the interfaces.
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, "fo",
                                            &vhost, nullptr);
            // The module is initialized before its interfaces because this call creates the engine
            // they work with. If it fails, the interfaces are left unwired and uninitialized.
            moduleInit = module->initialize();
            if (moduleInit != 0)
                return;
            // The three pointers have different types, and an initializer list needs one, so each
            // is cast to the common base.
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth), static_cast<GTWModuleIF*>(post),
                                   static_cast<GTWModuleIF*>(session)}) {
                GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(*module, *f, &config, vhostName, "fo", &vhost,
                                                nullptr);
                EXPECT_EQ(f->initialize(), 0);
                f->finalize();
            }
        }
        ~Server() {
            // stored() is read while the reference still holds the session. A session marked as
            // stored is left alone; any other is deleted here. Without a session, s is null and
            // the delete does nothing.
            GTWSession* s = ref.getSession();
            const bool cached = s != nullptr && s->stored();
            ref.releaseSession();
            if (!cached)
                delete s;
            // The interfaces go before the module whose engine they use. The module object itself
            // is freed after this body, when the unique_ptr member is destroyed. auth needs no
            // shutdown call, since its shutdown only returns 0.
            session->shutdown();
            delete session;
            post->shutdown();
            delete post;
            delete auth;
            module->shutdown();
        }
        // A Basic-like sign-on of alice: a session with her credential.
        void signOn() {
            Txn t("GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
            GTWStringRef user("alice");
            azn_creds_h_t cred = 0;
            unsigned long api = 0;
            ASSERT_EQ(post->buildCredential(t.transaction.get(), &user, &ref, GTW_AUTHN_BA, true,
                                            true, &cred, &api),
                      0);
            commit();
        }
        // Ends a request as far as the session data is concerned: changes that an interface made,
        // such as a newly recorded level, are committed before the next request looks at them. ref
        // must hold a session.
        void commit() { ref.getSession()->sessionDataObjects()->commitChange(); }
        // The Set-Cookie the browser gets for one request (cookie: the Cookie header, "" for
        // none), "<none>" for none; *status is the interface's.
        std::string issue(const std::string& cookie, int* status, bool secure = false) {
            // The order matters: the interface sets the cookie on the transaction, finalize
            // completes the response, and only then is the header read. A secure request also gets
            // port 443.
            auto t = gtw_i18n_test::txn(request(cookie), secure ? 443 : 80, secure);
            *status = post->handlePostAuthzn(t->transaction.get(), &ref, nullptr);
            EXPECT_EQ(t->transaction->finalize(), 0u);
            commit();
            return gtw_i18n_test::header(*t, "Set-Cookie");
        }
        std::string logout(const std::string& cookie, int* status) {
            auto t = gtw_i18n_test::txn(request(cookie));
            *status = post->logout(t->transaction.get(), &ref);
            EXPECT_EQ(t->transaction->finalize(), 0u);
            return gtw_i18n_test::header(*t, "Set-Cookie");
        }
        int login(const std::string& cookie) {
            Txn t(request(cookie));
            return auth->authenticate(t.transaction.get(), &ref, 0);
        }
        GTWFOCookieAuthLevel* level() {
            // The key under which the session keeps this data is only handed out together with a
            // new object, so a probe is created for the key and dropped again. deleteMe lets the
            // object delete itself. The result is null when the session has no such data yet.
            int key = -1;
            GTWSessionData* probe = nullptr;
            EXPECT_EQ(module->createSessionData(GTWStringRef("failover-cookie"), GTWStringRef("fo"),
                                                &probe, &key),
                      0);
            if (probe != nullptr)
                probe->deleteMe();
            return static_cast<GTWFOCookieAuthLevel*>(ref.getSession()->getSessionData(key));
        }

        // Members are destroyed in reverse order, so the module goes before the configuration,
        // virtual host and session host that it was wired to. Keep it declared after them.
        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        std::unique_ptr<GTWModule> module;
        int moduleInit = -1;
        GTWAuthModule* auth = nullptr;
        GTWPostAuthznModule* post = nullptr;
        GTWSessionModule* session = nullptr;
        GTWSessionRef ref;
    };

    static std::string request(const std::string& cookie) {
        std::string r = "GET /app HTTP/1.1\r\nHost: www.example.com\r\n";
        // An empty text leaves the header out altogether, which differs from "KS-ID=", a header
        // whose cookie has an empty value.
        if (!cookie.empty())
            r += "Cookie: " + cookie + "\r\n";
        return r + "\r\n";
    }
    // The value of a Set-Cookie text.
    static std::string value(const std::string& setCookie) {
        const size_t eq = setCookie.find('=');
        const size_t end = setCookie.find(';');
        return eq == std::string::npos ? "" : setCookie.substr(eq + 1, end - eq - 1);
    }

    static inline std::string dir;
    static inline void* lib = nullptr;
};

// The first in the file: the token switches are read once per process. Without
// "pre-410-compatible-tokens" the mode is CBC, with one warning however many modules start; a
// process whose first reader finds "true" uses ECB.
TEST_F(FOCookieModuleTest, TokenSwitchesOncePerProcess) {
    // The configuration directory is made here, not in the child: the child ends by _exit and
    // would leave its own behind.
    gtw_i18n_test::root();
    // The child has its own copy of the process-wide switches, so choosing ECB there leaves this
    // process untouched. The fork must come before the first Server here, or the child would
    // inherit switches already read.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto mgr = gtw_i18n_test::configMgr(plugins() + "pre-410-compatible-tokens = true\n");
        const int st = gtw_apply_token_switches(mgr.get(), "www", "fo");
        // The child reports through its exit code alone; _exit keeps it from running the parent's
        // exit handlers and the rest of the tests.
        _exit(st == 0 && cdsso_get_use_ecbdes() == 1 && cdsso_get_use_pre510_tokens() == 0 ? 0
                                                                                          : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The capture starts before the servers do, since the warning is issued while the first module
    // initializes.
    GTWMsgCapture messages;
    {
        Server a("www");
        Server b("share");
        EXPECT_EQ(a.moduleInit, 0);
        EXPECT_EQ(b.moduleInit, 0);
    }
    EXPECT_EQ(messages.count(kDefaulted), 1u);
    EXPECT_EQ(cdsso_get_use_ecbdes(), 0);
}

// A's cookie rebuilds alice's session at B; B refuses a changed byte and a cookie past its
// lifetime stamp; a re-authentication is not this module's.
TEST_F(FOCookieModuleTest, FailoverToAnotherServer) {
    Server a("www");
    a.signOn();
    int st = -1;
    const std::string set = a.issue("", &st);
    ASSERT_EQ(st, 0);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(set.rfind("KS-ID=", 0), 0u) << set;
    EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
    const std::string cookie = value(set);
    ASSERT_FALSE(cookie.empty());
    // The engine's contents begin with the cookie name themselves; unless cookieValue drops it,
    // the browser would get "KS-ID=KS-ID=...".
    EXPECT_EQ(cookie.rfind("KS-ID", 0), std::string::npos);
    ASSERT_NE(a.level(), nullptr);
    EXPECT_EQ(a.level()->authLevel(), static_cast<int32_t>(a.ref.getSession()->getAuthnLevel()));
    // Nothing more while the browser has it.
    EXPECT_EQ(a.issue("KS-ID=" + cookie, &st), "<none>");
    EXPECT_EQ(st, 0);

    // B has the same virtual host name but its own session host, so the cookie and the key file
    // are all that it shares with A.
    Server b("www");
    ASSERT_EQ(b.login("KS-ID=" + cookie), 0);
    GTWSession* s = b.ref.getSession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(gtw_web_test::str(s->userName()), "alice");
    EXPECT_EQ(s->getAuthType(), GTW_AUTHN_FO);
    // B keeps the session under the cookie; A's own Basic session is not its to keep.
    {
        Txn t(request("KS-ID=" + cookie));
        ASSERT_EQ(b.session->storeSession(t.transaction.get(), &b.ref), 0);
        // The test marks the session as stored itself; ~Server reads the same mark and then does
        // not delete the session.
        ASSERT_EQ(s->setStored(true), 0);
        GTWSessionRef found;
        EXPECT_EQ(b.session->getSession(t.transaction.get(), &found), 0);
        EXPECT_EQ(found.getSession(), s);
        found.releaseSession();
        EXPECT_EQ(a.session->storeSession(t.transaction.get(), &a.ref), kNotMine);
    }

    std::string changed = cookie;
    // Picks a letter that differs from the present one, so the text always changes while its
    // length stays the same.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    // The cookie is freshly issued, well within the 60 of failover-cookie-lifetime, so its refusal
    // rests on the session stamp. "www" does not require such a stamp, yet is expected to refuse
    // by one that is present.
    Server life("life");
    life.signOn();
    // The session's lifetime ended a minute ago: the cookie says so.
    life.ref.getSession()->setLifetimeExpirationTime(std::time(nullptr) - 60);
    const std::string expired = value(life.issue("", &st));
    ASSERT_EQ(st, 0);
    struct Case {
        const char* name;
        std::string cookie;
        bool reauth;
        int status;
    } cases[] = {
        {"one byte changed", "KS-ID=" + changed, false, kNotMine},
        {"past its lifetime", "KS-ID=" + expired, false, kNotMine},
        {"no cookie", "", false, kNotMine},
        {"empty", "KS-ID=", false, kNotMine},
        {"re-authentication", "KS-ID=" + cookie, true, 0x35F02001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so no session from an earlier login can hide a wrong result.
        Server other("www");
        if (c.reauth) {
            // This case sends the good cookie, so its status can come only from the
            // re-authentication flag. The session made here is also why the null check below
            // leaves the case out.
            other.signOn();
            other.ref.getSession()->setReauthenticating(true);
        }
        EXPECT_EQ(other.login(c.cookie), c.status);
        if (!c.reauth) {
            EXPECT_EQ(other.ref.getSession(), nullptr);
        }
    }
    // The method ignores its arguments, so null will do.
    EXPECT_EQ(a.auth->generateAuthRequest(nullptr, nullptr, 0), 0x35F02001);
}

// A new cookie after a step-up, after a new credential and for a browser that lost it.
TEST_F(FOCookieModuleTest, NewCookieWhenTheSessionChanges) {
    Server a("www");
    a.signOn();
    int st = -1;
    const std::string first = value(a.issue("", &st));
    ASSERT_FALSE(first.empty());
    // The level is now one above the one recorded with the first cookie. That difference calls for
    // a new cookie although the browser still sends a valid one; issuing it updates the record, so
    // the next request gets none.
    a.ref.getSession()->setAuthnLevel(a.ref.getSession()->getAuthnLevel() + 1);
    const std::string stepped = value(a.issue("KS-ID=" + first, &st));
    EXPECT_EQ(st, 0);
    EXPECT_FALSE(stepped.empty());
    EXPECT_EQ(a.level()->authLevel(), static_cast<int32_t>(a.ref.getSession()->getAuthnLevel()));
    EXPECT_EQ(a.issue("KS-ID=" + stepped, &st), "<none>");
    EXPECT_NE(a.issue("", &st), "<none>");
    a.signOn();  // the same user again: a new credential
    // The level is unchanged this time; the flag is what tells the interface that the credential
    // in the browser's cookie is out of date.
    a.ref.getSession()->setHasUpdatedCredential();
    EXPECT_NE(a.issue("KS-ID=" + stepped, &st), "<none>");
}

// On HTTPS the cookie is Secure although one name serves both protocols, unless it is to be
// shared with HTTP; logout clears the browser's copy.
TEST_F(FOCookieModuleTest, SecureRuleAndLogout) {
    struct Case {
        const char* vhost;
        bool https;
        bool secure;
    } cases[] = {{"www", true, true}, {"www", false, false}, {"share", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vhost) + (c.https ? " https" : " http"));
        Server a(c.vhost);
        a.signOn();
        int st = -1;
        const std::string set = a.issue("", &st, c.https);
        ASSERT_EQ(st, 0);
        // The search includes the separator, so it finds the attribute and not the same letters
        // within the value.
        EXPECT_EQ(set.find("; Secure") != std::string::npos, c.secure) << set;
    }
    Server a("www");
    a.signOn();
    int st = -1;
    const std::string cookie = value(a.issue("", &st));
    EXPECT_EQ(a.logout("KS-ID=" + cookie, &st), "KS-ID=; Path=/; HttpOnly");
    EXPECT_EQ(st, 0);
    // Without a cookie in the request there is nothing to clear, so no header is sent and the
    // status says so.
    EXPECT_EQ(a.logout("", &st), "<none>");
    EXPECT_EQ(st, kNotMine);
}

// The replicated numbers, including sets that lack one or both.
TEST(FOCookieAuthLevelTest, ReplicationStrings) {
    // -3 shows that the sign survives, and 4000000000 is above the signed 32-bit maximum of
    // 2147483647, so a time stamp handled as signed would come back wrong.
    struct Case {
        const char* name;
        bool level, stamp;
        int32_t wantLevel;
        uint32_t wantStamp;
    } cases[] = {
        {"both", true, true, -3, 4000000000u},
        {"no time stamp", true, false, -3, 7},
        {"neither", false, false, 5, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GTWSessionDataStrings set;
        if (c.level) {
            ASSERT_EQ(set.addNumber(GTWStringRef(GTW_FO_AUTH_LEVEL_ENTRY), -3), 0);
        }
        if (c.stamp) {
            ASSERT_EQ(set.addNumber(GTWStringRef(GTW_FO_CACHE_STAMP_ENTRY), 4000000000u), 0);
        }
        GTWFOCookieAuthLevel data(GTWStringRef("failover-cookie"), GTWStringRef("fo"));
        // Neither value is the default 0 or occurs in the set, so a field that setData should
        // leave alone can be told from one it reset or overwrote.
        data.setAuthLevel(5);
        data.setCacheTimestamp(7);
        EXPECT_EQ(data.setData(set), 0);
        EXPECT_EQ(data.authLevel(), c.wantLevel);
        EXPECT_EQ(data.cacheTimestamp(), c.wantStamp);
        GTWSessionDataStrings back;
        ASSERT_EQ(data.getData(back), 0);
        // The copy starts at 0 and 0, so it matches only if getData wrote both numbers, also when
        // the first set lacked them.
        GTWFOCookieAuthLevel copy(GTWStringRef("failover-cookie"), GTWStringRef("fo"));
        ASSERT_EQ(copy.setData(back), 0);
        EXPECT_EQ(copy.authLevel(), c.wantLevel);
        EXPECT_EQ(copy.cacheTimestamp(), c.wantStamp);
    }
}

// The cookie value of the engine's contents.
TEST(FOCookieValueTest, PrefixDropped) {
    // The first text has 13 characters and loses 6, leaving 7. The second lacks the beginning, and
    // "KS-I" with 4 characters is below the minimum of 6, so both stay whole.
    struct Case {
        const char* contents;
        const char* value;
    } cases[] = {{"KS-ID=abc.def", "abc.def"}, {"abc.def", "abc.def"}, {"KS-I", "KS-I"}};
    for (const Case& c : cases)
        EXPECT_EQ(gtw_web_test::str(GTWFOCookiePostAuthznModule::cookieValue(
                      c.contents, static_cast<uint32_t>(std::strlen(c.contents)))),
                  c.value);
}

}  // namespace
