// The Negotiate module library as the module manager loads it, against a test Kerberos realm
// (krb5kdc on loopback) with two service principals in two key tables, and NTLM through the
// NTLM GSSAPI mechanism with a user file.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksutil/settings.h"
#include "tests/fixtures/gss_client_util.h"
#include "tests/fixtures/krb5_kdc_fixture.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/buffers/std_string.h"
#include "webplugin/core/encoders/base64.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

namespace fs = std::filesystem;
using gtw_web_test::Cmd;
using gtw_web_test::Txn;

// The library keeps its constants in an unnamed namespace, so the expected values are written out
// here. A changed status in the module shows up as a failed test.
constexpr int kNotSupported = 0x35F02001;
constexpr int kNotMine = 0x35F02002;
constexpr int kNotInitialized = 0x35F02010;
constexpr int kBadAuthInfo = 0x35F02184;
constexpr int kHeadersOnly = 0x35F0205C;
constexpr char kOtherService[] = "HTTP/otherhost";

// The encoder fills a buffer that may be longer than the text, so the result is cut at the first
// zero byte.
std::string b64(const std::string& bytes) {
    std::string out(gtw_base64_encoded_size(bytes.size()), '\0');
    gtw_base64_std_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          out.data(), out.size());
    out.resize(out.find('\0'));
    return out;
}
// Decoded data is never longer than its base64 text (four characters give at most three bytes), so
// a buffer of the text's size is enough. The decoder reports the real length in n.
std::string unb64(const std::string& text) {
    std::string out(text.size(), '\0');
    size_t n = 0;
    gtw_base64_std_decode(text.data(), text.size(), reinterpret_cast<unsigned char*>(out.data()),
                          &n);
    out.resize(n);
    return out;
}

