// The distributed-session module library against the session management server ksksvd (on a
// Redis store, behind the fault-injecting relay of tests/fixtures): two virtual hosts A and B in
// one replica set share Basic logins by the session cookie, the cookie's identifier is checked
// (also on sub-requests), a server outage answers 503 only to requests that carry the cookie,
// secrets reach the server sealed, and the user's concurrent session limit from the registry is
// enforced. The session client's callbacks run on its own
// threads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "tests/fixtures/dsess_server.h"
#include "tests/fixtures/redis_fixture.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace {

namespace fs = std::filesystem;
using gtw_web_test::Cmd;
using gtw_web_test::Txn;

constexpr int kNotMine = 0x35F02002;
constexpr int kLimitReached = 0x35F02421;
constexpr char kAlice[] = "Basic YWxpY2U6c2VjcmV0";  // alice:secret
constexpr char kBob[] = "Basic Ym9iOnNlY3JldA==";    // bob:secret
constexpr char kCarol[] = "Basic Y2Fyb2w6c2VjcmV0";  // carol:secret
constexpr char kCookie[] = "KS-DSESS";

class DSessModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The message catalogue and the pages (the delivered displacement form among them).
        const std::string pages = gtw_i18n_test::root().dir + "/nls/html/";
        ASSERT_EQ(std::system(("cp '" + pages + "C/utf-8/dsess-displacement.html' '" + pages +
                               "en/utf-8/'")
                                  .c_str()),
                  0);
        char tmpl[] = "/tmp/gtw_dsess_module_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/key") << std::string(64, '7') << "\n";
        std::ofstream(dir + "/seal.key") << std::string(64, 'a') << "\n";
        chmod((dir + "/seal.key").c_str(), 0600);
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        setenv("KS_KOBR_IS_REGISTRY", "yes", 1);
        ks_settings_reload();
        ksreg::reset_registry();
        const std::string hash = ksreg::hash_password("secret", 1000);
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\npassword = " << hash << "\n"
            << "[user:bob]\ndn = cn=bob,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555556\npassword = " << hash << "\n"
               "max-concurrent-web-sessions = 1\n"
            << "[user:carol]\ndn = cn=carol,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555557\npassword = " << hash << "\n"
               "max-concurrent-web-sessions = displace\n";
        std::ofstream(dir + "/pac.keys")
            << "[pac-keys]\nk1 = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
        setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir + "/pac.keys").c_str(), 1);
        std::ofstream(dir + "/policy.conf") << "[acl:a]\nany-other = T\n";
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_policy_file, (dir + "/policy.conf").c_str());
        ASSERT_EQ(azn_initialize(init, nullptr), 0u);
        azn_attrlist_delete(&init);
        // The sessions and signing keys live in Redis, so that a daemon started again serves
        // them as before.
        redis = std::make_unique<kstest::RedisServer>();
        std::string why;
        ASSERT_TRUE(redis->start(&why)) << why;
        peer = std::make_unique<kstest::DsessServer>(fs::path(dir) / "server");
        ASSERT_TRUE(peer->start(0, "[store]\ntype = redis\naddress = " + redis->address() + "\n"))
            << peer->log();
        writeConfig();
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        baLib = dlopen(GTW_BA_MODULE, RTLD_NOW);
        ASSERT_NE(baLib, nullptr) << dlerror();
        lib = dlopen(GTW_DSESS_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        azn_shutdown();
        peer.reset();
        redis.reset();
        fs::remove_all(dir);
    }

    static void writeConfig() {
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nweb-server = iis\nresend-kswebgtw-cookies = no\n"
               "httponly-kswebgtw-cookies = yes\n"
               "[ba]\nuse-utf8 = true\n"
               "[dsess]\ndsess-replica-set = rs1\ndsess-propagate-unauth = false\n"
               "http-cookie-name = " << kCookie << "\nhttps-cookie-name = " << kCookie << "\n"
               "use-same-cookie = yes\ndsess-secret-key-file = " << dir << "/seal.key\n"
               "dsess-sess-id-pool-size = 4\ndsess-cluster-name = c1\n"
               "[dsess:A]\ndsess-replica-name = server-a\n"
               "[dsess:B]\ndsess-replica-name = server-b\n"
               "[dsess:D]\ndsess-replica-name = server-d\n"
               "dsess-displacement-form = dsess-displacement.html\n"
               "dsess-displacement-uri = /dsess-displace.form\n"
               "[dsess-cluster]\ntimeout = 5\n"
               "[dsess-cluster:c1]\nserver = 9,http://127.0.0.1:" << peer->port()
            << "/DSess/services/DSess\nresponse-by = 1\n"
               "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
    }

    template <class T>
    static T factory(void* from, const char* name) {
        return reinterpret_cast<T>(dlsym(from, name));
    }

    // One virtual host: the Basic module's login interface and the distributed-session
    // interface, each module with its own key registry as the module manager gives them.
    struct Host {
        explicit Host(const char* vhostName) {
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            // The host's own settings (ipv6-support and the like) as the server reads them.
            EXPECT_EQ(vhost.initialize(GTWStringRef(vhostName), false, config, 0), 0);
            GTWModule* made = nullptr;
            EXPECT_EQ(factory<gtw_module_create_fn>(baLib, "gtw_module_create")(&made), 0);
            ba.reset(made);
            EXPECT_EQ(factory<gtw_auth_module_create_fn>(baLib, "gtw_auth_module_create")(&auth), 0);
            made = nullptr;
            EXPECT_EQ(factory<gtw_module_create_fn>(lib, "gtw_module_create")(&made), 0);
            ds.reset(made);
            EXPECT_EQ(factory<gtw_session_module_create_fn>(lib, "gtw_session_module_create")(
                          &session),
                      0);
            GTWModuleTestFixture::wire(*ba, host.moduleIF, &host.keys, &host.locks, &host.clock,
                                       nullptr);
            GTWModuleTestFixture::configure(*ba, host.moduleIF, &config, vhostName, "ba", &vhost,
                                            nullptr);
            EXPECT_EQ(ba->initialize(), 0);
            GTWModuleTestFixture::wire(*ba, *auth, &host.keys, &host.locks, &host.clock, nullptr);
            GTWModuleTestFixture::configure(*ba, *auth, &config, vhostName, "ba", &vhost, nullptr);
            EXPECT_EQ(auth->initialize(), 0);
            auth->finalize();
            GTWModuleTestFixture::wire(*ds, *session, &host.keys, &host.locks, &host.clock,
                                       nullptr);
            GTWModuleTestFixture::configure(*ds, *session, &config, vhostName, "dsess", &vhost,
                                            nullptr);
            EXPECT_EQ(uris.initialize(10, true), 0u);
            GTWModuleTestFixture::setURIRegistry(*ds, &uris);
            GTWModuleTestFixture::setAznSvcSet(*ds, &services);
            init = session->initialize();
            if (init == 0)
                session->finalize();
        }
        ~Host() {
            session->shutdown();
            delete session;
            delete auth;
            ds->shutdown();
            ba->shutdown();
        }

        // Logs the user in at this host and stores the session as the module manager does;
        // the status of storeSession and the session cookie set.
        int login(const std::string& header, std::string* cookie) {
            GTWSessionRef ref;
            Txn t(request("/", header));
            EXPECT_EQ(auth->authenticate(t.transaction.get(), &ref, 0), 0);
            const int st = session->storeSession(t.transaction.get(), &ref);
            if (st == 0) {
                EXPECT_EQ(ref.getSession()->setStored(true), 0);
            }
            if (cookie != nullptr)
                *cookie = setCookie(t);
            GTWSession* s = ref.getSession();
            const bool cached = s != nullptr && s->stored();
            ref.releaseSession();
            if (!cached)
                delete s;
            return st;
        }

        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        GTWHashTable<GTWString, GTWModuleURIData> uris;
        GTWSet<GTWAznSvc> services{true, true};
        std::unique_ptr<GTWModule> ba;
        std::unique_ptr<GTWModule> ds;
        GTWAuthModule* auth = nullptr;
        GTWSessionModule* session = nullptr;
        int init = -1;
    };

    static std::string request(const std::string& path, const std::string& authorization,
                               const std::string& cookie = "") {
        std::string r = "GET " + path + " HTTP/1.1\r\nHost: www.example.com\r\n";
        if (!authorization.empty())
            r += "Authorization: " + authorization + "\r\n";
        if (!cookie.empty())
            r += std::string("Cookie: ") + kCookie + "=" + cookie + "\r\n";
        return r + "\r\n";
    }
    static Txn::Setup subRequest() {
        return [](GTWWebReqQuestionMarshaller& q) { q.setFlag(GTW_SUB_REQUEST, true); };
    }
    // The value of the session cookie the answer sets for the browser ("-" when none is set).
    static std::string setCookie(Txn& t) {
        EXPECT_EQ(t.transaction->finalize(), 0u);
        for (const Cmd& c : t.commands()) {
            if (c.id == gtw_rsp_add_header && c.a == "Set-Cookie" &&
                c.b.rfind(std::string(kCookie) + "=", 0) == 0) {
                const size_t start = std::strlen(kCookie) + 1;
                return c.b.substr(start, c.b.find(';') - start);
            }
        }
        return "-";
    }
    // The look-up of a request at a host: its status, the user found ("" for none), the cookie
    // set and the answer code.
    struct Lookup {
        int status;
        std::string user;
        std::string cookie;
        int answer;
    };
    static Lookup lookup(Host& h, const std::string& cookie, const Txn::Setup& setup = {}) {
        Txn t(request("/", "", cookie), setup);
        GTWSessionRef ref;
        Lookup out{h.session->getSession(t.transaction.get(), &ref), "", "", 0};
        if (GTWSession* s = ref.getSession(); s != nullptr) {
            out.user = gtw_web_test::str(s->userName());
            // A fetched session is stored as the module manager would.
            if (!s->stored() && out.status == 0) {
                EXPECT_EQ(h.session->storeSession(t.transaction.get(), &ref), 0);
                EXPECT_EQ(s->setStored(true), 0);
            }
        }
        out.answer = static_cast<int>(t.transaction->getAnswerCode());
        ref.releaseSession();
        out.cookie = setCookie(t);
        ref.releaseSession();
        return out;
    }
    // The server's name of the session a cookie carries ("1_", the internal identifier, then
    // the version and signature blocks).
    static std::string internalID(const std::string& cookie) {
        return cookie.substr(2, cookie.find('_', 2) - 2);
    }

    static inline std::string dir;
    static inline void* lib = nullptr;
    static inline void* baLib = nullptr;
    static inline std::unique_ptr<kstest::RedisServer> redis;
    static inline std::unique_ptr<kstest::DsessServer> peer;

    // The items of the session the server holds, as one text.
    static std::string held(const std::string& id) {
        std::string text;
        for (const kstest::DsessServer::Item& i : peer->session("rs1", id).data) {
            text += i.dataClass + "=" + i.value + ";";
        }
        return text;
    }
    // The bodies of the terminateSession requests the server received.
    static std::string terminations() {
        std::string text;
        for (const kstest::SoapRelay::Request& r : peer->relay().requests("terminateSession")) {
            text += r.body;
        }
        return text;
    }
};

