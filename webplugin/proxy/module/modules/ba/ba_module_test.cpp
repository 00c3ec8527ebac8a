// The Basic-authentication module library as the module manager loads it: the challenge and
// its realm forms, logins against a registry file, sessions found by the Authorization value
// (and by the session identifier on sub-requests only), the secrets of its replicated data, and
// the Authorization header the application gets.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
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
constexpr int kChallengeSet = 0x35F0205C;
constexpr int kAuthnFailed = 0x35F02183;
constexpr int kPasswordExpired = 0x35F02187;
constexpr char kAliceSecret[] = "Basic YWxpY2U6c2VjcmV0";  // alice:secret

struct Decision {
    explicit Decision(bool permit) : d(GTWProxyDecisionTestAccess::make()) {
        d->bypassDecision(permit);
    }
    ~Decision() { GTWProxyDecisionTestAccess::destroy(d); }
    GTWProxyDecision* d;
};

class BAModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_ba_module_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/key") << std::string(64, '7') << "\n";
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        setenv("KS_KOBR_IS_REGISTRY", "yes", 1);
        ks_settings_reload();
        ksreg::reset_registry();
        std::string sealed;
        ASSERT_TRUE(ksreg::encrypt_secret("alice-pw", &sealed));
        const std::string hash = ksreg::hash_password("secret", 1000);
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\npassword = " << hash << "\n"
            << "[user:carol]\ndn = cn=carol,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555556\npassword = " << hash << "\n"
               "password-expires = 1\n"
            << "[rescred:alice]\nr:backend = alice-id " << sealed << "\n";
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nresend-kswebgtw-cookies = no\nhttponly-kswebgtw-cookies = yes\n"
               "[ba]\nuse-utf8 = true\n"
               "[ba:intranet]\nbasic-auth-realm = Intranet\n"
               "[ba:quoted]\nbasic-auth-realm = Demo \"site\" \\ x\n"
               "[ba:cr]\nbasic-auth-realm = a\rb\n"
               "[ba:always]\nstrip-hdr = always\n"
               "[ba:unauth]\nstrip-hdr = unauth\n"
               "[ba:supply]\nadd-hdr = supply\nsupply-password = s3cret\n"
               "[ba:fixed]\nadd-hdr = supply\nsupply-password = pw\nsupply-username = svc\n"
               "[ba:nopw]\nadd-hdr = supply\n"
               "[ba:vyq]\nadd-hdr = vyq\nvyq-resource-name = backend\n"
               "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_BA_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        fs::remove_all(dir);
    }

    template <class T>
    static T factory(const char* name) {
        return reinterpret_cast<T>(dlsym(lib, name));
    }

    // The module and its three interfaces, configured for one virtual host; init[i] is the
    // status of the interface's initialize (auth, session, post-authorization).
    struct Module {
        explicit Module(const char* vhostName) {
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            GTWModule* made = nullptr;
            EXPECT_EQ(factory<gtw_module_create_fn>("gtw_module_create")(&made), 0);
            module.reset(made);
            EXPECT_EQ(factory<gtw_auth_module_create_fn>("gtw_auth_module_create")(&auth), 0);
            EXPECT_EQ(factory<gtw_session_module_create_fn>("gtw_session_module_create")(&session),
                      0);
            EXPECT_EQ(
                factory<gtw_post_authzn_module_create_fn>("gtw_post_authzn_module_create")(&post),
                0);
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, "ba",
                                            &vhost, nullptr);
            EXPECT_EQ(module->initialize(), 0);
            int i = 0;
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth),
                                   static_cast<GTWModuleIF*>(session),
                                   static_cast<GTWModuleIF*>(post)}) {
                GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(*module, *f, &config, vhostName, "ba", &vhost,
                                                nullptr);
                init[i] = f->initialize();
                if (init[i] == 0)
                    f->finalize();
                ++i;
            }
        }
        ~Module() {
            for (GTWSessionRef* r : {&ref, &other}) {
                GTWSession* s = r->getSession();
                const bool cached = s != nullptr && s->stored();
                r->releaseSession();
                if (!cached)
                    delete s;
            }
            post->shutdown();
            delete post;
            session->shutdown();
            delete session;
            delete auth;
            module->shutdown();
        }

        // Logs alice in on a request and stores the session as the module manager does.
        // A new object of the named kind (the module's creator) and its key; the library's
        // classes are reached through the data contract only.
        GTWSessionData* create(const char* type, int* key) {
            GTWSessionData* data = nullptr;
            EXPECT_EQ(module->createSessionData(GTWStringRef(type), GTWStringRef("ba"), &data, key),
                      0);
            return data;
        }
        int key(const char* type) {
            int k = -1;
            if (GTWSessionData* data = create(type, &k))
                data->deleteMe();
            return k;
        }

        void login(const std::string& header = kAliceSecret) {
            Txn t(request("/", header));
            ASSERT_EQ(auth->authenticate(t.transaction.get(), &ref, 0), 0);
            ASSERT_EQ(session->storeSession(t.transaction.get(), &ref), 0);
            ASSERT_EQ(ref.getSession()->setStored(true), 0);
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
        GTWSessionRef other;
    };

    static std::string request(const std::string& path, const std::string& authorization,
                               const std::string& more = "") {
        std::string r = "GET " + path + " HTTP/1.1\r\nHost: www.example.com\r\n";
        if (!authorization.empty())
            r += "Authorization: " + authorization + "\r\n";
        return r + more + "\r\n";
    }
    static Txn::Setup subRequest() {
        return [](GTWWebReqQuestionMarshaller& q) { q.setFlag(GTW_SUB_REQUEST, true); };
    }
    // The request-header commands of an answer, as (command, name, value).
    static std::vector<Cmd> requestCommands(Txn& t) {
        std::vector<Cmd> out;
        for (const Cmd& c : t.commands())
            if (c.id == gtw_req_set_header || c.id == gtw_req_remove_header ||
                c.id == gtw_req_add_header)
                out.push_back(c);
        return out;
    }

    static inline std::string dir;
    static inline void* lib = nullptr;
};

