// Stand-ins of "Reverse-proxy authorization and account pages" (see the header).
#include "reverseproxy/daemon/pending/authn_pages_stand_ins.h"

#include <strings.h>

#include <string>

#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/pending/road_stand_ins.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "reverseproxy/daemon/templates/custom_redirect.h"

namespace {

// Compares only as many characters as prefix has, so text may go on after it: "/QVMSLogout2"
// matches "/qvmslogout".
bool prefix_nocase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Null without a connector and for a physical type other than 2, so callers need to test only this
// one pointer before they touch the SSL session.
VxSslConnector* ssl_connector(h_s_t* context) {
    return context->connector != nullptr && context->connector->getPhysicalType() == 2
               ? dynamic_cast<VxSslConnector*>(context->connector)
               : nullptr;
}

}  // namespace

// Tries logout, then the certificate prompt, then a file lookup. Status is 0 on each path, so the
// outcome shows only in the response. A logout request with the setting off is not refused here
// but goes on to the file lookup.
void process_mgmt_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection*, VXCacheKey**, VXCredsCacheEntry**, int* switchedBack,
                       uint32_t, uint32_t, unsigned long* status) {
    *status = 0;
    if (switchedBack != nullptr) {
        *switchedBack = 0;
    }
    const char* uri = request->getUrl().getRequestURI().c_str();
    VxSslConnector* ssl = ssl_connector(context);
    if (prefix_nocase(uri, "/qvmslogout") && vx_cfg.acnt_mgt_allow_unauthenticated_logout != 0) {
        // The logout page, then a new handshake on SSL.
        write_template_file(context, request, response, nullptr, 0, 0, nullptr);
        if (ssl != nullptr) {
            ssl->trvResetSession();
        }
        return;
    }
    // Without SSL this stays null, which closes the prompt branch below.
    auto* iface = ssl != nullptr ? static_cast<VxSslInterface*>(ssl->getInterface()) : nullptr;
    if (prefix_nocase(uri, "/qvmscertpromptinit") && iface != nullptr &&
        iface->isCertPromptAsNeeded()) {
        // The certificate prompt: the session's next handshake asks for a certificate.
        char* id = nullptr;
        int length = 0;
        // The id is read before the reset. Unlike in cert_prompt_start, the cache's result does
        // not hold back the reset, and the redirect goes out even when there was no id.
        if (ssl->getTrvSidValue(&id, &length) == 0 && length > 0) {
            callback_cache_add(id, static_cast<size_t>(length));
            ssl->trvResetSession();
        }
        answer_found(response, "/qvmscertpromptstage1");
        return;
    }
    const std::string path = request->getUrl().getPath().c_str();
    // "/a/b/login.html" looks up "login.html". Without a slash rfind gives npos, and npos + 1
    // wraps to 0, so the whole path is the name; a path ending in a slash gives an empty name.
    if (!answer_mgmt_pages_file(response, path.substr(path.rfind('/') + 1))) {
        answer_not_found(response);
    }
}

void validate_secret_token(uint32_t, h_s_t*, HTTPRequest*, VXCredsCacheEntry*,
                           unsigned long* status) {
    *status = 0;
}