TEST_F(DSessModuleTest, LoginAtAIsServedAtBAndLoggedOutThere) {
    Host a("A");
    Host b("B");
    ASSERT_EQ(a.init, 0);
    ASSERT_EQ(b.init, 0);
    std::string cookie;
    ASSERT_EQ(a.login(kAlice, &cookie), 0);
    ASSERT_EQ(cookie.rfind("1_", 0), 0u) << cookie;

    // The secret Basic header reached the server sealed: no password in any item.
    const std::string id = internalID(cookie);
    const std::string items = held(id);
    EXPECT_EQ(items.find("YWxpY2U6c2VjcmV0"), std::string::npos) << items;
    EXPECT_NE(items.find("{dsess1}"), std::string::npos) << items;
    EXPECT_NE(items.find("alice"), std::string::npos);

    const int fetchesBefore = peer->calls("getSession");
    Lookup first = lookup(b, cookie);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.user, "alice");
    Lookup second = lookup(b, cookie);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.user, "alice");
    EXPECT_EQ(peer->calls("getSession") - fetchesBefore, 1);  // fetched once, then cached

    // Logout at B ends the session at the server, and A hears of it through the call-back.
    // (Both hosts share this process's session client, so B may hear its own log-out first
    // and find its entry gone already.)
    {
        Txn t(request("/pkmslogout", "", cookie));
        GTWSessionRef ref;
        const int st = b.session->logoutSession(t.transaction.get(), &ref);
        EXPECT_TRUE(st == 0 || st == 0x35F02180) << std::hex << st;
        EXPECT_EQ(setCookie(t), "");
    }
    EXPECT_FALSE(peer->session("rs1", id).found);
    EXPECT_TRUE(vrwtest::eventually([&] { return lookup(a, cookie).status != 0; }));
    EXPECT_NE(lookup(b, cookie).status, 0);
}

