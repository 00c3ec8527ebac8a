// Fixtures of the whole-request tests, the request benchmark and the request fuzz target:
// a sample policy and registry, audit sinks, the plug-in root with the built-in error page,
// and a server of one configuration: its host list (initialised and finalised) and the
// question handler over it, with the scripted module library for modules.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/proxy/handlers/proxy_request_handler.h"
#include "webplugin/proxy/module/mgr/module_mgr.h"
#include "webplugin/proxy/vhost/virtual_host_list.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace gtw_request_test {

namespace fs = std::filesystem;
using gtw_web_test::Cmd;

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" in "ba" gives "baa" and looks on from position 3. The pattern must
// not be empty, since an empty one matches at every position.
inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// A file that cannot be opened reads as an empty string, so a test cannot tell a missing audit log
// from an empty one by this result.
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// GET asks for r (see kPerms). The acl web gives r to Alice alone, while private gives it to
// nobody, her included; stepup and qop carry a pop but no acl line of their own.
const char kPolicy[] =
    "[acl:root]\nany-other = T\nunauthenticated = T\n"
    "[acl:web]\nuser:Alice = Tr\nany-other = T\nunauthenticated = T\n"
    "[acl:private]\nany-other = T\nunauthenticated = T\n"
    "[acl:open]\nany-other = Trm\nunauthenticated = Trm\n"
    "[pop:level2]\nauth-level = 2\n"
    "[pop:privacy]\nqop = privacy\n"
    "[pop:warn]\nwarning-mode = yes\n"
    "[object:/]\nacl = root\n"
    "[object:/KSWebGTW/www1]\nacl = web\n"
    "[object:/KSWebGTW/www1/private]\nacl = private\n"
    "[object:/KSWebGTW/www1/stepup]\npop = level2\n"
    "[object:/KSWebGTW/www1/qop]\npop = privacy\n"
    "[object:/KSWebGTW/www1/warn]\nacl = private\npop = warn\n"
    "[object:/Permission-Configuration]\nacl = open\n";

// These lines have no stanza header: Server puts them right behind "[ksweb-plugins]".
const char kGeneral[] =
    "pass-thru-authn-error = no\nsend-p3p-header = no\nipv6-support = yes\n"
    "compat-ipv4-support = no\nlate-lockout-notification = no\n"
    "terminate-on-reauth-lockout = yes\nmax-cached-http-body = 3000\n";

// The two marks between @ signs are no paths yet; the Server constructor replaces them with the
// module directories before the file is written.
const char kModules[] =
    "[modules]\ns1 = gtw-scripted-module\n"
    "[common-modules]\nauthentication = s1\nsession = s1\npre-authzn = s1\npost-authzn = s1\n"
    "transaction = s1\n"
    "[module-mgr]\npath = @SCRIPTDIR@, @UNAUTHDIR@\n"
    "[sessions]\nmax-entries = 100\ntimeout = 3600\ninactive-timeout = 600\n";

// A method without a line of its own, such as PUT, falls to the default line and needs m, which in
// kPolicy is granted by the acl open alone.
const char kPerms[] = "[http-method-perms]\n<default> = m\nGET = r\nHEAD = r\nPOST = r\n";