// Sets up one realm, one configuration and one loaded library for the whole suite, while each test
// builds its own Module objects on top. The files and environment variables have to be in place
// before the authentication service starts, and that service before a module is finalized.
class SpnegoModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_spnego_module_XXXXXX";
        dir = mkdtemp(tmpl);
        kdcUp = kdc.start(&why);
        if (kdcUp) {
            const std::string realm = kstest::Krb5Kdc::kRealm;
            // Adds the second service principal with a random key and writes that key to a table
            // of its own. Each virtual host can then be given a table that cannot open the other's
            // tickets. If either command fails, the realm counts as not available.
            kdcUp = system(("/usr/sbin/kadmin.local -r " + realm + " -q 'addprinc -randkey " +
                            kOtherService + "' >/dev/null 2>&1 && /usr/sbin/kadmin.local -r " +
                            realm + " -q 'ktadd -k " + dir + "/other.keytab " + kOtherService +
                            "' >/dev/null 2>&1")
                               .c_str()) == 0;
        }
        // The settings variable names a file that this suite does not create, and the other two
        // name files written just below. They are set before the reload.
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        setenv("NTLM_USER_FILE", (dir + "/ntlm_users").c_str(), 1);
        ks_settings_reload();
        // Alice has to be known to the registry as well as to the realm and the NTLM file, because
        // a login ends in a session under her user name.
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555557\n";
        std::ofstream(dir + "/ntlm_users") << "TEST:alice:pw\n";
        // "neg" holds the common entries and "neg:<virtual host>" overrides them. "www" has no
        // section and uses the common one; "session" changes only the store mode and still takes
        // its principal and key table from "neg"; "noservice" replaces the principal with an empty
        // value.
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
            << "[neg]\nspnego-krb-service-name = " << kstest::Krb5Kdc::kService << "@"
            << kstest::Krb5Kdc::kRealm << "\nspnego-krb-keytab-file = " << kdc.keytab() << "\n"
            << "[neg:other]\nspnego-krb-service-name = " << kOtherService << "@"
            << kstest::Krb5Kdc::kRealm << "\nspnego-krb-keytab-file = " << dir
            << "/other.keytab\n"
            << "[neg:session]\nuse-single-authentication-connection = false\n"
            << "[neg:noservice]\nspnego-krb-service-name =\n"
            << "[sessions]\nmax-entries = 10\ntimeout = 3600\ninactive-timeout = 600\n";
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init((dir + "/gtw.conf").c_str(), &st), 0u) << std::hex << st;
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_SPNEGO_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    // Goes backwards through the set-up: module manager, trace, authentication service, realm, and
    // last the directory with their files.
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        kqauthn_shutdown();
        kdc.stop();
        fs::remove_all(dir);
    }
    // A machine without a working realm skips the tests, with the reason, and does not fail them.
    void SetUp() override {
        if (!kdcUp)
            GTEST_SKIP() << "no test realm: " << why;
    }

    // One virtual host's instance of the library, created through its exported functions. The
    // constructor takes it through the create, wire, configure, initialize and finalize steps; leg
    // then sends single requests to it.
    struct Module {
        // With finalize false the auth module is initialized but has no acceptor credential, and
        // finalized stays -1. The status of finalize is kept, not checked, so a test can expect a
        // failure.
        explicit Module(const char* vhostName, bool finalize = true) {
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            EXPECT_EQ(vhost.initialize(GTWStringRef(vhostName), false, config, 0), 0);
            GTWModule* made = nullptr;
            EXPECT_EQ(reinterpret_cast<gtw_module_create_fn>(dlsym(lib, "gtw_module_create"))(&made),
                      0);
            module.reset(made);
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, "neg",
                                            &vhost, nullptr);
            EXPECT_EQ(module->initialize(), 0);
            // The library module has to be wired, configured and initialized by now, because the
            // auth module is wired and configured against it.
            EXPECT_EQ(reinterpret_cast<gtw_auth_module_create_fn>(
                          dlsym(lib, "gtw_auth_module_create"))(&auth),
                      0);
            GTWModuleTestFixture::wire(*module, *auth, &host.keys, &host.locks, &host.clock,
                                       nullptr);
            GTWModuleTestFixture::configure(*module, *auth, &config, vhostName, "neg", &vhost,
                                            nullptr);
            EXPECT_EQ(auth->initialize(), 0);
            if (finalize)
                finalized = auth->finalize();
        }
        // Sessions go first, then the auth module, while the members it was wired to (module,
        // config, vhost, host) still exist: they are destroyed after this body.
        ~Module() {
            for (GTWSessionRef* r : {&ref, &ref2}) {
                // The pointer is taken before the reference lets go of the session, since it is
                // needed afterwards to delete it.
                GTWSession* s = r->getSession();
                r->releaseSession();
                if (s != nullptr)
                    s->deleteMe();
            }
            if (auth != nullptr)
                auth->shutdown();
            delete auth;
        }

        // One request with the Authorization value on the connection; the status, the answer
        // code and commands.
        int leg(const std::string& authorization, const std::string& connection,
                std::vector<Cmd>* cmds = nullptr, int* code = nullptr, GTWSessionRef* r = nullptr) {
            std::string raw = "GET /app HTTP/1.1\r\nHost: www.example.com\r\n";
            // An empty argument sends no Authorization header at all, which is a different case
            // from a header with an empty token.
            if (!authorization.empty())
                raw += "Authorization: " + authorization + "\r\n";
            raw += "\r\n";
            Txn t(raw, [&](GTWWebReqQuestionMarshaller& q) {
                // In connection mode this ID ties the legs together. The same ID continues an
                // exchange and a different one starts afresh.
                q.setConnectionID(GTWStringRef(connection.c_str()));
            });
            // Without an explicit reference, calls share ref, so a later leg sees the session
            // state an earlier one left.
            const int st = auth->authenticate(t.transaction.get(), r != nullptr ? r : &ref, 0);
            std::vector<Cmd> got = t.commands(code);
            if (cmds != nullptr)
                *cmds = got;
            lastAnswer = static_cast<int>(t.transaction->getAnswerCode());
            return st;
        }

        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        std::unique_ptr<GTWModule> module;
        GTWAuthModule* auth = nullptr;
        int finalized = -1;
        GTWSessionRef ref;
        GTWSessionRef ref2;
        int lastAnswer = 0;
    };

    static std::string header(const std::vector<Cmd>& cmds, int id, const std::string& name) {
        for (const Cmd& c : cmds)
            if (c.id == id && c.a == name)
                return c.b;
        return "<none>";
    }
    static bool removedAuthorization(const std::vector<Cmd>& cmds) {
        for (const Cmd& c : cmds)
            if (c.id == gtw_req_remove_header && c.a == "Authorization")
                return true;
        return false;
    }
    // Gets a real ticket for alice from the test realm and builds the full header value. With
    // spnego false the ticket is sent raw, without the negotiation token around it.
    static std::string ticket(const std::string& service, bool spnego = true) {
        const std::string user =
            std::string(kstest::Krb5Kdc::kUser) + "@" + kstest::Krb5Kdc::kRealm;
        std::string why;
        std::string t = kstest::kerberos_token(
            user, kdc.user_password(), service + "@" + kstest::Krb5Kdc::kRealm, spnego, &why);
        EXPECT_FALSE(t.empty()) << why;
        return "Negotiate " + b64(t);
    }

    // Static because the suite set-up fills them once for all tests. kdcUp and why carry its
    // result to SetUp.
    static inline std::string dir;
    static inline std::string why;
    static inline bool kdcUp = false;
    static inline kstest::Krb5Kdc kdc;
    static inline void* lib = nullptr;
};