TEST_F(DSessModuleTest, ChangesFromOtherServersReachTheCache) {
    Host a("A");
    Host b("B");
    ASSERT_EQ(a.init, 0);
    ASSERT_EQ(b.init, 0);
    std::string cookie;
    ASSERT_EQ(a.login(kAlice, &cookie), 0);
    ASSERT_EQ(lookup(b, cookie).user, "alice");
    const int fetched = peer->calls("getSession");
    ASSERT_EQ(lookup(b, cookie).user, "alice");
    ASSERT_EQ(peer->calls("getSession"), fetched);  // served from B's cache
    // Another server's change that skips versions: the copies are marked, and the next request
    // fetches the session whole.
    kstest::DsessServer::Session skipped;
    skipped.found = true;
    skipped.version = 5;
    skipped.depth = 1;
    peer->push({"server-b"}, "rs1", internalID(cookie), skipped);
    EXPECT_TRUE(vrwtest::eventually([&] {
        return lookup(b, cookie).user == "alice" && peer->calls("getSession") > fetched;
    }));
}

// A change of a session that the server no longer holds (ended at an answer that was lost, or
// lost with its store: the relay answers "not found" for it) ends the session here, instead of
// leaving it served from this host's cache.
TEST_F(DSessModuleTest, AChangeTheServerDoesNotHoldEndsTheSessionHere) {
    Host a("A");
    ASSERT_EQ(a.init, 0);
    std::string cookie;
    ASSERT_EQ(a.login(kAlice, &cookie), 0);
    ASSERT_EQ(lookup(a, cookie).user, "alice");
    peer->behave("changeSession", "result", 0x38c58138);
    peer->behave("getSession", "result", 0x38c58138);
    {
        Txn t(request("/", "", cookie));
        GTWSessionRef ref;
        ASSERT_EQ(a.session->getSession(t.transaction.get(), &ref), 0);
        ASSERT_NE(ref.getSession(), nullptr);
        // The credential given again: a change the module writes to the server.
        GTWSession* s = ref.getSession();
        azn_creds_h_t copy = AZN_C_INVALID_HANDLE;
        ASSERT_EQ(azn_creds_copy(s->getCredential(), &copy), AZN_S_COMPLETE);
        ASSERT_EQ(s->setCredential(copy, false, true), 0);
        const int changes = peer->calls("changeSession");
        s->handleEvent(GTWSession::sessionDataChanged, t.transaction.get());
        EXPECT_EQ(peer->calls("changeSession"), changes + 1);
        ref.releaseSession();
    }
    Lookup after = lookup(a, cookie);
    EXPECT_NE(after.status, 0);
    EXPECT_EQ(after.user, "");
}

