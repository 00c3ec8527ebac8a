#include "reverseproxy/daemon/junctions/local/framework/cgi.h"

#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_msg_body.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/daemon/userinfo/tag_value.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/exec_stream.h"

namespace {

struct CgiType {
    std::string extension;
    std::string interpreter;  // empty: the file runs itself
};

std::vector<CgiType>& cgi_types() {
    static std::vector<CgiType> types{{"exe", ""}};
    return types;
}

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// A client header that could be taken for one of the proxy's own variables.
bool identity_like(const std::string& name) {
    static const char* const kPrefixes[] = {"KQ_USER", "KQ_GROUPS", "KQ_CREDS", "REMOTE_USER",
                                            "REMOTE_ADDR", "AUTHORIZATION", "PROXY_AUTHORIZATION"};
    for (const char* prefix : kPrefixes) {
        if (name.compare(0, strlen(prefix), prefix) == 0) {
            return true;
        }
    }
    // "Proxy:" would become HTTP_PROXY, which programs take as their outgoing proxy.
    return name == "PROXY";
}

// The proxy's own cookies: its session cookies and the junction cookies.
bool proxy_cookie(const char* name) {
    if (strncmp(name, "VRWEBJCT", 8) == 0) {
        return true;
    }
    const char* const own_names[] = {vx_cfg.session_tcp_session_cookie_name,
                                     vx_cfg.session_ssl_session_cookie_name, "KS-ID", "KS-ECC"};
    for (const char* own : own_names) {
        if (own != nullptr && *own != '\0' && strcasecmp(name, own) == 0) {
            return true;
        }
    }
    return false;
}

std::string host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return "localhost";
    }
    return name;
}

// The program's process: when its output is given up (a HEAD, a failure, a client gone) or
// has ended, a program still running is killed, so that no worker waits on it for ever.
class CgiProcess : public ExecStream {
  public:
    ~CgiProcess() override {
        closeStream();
        const pid_t pid = childPid();
        if (pid > 0) {
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == 0) {
                kill(pid, SIGKILL);
            }
        }
    }
};

void add(std::vector<std::string>* env, const char* name, const std::string& value) {
    env->push_back(std::string(name) + "=" + value);
}

}  // namespace

void cgi_init_interpreters() {
    std::vector<CgiType>& types = cgi_types();
    types.clear();
    types.push_back({"exe", ""});
    const config_stanza_entries& stanza = vx_cfg.cgi_types;
    for (const config_stanza_entry* e = stanza.entries; e != nullptr && e != stanza.end; ++e) {
        CgiType type{or_empty(e->name), or_empty(e->value)};
        if (strcasecmp(type.interpreter.c_str(), "cmd") == 0 ||
            strcasecmp(type.interpreter.c_str(), "cmd.exe") == 0) {
            type.interpreter = "/bin/sh";
        }
        types.push_back(type);
    }
}

namespace {

// strcasecmp(name, extension) == 0, with ASCII letters folded here; a byte beyond ASCII
// leaves the comparison to strcasecmp.
bool same_extension(const std::string& name, const char* extension) {
    const char* text = name.c_str();
    for (size_t i = 0;; ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(extension[i]);
        if (a >= 0x80 || b >= 0x80) {
            return strcasecmp(text, extension) == 0;
        }
        const auto fa = static_cast<unsigned char>(a - 'A') < 26 ? a + ('a' - 'A') : a;
        const auto fb = static_cast<unsigned char>(b - 'A') < 26 ? b + ('a' - 'A') : b;
        if (fa != fb) {
            return false;
        }
        if (a == '\0') {
            return true;
        }
    }
}

}  // namespace

bool isCGIType(const char* extension) {
    if (extension == nullptr || *extension == '\0') {
        return false;
    }
    for (const CgiType& type : cgi_types()) {
        if (same_extension(type.extension, extension)) {
            return true;
        }
    }
    return false;
}

