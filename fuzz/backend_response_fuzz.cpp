// Arbitrary back-end response heads (status line, Set-Cookie, Location, WWW-Authenticate, ...)
// through a web-server junction: the server's accounted exchange reads the head with the
// back-end parser and judges its status code by the response-code rules, then
// processServerResponse takes the answer (the 401 decision with one resend, cookies into the
// browser's form, the stateful cookie, Location and Refresh remapping over a URL map), and the
// writer writes the head the browser would get. Input: two selector bytes, then the head (its
// first byte picks the stream's block size). The first selector picks the junction (Basic
// authorization mode, client-mapped, path in cookie names, stateful, point, a back-end host
// with or without a dot), the second the domain-cookie settings, a resend, a stateful server
// change and the request path. Checked: no cookie named like the proxy's session cookies
// reaches the browser.
#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "fuzz/fuzz_temp.h"
#include "fuzz/vxdaemon_http/fuzz_stream.h"
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction_table.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/request_info.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

// The head of the current input, read by the server's exchange.
const uint8_t* g_head = nullptr;
size_t g_headSize = 0;

// A server whose exchange reads the current input as the back end's answer.
class ScriptedServer : public JunctionServer {
  public:
    explicit ScriptedServer(const JunctionServerRecord& r)
        : JunctionServer(r), m_type(r.type), m_host(r.host != nullptr ? r.host : "") {}
    uint32_t getType() const override { return m_type; }
    const char* getHostName() const override { return m_host.c_str(); }
    const char* getVirtualHostName(const HTTPRequest*) const override { return m_host.c_str(); }
    const char* getCookieHostName() const override { return m_host.c_str(); }
    void getScheme(const char** scheme, uint16_t* port) const override {
        *scheme = "http";
        *port = 80;
    }
    uint32_t fillRecord(JunctionServerRecord*) override { return 0; }
    uint32_t doSendRequest(HTTPRequest*, HTTPResponse* response) override {
        FuzzStream in(g_head, g_headSize);
        HTTPParser parser(8192);
        uint32_t status = parser.parseResponse(&in.stream, response, 0);
        // The body would come from the connection; this one ends with the input.
        response->clearMessageBody();
        return status;
    }

  private:
    uint32_t m_type;
    std::string m_host;
};

class ScriptedJunction : public ThirdPartyJunction {
  public:
    explicit ScriptedJunction(const char* point) : ThirdPartyJunction(point) {}
    uint32_t getJunctionType() const override { return JCT_TYPE_TCP; }
    uint32_t getProtocols() const override { return JCT_PROTO_HTTP; }
    JunctionServer* createServer(const JunctionServerRecord& r) override {
        return new ScriptedServer(r);
    }
};

const char* const kHosts[] = {"app.b.c", "backend"};
const uint32_t kModes[] = {1, 2, 4, 4};

struct World {
    CompoundJunctionFactory factory;
    JunctionTable* table = nullptr;
    URLMap* map = nullptr;
    std::map<uint32_t, std::unique_ptr<ScriptedJunction>> junctions;  // by selector
};

World& world() {
    static World* w = [] {
        auto* made = new World;
        static const std::string dir = fuzz_temp_dir("backend_response_fuzz_");
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.server_web_host_name = const_cast<char*>("proxy.example");
        vx_cfg.session_ssl_session_cookie_name = const_cast<char*>("KS-SSL-ID");
        vx_cfg.session_tcp_session_cookie_name = const_cast<char*>("KS-TCP-ID");
        vx_derived.ssl_session_cookie_name2 = const_cast<char*>("KS-SSL-ID_2");
        vx_derived.tcp_session_cookie_name2 = const_cast<char*>("KS-TCP-ID_2");
        vx_cfg.junction_response_code_rules = const_cast<char*>("-5?? +[1-4]?? -*");
        vx_cfg.junction_basicauth_dummy_passwd = const_cast<char*>("dummy");
        vx_cfg.server_allow_unauth_ba_supply = 1;
        // The URL map knows the back ends under the same points, so that a Location naming
        // one is remapped.
        made->factory.addFactory(new TestJunctionFactory({JCT_TYPE_TCP}));
        jct_set_factory(&made->factory);
        std::string db = std::string(dir) + "/jct";
        if (mkdir(db.c_str(), 0700) != 0) {
            abort();
        }
        made->table = new JunctionTable(db.c_str(), false);
        made->table->loadFromDatabase(nullptr);
        for (const char* point : {"/shop", "/other"}) {
            JunctionDefinition d;
            test_definition(&d, point, JCT_TYPE_TCP);
            free(d.remote.servers[0].host);
            d.remote.servers[0].host = xstrdup("app.b.c");
            Junction* j = nullptr;
            if (d.createJunction(&j) != 0 || made->table->addJunction(j) != 0) {
                abort();
            }
        }
        made->map = new URLMap(made->table);
        return made;
    }();
    return *w;
}