TEST_F(DSessModuleTest, CookiesThatNameNoSessionBindNone) {
    Host a("A");
    ASSERT_EQ(a.init, 0);
    std::string cookie;
    ASSERT_EQ(a.login(kAlice, &cookie), 0);
    ASSERT_EQ(lookup(a, cookie).user, "alice");
    std::string forged = cookie;
    forged[forged.size() / 2 + 1] = forged[forged.size() / 2 + 1] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string cookie;
        bool sub;
        const char* setCookie;  // "-": none, "": cleared
    } cases[] = {
        {"broken signature", forged, false, ""},
        {"broken signature on a sub-request", forged, true, ""},
        {"100 characters", "1_" + std::string(98, 'x'), false, "-"},
        {"no identifier form", "12_abc", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lookup l = lookup(a, c.cookie, c.sub ? subRequest() : Txn::Setup());
        EXPECT_EQ(l.status, kNotMine);
        EXPECT_EQ(l.user, "");
        EXPECT_EQ(l.cookie, c.setCookie);
    }
    EXPECT_EQ(lookup(a, "").status, kNotMine);
}

// A session ended by a reauthentication lock-out is ended at the session management server
// with the session client's catalogue number for it ("Session terminated due to
// reauthentication failure."), the number the reverse proxy sends for the same end.
TEST_F(DSessModuleTest, AReauthenticationLockoutEndsTheSessionWithItsCatalogueReason) {
    Host a("A");
    ASSERT_EQ(a.init, 0);
    std::string cookie;
    ASSERT_EQ(a.login(kAlice, &cookie), 0);
    const std::string before = terminations();
    {
        Txn t(request("/", "", cookie));
        GTWSessionRef ref;
        ASSERT_EQ(a.session->getSession(t.transaction.get(), &ref), 0);
        GTWSession* s = ref.getSession();
        ASSERT_NE(s, nullptr);
        s->setTerminateReason(GTWSession::reauthLockout);
        s->terminate(true);
        ref.releaseSession();
    }
    const std::string sent = terminations().substr(before.size());
    EXPECT_NE(sent.find("reason>" + std::to_string(0x38C580D3) + "<"), std::string::npos) << sent;
    EXPECT_FALSE(peer->session("rs1", internalID(cookie)).found);
}

