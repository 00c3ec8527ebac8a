#include "reverseproxy/daemon/pending/authn_mechanism_stand_ins.h"

#include <cstring>

#include <strings.h>

#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"

namespace {

constexpr unsigned long kNotEnabled = 0x38cf0428;

}  // namespace

bool cert_prompt_start(h_s_t* context, HTTPRequest* request) {
    if (vx_cfg.certificate_disable_cert_login_page != 0 ||
        strncasecmp(request->getUrl().getRequestURI().c_str(), "/qvmscertpromptinit", 19) != 0 ||
        context->connector == nullptr || context->connector->getPhysicalType() != 2) {
        return false;
    }
    auto* ssl = dynamic_cast<VxSslConnector*>(context->connector);
    auto* iface = ssl != nullptr ? dynamic_cast<VxSslInterface*>(ssl->getInterface()) : nullptr;
    if (iface == nullptr || !iface->isCertPromptAsNeeded()) {
        return false;
    }
    char* id = nullptr;
    int length = 0;
    if (ssl->getTrvSidValue(&id, &length) == 0 && length > 0 &&
        callback_cache_add(id, static_cast<size_t>(length)) == 0) {
        ssl->trvResetSession();
    }
    return true;
}

void sso_create_cdsso(h_s_t*, azn_creds_h_t, const char*, char** url, unsigned long* status) {
    *url = nullptr;
    *status = kNotEnabled;
}

void parse_vf_url(h_s_t*, HTTPRequest*, char** returnData, unsigned long* status) {
    *returnData = nullptr;
    *status = kNotEnabled;
}

azn_creds_h_t sso_consume(h_s_t*, int, const char*, const char*, const char*,
                          unsigned long* status) {
    *status = 0;
    return AZN_C_INVALID_HANDLE;
}

char* consume_ec_cookie(h_s_t*, const char*, bool, const char*, const char*) {
    return nullptr;
}

char* build_vf_redirect_url(h_s_t*, bool, const char*, const char*, const char*, const char*) {
    return nullptr;
}
