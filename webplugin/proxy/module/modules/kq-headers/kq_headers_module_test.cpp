// The identity-header module library as the module manager loads it: users of a registry file
// named by identity headers of an agent's (secondary) requests, PACs under a key file, the
// session cache keyed by value and header, and the identity headers the application gets.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/framework/session_module.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_data_kinds.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

// Drives a module library, loaded at run time, through its factory functions and compares its
// answers with values fixed by configuration files written here. The suite setup writes those
// files, sets the environment and loads the library once. Each test then builds Module objects
// whose virtual host name decides which [kq:...] stanza applies. A request text goes to the
// authentication interface, which fills a session reference. That reference is then handed to the
// session cache or, with a Decision, to the post-authorization interface, whose commands
// received() turns back into headers to compare. The struct below creates and deletes the decision
// objects for Decision.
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

// The status with which an interface declines a request: no usable identity header, a direct
// client, or no permitted session to serve. It is neither success nor a refusal of credentials.
constexpr int kNotMine = 0x35F02002;
// The cache lookup's answer when a proxied request names nothing that is cached, as opposed to
// kNotMine, where the request does not qualify for a lookup.
constexpr int kNotFound = 0x35F02180;

// Owns one decision object with a fixed permit or deny result. The destructor deletes d, so a
// Decision must outlive the handlePostAuthzn call that gets the raw pointer, and it must not be
// copied.
struct Decision {
    explicit Decision(bool permit) : d(GTWProxyDecisionTestAccess::make()) {
        d->bypassDecision(permit);
    }
    ~Decision() { GTWProxyDecisionTestAccess::destroy(d); }
    GTWProxyDecision* d;
};

class KQHeadersModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/gtw_kq_headers_module_XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir + "/etc");
        std::ofstream(dir + "/pac.keys") << "[pac-keys]\nk1 = " << std::string(64, 'a') << "\n";
        std::ofstream(dir + "/settings.conf")
            << "[ksauthzn]\npac-key-file = " << dir << "/pac.keys\n";
        std::ofstream(dir + "/etc/kswebgtw.conf")
            << "[aznapi-configuration]\nazn-server-name = authz-a\n";
        // The environment must name the files before ks_settings_reload runs, since a reload made
        // earlier could not see the settings of this directory.
        setenv("KS_INSTALL_ROOT", dir.c_str(), 1);
        setenv("KS_SETTINGS_FILE", (dir + "/settings.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ks_settings_reload();
        ksreg::reset_registry();
        // alice is in g1 and g2, in that order, which is where the expected text "g1","g2" of the
        // later tests comes from. bob has no group.
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\ngroup = g1\ngroup = g2\n"
            << "[user:bob]\ndn = cn=bob,o=example\nuuid = 11111111-2222-4333-8444-555555555556\n"
            << "[group:g1]\ndn = cn=g1,o=example\n[group:g2]\ndn = cn=g2,o=example\n";
        // [kq] holds the defaults and [kq:name] replaces single settings for one virtual host.
        // "www" has no stanza of its own and so accepts and generates all kinds, while "groups"
        // changes only generate and still accepts kq-user from the defaults. "lonly" shows that an
        // own accept list replaces the default: kq-user is declined there.
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\npass-thru-authn-error = no\nsend-p3p-header = no\n"
               "ipv6-support = yes\ncompat-ipv4-support = yes\nlate-lockout-notification = no\n"
               "terminate-on-reauth-lockout = yes\nmax-cached-http-body = 3000\n"
            << "[kq]\naccept = all\nuse-utf8 = yes\ngenerate = all\n"
               "[kq:lonly]\naccept = kq-user-l\n"
               "[kq:bad]\naccept = all\naccept = kq-nobody\n"
               "[kq:groups]\ngenerate = kq-groups\n"
               "[kq:ipv4]\ngenerate = kq-remote-address\n"
               "[kq:badgen]\ngenerate = kq-everything\n"
               "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        // RTLD_NOW resolves the library's symbols here, so an unresolved one fails the setup with
        // the dlerror text and not a test halfway through.
        lib = dlopen(GTW_KQ_HEADERS_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        // Shutdown runs in the reverse order of the setup: the module manager first, then the
        // tracing that was started before it.
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        fs::remove_all(dir);
    }

    template <class T>
    static T factory(const char* name) {
        // The cast checks nothing: T must be the exact function pointer type of the exported name,
        // and the library must already be loaded.
        return reinterpret_cast<T>(dlsym(lib, name));
    }

    // The module and its three interfaces for one virtual host; moduleInit and init[i] are the
    // statuses of the initialize calls (auth, session, post-authorization).
    struct Module {
        explicit Module(const char* vhostName) {
            // Configuration and virtual host are set up first because the configure calls below
            // take pointers to both.
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            EXPECT_EQ(vhost.initialize(GTWStringRef(vhostName), false, config, 0), 0);
            GTWModule* made = nullptr;
            EXPECT_EQ(factory<gtw_module_create_fn>("gtw_module_create")(&made), 0);
            // The unique_ptr takes over the module, while the three interfaces stay raw pointers
            // that the destructor deletes.
            module.reset(made);
            EXPECT_EQ(factory<gtw_auth_module_create_fn>("gtw_auth_module_create")(&auth), 0);
            EXPECT_EQ(factory<gtw_session_module_create_fn>("gtw_session_module_create")(&session),
                      0);
            EXPECT_EQ(
                factory<gtw_post_authzn_module_create_fn>("gtw_post_authzn_module_create")(&post),
                0);
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, "kq",
                                            &vhost, nullptr);
            // The module is initialized before its interfaces. A failure is only recorded, so a
            // test can look at the interface statuses even when the module refused its
            // configuration, as with "bad".
            moduleInit = module->initialize();
            int i = 0;
            // This order fixes the indexes of init: 0 is auth, 1 is session and 2 is post, so the
            // tests read init[2] for the generate words.
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth),
                                   static_cast<GTWModuleIF*>(session),
                                   static_cast<GTWModuleIF*>(post)}) {
                GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(*module, *f, &config, vhostName, "kq", &vhost,
                                                nullptr);
                init[i] = f->initialize();
                // Only an interface that initialized successfully is finalized.
                if (init[i] == 0)
                    f->finalize();
                ++i;
            }
        }
        ~Module() {
            GTWSession* s = ref.getSession();
            // The stored flag has to be read while the reference still holds the session. A
            // session that was never stored is deleted here, and one that was stored is left
            // alone. Without a session, cached is false and the delete of a null pointer does
            // nothing.
            const bool cached = s != nullptr && s->stored();
            ref.releaseSession();
            if (!cached)
                delete s;
            // The interfaces go before the module, which is shut down last and freed afterwards by
            // its unique_ptr.
            post->shutdown();
            delete post;
            session->shutdown();
            delete session;
            delete auth;
            module->shutdown();
        }

        // The module's session-data text of the session, or "" without one.
        std::string dataText() {
            // The cast gives null both for a missing entry and for one of another type, so an
            // empty result covers no session, no data and foreign data alike.
            GTWSession* s = ref.getSession();
            auto* data = s != nullptr ? dynamic_cast<GTWStringSessionData*>(
                                            s->getSessionData(keyOf()))
                                      : nullptr;
            return data != nullptr ? gtw_web_test::str(data->get()) : "";
        }
        int keyOf() {
            int key = -1;
            // Asks the registry wired into the module for the key by its two names. This relies on
            // createKey giving the key the module itself got for the same names.
            EXPECT_EQ(host.keys.createKey(GTWStringRef("kq-headers"), GTWStringRef("kq"), &key,
                                          nullptr),
                      0);
            return key;
        }

        // Logs the user in through an agent and stores the session.
        void login(const std::string& headers) {
            // The ASSERT macros return from login only, so the calling test goes on after a
            // failure here.
            Txn t(request(headers));
            ASSERT_EQ(auth->authenticate(t.transaction.get(), &ref, 1), 0);
            ref.getSession()->setSecondary(true);
            ASSERT_EQ(session->storeSession(t.transaction.get(), &ref), 0);
            // Marks the session as stored so that the destructor does not delete what the cache
            // was given.
            ASSERT_EQ(ref.getSession()->setStored(true), 0);
        }

        // Members are destroyed in reverse order, so the module goes before the configuration,
        // virtual host and host objects it was given pointers to. Keep module declared after them.
        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        std::unique_ptr<GTWModule> module;
        GTWAuthModule* auth = nullptr;
        GTWSessionModule* session = nullptr;
        GTWPostAuthznModule* post = nullptr;
        int moduleInit = -1;
        int init[3] = {-1, -1, -1};
        GTWSessionRef ref;
    };

    // Each header passed in must end with its own CRLF. The CRLF added at the end is the empty
    // line that closes the header block, so an empty argument gives a request with only Host.
    static std::string request(const std::string& headers) {
        return "GET /app/page HTTP/1.1\r\nHost: www.example.com\r\n" + headers + "\r\n";
    }
    static Txn::Setup proxied() {
        return [](GTWWebReqQuestionMarshaller& q) {
            q.setClientIPAddress(GTWStringRef("127.0.0.1"));
        };
    }

    // A PAC of the user's credential as the post-authorization interface writes it.
    static std::string pacOf(const char* user) {
        azn_authdefault2_t record{};
        record.user = user;
        // The descriptor points at the local record, which therefore has to stay in scope until
        // the credential is made.
        azn_buffer_desc info{sizeof record, &record};
        azn_creds_h_t cred = AZN_C_INVALID_HANDLE;
        EXPECT_EQ(azn_id_get_creds2(nullptr, nullptr, &info, &cred), 0u);
        azn_buffer_t pac = nullptr;
        EXPECT_EQ(azn_creds_get_pac(cred, nullptr, &pac), 0u);
        // The text is copied by its length before the buffer is released, so the result does not
        // depend on a terminating zero or on the buffer's life.
        std::string text(static_cast<const char*>(pac->value), pac->length);
        azn_release_buffer(&pac);
        azn_creds_delete(&cred);
        return text;
    }

    // The headers the application receives: the request's own, then the answer's commands.
    static std::map<std::string, std::string> received(Txn& t) {
        // Names are folded to lower case, so lookups must use lower case. A map keeps one value
        // per name: of repeated headers the last one wins.
        std::map<std::string, std::string> out;
        std::string raw = t.raw;
        // Skips the request line. The loop then ends at the empty line, where the next CRLF is
        // found at the line's own start.
        size_t line = raw.find("\r\n") + 2;
        while (line < raw.size()) {
            const size_t end = raw.find("\r\n", line);
            if (end == line || end == std::string::npos)
                break;
            const std::string h = raw.substr(line, end - line);
            const size_t colon = h.find(':');
            std::string name = h.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Expects exactly one space after the colon: in "kq-user: alice" the colon is at 7 and
            // the value starts at 9.
            out[name] = h.substr(colon + 2);
            line = end + 2;
        }
        // Commands are applied in the order given, so a removal followed by a set leaves the new
        // value, while a set followed by a removal leaves none. An add overwrites like a set,
        // because the map holds no duplicates.
        for (const Cmd& c : t.commands()) {
            std::string name = c.a;
            for (char& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (c.id == gtw_req_remove_header)
                out.erase(name);
            else if (c.id == gtw_req_set_header || c.id == gtw_req_add_header)
                out[name] = c.b;
        }
        return out;
    }

    static inline std::string dir;
    static inline void* lib = nullptr;
};