TEST_F(DSessModuleTest, ConcurrentSessionLimitFromTheRegistry) {
    Host a("A");
    Host b("B");
    ASSERT_EQ(a.init, 0);
    ASSERT_EQ(b.init, 0);
    std::string cookie;
    ASSERT_EQ(a.login(kBob, &cookie), 0);
    EXPECT_EQ(b.login(kBob, nullptr), kLimitReached);
    // The first session is still served.
    EXPECT_EQ(lookup(b, cookie).user, "bob");
}

// The answer posted to the displacement form with the session's cookie: the look-up's status
// and the user the session then holds.
static std::pair<int, std::string> answer(GTWSessionModule* m, const std::string& cookie,
                                          const std::string& body) {
    const std::string raw = "POST /dsess-displace.form HTTP/1.1\r\nHost: www.example.com\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                            "Cookie: " + kCookie + "=" + cookie + "\r\n\r\n" + body;
    Txn t(raw);
    GTWSessionRef ref;
    const int st = m->getSession(t.transaction.get(), &ref);
    GTWSession* s = ref.getSession();
    std::string user = s != nullptr ? gtw_web_test::str(s->userName()) : "";
    ref.releaseSession();
    return {st, user};
}

TEST_F(DSessModuleTest, DisplacementPromptAnswers) {
    Host d("D");
    ASSERT_EQ(d.init, 0);
    std::string older;
    ASSERT_EQ(d.login(kCarol, &older), 0);  // no other session: no prompt
    ASSERT_EQ(lookup(d, older).user, "carol");

    // Each newer login is held back behind the form; "No" ends it at the server as the user's
    // log-out, the older session stays.
    std::string newer;
    {
        GTWSessionRef ref;
        Txn t(request("/", kCarol));
        ASSERT_EQ(d.auth->authenticate(t.transaction.get(), &ref, 0), 0);
        EXPECT_EQ(d.session->storeSession(t.transaction.get(), &ref), 0);
        GTWSession* s = ref.getSession();
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->isUnauthCred());
        EXPECT_EQ(s->setStored(true), 0);
        newer = setCookie(t);
        // A new response was begun for the form (the page itself is the form assistant's).
        bool begun = false;
        for (const Cmd& c : t.commands())
            begun |= c.id == gtw_rsp_begin_new_rsp;
        EXPECT_TRUE(begun);
        ref.releaseSession();
    }
    ASSERT_EQ(newer.rfind("1_", 0), 0u);
    EXPECT_EQ(answer(d.session, newer, "answer=maybe").first, 0x35F02192);
    EXPECT_EQ(answer(d.session, newer, "answer=").first, 0x35F02192);
    answer(d.session, newer, "answer=No");
    EXPECT_FALSE(peer->session("rs1", internalID(newer)).found);
    const std::string reqs = terminations();
    EXPECT_NE(reqs.find(std::to_string(0x38C58096)), std::string::npos) << reqs;
    EXPECT_EQ(reqs.find(std::to_string(0x38C58098)), std::string::npos) << reqs;
    EXPECT_EQ(lookup(d, older).user, "carol");

    // "yes" (in any case) restores the held-back login; a second one finds nothing held back.
    {
        GTWSessionRef ref;
        Txn t(request("/", kCarol));
        ASSERT_EQ(d.auth->authenticate(t.transaction.get(), &ref, 0), 0);
        EXPECT_EQ(d.session->storeSession(t.transaction.get(), &ref), 0);
        EXPECT_EQ(ref.getSession()->setStored(true), 0);
        newer = setCookie(t);
        ref.releaseSession();
    }
    std::pair<int, std::string> yes = answer(d.session, newer, "answer=yes");
    EXPECT_EQ(yes.second, "carol");
    EXPECT_EQ(answer(d.session, newer, "answer=Yes").first, 0x35F02192);
}

