// The request authentication flow over a local session cache, the registry-file password
// mechanism and a policy file: forms and basic logins, the session cookie, a session found
// again by its cookie, unauthenticated clients, the concurrent-request limit, the junction stage
// holding no session, and the step-up and reauthentication outcomes.
#include "reverseproxy/daemon/authn/framework/authn_flow.h"
#include "reverseproxy/daemon/templates/error_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_mechanism_select.h"
#include "reverseproxy/daemon/authn/framework/authn_password_change.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/authn_request_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_io_test_util.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/recording_junction.h"
#include "reverseproxy/session/vx_local_cache.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/utils/threads/ksthread.h"
#include "webruntime/webcore/base64.h"

namespace {

constexpr char kPolicy[] = R"([acl:open]
any-other = Tr
unauthenticated = Tr

[acl:alice]
user:alice = Tr

[pop:strong]
auth-level = 2

[pop:again]
attr.reauth = yes

[object:/Vexgard]
acl = open

[object:/Vexgard/srv/private]
acl = alice

[object:/Vexgard/srv/strong]
pop = strong

[object:/Vexgard/srv/again]
pop = again
)";

// A request as a browser sends it, read by the server's own parser.
struct Parsed {
    explicit Parsed(const std::string& text) : in(text) {
        HTTPParser parser(1 << 20);
        status = parser.parseRequest(&in.stream, &request, 0);
    }
    ScriptedInput in;
    HTTPRequest request;
    uint32_t status = 0;
};

// One request's context on a connection of the given type (1 HTTP, 2 HTTPS).
struct Context {
    explicit Context(int type) : connector(nullptr, "", "", AZN_C_INVALID_HANDLE) {
        std::memset(&context, 0, sizeof(context));
        connector.setType(type);
        context.connector = &connector;
        if (type == 2) {
            client_ident_init_https(&context.client_ident, 443, "127.0.0.1", 0);
        } else {
            client_ident_init_http(&context.client_ident, 80, "127.0.0.1", 0);
        }
    }
    ~Context() {
        context.junction_session.reset();
        context.cookie_jar.reset();
        client_ident_cleanup(&context.client_ident);
        halloc_free_all(&context);
    }
    VxNullConnector connector;
    h_s_t context;
};

// What one pass of authAndProcess left.
struct Outcome {
    uint32_t status = 0;
    uint32_t http = 0;       // the response's status code
    std::string cookie;      // the pending session cookie's value ("" none)
    bool cookieOut = false;  // makeSessionCookie gave a cookie
    bool cookieSecure = false;
    std::string user;        // the request's user name
    std::string location;
    std::string page;  // the management page that answered ("" none)
    size_t junctionCalls = 0;
};

// The pages, told apart by their lengths.
const char* const kPages[] = {"login",          "stepup-login",      "passwd-expired",
                              "login-success",  "account-locked",    "too-many-sessions",
                              "token-login",    "help",              "passwd-change"};

std::string page_of(const HTTPResponse& response) {
    const char* length = response.getHeaders().get("content-length");
    long n = length != nullptr ? strtol(length, nullptr, 10) : 0;
    return n >= 1 && n <= static_cast<long>(std::size(kPages)) ? kPages[n - 1] : "";
}