// Covers both forms of the Kerberos token. Each uses its own session reference, so the second
// login does not start from the session of the first.
TEST_F(SpnegoModuleTest, KerberosTicketLogsTheUserInForGood) {
    Module m("www");
    ASSERT_EQ(m.finalized, 0);
    for (bool spnego : {false, true}) {
        SCOPED_TRACE(spnego ? "negotiation token" : "raw ticket");
        std::vector<Cmd> cmds;
        GTWSessionRef& r = spnego ? m.ref : m.ref2;
        ASSERT_EQ(m.leg(ticket(kstest::Krb5Kdc::kService, spnego), "c1", &cmds, nullptr, &r), 0);
        ASSERT_NE(r.getSession(), nullptr);
        EXPECT_EQ(gtw_std_string(r.getSession()->userName()), "alice");
        EXPECT_TRUE(r.getSession()->noLogout());
        // The ticket must be gone from the request after a successful login too, not only after a
        // refusal.
        EXPECT_TRUE(removedAuthorization(cmds));
    }
}

// Crosses two modules, alive in one process, with tickets for both services. If the key table were
// shared process-wide, one of the modules would refuse its own ticket or accept the other's.
TEST_F(SpnegoModuleTest, EachVirtualHostAcceptsOnlyItsOwnServiceTickets) {
    Module www("www");
    Module other("other");
    ASSERT_EQ(www.finalized, 0);
    ASSERT_EQ(other.finalized, 0);
    struct Case {
        Module* module;
        const char* service;
        bool accepted;
    };
    for (const Case& c : {Case{&www, kstest::Krb5Kdc::kService, true},
                          Case{&www, kOtherService, false},
                          Case{&other, kOtherService, true},
                          Case{&other, kstest::Krb5Kdc::kService, false}}) {
        SCOPED_TRACE(c.service);
        // A fresh reference for each case, so that an accepted ticket's session cannot influence
        // the next one. It is released and deleted by hand below, as Module cleans up only its own
        // two.
        GTWSessionRef r;
        std::vector<Cmd> cmds;
        const int st = c.module->leg(ticket(c.service), "c1", &cmds, nullptr, &r);
        if (c.accepted) {
            EXPECT_EQ(st, 0);
        } else {
            EXPECT_EQ(st, kHeadersOnly) << "a refused ticket gets the fresh challenge";
            EXPECT_EQ(header(cmds, gtw_rsp_add_header, "WWW-authenticate"), "Negotiate");
        }
        GTWSession* s = r.getSession();
        r.releaseSession();
        if (s != nullptr)
            s->deleteMe();
    }
}

// Separates the three answers to an unusable header. A missing header, another scheme, or
// "Negotiate" without the blank is not ours; the blank with no token is bad authentication data; a
// token that does not decode gets a new challenge.
TEST_F(SpnegoModuleTest, HeadersThatAreNotNegotiateTokens) {
    Module m("www");
    ASSERT_EQ(m.finalized, 0);
    struct Case {
        const char* authorization;
        int status;
        const char* challenge;  // the WWW-authenticate added, or "<none>"
    };
    for (const Case& c : {
             Case{"", kNotMine, "<none>"},
             Case{"Basic YWxpY2U6cHc=", kNotMine, "<none>"},
             Case{"Negotiate", kNotMine, "<none>"},
             Case{"Negotiate ", kBadAuthInfo, "<none>"},
             Case{"Negotiate %%%not-base64%%%", kHeadersOnly, "Negotiate"},
             Case{"negotiate aGVsbG8gd29ybGQ=", kHeadersOnly, "Negotiate"},
         }) {
        SCOPED_TRACE(c.authorization);
        std::vector<Cmd> cmds;
        int code = 0;
        EXPECT_EQ(m.leg(c.authorization, "c1", &cmds, &code), c.status);
        EXPECT_EQ(header(cmds, gtw_rsp_add_header, "WWW-authenticate"), c.challenge);
        if (c.status == kHeadersOnly) {
            EXPECT_EQ(header(cmds, gtw_rsp_set_header, "Connection"), "Close");
            EXPECT_EQ(m.lastAnswer, 4);
        }
    }
}