// Runs last: the daemon is killed and started again.
TEST_F(DSessModuleTest, ZServerOutageAnswers503OnlyWithTheCookie) {
    Host a("A");
    Host b("B");
    ASSERT_EQ(a.init, 0);
    ASSERT_EQ(b.init, 0);
    std::string cookie;
    ASSERT_EQ(a.login(kAlice, &cookie), 0);
    ASSERT_EQ(lookup(b, cookie).user, "alice");
    peer->stopDaemon(SIGKILL);
    ASSERT_TRUE(vrwtest::eventually([&] { return lookup(b, cookie).answer == 4; }));
    Lookup withCookie = lookup(b, cookie);
    EXPECT_EQ(withCookie.status, kNotMine);
    EXPECT_EQ(withCookie.user, "");
    Lookup without = lookup(b, "");
    EXPECT_EQ(without.status, kNotMine);
    EXPECT_NE(without.answer, 4);
    // A session holding only the unauthenticated credential (a forms login page's) is not this
    // module's to keep: no server is asked, so the outage gives it no 503.
    {
        Txn t(request("/", ""));
        GTWSessionRef ref;
        GTWSession* s = b.host.makeUnauthenticated();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(ref.setSession(s), 0);
        EXPECT_EQ(b.session->storeSession(t.transaction.get(), &ref), kNotMine);
        EXPECT_NE(static_cast<int>(t.transaction->getAnswerCode()), 4);
        ref.destroySession();
    }
    // The restarted server has the session back (its store and keys are in Redis). Its
    // answer to the members' joins says they are new (as to members it dropped), so that B's
    // cache is emptied and B fetches the session again.
    for (const char* replica : {">server-a<", ">server-b<"}) {
        peer->relay().behave("joinReplicaSet", kstest::SoapRelay::Mode::result, 0x38c5812c, 1, 0,
                             "", replica);
    }
    const int fetched = peer->calls("getSession");
    ASSERT_TRUE(peer->restart()) << peer->log();
    ASSERT_TRUE(vrwtest::eventually([&] { return peer->relay().pending("joinReplicaSet") == 0; }));
    EXPECT_TRUE(vrwtest::eventually([&] {
        return lookup(b, cookie).user == "alice" && peer->calls("getSession") > fetched;
    }));
}

}  // namespace
