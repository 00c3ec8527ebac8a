// The forms single sign-on module library as the module manager loads it: a login page's
// request captured, the captured page scanned for the login form, the browser redirected with
// the marker and its return turned into the form's submission; pages that cannot be used pass
// unchanged; the configuration's errors.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/core/vyq/vyq.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session_data_strings.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_captured_response.h"
#include "webplugin/proxy/web/proxy_const_request.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_response_session_data.h"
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
using gtw_web_test::str;
using gtw_web_test::Txn;

constexpr int kInvalid = 0x35F02035;
constexpr uint32_t kNoForm = 0x35F02400;
constexpr char kRecordType[] = "fsso";

struct Decision {
    explicit Decision(bool permit) : d(GTWProxyDecisionTestAccess::make()) {
        d->bypassDecision(permit);
    }
    ~Decision() { GTWProxyDecisionTestAccess::destroy(d); }
    GTWProxyDecision* d;
};

// Two forms: a search form and the login form with hidden fields, a text and a password input
// and a submit button.
std::string loginPage(const std::string& loginAttrs) {
    return "<html><head><title>Login</title></head><body>\n"
           "<form action=\"/app/search\" method=get><input type=hidden name=scope value=all>"
           "<input name=q></form>\n"
           "<!-- <form action=\"/app/login.cgi\"> -->\n"
           "<form " + loginAttrs + ">\n"
           "<input type=\"hidden\" name=\"csrf\" value=\"tok 1\">\n"
           "<input type=HIDDEN name='lang' value='de'>\n"
           "<input type=text name=user><input type=password name=pass>\n"
           "<input type=submit name=go value=Login>\n"
           "</form>\n<input type=hidden name=after value=x></body></html>";
}