TEST_F(BAModuleTest, ChallengeRealmForms) {
    struct Case {
        const char* vhost;
        int init;
        const char* challenge;
    } cases[] = {
        {"www", 0, "basic realm=www"},  // the virtual host's name by default
        {"intranet", 0, "basic realm=Intranet"},
        {"quoted", 0, "basic realm=\"Demo \\\"site\\\" \\\\ x\""},
        {"cr", 0x35F020DC, nullptr},  // no header could carry it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vhost);
        Module m(c.vhost);
        ASSERT_EQ(m.init[0], c.init);
        if (c.challenge == nullptr)
            continue;
        Txn t(request("/", ""));
        EXPECT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), kNotMine);
        ASSERT_EQ(m.auth->generateAuthRequest(t.transaction.get(), &m.ref, 0), kChallengeSet);
        EXPECT_EQ(t.transaction->getAnswerCode(), gtw_send_default_rsp_to_client);
        std::vector<Cmd> cmds = t.commands();
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0], (Cmd{gtw_rsp_add_header, "WWW-Authenticate", c.challenge}));
        EXPECT_EQ(cmds[1], (Cmd{gtw_rsp_set_response_code, "401", ""}));
    }
}

TEST_F(BAModuleTest, ChallengeAnswersToTheHeaderPresent) {
    Module m("www");
    struct Case {
        const char* header;
        int status;
        bool challenged;
    } cases[] = {
        {"Negotiate YWJj", kChallengeSet, true},  // another scheme counts as none
        {kAliceSecret, 0x35F02185, false},        // credentials already there
        {"Basic bm9jb2xvbg==", 0x35F02184, false},  // "nocolon"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        Txn t(request("/", c.header));
        EXPECT_EQ(m.auth->generateHTTPAuthRequest(t.transaction.get(), &m.ref, 0), c.status);
        EXPECT_EQ(!t.commands().empty(), c.challenged);
    }
    Txn t(request("/", ""));
    EXPECT_EQ(m.auth->generateHTTPAuthRequest(t.transaction.get(), &m.ref, 1), 0x35F02001);
    EXPECT_TRUE(t.commands().empty());
}

TEST_F(BAModuleTest, LoginsAndTheirFailures) {
    Module m("www");
    struct Case {
        const char* header;
        int status;
    } cases[] = {
        {"Negotiate YWJj", kNotMine},
        {"Basic YWxpY2U6d3Jvbmc=", kAuthnFailed},  // alice:wrong
        {"Basic YWxpY2U6", kAuthnFailed},          // alice: (empty password)
        {"Basic bm9jb2xvbg==", 0x35F02184},        // malformed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        Txn t(request("/", c.header));
        EXPECT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), c.status);
        EXPECT_EQ(m.ref.getSession(), nullptr);
        if (c.status != kAuthnFailed)
            continue;
        // A refusal is answered with the challenge.
        EXPECT_EQ(t.transaction->getAnswerCode(), gtw_send_default_rsp_to_client);
        bool challenged = false;
        for (const Cmd& cmd : t.commands())
            challenged |= cmd == Cmd{gtw_rsp_add_header, "WWW-Authenticate", "basic realm=www"};
        EXPECT_TRUE(challenged);
    }
    m.login();
    GTWSession* s = m.ref.getSession();
    EXPECT_EQ(gtw_web_test::str(s->userName()), "alice");
    EXPECT_TRUE(s->noLogout());
    EXPECT_TRUE(s->getLogoutOnPasswordChange());
}