TEST_F(KQHeadersModuleTest, AcceptAndGenerateWords) {
    // The two word lists fail in different places: a wrong accept word fails the module's
    // initialize, a wrong generate word only that of the post-authorization interface. In "bad"
    // the valid word before the wrong one does not save the list.
    struct Case {
        const char* vhost;
        int moduleInit;
        int postInit;
    } cases[] = {
        {"www", 0, 0},
        {"bad", 0x35F02197, 0},       // an unknown accepted kind
        {"badgen", 0, 0x35F02197},    // an unknown generated kind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vhost);
        Module m(c.vhost);
        EXPECT_EQ(m.moduleInit, c.moduleInit);
        EXPECT_EQ(m.init[2], c.postInit);
    }
    Module m("www");
    // The constructor has already initialized this interface, so a second call is answered with an
    // error status.
    EXPECT_EQ(m.session->initialize(), 0x35F0200F);
    EXPECT_EQ(m.session->getDependencies(), 1);
}

TEST_F(KQHeadersModuleTest, IdentityHeadersAuthenticateOnlyAgentsUsers) {
    const std::string pac = pacOf("alice");
    std::string changed = pac;
    // Replaces one character in the middle and keeps the length. An 'A' becomes 'B' and anything
    // else becomes 'A', so the text is sure to differ from the original.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        const char* vhost;
        std::string headers;
        int secondary;
        int status;  // -1: any refusal other than "not mine"
        const char* user;
        // The expected session data is the header value, a colon and the header name, for example
        // "alice:kq-user". For kq-creds the value includes the "Version=1, " prefix.
        std::string data;
    } cases[] = {
        {"direct client", "www", "kq-user: alice\r\n", 0, kNotMine, nullptr, ""},
        {"agent's user", "www", "kq-user: alice\r\n", 1, 0, "alice", "alice:kq-user"},
        {"registry name", "www", "kq-user-l: cn=bob,o=example\r\n", 1, 0, "bob",
         "cn=bob,o=example:kq-user-l"},
        {"kind not accepted", "lonly", "kq-user: alice\r\n", 1, kNotMine, nullptr, ""},
        {"PAC first, whatever the order", "www",
         "kq-user: bob\r\nkq-creds: Version=1, " + pac + "\r\n", 1, 0, "alice",
         "Version=1, " + pac + ":kq-creds"},
        {"no comma", "www", "kq-creds: " + pac + "\r\n", 1, kNotMine, nullptr, ""},
        {"nothing after the comma", "www", "kq-creds: Version=1,\r\n", 1, kNotMine, nullptr, ""},
        {"changed PAC", "www", "kq-creds: Version=1, " + changed + "\r\n", 1, -1, nullptr, ""},
        {"unknown user", "www", "kq-user: mallory\r\n", 1, -1, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Module m(c.vhost);
        Txn t(request(c.headers), proxied());
        const int st = m.auth->authenticate(t.transaction.get(), &m.ref, c.secondary);
        // A header of an accepted kind whose content does not hold up must be refused with an
        // error, not passed over as kNotMine, which is reserved for requests without a usable
        // header.
        if (c.status == -1) {
            EXPECT_NE(st, 0);
            EXPECT_NE(st, kNotMine);
        } else {
            EXPECT_EQ(st, c.status) << std::hex << st;
        }
        GTWSession* s = m.ref.getSession();
        if (c.user == nullptr) {
            // A failed attempt may leave a session object behind, but it must carry no credential.
            EXPECT_TRUE(s == nullptr || s->getCredential() == AZN_C_INVALID_HANDLE);
            continue;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(gtw_web_test::str(s->userName()), c.user);
        EXPECT_EQ(m.dataText(), c.data);
    }
    // A session that was there already gets no session data of this module.
    Module m("www");
    // Authentication still succeeds with the session made by the host, but dataText stays empty,
    // and storeSession then declines that session even though the request names alice.
    m.ref.setSession(m.host.make());
    Txn t(request("kq-user: alice\r\n"), proxied());
    ASSERT_EQ(m.auth->authenticate(t.transaction.get(), &m.ref, 1), 0);
    EXPECT_EQ(m.dataText(), "");
    Txn again(request("kq-user: alice\r\n"), proxied());
    EXPECT_EQ(m.session->storeSession(again.transaction.get(), &m.ref), kNotMine);
}

TEST_F(KQHeadersModuleTest, CachedSessionsOnlyForProxiedRequests) {
    Module m("www");
    // Caches one session with the data "alice:kq-user". The cases vary the request against this
    // single entry.
    m.login("kq-user: alice\r\n");
    struct Case {
        const char* name;
        const char* headers;
        bool proxied;
        int status;
    } cases[] = {
        {"agent, same header", "kq-user: alice\r\n", true, 0},
        {"agent, creds miss first", "kq-creds: x, y\r\nkq-user: alice\r\n", true, 0},
        {"the header is part of the key", "kq-user-l: alice\r\n", true, kNotFound},
        {"another user", "kq-user: bob\r\n", true, kNotFound},
        {"no identity header", "", true, kNotFound},
        // A direct client naming a cached user never finds the session.
        {"direct client", "kq-user: alice\r\n", false, kNotMine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Txn t(request(c.headers), proxied());
        // Only this flag separates the agent from the direct client, since the client address is
        // the same in all cases. The last case repeats the header of the first and gets kNotMine,
        // not a session.
        t.transaction->setProxied(c.proxied);
        GTWSessionRef found;
        EXPECT_EQ(m.session->getSession(t.transaction.get(), &found), c.status);
        // Checks both directions: a hit must return the very session that was stored, and a miss
        // must not hand it out.
        EXPECT_EQ(found.getSession() == m.ref.getSession(), c.status == 0);
        found.releaseSession();
    }
    Txn t(request(""), proxied());
    // The logout request carries no identity header, so the entry to remove has to be found
    // through the session reference. The same kq-user lookup that succeeded in the first case must
    // then miss.
    EXPECT_EQ(m.session->logoutSession(t.transaction.get(), &m.ref), 0);
    Txn after(request("kq-user: alice\r\n"), proxied());
    after.transaction->setProxied(true);
    GTWSessionRef found;
    EXPECT_EQ(m.session->getSession(after.transaction.get(), &found), kNotFound);
}

TEST_F(KQHeadersModuleTest, ClientsIdentityHeadersNeverReachTheApplication) {
    // Carries one forged value for each of the seven names in the identity list, so that a header
    // left in place shows up as present.
    const std::string forged =
        "kq-user: root\r\nkq-user-l: cn=root\r\nkq-creds: Version=1, forged\r\n"
        "kq-groups: \"admins\"\r\nkq-remote-address: 10.9.9.9\r\n"
        "kq-remote-address-ipv6: ::1\r\nkq-server-name: forged\r\n";
    const char* identity[] = {"kq-user",           "kq-user-l",
                              "kq-creds",          "kq-groups",
                              "kq-remote-address", "kq-remote-address-ipv6",
                              "kq-server-name"};
    // A kNotMine status does not excuse the interface from its work: the forged headers must be
    // gone without a session and after a denial too.
    struct Case {
        const char* vhost;
        bool session;
        bool permit;
        int status;
    } cases[] = {
        {"www", false, true, kNotMine},   // no session
        {"www", true, false, kNotMine},   // denied
        {"groups", false, true, kNotMine},
        {"groups", true, false, kNotMine},
        {"groups", true, true, 0},        // only kq-groups generated: the rest still goes
        {"ipv4", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vhost) + (c.session ? " session" : "") +
                     (c.permit ? " permit" : " deny"));
        Module m(c.vhost);
        ASSERT_EQ(m.init[2], 0);
        if (c.session) {
            Txn login(request("kq-user: alice\r\n"), proxied());
            ASSERT_EQ(m.auth->authenticate(login.transaction.get(), &m.ref, 1), 0);
        }
        Decision decision(c.permit);
        Txn t(request(forged), proxied());
        EXPECT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, decision.d), c.status);
        const auto got = received(t);
        for (const char* h : identity) {
            auto it = got.find(h);
            // The module writes its own values only with a session and a permit. In the other
            // cases the expectation falls through to the last branch, where none of the names may
            // remain.
            const bool served = c.session && c.permit;
            if (std::string(c.vhost) == "groups" && served && std::string(h) == "kq-groups") {
                ASSERT_NE(it, got.end());
                // The forged "admins" must be replaced by the groups of the session's credential,
                // not extended by them.
                EXPECT_EQ(it->second, "\"g1\",\"g2\"");
            } else if (std::string(c.vhost) == "ipv4" && served &&
                       std::string(h).starts_with("kq-remote-address")) {
                ASSERT_NE(it, got.end()) << h;
                EXPECT_EQ(it->second, std::string(h) == "kq-remote-address" ? "127.0.0.1"
                                                                           : "::ffff:127.0.0.1");
            } else {
                // The message is evaluated only when the check fails, so it->second is not read
                // while the iterator is at the end.
                EXPECT_EQ(it, got.end()) << h << ": " << it->second;
            }
        }
    }
}