std::string b64(const std::string& raw) {
    char* text = base64_std_encode(reinterpret_cast<const unsigned char*>(raw.data()),
                                   static_cast<uint32_t>(raw.size()));
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

// The probe of the junction stage: whether another thread can take the session meanwhile.
std::string g_probe_cookie;
int g_probe_result = -1;  // 1 the session was free, 0 it was held, -1 not run

void probe_session_free(h_s_t*) {
    if (g_probe_cookie.empty()) {
        return;
    }
    // Another thread asks for the session; held by this request, the look-up would wait. The
    // thread is left to finish on its own when it does not answer in time.
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = done->get_future();
    std::thread([done, cookie = g_probe_cookie] {
        unsigned long st = 0;
        std::unique_ptr<VXCacheKey> key(authn_cache_new_key(nullptr, &st));
        key->initKeyFromCookie(cookie.c_str(), &st);
        VXCredsCacheEntry* e = authn_cache_find_entry(*key, VXCache::NoExtend, &st);
        if (e != nullptr) {
            authn_cache_unlock_entry(e, nullptr, &st);
        }
        done->set_value(e != nullptr);
    }).detach();
    g_probe_result =
        answer.wait_for(std::chrono::seconds(3)) == std::future_status::ready && answer.get() ? 1
                                                                                              : 0;
}

// The local cache behind a cache whose releases can be made to fail after they happened (as a
// remote cache's failed write does); it counts the releases.
class CountingCache : public VXCache {
  public:
    explicit CountingCache(VXCache* inner) : m_inner(inner) {}
    ~CountingCache() override {
        if (auto* local = dynamic_cast<VXLocalCache*>(m_inner.get())) {
            local->shutdown();
        }
    }
    void addEntry(VXCacheKey& key, VXCacheEntry* entry, int64_t lifetime,
                  unsigned long* status) override {
        m_inner->addEntry(key, entry, lifetime, status);
    }
    void findEntry(VXCacheKey& key, ExtendTimer mode, VXCacheEntry** entry,
                   unsigned long* status) override {
        m_inner->findEntry(key, mode, entry, status);
    }
    void maintainSessionPolicy(VXCacheEntry** entry, unsigned long* status) override {
        m_inner->maintainSessionPolicy(entry, status);
    }
    void removeEntry(VXCacheEntry* entry, unsigned long* status) override {
        m_inner->removeEntry(entry, status);
    }
    void removeEntriesByKey(ZArrayList& keys, unsigned long* status) override {
        m_inner->removeEntriesByKey(keys, status);
    }
    void pushEntry(VXCacheEntry* entry, VXCacheEntry* newEntry, unsigned long* status) override {
        m_inner->pushEntry(entry, newEntry, status);
    }
    void popEntry(VXCacheEntry* entry, VXCacheEntry** restored, unsigned long* status) override {
        m_inner->popEntry(entry, restored, status);
    }
    void renameEntry(VXCacheEntry* entry, VXCacheKey& newKey, unsigned long* status) override {
        m_inner->renameEntry(entry, newKey, status);
    }
    void reactivateEntry(VXCacheEntry* entry, unsigned long* status) override {
        m_inner->reactivateEntry(entry, status);
    }
    void setEntryInactivityTimeout(VXCacheEntry* entry, unsigned long* status) override {
        m_inner->setEntryInactivityTimeout(entry, status);
    }
    void unlockEntry(VXCacheEntry* entry, VXCacheKey** newKey, unsigned long* status) override {
        ++unlocks;
        m_inner->unlockEntry(entry, newKey, status);
        if (failUnlocks) {
            *status = 0x38b9a41b;  // NTXNS1051E: the session's update failed
        }
    }
    void getSessionList(const char* owner, ZArrayList& keys, unsigned long* status) override {
        m_inner->getSessionList(owner, keys, status);
    }
    void flushLocalCache(unsigned long* status) override { m_inner->flushLocalCache(status); }
    VXCacheKey* getNewKey(const char* replicaSet, unsigned long* status) override {
        return m_inner->getNewKey(replicaSet, status);
    }
    void registerAuthFailure(const char* replicaSet, const char* user, const char* reason,
                             unsigned long* status) override {
        m_inner->registerAuthFailure(replicaSet, user, reason, status);
    }

    int unlocks = 0;
    bool failUnlocks = false;

  private:
    std::unique_ptr<VXCache> m_inner;
};

class AuthnFlowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The test thread gets the worker threads' data table (the thread's unauthenticated
        // credential stays empty: the library makes one).
        thread_data_setup();
        thread_data_setup_me();
        char tmpl[] = "/tmp/authn_flow_XXXXXX";
        dir = mkdtemp(tmpl);
        std::string hash = ksreg::hash_password("secret", 1000);
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\npassword = " << hash << "\n[user:bob]\npassword = " << hash
            << "\n[user:old]\npassword = " << hash << "\npassword-expires = " << time(nullptr) - 10
            << "\n[user:held]\npassword = " << hash << "\nlocked = yes\n"
            << "[user:renew]\npassword = " << hash << "\npassword-expires = " << time(nullptr) - 10
            << "\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ksreg::reset_registry();
        std::ofstream(dir + "/authn.conf") << "[authentication-levels]\nlevel = unauthenticated\n"
                                              "level = password\nlevel = token-card\n";
        uint32_t st = 1;
        ASSERT_EQ(kqauthn_init((dir + "/authn.conf").c_str(), &st), 0u);
        std::ofstream(dir + "/policy.conf") << kPolicy;
        ASSERT_EQ(mkdir((dir + "/mgt").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/mgt/C").c_str(), 0700), 0);
        for (size_t i = 0; i < std::size(kPages); ++i) {
            std::ofstream(dir + "/mgt/C/" + kPages[i] + ".html") << std::string(i + 1, 'x');
        }
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_policy_file, (dir + "/policy.conf").c_str());
        for (const char* name : {azn_perminfo_stepup_level, azn_perminfo_fail_reason, "reauth"}) {
            azn_attrlist_add_entry(init, azn_init_set_perminfo_attrs, name);
        }
        ASSERT_EQ(azn_initialize(init, nullptr), 0u);
        azn_attrlist_delete(&init);
        unsigned long ms = 1;
        authn_method_names_init(&ms);
        ASSERT_EQ(ms, 0u);
        // The junction stage's junction: "/" of the recording kind, which answers every request
        // it is sent with 200, as a back end would.
        jctDb = dir + "/jct";
        ASSERT_EQ(mkdir(jctDb.c_str(), 0700), 0);
        JunctionDefinition root;
        test_definition(&root, "/", JCT_TYPE_TCP);
        int32_t written = -1;
        JunctionDB(jctDb.c_str()).writeJunction(&root, "/", &written);
        ASSERT_EQ(written, 0);
        std::ofstream(dir + "/vexgardd.conf") << "[junction]\n";
        configPath = dir + "/vexgardd.conf";
        vx_set_config_file_path(configPath.c_str());
        vx_cfg.junction_junction_db = jctDb.data();
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_worker_thread_hard_limit = 100;
        vx_cfg.junction_worker_thread_soft_limit = 100;
        RecordingJunction::reset();
        jct_add_junction_factory(new RecordingJunctionFactory({JCT_TYPE_TCP}));
        uint32_t js = 1;
        jct_mgmt_init(&js);
        ASSERT_EQ(js, 0u);
    }
    static void TearDownTestSuite() {
        uint32_t js = 0;
        jct_mgmt_cleanup(&js);
        RecordingJunction::reset();
        azn_shutdown();
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void SetUp() override {
        saved = vx_cfg;
        saved_derived = vx_derived;
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        vx_cfg.session_temp_session_max_lifetime = 0;
        vx_cfg.session_shared_domain_cookie = 0;
        vx_cfg.session_tcp_session_cookie_name = const_cast<char*>("KS-SESSION-TCP");
        vx_cfg.session_ssl_session_cookie_name = const_cast<char*>("KS-SESSION-SSL");
        vx_cfg.session_use_same_session = 0;
        vx_cfg.session_ssl_id_sessions = 0;
        vx_cfg.server_server_name = const_cast<char*>("srv");
        pagesRoot = dir + "/mgt";
        vx_cfg.acnt_mgt_mgt_pages_root = pagesRoot.data();
        vx_cfg.content_error_dir = const_cast<char*>(KS_ERROR_PAGES_DIR);
        vx_cfg.acnt_mgt_login = const_cast<char*>("login.html");
        vx_cfg.acnt_mgt_stepup_login = const_cast<char*>("stepup-login.html");
        vx_cfg.acnt_mgt_passwd_expired = const_cast<char*>("passwd-expired.html");
        vx_cfg.acnt_mgt_login_success = const_cast<char*>("login-success.html");
        vx_cfg.acnt_mgt_account_locked = const_cast<char*>("account-locked.html");
        vx_cfg.acnt_mgt_too_many_sessions = const_cast<char*>("too-many-sessions.html");
        vx_cfg.acnt_mgt_token_login = const_cast<char*>("token-login.html");
        vx_cfg.acnt_mgt_help = const_cast<char*>("help.html");
        vx_cfg.acnt_mgt_passwd_change = const_cast<char*>("passwd-change.html");
        vx_cfg.server_trusted_delegating_peers = peers;
        vx_cfg.authentication_levels.count = 3;
        vx_cfg.authentication_levels.entries = levels;
        map_auth_levels();
        vx_derived.auth_forms[0] = vx_derived.auth_forms[1] = 1;
        vx_derived.auth_token[0] = vx_derived.auth_token[1] = 1;
        vx_derived.auth_ba[0] = vx_derived.auth_ba[1] = 1;
        vx_derived.auth_offered_http = vx_derived.auth_offered_https = 1;
        ASSERT_EQ(authn_cache_init(), 0u);
        RecordingJunction::clearCalls();
    }
    void TearDown() override {
        RecordingJunction::setProbe(nullptr);
        g_probe_cookie.clear();
        authn_cache_shutdown();
        VXCredsCacheEntry::resetRegistry();
        vx_cfg = saved;
        vx_derived = saved_derived;
        map_auth_levels();
    }

    // One request through authAndProcess; cookie: the session cookie to send ("" none).
    Outcome run(const std::string& requestLine, const std::string& headers, int type = 1,
                const char* user = nullptr, const char* password = nullptr) {
        Parsed parsed(requestLine + "\r\nHost: srv\r\n" + headers +
                      (headers.empty() ? "" : "\r\n") + "\r\n");
        EXPECT_EQ(parsed.status, 0u);
        HTTPRequest& request = parsed.request;
        Context ctx(type);
        if (user != nullptr) {
            request.getPostArgs().put("username", user);
            request.getPostArgs().put("password", password);
            request.getPostArgs().put("login-form-type", "pwd");
        }
        const char* uri = request.getUrl().getRequestURI().c_str();
        if (strncasecmp(uri, "/qvms", 5) == 0) {
            ctx.context.management_request = 1;
        }
        HTTPResponse response;
        ClientConnection holder;
        uint32_t replay = 0;
        Outcome out;
        RecordingJunction::clearCalls();
        authAndProcess(&ctx.context, &request, &response, &holder, &replay, &out.status);
        out.http = response.getStatusCode();
        if (ctx.context.session_cookie != nullptr) {
            out.cookie = ctx.context.session_cookie;
        }
        std::unique_ptr<Cookie> cookie(makeSessionCookie(&ctx.context));
        out.cookieOut = cookie != nullptr;
        out.cookieSecure = cookie != nullptr && cookie->secure != 0;
        if (ctx.context.user_name != nullptr) {
            out.user = ctx.context.user_name;
        }
        const char* loc = response.getHeaders().get("location");
        out.location = loc != nullptr ? loc : "";
        out.page = page_of(response);
        out.junctionCalls = RecordingJunction::calls().size();
        return out;
    }

    // A forms login of alice; the session cookie's value.
    std::string login(const char* user = "alice") {
        Outcome o = run("POST /qvmslogin.form HTTP/1.1", "", 1, user, "secret");
        EXPECT_EQ(o.status, 0u);
        EXPECT_FALSE(o.cookie.empty());
        return o.cookie;
    }

    static std::string dir;
    static std::string jctDb;
    static std::string configPath;
    std::string pagesRoot;
    char* peerList[2] = {const_cast<char*>("127.0.0.1"), nullptr};
    char** peers = peerList;
    config_stanza_entry levels[3] = {
        {const_cast<char*>("level"), const_cast<char*>("unauthenticated"), 5, 15},
        {const_cast<char*>("level"), const_cast<char*>("password"), 5, 8},
        {const_cast<char*>("level"), const_cast<char*>("token-card"), 5, 10},
    };
    vx_config_settings saved;
    vx_derived_settings saved_derived;
};
std::string AuthnFlowTest::dir;
std::string AuthnFlowTest::jctDb;
std::string AuthnFlowTest::configPath;

TEST_F(AuthnFlowTest, FormsLoginGivesASessionThatItsCookieFindsAgain) {
    std::string cookie = login();
    // The session cookie goes out (not Secure over HTTP) and brings alice back.
    Outcome again = run("GET /private/x.html HTTP/1.1", "Cookie: KS-SESSION-TCP=" + cookie);
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(again.user, "alice");
    EXPECT_EQ(again.junctionCalls, 1u);
    EXPECT_FALSE(again.cookieOut);  // a known session sets no new cookie
    // Over HTTPS the login's cookie is Secure.
    Outcome tls = run("POST /qvmslogin.form HTTP/1.1", "", 2, "alice", "secret");
    EXPECT_EQ(tls.status, 0u);
    EXPECT_TRUE(tls.cookieOut);
    EXPECT_TRUE(tls.cookieSecure);
    Outcome plain = run("POST /qvmslogin.form HTTP/1.1", "", 1, "alice", "secret");
    EXPECT_TRUE(plain.cookieOut);
    EXPECT_FALSE(plain.cookieSecure);
}

TEST_F(AuthnFlowTest, ASessionCookieCountsUnderItsProtocolsNameAndOfItsKind) {
    const std::string http = login();
    Outcome tlsLogin = run("POST /qvmslogin.form HTTP/1.1", "", 2, "alice", "secret");
    ASSERT_FALSE(tlsLogin.cookie.empty());
    const char* page = "GET /private/x.html HTTP/1.1";
    EXPECT_EQ(run(page, "Cookie: KS-SESSION-SSL=" + tlsLogin.cookie, 2).user, "alice");
    // The HTTP session's cookie over HTTPS: under the HTTPS name its kind is wrong, and the
    // HTTP name is not looked at.
    EXPECT_NE(run(page, "Cookie: KS-SESSION-SSL=" + http, 2).user, "alice");
    EXPECT_NE(run(page, "Cookie: KS-SESSION-TCP=" + http, 2).user, "alice");
    // Over HTTP the HTTPS session's cookie is of the wrong kind too.
    EXPECT_NE(run(page, "Cookie: KS-SESSION-TCP=" + tlsLogin.cookie, 1).user, "alice");
    EXPECT_EQ(run(page, "Cookie: KS-SESSION-TCP=" + http, 1).user, "alice");
}

TEST_F(AuthnFlowTest, LoginOutcomes) {
    struct Case {
        const char* user;
        const char* password;
        bool session;  // a session holds the login's credential
        const char* page;
    } cases[] = {
        {"alice", "secret", true, "login-success"},
        {"alice", "wrong", false, "token-login"},
        {"nobody", "secret", false, "token-login"},
        // Expired: the session keeps the credential for the password change.
        {"old", "secret", true, "passwd-expired"},
        {"held", "secret", false, "account-locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        Outcome o = run("POST /qvmslogin.form HTTP/1.1", "", 1, c.user, c.password);
        EXPECT_EQ(o.page, c.page);
        EXPECT_EQ(o.junctionCalls, 0u);
        EXPECT_EQ(!o.cookie.empty(), c.session);
    }
}

TEST_F(AuthnFlowTest, BasicLoginRunsTheRequestAndAnAuthorizationKeyedSessionSendsNoCookie) {
    const std::string alice = "Authorization: Basic " + b64("alice:secret");
    // A browser: the basic login makes a cookie session and the request goes on.
    Outcome o = run("GET /private/x.html HTTP/1.1", alice);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.user, "alice");
    EXPECT_EQ(o.junctionCalls, 1u);
    EXPECT_TRUE(o.cookieOut);
    // A delegating peer's request ("kq-ssl-jct" from a trusted address) keys its session by
    // the Authorization header: that key never goes to the browser as a cookie. alice is no
    // delegating server and sends no delegated credential: the request runs unauthenticated
    // and her object is refused.
    for (const char* scheme : {"Basic ", "ldappwd "}) {
        SCOPED_TRACE(scheme);
        Outcome d = run("GET /private/x.html HTTP/1.1",
                        std::string("kq-ssl-jct: 1\r\nAuthorization: ") + scheme +
                            b64("alice:secret"));
        EXPECT_FALSE(d.cookieOut);
        EXPECT_TRUE(d.cookie.empty());
        EXPECT_EQ(d.status, AUTHN_FORBIDDEN);
        EXPECT_EQ(d.http, 403u);
    }
    // The same request from an address that is not trusted counts as a browser's.
    vx_cfg.server_trusted_delegating_peers = nullptr;
    Outcome u = run("GET /private/x.html HTTP/1.1", "kq-ssl-jct: 1\r\n" + alice);
    EXPECT_TRUE(u.cookieOut);
}

// Basic alone over HTTPS: no credential or a wrong password gets the challenge again.
TEST_F(AuthnFlowTest, BasicChallengeOverHttps) {
    vx_derived.auth_forms[1] = vx_derived.auth_token[1] = 0;
    vx_cfg.ba_basic_auth_realm = const_cast<char*>("Vexgard");
    struct Case {
        std::string headers;
        uint32_t http;
        const char* user;
    } cases[] = {
        {"", 401, "unauthenticated"},
        {"Authorization: Basic " + b64("alice:wrong"), 401, nullptr},
        {"Authorization: Basic " + b64("alice:secret"), 200, "alice"},  // the junction answers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        Parsed parsed("GET /private/x.html HTTP/1.1\r\nHost: srv\r\n" + c.headers +
                      (c.headers.empty() ? "" : "\r\n") + "\r\n");
        ASSERT_EQ(parsed.status, 0u);
        Context ctx(2);
        HTTPResponse response;
        ClientConnection holder;
        uint32_t replay = 0;
        uint32_t st = 0;
        authAndProcess(&ctx.context, &parsed.request, &response, &holder, &replay, &st);
        EXPECT_EQ(response.getStatusCode(), c.http);
        const char* challenge = response.getHeaders().get("www-authenticate");
        if (c.http == 401) {
            ASSERT_NE(challenge, nullptr);
            EXPECT_EQ(strncmp(challenge, "Basic realm=", 12), 0) << challenge;
        }
        if (c.user != nullptr) {
            EXPECT_STREQ(ctx.context.user_name, c.user);
        }
    }
}

