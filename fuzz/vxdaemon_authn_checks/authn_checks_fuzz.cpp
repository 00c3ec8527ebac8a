// A whole client request through the request checks and the credential parsers: the Host,
// user-agent, version and method checks, the Authorization header and its basic and ldappwd
// tokens, the configured authentication header and cookie, the delegation marker, a form body
// and its login fields, the "kq-creds" PAC, and the object name of the path. The input's length
// picks one of four configurations (token or password forms, empty fields allowed or not).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_temp.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"

namespace {

char kAgent[] = "*badbot*";
char* kAgents[] = {kAgent, nullptr};
char kPeer[] = "127.0.0.1";
char* kPeers[] = {kPeer, nullptr};
char kHeaderKey[] = "header";
char kHeaderName[] = "iv-user";
char kCookieKey[] = "cookie";
char kCookieName[] = "LtpaToken";
config_stanza_entry kHeaders[] = {{kHeaderKey, kHeaderName, 6, 7}};
config_stanza_entry kCookies[] = {{kCookieKey, kCookieName, 6, 9}};

// The PAC key file, so that a PAC reaches the MAC check.
bool setup() {
    setenv("KS_KSAUTHZN_PAC_KEY_FILE",
           fuzz_temp_file("vxdaemon_authn_checks_fuzz_",
                          "[pac-keys]\nk1 = "
                          "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n")
               .c_str(),
           1);
    vx_cfg.server_restricted_user_agent = kAgents;
    vx_cfg.server_trusted_delegating_peers = kPeers;
    vx_cfg.auth_headers = {nullptr, 1, kHeaders, kHeaders + 1};
    vx_cfg.auth_cookies = {nullptr, 1, kCookies, kCookies + 1};
    vx_cfg.server_request_body_max_read = 4096;
    return true;
}

void credentials(HTTPRequest* request) {
    const char* token = nullptr;
    uint32_t length = 0;
    uint32_t scheme = 0;
    unsigned long st = 0;
    if (parseAuthorizationHeader(request, &token, &length, &scheme, &st) == 1) {
        // Every scheme's decoder on the token, whatever the header named.
        for (uint32_t s : {scheme, uint32_t{VX_AUTH_SCHEME_BASIC}, uint32_t{VX_AUTH_SCHEME_LDAPPWD}}) {
            char* user = nullptr;
            char* password = nullptr;
            if (decodeAuthorizationCredentials(token, length, s, &user, &password, &st) == 1 &&
                (user == nullptr || password == nullptr || *password == '\0')) {
                __builtin_trap();
            }
            free(user);
            free(password);
        }
    }
    const char* name = nullptr;
    const char* value = nullptr;
    getHTTPAuthHeader(request, &name, &value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    (void)ready;
    vx_cfg.forms_default_login_form_type = const_cast<char*>(size % 2 == 0 ? "token" : "pwd");
    vx_cfg.forms_allow_empty_form_fields = static_cast<int32_t>((size / 2) % 2);

    BufferedDuplexStream stream(
        new ScriptStream(std::string(reinterpret_cast<const char*>(data), size), 4096), true);
    HTTPRequest request;
    HTTPParser parser(8192);
    if (parser.parseRequest(&stream, &request, 0) != 0) {
        return 0;
    }
    h_s_t context;
    memset(&context, 0, sizeof context);
    context.client_ident.peer_address = "127.0.0.1";
    unsigned long st = 0;
    const char* host = request.getHeaders().get("host");
    bool hostValid = isValidHostHeader(host);
    verifyHostHeader(&request, &st);
    // The check and the public Host test agree; a refused Host leaves the request.
    if (host != nullptr && (st != 0) == hostValid) {
        __builtin_trap();
    }
    if (st != 0 && request.getHeaders().get("host") != nullptr) {
        __builtin_trap();
    }
    verifyUserAgent(&context, &request, &st);
    verifyVersion(&context, &request, &st);
    uint32_t noBody = 0;
    verifyMethod(&context, &request, &noBody, &st);
    markDelegatedRequest(&context, &request);
    credentials(&request);

    if (readPostArgs(&context, &request, &st) == 0) {
        for (uint32_t mask : {0x8u, 0x10u, 0x18u}) {
            uint32_t type = 0;
            char* user = nullptr;
            const char* password = nullptr;
            if (getFormsCredentials(&request, mask, &type, &user, &password) == 1 &&
                ((type & mask) == 0 || password == nullptr)) {
                __builtin_trap();
            }
            free(user);
        }
    }

    azn_creds_h_t delegated = get_delegate_cred(&context, &request);
    azn_creds_delete(&delegated);

    VXObjName object(request.getUrl().getPath().c_str());
    if (object.isValid()) {
        std::string text = object.getText();
        // A valid name is its own normal form, never with "//" or a dot segment.
        if (VXObjName(text.c_str()).name() != text || text.find("//") != std::string::npos ||
            text.find("/./") != std::string::npos || text.find("/../") != std::string::npos) {
            __builtin_trap();
        }
    }
    halloc_free_all(&context);
    return 0;
}