TEST_F(KQHeadersModuleTest, AgentsUserGetsAllIdentityHeaders) {
    Module m("www");
    ASSERT_EQ(m.init[2], 0);
    Txn login(request("kq-user: alice\r\n"), proxied());
    ASSERT_EQ(m.auth->authenticate(login.transaction.get(), &m.ref, 1), 0);
    m.ref.getSession()->setSecondary(true);
    Decision permit(true);
    // The agent's own identity headers pass; the module's replace the ones it generates.
    Txn t(request("kq-user: alice\r\nx-other: 1\r\n"), proxied());
    ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
    const auto got = received(t);
    // at() throws for a missing name, so an absent header fails the test here.
    EXPECT_EQ(got.at("kq-user"), "alice");
    EXPECT_EQ(got.at("kq-user-l"), "cn=alice,o=example");
    EXPECT_EQ(got.at("kq-groups"), "\"g1\",\"g2\"");
    EXPECT_EQ(got.at("kq-remote-address"), "127.0.0.1");
    EXPECT_EQ(got.at("kq-remote-address-ipv6"), "::ffff:127.0.0.1");
    // This name comes from azn-server-name in the etc/kswebgtw.conf written by the setup.
    EXPECT_EQ(got.at("kq-server-name"), "authz-a");
    EXPECT_EQ(got.at("x-other"), "1");
    const std::string creds = got.at("kq-creds");
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(creds.rfind("Version=1, ", 0), 0u);

    // The value authenticates alice on another server of the same PAC keys.
    Module b("www");
    Txn there(request("kq-creds: " + creds + "\r\n"), proxied());
    ASSERT_EQ(b.auth->authenticate(there.transaction.get(), &b.ref, 1), 0);
    EXPECT_EQ(gtw_web_test::str(b.ref.getSession()->userName()), "alice");
}

