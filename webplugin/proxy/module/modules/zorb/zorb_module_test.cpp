// The token cookie module libraries as the module manager loads them: key files (password,
// stash file), logins from the token cookie on the interfaces' clock, sessions under the cookie's
// value, and the token the application receives.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "platform/ksutil/settings.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/file/stash.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make() {
        return new (static_cast<GTWAllocator*>(nullptr)) GTWProxyDecision(nullptr);
    }
    static void destroy(GTWProxyDecision* d) { delete d; }
};

namespace {

namespace fs = std::filesystem;
using gtw_web_test::Cmd;
using gtw_web_test::Txn;

constexpr int kNotMine = 0x35F02002;
constexpr uint32_t kKeyFileMsg = 0x35F02198u;
constexpr uint32_t kNotDecoded = 0x35F0219Cu;
constexpr uint32_t kExpired = 0x35F0219Du;
constexpr uint32_t kRequiredMsg = 0x35F020DEu;
constexpr char kAlice[] = "cn=alice,o=example";  // tokens name the registry identity

struct Decision {
    explicit Decision(bool permit) : d(GTWProxyDecisionTestAccess::make()) {
        d->bypassDecision(permit);
    }
    ~Decision() { GTWProxyDecisionTestAccess::destroy(d); }
    GTWProxyDecision* d;
};

class ZorbModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_zorb_module_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ks_settings_reload();
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\n";
        ASSERT_EQ(zorb_create_key_file((dir + "/keys").c_str(), "key-pw", "example.com"), 0);
        ASSERT_EQ(zorb_create_key_file((dir + "/other").c_str(), "key-pw", "example.com"), 0);
        ASSERT_EQ(gtw_write_stash_file((dir + "/pw.sth").c_str(), "key-pw"), 0u);
        ASSERT_EQ(zorb_read_key_file((dir + "/keys").c_str(), "key-pw", &keys), 0);
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
            << "[zorb]\nzorb-keyfile = " << dir << "/keys\nzorb-password = key-pw\n"
            << "zorb-lifetime = 60\n"
            << "[zorb:badpw]\nzorb-password = wrong\n"
            << "[zorb:stash]\nzorb-password = wrong\nzorb-stash-file = " << dir << "/pw.sth\n"
            << "[zorb:other]\nzorb-keyfile = " << dir << "/other\n"
            << "[zorb:unauth]\nzorb-generate-unauth = yes\n"
            << "[zorb:named]\nzorb-cookie-name = Custom\n"
            << "[nolife]\nzorb-keyfile = " << dir << "/keys\nzorb-password = key-pw\n"
            << "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        for (const char* path : {GTW_ZORB2_MODULE, GTW_ZORB_MODULE}) {
            libs.push_back(dlopen(path, RTLD_NOW));
            ASSERT_NE(libs.back(), nullptr) << dlerror();
        }
    }
    static void TearDownTestSuite() {
        zorb_delete_keys(keys);
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        fs::remove_all(dir);
    }

    // The module and its three interfaces for one virtual host of one library (0: version 2,
    // 1: version 1); init[i] is the status of the interface's initialize.
    struct Module {
        Module(const char* vhostName, int library = 0, const char* moduleName = "zorb") {
            auto factory = [&](const char* name) { return dlsym(libs[library], name); };
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            GTWModule* made = nullptr;
            EXPECT_EQ(reinterpret_cast<gtw_module_create_fn>(factory("gtw_module_create"))(&made),
                      0);
            module.reset(made);
            EXPECT_EQ(reinterpret_cast<gtw_auth_module_create_fn>(
                          factory("gtw_auth_module_create"))(&auth),
                      0);
            EXPECT_EQ(reinterpret_cast<gtw_session_module_create_fn>(
                          factory("gtw_session_module_create"))(&session),
                      0);
            EXPECT_EQ(reinterpret_cast<gtw_post_authzn_module_create_fn>(
                          factory("gtw_post_authzn_module_create"))(&post),
                      0);
            EXPECT_EQ(vhost.initialize(GTWStringRef(vhostName), false, config, 0), 0);
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName,
                                            moduleName, &vhost, nullptr);
            EXPECT_EQ(module->initialize(), 0);
            int i = 0;
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth),
                                   static_cast<GTWModuleIF*>(session),
                                   static_cast<GTWModuleIF*>(post)}) {
                GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(*module, *f, &config, vhostName, moduleName,
                                                &vhost, nullptr);
                init[i] = f->initialize();
                if (init[i] == 0)
                    f->finalize();
                ++i;
            }
        }
        ~Module() {
            GTWSession* s = ref.getSession();
            const bool cached = s != nullptr && s->stored();
            ref.releaseSession();
            if (!cached)
                delete s;
            post->shutdown();
            delete post;
            session->shutdown();
            delete session;
            auth->shutdown();
            delete auth;
            module->shutdown();
        }
        // Signs on from the cookie and stores the session as the module manager does.
        // The post-authorization interface runs before the session is stored, as in a
        // request of the module manager: by then the request holds the back end's token.
        int login(const std::string& cookie) {
            Txn t(request(cookie));
            const int st = auth->authenticate(t.transaction.get(), &ref, 0);
            if (st == 0) {
                Decision permit(true);
                if (init[2] == 0) {
                    EXPECT_EQ(post->handlePostAuthzn(t.transaction.get(), &ref, permit.d), 0);
                }
                EXPECT_EQ(session->storeSession(t.transaction.get(), &ref), 0);
                EXPECT_EQ(ref.getSession()->setStored(true), 0);
                // The end of the transaction, as the module manager commits it.
                ref.getSession()->sessionDataObjects()->commitChange();
            }
            return st;
        }
        // The token cookie the back end receives for one request of the session, "" for none;
        // *status is handlePostAuthzn's.
        std::string forwarded(bool permit, int* status, const char* name = "ZorbToken2") {
            Txn t(request(""));
            Decision d(permit);
            *status = post->handlePostAuthzn(t.transaction.get(), &ref, d.d);
            EXPECT_EQ(t.transaction->finalize(), 0u);
            for (const Cmd& c : t.commands())
                if (c.id == gtw_req_set_header && c.a == "Cookie") {
                    const std::string prefix = std::string(name) + "=";
                    EXPECT_EQ(c.b.rfind(prefix, 0), 0u) << c.b;
                    return c.b.substr(prefix.size());
                }
            return "";
        }

        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        std::unique_ptr<GTWModule> module;
        GTWAuthModule* auth = nullptr;
        GTWSessionModule* session = nullptr;
        GTWPostAuthznModule* post = nullptr;
        int init[3] = {-1, -1, -1};
        GTWSessionRef ref;
    };

    static std::string request(const std::string& cookie) {
        std::string r = "GET /app HTTP/1.1\r\nHost: www.example.com\r\n";
        if (!cookie.empty())
            r += "Cookie: " + cookie + "\r\n";
        return r + "\r\n";
    }
    static std::string token(const char* user, uint32_t seconds, const zorb_keys_t* with = keys) {
        char* text = nullptr;
        EXPECT_EQ(zorb_token_encode2(with, user, seconds, &text), 0);
        std::string out = text != nullptr ? text : "";
        zorb_free(text);
        return out;
    }
    // The user and expiry a token opens to under the test's key set.
    static std::pair<std::string, int64_t> open(const std::string& text) {
        char* user = nullptr;
        int64_t expiry = 0;
        if (zorb_token_decode2(keys, text.c_str(), text.size(), &user, nullptr, &expiry) != 0)
            return {"", 0};
        std::pair<std::string, int64_t> out{user, expiry};
        zorb_free(user);
        return out;
    }

    static inline std::string dir;
    static inline std::vector<void*> libs;
    static inline zorb_keys_t* keys = nullptr;
};

