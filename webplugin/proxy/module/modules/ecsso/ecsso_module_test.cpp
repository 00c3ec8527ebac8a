// The e-community module as three servers of one domain run it in one process: the master
// (master.test.example), members A and B, all with the key of test.example. The vouch-for
// exchange end to end, the "KS-ECC" cookie and which server it sends a member to, the refused
// vouch-for requests, the master's pending request, logouts, form-posted responses, the
// configuration's derived values and the session data's replication strings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "webruntime/ropq/ropq.h"
#include "webplugin/core/list/hashtable.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/modules/ecsso/ecsso_module.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_data_strings.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"

namespace {

using gtw_web_test::Cmd;
using gtw_web_test::Txn;

// Module statuses as the numbers the tests compare exactly. kNotMine is the result where the
// module leaves a request alone, as for a refused vouch-for request, a logout with nobody signed
// on or a token used before.
constexpr int kNotMine = 0x35F02002;
constexpr int kLoginRequired = 0x35F0218A;
constexpr int kLogoutRequired = 0x35F0218B;
// Unlike the three above, these two are also inputs: the tests pass them to authenticationResult()
// as the outcome of a login that has failed.
constexpr int kAuthnFailed = 0x35F02183;
constexpr int kLocked = 0x35F02188;
// Each name serves twice: as the virtual host name, which selects the "[ecsso:<name>]" section of
// configText(), and as the server name of a request. All three end in test.example, the one domain
// that configText() gives a key.
constexpr char kMaster[] = "master.test.example";
constexpr char kA[] = "a.test.example";
constexpr char kB[] = "b.test.example";

// The file is written again by each call, with the same bytes. All modules of the process
// therefore share one key for test.example, which is why a token or cookie made by one can be read
// by another.
std::string keyFile() {
    const std::string path = gtw_i18n_test::root().dir + "/test.example.key";
    gtw_i18n_test::writeFile(path, std::string("0123456789abcdefghijklmnopqrstuv"));
    chmod(path.c_str(), 0600);
    return path;
}

// "[ecsso]" holds the common settings and "[ecsso:<host>]" replaces them for one virtual host:
// master-http-port is 8080 for A but 80 for ports.vh. An entry with nothing after "=" takes a
// common value away, as nomaster.vh does with the master's name. A changed common value shows up
// in the URLs that most tests expect.
std::string configText() {
    return "[ksweb-plugins]\nipv6-support = yes\ncompat-ipv4-support = yes\n"
           "[ecsso]\ne-community-name = corp\nvf-token-integrity = yes\n"
           "master-authn-server = master.test.example\n"
           "master-http-port = 8080\nuse-utf8 = true\ndisable-ec-cookie = false\n"
           "[ecsso:master.test.example]\nis-master-authn-server = true\n"
           "[ecsso:pending.test.example]\nis-master-authn-server = true\n"
           "store-slave-request = true\nallow-login-retry = false\n"
           "[ecsso:strict.test.example]\nis-master-authn-server = true\n"
           "allow-login-retry = false\n"
           "[ecsso:form.test.example]\nis-master-authn-server = true\n"
           "enable-form-redirects = true\nform-redirect-minimum-size = 10\n"
           "[ecsso:a.test.example]\nno-mas-logout-uri = /local-logout\n"
           "no-mas-logout-success = logout.html\nenable-form-redirects = true\n"
           "[ecsso:once.test.example]\nstore-slave-request = true\n"
           "allow-multiple-auth-requests = false\n"
           "[ecsso:ports.vh]\nmaster-http-port = 80\nmaster-https-port = 443\n"
           "vf-url = qvmsvf\nmaster-logout-uri = bye\nec-cookie-integrity = false\n"
           "[ecsso:ports2.vh]\nmaster-https-port = 8443\n"
           "[ecsso:port0.vh]\nmaster-http-port = 0\n"
           "[ecsso:port65536.vh]\nmaster-https-port = 65536\n"
           "[ecsso:port65535.vh]\nmaster-https-port = 65535\n"
           "[ecsso:nomaster.vh]\nmaster-authn-server =\n"
           "[ecsso:nomaspage.vh]\nno-mas-logout-uri = /x\n"
           "[ecsso:noname.vh]\ne-community-name =\nis-master-authn-server = true\n"
           "[ecsso-domain-keys]\ntest.example = " +
           keyFile() + "\n";
}

// The process-wide parts are started once for the suite. Whatever belongs to one server lives in a
// Module that the test creates on its stack, so no session passes from one test to the next.
class ECSSOModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string dir = gtw_i18n_test::root().dir;
        // logout.html is the page that "no-mas-logout-success" names for A, and form_redirect.html
        // is the page for posted responses. Both have to be in the scratch page directory before a
        // module looks for them.
        std::system((std::string("cp '" GTW_SOURCE_DIR "/data/html/C/utf-8/form_redirect.html' '"
                                 GTW_SOURCE_DIR "/data/html/C/utf-8/logout.html' '") + dir +
                     "/nls/html/en/utf-8/'")
                        .c_str());
        // The last argument replaces a value inherited from the environment, so the suite does not
        // depend on the shell that starts it.
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        // The registry's only user. Module::login() signs on by this name, and the vouch-for tests
        // expect the same name at the member.
        gtw_i18n_test::writeFile(dir + "/registry.conf",
                                 "[user:alice]\ndn = cn=alice,o=example\n"
                                 "uuid = 11111111-2222-4333-8444-555555555555\n");
        // Tokens are made by the token add-on, as kswebgtw.conf names it.
        gtw_i18n_test::writeFile(dir + "/authn.conf",
                                 "[authentication-mechanisms]\nsso-create = " GTW_SSOMINT "\n");
        uint32_t authn = 1;
        // authn.conf is passed by path, so it has to be written before this call. A failed ASSERT
        // returns from the function here and leaves the trace registry and the module manager
        // unstarted.
        ASSERT_EQ(kqauthn_init((dir + "/authn.conf").c_str(), &authn), 0u);
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
    }
    static void TearDownTestSuite() {
        // Shut down in the reverse of the order in which SetUpTestSuite() started them.
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
    }

    // The module and both interfaces for one virtual host (module name "ecsso"); init is the
    // module's initialize status, and the interfaces run only when it is 0.
    struct Module {
        explicit Module(const char* vhostName)
            : config(gtw_i18n_test::configMgr(configText())), host(1'000'000) {
            EXPECT_EQ(vhost.initialize(GTWStringRef(vhostName), false, *config, 0), 0);
            // The keys, locks, clock, URI table and configuration are all put in place before
            // initialize() runs. The module itself is wired with the host's interface object,
            // while the loop below wires auth and pre each with itself.
            GTWModuleTestFixture::wire(module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            EXPECT_EQ(uris.initialize(10, true), 0u);
            GTWModuleTestFixture::setURIRegistry(module, &uris);
            GTWModuleTestFixture::configure(module, host.moduleIF, config.get(), vhostName,
                                            "ecsso", &vhost, nullptr);
            // Kept rather than asserted, because ConfigurationDerivedValues expects some hosts to
            // fail here. Every other test has to check init before it uses auth or pre, since a
            // failure returns before those are wired.
            init = module.initialize();
            if (init != 0)
                return;
            // The casts give both list entries the common base type, without which the braced list
            // has no single element type.
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(&auth),
                                   static_cast<GTWModuleIF*>(&pre)}) {
                GTWModuleTestFixture::wire(module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(module, *f, config.get(), vhostName, "ecsso",
                                                &vhost, nullptr);
                // Each interface is initialized and finalized before the next one is wired, and
                // both come after the module's own initialize() has succeeded.
                EXPECT_EQ(f->initialize(), 0);
                EXPECT_EQ(f->finalize(), 0);
            }
        }
        ~Module() {
            // The pointer is fetched before releaseSession(), after which the reference is no
            // longer the way to reach the session. The session goes before the interfaces and the
            // module shut down. With no session the pointer is null and delete does nothing.
            GTWSession* s = ref.getSession();
            ref.releaseSession();
            delete s;
            // The shutdowns run in every case, so also for a Module whose initialize() failed and
            // whose interfaces were never started.
            auth.shutdown();
            pre.shutdown();
            module.shutdown();
        }
        // Signs alice on in this module's session.
        void login() {
            // This request only supplies the transaction that buildCredential() needs. The result
            // stays in ref, so later calls that pass ref act for alice.
            Txn t("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            GTWStringRef user("alice");
            azn_creds_h_t cred = 0;
            unsigned long api = 0;
            // A failed ASSERT leaves only login(): the test is marked as failed but goes on
            // without a signed-on user.
            ASSERT_EQ(pre.buildCredential(t.transaction.get(), &user, &ref, GTW_AUTHN_BA, true,
                                          true, &cred, &api),
                      0);
        }

        // Members are destroyed in reverse order. config, host, vhost and uris stand before the
        // module and its interfaces because those are given pointers to them, and so the pointers
        // stay valid until the module is gone.
        std::unique_ptr<GTWConfigMgr> config;
        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWHashTable<GTWString, GTWModuleURIData> uris;
        GTWeCSSOModule module;
        GTWeCSSOAuthModule auth;
        GTWeCSSOPreAuthznModule pre;
        GTWSessionRef ref;
        // Stays -1, which no test expects, until initialize() has returned.
        int init = -1;
    };

    // A request for target on the named server; extra header lines end with "\r\n".
    static std::unique_ptr<Txn> request(const char* server, int port, const std::string& target,
                                        const std::string& headers = "", bool secure = false,
                                        const std::string& method = "GET",
                                        const std::string& body = "") {
        // The Host header carries no port. The port that shows up in return URLs and cookies comes
        // from setPort() below.
        std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + server + "\r\n" +
                          headers;
        // With a body the length is worked out here. A caller that wants a length without its body
        // passes the header itself and leaves body empty, as FormPostedVouchForResponse does.
        if (!body.empty())
            raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
        raw += "\r\n" + body;
        // Copied into a string, which the lambda then captures by value, so that the callback does
        // not depend on the caller's pointer.
        const std::string name = server;
        return std::make_unique<Txn>(raw, [=](GTWWebReqQuestionMarshaller& q) {
            q.getServer().setName(GTWStringRef(name.c_str()));
            q.getServer().setPort(port);
            // This is what makes a request count as HTTPS; the port alone does not.
            if (secure)
                q.setSSLSessionPresent();
        });
    }

    // The answer after the transaction's end: response headers set or added by name (the
    // Set-Cookie headers in order), the code, and the other commands.
    struct Answer {
        // A multimap, because one response can carry several Set-Cookie headers; entries with the
        // same name keep the order in which they were added.
        std::multimap<std::string, std::string> headers;
        int code = 0;
        std::vector<Cmd> commands;
        // For headers that are sent once: with a repeated name, find() may return any of the
        // entries. An absent header gives an empty string, which the tests use to check that no
        // redirect was made.
        std::string header(const std::string& name) const {
            auto it = headers.find(name);
            return it != headers.end() ? it->second : std::string();
        }
        // The value of the KS-ECC cookie set, and the whole Set-Cookie header.
        std::string cookie(std::string* whole = nullptr) const {
            // rfind() with position 0 can match only at the start, so this is a prefix test. The
            // first KS-ECC cookie found is the one returned.
            for (auto [it, end] = headers.equal_range("Set-Cookie"); it != end; ++it)
                if (it->second.rfind("KS-ECC=", 0) == 0) {
                    if (whole != nullptr)
                        *whole = it->second;
                    // 7 is the length of "KS-ECC=". For "KS-ECC=abc; Path=/" the semicolon is at
                    // 10, so 3 characters are taken: "abc". Without a semicolon the count becomes
                    // huge and substr() takes the rest.
                    return it->second.substr(7, it->second.find(';') - 7);
                }
            return std::string();
        }
    };
    // Ends the transaction, so each test calls it once per Txn and reads getAnswerCode() before
    // it. If several commands set the response code, the last one counts; code stays 0 if none
    // does.
    static Answer answer(Txn& t) {
        EXPECT_EQ(t.transaction->finalize(), 0u);
        Answer a;
        for (const Cmd& c : t.commands()) {
            if (c.id == gtw_rsp_set_header || c.id == gtw_rsp_add_header)
                a.headers.emplace(c.a, c.b);
            else if (c.id == gtw_rsp_set_response_code)
                a.code = std::stoi(c.a);
            a.commands.push_back(c);
        }
        return a;
    }
    static std::string target(const std::string& url) {
        const size_t slash = url.find('/', url.find("://") + 3);
        return url.substr(slash);
    }
    // The status a vouch-for token of a redirect URL ("...KS-VF=<token>") vouches for.
    static int vouchedStatus(const std::string& url, const char* keyName) {
        // The "=" matters: "KS-VFHOST=" comes first in these URLs and would match a search for
        // "KS-VF" alone. The negative results, -1 for no token and -2 for one that does not
        // decode, tell those failures apart from a vouched status.
        const size_t at = url.find("KS-VF=");
        if (at == std::string::npos)
            return -1;
        const std::string token = url.substr(at);
        void* rec = nullptr;
        // The text is passed with its "KS-VF=" prefix. 3 is integrity plus privacy, the protection
        // the modules derive by default, and it has to agree with what the token was made with.
        if (cdsso_token_decode(CDSSO_TOKEN_VFT, keyName, 3, token.c_str(),
                               static_cast<uint32_t>(token.size()), 0, &rec) != 0)
            return -2;
        auto* vft = static_cast<cdsso_vft_t*>(rec);
        const int status = static_cast<int>(kqauthn_vouched_status(vft->status));
        cdsso_vft_free(&vft);
        return status;
    }
    // A KS-ECC value made with A's key: issuer, e-community, age in seconds, HTTP port.
    static std::string eccValue(const char* issuer, const char* ecName, int64_t age,
                                const char* port) {
        // The list holds the HTTP port only, so a cookie made here has no HTTPS port.
        // CookieOverHTTPS relies on that.
        cdsso_attrlist_t* list = ropq_list(port);
        cdsso_ecc_t* t = nullptr;
        EXPECT_EQ(cdsso_ecc_create(issuer, ecName, "/qvmsvouchfor", list, &t), 0u);
        // Moving the creation time back makes a cookie of any age without waiting: an age of 301
        // gives one created 301 seconds ago.
        t->created -= age;
        char* text = nullptr;
        uint32_t len = 0;
        // The key is named after A's virtual host, so both tests that use this helper have
        // initialized a Module for A first.
        EXPECT_EQ(cdsso_token_encode(CDSSO_TOKEN_ECC, "a.test.example:ecsso:test.example", 3, t,
                                     0, &text, &len),
                  0u);
        cdsso_ecc_free(&t);
        std::string out(text, len);
        cdsso_free(text);
        // The encoded text has the form "name=value"; only what follows the first "=" is kept. The
        // suffix names the key's domain, as in the cookies that the module sets itself.
        return out.substr(out.find('=') + 1) + "!test.example";
    }
    static cdsso_attrlist_t* ropq_list(const char* port) {
        cdsso_attrlist_t* list = ropq_create_usr_attr_list();
        cdsso_usr_attr_t* attr = ropq_create_usr_attr("ks-ecc-http");
        ropq_add_value_to_attr(port, attr);
        ropq_add_attr_to_list(attr, list);
        return list;
    }
};


