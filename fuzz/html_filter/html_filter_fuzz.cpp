// The HTML rewriting filters fed arbitrary bodies in arbitrary pieces, in both variants, over a
// junction table of the test kind and its URL map. The input is "<flags><cut><body>": flags
// bit 0 the advanced filter, bit 1 script filtering, bit 2 the identity check, bit 3
// rewrite-absolute-with-absolute, bit 4 CDATA in scripts, bits 5-7 the junction the page came
// through; cut seeds the piece sizes (0: one write). The identity check runs the page through
// the root junction with an empty URL map and preserve-base-href and disable-IZ13881 on:
// nothing may change.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_temp.h"
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/html/html_filter.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "webruntime/webcore/config_item.h"

namespace {

// Builds one set of junctions and filter settings per process, then sends each body through an
// HTML filter whose output lands in a string. For each input the entry point resets the global
// switches, picks a junction, chains the filter in front of the capturing sink, passes the
// response header, writes the body in pieces and closes the pipe. Only an identity run compares
// output with input; the others look for crashes. Settings and junctions outlive each run, so the
// per-input switches must be assigned every time.
char kWebHost[] = "proxy.example";

// A stanza as the configuration loader delivers it, kept for the process's life.
std::vector<config_stanza_entry> g_stanzas[4];
// Picks the next of the four slots. world() makes exactly four calls, one per slot; a fifth would
// append to slot 0 and could move entries that an earlier result still points to.
size_t g_stanzaCount = 0;

config_stanza_entries stanza(std::vector<std::pair<const char*, const char*>> items) {
    std::vector<config_stanza_entry>* entries = &g_stanzas[g_stanzaCount++ % 4];
    for (auto& [k, v] : items) {
        // Only the pointers are stored, so the strings must live as long as the settings; the
        // callers pass literals. The lengths leave out the terminating NUL.
        entries->push_back(config_stanza_entry{const_cast<char*>(k), const_cast<char*>(v),
                                               static_cast<uint32_t>(strlen(k)),
                                               static_cast<uint32_t>(strlen(v))});
    }
    config_stanza_entries t{};
    t.count = static_cast<uint32_t>(entries->size());
    // The pointers are taken after the last push_back, because growth may move the vector's
    // storage. end is one past the last entry.
    t.entries = entries->data();
    t.end = entries->data() + entries->size();
    return t;
}

// The address of factory is handed to jct_set_factory, so the object must stay where it is;
// world() allocates it once and never frees it. map is null until the first input without the
// identity check, and again after each identity run.
struct World {
    CompoundJunctionFactory factory;
    JunctionTable* table = nullptr;
    URLMap* map = nullptr;
    std::vector<Junction*> junctions;  // held for the process's life; [0] is "/"
};

// Creates a junction from the test definition and enters it in the table. Any failure aborts,
// because the entry point relies on the full set.
void add(World& w, const char* point, const char* host, uint32_t port, uint32_t type,
         uint32_t flags = 0) {
    JunctionDefinition d;
    test_definition(&d, point, type, flags);
    // A local junction has no server to name, so host and port are ignored for it.
    if (type != JCT_TYPE_LOCAL) {
        // The host is heap memory owned by the definition, so the old string is freed and replaced
        // by another heap copy, not by the caller's literal.
        free(d.remote.servers[0].host);
        d.remote.servers[0].host = xstrdup(host);
        d.remote.servers[0].port = port;
    }
    Junction* j = nullptr;
    if (d.createJunction(&j) != 0 || w.table->addJunction(j) != 0) {
        abort();
    }
}

// The static pointer is initialized by the lambda on the first call only; later calls return the
// same World.
World& world() {
    static World* w = [] {
        auto* made = new World;
        static const std::string dir = fuzz_temp_dir("html_filter_fuzz_");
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
        vx_cfg.filter_url = stanza({{"a", "href"}, {"img", "src"}, {"base", "href"},
                                    {"form", "action"}, {"script", "src"},
                                    {"param", "<name=movie>value"}});
        vx_cfg.filter_events = stanza({{"a", "onclick"}, {"body", "onload"}});
        vx_cfg.filter_schemes = stanza({{"scheme", "ftp"}, {"scheme", "mailto:"}});
        vx_cfg.filter_content_types = stanza({{"type", "text/html"}, {"type", "text/xml"}});
        // Called after the filter lists above are filled in, so that it starts with them in place.
        url_filter_init();
        made->factory.addFactory(new TestJunctionFactory({1, 2, 3, 4, 5, 6}));
        // The factory is registered before the table is loaded and before add() creates the first
        // junction.
        jct_set_factory(&made->factory);
        std::string db = std::string(dir) + "/jct";
        if (mkdir(db.c_str(), 0700) != 0) {
            abort();
        }
        made->table = new JunctionTable(db.c_str(), false);
        made->table->loadFromDatabase(nullptr);
        add(*made, "/", "", 0, JCT_TYPE_LOCAL);
        add(*made, "/a", "srv", 80, JCT_TYPE_TCP, JCT_SCRIPTCOOKIE);
        add(*made, "/s", "secure", 443, JCT_TYPE_SSL, JCT_SCRIPTCOOKIE | JCT_SCRIPTCOOKIEHEAD);
        add(*made, "/t", "tp", 8080, JCT_TYPE_TCP, JCT_TRANSPARENTPATH);
        add(*made, "/m", "both", 81, JCT_TYPE_MUTUAL);
        // The order fixes the index the input selects by: 0 is "/", 1 "/a", 2 "/s", 3 "/t", 4
        // "/m". The root must stay first, since identity runs use index 0.
        for (const char* p : {"/", "/a", "/s", "/t", "/m"}) {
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

// End of the chain: appends each piece to the string passed as context and reports all of it
// consumed, so the filter never meets a partial write.
uint32_t capture(void* ctx, filter_pipe*, const char* data, uint64_t length,
                 uint64_t* consumed, uint32_t* status) {
    static_cast<std::string*>(ctx)->append(data, length);
    *consumed = length;
    *status = 0;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    World& w = world();
    const uint8_t flags = data[0];
    uint32_t cut = data[1];
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    const bool advanced = (flags & 1) != 0;
    const bool identity = (flags & 4) != 0;
    // Bit 5 serves twice, here and as the low bit of the junction number. Number 1 reaches "/a"
    // with the setting on, and 6 reaches it with the setting off, since 6 % 5 = 1.
    vx_cfg.server_preserve_base_href = identity ? 1 : (flags >> 5) & 1;
    vx_cfg.server_disable_iz13881 = identity ? 1 : 0;
    vx_cfg.script_filtering_rewrite_absolute_with_absolute = identity ? 0 : (flags >> 3) & 1;
    vx_cfg.script_filtering_support_cdata_in_scripts = (flags >> 4) & 1;
    // Three bits give 0 to 7 for five junctions, so 5, 6 and 7 wrap round to "/", "/a" and "/s".
    Junction* junction = w.junctions[identity ? 0 : (flags >> 5) % w.junctions.size()];
    // An identity run must not find a map left by earlier input, so it is deleted and the pointer
    // cleared. Other runs build one when there is none and otherwise keep using the same map.
    if (identity) {
        delete w.map;
        w.map = nullptr;
    } else if (w.map == nullptr) {
        w.map = new URLMap(w.table);
    }

    std::string out;
    filter_pipe sink{};
    // out is the context that capture casts back to std::string, so it must outlive both pipes.
    filter_pipe_init(&sink, nullptr, &out, nullptr, capture, nullptr);
    filter_pipe html{};
    uint32_t st = 0;
    (advanced ? html2_filter_init : html_filter_init)(&html, &sink, (flags & 2) != 0, junction,
                                                      "https", "proxy.example:8443", &st);
    HTTPResponse response;
    response.setStatusCode(200);
    // One of the types listed in filter_content_types, so the body counts as a page to be
    // filtered.
    response.getHeaders().put("content-type", "text/html");
    if (filter_pipe_header(&html, &response, nullptr) != 0) {
        abort();
    }
    size_t i = 0;
    while (i < body.size()) {
        size_t n = body.size() - i;
        // Each piece is 1 to 97 bytes, cut short at the end of the body. A cut of 1 becomes
        // 1103527590; shifted right by 16 that is 16838, and 16838 % 97 = 57, so the first piece
        // has 58 bytes. The sizes depend only on the input, so a failure can be repeated. Should
        // the state ever reach 0, the rest goes out in one write.
        if (cut != 0) {
            cut = cut * 1103515245u + 12345u;
            n = std::min<size_t>(n, 1 + (cut >> 16) % 97);
        }
        filter_pipe_write(&html, body.data() + i, n, &st);
        i += n;
    }
    uint32_t closeStatus = 0;
    // Closing comes before the comparison, so text held back until the end of the page is counted
    // in the output.
    filter_pipe_close(&html, 0, &closeStatus);
    if (identity && out != body) {
        fprintf(stderr, "identity broken:\n in: %s\nout: %s\n", body.c_str(), out.c_str());
        abort();
    }
    return 0;
}
