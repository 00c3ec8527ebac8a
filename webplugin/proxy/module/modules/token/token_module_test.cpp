// The token-card login module library as the module manager loads it: the login post and the
// next-token post verified by the "token-card" mechanism against an HOTP card of the registry
// file, the pages sent on failure and for the next passcode, and its settings' stanzas.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "webruntime/ksauthnv2/otp.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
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

constexpr int kNotMine = 0x35F02002;
constexpr int kAuthnByModuleNow = 0x35F02189;
// Shared by the card in the registry file and by passcode(), which is why the posted codes match
// the card.
const std::string kSeed = "12345678901234567890";
// The login URI only in "token-card", without its "/": taken as configured.
constexpr char kConfig[] =
    "[ksweb-plugins]\n"
    "[token-card]\nlogin-uri = tokenlogin.form\n";

// Puts the URI on the request line as given, with or without a leading "/". Content-Length follows
// from the body: "tokenuser=bob&passcode=1" gives 24.
std::string post(const std::string& uri, const std::string& body) {
    return "POST " + uri + " HTTP/1.1\r\nHost: www.example.com\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
// The six-digit code of bob's card at one counter. It keeps no state, so a test can jump ahead, or
// ask for a used code again by repeating the counter.
std::string passcode(uint64_t counter) {
    return ksauthn::otp_text(ksauthn::hotp(kSeed, counter, 6), 6);
}

// The registry, the authentication service and the library are set up once for the suite. The
// card's counter lives in the service and its state file, not in a Module, so it carries over from
// one login to the next.
class TokenModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string dir = gtw_i18n_test::root().dir;
        // The delivered login page, in the default language of the test's locale too.
        for (const char* page : {"tokenlogin.html", "nexttoken.html"})
            ASSERT_EQ(std::system(("cp '" GTW_SOURCE_DIR "/data/html/C/utf-8/" +
                                   std::string(page) + "' '" + dir + "/nls/html/en/utf-8/'")
                                      .c_str()),
                      0);
        gtw_i18n_test::writeFile(dir + "/key", std::string(64, 'c') + "\n");
        // The order counts from here: the key file and the variables come first, then the reload,
        // and only then is the seed sealed. The registry file is written last because it contains
        // the sealed text.
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ks_settings_reload();
        ksreg::reset_registry();
        std::string sealed;
        ASSERT_TRUE(ksreg::encrypt_secret(kSeed, &sealed));
        // The 6 has to agree with the number of digits that passcode() produces.
        gtw_i18n_test::writeFile(dir + "/registry.conf",
                                 "[user:bob]\ndn = cn=bob,o=example\n"
                                 "uuid = 11111111-2222-4333-8444-555555555557\n"
                                 "token-card = hotp sha1 6 0 " + sealed + "\n");
        // The test depends on these two windows. Counter 10 lies beyond the window of 2 but within
        // the resync window of 20, so the service asks for the next passcode; with a window wide
        // enough to hold 10, the first post would log bob in directly.
        gtw_i18n_test::writeFile(dir + "/authn.conf", "[token-card]\nstate-file = " + dir +
                                                          "/token.state\nhotp-window = 2\n"
                                                          "hotp-resync-window = 20\n");
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init((dir + "/authn.conf").c_str(), &st), 0u) << std::hex << st;
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_TOKEN_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
    }

    // The module and its three interfaces for one virtual host, under the module name "token".
    struct Module {
        // Builds the parts in the order they need each other: the module is initialized before its
        // interfaces, which read their URIs and pages from it. EXPECT is used throughout because
        // the fatal ASSERT macros cannot be used in a constructor.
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
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            // The URI table has to be in place before the loop below, since the authentication
            // interface registers its URIs while it initializes.
            EXPECT_EQ(uris.initialize(10, true), 0u);
            GTWModuleTestFixture::setURIRegistry(*module, &uris);
            GTWModuleTestFixture::configure(*module, host.moduleIF, config.get(), vhostName,
                                            "token", &vhost, nullptr);
            EXPECT_EQ(module->initialize(), 0);
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth), static_cast<GTWModuleIF*>(pre)}) {
                GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(*module, *f, config.get(), vhostName, "token",
                                                &vhost, nullptr);
                EXPECT_EQ(f->initialize(), 0);
                EXPECT_EQ(f->finalize(), 0);
            }
        }
        // The session goes first, then the interfaces, then the module they belong to. Without a
        // login the session pointer is null, and deleting it does nothing.
        ~Module() {
            GTWSession* s = ref.getSession();
            ref.releaseSession();
            delete s;
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(auth), static_cast<GTWModuleIF*>(pre)}) {
                f->shutdown();
                delete f;
            }
            module->shutdown();
        }
        // Members are destroyed in reverse order, so module, declared after these, is gone before
        // the table, the configuration and the host objects it was given.
        SessionHost host;
        GTWVirtualHostConfig vhost;
        std::unique_ptr<GTWConfigMgr> config;
        GTWHashTable<GTWString, GTWModuleURIData> uris;
        std::unique_ptr<GTWModule> module;
        GTWAuthModule* auth = nullptr;
        GTWPreAuthznModule* pre = nullptr;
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

    // Static because the nested Module, which has no fixture object at hand, looks up the create
    // functions in it.
    static inline void* lib = nullptr;
};