bool buildCGICommand(const char* path, const char* extension, std::vector<std::string>* argv) {
    argv->clear();
    if (path == nullptr || extension == nullptr) {
        return false;
    }
    for (const CgiType& type : cgi_types()) {
        if (strcasecmp(type.extension.c_str(), extension) == 0) {
            if (!type.interpreter.empty()) {
                argv->push_back(type.interpreter);
            }
            argv->push_back(path);
            return true;
        }
    }
    return false;
}

uint32_t cgi_build_environment(h_s_t* context, LocalJunction* junction, const FileContext& file,
                               const std::string& scriptName, HTTPRequest* request,
                               std::vector<std::string>* env) {
    (void)file;
    env->clear();
    env->reserve(50);
    HTTPHeaderSet& headers = request->getHeaders();
    if (const char* type = headers.get("content-type")) {
        add(env, "CONTENT_TYPE", type);
    }
    if (!request->isChunked()) {
        uint8_t known = 0;
        uint64_t length = request->getContentLength(known);
        if (headers.get("content-length") != nullptr && known == 0) {
            JCT_LOG(VRW_SVC_ERROR, LOCAL_S_BAD_LENGTH, "");
            return LOCAL_S_BAD_REQUEST;
        }
        add(env, "CONTENT_LENGTH", std::to_string(length));
    }
    const char* webHost = vx_cfg.server_web_host_name;
    if (junction->isVirtualHost()) {
        add(env, "SERVER_NAME", junction->getVirtualHostDomain().empty()
                                    ? junction->getVirtualHost()
                                    : junction->getVirtualHostDomain());
    } else {
        add(env, "SERVER_NAME", webHost != nullptr && *webHost != '\0' ? webHost : host_name());
    }
    add(env, "SERVER_PROTOCOL", request->getHTTPVersion().c_str());
    add(env, "REQUEST_METHOD", request->getMethod().c_str());
    // The program's URL path, as CGI/1.1 has it.
    add(env, "SCRIPT_NAME", scriptName);
    if (request->getUrl().getHasQuery()) {
        add(env, "QUERY_STRING", request->getUrl().getRawQuery().c_str());
    }
    add(env, "SERVER_SOFTWARE", "Vexgard/7.0.0.0 (Build 121024)");
    add(env, "GATEWAY_INTERFACE", "CGI/1.1");
    uint32_t port = 0;
    if (junction->isVirtualHost() && junction->getVirtualHostPort() != 0) {
        port = junction->getVirtualHostPort();
    } else if (context != nullptr) {
        port = static_cast<uint32_t>(context->client_ident.web_port);
    }
    add(env, "SERVER_PORT", std::to_string(port));
    if (const char* exec = getenv("Scrivo_ExecDirectory")) {
        add(env, "Scrivo_ExecDirectory", exec);
    }
    if (const char* config = vx_config_file_path(); config != nullptr && *config != '\0') {
        add(env, "VEXGARD_CONFIG_FILE", config);
    }

    // Identity.
    client_ident_t* id = context != nullptr ? &context->client_ident : nullptr;
    uint32_t st = 0;
    char* userText = id != nullptr ? client_ident_get_user(id, &st) : nullptr;
    char* groupsText = id != nullptr ? client_ident_get_groups_string(id, &st) : nullptr;
    const bool hasUser = userText != nullptr && *userText != '\0';
    const bool hasGroups = groupsText != nullptr && *groupsText != '\0';
    std::string user = hasUser ? userText : "Unauthenticated";
    std::string userUTF8 = user;
    if (hasUser) {
        if (char* encoded = uri_encode_header(userText)) {
            userUTF8 = encoded;
            free(encoded);
        }
    }
    std::string groups = hasGroups ? groupsText : "Unauthenticated";
    std::string groupsUTF8 = groups;
    if (hasGroups) {
        if (char* encoded = uri_encode_header(groupsText)) {
            groupsUTF8 = encoded;
            free(encoded);
        }
    }
    std::string headerGroups = hasGroups ? groups : (hasUser ? "" : "Unauthenticated");
    std::string headerGroupsUTF8 = hasGroups ? groupsUTF8 : (hasUser ? "" : "Unauthenticated");
    free(userText);
    free(groupsText);
    for (const char* name : {"REMOTE_USER", "KQ_USER", "HTTP_KQ_USER"}) {
        add(env, name, user);
    }
    add(env, "KQ_GROUPS", groups);
    add(env, "HTTP_KQ_GROUPS", headerGroups);
    for (const char* name : {"REMOTE_USER_UTF8", "KQ_USER_UTF8", "HTTP_KQ_USER_UTF8"}) {
        add(env, name, userUTF8);
    }
    add(env, "KQ_GROUPS_UTF8", groupsUTF8);
    add(env, "HTTP_KQ_GROUPS_UTF8", headerGroupsUTF8);
    if (id != nullptr) {
        char* ipv4 = nullptr;
        char* ipv6 = nullptr;
        client_ident_get_address(id, &ipv4, &ipv6);
        if (ipv4 != nullptr) {
            add(env, "REMOTE_ADDR", ipv4);
        }
        if (ipv6 != nullptr) {
            add(env, "REMOTE_ADDR6", ipv6);
        }
        free(ipv4);
        free(ipv6);
    }
    std::string creds;
    if (id != nullptr && id->creds != AZN_C_INVALID_HANDLE) {
        azn_buffer_t pac = nullptr;
        if (azn_creds_get_pac(id->creds, nullptr, &pac) == 0 && pac != nullptr) {
            if (pac->value != nullptr) {
                creds = "Version=1, " +
                        std::string(static_cast<const char*>(pac->value), pac->length);
            }
            azn_release_buffer(&pac);
        }
    }
    add(env, "KQ_CREDS", creds);
    add(env, "HTTP_KQ_CREDS", creds);

    const config_stanza_entries& passed = vx_cfg.cgi_environment_variables;
    for (const config_stanza_entry* e = passed.entries; e != nullptr && e != passed.end; ++e) {
        if (e->value == nullptr || *e->value == '\0') {
            continue;
        }
        const char* value = getenv(e->value);
        add(env, e->value, value != nullptr ? value : " ");
    }

    HTTPHeaderSetIterator it(&headers);
    while (it.moveNext() != 0) {
        std::string name = it.getHeaderName().c_str();
        for (char& c : name) {
            c = c == '-' ? '_' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        if (identity_like(name) || name == "COOKIE") {
            continue;
        }
        add(env, ("HTTP_" + name).c_str(), it.getHeaderValue().c_str());
    }
    std::string cookies;
    CookieSetIterator cookie(&request->getCookies());
    while (cookie.moveNext() != 0) {
        const Cookie* c = cookie.getConstCurrent();
        if (proxy_cookie(c->name.c_str())) {
            continue;
        }
        if (!cookies.empty()) {
            cookies += ";";
        }
        cookies += std::string(c->name.c_str()) + "=" + c->value.c_str();
    }
    if (!cookies.empty()) {
        add(env, "HTTP_COOKIE", cookies);
    }
    return 0;
}

uint32_t readCGIResponse(InByteStream* stream, bool owns, HTTPResponse* response, bool nph,
                         uint64_t maxChars) {
    HTTPParser parser(maxChars);
    if (nph) {
        uint32_t status = parser.parseResponse(stream, response, 0);
        if (status == 0) {
            response->setMessageBody(stream, owns ? 1 : 0);
        } else {
            response->clearMessageBody();
        }
        return status;
    }
    uint32_t status = parser.parseHeaderSet(stream, response, 0);
    if (status != 0) {
        return status;
    }
    HTTPHeaderSet& headers = response->getHeaders();
    if (headers.get("content-type") == nullptr) {
        headers.put("content-type", or_empty(vx_cfg.content_mime_types_deftype));
    }
    response->setHTTPVersion("HTTP/1.1");
    if (headers.get("location") != nullptr) {
        response->setStatusCode(302);
        response->setStatusMsg("Found");
    } else {
        response->setStatusCode(200);
        response->setStatusMsg("OK");
    }
    if (const char* value = headers.get("status")) {
        const char* space = strchr(value, ' ');
        if (space == nullptr || space == value || space[1] == '\0') {
            return CGI_S_SCRIPT_FAILED;
        }
        uint32_t code = 0;
        for (const char* p = value; p < space; ++p) {
            if (*p < '0' || *p > '9' || code > 999) {
                return CGI_S_SCRIPT_FAILED;
            }
            code = code * 10 + static_cast<uint32_t>(*p - '0');
        }
        if (code < 100 || code > 999) {
            return CGI_S_SCRIPT_FAILED;
        }
        std::string reason = space + 1;
        response->setStatusCode(code);
        response->setStatusMsg(reason.c_str());
        headers.remove("status");
    }
    response->setMessageBody(stream, owns ? 1 : 0);
    return 0;
}

uint32_t runCGI(bool withBody, h_s_t* context, LocalJunction* junction, const FileContext& file,
                const std::string& scriptName, HTTPRequest* request, HTTPResponse* response) {
    if (vx_cfg.junction_enable_local_junction_scripts == 0) {
        return LOCAL_S_NOT_IMPLEMENTED;
    }
    const bool nph = strncmp(file.getBaseName().getChars(), "nph-", 4) == 0;
    if (context != nullptr) {
        uint32_t status = 0;
        tagvalue_add_headers(context, junction, &request->getHeaders(), &status);
        if (status != 0) {
            return status;
        }
    }
    std::vector<std::string> environment;
    uint32_t status =
        cgi_build_environment(context, junction, file, scriptName, request, &environment);
    if (status != 0) {
        return status;
    }
    std::vector<std::string> args;
    if (!file.getCommand(&args)) {
        return LOCAL_S_NOT_IMPLEMENTED;
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    std::vector<const char*> envp;
    for (const std::string& e : environment) {
        envp.push_back(e.c_str());
    }
    envp.push_back(nullptr);

    auto* child = new (std::nothrow) CgiProcess;
    if (child == nullptr) {
        return LOCAL_S_NO_MEMORY;
    }
    child->setTimeout(vx_cfg.cgi_cgi_timeout > 0 ? static_cast<uint32_t>(vx_cfg.cgi_cgi_timeout)
                                                 : 0);
    status = child->startChild(argv.data(), envp.data(), file.getParentDir().getChars());
    if (status != 0) {
        delete child;
        return status;
    }
    auto* stream = new BufferedDuplexStream(child, 4096, 4096, true);
    // The request body, without any chunk framing, is the program's standard input.
    uint8_t known = 0;
    const bool chunked = request->isChunked();
    if (chunked) {
        // The program reads the body without its chunk framing.
        LocalBodyDecoding decoding(request);
        status = stream->doWrite(&request->getMessageBody(), false);
    } else if (request->getContentLength(known) != 0) {
        status = stream->doWrite(&request->getMessageBody(), false);
    }
    if (status == 0) {
        status = stream->flushOutput();
    }
    if (status == 0) {
        status = stream->closeOutput();
    }
    if (status != 0) {
        delete stream;
        return status;
    }
    int32_t limit = junction->getConfig().getInt(JunctionConfig::MAX_JCT_READ);
    status = readCGIResponse(stream, false, response, nph,
                             limit > 0 ? static_cast<uint64_t>(limit) : 65536);
    if (status != 0 || !withBody) {
        response->clearMessageBody();
        delete stream;
        return status;
    }
    // The response owns the program's output from here; the child is waited for with it.
    response->setMessageBody(stream, 1);
    return 0;
}
