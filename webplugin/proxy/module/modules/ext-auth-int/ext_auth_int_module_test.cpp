// The external authentication interface module library as the module manager loads it: the
// initial request saved and the browser sent to the login application, the trigger page's
// captured response turned into a credential (user information or a PAC under the key file),
// the credential installed, a POST restored, server tasks, the replication strings, identity
// headers of clients removed, and the configuration's errors.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/proxy/module/framework/module_kinds.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/module/session/session_data_strings.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_captured_response.h"
#include "webplugin/proxy/web/proxy_const_request.h"
#include "webplugin/proxy/web/proxy_decision.h"
#include "webplugin/proxy/web/proxy_response_session_data.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

// The tests drive a dynamically loaded module through the four interfaces its factories create,
// with a stand-alone session host in place of the server. A typical test calls login to save a
// request in the session, trigger to feed in the application's answer, and install to put the
// resulting credential into the session. Those three steps share the session held by the Module's
// ref, so their order matters. The module's effects are read from the commands written to each
// transaction's answer, from the session itself and from captured messages. The suite's setup must
// have run first, because it writes the configuration, key and registry files and opens the
// library.
struct GTWProxyDecisionTestAccess {
    static GTWProxyDecision* make() {
        // The cast gives the placement argument the type GTWAllocator*, which selects the operator
        // new that takes an allocator; an uncast nullptr would not carry that type.
        return new (static_cast<GTWAllocator*>(nullptr)) GTWProxyDecision(nullptr);
    }
    static void destroy(GTWProxyDecision* d) { delete d; }
};