// A member sends the browser to the master, the master vouches for its signed-on user, the
// member signs the user on from the token once, and a second member then goes to the member
// that the cookie names.
TEST_F(ECSSOModuleTest, VouchForExchangeSignsOnOnceAndTheCookieNamesTheServer) {
    // Each Module has a session reference of its own, standing for one browser's session at that
    // server.
    Module master(kMaster), a(kA), b(kB);
    ASSERT_EQ(master.init, 0);
    ASSERT_EQ(a.init, 0);
    ASSERT_EQ(b.init, 0);

    // The query already holds a KS-VF parameter. It must not reach the return URL, where it would
    // stand beside the token that the master adds, so the expected URL ends in "?x=1".
    auto t1 = request(kA, 8081, "/app/?x=1&KS-VF=stale");
    ASSERT_EQ(a.auth.generateAuthRequest(t1->transaction.get(), &a.ref, 0), 0);
    EXPECT_EQ(t1->transaction->getAnswerCode(), gtw_send_rsp_to_client);
    const Answer r1 = answer(*t1);
    EXPECT_EQ(r1.code, 302);
    const std::string vf = r1.header("Location");
    EXPECT_EQ(vf, "http://master.test.example:8080/qvmsvouchfor?corp&"
                  "http://a.test.example:8081/app/?x=1");

    // The master can only vouch for a user signed on in the session it is given, so the login
    // comes before the request.
    master.login();
    auto t2 = request(kMaster, 8080, target(vf));
    ASSERT_EQ(master.pre.handlePreAuthzn(t2->transaction.get(), &master.ref, nullptr), 0);
    const Answer r2 = answer(*t2);
    const std::string back = r2.header("Location");
    // The return URL already has a query, so the new parameters are joined with "&". For one
    // without a query the module uses "?", as FailedLoginOnTheVouchForURIAnswersWithTheFailure
    // checks.
    ASSERT_EQ(back.rfind("http://a.test.example:8081/app/?x=1&KS-VFHOST=master.test.example&KS-VF=",
                         0),
              0u)
        << back;
    std::string whole;
    EXPECT_NE(r2.cookie(&whole), "");
    // The request came over plain HTTP, and a browser would not send a Secure cookie back there.
    // The domain is the shared one, so that the browser also shows the cookie to A and B.
    EXPECT_EQ(whole.find("Secure"), std::string::npos) << whole;
    EXPECT_NE(whole.find("Domain=test.example"), std::string::npos) << whole;
    EXPECT_NE(whole.find("!test.example"), std::string::npos) << whole;

    auto t3 = request(kA, 8081, target(back));
    ASSERT_EQ(a.auth.authenticate(t3->transaction.get(), &a.ref, 0), 0);
    ASSERT_NE(a.ref.getSession(), nullptr);
    EXPECT_EQ(gtw_web_test::str(a.ref.getSession()->userName()), "alice");
    const Answer r3 = answer(*t3);
    // The module takes KS-VFHOST and KS-VF out of the query once it has used them, leaving "x=1".
    // The last gtw_req_set_query command decides.
    bool queryCleaned = false;
    for (const Cmd& c : r3.commands)
        if (c.id == gtw_req_set_query)
            queryCleaned = c.a == "x=1";
    EXPECT_TRUE(queryCleaned);
    // A now sets a cookie that names itself, with port 8081 from this request. It is the one B
    // follows below.
    const std::string aCookie = r3.cookie();
    ASSERT_NE(aCookie, "");

    // The same token again, in another browser: refused.
    Module again(kA);
    // The new Module has no part in the first one's session, so the refusal has to rest on the
    // token having been used already.
    auto t4 = request(kA, 8081, target(back));
    EXPECT_EQ(again.auth.authenticate(t4->transaction.get(), &again.ref, 0), kNotMine);
    // A refused sign-on may still leave a session behind, as long as it holds no credential or
    // only an unauthenticated one.
    EXPECT_TRUE(again.ref.getSession() == nullptr ||
                again.ref.getSession()->getCredential() == AZN_C_INVALID_HANDLE ||
                again.ref.getSession()->isUnauthCred());

    // B goes to A, which the cookie names, passing over cookies it must not use.
    const std::string own = eccValue(kB, "corp", 0, "8082");
    // Every one of the three is properly encoded and has a single reason to be passed over: the
    // first names B itself, this one is 301 seconds old, and the last belongs to another
    // e-community.
    const std::string old = eccValue(kMaster, "corp", 301, "8080");
    const std::string other = eccValue(kMaster, "other", 0, "8080");
    // The usable cookie comes last, so code that stopped at the first KS-ECC cookie would fail
    // here.
    auto t5 = request(kB, 8082, "/app/",
                      "Cookie: KS-ECC=" + own + "; KS-ECC=" + old + "; KS-ECC=" + other +
                          "; KS-ECC=" + aCookie + "\r\n");
    ASSERT_EQ(b.auth.generateAuthRequest(t5->transaction.get(), &b.ref, 0), 0);
    EXPECT_EQ(answer(*t5).header("Location"),
              "http://a.test.example:8081/qvmsvouchfor?corp&http://b.test.example:8082/app/");
}