// A session keyed by a [session-http-headers] header: found again by the header alone, and
// never sent as a cookie.
TEST_F(AuthnFlowTest, SessionKeyedByAConfiguredHeader) {
    config_stanza_entry headers[] = {
        {const_cast<char*>("x-other"), const_cast<char*>("https"), 7, 5},
        {const_cast<char*>("x-session"), const_cast<char*>("http"), 9, 4},
    };
    vx_cfg.session_http_headers.count = 2;
    vx_cfg.session_http_headers.entries = headers;
    vx_derived.session_id_from_header_http = 1;
    Outcome first = run("GET /private/x.html HTTP/1.1",
                        "x-session: abc\r\nAuthorization: Basic " + b64("alice:secret"));
    EXPECT_EQ(first.user, "alice");
    EXPECT_FALSE(first.cookieOut);
    Outcome again = run("GET /private/x.html HTTP/1.1", "x-session: abc");
    EXPECT_EQ(again.user, "alice");
    EXPECT_EQ(again.junctionCalls, 1u);
    Outcome other = run("GET /private/x.html HTTP/1.1", "x-session: abd");
    EXPECT_EQ(other.user, "unauthenticated");
    EXPECT_EQ(other.junctionCalls, 0u);  // alice's object is refused
    vx_cfg.session_http_headers.count = 0;
    vx_cfg.session_http_headers.entries = nullptr;
}

