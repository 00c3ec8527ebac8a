#include "reverseproxy/daemon/pending/authn_mechanism_stand_ins.h"

#include <atomic>
#include <cstring>

#include <strings.h>

#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"

void su_end_switch(VXCredsCacheEntry*, VXCredsCacheEntry** restored, unsigned long* status) {
    if (restored != nullptr) {
        *restored = nullptr;
    }
    *status = 0;
}

namespace {

constexpr unsigned long kNotEnabled = 0x38cf0428;

}  // namespace

void su_check_page(h_s_t*, HTTPRequest*, VXCredsCacheEntry*, unsigned long* status) {
    *status = kNotEnabled;
}

void su_switch_user(h_s_t*, HTTPRequest*, HTTPResponse*, VXCacheKey**, VXCredsCacheEntry**,
                    int* switchedBack, unsigned long* status) {
    if (switchedBack != nullptr) {
        *switchedBack = 0;
    }
    *status = kNotEnabled;
}

void su_switch_back(h_s_t*, HTTPRequest*, HTTPResponse*, VXCacheKey**, VXCredsCacheEntry**,
                    unsigned long* status) {
    *status = kNotEnabled;
}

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

azn_creds_h_t authn_failover_authenticate(h_s_t*, HTTPRequest*, const char*, char** methodName,
                                          int64_t*, int64_t*, unsigned long* status) {
    if (methodName != nullptr) {
        *methodName = nullptr;
    }
    *status = 0;
    return AZN_C_INVALID_HANDLE;
}

void authn_failover_create(h_s_t*, HTTPRequest*, VXCredsCacheEntry*, unsigned long* status) {
    *status = 0;
}

void authn_failover_update(h_s_t*, HTTPRequest*, VXCredsCacheEntry*, unsigned long* status) {
    *status = 0;
}

void authn_failover_extract_session_id(h_s_t*, HTTPRequest*, VXCacheKey** key,
                                       unsigned long* status) {
    *key = nullptr;
    *status = 0;
}

void authn_failover_save_session_id(h_s_t*, VXCacheKey*, azn_creds_h_t*, unsigned long* status) {
    *status = 0;
}

void authn_zorb_create(h_s_t*, VXCredsCacheEntry*, uint32_t, unsigned long* status) {
    *status = 0;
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

azn_creds_h_t getSPNEGOCred(h_s_t*, HTTPRequest*, HTTPResponse*, const char*, uint32_t,
                            char** userName, unsigned long* status) {
    if (userName != nullptr) {
        *userName = nullptr;
    }
    *status = 0x13212076;  // the mechanism is not configured
    return AZN_C_INVALID_HANDLE;
}

void check_eai_trigger_url(h_s_t*, HTTPRequest*) {}

bool performEAIServerTask(h_s_t*, HTTPRequest*, HTTPResponse*, NameValueList*) {
    return false;
}

bool getEAIAuthData(h_s_t*, HTTPResponse*, NameValueList*) {
    return false;
}

// Set-ups of authn_init, user session identifiers and the certificate EAI request.
namespace {

std::atomic<unsigned long> g_failRefresh{0};
std::atomic<unsigned long> g_failSpnego{0};
std::atomic<unsigned long> g_failZorb{0};

}  // namespace

void authn_refresh_init(unsigned long* status) { *status = g_failRefresh.load(); }
void authn_spnego_init(unsigned long* status) { *status = g_failSpnego.load(); }
void authn_zorb_init(unsigned long* status) { *status = g_failZorb.load(); }

void authn_mechanism_fail_setup(const char* step, unsigned long status) {
    if (strcmp(step, "refresh") == 0) {
        g_failRefresh.store(status);
    } else if (strcmp(step, "spnego") == 0) {
        g_failSpnego.store(status);
    } else if (strcmp(step, "zorb") == 0) {
        g_failZorb.store(status);
    }
}

void usersess_set_user_session_id(VXCacheKey*, azn_creds_h_t) {}

void eai_process_cert_request(h_s_t*, HTTPRequest*, HTTPResponse*, NameValueList** eai,
                              unsigned long* status) {
    *status = 0;
    *eai = new NameValueList("eai", "response");
}