// Vouch-for requests that get no token, each with its reason logged.
TEST_F(ECSSOModuleTest, RefusedVouchForRequests) {
    Module master(kMaster);
    ASSERT_EQ(master.init, 0);
    // With a user signed on, a refusal can only be due to the request itself.
    master.login();
    // Three messages for three kinds of refusal: 0x35F022D5 for an unusable return URL (a host
    // outside the domain, even one that merely contains its name, no path, or no scheme and host),
    // 0x35F022C6 for a missing part, 0x35F022D4 for another e-community. "Corp" shows that the
    // name is compared with case.
    struct Case {
        const char* query;
        uint32_t logged;
    } const cases[] = {
        {"corp&http://evil.example/app/", 0x35F022D5u},
        {"corp&http://test.example.evil.example/app/", 0x35F022D5u},
        {"corp&http://a.test.example", 0x35F022D5u},
        {"corp&/app/", 0x35F022D5u},
        {"", 0x35F022C6u},
        {"corp", 0x35F022C6u},
        {"&http://a.test.example/app/", 0x35F022C6u},
        {"other&http://a.test.example/app/", 0x35F022D4u},
        {"Corp&http://a.test.example/app/", 0x35F022D4u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Made anew for each case, so that the count of 1 covers this request alone.
        GTWMsgCapture messages;
        std::string target = "/qvmsvouchfor";
        // The empty case sends the bare URI without a "?".
        if (*c.query != '\0')
            target += std::string("?") + c.query;
        auto t = request(kMaster, 8080, target);
        EXPECT_EQ(master.pre.handlePreAuthzn(t->transaction.get(), &master.ref, nullptr),
                  kNotMine);
        EXPECT_EQ(messages.count(c.logged), 1u);
        EXPECT_EQ(answer(*t).header("Location"), "");
    }
    // A return URL carrying "&" of its own is taken whole.
    auto t = request(kMaster, 8080, "/qvmsvouchfor?corp&https://a.test.example/app?x=1&y=2");
    ASSERT_EQ(master.pre.handlePreAuthzn(t->transaction.get(), &master.ref, nullptr), 0);
    EXPECT_EQ(answer(*t).header("Location").rfind("https://a.test.example/app?x=1&y=2&KS-VFHOST=",
                                                  0),
              0u);
}

// On the master with "store-slave-request", the first pending request of a session is the one
// answered after a failed login, with the failure in the token, and once only: a later request
// is recorded afresh.
TEST_F(ECSSOModuleTest, PendingRequestAnsweredOnceWithTheFailure) {
    Module master("pending.test.example");
    ASSERT_EQ(master.init, 0);
    const char* key = "pending.test.example:ecsso:test.example";
    // Returns only the status; the transaction is dropped without answer(). What the master
    // remembers is therefore in master.ref, which all these calls share.
    auto ask = [&](const std::string& returnURL) {
        auto t = request("pending.test.example", 8080, "/qvmsvouchfor?corp&" + returnURL);
        return master.pre.handlePreAuthzn(t->transaction.get(), &master.ref, nullptr);
    };
    EXPECT_EQ(ask("http://a.test.example/first"), kLoginRequired);
    // The first request has created the session that holds the pending request.
    ASSERT_NE(master.ref.getSession(), nullptr);
    EXPECT_EQ(ask("http://a.test.example/second"), kLoginRequired);

    // Each row is one failed login: the status passed in, the return URL asked for afterwards, the
    // start of the expected redirect and the vouched status. Row one answers /first, not /second,
    // and then records /third, which row two answers, and so on. The last row records nothing.
    struct Case {
        int status;
        const char* next;
        const char* answered;
        int vouched;
    } const cases[] = {
        {kAuthnFailed, "http://a.test.example/third", "http://a.test.example/first?",
         static_cast<int>(GTW_ECSSO_VF_AUTHN_FAILED)},
        {kLocked, "http://b.test.example/fourth", "http://a.test.example/third?",
         static_cast<int>(GTW_ECSSO_VF_ACCOUNT_LOCKED)},
        {kAuthnFailed, "", "http://b.test.example/fourth?",
         static_cast<int>(GTW_ECSSO_VF_AUTHN_FAILED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answered);
        // The login arrives at another URI that says nothing of the asking server, so the return
        // URL can only come from the session.
        auto login = request("pending.test.example", 8080, "/login.form");
        EXPECT_EQ(master.pre.authenticationResult(login->transaction.get(), &master.ref,
                                                  c.status),
                  0);
        const std::string location = answer(*login).header("Location");
        EXPECT_EQ(location.rfind(c.answered, 0), 0u) << location;
        EXPECT_EQ(vouchedStatus(location, key), c.vouched);
        // Answered: a second failure has nothing left to answer.
        auto again = request("pending.test.example", 8080, "/login.form");
        // With nothing pending, the status passed in comes back unchanged.
        EXPECT_EQ(master.pre.authenticationResult(again->transaction.get(), &master.ref,
                                                  c.status),
                  c.status);
        EXPECT_EQ(answer(*again).header("Location"), "");
        if (*c.next != '\0') {
            EXPECT_EQ(ask(c.next), kLoginRequired);
        }
    }
    // A successful login leaves the answer to the vouch-for request's next arrival.
    EXPECT_EQ(ask("http://a.test.example/fifth"), kLoginRequired);
    auto ok = request("pending.test.example", 8080, "/login.form");
    // 0 comes back here as well, but without a redirect, unlike the failures above, where 0 means
    // that the answer was sent.
    EXPECT_EQ(master.pre.authenticationResult(ok->transaction.get(), &master.ref, 0), 0);
    EXPECT_EQ(answer(*ok).header("Location"), "");
}

// Without "store-slave-request", a login that fails on the vouch-for URI itself (no session
// made) answers the asking server with the failure; with "allow-login-retry" only a locked
// account does.
TEST_F(ECSSOModuleTest, FailedLoginOnTheVouchForURIAnswersWithTheFailure) {
    Module strict("strict.test.example"), retry(kMaster);
    ASSERT_EQ(strict.init, 0);
    ASSERT_EQ(retry.init, 0);
    // When the failure is answered the result is 0, otherwise the status is returned as it came.
    // strict answers every failure, and a status other than the locked ones is vouched as a failed
    // authentication. retry keeps kAuthnFailed to itself but answers 0x35F021BE, which counts as a
    // locked account. Status 0 needs no answer on either count.
    struct Case {
        Module* m;
        const char* server;
        int status;
        int result;
        int vouched;  // -1: no answer
    } const cases[] = {
        {&strict, "strict.test.example", kAuthnFailed, 0,
         static_cast<int>(GTW_ECSSO_VF_AUTHN_FAILED)},
        {&strict, "strict.test.example", kLocked, 0,
         static_cast<int>(GTW_ECSSO_VF_ACCOUNT_LOCKED)},
        {&strict, "strict.test.example", 0x13212072, 0,
         static_cast<int>(GTW_ECSSO_VF_AUTHN_FAILED)},
        {&strict, "strict.test.example", 0, 0, -1},
        {&retry, kMaster, kAuthnFailed, kAuthnFailed, -1},
        {&retry, kMaster, 0x35F021BE, 0, static_cast<int>(GTW_ECSSO_VF_ACCOUNT_LOCKED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + std::to_string(c.status));
        auto t = request(c.server, 8080, "/qvmsvouchfor?corp&http://a.test.example/app/");
        // The failed login's challenge, which a vouched failure replaces.
        t->transaction->response().setCode(401);
        EXPECT_EQ(c.m->pre.authenticationResult(t->transaction.get(), &c.m->ref, c.status),
                  c.result);
        const Answer r = answer(*t);
        const std::string location = r.header("Location");
        // The key name is made of virtual host, module name and domain, so it differs between the
        // two masters.
        const std::string key = std::string(c.server) + ":ecsso:test.example";
        if (c.vouched < 0) {
            EXPECT_EQ(location, "");
            continue;
        }
        // The 401 set before the call has been replaced, since Answer keeps the last code that was
        // set.
        EXPECT_EQ(r.code, 302);
        EXPECT_EQ(location.rfind("http://a.test.example/app/?KS-VFHOST=", 0), 0u) << location;
        EXPECT_EQ(vouchedStatus(location, key.c_str()), c.vouched);
    }
}

// Logouts: a member passes a signed-on user's logout on to the master; "no-mas-logout-uri"
// ends the local session with its page; otherwise nothing is done.
TEST_F(ECSSOModuleTest, LogoutsAtAMember) {
    Module a(kA), master(kMaster);
    ASSERT_EQ(a.init, 0);
    ASSERT_EQ(master.init, 0);
    // Has to run before a.login(): the same URI gets a redirect once a user is signed on.
    auto anonymous = request(kA, 8081, "/qvmslogout");
    EXPECT_EQ(a.pre.handlePreAuthzn(anonymous->transaction.get(), &a.ref, nullptr), kNotMine);
    a.login();
    master.login();
    auto t = request(kA, 8081, "/qvmslogout");
    // The status asks for the local session to end, while the redirect in the same answer takes
    // the browser on to the master.
    EXPECT_EQ(a.pre.handlePreAuthzn(t->transaction.get(), &a.ref, nullptr), kLogoutRequired);
    const Answer r = answer(*t);
    EXPECT_EQ(r.code, 302);
    EXPECT_EQ(r.header("Location"), "http://master.test.example:8080/qvmslogout");
    // On the master the module leaves this URI alone even for a signed-on user; a redirect from
    // here would lead back to the same place.
    auto atMaster = request(kMaster, 8080, "/qvmslogout");
    EXPECT_EQ(master.pre.handlePreAuthzn(atMaster->transaction.get(), &master.ref, nullptr),
              kNotMine);
    auto local = request(kA, 8081, "/local-logout");
    EXPECT_EQ(a.pre.handlePreAuthzn(local->transaction.get(), &a.ref, nullptr), kLogoutRequired);
    const Answer page = answer(*local);
    // No Location means that the browser stays here and the master is not told of this logout.
    EXPECT_EQ(page.header("Location"), "");
    bool body = false;
    // The page may be sent as text or as the name of a file; either will do if it is not empty.
    for (const Cmd& c : page.commands)
        body = body || ((c.id == gtw_rsp_set_body || c.id == gtw_rsp_set_body_from_file) &&
                        !c.a.empty());
    EXPECT_TRUE(body);
}

// With form redirects the master posts the token; the member asks for the body first, then
// signs the user on from the posted fields and turns the request into a GET.
TEST_F(ECSSOModuleTest, FormPostedVouchForResponse) {
    // form.test.example turns form redirects on with a minimum size of 10, which any redirect
    // carrying a token exceeds.
    Module master("form.test.example"), a(kA);
    ASSERT_EQ(master.init, 0);
    ASSERT_EQ(a.init, 0);
    master.login();
    auto t = request("form.test.example", 8080, "/qvmsvouchfor?corp&http://a.test.example/app/");
    ASSERT_EQ(master.pre.handlePreAuthzn(t->transaction.get(), &master.ref, nullptr), 0);
    const Answer page = answer(*t);
    EXPECT_EQ(page.header("Location"), "");
    std::string html;
    for (const Cmd& c : page.commands)
        if (c.id == gtw_rsp_set_body)
            html += c.a;
    // The page posts to the return URL with KS-ECSSO-POST=1 added, the mark by which the member
    // recognizes a posted response. The rest of the test needs this page, hence the ASSERT.
    ASSERT_NE(html.find("http://a.test.example/app/?KS-ECSSO-POST=1"), std::string::npos) << html;
    // Reads one hidden field by its exact markup. The quote after the name keeps "KS-VF" from
    // matching "KS-VFHOST". A missing field gives an empty string.
    auto field = [&](const std::string& name) {
        const std::string mark = "NAME='" + name + "' VALUE='";
        const size_t at = html.find(mark);
        if (at == std::string::npos)
            return std::string();
        const size_t from = at + mark.size();
        return html.substr(from, html.find('\'', from) - from);
    };
    const std::string token = field("KS-VF");
    ASSERT_NE(token, "");
    EXPECT_EQ(field("KS-VFHOST"), "form.test.example");

    // Announces 100 bytes but brings none, the state in which a request's headers are known before
    // its body.
    auto early = request(kA, 80, "/app/?KS-ECSSO-POST=1", "Content-Length: 100\r\n", false,
                         "POST");
    EXPECT_EQ(a.auth.authenticate(early->transaction.get(), &a.ref, 0), kNotMine);
    EXPECT_EQ(early->transaction->getAnswerCode(), gtw_require_more_body_data);
    bool asked = false;
    // The loop refers to a member of the returned Answer, which keeps the whole temporary alive
    // until the loop ends. Reaching the list through a function call on the temporary would not
    // have that effect in older language versions.
    for (const Cmd& c : answer(*early).commands)
        asked = asked || (c.id == gtw_req_get_body && c.a == "8000");
    EXPECT_TRUE(asked);

    std::string encoded;
    // Every character that is not a letter or digit is percent-encoded, because form decoding
    // would change some of them: a bare "+" would arrive as a space, while "%2B" arrives as "+".
    // The buffer holds three characters and the terminator. The casts keep a negative char out of
    // isalnum() and the hex output.
    for (char ch : token) {
        char buf[4];
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            encoded += ch;
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
            encoded += buf;
        }
    }
    // Port 80 agrees with the return URL given to the master, which names no port.
    auto posted = request(kA, 80, "/app/?KS-ECSSO-POST=1", "", false, "POST",
                          "KS-VFHOST=form.test.example&KS-VF=" + encoded);
    ASSERT_EQ(a.auth.authenticate(posted->transaction.get(), &a.ref, 0), 0);
    EXPECT_EQ(gtw_web_test::str(a.ref.getSession()->userName()), "alice");
    bool get = false;
    for (const Cmd& c : answer(*posted).commands)
        get = get || (c.id == gtw_req_set_method && c.a == "GET");
    EXPECT_TRUE(get);
}

// The master's URLs leave out the scheme's default port; paths get their leading slash; the
// cookie protection is integrity and privacy unless configured otherwise; bad settings fail.
TEST_F(ECSSOModuleTest, ConfigurationDerivedValues) {
    // The strings matter only where init is 0; for the failing hosts they are left empty and not
    // compared.
    struct Case {
        const char* vhost;
        int init;
        const char* http;
        const char* https;
        const char* vfURL;
        const char* logout;
        // Integrity counts 1 and privacy 2: the default is 3, and ports.vh, which turns integrity
        // off, has 2. The ports accepted run from 1 to 65535, with 0 and 65536 refused. A logout
        // URI without its page fails with the same status as a missing master name.
        uint32_t protection;
    } const cases[] = {
        {kA, 0, "http://master.test.example:8080", "https://master.test.example", "/qvmsvouchfor",
         "/qvmslogout", 3},
        {"ports.vh", 0, "http://master.test.example", "https://master.test.example", "/qvmsvf",
         "/bye", 2},
        {"ports2.vh", 0, "http://master.test.example:8080", "https://master.test.example:8443",
         "/qvmsvouchfor", "/qvmslogout", 3},
        {"port65535.vh", 0, "http://master.test.example:8080",
         "https://master.test.example:65535", "/qvmsvouchfor", "/qvmslogout", 3},
        {"port0.vh", 0x35F022DE, "", "", "", "", 0},
        {"port65536.vh", 0x35F022DE, "", "", "", "", 0},
        {"nomaster.vh", 0x35F022DC, "", "", "", "", 0},
        {"nomaspage.vh", 0x35F022DC, "", "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vhost);
        Module m(c.vhost);
        EXPECT_EQ(m.init, c.init);
        if (c.init != 0)
            continue;
        EXPECT_EQ(gtw_web_test::str(GTWStringRef(m.module.m_masterHTTPURL)), c.http);
        EXPECT_EQ(gtw_web_test::str(GTWStringRef(m.module.m_masterHTTPSURL)), c.https);
        EXPECT_EQ(gtw_web_test::str(GTWStringRef(m.module.m_vfURL)), c.vfURL);
        EXPECT_EQ(gtw_web_test::str(GTWStringRef(m.module.m_masterLogoutURI)), c.logout);
        EXPECT_EQ(m.module.m_tokenProtection, c.protection);
        // The tokens of the process stay in CBC mode without "pre-410-compatible-tokens".
        EXPECT_EQ(cdsso_get_use_ecbdes(), 0);
    }
}

// The domain key of a host: the host, then each parent domain; the first found wins.
TEST_F(ECSSOModuleTest, DomainKeyOfAHost) {
    Module m(kA);
    ASSERT_EQ(m.init, 0);
    const std::string prefix = "a.test.example:ecsso:";
    // The key table belongs to the process, not to the module, so a key is added only if it is not
    // there yet. Running the test again in the same process then adds no duplicates.
    for (const char* name : {"c.d", "x.a.b.c.d"}) {
        const std::string full = prefix + name;
        if (cdsso_keytab_search(full.c_str()) != 0) {
            auto* k = static_cast<unsigned char*>(std::malloc(24));
            std::memset(k, 'k', 24);
            cdsso_keytab_add_buffer(full.c_str(), k, 24);
        }
    }
    // For "a.b.c.d" the search tries a.b.c.d, then b.c.d, then finds c.d. "x.a.b.c.d" has a key of
    // its own, which wins over the c.d key further up. "b.c.e" runs out of parents without finding
    // one.
    struct Case {
        const char* host;
        const char* domain;  // null: none
    } const cases[] = {
        {"a.b.c.d", "c.d"},       {"x.a.b.c.d", "x.a.b.c.d"}, {"c.d", "c.d"},
        {"www.test.example", "test.example"}, {"nodot", nullptr}, {"b.c.e", nullptr},
    };
    for (const Case& c : cases) {
        GTWStringRef domain;
        GTWString keyName;
        const bool found = m.module.findDomainKey(c.host, &domain, &keyName);
        EXPECT_EQ(found, c.domain != nullptr) << c.host;
        // The second condition matters when a key is found against expectation: c.domain is null
        // then and must not be made into a string.
        if (found && c.domain != nullptr) {
            EXPECT_EQ(gtw_web_test::str(domain), c.domain) << c.host;
            EXPECT_EQ(gtw_web_test::str(GTWStringRef(keyName)), prefix + c.domain);
        }
    }
    // A null host is answered with false, without touching the two null output pointers.
    EXPECT_FALSE(m.module.findDomainKey(nullptr, nullptr, nullptr));
}

// A cookie over HTTPS is Secure and names the HTTPS port; a member's HTTPS vouch-for request
// to a cookie without an HTTPS port goes to 443.
TEST_F(ECSSOModuleTest, CookieOverHTTPS) {
    Module a(kA), b(kB);
    ASSERT_EQ(a.init, 0);
    ASSERT_EQ(b.init, 0);
    auto t = request(kA, 8443, "/", "", true);
    // Called on the module directly, so the cookie is tested without a sign-on before it.
    ASSERT_EQ(a.module.setECCookie(t->transaction.get()), 0);
    std::string whole;
    const std::string value = answer(*t).cookie(&whole);
    EXPECT_NE(whole.find("Secure"), std::string::npos) << whole;
    auto https = request(kB, 443, "/app", "Cookie: KS-ECC=" + value + "\r\n", true);
    // The scheme of B's own request decides which port of the cookie is used: HTTPS here, so 8443.
    // B's port 443 is the default and is left out of the return URL.
    ASSERT_EQ(b.auth.generateAuthRequest(https->transaction.get(), &b.ref, 0), 0);
    EXPECT_EQ(answer(*https).header("Location"),
              "https://a.test.example:8443/qvmsvouchfor?corp&https://b.test.example/app");
    // This cookie offers only the HTTP port 8081. It must not end up in an https URL, so the
    // expected address has no port at all.
    const std::string httpOnly = eccValue(kA, "corp", 0, "8081");
    auto toDefault = request(kB, 443, "/app", "Cookie: KS-ECC=" + httpOnly + "\r\n", true);
    ASSERT_EQ(b.auth.generateAuthRequest(toDefault->transaction.get(), &b.ref, 0), 0);
    EXPECT_EQ(answer(*toDefault).header("Location"),
              "https://a.test.example/qvmsvouchfor?corp&https://b.test.example/app");
}

// With "store-slave-request" and without "allow-multiple-auth-requests", one vouch-for request
// per session.
TEST_F(ECSSOModuleTest, OneVouchForRequestPerSession) {
    Module m("once.test.example");
    ASSERT_EQ(m.init, 0);
    auto first = request("once.test.example", 80, "/app");
    ASSERT_EQ(m.auth.generateAuthRequest(first->transaction.get(), &m.ref, 0), 0);
    // The first request has created a session even though nobody is signed on; it carries the note
    // that a vouch-for request was sent.
    ASSERT_NE(m.ref.getSession(), nullptr);
    // The same target with the same session reference, so only that note can make the difference.
    auto second = request("once.test.example", 80, "/app");
    EXPECT_EQ(m.auth.generateAuthRequest(second->transaction.get(), &m.ref, 0), kNotMine);
    EXPECT_EQ(answer(*second).header("Location"), "");
}

// The replication strings of both session-data kinds, read back.
TEST_F(ECSSOModuleTest, SessionDataStrings) {
    Module master(kMaster), a(kA);
    ASSERT_EQ(master.init, 0);
    ASSERT_EQ(a.init, 0);
    // Session data is released through deleteMe(), so the pointer gets a deleter of its own. It is
    // declared after the modules and is therefore released before they shut down.
    std::unique_ptr<GTWeCSSOSessionData, void (*)(GTWeCSSOSessionData*)> flags(
        static_cast<GTWeCSSOSessionData*>(a.module.m_ecssoCreator->create()),
        [](GTWeCSSOSessionData* d) { d->deleteMe(); });
    // One flag is true and the other false, so that mixing up the two strings would show.
    flags->triedVouchFor = true;
    GTWSessionDataStrings set;
    ASSERT_EQ(flags->getData(set), 0);
    GTWStringRef text;
    ASSERT_EQ(set.getString(GTWStringRef(GTW_ECSSO_TRIED_VF), &text), 0);
    EXPECT_EQ(gtw_web_test::str(text), "true");
    ASSERT_EQ(set.getString(GTWStringRef(GTW_ECSSO_VF_ERROR), &text), 0);
    EXPECT_EQ(gtw_web_test::str(text), "false");
    // Both flags are turned round before reading back, so setData() has to change each of them for
    // the checks to pass.
    flags->triedVouchFor = false;
    flags->gotVouchForError = true;
    ASSERT_EQ(flags->setData(set), 0);
    EXPECT_TRUE(flags->triedVouchFor);
    EXPECT_FALSE(flags->gotVouchForError);
    // Strings that are absent leave the fields as they are instead of resetting them:
    // triedVouchFor stays true.
    GTWSessionDataStrings empty;
    EXPECT_EQ(flags->setData(empty), 0);
    EXPECT_TRUE(flags->triedVouchFor);
    EXPECT_EQ(flags->getReplicationPriority(), 2);

    std::unique_ptr<GTWeCSSOMASSessionData, void (*)(GTWeCSSOMASSessionData*)> pending(
        static_cast<GTWeCSSOMASSessionData*>(master.module.m_masCreator->create()),
        [](GTWeCSSOMASSessionData* d) { d->deleteMe(); });
    pending->requestedAuthentication = true;
    // 443 is the default port of https, so the URL string leaves it out. Reading it back gives an
    // empty port, not "443": the same address, but not the same fields.
    pending->record(GTWStringRef("https"), GTWStringRef("a.test.example"), GTWStringRef("443"),
                    GTWStringRef("/app"), GTWStringRef("x=1&y=2"));
    GTWSessionDataStrings mas;
    ASSERT_EQ(pending->getData(mas), 0);
    ASSERT_EQ(mas.getString(GTWStringRef(GTW_ECSSO_MAS_URL), &text), 0);
    EXPECT_EQ(gtw_web_test::str(text), "https://a.test.example/app?x=1&y=2");
    // Cleared first, so that the host and query checked below must come from the strings.
    pending->clear();
    ASSERT_EQ(pending->setData(mas), 0);
    EXPECT_TRUE(pending->requestedAuthentication);
    EXPECT_EQ(gtw_web_test::str(GTWStringRef(pending->host)), "a.test.example");
    EXPECT_EQ(gtw_web_test::str(GTWStringRef(pending->port)), "");
    EXPECT_EQ(gtw_web_test::str(GTWStringRef(pending->query)), "x=1&y=2");
    // As with the flags, a set without the URL keeps the recorded request.
    EXPECT_EQ(pending->setData(empty), 0);
    EXPECT_EQ(gtw_web_test::str(GTWStringRef(pending->path)), "/app");
    // One fault in each: no scheme and host, a scheme other than http or https, and a scheme with
    // no host after it. A new string set for every value keeps the previous one out of the check.
    for (const char* bad : {"/relative", "ftp://a.test.example/x", "http://"}) {
        GTWSessionDataStrings wrong;
        ASSERT_EQ(wrong.addString(GTWStringRef(GTW_ECSSO_MAS_URL), GTWStringRef(bad)), 0);
        EXPECT_EQ(pending->setData(wrong), 0x35F02035) << bad;
    }
}

}  // namespace