TEST_F(AuthnFlowTest, UnauthenticatedClients) {
    struct Case {
        int createUnauth;
        const char* path;
        bool session;
        size_t junctionCalls;  // the junction stage served it
        const char* page;
    } cases[] = {
        {0, "/index.html", false, 1, ""},
        {1, "/index.html", true, 1, ""},
        // alice's object: the junction stage refuses it and the login prompt (forms or token
        // card) answers, with a session to come back to.
        {0, "/private/x.html", true, 0, "token-login"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + std::to_string(c.createUnauth));
        vx_cfg.session_create_unauth_sessions = c.createUnauth;
        Outcome o = run(std::string("GET ") + c.path + " HTTP/1.1", "");
        EXPECT_EQ(o.user, "unauthenticated");
        EXPECT_EQ(o.cookieOut, c.session);
        EXPECT_EQ(o.junctionCalls, c.junctionCalls);
        EXPECT_EQ(o.page, c.page);
    }
}

// A logout without a session (its URI escaped too) reaches the management pages only with
// [acnt-mgt] allow-unauthenticated-logout; otherwise it goes to the junction stage like any
// other request. Another management URI without a session is not one the pages answer.
TEST_F(AuthnFlowTest, ManagementPagesWithoutASession) {
    std::ofstream(dir + "/mgt/C/logout.html") << "12345678";
    vx_cfg.acnt_mgt_logout = const_cast<char*>("logout.html");
    const struct {
        const char* uri;
        int allow;
        bool page;
    } cases[] = {
        {"/%71vmslogout", 1, true},
        {"/QVMSLOGOUT-NOMAS", 1, true},
        {"/%71vmslogout", 0, false},
        {"/qvmspasswd", 1, false},
        {"/qvms/probe.html", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " " + std::to_string(c.allow));
        vx_cfg.acnt_mgt_allow_unauthenticated_logout = c.allow;
        Outcome o = run(std::string("GET ") + c.uri + " HTTP/1.1", "");
        EXPECT_EQ(o.junctionCalls, c.page ? 0u : 1u);
        if (c.page) {
            EXPECT_EQ(o.http, 200u);
            EXPECT_EQ(o.status, 0x132120c9u);
        }
    }
}