std::string response(const std::string& status, const std::string& headers,
                     const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class FSSOModuleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_fsso_module_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/key") << std::string(64, '7') << "\n";
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_RESCRED_KEY_FILE", (dir + "/key").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        setenv("KS_KOBR_IS_REGISTRY", "yes", 1);
        ks_settings_reload();
        ksreg::reset_registry();
        std::string sealed;
        ASSERT_TRUE(ksreg::encrypt_secret("alice pw&1", &sealed));
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\npassword = "
            << ksreg::hash_password("x", 1000) << "\n"
            << "[rescred:alice]\nr:backend = alice-id " << sealed << "\n";
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\n"
               "[fsso]\nlogin-page-stanza = post-login\n"
               "[post-login]\nlogin-page = /app/login.html*\n"
               "login-form-action = *login.cgi*\nvyq-resource = backend\n"
               "argument-stanza = app-args\n"
               "[app-args]\nuser = VYQ:username\npass = vyq:password\nlang = STRING:en\n"
               "who = CRED:AZN_CRED_PRINCIPAL_NAME\nnone = CRED:no-such-attribute\n"
               "user = STRING:ignored\n"
               "[fsso:missing]\nlogin-page-stanza = bare\n"
               "[bare]\nlogin-form-action = *\n"
               "[fsso:basic]\nlogin-page-stanza = basic-login\n"
               "[basic-login]\nlogin-page = *\nlogin-form-action = *\n"
               "argument-stanza = basic-args\n"
               "[basic-args]\nuser = BASIC:username\n"
               "[fsso:two]\nlogin-page-stanza = post-login\nlogin-page-stanza = other-login\n"
               "[other-login]\nlogin-page = /app/*\nlogin-form-action = *\n"
               "argument-stanza = other-args\n[other-args]\nx = STRING:y\n"
               "[fsso:novyq]\nlogin-page-stanza = post-login:novyq\n"
               "[fsso:vyq3]\nlogin-page-stanza = post-login\nlogin-page-stanza = vyq-login-2\n"
               "login-page-stanza = other-login\nlogin-page-stanza = vyq-login-3\n"
               "[vyq-login-2]\nlogin-page = /app2/*\nlogin-form-action = *\n"
               "vyq-resource = backend\nargument-stanza = app-args\n"
               "[vyq-login-3]\nlogin-page = /app3/*\nlogin-form-action = *\n"
               "vyq-resource = backend\nargument-stanza = app-args\n";
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        lib = dlopen(GTW_FSSO_MODULE, RTLD_NOW);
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

    // The module and its two interfaces for one virtual host, under the module name "fsso";
    // the session belongs to alice.
    struct Module {
        explicit Module(const char* vhostName) {
            EXPECT_EQ(config.initialize((dir + "/gtw.conf").c_str()), 0u);
            GTWModule* made = nullptr;
            EXPECT_EQ(factory<gtw_module_create_fn>("gtw_module_create")(&made), 0);
            module.reset(made);
            EXPECT_EQ(
                factory<gtw_post_authzn_module_create_fn>("gtw_post_authzn_module_create")(&post),
                0);
            EXPECT_EQ(factory<gtw_response_module_create_fn>("gtw_response_module_create")(&rsp),
                      0);
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, "fsso",
                                            &vhost, nullptr);
            status = module->initialize();
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(post), static_cast<GTWModuleIF*>(rsp)}) {
                GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(*module, *f, &config, vhostName, "fsso", &vhost,
                                                nullptr);
                EXPECT_EQ(f->initialize(), 0);
            }
            if (status == 0) {
                Txn t("GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
                GTWStringRef user("alice");
                azn_creds_h_t cred = 0;
                unsigned long api = 0;
                EXPECT_EQ(post->buildCredential(t.transaction.get(), &user, &ref, GTW_AUTHN_FM,
                                                true, false, &cred, &api),
                          0);
            }
        }
        ~Module() {
            GTWSession* s = ref.getSession();
            ref.releaseSession();
            delete s;
            for (GTWModuleIF* f : {static_cast<GTWModuleIF*>(post), static_cast<GTWModuleIF*>(rsp)}) {
                f->shutdown();
                delete f;
            }
            module->shutdown();
        }
        int key() {
            GTWSessionData* data = nullptr;
            int k = -1;
            EXPECT_EQ(module->createSessionData(GTWStringRef(kRecordType), GTWStringRef("fsso"),
                                                &data, &k),
                      0);
            if (data != nullptr)
                data->deleteMe();
            return k;
        }
        GTWSessionData* record() { return ref.getSession()->getSessionData(key()); }
        std::string entry(const char* name) {
            GTWSessionData* r = record();
            if (r == nullptr)
                return "<no record>";
            GTWSessionDataStrings set;
            EXPECT_EQ(r->getData(set), 0);
            GTWStringRef v;
            return set.getString(GTWStringRef(name), &v) == 0 ? str(v) : "<absent>";
        }

        // The request through the post-authorization interface; its status.
        int request(const std::string& raw, std::vector<Cmd>* commands = nullptr) {
            Decision permit(true);
            Txn t(raw);
            const int st = post->handlePostAuthzn(t.transaction.get(), &ref, permit.d);
            if (commands != nullptr)
                *commands = t.commands();
            return st;
        }

        // The login page's request (captured), then the captured response through the
        // response interface; the commands of the answer to the browser.
        std::vector<Cmd> loginPage(const std::string& rawResponse, int* status,
                                   const std::string& path = "/app/login.html") {
            Decision permit(true);
            Txn first("GET " + path + " HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
                      [](GTWWebReqQuestionMarshaller& q) { q.getServer().setPort(80); });
            EXPECT_EQ(post->handlePostAuthzn(first.transaction.get(), &ref, permit.d), 0);
            EXPECT_EQ(first.transaction->finalize(), 0u);
            first.commands();
            GTWProxyResponseSessionData saved(nullptr);
            EXPECT_EQ(saved.saveResponse(first.transaction.get()), 0);

            Txn helper("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            GTWWebRspQuestion question;
            question.setRawResponse(GTWBuffer(rawResponse.data(),
                                              static_cast<int32_t>(rawResponse.size())));
            question.setSessionID(GTWStringRef("sess-1"));
            question.setVHostID(GTWStringRef("site1"));
            auto response = std::make_unique<GTWProxyCapturedResponse>(&helper.allocator);
            auto request = std::make_unique<GTWProxyConstRequest>(&helper.allocator);
            EXPECT_EQ(response->initialize(&question, helper.answer.get()), 0u);
            request->initialize(0);
            auto transaction = std::make_unique<GTWProxyTransaction>(&helper.allocator);
            EXPECT_EQ(transaction->initialize(helper.answer.get(), request.get(), response.get()),
                      0u);
            GTWSharedMemIterator iterator;
            GTWWebReqQuestionUnmarshaller restored;
            EXPECT_EQ(saved.restoreResponse(transaction.get(), &iterator, &restored), 0);
            *status = rsp->handleResponse(transaction.get(), &ref);
            code = transaction->getAnswerCode();
            std::vector<Cmd> out = helper.commands();
            transaction.reset();
            request.reset();
            response.reset();
            return out;
        }

        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        std::unique_ptr<GTWModule> module;
        GTWPostAuthznModule* post = nullptr;
        GTWResponseModule* rsp = nullptr;
        GTWSessionRef ref;
        int status = -1;
        int code = 0;
    };

    static std::string find(const std::vector<Cmd>& cmds, int id, const std::string& a = "") {
        for (const Cmd& c : cmds)
            if (c.id == id && (a.empty() || c.a == a))
                return id == gtw_rsp_set_header || id == gtw_req_set_header ||
                               id == gtw_rsp_add_header
                           ? c.b
                           : c.a;
        return "<none>";
    }

    static inline void* lib = nullptr;
    static inline std::string dir;
};