namespace {

namespace fs = std::filesystem;
using gtw_web_test::Cmd;
using gtw_web_test::str;
using gtw_web_test::Txn;

// The status an interface returns when it leaves the request alone, as for a URL that matches no
// trigger. generateAuthRequest also returns it while it waits for a POST body, so a test of that
// case has to look at the answer code as well.
constexpr int kNotMine = 0x35F02002;
constexpr int kInvalid = 0x35F02035;
// The status with which the pre-authorization interface announces a waiting credential; install()
// goes on to authenticate on this value and on no other.
constexpr int kAuthnByModuleNow = 0x35F02189;
constexpr int kLoginSuccessPage = 0x35F0205D;
constexpr int kNoSession = 0x35F02180;
// The type name passed to createSessionData when key() looks up the module's key, so it has to be
// a name the module recognises.
constexpr char kDataType[] = "ext-auth-int";

// Owns a decision with bypass switched on, for handing to the authorization interfaces. Pass the
// pointer d and do not copy the struct, since both copies would delete the same decision.
struct Decision {
    Decision() : d(GTWProxyDecisionTestAccess::make()) { d->bypassDecision(true); }
    ~Decision() { GTWProxyDecisionTestAccess::destroy(d); }
    GTWProxyDecision* d;
};

// Builds a raw 200 response with a Content-Length computed from the body, so the default body "ok"
// gives 2. The extra headers are pasted in directly before Content-Length, so each one passed in
// must end with its own CRLF or it would run into the next line.
std::string response(const std::string& headers, const std::string& body = "ok") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string find(const std::vector<Cmd>& cmds, int id, const std::string& a = "") {
    for (const Cmd& c : cmds)
        if (c.id == id && (a.empty() || c.a == a))
            return id == gtw_rsp_set_header || id == gtw_req_set_header ||
                           id == gtw_rsp_add_header
                       ? c.b
                       : c.a;
    return "<none>";
}

// Collects the matching commands in the order they were written, so tests can check repeated
// headers and their order. Unlike find(), it gives the name and not the value for
// gtw_req_set_header.
std::vector<std::string> all(const std::vector<Cmd>& cmds, int id, const std::string& a = "") {
    std::vector<std::string> out;
    for (const Cmd& c : cmds)
        if (c.id == id && (a.empty() || c.a == a))
            out.push_back(id == gtw_rsp_add_header || id == gtw_rsp_set_header ? c.b : c.a);
    return out;
}

// Reads value 0 of a credential attribute. An invalid handle, a failed lookup and a null value all
// come back as "<absent>", so a test can compare without checking the handle first.
std::string attr(azn_creds_h_t cred, const char* name) {
    azn_string_t v = nullptr;
    if (cred == AZN_C_INVALID_HANDLE || azn_creds_get_attr_value_string(cred, 0, name, &v) != 0 ||
        v == nullptr)
        return "<absent>";
    // The text is copied before the library's string is released, as v must not be used
    // afterwards.
    std::string out = v;
    azn_release_string(&v);
    return out;
}

// Keeps the library handle and the temporary directory static, so the files are written and the
// library opened once for the suite, while each test builds its own Module objects.
class ExtAuthIntModuleTest : public ::testing::Test {
  protected:
    // The order matters: the environment variables must point into the new directory before the
    // settings are reloaded and the registry reset, or those would work from other paths. Each
    // ofstream is a temporary that closes at the end of its statement, so a file is complete
    // before the next step can read it.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_eai_module_XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir + "/etc");
        std::ofstream(dir + "/pac.keys") << "[pac-keys]\nk1 = " << std::string(64, 'b') << "\n";
        std::ofstream(dir + "/settings.conf")
            << "[ksauthzn]\npac-key-file = " << dir << "/pac.keys\n";
        std::ofstream(dir + "/etc/kswebgtw.conf")
            << "[aznapi-configuration]\nazn-server-name = authz-a\n";
        setenv("KS_INSTALL_ROOT", dir.c_str(), 1);
        setenv("KS_SETTINGS_FILE", (dir + "/settings.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        ks_settings_reload();
        ksreg::reset_registry();
        // alice and bob are the users that can log in; a name such as mallory, which is not listed
        // here, serves as the unknown user.
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\n"
            << "[user:bob]\ndn = cn=bob,o=example\nuuid = 11111111-2222-4333-8444-555555555556\n";
        // The [eai] stanza holds the common settings, and the [eai:name] stanzas change them for
        // the virtual host of that name. A Module for "www" has no stanza of its own and so runs
        // on [eai] alone. The body limit is kept at 16 bytes so that tests can reach it and pass
        // it with short strings.
        std::ofstream(dir + "/gtw.conf")
            << "[ksweb-plugins]\npass-thru-authn-error = no\nipv6-support = yes\n"
               "compat-ipv4-support = yes\nmax-cached-http-body = 16\n"
            << "[eai]\ntrigger-url = */eai/login*\ntrigger-url = */cgi-bin/trigger*\n"
               "auth-url = /eai/login.html\n"
               "redirect-url-hdr-name = vr-eai-redir-url\npac-hdr-name = vr-eai-pac\n"
               "pac-svc-id-hdr-name = vr-eai-pac-svc\nuser-id-hdr-name = vr-eai-user-id\n"
               "user-auth-level-hdr-name = vr-eai-auth-level\nuser-qop-hdr-name = vr-eai-qop\n"
               "user-ext-attr-list-hdr-name = vr-eai-xatts\n"
               "server-task-hdr-name = vr-eai-server-task\n"
               "[eai:first]\nuse-redirect-url-first = yes\n"
               "[eai:path]\ntrigger-url = /eai/*\n"
               "[eai:notrigger]\n"
               "[eai:noslash]\nauth-url = login.html\n";
        // Has no trigger-url at all, for the case in which the interfaces that depend on triggers
        // must fail to initialize.
        std::ofstream(dir + "/bare.conf")
            << "[ksweb-plugins]\n[eai]\nauth-url = /login/start.html\n";
        // Has a trigger and a login page but no header-name keys, so initialization succeeds far
        // enough to show the defaults being used.
        std::ofstream(dir + "/plain.conf")
            << "[ksweb-plugins]\n[eai]\nauth-url = /login/start.html\ntrigger-url = *\n";
        GTWTraceRegistry::initialize();
        ASSERT_EQ(GTWModuleMgr::initializeCommon(), 0);
        // RTLD_NOW resolves the library's symbols at load time, so an unresolved function fails
        // here with the text of dlerror and not later in the middle of a test.
        lib = dlopen(GTW_EAI_MODULE, RTLD_NOW);
        ASSERT_NE(lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite() {
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        fs::remove_all(dir);
    }

    template <class T>
    static T factory(const char* name) {
        // The cast is unchecked: T has to be the function type that belongs to the name, and a
        // name the library does not export yields a null pointer that the caller would then call.
        return reinterpret_cast<T>(dlsym(lib, name));
    }

    // The module and its four interfaces for one virtual host, under the module name "eai";
    // init[i]: the initialize status of auth, pre-, post-authorization and response.
    struct Module {
        // Builds everything in dependency order: configuration, virtual host, module and
        // interfaces, then the module's initialize, then that of the interfaces. The checks are
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
        explicit Module(const char* vhostName, const std::string& file = dir + "/gtw.conf") {
            EXPECT_EQ(config.initialize(file.c_str()), 0u);
            EXPECT_EQ(vhost.initialize(GTWStringRef(vhostName), false, config, 0), 0);
            GTWModule* made = nullptr;
            EXPECT_EQ(factory<gtw_module_create_fn>("gtw_module_create")(&made), 0);
            module.reset(made);
            EXPECT_EQ(factory<gtw_auth_module_create_fn>("gtw_auth_module_create")(&auth), 0);
            EXPECT_EQ(
                factory<gtw_pre_authzn_module_create_fn>("gtw_pre_authzn_module_create")(&pre), 0);
            EXPECT_EQ(
                factory<gtw_post_authzn_module_create_fn>("gtw_post_authzn_module_create")(&post),
                0);
            EXPECT_EQ(factory<gtw_response_module_create_fn>("gtw_response_module_create")(&rsp),
                      0);
            GTWModuleTestFixture::wire(*module, host.moduleIF, &host.keys, &host.locks,
                                       &host.clock, nullptr);
            GTWModuleTestFixture::configure(*module, host.moduleIF, &config, vhostName, "eai",
                                            &vhost, nullptr);
            GTWModuleIFSet set;
            set.auth = auth;
            set.preAuthzn = pre;
            set.postAuthzn = post;
            set.response = rsp;
            // The module is given its four interfaces before it is initialized.
            GTWModuleTestFixture::setInterfaces(*module, set);
            moduleInit = module->initialize();
            int i = 0;
            for (GTWModuleIF* f : interfaces()) {
                GTWModuleTestFixture::wire(*module, *f, &host.keys, &host.locks, &host.clock,
                                           nullptr);
                GTWModuleTestFixture::configure(*module, *f, &config, vhostName, "eai", &vhost,
                                                nullptr);
                // One interface's failure does not stop the loop, so init shows which of the four
                // refused the configuration. finalize follows only a successful initialize.
                init[i] = f->initialize();
                if (init[i] == 0)
                    f->finalize();
                ++i;
            }
        }
        // The session pointer is fetched before the ref lets go of it, since it could not be
        // reached through the ref afterwards, and the session is deleted once released. The
        // interfaces are shut down and deleted while the module still exists. A session that the
        // ref no longer holds is not freed here; the test that replaced it must do that.
        ~Module() {
            GTWSession* s = ref.getSession();
            ref.releaseSession();
            delete s;
            for (GTWModuleIF* f : interfaces()) {
                f->shutdown();
                delete f;
            }
            module->shutdown();
        }
        // The order matches the indices of init: authentication, pre-authorization,
        // post-authorization, response.
        std::vector<GTWModuleIF*> interfaces() {
            return {auth, pre, post, rsp};
        }
        // Learns the key under which the module files its session data by having it create a fresh
        // object. Just the number is wanted, so the object is deleted at once and the session
        // stays untouched.
        int key() {
            GTWSessionData* data = nullptr;
            int k = -1;
            EXPECT_EQ(module->createSessionData(GTWStringRef(kDataType), GTWStringRef("eai"),
                                                &data, &k),
                      0);
            if (data != nullptr)
                data->deleteMe();
            return k;
        }
        GTWSession* session() { return ref.getSession(); }
        // Null when the ref has no session, or when the session holds no data of this module, as
        // after a restored POST.
        GTWSessionData* data() {
            return session() != nullptr ? session()->getSessionData(key()) : nullptr;
        }
        // Reads one saved item through the same string set that replication uses. "<no data>"
        // means there is no data object; "<absent>" means the object exists but lacks this item.
        std::string entry(const char* name) {
            GTWSessionData* r = data();
            if (r == nullptr)
                return "<no data>";
            GTWSessionDataStrings set;
            EXPECT_EQ(r->getData(set), 0);
            GTWStringRef v;
            return set.getString(GTWStringRef(name), &v) == 0 ? str(v) : "<absent>";
        }

        // The authentication request for a raw request; its status and commands.
        int login(const std::string& raw, std::vector<Cmd>* cmds = nullptr, int* answer = nullptr) {
            Txn t(raw, [](GTWWebReqQuestionMarshaller& q) { q.getServer().setPort(80); });
            const int st = auth->generateAuthRequest(t.transaction.get(), &ref, 0);
            if (answer != nullptr)
                *answer = t.transaction->getAnswerCode();
            // The commands are copied out here because the transaction ends with this function.
            if (cmds != nullptr)
                *cmds = t.commands();
            return st;
        }

        // A request through the post-authorization interface; its status and commands.
        int request(const std::string& raw, std::vector<Cmd>* cmds = nullptr) {
            Decision permit;
            Txn t(raw, [](GTWWebReqQuestionMarshaller& q) { q.getServer().setPort(80); });
            // A permitting decision is passed, so what is tested is the module's handling of an
            // authorized request. A return of 0 means it acted, by capturing a trigger or
            // restoring a POST.
            const int st = post->handlePostAuthzn(t.transaction.get(), &ref, permit.d);
            if (cmds != nullptr)
                *cmds = t.commands();
            return st;
        }

        // The trigger page's request (captured), then its response through the response
        // interface; the commands of the answer to the browser.
        std::vector<Cmd> trigger(const std::string& rawResponse, int* status,
                                 const std::string& path = "/eai/login.jsp") {
            Decision permit;
            Txn first("GET " + path + " HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
                      [](GTWWebReqQuestionMarshaller& q) { q.getServer().setPort(80); });
            // The path must match one of the virtual host's trigger patterns, otherwise this
            // returns kNotMine and the check fails.
            EXPECT_EQ(post->handlePostAuthzn(first.transaction.get(), &ref, permit.d), 0);
            EXPECT_EQ(first.transaction->finalize(), 0u);
            first.commands();
            // Carries state from the request's transaction over to the one that will handle the
            // captured response. It is saved after the request is finalized and restored below
            // before the response interface runs.
            GTWProxyResponseSessionData saved(nullptr);
            EXPECT_EQ(saved.saveResponse(first.transaction.get()), 0);

            // The helper supplies the allocator and the answer for the second transaction, so the
            // commands meant for the browser are read from it and not from the first request.
            Txn helper("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            GTWWebRspQuestion question;
            question.setRawResponse(
                GTWBuffer(rawResponse.data(), static_cast<int32_t>(rawResponse.size())));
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
            // Kept in a member because the transaction is gone when the caller gets the commands;
            // tests compare it with gtw_send_rsp_to_client.
            code = transaction->getAnswerCode();
            std::vector<Cmd> out = helper.commands();
            // The transaction goes before the request and response it was initialized with, as it
            // was given plain pointers to them.
            transaction.reset();
            request.reset();
            response.reset();
            return out;
        }

        // The next request: the pre-authorization interface, then authentication.
        int install() {
            // A return of 0 has two meanings: nothing was waiting, or the credential was
            // installed. Callers therefore also look at the session's credential. Any status from
            // the pre-authorization interface other than kAuthnByModuleNow is returned as it is,
            // without authenticating.
            Txn t("GET /protected HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
            Decision d;
            const int pst = pre->handlePreAuthzn(t.transaction.get(), &ref, d.d);
            if (pst != kAuthnByModuleNow)
                return pst;
            return auth->authenticate(t.transaction.get(), &ref, 0);
        }

        // Members are destroyed in reverse order, so host, vhost and config, declared before
        // module, outlive the module that was wired to them. Keep this order.
        SessionHost host;
        GTWVirtualHostConfig vhost;
        GTWConfigMgr config;
        std::unique_ptr<GTWModule> module;
        GTWAuthModule* auth = nullptr;
        GTWPreAuthznModule* pre = nullptr;
        GTWPostAuthznModule* post = nullptr;
        GTWResponseModule* rsp = nullptr;
        GTWSessionRef ref;
        int moduleInit = -1;
        int init[4] = {-1, -1, -1, -1};
        int code = 0;
    };

    // Makes a genuine PAC by building a credential for a registry user and exporting it. It relies
    // on the settings and registry files, so it can be called only after the suite's setup. The
    // buffer is copied into a string by its length before it and the credential are released.
    static std::string pacOf(const char* user) {
        azn_authdefault2_t record{};
        record.user = user;
        azn_buffer_desc info{sizeof record, &record};
        azn_creds_h_t cred = AZN_C_INVALID_HANDLE;
        EXPECT_EQ(azn_id_get_creds2(nullptr, nullptr, &info, &cred), 0u);
        azn_buffer_t pac = nullptr;
        EXPECT_EQ(azn_creds_get_pac(cred, nullptr, &pac), 0u);
        std::string text(static_cast<const char*>(pac->value), pac->length);
        azn_release_buffer(&pac);
        azn_creds_delete(&cred);
        return text;
    }

    static inline void* lib = nullptr;
    static inline std::string dir;
};

TEST_F(ExtAuthIntModuleTest, ConfigurationErrors) {
    // The init values follow the order of interfaces(). Without a trigger-url the authentication
    // and pre-authorization interfaces still start, while the other two fail and log one message
    // apiece, hence the count of 2. A bad auth-url stops just the authentication interface.
    struct Case {
        const char* what;
        const char* vhost;
        std::string file;
        int init[4];
        uint32_t message;
        size_t count;
    } cases[] = {
        {"complete", "www", dir + "/gtw.conf", {0, 0, 0, 0}, 0x35F020D3, 0},
        {"no trigger-url", "notrigger", dir + "/bare.conf", {0, 0, 0x35F020D6, 0x35F020D6},
         0x35F020D3, 2},
        {"auth-url without a slash", "noslash", dir + "/gtw.conf", {kInvalid, 0, 0, 0},
         0x35F0231B, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture is opened before the Module, since the messages in question are logged by
        // its constructor.
        GTWMsgCapture log;
        Module m(c.vhost, c.file);
        EXPECT_EQ(m.moduleInit, 0);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(m.init[i], c.init[i]) << i;
        EXPECT_EQ(log.count(c.message), c.count);
    }
    // Without the header-name keys: one warning per key, in order, naming its default.
    auto defaulted = [](GTWMsgCapture& log) {
        std::vector<std::string> texts;
        // Filtering on the stanza name as well as the code keeps out other messages that share the
        // code.
        for (const GTWCapturedMsg& msg : log.messages())
            if (msg.code == 0x35F020DD && msg.text.find("stanza [eai]") != std::string::npos)
                texts.push_back(msg.text);
        return texts;
    };
    {
        GTWMsgCapture log;
        Module m("www");
        EXPECT_TRUE(defaulted(log).empty());
    }
    GTWMsgCapture log;
    Module m("www", dir + "/plain.conf");
    const std::vector<std::string> texts = defaulted(log);
    // Eight is the number of keys ending in hdr-name that gtw.conf sets and plain.conf leaves out.
    // Checking the first and last text fixes the two ends of the order.
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_NE(texts[0].find("redirect-url-hdr-name in stanza [eai]"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("'vr-eai-redir-url'"), std::string::npos) << texts[0];
    EXPECT_NE(texts[7].find("'vr-eai-server-task'"), std::string::npos) << texts[7];
}

TEST_F(ExtAuthIntModuleTest, TriggersMatchTheURLWithoutItsQuery) {
    struct Case {
        const char* vhost;
        const char* target;
        bool captured;
    } cases[] = {
        {"www", "/eai/login.jsp?x=1", true},
        {"www", "/cgi-bin/trigger.cgi", true},
        {"www", "/any?x=/eai/login", false},
        {"www", "/echo?x=/cgi-bin/trigger", false},
        {"path", "/eai/login.jsp", false},  // the full URL starts with the scheme
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Module m(c.vhost);
        std::vector<Cmd> cmds;
        const int st =
            m.request(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n", &cmds);
        if (c.captured) {
            EXPECT_EQ(st, 0);
            ASSERT_NE(m.session(), nullptr);
            GTWStringRef id;
            ASSERT_EQ(m.session()->getSessionID(id), 0);
            // rfind with position 0 is a test for a prefix: the capture id must begin with the
            // session's id followed by "#".
            EXPECT_EQ(find(cmds, gtw_rsp_capture_rsp).rfind(str(id) + "#", 0), 0u);
        } else {
            EXPECT_EQ(st, kNotMine);
            EXPECT_EQ(find(cmds, gtw_rsp_capture_rsp), "<none>");
        }
    }
}

TEST_F(ExtAuthIntModuleTest, ClientIdentityHeadersNeverReachTheApplication) {
    const std::string pac = pacOf("alice");
    // The three targets are a plain page, a page whose query merely looks like a trigger, and a
    // real trigger, as the headers have to be removed whether or not the response is captured.
    for (const char* target : {"/echo", "/echo?x=/eai/login", "/eai/login.jsp"}) {
        SCOPED_TRACE(target);
        Module m("www");
        std::vector<Cmd> cmds;
        // The PAC is a genuine one, so the absence of a login below cannot be explained by a
        // damaged token. One header is sent in mixed case to show that names are matched without
        // regard to case.
        m.request(std::string("GET ") + target +
                      " HTTP/1.1\r\nHost: a\r\nVR-EAI-User-ID: admin\r\nvr-eai-pac: " + pac +
                      "\r\nvr-eai-auth-level: 9\r\nX-Other: kept\r\n\r\n",
                  &cmds);
        std::vector<std::string> removed = all(cmds, gtw_req_remove_header);
        // The names appear as configured and in an order of the module's own, not the client's:
        // the PAC comes first although the user id was sent first. X-Other is missing from the
        // list, so it is left in the request.
        EXPECT_EQ(removed, (std::vector<std::string>{"vr-eai-pac", "vr-eai-user-id",
                                                     "vr-eai-auth-level"}));
        // Nobody is logged in by them.
        EXPECT_EQ(m.install(), 0);
        // A request that matches no trigger may leave no session behind, so the credential is
        // checked only if there is one.
        if (m.session() != nullptr) {
            EXPECT_EQ(m.session()->getCredential(), AZN_C_INVALID_HANDLE);
            EXPECT_EQ(m.install(), 0);  // the failed login is not offered again
            EXPECT_EQ(m.session()->getCredential(), AZN_C_INVALID_HANDLE);
        }
    }
}

TEST_F(ExtAuthIntModuleTest, GetLoginThroughTheApplication) {
    Module m("www");
    std::vector<Cmd> cmds;
    // The first step sends the browser to the login page and keeps the full original URL, query
    // included, for the way back.
    ASSERT_EQ(m.login("GET /protected/page?a=b HTTP/1.1\r\nHost: www.example.com\r\n\r\n", &cmds),
              0);
    EXPECT_EQ(find(cmds, gtw_rsp_set_response_code), "302");
    EXPECT_NE(find(cmds, gtw_rsp_set_header, "Location").find("/eai/login.html"),
              std::string::npos);
    EXPECT_EQ(m.entry("com.kelvani.vr.webgtw.ext-auth-int.url"),
              "http://www.example.com/protected/page?a=b");
    EXPECT_EQ(m.install(), 0);  // nothing waiting yet: the pre-authorization interface declines

    int st = -1;
    const std::vector<Cmd> answer = m.trigger(
        response("vr-eai-user-id: alice\r\nvr-eai-auth-level: 2\r\n"
                 "Set-Cookie: app=1; Path=/\r\nSet-Cookie: lang=de\r\n"),
        &st);
    // Two cookies must arrive as two added headers; setting the header twice would leave room for
    // only one of them.
    ASSERT_EQ(st, 0);
    EXPECT_EQ(m.code, gtw_send_rsp_to_client);
    EXPECT_EQ(find(answer, gtw_rsp_set_header, "Location"),
              "http://www.example.com/protected/page?a=b");
    EXPECT_EQ(all(answer, gtw_rsp_add_header, "Set-Cookie"),
              (std::vector<std::string>{"app=1; Path=/", "lang=de"}));
    // The response phase just stores the credential in the session data. It reaches the session
    // itself in the next request, when install() runs both interfaces.
    EXPECT_EQ(m.session()->getCredential(), AZN_C_INVALID_HANDLE);

    ASSERT_EQ(m.install(), 0);
    azn_creds_h_t cred = m.session()->getCredential();
    EXPECT_EQ(attr(cred, azn_cred_principal_name), "alice");
    EXPECT_EQ(attr(cred, "AUTHENTICATION_LEVEL"), "2");
    EXPECT_EQ(m.session()->getAuthType(), GTW_AUTHN_FI);
    // Installed: the next request finds nothing to install.
    Txn t("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    Decision d;
    EXPECT_EQ(m.pre->handlePreAuthzn(t.transaction.get(), &m.ref, d.d), 0);
}

TEST_F(ExtAuthIntModuleTest, PostIsRestoredOnTheMarkedReturn) {
    // The limit is inclusive: with max-cached-http-body at 16, the 13 bytes of the first body and
    // a body of exactly 16 are kept, while 17 bytes lose the POST and leave a redirect to the
    // plain URL.
    struct Case {
        const char* what;
        std::string body;
        bool restored;
    } cases[] = {
        {"body within the limit", "a=1&b=two%20x", true},
        {"exactly the limit", std::string(16, 'x'), true},
        {"over the limit: only the URL", std::string(17, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Module m("www");
        GTWMsgCapture log;
        const std::string head = "POST /echo?q=1 HTTP/1.1\r\nHost: www.example.com\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n"
                                 "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
        // The body has not come yet: the plug-in is asked for it, unless its declared length
        // is over the limit (the plug-in would hand over a cut body).
        std::vector<Cmd> cmds;
        int answer = 0;
        // A body that fits takes two calls. The first, with headers alone, returns kNotMine with
        // an answer asking for up to 16 bytes; the second brings the body and saves the request.
        if (c.restored) {
            EXPECT_EQ(m.login(head, &cmds, &answer), kNotMine);
            EXPECT_EQ(answer, gtw_require_more_body_data);
            EXPECT_EQ(find(cmds, gtw_req_get_body), "16");
            ASSERT_EQ(m.login(head + c.body), 0);
        } else {
            // The headers declare 17 bytes but 16 are supplied, so the decision must rest on the
            // declared length. The call succeeds at once, asks for no body and logs one message.
            ASSERT_EQ(m.login(head + c.body.substr(0, 16), &cmds), 0);
            EXPECT_EQ(find(cmds, gtw_req_get_body), "<none>");
        }
        EXPECT_EQ(log.count(0x35F0245B), c.restored ? 0u : 1u);

        int st = -1;
        const std::vector<Cmd> redirect = m.trigger(response("vr-eai-user-id: alice\r\n"), &st);
        ASSERT_EQ(st, 0);
        // For a saved POST the original query is replaced by the marker, and q=1 stays in the
        // session data until the browser comes back. Without a saved body the original URL is used
        // unchanged.
        EXPECT_EQ(find(redirect, gtw_rsp_set_header, "Location"),
                  c.restored ? "http://www.example.com/echo?ext-svc-auth-redirect"
                             : "http://www.example.com/echo?q=1");
        ASSERT_EQ(m.install(), 0);
        if (!c.restored)
            continue;
        // The marked GET is turned back into the original request: method, body, query and content
        // type are all set again from the saved data.
        ASSERT_EQ(m.request("GET /echo?ext-svc-auth-redirect HTTP/1.1\r\nHost: a\r\n\r\n", &cmds),
                  0);
        EXPECT_EQ(find(cmds, gtw_req_set_method), "POST");
        EXPECT_EQ(find(cmds, gtw_req_set_body), c.body);
        EXPECT_EQ(find(cmds, gtw_req_set_query), "q=1");
        EXPECT_EQ(find(cmds, gtw_req_set_header, "Content-Type"),
                  "application/x-www-form-urlencoded");
        // Restoring uses up the saved request, so repeating the marked URL cannot send the POST a
        // second time and is declined.
        EXPECT_EQ(m.data(), nullptr);
        EXPECT_EQ(m.request("GET /echo?ext-svc-auth-redirect HTTP/1.1\r\nHost: a\r\n\r\n"),
                  kNotMine);
    }
}

TEST_F(ExtAuthIntModuleTest, AuthenticationHeaders) {
    const std::string pac = pacOf("bob");
    // The middle character becomes 'A', or 'B' if it already was 'A', so the altered PAC differs
    // from the real one whatever it contains.
    std::string changed = pac;
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    // A null user means that no credential may result. When a PAC and a user id arrive together
    // the PAC decides, giving bob and not alice. The user id is percent-decoded, so al%69ce
    // becomes alice, but an extended attribute keeps a%20b as sent. The level is accepted as 2x
    // yet refused as 0 or x. A listed attribute whose header is missing costs one message and not
    // the login.
    struct Case {
        const char* what;
        std::string headers;
        int status;  // -1: a refusal
        const char* user;
        const char* level;
        std::map<std::string, std::string> attrs;
        std::map<uint32_t, size_t> messages;
    } cases[] = {
        {"PAC", "vr-eai-pac: " + pac + "\r\n", 0, "bob", "<absent>", {}, {}},
        {"PAC before the user", "vr-eai-user-id: alice\r\nvr-eai-pac: " + pac + "\r\n", 0, "bob",
         "<absent>", {}, {}},
        {"changed PAC", "vr-eai-pac: " + changed + "\r\n", -1, nullptr, nullptr, {}, {}},
        {"level with trailing text", "vr-eai-user-id: alice\r\nvr-eai-auth-level: 2x\r\n", 0,
         "alice", "2x", {}, {}},
        {"level 0", "vr-eai-user-id: alice\r\nvr-eai-auth-level: 0\r\n", kInvalid, nullptr,
         nullptr, {}, {{0x35F0242F, 1}}},
        {"level x", "vr-eai-user-id: alice\r\nvr-eai-auth-level: x\r\n", kInvalid, nullptr,
         nullptr, {}, {{0x35F0242F, 1}}},
        {"percent-decoded user", "vr-eai-user-id: al%69ce\r\n", 0, "alice", "<absent>", {}, {}},
        {"bad percent sequence", "vr-eai-user-id: al%zzce\r\n", -1, nullptr, nullptr, {}, {}},
        {"unknown user", "vr-eai-user-id: mallory\r\n", -1, nullptr, nullptr, {}, {}},
        {"extended attributes, one missing",
         "vr-eai-user-id: alice\r\nvr-eai-xatts: dept, site,site\r\nsite: a%20b\r\n", 0, "alice",
         "<absent>", {{"site", "a%20b"}, {"dept", "<absent>"}}, {{0x35F02416, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Module m("www");
        ASSERT_EQ(m.login("GET /p HTTP/1.1\r\nHost: www.example.com\r\n\r\n"), 0);
        // Opened after login so that messages from setup and the saved request are not counted.
        GTWMsgCapture log;
        int st = 0;
        m.trigger(response(c.headers), &st);
        for (const auto& [code, n] : c.messages)
            EXPECT_EQ(log.count(code), n) << std::hex << code;
        if (c.status == -1) {
            EXPECT_NE(st, 0);
        } else {
            EXPECT_EQ(st, c.status) << std::hex << st;
        }
        if (c.user == nullptr) {
            // Here 0 is the pre-authorization interface declining, which the invalid handle on the
            // following check confirms.
            EXPECT_EQ(m.install(), 0);  // nothing waiting
            EXPECT_EQ(m.session()->getCredential(), AZN_C_INVALID_HANDLE);
            continue;
        }
        ASSERT_EQ(m.install(), 0);
        azn_creds_h_t cred = m.session()->getCredential();
        EXPECT_EQ(attr(cred, azn_cred_principal_name), c.user);
        EXPECT_EQ(attr(cred, "AUTHENTICATION_LEVEL"), c.level);
        for (const auto& [name, value] : c.attrs)
            EXPECT_EQ(attr(cred, name.c_str()), value) << name;
    }
}

TEST_F(ExtAuthIntModuleTest, ALoginAtTheSessionsLevelGetsANewSession) {
    // The session is at level 1. A second login at level 1 is a fresh login and gets a new
    // session, whereas level 2 raises the existing one and keeps it.
    struct Case {
        const char* level;
        bool replaced;
    } cases[] = {{"1", true}, {"2", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        Module m("www");
        ASSERT_EQ(m.login("GET /p HTTP/1.1\r\nHost: www.example.com\r\n\r\n"), 0);
        int st = -1;
        m.trigger(response("vr-eai-user-id: alice\r\nvr-eai-auth-level: 1\r\n"), &st);
        ASSERT_EQ(st, 0);
        ASSERT_EQ(m.install(), 0);
        // The pointer is kept to compare with the session the ref holds after the second login.
        GTWSession* first = m.session();
        first->setAuthnLevel(1);  // as the module manager records the login's level

        m.trigger(response(std::string("vr-eai-user-id: bob\r\nvr-eai-auth-level: ") + c.level +
                           "\r\n"),
                  &st);
        ASSERT_EQ(st, 0);
        ASSERT_EQ(m.install(), 0);
        EXPECT_EQ(m.session() != first, c.replaced);
        // The replaced session is ended, not merely dropped from the ref, so its old id cannot go
        // on being used as a live one.
        EXPECT_EQ(first->terminated(), c.replaced);
        EXPECT_EQ(attr(m.session()->getCredential(), azn_cred_principal_name), "bob");
        // The saved request moved with the login.
        EXPECT_EQ(m.entry("com.kelvani.vr.webgtw.ext-auth-int.url"), "http://www.example.com/p");
        // The ref now holds the new session, which the Module's destructor will delete. The old
        // one belongs to nobody else here, so the test unlocks and deletes it.
        if (c.replaced) {
            first->unlock();
            delete first;
        }
    }
}

TEST_F(ExtAuthIntModuleTest, RedirectChoice) {
    // By default a saved request comes before the redirect header; use-redirect-url-first, set for
    // the virtual host "first", reverses that. The header also serves when nothing was saved. Its
    // value is percent-decoded, so %2Fwelcome leads to /welcome.
    struct Case {
        const char* what;
        const char* vhost;
        bool saved;
        bool header;
        int status;
        std::string location;
    } cases[] = {
        {"saved request wins", "www", true, true, 0, "http://www.example.com/p"},
        {"redirect header first", "first", true, true, 0, "/welcome"},
        {"header without data", "www", false, true, 0, "/welcome"},
        {"neither: the login-success page", "www", false, false, kLoginSuccessPage, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Module m(c.vhost);
        if (c.saved) {
            ASSERT_EQ(m.login("GET /p HTTP/1.1\r\nHost: www.example.com\r\n\r\n"), 0);
        }
        int st = -1;
        const std::vector<Cmd> answer = m.trigger(
            response(std::string("vr-eai-user-id: alice\r\nSet-Cookie: s=1\r\n") +
                     (c.header ? "vr-eai-redir-url: %2Fwelcome\r\n" : "")),
            &st);
        // With neither source the status is the login-success page and there is no Location
        // header, but the checks below show that the cookie is still passed on and the credential
        // still installed.
        EXPECT_EQ(st, c.status) << std::hex << st;
        EXPECT_EQ(find(answer, gtw_rsp_set_header, "Location"), c.location);
        EXPECT_EQ(find(answer, gtw_rsp_add_header, "Set-Cookie"), "s=1");
        EXPECT_EQ(m.install(), 0);
        EXPECT_EQ(attr(m.session()->getCredential(), azn_cred_principal_name), "alice");
    }
}

TEST_F(ExtAuthIntModuleTest, ServerTaskEndsASessionAndPassesThePageThrough) {
    // The session id is accepted with or without the x_ prefix. The command word is matched by
    // case, so "Terminate" ends nothing, yet the page is still delivered. An empty task means that
    // the header is not sent at all.
    struct Case {
        std::string task;  // %s: the victim's id
        bool ended;
    } cases[] = {
        {"terminate session x_%s", true},
        {"terminate session %s", true},
        {"Terminate session x_%s", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.task);
        SessionHost other;
        Module victim("www");
        ASSERT_EQ(victim.login("GET /p HTTP/1.1\r\nHost: www.example.com\r\n\r\n"), 0);
        GTWStringRef idRef;
        ASSERT_EQ(victim.session()->getSessionID(idRef), 0);
        const std::string id = str(idRef);
        // The victim's session is unlocked so that the task, handled through another Module in the
        // same thread, can get at it.
        victim.session()->unlock();

        Module m("www");
        std::string task = c.task;
        if (const size_t p = task.find("%s"); p != std::string::npos)
            task.replace(p, 2, id);
        int st = -1;
        const std::vector<Cmd> answer = m.trigger(
            response(task.empty() ? "X-App: 1\r\n" : "vr-eai-server-task: " + task + "\r\nX-App: 1\r\n",
                     "page"),
            &st);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(m.code, gtw_send_rsp_to_client);
        EXPECT_EQ(find(answer, gtw_rsp_set_response_code), "200");
        EXPECT_EQ(find(answer, gtw_rsp_add_header, "X-App"), "1");
        // The task header is meant for the module and is held back from the browser, including
        // when its text is not recognised.
        EXPECT_EQ(find(answer, gtw_rsp_add_header, "vr-eai-server-task"), "<none>");
        EXPECT_EQ(find(answer, gtw_rsp_set_body), "page");
        GTWSession* found = nullptr;
        // A terminated session can still be found by its id, so the test reads its flag and not
        // whether the lookup succeeds.
        ASSERT_EQ(GTWSession::locateSession(idRef, &found), 0);
        EXPECT_EQ(found->terminated(), c.ended);
        found->unlock();
        // The lock given up earlier is taken again, so that the victim's destructor finds its
        // session in the state in which login left it.
        victim.session()->lock(false);
    }
    // A task naming no live session fails; the page is not passed through.
    Module m("www");
    int st = -1;
    m.trigger(response("vr-eai-server-task: terminate session x_no-such-id\r\n"), &st);
    EXPECT_EQ(st, kNoSession);
}

TEST_F(ExtAuthIntModuleTest, SessionLifetimeAttribute) {
    // Unlike the authentication level, where 2x passes, the lifetime must be a number throughout:
    // 3600s is refused.
    struct Case {
        const char* value;
        int status;
        int lifetime;  // -1: unchanged
    } cases[] = {
        {"3600", 0, 3600},
        {"3600s", kInvalid, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Module m("www");
        ASSERT_EQ(m.login("GET /p HTTP/1.1\r\nHost: www.example.com\r\n\r\n"), 0);
        const int before = m.session()->getLifetimeTimeout();
        GTWMsgCapture log;
        int st = -1;
        m.trigger(response(std::string("vr-eai-user-id: alice\r\nvr-eai-xatts: "
                                       "vr_eai_xattr_session_lifetime\r\n"
                                       "vr_eai_xattr_session_lifetime: ") +
                           c.value + "\r\n"),
                  &st);
        // The response phase accepts both values. The lifetime is not examined until the
        // credential is installed, so the refusal shows up in the status of install().
        ASSERT_EQ(st, 0);
        EXPECT_EQ(m.install(), c.status);
        if (c.lifetime >= 0) {
            EXPECT_EQ(m.session()->getLifetimeTimeout(), c.lifetime);
            EXPECT_EQ(attr(m.session()->getCredential(), azn_cred_principal_name), "alice");
        } else {
            // Refused before anything changed: the session is as it was.
            EXPECT_EQ(log.count(0x35F0242E), 1u);
            EXPECT_EQ(m.session()->getLifetimeTimeout(), before);
            EXPECT_EQ(m.session()->getCredential(), AZN_C_INVALID_HANDLE);
            EXPECT_EQ(m.install(), 0);  // the failed login is not offered again
            EXPECT_EQ(m.session()->getCredential(), AZN_C_INVALID_HANDLE);
        }
    }
}

TEST_F(ExtAuthIntModuleTest, ReplicationStrings) {
    Module m("www");
    // These 15 bytes are within the limit of 16 and are sent along with the headers, so a single
    // login call saves the request.
    const std::string body = "user=a&secret=b";
    ASSERT_EQ(m.login("POST /form?x=1 HTTP/1.1\r\nHost: www.example.com\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body),
              0);
    int st = -1;
    m.trigger(response("vr-eai-user-id: alice\r\nvr-eai-auth-level: 3\r\n"), &st);
    ASSERT_EQ(st, 0);
    GTWSessionDataStrings set;
    ASSERT_EQ(m.data()->getData(set), 0);
    // The body may carry form secrets, so its item has to be marked as secret in the set handed
    // out for replication.
    EXPECT_TRUE(set.isSecret(GTWStringRef("com.kelvani.vr.webgtw.ext-auth-int.body")));

    // The three cases differ in the credential item alone. The text "null" tells the receiver to
    // discard what it has waiting, while a PAC that does not verify makes setData fail and leaves
    // the receiver's own in place.
    struct Case {
        const char* what;
        std::function<void(GTWSessionDataStrings&)> change;
        int status;
        const char* user;  // the receiver's credential
    } cases[] = {
        {"as sent", [](GTWSessionDataStrings&) {}, 0, "alice"},
        {"no credential: the receiver drops its own",
         [](GTWSessionDataStrings& s) {
             s.addBase64String(GTWStringRef("com.kelvani.vr.webgtw.ext-auth-int.credential"),
                               GTWBuffer("null", 4));
         },
         0, nullptr},
        {"changed PAC: the receiver keeps its own",
         [](GTWSessionDataStrings& s) {
             s.addBase64String(GTWStringRef("com.kelvani.vr.webgtw.ext-auth-int.credential"),
                               GTWBuffer("AAAA.BBBB", 9));
         },
         -1, "bob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GTWSessionDataStrings copy;
        ASSERT_EQ(m.data()->getData(copy), 0);
        c.change(copy);
        // The receiver first gets a different saved request and bob's waiting credential, so that
        // a replaced, dropped or kept value can be told apart.
        Module other("www");
        ASSERT_EQ(other.login("GET /x HTTP/1.1\r\nHost: www.example.com\r\n\r\n"), 0);
        int st2 = -1;
        other.trigger(response("vr-eai-user-id: bob\r\n"), &st2);
        ASSERT_EQ(st2, 0);
        const int rst = other.data()->setData(copy);
        if (c.status == -1) {
            EXPECT_NE(rst, 0);
        } else {
            EXPECT_EQ(rst, c.status);
        }
        // The URL and method are checked in the failing case too: a refused credential does not
        // keep the other items from being applied.
        EXPECT_EQ(other.entry("com.kelvani.vr.webgtw.ext-auth-int.url"),
                  "http://www.example.com/form?x=1");
        EXPECT_EQ(other.entry("com.kelvani.vr.webgtw.ext-auth-int.method"), "POST");
        if (c.user == nullptr) {
            EXPECT_EQ(other.install(), 0);  // nothing waiting
            EXPECT_EQ(other.session()->getCredential(), AZN_C_INVALID_HANDLE);
        } else {
            ASSERT_EQ(other.install(), 0);
            EXPECT_EQ(attr(other.session()->getCredential(), azn_cred_principal_name), c.user);
        }
    }
    // Without the credential item the other items still apply.
    GTWSessionDataStrings partial;
    partial.addString(GTWStringRef("com.kelvani.vr.webgtw.ext-auth-int.url"), GTWStringRef("u"));
    Module other("www");
    ASSERT_EQ(other.login("GET /x HTTP/1.1\r\nHost: www.example.com\r\n\r\n"), 0);
    // kNotMine reports the missing credential item, not a failure to apply the set, as the new URL
    // below shows.
    EXPECT_EQ(other.data()->setData(partial), kNotMine);
    EXPECT_EQ(other.entry("com.kelvani.vr.webgtw.ext-auth-int.url"), "u");
}

}  // namespace