// The process set-up: registry, sample policy, audit sinks, the plug-in root with the
// built-in error page, the authorization API and the module framework.
struct Env {
    // The order counts: the files and environment variables come first, then ks_settings_reload,
    // then the components that are to find them.
    void SetUp() {
        // mkdtemp writes the final name into its argument, so the template is a local array and
        // not a literal.
        char tmpl[] = "/tmp/gtw_request_XXXXXX";
        dir = mkdtemp(tmpl);
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before anything below reads it.
        std::ofstream(dir / "registry.conf")
            << "[user:Alice]\ndn = cn=alice,o=example\n"
               "uuid = 11111111-2222-4333-8444-555555555555\n"
               "[user:Bob]\ndn = cn=bob,o=example\n"
               "uuid = 11111111-2222-4333-8444-666666666666\n";
        std::ofstream(dir / "policy.conf") << kPolicy;
        setenv("KS_KSIRA_REGISTRY_FILE", (dir / "registry.conf").c_str(), 1);
        setenv("KS_KSAUTHZN_POLICY_FILE", (dir / "policy.conf").c_str(), 1);
        setenv("KS_AUDIT_SINKS_GTW_WWW1_ACCESS_SUCCESSFUL", (dir / "success.log").c_str(), 1);
        setenv("KS_AUDIT_SINKS_GTW_WWW1_ACCESS_UNSUCCESSFUL", (dir / "failure.log").c_str(), 1);
        // The plug-in root with the built-in error page.
        const fs::path html = dir / "nls" / "html";
        fs::create_directories(html);
        fs::copy(fs::path(GTW_SOURCE_DIR) / "data" / "html" / "C", html / "C",
                 fs::copy_options::recursive);
        // fs::copy creates the target directory itself but not its parents, so html/en has to
        // exist before utf-8 is copied into it.
        fs::create_directories(html / "en");
        fs::copy(html / "C" / "utf-8", html / "en" / "utf-8", fs::copy_options::recursive);
        setenv(ks_settings_env_name("registry", std::string(GTW_PLUGIN_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               dir.c_str(), 1);
        setenv("LC_ALL", "en_US.UTF-8", 1);
        ks_settings_reload();
        gtwmsg_init("gtw_proxy_request_handler_test", 0);
        azn_initialize(AZN_C_INVALID_HANDLE, nullptr);
        GTWTraceRegistry::initialize();
        GTWModuleMgr::initializeCommon();
        GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
    }
    // The components go down in the reverse order of SetUp, and the directory with their policy,
    // pages and logs goes last.
    void TearDown() {
        GTWWebTransAnswerMarshaller::shutdownMemMgr();
        GTWModuleMgr::shutdownCommon();
        GTWTraceRegistry::shutdown();
        azn_shutdown();
        fs::remove_all(dir);
    }
    fs::path dir;
};

// A configuration, its host list (initialised and finalised) and the handler over it.
struct Server {
    // The extra text replaces kPerms, so a test that passes its own must repeat the method
    // permissions it needs. It lands behind the "[sessions]" lines and so has to open with a
    // stanza header. Results are stored, not checked: a test looks at the status members itself.
    explicit Server(const std::string& hosts, const std::string& extra = kPerms) {
        char tmpl[] = "/tmp/gtw_request_conf_XXXXXX";
        dir = mkdtemp(tmpl);
        std::string text = "[ksweb-plugins]\n" + std::string(kGeneral) + hosts + kModules + extra +
                           "[error-pages]\ndefault = errorpage.html\n";
        text = replaceAll(text, "@SCRIPTDIR@", GTW_SCRIPTED_MODULE_DIR);
        text = replaceAll(text, "@UNAUTHDIR@", GTW_UNAUTH_MODULE_DIR);
        std::ofstream(dir / "kswebgtw.conf") << text;
        configStatus = config.initialize((dir / "kswebgtw.conf").c_str());
        status = list.initialize(config);
        // When the list does not initialise, finalizeStatus keeps its -1.
        if (status == 0)
            finalizeStatus = list.finalize();
        handlerStatus = handler.initialize(4, &list, nullptr, new GTWWebReqQuestionFactory);
    }
    ~Server() { fs::remove_all(dir); }

    struct Answer {
        uint32_t status;
        int code;
        std::vector<Cmd> commands;
        std::string find(int id) const {
            for (const Cmd& c : commands)
                if (c.id == id)
                    return c.a;
            return "<none>";
        }
        // The value of the last command of the id ("<none>" without one): a later response
        // code overrides an earlier one where the plug-in applies the answer.
        std::string last(int id) const {
            std::string value = "<none>";
            for (const Cmd& c : commands)
                if (c.id == id)
                    value = c.a;
            return value;
        }
        // The page the answer sends: its body pieces in order.
        std::string body() const {
            std::string out;
            for (const Cmd& c : commands)
                if (c.id == gtw_rsp_set_body)
                    out += c.a;
            return out;
        }
    };
    // The caller's setup runs after the port is set, so it can override port 80. If the handler
    // hands out no message, code stays -1 and commands stays empty. The commands are read out
    // before deleteMe gives the answer back.
    Answer ask(const std::string& raw, const gtw_web_test::Txn::Setup& setup = {}) {
        GTWMsgTestArea questionArea(1 << 16);
        GTWMsgTestArea answerArea(1 << 16);
        GTWWebReqQuestionUnmarshaller question;
        std::string uri, query;
        // The plug-in always sends the server's port: pages need it for the request's URL.
        auto withPort = [&](GTWWebReqQuestionMarshaller& q) {
            q.getServer().setPort(80);
            if (setup)
                setup(q);
        };
        gtw_web_test::buildQuestion(raw, withPort, questionArea, question, &uri, &query);
        GTWProxyIFMessage* out = nullptr;
        Answer a{handler.handleRequest(question, &out, answerArea.writer), -1, {}};
        if (out != nullptr) {
            auto* answer = static_cast<GTWWebTransAnswerMarshaller*>(out);
            a.commands = gtw_web_test::answerCommands(answer, answerArea, &a.code);
            answer->deleteMe();
        }
        return a;
    }

    fs::path dir;
    // The declaration order matters: members are destroyed in reverse, so the handler goes before
    // the list it points to, and the list before the configuration it was built from.
    GTWConfigMgr config;
    GTWVirtualHostList list;
    GTWProxyRequestHandler handler;
    uint32_t configStatus = 0;
    uint32_t handlerStatus = 0;
    int status = -1;
    int finalizeStatus = -1;
};

// The first two lines carry on the "[ksweb-plugins]" stanza, so they must stay ahead of the host
// stanzas.
const char kHosts[] =
    "virtual-host = www1\nunprotected-virtual-host = open\n"
    "[www1]\nid = site1\nprotocols = both\n[open]\nid = site2\nprotocols = both\n";

// A null user leaves the X-Test-User header out. The last CRLF is the empty line that ends the
// headers, so a body can be appended to the result.
inline std::string request(const char* method, const char* uri, const char* user) {
    std::string r = std::string(method) + " " + uri + " HTTP/1.1\r\nHost: www.example.com\r\n";
    if (user != nullptr)
        r += std::string("X-Test-User: ") + user + "\r\n";
    return r + "\r\n";
}

}  // namespace gtw_request_test