// Key files: the interfaces that read keys fail after one message; the stash file's password
// wins over "zorb-password"; the post-authorization interface needs a lifetime.
TEST_F(ZorbModuleTest, KeyFilesAndRequiredLifetime) {
    struct Case {
        const char* vhost;
        const char* module;
        int auth, post;
        size_t keyMessages;
        uint32_t postMessage;
    } cases[] = {
        {"www", "zorb", 0, 0, 0, 0},
        {"badpw", "zorb", 0x35F02199, 0x35F021A1, 2, 0},
        {"stash", "zorb", 0, 0, 0, 0},
        {"www", "nolife", 0, 0x35F020E0, 0, kRequiredMsg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vhost) + "/" + c.module);
        GTWMsgCapture messages;
        Module m(c.vhost, 0, c.module);
        EXPECT_EQ(m.init[0], c.auth);
        EXPECT_EQ(m.init[1], 0);
        EXPECT_EQ(m.init[2], c.post);
        EXPECT_EQ(messages.count(kKeyFileMsg), c.keyMessages);
        if (c.postMessage != 0) {
            const GTWCapturedMsg* msg = messages.find(c.postMessage);
            ASSERT_NE(msg, nullptr);
            EXPECT_NE(msg->text.find("zorb-lifetime"), std::string::npos) << msg->text;
        }
        // A failed initialize leaves the interface to try again.
        EXPECT_EQ(m.auth->initialize(), c.auth == 0 ? 0x35F0200F : c.auth);
    }
}