TEST_F(BAModuleTest, ExpiredPasswordAuthenticatesOnceMarked) {
    Module m("www");
    const std::string carol = "Basic Y2Fyb2w6c2VjcmV0";  // carol:secret
    {
        Txn t(request("/app/page?x=1", carol),
              [](GTWWebReqQuestionMarshaller& q) { q.getServer().setPort(80); });
        ASSERT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), kPasswordExpired);
    }
    GTWSession* s = m.ref.getSession();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->getPasswordExpired());
    EXPECT_EQ(gtw_web_test::str(s->getPostAuthURL()), "http://www.example.com/app/page?x=1");
    Txn again(request("/", carol));
    EXPECT_EQ(m.auth->authenticate(again.transaction.get(), &m.ref, 0), kNotMine);
}

TEST_F(BAModuleTest, SessionsFoundByTheirHeader) {
    Module m("www");
    m.login();
    GTWSession* alice = m.ref.getSession();
    GTWStringRef idRef;
    ASSERT_EQ(alice->getSessionID(idRef), 0);
    const std::string id = gtw_web_test::str(idRef);

    struct Case {
        const char* what;
        std::string header;
        std::string more;
        bool sub;
        int status;
        bool found;
    } cases[] = {
        {"the same header", kAliceSecret, "", false, 0, true},
        {"the scheme in another case", "basic YWxpY2U6c2VjcmV0", "", false, kNotMine, false},
        {"another user", "Basic Ym9iOnNlY3JldA==", "", false, kNotMine, false},
        {"another scheme with the same credentials", "Negotiate YWxpY2U6c2VjcmV0", "", false,
         kNotMine, false},
        {"a sub-request with another scheme, naming it", "Negotiate YWxpY2U6c2VjcmV0",
         "VRWebGTW-BA-Session-ID: " + id + "\r\n", true, 0, true},
        {"no header", "", "", false, kNotMine, false},
        {"a main request naming the session", "", "VRWebGTW-BA-Session-ID: " + id + "\r\n", false,
         kNotMine, false},
        {"a main request naming it in lower case", "", "vrwebgtw-ba-session-id: " + id + "\r\n",
         false, kNotMine, false},
        {"a sub-request naming it", "", "VRWebGTW-BA-Session-ID: " + id + "\r\n", true, 0, true},
        {"a sub-request naming none, with the header", kAliceSecret,
         "VRWebGTW-BA-Session-ID: nothing\r\n", true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Txn t(request("/x", c.header, c.more), c.sub ? subRequest() : Txn::Setup());
        GTWSessionRef found;
        const int st = m.session->getSession(t.transaction.get(), &found);
        EXPECT_EQ(st == 0 ? 0 : kNotMine, c.status) << std::hex << st;
        EXPECT_EQ(found.getSession() == alice, c.found);
        found.releaseSession();
        // Only the server's own sub-requests may name a session; a main request without the
        // header gets no removal to apply.
        if (!c.sub && !c.more.empty()) {
            std::vector<Cmd> cmds = requestCommands(t);
            ASSERT_EQ(cmds.size(), 1u);
            EXPECT_EQ(cmds[0], (Cmd{gtw_req_remove_header, "VRWebGTW-BA-Session-ID", ""}));
        } else if (!c.sub) {
            EXPECT_TRUE(requestCommands(t).empty());
        }
    }

    // A session of another module has no Basic record: not stored here.
    {
        Txn t(request("/", kAliceSecret));
        m.other.setSession(m.host.make());
        m.other.getSession()->lock(true);
        EXPECT_EQ(m.session->storeSession(t.transaction.get(), &m.other), kNotMine);
    }
    // A logout drops the entry: the same header logs in again.
    {
        Txn t(request("/", kAliceSecret));
        ASSERT_EQ(m.session->logoutSession(t.transaction.get(), &m.ref), 0);
        GTWSessionRef found;
        EXPECT_NE(m.session->getSession(t.transaction.get(), &found), 0);
        EXPECT_EQ(found.getSession(), nullptr);
    }
}

TEST_F(BAModuleTest, ReplicatedHeaderIsSecret) {
    Module m("www");
    m.login();
    GTWSession* s = m.ref.getSession();
    const GTWStringRef instance("ba");
    GTWSessionDataStrings set;
    set.setDefaults(instance, 0);
    for (int key : {m.key("ba-authenticated"), m.key("ba.session")}) {
        GTWSessionData* data = s->getSessionData(key);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(data->getData(set), 0);
    }
    const GTWStringRef header("com.kelvani.vr.webgtw.ba-authenticated.header");
    GTWStringRef value;
    ASSERT_EQ(set.getString(header, &value, &instance), 0);
    EXPECT_EQ(gtw_web_test::str(value), kAliceSecret);
    EXPECT_TRUE(set.isSecret(header, &instance));
    bool marker = false;
    ASSERT_EQ(set.getBool(GTWStringRef("set"), &marker, &instance), 0);
    EXPECT_TRUE(marker);
    // The session's trace shows the secret's length only.
    GTWString trace;
    ASSERT_EQ(s->sessionDataObjects()->constructTraceString(&trace), 0);
    const std::string text = gtw_web_test::str(trace);
    EXPECT_EQ(text.find("YWxpY2U6c2VjcmV0"), std::string::npos) << text;
    EXPECT_NE(text.find("ba-authenticated.header = <22 characters>"), std::string::npos) << text;

    // Read back into a fresh object of the kind, which writes the same again.
    int key = -1;
    GTWSessionData* copy = m.create("ba-authenticated", &key);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->setData(set), 0);
    GTWSessionDataStrings again;
    again.setDefaults(instance, 0);
    ASSERT_EQ(copy->getData(again), 0);
    ASSERT_EQ(again.getString(header, &value, &instance), 0);
    EXPECT_EQ(gtw_web_test::str(value), kAliceSecret);
    copy->deleteMe();
}