TEST_F(SpnegoModuleTest, SetUpAndChallenge) {
    Module noService("noservice");
    EXPECT_EQ(noService.finalized, kNotSupported);

    Module unset("www", false);
    // The ticket itself is good, so the status can only come from the missing acceptor credential.
    EXPECT_EQ(unset.leg(ticket(kstest::Krb5Kdc::kService), "c1"), kNotInitialized);

    Module m("www");
    ASSERT_EQ(m.finalized, 0);
    Txn t("GET /app HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
    // A non-zero argument is refused before anything is written, so the same transaction can serve
    // for the next call and its commands hold just one challenge.
    EXPECT_EQ(m.auth->generateHTTPAuthRequest(t.transaction.get(), &m.ref, 1), kNotSupported);
    EXPECT_EQ(m.auth->generateAuthRequest(t.transaction.get(), &m.ref, 0), kHeadersOnly);
    std::vector<Cmd> cmds = t.commands();
    EXPECT_EQ(header(cmds, gtw_rsp_add_header, "WWW-authenticate"), "Negotiate");
    EXPECT_EQ(header(cmds, gtw_rsp_set_header, "Connection"), "Close");
    EXPECT_EQ(header(cmds, gtw_rsp_set_response_code, "401"), "");
}

// Raw NTLMSSP in the Negotiate header: the challenge leg keeps the record in the store, the
// authenticate leg finds it (on the same connection, or in the session) and logs alice in.
TEST_F(SpnegoModuleTest, NtlmInsideNegotiateCompletesInBothStoreModes) {
    // "www" keeps the record by connection and "session" keeps it in the session. The steps are
    // the same apart from the connection used for the second leg.
    for (const char* vhost : {"www", "session"}) {
        SCOPED_TRACE(vhost);
        Module m(vhost);
        ASSERT_EQ(m.finalized, 0);
        kstest::NtlmClient client("TEST\\alice", "pw");
        ASSERT_TRUE(client.ready());
        std::vector<Cmd> cmds;
        ASSERT_EQ(m.leg("Negotiate " + b64(client.first()), "c1", &cmds), kHeadersOnly);
        const std::string challenge = header(cmds, gtw_rsp_set_header, "WWW-authenticate");
        ASSERT_EQ(challenge.rfind("Negotiate ", 0), 0u) << challenge;
        EXPECT_EQ(header(cmds, gtw_rsp_set_header, "Connection"), "Keep-Alive");
        // Skips the ten characters of "Negotiate " and passes the decoded challenge to the client,
        // which computes its answer from it.
        const std::string reply = client.next(unb64(challenge.substr(10)));
        ASSERT_FALSE(reply.empty());
        // The session mode carries the legs in the session, whatever the connection.
        const char* second = std::string(vhost) == "session" ? "c2" : "c1";
        // Success here needs the record of the first leg: the reply answers a challenge whose
        // state is held only there.
        ASSERT_EQ(m.leg("Negotiate " + b64(reply), second, &cmds), 0);
        ASSERT_NE(m.ref.getSession(), nullptr);
        EXPECT_EQ(gtw_std_string(m.ref.getSession()->userName()), "alice");
    }
}

// The counterpart of the test above for connection mode. The password and the reply are right, but
// the reply arrives on a connection with no waiting record.
TEST_F(SpnegoModuleTest, NtlmLegOnAnotherConnectionFindsNoRecord) {
    Module m("www");
    ASSERT_EQ(m.finalized, 0);
    kstest::NtlmClient client("TEST\\alice", "pw");
    std::vector<Cmd> cmds;
    ASSERT_EQ(m.leg("Negotiate " + b64(client.first()), "c1", &cmds), kHeadersOnly);
    const std::string challenge = header(cmds, gtw_rsp_set_header, "WWW-authenticate");
    const std::string reply = client.next(unb64(challenge.substr(10)));
    // The leg gets a new record without the state of the challenge, so the login fails. The client
    // is sent back to the bare first challenge and no session is made.
    EXPECT_EQ(m.leg("Negotiate " + b64(reply), "c2", &cmds), kHeadersOnly);
    EXPECT_EQ(header(cmds, gtw_rsp_add_header, "WWW-authenticate"), "Negotiate");
    EXPECT_EQ(m.ref.getSession(), nullptr);
}

}  // namespace
