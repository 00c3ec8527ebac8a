/*
 * Decides whether a request opens the certificate prompt and, if so, files the SSL session id
 * before resetting the session; the result tells the caller whether to redirect.
 */
#include "reverseproxy/daemon/pending/authn_mechanism_stand_ins.h"

#include <cstring>

#include <strings.h>

#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"

bool cert_prompt_start(h_s_t* context, HTTPRequest* request) {
    // Only the first 19 characters are compared, without regard to case, so "/QVMSCertPromptInit2"
    // matches as well.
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
    // The id has to be read and cached before the reset, and a nonzero result from the cache
    // leaves the session as it is.
    if (ssl->getTrvSidValue(&id, &length) == 0 && length > 0 &&
        callback_cache_add(id, static_cast<size_t>(length)) == 0) {
        ssl->trvResetSession();
    }
    return true;
}