ScriptedJunction* junctionFor(World& w, uint8_t selector, bool validate, bool allow) {
    const uint32_t key = selector | (validate ? 0x100u : 0) | (allow ? 0x200u : 0);
    auto found = w.junctions.find(key);
    if (found != w.junctions.end()) {
        return found->second.get();
    }
    uint32_t flags = kModes[selector & 3];
    flags |= (selector & 0x04) != 0 ? JCT_SCRIPTCOOKIE : 0;
    flags |= (selector & 0x08) != 0 ? JCT_COOKIENAMEINCLUDEPATH : 0;
    flags |= (selector & 0x10) != 0 ? JCT_STATEFUL : 0;
    const char* point = (selector & 0x20) != 0 ? "/" : "/shop";
    vx_cfg.junction_validate_backend_domain_cookies = validate ? 1 : 0;
    vx_cfg.junction_allow_backend_domain_cookies = allow ? 1 : 0;
    JunctionDefinition d;
    test_definition(&d, point, JCT_TYPE_TCP, flags);
    free(d.remote.servers[0].host);
    d.remote.servers[0].host = xstrdup(kHosts[(selector >> 6) & 1]);
    auto j = std::make_unique<ScriptedJunction>(point);
    if (j->configure(d) != 0) {
        abort();
    }
    return w.junctions.emplace(key, std::move(j)).first->second.get();
}

bool isSessionName(const char* name) {
    for (const char* own : {"KS-ID", "KS-SSL-ID", "KS-TCP-ID"}) {
        if (strcasecmp(name, own) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    World& w = world();
    const uint8_t selector = data[0];
    const uint8_t settings = data[1];
    g_head = data + 2;
    g_headSize = size - 2;
    ScriptedJunction* j = junctionFor(w, selector, (settings & 1) != 0, (settings & 2) != 0);
    vx_cfg.junction_mangle_domain_cookies = (settings & 4) != 0 ? 1 : 0;

    h_s_t context;
    std::memset(&context, 0, sizeof context);
    client_ident_init_http(&context.client_ident, 80, "192.0.2.7", 0);
    HTTPRequest request;
    request.setMethod("GET");
    request.setHTTPVersion("HTTP/1.1");
    request.getUrl().set((settings & 0x20) != 0 ? "/shop/a/b/c.html?q=1" : "/shop/");
    request.getHeaders().put(HTTP_HDR_HOST, "proxy.example");

    HTTPRequest serverRequest;
    HTTPResponse clientResponse;
    JunctionServer* preferred = nullptr;
    RequestInfo* made = nullptr;
    if (j->buildServerRequest(&context, &request, &serverRequest, &preferred, &made,
                              &clientResponse) != 0) {
        delete made;
        client_ident_cleanup(&context.client_ident);
        return 0;
    }
    std::unique_ptr<RequestInfo> info(made);
    info->newStatefulServer = (settings & 8) != 0 ? 1 : 0;
    if (info->newStatefulServer != 0) {
        info->oldCookieName = "KS_STATEFUL_old";
        info->oldCookieValue = j->getCookiePoint();
    }
    JunctionServer* server = j->getServers().get(0);
    bool resend = (settings & 0x10) != 0;
    HTTPResponse response;
    uint32_t status = server->JunctionServer::sendRequest(&serverRequest, &response);
    if (status == 0) {
        status = j->processServerResponse(&context, nullptr, info.get(), server, &request,
                                          &serverRequest, &response, &resend);
        if (status == 0 && resend) {
            // The forwarding loop's one resend: the same answer again.
            HTTPResponse second;
            if (server->JunctionServer::sendRequest(&serverRequest, &second) == 0) {
                j->processServerResponse(&context, nullptr, info.get(), server, &request,
                                         &serverRequest, &second, &resend);
                response.copyFrom(&second, HTTPMessage::copyShareBody);
            }
        }
        CookieSetIterator it(&response.getCookies());
        while (it.moveNext() != 0) {
            if (isSessionName(it.getCurrent()->name.c_str())) {
                abort();
            }
        }
        BufferStream out;
        HTTPWriter writer;
        writer.writeResponseHead(&response, &out);
    }
    client_ident_cleanup(&context.client_ident);
    return 0;
}
