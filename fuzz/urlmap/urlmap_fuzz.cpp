// The URL map fed back-end URLs and client Host headers: urlmap_find_junction,
// urlmap_rewrite_url, URLMap::remapURL and remapLocation, and jct_map_url, over a junction
// table of the test kind with servers on default and other ports, a transparent-path junction
// and the root. The input is "<selector byte><host>\n<url>": the selector's low bits pick the
// operation and the junction the page came through, bit 0x40 HTTPS. A matched length never
// passes the URL's end, and a Location from remapLocation names no other server than the valid
// Host or the web host name.
#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_temp.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/utils/installdir/install_dir.h"

namespace {

// Each run splits its input into a selector, a host and a URL, picks one junction and hands them
// to one mapping routine. The tables behind this are built on the first run and reused by later
// ones, so a run must leave them as it found them. Returned lengths are compared with the URL's
// size and a redirect's server with the accepted names. A broken rule calls abort(), which the
// fuzzer reports as a crash.
char kWebHost[] = "proxy.example";

// The address of factory is handed to jct_set_factory, so a World must not be moved or copied once
// it is set up.
struct World {
    CompoundJunctionFactory factory;
    JunctionTable* table = nullptr;
    URLMap* map = nullptr;
    std::vector<Junction*> junctions;  // held for the process's life
};

// Aborts when a junction cannot be built or added, so a run never starts with a partly filled
// table.
void add(World& w, const char* point, const char* host, uint32_t port, uint32_t type,
         uint32_t flags = 0) {
    JunctionDefinition d;
    test_definition(&d, point, type, flags);
    if (type != JCT_TYPE_LOCAL) {
        // The definition gets its own heap copy of the host in place of the one freed here. A
        // local junction skips this block, so the "" and 0 passed for "/" go unused.
        free(d.remote.servers[0].host);
        d.remote.servers[0].host = xstrdup(host);
        d.remote.servers[0].port = port;
    }
    Junction* j = nullptr;
    if (d.createJunction(&j) != 0 || w.table->addJunction(j) != 0) {
        abort();
    }
}

World& world() {
    static World* w = [] {
        auto* made = new World;
        // The junction database and settings go with the process.
        static const std::string dir = fuzz_temp_dir("urlmap_fuzz_");
        // Static, so the pointer given to vx_set_config_file_path stays valid after this lambda
        // returns.
        static std::string conf;
        conf = std::string(dir) + "/vexgardd.conf";
        FILE* f = fopen(conf.c_str(), "w");
        if (f == nullptr) {
            abort();
        }
        fputs("[junction]\n", f);
        fclose(f);
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.server_web_host_name = kWebHost;
        vx_set_config_file_path(conf.c_str());
        made->factory.addFactory(new TestJunctionFactory({1, 2, 3, 4, 5, 6}));
        jct_set_factory(&made->factory);
        std::string db = std::string(dir) + "/jct";
        // mkdir also fails on an existing directory, so this relies on dir being new for this
        // process.
        if (mkdir(db.c_str(), 0700) != 0) {
            abort();
        }
        made->table = new JunctionTable(db.c_str(), false);
        made->table->loadFromDatabase(nullptr);
        add(*made, "/", "", 0, JCT_TYPE_LOCAL);
        // "/a" and "/b" share one server and port, so host and port alone cannot tell these two
        // junctions apart.
        add(*made, "/a", "srv", 80, JCT_TYPE_TCP);
        add(*made, "/b", "srv", 80, JCT_TYPE_TCP);
        add(*made, "/s", "secure", 443, JCT_TYPE_SSL);
        add(*made, "/t", "tp", 8080, JCT_TYPE_TCP, JCT_TRANSPARENTPATH);
        add(*made, "/m", "both", 81, JCT_TYPE_MUTUAL);
        add(*made, "/v6", "[::1]", 8443, JCT_TYPE_SSL);
        made->map = new URLMap(made->table);
        // The order here gives the indexes the selector picks from; reordering it changes what
        // saved inputs do.
        for (const char* p : {"/", "/a", "/b", "/s", "/t", "/m", "/v6"}) {
            Junction* j = nullptr;
            if (made->table->getJunction(p, &j) != 0) {
                abort();
            }
            made->junctions.push_back(j);
        }
        return made;
    }();
    return *w;
}

// The server a URL names ("" for a path).
std::string authorityOf(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return "";
    }
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/\\?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    World& w = world();
    const uint8_t selector = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nl = rest.find('\n');
    // Without a newline the whole rest is the URL and the host is empty. Only the first newline
    // splits, so later ones stay in the URL.
    std::string host = nl == std::string::npos ? std::string() : rest.substr(0, nl);
    std::string url = nl == std::string::npos ? rest : rest.substr(nl + 1);
    // Selector 0x2B gives 5, "/m", and operation 3. The HTTPS bit takes part in the shift too:
    // 0x6B gives 13 % 7 = 6, "/v6", with the same operation.
    Junction* current = w.junctions[(selector >> 3) % w.junctions.size()];
    switch (selector & 7) {
        case 0: {
            uint32_t matched = 0;
            char* prefix = nullptr;
            if (urlmap_find_junction(current, url.data(), static_cast<uint32_t>(url.size()),
                                     &matched, &prefix) &&
                matched > url.size()) {
                abort();
            }
            // Outside the condition, so a prefix set before a false return is released as well.
            kqfree_internal(prefix);
            break;
        }
        case 1: {
            std::string text = url;
            urlmap_rewrite_url(current, &text);
            break;
        }
        case 2: {
            std::string text = url;
            // c_str() makes the host end at its first NUL byte, while the URL keeps its full
            // length.
            w.map->remapURL(current, host.c_str(), &text);
            break;
        }
        // Both values run the same check but differ in bit 4, so operation 3 uses port 80 and
        // operation 4 port 8443.
        case 3:
        case 4: {
            HTTPRequest request;
            if (request.getUrl().set(host.empty() ? "/a/dir/page.html" : "/a/x.html") != 0) {
                abort();
            }
            // A host with a NUL would be stored cut short, so such input runs without this header.
            if (!host.empty() && host.find('\0') == std::string::npos) {
                request.getHeaders().put("host", host.c_str());
            }
            client_ident_t client{};
            client.type = (selector & 0x40) != 0 ? CLIENT_IDENT_HTTPS : CLIENT_IDENT_HTTP;
            client.web_port = (selector & 4) != 0 ? 8443 : 80;
            std::string text = url;
            if (w.map->remapLocation(&client, &request, current, &text)) {
                const char* sent = request.getHeaders().get("host");
                std::string authority = authorityOf(text);
                // With port 8443 the accepted names are "proxy.example", "proxy.example:8443" and
                // the request's own Host header if it is valid. Only the last is compared without
                // regard to case.
                bool allowed = authority == kWebHost ||
                               authority == std::string(kWebHost) + ":" +
                                                std::to_string(client.web_port) ||
                               (sent != nullptr && isValidHostHeader(sent) &&
                                strcasecmp(authority.c_str(), sent) == 0);
                if (!allowed) {
                    fprintf(stderr, "Location names another server: [%s] (host [%s])\n",
                            text.c_str(), sent != nullptr ? sent : "");
                    abort();
                }
            }
            break;
        }
        // Reached for operations 5, 6 and 7. The scheme comes from the whole selector byte, so
        // higher bits vary it too: 5 takes index 2, while 13, also operation 5, takes index 1.
        default: {
            static const int kSchemes[] = {98, 99, -1};
            char* replacement = nullptr;
            uint32_t replaced = 0;
            if (jct_map_url(current, url.data(), static_cast<uint32_t>(url.size()),
                            kSchemes[selector % 3], &replacement, &replaced) &&
                replaced > url.size()) {
                abort();
            }
            kqfree_internal(replacement);
            break;
        }
    }
    return 0;
}