// The account operations need a session of a login method that allows them: an
// unauthenticated session gets the help page for the password page and for a logout, alice's
// forms session the password page (which becomes the URL the password-warning skip returns
// to). None of them goes to the junction.
TEST_F(AuthnFlowTest, AccountOperationsNeedALoginMethodThatAllowsThem) {
    vx_cfg.session_create_unauth_sessions = 1;
    Outcome visitor = run("GET /index.html HTTP/1.1", "");
    ASSERT_FALSE(visitor.cookie.empty());
    Outcome alice = run("POST /qvmslogin.form HTTP/1.1", "", 1, "alice", "secret");
    ASSERT_FALSE(alice.cookie.empty());
    const struct {
        const std::string* cookie;
        const char* uri;
        const char* page;
        uint32_t status;
        uint32_t http;
    } cases[] = {
        {&visitor.cookie, "/qvmspasswd", "help", 0x13212079, 200},
        {&visitor.cookie, "/qvmslogout", "help", 0x13212079, 200},
        {&visitor.cookie, "/qvmsnothing", "help", 0x13212079, 200},
        {&alice.cookie, "/qvmspasswd", "passwd-change", 0, 200},
        {&alice.cookie, "/qvmsskip", "", 0, 302},
        {&alice.cookie, "/qvmsdisplace", "help", 0x13212079, 200},  // never asked to displace
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        Outcome o = run(std::string("GET ") + c.uri + " HTTP/1.1",
                        "Cookie: KS-SESSION-TCP=" + *c.cookie);
        EXPECT_EQ(o.page, c.page);
        EXPECT_EQ(o.http, c.http);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.junctionCalls, 0u);
        if (c.http == 302) {
            EXPECT_NE(o.location.find("/qvmspasswd"), std::string::npos) << o.location;
        }
    }
}

TEST_F(AuthnFlowTest, JunctionStageHoldsNoSession) {
    g_probe_cookie = login();
    g_probe_result = -1;
    RecordingJunction::setProbe(probe_session_free);
    Outcome o = run("GET /index.html HTTP/1.1", "Cookie: KS-SESSION-TCP=" + g_probe_cookie);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(g_probe_result, 1);
}

// A release that fails empties the entry holder: the clean-up does not release it again.
TEST_F(AuthnFlowTest, FailedReleaseIsNotRepeated) {
    VXLocalCacheConfig config;
    config.lifetime = 3600;
    config.inactivity = 600;
    config.maxEntries = 100;
    const char* const partitions[] = {"unauth", "auth", nullptr};
    config.partitionNames = partitions;
    unsigned long st = 0;
    auto* cache = new CountingCache(VXLocalCache::makeLocalCache(config, &st));
    ASSERT_EQ(st, 0u);
    authn_cache_install(cache, 0);
    std::string cookie = login();
    cache->unlocks = 0;
    cache->failUnlocks = true;
    Outcome o = run("GET /index.html HTTP/1.1", "Cookie: KS-SESSION-TCP=" + cookie);
    EXPECT_EQ(o.status, AUTHN_CACHE_TRY_LATER);
    EXPECT_EQ(o.junctionCalls, 0u);
    EXPECT_EQ(cache->unlocks, 1);
}

