// The URLs the authentication road keeps and sends: a Host header and a URL from the client
// through set_last_url (the URL kept for after a login), redirect_to_url (the Location built
// from the Host) and redirect_after_login (its %MACRO% expansion). The input is
// "<flags byte><host>\n<url>\n<user-name>"; the flags pick HTTP or HTTPS, cache-host-header,
// relative redirects and the macro expansion. A kept URL and a Location never name another
// server than the valid Host or the web host name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

char kWebHost[] = "proxy.example";

// The server a URL names ("" for a path), the way a browser reads it (tabs and line ends
// dropped first).
std::string authorityOf(const std::string& text) {
    std::string url;
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') {
            url += c;
        }
    }
    size_t start;
    if (url.size() >= 2 && url[0] == '/' && (url[1] == '/' || url[1] == '\\')) {
        start = 2;
    } else {
        size_t scheme = url.find("://");
        if (scheme == std::string::npos || url.find_first_of("/?#") < scheme) {
            return "";
        }
        start = scheme + 3;
    }
    size_t end = url.find_first_of("/\\?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void check(const std::string& url, const char* host) {
    std::string authority = authorityOf(url);
    bool allowed = authority.empty() || authority == kWebHost ||
                   (host != nullptr && isValidHostHeader(host) &&
                    strcasecmp(authority.c_str(), host) == 0);
    if (!allowed) {
        fprintf(stderr, "URL names another server: [%s] (host [%s])\n", url.c_str(),
                host != nullptr ? host : "");
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t flags = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t a = rest.find('\n');
    size_t b = a == std::string::npos ? std::string::npos : rest.find('\n', a + 1);
    std::string host = rest.substr(0, a);
    std::string url = a == std::string::npos ? "/" : rest.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    std::string user = b == std::string::npos ? "" : rest.substr(b + 1);
    if (host.find('\0') != std::string::npos || url.find('\0') != std::string::npos ||
        user.find('\0') != std::string::npos) {
        return 0;
    }
    vx_cfg.server_web_host_name = kWebHost;
    vx_cfg.server_cache_host_header = (flags & 2) != 0 ? 1 : 0;
    vx_cfg.server_redirect_using_relative = (flags & 4) != 0 ? 1 : 0;
    vx_cfg.server_fix_location_header_for_http10 = 1;
    vx_cfg.acnt_mgt_enable_html_redirect = 0;

    VxNullConnector connector(nullptr, "", "", AZN_C_INVALID_HANDLE);
    connector.setType((flags & 1) != 0 ? 2 : 1);
    h_s_t context;
    std::memset(&context, 0, sizeof context);
    context.connector = &connector;
    context.client_ident.protocol = (flags & 1) != 0 ? CLIENT_IDENT_HTTPS : CLIENT_IDENT_HTTP;
    context.client_ident.creds = AZN_C_INVALID_HANDLE;
    context.client_ident.session_creds = AZN_C_INVALID_HANDLE;
    context.user_name = user.data();
    HTTPRequest request;
    const bool withHost = (flags & 16) == 0;
    if (withHost) {
        request.getHeaders().put("host", host.c_str());
    }
    request.getUrl().set("/");
    const char* hostText = withHost ? host.c_str() : nullptr;

    unsigned long status = 0;
    VXCredsCacheEntry* entry = VXCredsCacheEntry::getNewEntry(&status);
    if (entry != nullptr) {
        if (set_last_url(&context, &request, entry, url.c_str(), (flags & 32) != 0)) {
            ZUTF8String kept;
            get_last_url(entry, false, kept);
            check(kept.c_str(), hostText);
            // The kept URL as the URL macro and the redirect after the login.
            HTTPResponse response;
            redirect_after_login(&context, &request, &response, nullptr, nullptr, entry,
                                 kept.c_str(), (flags & 8) != 0, &status);
            const char* location = response.getHeaders().get("location");
            check(location != nullptr ? location : "", hostText);
        }
        VXCredsCacheEntry::deleteCopy(entry);
    }
    if (!url.empty() && url[0] == '/' && url.find_first_of("/\\", 1) != 1) {
        HTTPResponse response;
        redirect_to_url(&context, &request, &response, nullptr, url.c_str());
        const char* location = response.getHeaders().get("location");
        check(location != nullptr ? location : "", hostText);
    }
    halloc_free_all(&context);
    return 0;
}
