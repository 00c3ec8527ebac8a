// A whole client request through the authorization's readers of request data: the texts that
// dynamic URLs match (decoded URI and form body) and the map itself, the decision information
// (method, URI, header, cookie, form and JSON fields of the body), and the rules-data
// containers of a denial (header, query and form arguments, the whole body), whose values are
// escaped or, in the unquoted mode, checked as XML. The first byte picks the settings.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/azn/dynurl.h"
#include "reverseproxy/daemon/azn/rules_data.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/decision_info.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

char kKeys[][16] = {"m", "u", "h", "c", "p", "j", "s", "ip"};
char kValues[][24] = {"method", "uri", "header:x-h", "cookie:c1", "post-data:user",
                      "post-data:/\"a\"/1", "scheme", "client_ip"};
config_stanza_entry kInfo[8];
std::string g_map;

bool setup() {
    for (int i = 0; i < 8; ++i) {
        kInfo[i] = {kKeys[i], kValues[i], static_cast<uint32_t>(strlen(kKeys[i])),
                    static_cast<uint32_t>(strlen(kValues[i]))};
    }
    vx_cfg.azn_decision_info = {nullptr, 8, kInfo, kInfo + 8};
    vx_cfg.server_request_body_max_read = 4096;
    if (vxadi_load() != 0) {
        abort();
    }
    char path[] = "/tmp/vxdaemon_azn_request_fuzz_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        close(fd);
        g_map = path;
        std::ofstream(g_map) << "/run /app/run?id=*\n/form /app?a=*\n/any *.cgi\n/set /[a-c]?/x\n";
        vx_cfg.server_dynurl_map = g_map.data();
        dynurl_init();
        unlink(path);
    }
    vxaznrule_set_dynadi(true);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    vx_cfg.server_azn_rule_allow_unquoted_xml = flags & 1;
    vx_cfg.server_azn_rule_allow_malformed_args = (flags >> 1) & 1;
    vx_cfg.server_azn_rule_allow_large_posts = (flags >> 2) & 1;
    vx_cfg.server_dynurl_allow_large_posts = (flags >> 3) & 1;
    vx_cfg.server_suppress_dynurl_parsing_of_posts = (flags >> 4) & 1;
    vx_cfg.server_request_body_max_read = (flags & 0x20) != 0 ? 16 : 4096;

    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    BufferedDuplexStream stream(new ScriptStream(text, (flags >> 6) + 1), true);
    HTTPRequest request;
    HTTPParser parser(1 << 16);
    if (parser.parseRequest(&stream, &request, 0) != 0) {
        return 0;
    }
    h_s_t ctx{};
    client_ident_init_http(&ctx.client_ident, 80, "10.0.0.1", 0);

    char* match = nullptr;
    char* post = nullptr;
    uint32_t length = 0;
    unsigned long st = 0;
    prepareForDynurl(&ctx, nullptr, &request, &match, &post, &length, &st);
    if (st == 0) {
        char* object = nullptr;
        if (dynurl_map(request.getMethod().c_str(), match, post, length, &object, &st) &&
            (object == nullptr || object[0] != '/')) {
            __builtin_trap();
        }
        free(object);
    }
    free(match);
    free(post);

    azn_attrlist_h_t app = AZN_C_INVALID_HANDLE;
    vxaznrule_add_target_url(&ctx.client_ident, &request, &app, &st);
    vxadi_add_request_attributes(&request, &ctx, &app);
    azn_attrlist_h_t perm = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&perm);
    for (const char* c : {"VRVX_hd_x", "VRVX_qs_a", "VRVX_pb_a", "VRVX_pb_*", "VRVX_qs_"}) {
        azn_attrlist_add_entry(perm, azn_perminfo_rules_adi_request, c);
    }
    vxaznrule_add_rules_data(&ctx, &request, perm, &app, &st);
    azn_attrlist_delete(&perm);
    azn_attrlist_delete(&app);

    // A header value as a container: escaped, or in the unquoted mode kept only whole.
    if (const char* x = request.getHeaders().get("x")) {
        const std::string out = vxaznrule_entry_text("VRVX_hd_x", x, strlen(x));
        if (out != x && out.rfind("<VRVX_hd_x>", 0) != 0) {
            __builtin_trap();
        }
        if (out == x && (vx_cfg.server_azn_rule_allow_unquoted_xml == 0 || x[0] != '<')) {
            __builtin_trap();
        }
    }
    client_ident_cleanup(&ctx.client_ident);
    halloc_free_all(&ctx);
    return 0;
}