TEST_F(AuthnFlowTest, HardConcurrentRequestLimit) {
    std::string cookie = login();
    // Another request of the session in progress: it holds the junction session information.
    unsigned long st = 0;
    std::unique_ptr<VXCacheKey> key(authn_cache_new_key(nullptr, &st));
    key->initKeyFromCookie(cookie.c_str(), &st);
    VXCredsCacheEntry* e = authn_cache_find_entry(*key, VXCache::NoExtend, &st);
    ASSERT_NE(e, nullptr);
    VXJunctionSessionInfoRef other{};
    e->setJunctionSessInfo(other);
    authn_cache_unlock_entry(e, nullptr, &st);
    ASSERT_NE(other.get(), nullptr);
    vx_cfg.server_concurrent_session_threads_hard_limit = 1;
    Outcome o = run("GET /index.html HTTP/1.1", "Cookie: KS-SESSION-TCP=" + cookie);
    EXPECT_EQ(o.status, AUTHN_TOO_MANY_REQUESTS);
    EXPECT_EQ(o.junctionCalls, 0u);
    // The soft limit only warns.
    vx_cfg.server_concurrent_session_threads_hard_limit = 0;
    vx_cfg.server_concurrent_session_threads_soft_limit = 1;
    o = run("GET /index.html HTTP/1.1", "Cookie: KS-SESSION-TCP=" + cookie);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.junctionCalls, 1u);
    other.reset();
}

TEST_F(AuthnFlowTest, StepUpAndReauthenticationOutcomes) {
    std::string cookie = login();
    const std::string withCookie = "Cookie: KS-SESSION-TCP=" + cookie;
    struct Case {
        const char* path;
        bool session;
        const char* page;
        size_t junctionCalls;
    } cases[] = {
        // The decision asks for a step-up (0x1005b427): the step-up prompt.
        {"/strong/x.html", true, "stepup-login", 0},
        // Unauthenticated, the same object is "Forbidden" (0x38cf0427): the login prompt.
        {"/strong/x.html", false, "token-login", 0},
        // Reauthentication required (0x38cf044f): the prompt of the session's own method.
        {"/again/x.html", true, "login", 0},
        {"/private/x.html", true, "", 1},  // alice's own object goes to the junction
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.session ? " session" : ""));
        Outcome o = run(std::string("GET ") + c.path + " HTTP/1.1", c.session ? withCookie : "");
        EXPECT_EQ(o.page, c.page);
        EXPECT_EQ(o.junctionCalls, c.junctionCalls);
        EXPECT_EQ(o.status, 0u);  // answered by its page
    }
}