// The "ba.session" marker is one object in every session: sessions on many threads store it,
// write it for replication and end, and none of that writes to the shared object.
TEST_F(BAModuleTest, OneMarkerForSessionsOnManyThreads) {
    Module m("www");
    const int key = m.key("ba.session");
    int k = -1;
    GTWSessionData* marker = m.create("ba.session", &k);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(m.create("ba.session", &k), marker);
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                GTWSession* s = m.host.make();
                GTWSessionDataStrings set;
                failures[i] += s->setSessionData(key, marker, true) != 0;
                failures[i] += s->sessionDataObjects()->marshal(&set, false) != 0;
                s->commitChange(nullptr, true);
                delete s;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    GTWSessionDataStrings set;
    ASSERT_EQ(marker->getData(set), 0);
    EXPECT_EQ(set.entries(), 1);
}

TEST_F(BAModuleTest, StripModes) {
    {
        Module m("always");
        ASSERT_EQ(m.init[2], 0);
        m.login();
        GTWStringRef idRef;
        ASSERT_EQ(m.ref.getSession()->getSessionID(idRef), 0);
        const std::string id = gtw_web_test::str(idRef);
        Decision permit(true);
        for (bool sub : {false, true}) {
            SCOPED_TRACE(sub);
            Txn t(request("/", kAliceSecret), sub ? subRequest() : Txn::Setup());
            ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
            std::vector<Cmd> expected;
            if (!sub)
                expected.push_back(Cmd{gtw_req_set_header, "VRWebGTW-BA-Session-ID", id});
            expected.push_back(Cmd{gtw_req_remove_header, "Authorization", ""});
            EXPECT_EQ(requestCommands(t), expected);
        }
    }
    {
        // Logged in by this request, not stored yet: named for the sub-requests when the
        // request carries the header it logged in with.
        Module m("always");
        Decision permit(true);
        {
            Txn t(request("/", kAliceSecret));
            ASSERT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 0), 0);
        }
        GTWStringRef idRef;
        ASSERT_EQ(m.ref.getSession()->getSessionID(idRef), 0);
        const std::string id = gtw_web_test::str(idRef);
        for (const char* header : {kAliceSecret, "Basic Ym9iOnNlY3JldA=="}) {
            SCOPED_TRACE(header);
            Txn t(request("/", header));
            ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
            std::vector<Cmd> expected;
            if (std::string(header) == kAliceSecret)
                expected.push_back(Cmd{gtw_req_set_header, "VRWebGTW-BA-Session-ID", id});
            expected.push_back(Cmd{gtw_req_remove_header, "Authorization", ""});
            EXPECT_EQ(requestCommands(t), expected);
        }
    }
    {
        Module m("unauth");
        m.login();
        Decision permit(true);
        struct Case {
            const char* what;
            std::string headers;
            bool stripped;
        } cases[] = {
            {"the authenticated header", std::string("Authorization: ") + kAliceSecret + "\r\n",
             false},
            {"it and another Basic value",
             std::string("Authorization: ") + kAliceSecret +
                 "\r\nAuthorization: Basic Ym9iOnNlY3JldA==\r\n",
             true},
            {"Negotiate only", "Authorization: Negotiate YWJj\r\n", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Txn t(request("/", "", c.headers));
            ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
            EXPECT_EQ(!requestCommands(t).empty(), c.stripped);
        }
    }
}