// Logins from the cookie on the interfaces' clock: an expiry equal to now still counts, one a
// second past does not; undecodable values are logged once, by cookie name and length only.
TEST_F(ZorbModuleTest, AuthenticationFromTheTokenCookie) {
    const std::string alice = token("alice", 600);
    const int64_t expiry = open(alice).second;
    ASSERT_GT(expiry, 0);
    zorb_keys_t* other = nullptr;
    ASSERT_EQ(zorb_read_key_file((dir + "/other").c_str(), "key-pw", &other), 0);
    const std::string foreign = token("alice", 600, other);
    zorb_delete_keys(other);
    struct Case {
        const char* name;
        std::string cookie;
        int64_t now;
        int status;
        uint32_t message;  // logged once, or 0 for none
    } cases[] = {
        {"valid", "ZorbToken2=" + alice, expiry - 300, 0, 0},
        {"expiring now", "ZorbToken2=" + alice, expiry, 0, 0},
        {"a second past", "ZorbToken2=" + alice, expiry + 1, kNotMine, kExpired},
        {"malformed", "ZorbToken2=" + alice.substr(0, alice.size() - 3) + "xyz", expiry - 300,
         kNotMine, kNotDecoded},
        {"not base64url", "ZorbToken2=a.b", expiry - 300, kNotMine, kNotDecoded},
        {"another key set", "ZorbToken2=" + foreign, expiry - 300, kNotMine, kNotDecoded},
        {"version 1 cookie name", "ZorbToken=" + alice, expiry - 300, kNotMine, 0},
        {"no cookie", "", expiry - 300, kNotMine, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Module m("www");
        ASSERT_EQ(m.init[0], 0);
        m.host.clock.setTestTime(c.now);
        GTWMsgCapture messages;
        EXPECT_EQ(m.login(c.cookie), c.status);
        for (uint32_t code : {kExpired, kNotDecoded})
            EXPECT_EQ(messages.count(code), c.message == code ? 1u : 0u) << std::hex << code;
        if (c.message != 0) {
            const std::string text = messages.find(c.message)->text;
            const std::string value = c.cookie.substr(c.cookie.find('=') + 1);
            EXPECT_EQ(text.find(value), std::string::npos) << text;
            if (c.message == kNotDecoded) {
                EXPECT_NE(text.find("ZorbToken2"), std::string::npos) << text;
            }
        }
        GTWSession* s = m.ref.getSession();
        ASSERT_EQ(s != nullptr, c.status == 0);
        if (s != nullptr) {
            EXPECT_EQ(gtw_web_test::str(s->userName()), "alice");
            EXPECT_EQ(s->getAuthType(), GTW_AUTHN_ZO);
        }
    }
}

// The version 1 library and a configured name answer their own cookie only.
TEST_F(ZorbModuleTest, CookieNames) {
    const std::string alice = token("alice", 600);
    struct Case {
        int library;
        const char* vhost;
        const char* name;
    } cases[] = {{0, "www", "ZorbToken2"}, {1, "www", "ZorbToken"}, {1, "named", "Custom"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Module m(c.vhost, c.library);
        for (const char* name : {"ZorbToken2", "ZorbToken", "Custom"}) {
            Module fresh(c.vhost, c.library);
            EXPECT_EQ(fresh.login(std::string(name) + "=" + alice),
                      std::string(name) == c.name ? 0 : kNotMine)
                << name;
        }
        ASSERT_EQ(m.login(std::string(c.name) + "=" + alice), 0);
        int st = -1;
        EXPECT_EQ(open(m.forwarded(true, &st, c.name)).first, kAlice);
        EXPECT_EQ(st, 0);
    }
}

// Sessions are found by the cookie's exact value.
TEST_F(ZorbModuleTest, SessionsUnderTheCookieValue) {
    Module m("www");
    EXPECT_EQ(m.session->getDependencies(), 1);
    const std::string alice = token("alice", 600);
    ASSERT_EQ(m.login("ZorbToken2=" + alice), 0);
    std::string changed = alice;
    changed[5] = changed[5] == 'A' ? 'B' : 'A';
    struct Case {
        std::string cookie;
        int status;
    } cases[] = {{"ZorbToken2=" + alice, 0},
                 {"ZorbToken2=" + changed, 0x35F02180},
                 {"", kNotMine}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        Txn t(request(c.cookie));
        GTWSessionRef found;
        EXPECT_EQ(m.session->getSession(t.transaction.get(), &found), c.status);
        EXPECT_EQ(found.getSession() == m.ref.getSession(), c.status == 0);
        found.releaseSession();
    }
    // A session of another login is not kept under the token made for its back end.
    Module basic("www");
    Txn t(request(""));
    GTWStringRef user("alice");
    azn_creds_h_t cred = 0;
    unsigned long api = 0;
    ASSERT_EQ(basic.post->buildCredential(t.transaction.get(), &user, &basic.ref, GTW_AUTHN_BA,
                                          true, true, &cred, &api),
              0);
    Decision permit(true);
    ASSERT_EQ(basic.post->handlePostAuthzn(t.transaction.get(), &basic.ref, permit.d), 0);
    EXPECT_EQ(basic.session->storeSession(t.transaction.get(), &basic.ref), kNotMine);
}

// A refused token is logged once for a request that is authenticated twice (after the
// unauthenticated user's decision), and again for the next request.
TEST_F(ZorbModuleTest, RefusalLoggedOncePerRequest) {
    Module m("www");
    GTWMsgCapture messages;
    for (int request = 0; request < 2; ++request) {
        Txn t(ZorbModuleTest::request("ZorbToken2=not-a-token"));
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), kNotMine);
        EXPECT_EQ(messages.count(kNotDecoded), static_cast<size_t>(request + 1));
    }
    // A new transaction made where the last one lived, over the same request bytes, is another
    // request: its refusal is logged too.
    Txn t(ZorbModuleTest::request("ZorbToken2=not-a-token"));
    EXPECT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), kNotMine);
    GTWProxyTransaction* at = t.transaction.get();
    at->~GTWProxyTransaction();
    new (at) GTWProxyTransaction(&t.allocator);
    ASSERT_EQ(at->initialize(t.answer.get(), t.request.get(), t.response.get()), 0u);
    EXPECT_EQ(m.auth->authenticate(at, &m.ref, 0), kNotMine);
    EXPECT_EQ(messages.count(kNotDecoded), 4u);
}