// doAuthentication stops at the first mechanism that takes the request; a taken request may
// carry no credential.
TEST_F(AuthnFlowTest, MechanismSelection) {
    struct Case {
        const char* name;
        const char* requestLine;
        std::string headers;
        const char* password;  // posted with login-form-type "pwd" (null: no form)
        uint32_t mask;
        uint32_t type;
        bool creds;
    } cases[] = {
        {"nothing enabled", "GET / HTTP/1.1", "Authorization: Basic " + b64("alice:secret"),
         nullptr, 0, 0, false},
        {"basic", "GET / HTTP/1.1", "Authorization: Basic " + b64("alice:secret"), nullptr,
         VX_AM_BA, VX_AM_BA, true},
        {"basic, wrong password", "GET / HTTP/1.1", "Authorization: Basic " + b64("alice:x"),
         nullptr, VX_AM_BA, VX_AM_BA, false},
        {"basic, undecodable", "GET / HTTP/1.1", "Authorization: Basic Zg==", nullptr, VX_AM_BA,
         VX_AM_BA, false},
        {"negotiate is not basic", "GET / HTTP/1.1", "Authorization: Negotiate abc", nullptr,
         VX_AM_BA, 0, false},
        {"forms first", "POST /qvmslogin.form HTTP/1.1",
         "Authorization: Basic " + b64("bob:secret"), "secret", VX_AM_FORMS | VX_AM_BA,
         VX_AM_FORMS, true},
        {"empty form password stops the search", "POST /qvmslogin.form HTTP/1.1",
         "Authorization: Basic " + b64("bob:secret"), "", VX_AM_FORMS | VX_AM_BA, VX_AM_FORMS,
         false},
        {"a form only on its URL", "POST /other HTTP/1.1",
         "Authorization: Basic " + b64("bob:secret"), "secret", VX_AM_FORMS | VX_AM_BA,
         VX_AM_BA, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed parsed(std::string(c.requestLine) + "\r\nHost: srv\r\n" + c.headers +
                      "\r\n\r\n");
        ASSERT_EQ(parsed.status, 0u);
        if (c.password != nullptr) {
            parsed.request.getPostArgs().put("username", "alice");
            parsed.request.getPostArgs().put("password", c.password);
            parsed.request.getPostArgs().put("login-form-type", "pwd");
        }
        Context ctx(1);
        HTTPResponse response;
        VXCacheKey* key = nullptr;
        VXCredsCacheEntry* entry = nullptr;
        int64_t created = 0;
        std::optional<int64_t> lifetime;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        uint32_t type = 99;
        uint32_t orig = 0;
        char* user = nullptr;
        unsigned long st = 1;
        doAuthentication(&ctx.context, &parsed.request, &response, nullptr, &key, &entry, c.mask,
                         AZN_C_INVALID_HANDLE, &created, &lifetime, nullptr, &creds, &type, &orig,
                         &user, &st);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(creds != AZN_C_INVALID_HANDLE, c.creds);
        free(user);
        azn_creds_delete(&creds);
    }
}

TEST(AuthnMechanismSelection, FailoverMethodNamesAsTypes) {
    struct Case {
        uint32_t mask;
        const char* name;
        uint32_t type;
    } cases[] = {
        {VX_AM_FORMS, "password", VX_AM_FORMS},
        {VX_AM_FORMS, "failover-password", VX_AM_FORMS},
        {VX_AM_TOKEN, "password", 0},
        {VX_AM_TOKEN, "failover-token-card", VX_AM_TOKEN},
        {VX_AM_FORMS, "token-card", 0},
        {VX_AM_FORMS | VX_AM_TOKEN, "Password", 0},  // exact case
        {VX_AM_FORMS, nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(map_auth_to_type(c.mask, c.name), c.type) << (c.name ? c.name : "(null)");
    }
}

// The session cookie's domain is the longest [session-cookie-domains] suffix of the server's
// domain; an empty pending text clears the cookie.
TEST(AuthnSessionLookup, SessionCookieDomainAndClearing) {
    vx_config_settings saved = vx_cfg;
    config_stanza_entry domains[] = {
        {const_cast<char*>("d1"), const_cast<char*>("example.com"), 2, 11},
        {const_cast<char*>("d2"), const_cast<char*>(".a.example.com"), 2, 14},
    };
    vx_cfg.session_cookie_domains.count = 2;
    vx_cfg.session_cookie_domains.entries = domains;
    ASSERT_EQ(initSessionCookieDomains(), 0u);
    vx_cfg.session_tcp_session_cookie_name = const_cast<char*>("KS-SESSION-TCP");
    vx_cfg.session_ssl_session_cookie_name = const_cast<char*>("KS-SESSION-SSL");
    vx_cfg.session_use_same_session = 0;
    vx_cfg.server_use_http_only_cookies = 1;
    struct Case {
        const char* host;
        const char* domain;
    } cases[] = {
        {"srv.a.example.com", ".a.example.com"},  // the longer of two suffixes
        {"srv.b.example.com", ".example.com"},    // written without its "."
        {"srv.other.org", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        vx_cfg.server_web_host_name = const_cast<char*>(c.host);
        Context ctx(2);
        ctx.context.session_cookie = const_cast<char*>("value");
        std::unique_ptr<Cookie> cookie(makeSessionCookie(&ctx.context));
        ASSERT_NE(cookie, nullptr);
        EXPECT_STREQ(cookie->name.c_str(), "KS-SESSION-SSL");
        EXPECT_STREQ(cookie->domain.c_str(), c.domain);
        EXPECT_STREQ(cookie->path.c_str(), "/");
        EXPECT_EQ(cookie->secure, 1);
        EXPECT_EQ(cookie->httpOnly, 1);
    }
    Context none(1);
    EXPECT_EQ(makeSessionCookie(&none.context), nullptr);
    none.context.session_cookie = const_cast<char*>("");
    std::unique_ptr<Cookie> clear(makeSessionCookie(&none.context));
    ASSERT_NE(clear, nullptr);
    EXPECT_STREQ(clear->maxAge.c_str(), "0");
    EXPECT_EQ(clear->secure, 0);
    vx_cfg = saved;
}

TEST(AuthnSessionLookup, HexEncodeAndFreeKey) {
    const unsigned char bytes[] = {0x00, 0x1f, 0xa0, 0xff};
    char out[9];
    hexEncode(bytes, 4, out, sizeof out);
    EXPECT_STREQ(out, "001FA0FF");
    char small[4];
    hexEncode(bytes, 4, small, sizeof small);
    EXPECT_EQ(small[3], '\0');
    authn_cache_free_key(nullptr);
    VXCacheKey* none = nullptr;
    authn_cache_free_key(&none);
    EXPECT_EQ(none, nullptr);
}

// One whole request (head and body) through authAndProcess; what the request became (after a
// replay, the cached one) is read from it.
struct Replayed {
    Outcome out;
    uint32_t replay = 0;
    std::string method;
    std::string uri;
    std::string body;
    bool conditional = false;  // an if-modified-since header
    std::string cookies;
    std::string terms;  // version, accept-encoding and accept-language
};

TEST_F(AuthnFlowTest, AFormPostInterruptedByALoginIsReplayed) {
    vx_cfg.server_request_body_max_read = 16;
    vx_cfg.server_request_max_cache = 8192;
    auto send = [&](const std::string& text, const char* user = nullptr) {
        Parsed parsed(text);
        EXPECT_EQ(parsed.status, 0u) << text;
        HTTPRequest& request = parsed.request;
        Context ctx(1);
        if (user != nullptr) {
            request.getPostArgs().put("username", user);
            request.getPostArgs().put("password", "secret");
            request.getPostArgs().put("login-form-type", "pwd");
            ctx.context.management_request = 1;
        }
        HTTPResponse response;
        ClientConnection holder;
        Replayed r;
        authAndProcess(&ctx.context, &request, &response, &holder, &r.replay, &r.out.status);
        r.out.http = response.getStatusCode();
        if (ctx.context.session_cookie != nullptr) {
            r.out.cookie = ctx.context.session_cookie;
        }
        const char* loc = response.getHeaders().get("location");
        r.out.location = loc != nullptr ? loc : "";
        r.out.page = page_of(response);
        r.method = request.getMethod().c_str();
        r.uri = request.getUrl().getURI().c_str();
        r.conditional = request.getHeaders().get("if-modified-since") != nullptr;
        r.terms = request.getHTTPVersion().c_str();
        for (const char* name : {"accept-encoding", "accept-language"}) {
            const char* v = request.getHeaders().get(name);
            r.terms += std::string("|") + (v != nullptr ? v : "(none)");
        }
        const char* data = nullptr;
        uint64_t length = 0;
        bool complete = false;
        if (request.getRealMessageBody().peekBody(&data, &length, &complete) == 0 &&
            data != nullptr) {
            r.body.assign(data, static_cast<size_t>(length));
        }
        for (const char* name : {"KS-SESSION-TCP", "other"}) {
            if (Cookie* c = request.getCookies().getByName(name)) {
                r.cookies += std::string(name) + "=" + c->value.c_str() + ";";
            }
        }
        return r;
    };
    auto post = [](const std::string& body, const std::string& cookie) {
        return "POST /private/form HTTP/1.1\r\nHost: srv\r\nContent-Type: "
               "application/x-www-form-urlencoded\r\nIf-Modified-Since: Mon, 01 Jan 2024 "
               "00:00:00 GMT\r\nAccept-Encoding: gzip\r\nAccept-Language: fr\r\n"
               "Cookie: other=cached" +
               std::string(cookie.empty() ? "" : "; KS-SESSION-TCP=" + cookie) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        std::string body;
        bool kept;
    } cases[] = {
        {"a=1&b=2&c=3&d=45", true},    // exactly request-body-max-read bytes
        {"a=1&b=2&c=3&d=456", false},  // one more
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The interrupted POST gets the login page and a session that keeps it.
        Replayed first = send(post(c.body, ""));
        EXPECT_EQ(first.out.page, "token-login");
        ASSERT_FALSE(first.out.cookie.empty());
        const std::string cookie = first.out.cookie;
        // The login sends the browser back to the form's URL.
        Replayed login = send("POST /qvmslogin.form HTTP/1.1\r\nHost: srv\r\nCookie: "
                              "KS-SESSION-TCP=" + cookie + "\r\n\r\n",
                              "alice");
        EXPECT_EQ(login.out.http, 302u);
        EXPECT_EQ(login.out.location, "http://srv/private/form");
        const std::string session = login.out.cookie.empty() ? cookie : login.out.cookie;
        // Coming back replays the POST: its body, no conditional header, this request's cookies,
        // and what this request accepts and its version (the answer's terms are this one's).
        Replayed back = send("GET /private/form HTTP/1.0\r\nHost: srv\r\nAccept-Language: de\r\n"
                             "Cookie: other=now; KS-SESSION-TCP=" + session + "\r\n\r\n");
        if (c.kept) {
            EXPECT_EQ(back.replay, 1u);
            EXPECT_EQ(back.method, "POST");
            EXPECT_EQ(back.body, c.body);
            EXPECT_FALSE(back.conditional);
            EXPECT_EQ(back.cookies, "KS-SESSION-TCP=" + session + ";other=now;");
            EXPECT_EQ(back.terms, "HTTP/1.0|(none)|de");
        } else {
            EXPECT_EQ(back.replay, 0u);
            EXPECT_EQ(back.out.http, static_cast<uint32_t>(http_error_status(
                                         static_cast<uint32_t>(VX_REQ_CACHE_TOO_LARGE))));
        }
    }
}

// After passwd-expired the session's credential changes the password; every attempt that
// reached the registry is audited (event 102) with its reason and without any password.
TEST_F(AuthnFlowTest, PasswordChangeAfterExpiry) {
    for (const char* s : {"AUTHN_SUCCESSFUL", "AUTHN_UNSUCCESSFUL"}) {
        setenv((std::string("KS_AUDIT_SINKS_") + s).c_str(), (dir + "/" + s).c_str(), 1);
    }
    vx_audit_attach_sinks("web1");
    Outcome expired = run("POST /qvmslogin.form HTTP/1.1", "", 1, "renew", "secret");
    ASSERT_EQ(expired.page, "passwd-expired");
    unsigned long st = 0;
    std::unique_ptr<VXCacheKey> key(authn_cache_new_key(nullptr, &st));
    key->initKeyFromCookie(expired.cookie.c_str(), &st);
    VXCredsCacheEntry* entry = authn_cache_find_entry(*key, VXCache::NoExtend, &st);
    ASSERT_NE(entry, nullptr);
    Context ctx(1);
    VXAuditAuthn record;
    ctx.context.authn_audit = &record;
    struct Case {
        const char* old_password;
        const char* new_password;
        const char* repeated;
        unsigned long status;
        const char* reason;  // null: not audited
    } cases[] = {
        {"secret", "fresh-pw-1", "", VX_PASSWD_BAD_ARGS, nullptr},  // before the comparison
        {"", "fresh-pw-1", "fresh-pw-1", VX_PASSWD_BAD_ARGS, nullptr},
        {"secret", "fresh-pw-1", "fresh-pw-2", VX_PASSWD_MISMATCH, nullptr},
        {"wrong-pw-9", "fresh-pw-1", "fresh-pw-1", KQAUTHN_E_FAILED, "authenticationFailure"},
        {"secret", "bad\x01pw", "bad\x01pw", KQAUTHN_E_POLICY, "policyViolation"},
        {"secret", "fresh-pw-1", "fresh-pw-1", 0, "application specific"},
    };
    for (const Case& c : cases) {
        unsigned long status = 1;
        record.setReason(nullptr);
        changeDomainPassword(&ctx.context, "renew", c.old_password, c.new_password, c.repeated,
                             entry, &status);
        EXPECT_EQ(status, c.status) << c.old_password << " " << c.new_password;
        if (c.reason != nullptr) {
            EXPECT_STREQ(record.getReason(), c.reason);
            EXPECT_EQ(record.getStatus(), c.status);
        }
    }
    authn_cache_unlock_entry(entry, nullptr, &st);
    vx_audit_detach_sinks();
    Outcome fresh = run("POST /qvmslogin.form HTTP/1.1", "", 1, "renew", "fresh-pw-1");
    EXPECT_EQ(fresh.page, "login-success");
    std::string audit;
    for (const char* s : {"AUTHN_SUCCESSFUL", "AUTHN_UNSUCCESSFUL"}) {
        std::ifstream in(dir + "/" + s);
        audit.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(audit.find("102"), std::string::npos) << audit;
    EXPECT_NE(audit.find("policyViolation"), std::string::npos) << audit;
    EXPECT_NE(audit.find("authenticationFailure"), std::string::npos) << audit;
    // The policy-violating password in any spelling ("bad" alone occurs in hex identifiers).
    for (const char* secret : {"secret", "fresh-pw", "wrong-pw", "bad\x01pw", "bad\\x01pw",
                               "bad%01pw", "bad\\u0001pw"}) {
        EXPECT_EQ(audit.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