TEST_F(FSSOModuleTest, LoginFormSubmittedWithHarvestedFieldsAndRules) {
    struct Case {
        const char* what;
        std::string formAttrs;
        std::string contentType;
        std::string location;  // the redirect's path and query before the marker
        bool post;
        std::string actionQuery;  // what a POST keeps of the action's query
    } cases[] = {
        {"POST form", "action=\"/app/login.cgi\" method=post", "text/html",
         "http://www.example.com/app/login.cgi?", true, ""},
        {"GET form, relative action", "method='Get' action=login.cgi", "text/html",
         "http://www.example.com/app/login.cgi?", false, ""},
        {"action with a query", "action=\"/app/login.cgi?from=sso\"", "text/html",
         "http://www.example.com/app/login.cgi?from=sso&", true, "from=sso"},
        {"media type in another case", "action=\"/app/login.cgi\"",
         "Text/HTML; charset=UTF-8", "http://www.example.com/app/login.cgi?", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Module m("www");
        ASSERT_EQ(m.status, 0);
        GTWMsgCapture log;
        int st = -1;
        const std::vector<Cmd> answer = m.loginPage(
            response("200 OK", "Content-Type: " + c.contentType + "\r\nSet-Cookie: jsid=secret-c\r\n",
                     loginPage(c.formAttrs)),
            &st);
        ASSERT_EQ(st, 0);
        EXPECT_EQ(m.code, gtw_send_rsp_to_client);
        EXPECT_EQ(find(answer, gtw_rsp_set_response_code), "302");
        const std::string location = find(answer, gtw_rsp_set_header, "Location");
        ASSERT_EQ(location.rfind(c.location + "KSGTW-FSSO=", 0), 0u) << location;
        const std::string query = m.entry("com.kelvani.vr.webgtw.fsso.redirectQuery");
        EXPECT_EQ(c.location.substr(c.location.find('?') + 1) + query.substr(query.find("KSGTW")),
                  location.substr(location.find('?') + 1));
        EXPECT_EQ(log.count(kNoForm), 0u);

        // The browser's return: the form, with the page's hidden and submit fields the rules
        // do not name, then the rules (the first "user" rule wins).
        std::vector<Cmd> cmds;
        const std::string path = location.substr(location.find("/app/"));
        ASSERT_EQ(m.request("GET " + path + " HTTP/1.1\r\nHost: www.example.com\r\n\r\n", &cmds),
                  0);
        const std::string form =
            "csrf=tok+1&go=Login&user=alice-id&pass=alice+pw%261&lang=en&who=alice&none=";
        if (c.post) {
            EXPECT_EQ(find(cmds, gtw_req_set_method), "POST");
            EXPECT_EQ(find(cmds, gtw_req_set_body), form);
            EXPECT_EQ(find(cmds, gtw_req_set_header, "Content-Type"),
                      "application/x-www-form-urlencoded");
            EXPECT_EQ(find(cmds, gtw_req_set_query), c.actionQuery);
        } else {
            EXPECT_EQ(find(cmds, gtw_req_set_method), "GET");
            std::string last;
            for (const Cmd& cmd : cmds)
                if (cmd.id == gtw_req_set_query)
                    last = cmd.a;
            EXPECT_EQ(last, form);
            EXPECT_EQ(find(cmds, gtw_req_set_body), "<none>");
        }
        EXPECT_EQ(find(cmds, gtw_req_set_header, "Referer"), "/app/login.html");
        EXPECT_EQ(m.record(), nullptr);
        // The marker once more: the login is over.
        EXPECT_EQ(m.request("GET " + path + " HTTP/1.1\r\nHost: www.example.com\r\n\r\n"),
                  kInvalid);
        for (const GTWCapturedMsg& msg : log.messages()) {
            EXPECT_EQ(msg.text.find("alice pw"), std::string::npos) << msg.text;
            EXPECT_EQ(msg.text.find("tok 1"), std::string::npos) << msg.text;
        }
    }
}

TEST_F(FSSOModuleTest, UnusablePagesReachTheBrowserUnchanged) {
    const std::string noMatch = loginPage("action=\"/app/other.cgi\"");
    struct Case {
        const char* what;
        std::string raw;
        std::string code;
        bool logged;
    } cases[] = {
        {"not HTML", response("200 OK", "Content-Type: application/json\r\n", "{\"a\":1}"), "200",
         true},
        {"text/htmlx", response("200 OK", "Content-Type: text/htmlx\r\n", loginPage("action=x")),
         "200", true},
        {"404", response("404 Not Found", "Content-Type: text/html\r\n", "<html>gone</html>"),
         "404", false},
        {"no matching form",
         response("200 OK", "Content-Type: text/html\r\nSet-Cookie: jsid=secret-c\r\n", noMatch),
         "200", true},
        {"form outside the body",
         response("200 OK", "Content-Type: text/html\r\n",
                  "<form action=/app/login.cgi><input type=hidden name=a value=1></form>"),
         "200", true},
        {"chunked",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
         "plain text",
         "200", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Module m("www");
        GTWMsgCapture log;
        int st = -1;
        const std::vector<Cmd> answer = m.loginPage(c.raw, &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(m.code, gtw_send_rsp_to_client);
        EXPECT_EQ(find(answer, gtw_rsp_set_response_code), c.code);
        EXPECT_EQ(find(answer, gtw_rsp_set_header, "Location"), "<none>");
        EXPECT_EQ(find(answer, gtw_rsp_add_header, "Transfer-Encoding"), "<none>");
        const std::string body = c.raw.substr(c.raw.find("\r\n\r\n") + 4);
        EXPECT_EQ(find(answer, gtw_rsp_set_body), body);
        EXPECT_EQ(m.record(), nullptr);
        EXPECT_EQ(log.count(kNoForm), c.logged ? 1u : 0u);
        // The failure names the status line and the header names, never the page or a value.
        for (const GTWCapturedMsg& msg : log.messages()) {
            EXPECT_EQ(msg.text.find("secret-c"), std::string::npos) << msg.text;
            EXPECT_EQ(msg.text.find("hidden"), std::string::npos) << msg.text;
            EXPECT_EQ(msg.text.find("gone"), std::string::npos) << msg.text;
        }
        if (c.logged) {
            EXPECT_NE(log.find(kNoForm)->text.find("HTTP/1.1%20" + c.code), std::string::npos)
                << log.find(kNoForm)->text;
        }
    }
}

TEST_F(FSSOModuleTest, LoginRecordLifetime) {
    Module m("www");
    int st = -1;
    m.loginPage(response("200 OK", "Content-Type: text/html\r\n",
                         loginPage("action=/app/login.cgi")),
                &st);
    ASSERT_EQ(st, 0);
    const std::string query = m.entry("com.kelvani.vr.webgtw.fsso.redirectQuery");
    ASSERT_EQ(query.rfind("KSGTW-FSSO=", 0), 0u);
    // Other requests within 30 seconds pass unchanged, a longer marker included.
    std::vector<Cmd> cmds;
    m.host.clock.setTestTime(1'000'030);
    EXPECT_EQ(m.request("GET /app/login.cgi?" + query + "x HTTP/1.1\r\nHost: x\r\n\r\n", &cmds),
              0);
    EXPECT_TRUE(cmds.empty());
    EXPECT_NE(m.record(), nullptr);
    // A second later the login is abandoned and the request handled as new.
    m.host.clock.setTestTime(1'000'031);
    GTWMsgCapture log;
    EXPECT_EQ(m.request("GET /app/img.png HTTP/1.1\r\nHost: x\r\n\r\n"), 0x35F02002);
    EXPECT_EQ(log.count(0x35F02423), 1u);
    EXPECT_EQ(m.record(), nullptr);
    EXPECT_EQ(m.request("GET /app/login.cgi?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n"),
              kInvalid);
    // A stray marker, also after another argument.
    EXPECT_EQ(m.request("GET /app/login.cgi?KSGTW-FSSO= HTTP/1.1\r\nHost: x\r\n\r\n"), kInvalid);
    EXPECT_EQ(m.request("GET /app/login.cgi?a=1&KSGTW-FSSO=x HTTP/1.1\r\nHost: x\r\n\r\n"),
              kInvalid);
    // Not permitted: nothing for this module.
    Decision deny(false);
    Txn t("GET /app/login.html HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(m.post->handlePostAuthzn(t.transaction.get(), &m.ref, deny.d), 0x35F02002);
}

TEST_F(FSSOModuleTest, ReplicatedRecord) {
    Module m("www");
    int key = m.key();
    GTWSessionData* data = nullptr;
    ASSERT_EQ(m.module->createSessionData(GTWStringRef(kRecordType), GTWStringRef("fsso"), &data,
                                          &key),
              0);
    GTWSessionDataStrings in;
    auto add = [&](const char* n, const char* v) {
        ASSERT_EQ(in.addString(GTWStringRef(n), GTWStringRef(v)), 0);
    };
    add("com.kelvani.vr.webgtw.fsso.matchedURI", "/app/login.html");
    add("com.kelvani.vr.webgtw.fsso.redirectQuery", "KSGTW-FSSO=abc");
    add("com.kelvani.vr.webgtw.fsso.filter", "post-login");
    add("com.kelvani.vr.webgtw.fsso.method", "GET");
    add("com.kelvani.vr.webgtw.fsso.action", "/app/login.cgi");
    // a=1 (method 3), b= (method 7 is none), and a short last triple.
    add("com.kelvani.vr.webgtw.fsso.hidden", "YQ==:MQ==:3:Yg==::7:Yw==");
    add("com.kelvani.vr.webgtw.fsso.vyq-user", "u1");
    add("com.kelvani.vr.webgtw.fsso.vyq-password", "p1");
    ASSERT_EQ(data->setData(in), 0);
    GTWSessionDataStrings out;
    ASSERT_EQ(data->getData(out), 0);
    GTWStringRef v;
    ASSERT_EQ(out.getString(GTWStringRef("com.kelvani.vr.webgtw.fsso.hidden"), &v), 0);
    EXPECT_EQ(str(v), "YQ==:MQ==:3:Yg==::0");
    EXPECT_TRUE(out.isSecret(GTWStringRef("com.kelvani.vr.webgtw.fsso.vyq-password")));
    ASSERT_EQ(out.getString(GTWStringRef("com.kelvani.vr.webgtw.fsso.filter"), &v), 0);
    EXPECT_EQ(str(v), "post-login");
    ASSERT_EQ(m.ref.getSession()->setSessionData(key, data, true), 0);
    std::vector<Cmd> cmds;
    ASSERT_EQ(m.request("GET /app/login.cgi?KSGTW-FSSO=abc HTTP/1.1\r\nHost: x\r\n\r\n", &cmds),
              0);
    std::string last;
    for (const Cmd& c : cmds)
        if (c.id == gtw_req_set_query)
            last = c.a;
    EXPECT_EQ(last, "a=1&b=&user=u1&pass=p1&lang=en&who=alice&none=");

    // From a server without the stanza: no filter; the record goes, the request passes.
    GTWSessionData* orphan = nullptr;
    ASSERT_EQ(m.module->createSessionData(GTWStringRef(kRecordType), GTWStringRef("fsso"),
                                          &orphan, &key),
              0);
    GTWSessionDataStrings only;
    ASSERT_EQ(only.addString(GTWStringRef("com.kelvani.vr.webgtw.fsso.filter"),
                             GTWStringRef("gone")),
              0);
    ASSERT_EQ(only.addString(GTWStringRef("com.kelvani.vr.webgtw.fsso.redirectQuery"),
                             GTWStringRef("KSGTW-FSSO=abc")),
              0);
    ASSERT_EQ(orphan->setData(only), 0);
    GTWSessionDataStrings four;
    ASSERT_EQ(orphan->getData(four), 0);
    EXPECT_EQ(four.entries(), 4);
    ASSERT_EQ(m.ref.getSession()->setSessionData(key, orphan, true), 0);
    cmds.clear();
    EXPECT_EQ(m.request("GET /app/page HTTP/1.1\r\nHost: x\r\n\r\n", &cmds), 0);
    EXPECT_TRUE(cmds.empty());
    EXPECT_EQ(m.record(), nullptr);
}

TEST_F(FSSOModuleTest, ConfigurationErrors) {
    struct Case {
        const char* vhost;
        int status;
        std::vector<std::pair<uint32_t, size_t>> messages;
    } cases[] = {
        // Both required keys named, in key order.
        {"missing", 0x35F02002, {{0x35F020DE, 2}}},
        {"basic", 0x35F020DC, {{0x35F02404, 1}}},
        {"two", 0, {{0x35F0240E, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vhost);
        GTWMsgCapture log;
        Module m(c.vhost);
        EXPECT_EQ(m.status, c.status);
        for (const auto& [code, n] : c.messages)
            EXPECT_EQ(log.count(code), n) << std::hex << code;
        if (std::string(c.vhost) == "missing") {
            const auto msgs = log.messages();
            ASSERT_GE(msgs.size(), 2u);
            EXPECT_NE(msgs[0].text.find("login-page"), std::string::npos) << msgs[0].text;
            EXPECT_NE(msgs[1].text.find("argument-stanza"), std::string::npos) << msgs[1].text;
        }
    }
    // Two filters for the same page: only the first opens a login.
    Module m("two");
    std::vector<Cmd> cmds;
    ASSERT_EQ(m.request("GET /app/login.html HTTP/1.1\r\nHost: x\r\n\r\n", &cmds), 0);
    EXPECT_EQ(m.entry("com.kelvani.vr.webgtw.fsso.filter"), "post-login");
    EXPECT_NE(find(cmds, gtw_rsp_capture_rsp), "<none>");
}

// The global sign-on service is started once per module instance, however many of its filters
// fetch credentials, and stopped by that instance's shutdown.
TEST_F(FSSOModuleTest, SeveralVyqFiltersStartTheSignOnServiceOnce) {
    const int before = gtw_vyq_users();
    {
        Module three("vyq3");  // three filters with VYQ rules, one without
        ASSERT_EQ(three.status, 0);
        EXPECT_EQ(gtw_vyq_users(), before + 1);
        {
            Module other("www");  // another instance: a user of its own
            ASSERT_EQ(other.status, 0);
            EXPECT_EQ(gtw_vyq_users(), before + 2);
        }
        EXPECT_EQ(gtw_vyq_users(), before + 1);
    }
    EXPECT_EQ(gtw_vyq_users(), before);
}

}  // namespace