// The token towards the application: the same within the lifetime, a new one after it, valid
// for twice the lifetime; a new credential gets a new token; denied requests get none.
TEST_F(ZorbModuleTest, TokenTowardsTheApplication) {
    Module m("www");
    ASSERT_EQ(m.init[2], 0);
    const int64_t t0 = 1'000'000;
    m.host.clock.setTestTime(t0);
    ASSERT_EQ(m.login("ZorbToken2=" + token("alice", 600)), 0);
    int st = -1;
    EXPECT_EQ(m.forwarded(false, &st), "");
    EXPECT_EQ(st, kNotMine);
    const int64_t before = std::time(nullptr);
    const std::string first = m.forwarded(true, &st);
    ASSERT_EQ(st, 0);
    const auto [user, expiry] = open(first);
    EXPECT_EQ(user, kAlice);
    EXPECT_GE(expiry, before + 120);
    EXPECT_LE(expiry, std::time(nullptr) + 120);
    m.host.clock.setTestTime(t0 + 60);
    EXPECT_EQ(m.forwarded(true, &st), first);
    m.host.clock.setTestTime(t0 + 61);
    const std::string second = m.forwarded(true, &st);
    EXPECT_NE(second, first);
    EXPECT_EQ(open(second).first, kAlice);
    EXPECT_EQ(m.forwarded(true, &st), second);
    // A replaced credential (the same user signing on again) gets its own token at once.
    GTWSession* s = m.ref.getSession();
    azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_copy(s->getCredential(), &copy), 0u);
    ASSERT_EQ(s->setCredential(copy, false, true), 0);
    ASSERT_TRUE(s->getHasUpdatedCredential());
    EXPECT_NE(m.forwarded(true, &st), second);
}

// The unauthenticated user gets a token only with "zorb-generate-unauth", a new one each time.
TEST_F(ZorbModuleTest, UnauthenticatedUser) {
    for (const char* vhost : {"www", "unauth"}) {
        SCOPED_TRACE(vhost);
        Module m(vhost);
        ASSERT_EQ(m.init[2], 0);
        GTWSession* s = m.host.makeUnauthenticated();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(m.ref.setSession(s), 0);
        int st = -1;
        const std::string first = m.forwarded(true, &st);
        EXPECT_EQ(st, 0);
        if (std::string(vhost) == "www") {
            EXPECT_EQ(first, "");
            continue;
        }
        EXPECT_EQ(open(first).first, "unauthenticated");
        const std::string second = m.forwarded(true, &st);
        EXPECT_NE(second, first);
        EXPECT_EQ(open(second).first, "unauthenticated");
        EXPECT_EQ(m.forwarded(false, &st), "");
    }
}

}  // namespace