TEST_F(BAModuleTest, SuppliedHeaders) {
    {
        Module m("nopw");
        EXPECT_EQ(m.init[2], 0x35F020DC);
    }
    Decision permit(true);
    Decision deny(false);
    {
        // A fixed user: the same header for every permitted request, session or none.
        Module m("fixed");
        ASSERT_EQ(m.init[2], 0);
        Txn t(request("/", ""));
        ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
        EXPECT_EQ(requestCommands(t),
                  (std::vector<Cmd>{{gtw_req_set_header, "Authorization", "Basic c3ZjOnB3"}}));
        Txn denied(request("/", ""));
        EXPECT_EQ(m.post->handlePostAuthzn(denied.transaction.get(), &m.ref, deny.d), kNotMine);
        EXPECT_TRUE(requestCommands(denied).empty());
    }
    {
        Module m("supply");
        {
            Txn t(request("/", ""));
            EXPECT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), kNotMine);
            EXPECT_TRUE(requestCommands(t).empty());
        }
        m.login();
        Txn t(request("/", kAliceSecret));
        ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
        EXPECT_EQ(requestCommands(t),
                  (std::vector<Cmd>{
                      {gtw_req_set_header, "Authorization", "Basic YWxpY2U6czNjcmV0"}}));
    }
}

TEST_F(BAModuleTest, GlobalSignOnCredentialCachedPerLevel) {
    Module m("vyq");
    ASSERT_EQ(m.init[2], 0);
    Decision permit(true);
    Decision deny(false);
    {
        Txn t(request("/", kAliceSecret));
        EXPECT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), kNotMine);
    }
    m.login();
    GTWSession* s = m.ref.getSession();
    const std::string expected = "Basic YWxpY2UtaWQ6YWxpY2UtcHc=";  // alice-id:alice-pw
    for (int i = 0; i < 2; ++i) {
        Txn t(request("/", kAliceSecret));
        ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
        EXPECT_EQ(requestCommands(t),
                  (std::vector<Cmd>{{gtw_req_set_header, "Authorization", expected}}));
    }
    GTWSessionData* data = s->getSessionData(m.key("ba-vyq-data"));
    ASSERT_NE(data, nullptr);
    const GTWStringRef dataEntry("com.kelvani.vr.webgtw.ba-vyq-data.data");
    const GTWStringRef levelEntry("com.kelvani.vr.webgtw.ba-vyq-data.level");
    // The cached credential (written while valid, as a secret) and the level it is for.
    auto levelOf = [&](bool* hasHeader) {
        GTWSessionDataStrings set;
        EXPECT_EQ(data->getData(set), 0);
        GTWStringRef header;
        *hasHeader = set.getString(dataEntry, &header) == 0 &&
                     gtw_web_test::str(header) == expected && set.isSecret(dataEntry);
        unsigned int level = 99;
        EXPECT_EQ(set.getNumber(levelEntry, &level), 0);
        return level;
    };
    bool cached = false;
    EXPECT_EQ(levelOf(&cached), s->getAuthnLevel());
    EXPECT_TRUE(cached);

    // A step-up looks again, at the new level.
    s->setAuthnLevel(s->getAuthnLevel() + 1);
    {
        Txn t(request("/", kAliceSecret));
        ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
        EXPECT_EQ(levelOf(&cached), s->getAuthnLevel());
        EXPECT_TRUE(cached);
    }
    Txn denied(request("/", kAliceSecret));
    EXPECT_EQ(m.post->handlePostAuthzn(denied.transaction.get(), &m.ref, deny.d), kNotMine);
    EXPECT_TRUE(requestCommands(denied).empty());
}

}  // namespace