TEST_F(KQHeadersModuleTest, GroupNamesAreQuotedStrings) {
    Module m("groups");
    Txn login(request("kq-user: alice\r\n"), proxied());
    ASSERT_EQ(m.auth->authenticate(login.transaction.get(), &m.ref, 1), 0);
    GTWSession* s = m.ref.getSession();
    Decision permit(true);
    {
        // Makes the group text once for the login credential, so that the later call would show it
        // if it were kept across a change of credential.
        Txn t(request(""), proxied());
        ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
        EXPECT_EQ(received(t).at("kq-groups"), "\"g1\",\"g2\"");
    }
    // A new credential of the session: its groups, not those made for the old one.
    // The credential's groups: a quote and a comma, a backslash, a line feed, a repeat.
    azn_attrlist_h_t list = 0;
    // The new list leaves out g2, which makes a text left over from the old credential easy to
    // tell from a new one.
    ASSERT_EQ(azn_attrlist_create(&list), 0u);
    azn_attrlist_add_entry(list, azn_cred_groups, "a\"b,c");
    azn_attrlist_add_entry(list, azn_cred_groups, "back\\slash");
    azn_attrlist_add_entry(list, azn_cred_groups, "line\nfeed");
    azn_attrlist_add_entry(list, azn_cred_groups, "a\"b,c");
    azn_attrlist_add_entry(list, azn_cred_groups, "g1");
    azn_creds_h_t changed = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_modify(s->getCredential(), 0, list, &changed), 0u);
    azn_attrlist_delete(&list);
    // The session object stays the same and only its credential changes, so the next kq-groups
    // value must follow the credential.
    ASSERT_EQ(s->setCredential(changed, false, true), 0);
    Txn t(request(""), proxied());
    ASSERT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, permit.d), 0);
    const auto got = received(t);
    // Five entries become three: a"b,c is written once with its quote escaped and its comma
    // untouched, the backslash is doubled, the name with a line feed is dropped, and g1 follows in
    // list order.
    EXPECT_EQ(got.at("kq-groups"), "\"a\\\"b,c\",\"back\\\\slash\",\"g1\"");
    // Looks at the values of all commands, not just kq-groups, because a line break in any of them
    // would start a new header line in the request sent on.
    for (const Cmd& c : t.commands())
        EXPECT_EQ(c.b.find_first_of("\r\n"), std::string::npos) << c.a;
}

}  // namespace