// The blocks build on each other and cannot be reordered: counter 10 brings the next-token page,
// 11 completes the login, 11 again is refused, and 12 logs in once more.
TEST_F(TokenModuleTest, LoginsNextPasscodeAndFailures) {
    Module m("www");
    // The module is named "token", a stanza the configuration does not have, so the value comes
    // from "token-card". That stanza leaves out "next-token-uri", which keeps its default
    // "/nexttoken.form".
    const std::string login = "tokenlogin.form";
    {
        // Claimed by the pre-authorization interface: the URI as configured.
        auto t = gtw_i18n_test::txn(post(login, "tokenuser=bob&passcode=1"));
        EXPECT_EQ(m.pre->handlePreAuthzn(t->transaction.get(), &m.ref, nullptr),
                  kAuthnByModuleNow);
        // The same name with a leading "/" is a different URI and is left alone.
        auto other = gtw_i18n_test::txn(post("/tokenlogin.form", "tokenuser=bob&passcode=1"));
        EXPECT_EQ(m.pre->handlePreAuthzn(other->transaction.get(), &m.ref, nullptr), 0);
    }
    {
        // An empty passcode never reaches the mechanism: the page with 0x132120C8.
        auto t = gtw_i18n_test::txn(post(login, "tokenuser=bob&passcode="));
        EXPECT_EQ(m.auth->authenticate(t->transaction.get(), &m.ref, 0), kNotMine);
        EXPECT_NE(gtw_i18n_test::body(*t).find("0x132120C8"), std::string::npos);
    }
    {
        // Far beyond the window: the next-token page for bob.
        auto t = gtw_i18n_test::txn(post(login, "tokenuser=bob&passcode=" + passcode(10)));
        EXPECT_EQ(m.auth->authenticate(t->transaction.get(), &m.ref, 0), kNotMine);
        const std::string page = gtw_i18n_test::body(*t);
        EXPECT_NE(page.find("0x132120D1"), std::string::npos) << page;
        EXPECT_NE(page.find("name=\"nexttokenname\" value=\"bob\""), std::string::npos) << page;
        // A session may exist at this point, but not one with an authenticated user: the first
        // passcode alone must not log bob in.
        EXPECT_EQ(m.ref.getSession() != nullptr && !m.ref.getSession()->isUnauthCred(), false);
    }
    {
        auto t = gtw_i18n_test::txn(
            post("/nexttoken.form", "nexttokenname=bob&nexttoken=" + passcode(11)));
        EXPECT_EQ(m.pre->handlePreAuthzn(t->transaction.get(), &m.ref, nullptr),
                  kAuthnByModuleNow);
        // ASSERT, because the session is dereferenced below.
        ASSERT_EQ(m.auth->authenticate(t->transaction.get(), &m.ref, 0), 0);
        ASSERT_NE(m.ref.getSession(), nullptr);
        EXPECT_EQ(gtw_web_test::str(m.ref.getSession()->userName()), "bob");
    }
    {
        // Drops bob's session so that the refusals below are not tried from a logged-in state.
        GTWSession* s = m.ref.getSession();
        m.ref.releaseSession();
        delete s;
    }
    for (const char* what : {"used", "wrong"}) {
        SCOPED_TRACE(what);
        // A code that was already accepted and a plainly wrong one must look the same from
        // outside: same result, same page code, and no request for a next passcode.
        const std::string code = std::string(what) == "used" ? passcode(11) : "000000";
        auto t = gtw_i18n_test::txn(post(login, "tokenuser=bob&passcode=" + code));
        EXPECT_EQ(m.auth->authenticate(t->transaction.get(), &m.ref, 0), 0x35F02183);
        EXPECT_NE(gtw_i18n_test::body(*t).find("0x132120C8"), std::string::npos);
    }
    {
        // The refused attempts in between must not keep the card's next code, 12 after 11, from
        // being accepted.
        auto t = gtw_i18n_test::txn(post(login, "tokenuser=bob&passcode=" + passcode(12)));
        EXPECT_EQ(m.auth->authenticate(t->transaction.get(), &m.ref, 0), 0);
    }
    // A GET of the login URI: 404, nothing authenticated.
    auto get = gtw_i18n_test::txn("GET tokenlogin.form HTTP/1.1\r\nHost: x\r\n\r\n", 80, false,
                                  "tokenlogin.form");
    // The helper recognizes the URI and answers by itself, so authenticate() returns before it
    // reads any field.
    EXPECT_EQ(m.auth->authenticate(get->transaction.get(), &m.ref, 0), 0x35F0205C);
    EXPECT_EQ(code(*get), 404);
}

}  // namespace
