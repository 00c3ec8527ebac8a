#include "reverseproxy/daemon/authn/modules/failover/authn_failover.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr unsigned long kUnexpected = 0x38ad50c8;     // NTXKQ0200E
constexpr uint32_t kAznFunctionMsg = 0x38ad50c9;      // NTXKQ0201E
constexpr unsigned long kAznFailed = 0x38ad50ca;      // NTXKQ0202E
constexpr unsigned long kNoSessionCookie = 0x38cf0462;
constexpr unsigned long kNoSessionId = 0x38cf0966;    // NTXWA2406W
constexpr unsigned long kSessionIdMismatch = 0x38cf0967;  // NTXWA2407W

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

// The token text becomes the pending "KS-ID" cookie (a leading "KS-ID=" dropped); with
// reissue-missing-failover-cookie the entry keeps it for browsers that lost it.
void keep_cookie(h_s_t* context, VXCredsCacheEntry* entry, char* text, int64_t stamp) {
    entry->setFailoverTimestamp(stamp);
    context->ks_id = stripSessionIdPrefix(context, text);
    if (vx_cfg.failover_reissue_missing_failover_cookie != 0) {
        entry->setCachedFailoverCookieId(context->ks_id);
    }
    cdsso_free(text);
}

constexpr char kTokenPrefix[] = "KS-ID=";
constexpr size_t kTokenPrefixLen = sizeof kTokenPrefix - 1;

// The runtime's token text as it made it, into text: the browser sends the cookie's value,
// without the "KS-ID=" that the token text begins with and that its MAC covers.
void token_text(const char* value, size_t length, std::string& text) {
    text.clear();
    if (length < kTokenPrefixLen || memcmp(value, kTokenPrefix, kTokenPrefixLen) != 0) {
        text.reserve(length + kTokenPrefixLen);
        text.append(kTokenPrefix, kTokenPrefixLen);
    }
    text.append(value, length);
}

// The refreshed token text becomes the pending "KS-ID" cookie as keep_cookie has it, copied
// once into the request's arena.
void keep_refreshed(h_s_t* context, VXCredsCacheEntry* entry, const char* text, size_t length,
                    int64_t stamp) {
    entry->setFailoverTimestamp(stamp);
    if (length >= kTokenPrefixLen && memcmp(text, kTokenPrefix, kTokenPrefixLen) == 0) {
        text += kTokenPrefixLen;
        length -= kTokenPrefixLen;
    }
    auto* copy = static_cast<char*>(halloc(context, length + 1));
    memcpy(copy, text, length);
    copy[length] = '\0';
    context->ks_id = copy;
    if (vx_cfg.failover_reissue_missing_failover_cookie != 0) {
        entry->setCachedFailoverCookieId(context->ks_id);
    }
}

}  // namespace

azn_creds_h_t authn_failover_authenticate(h_s_t* context, HTTPRequest* /*request*/,
                                          const char* value, char** methodName,
                                          int64_t* createTime, int64_t* lifetime,
                                          unsigned long* status) {
    *status = 0;
    if (methodName != nullptr) {
        *methodName = nullptr;
    }
    if (context == nullptr || value == nullptr || *value == '\0' ||
        vx_failover_handle == nullptr) {
        return AZN_C_INVALID_HANDLE;
    }
    kqauthn_info_t info;
    fillAuthnClientInfo(context, &info);
    char* method = nullptr;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t created = 0;
    int64_t expiry = 0;
    std::string text;
    token_text(value, strlen(value), text);
    uint32_t st = vrw_failover_cookie_authenticate2(
        vx_failover_handle, text.c_str(), static_cast<uint32_t>(text.size()),
        vx_cfg.ssl_ssl_local_domain, info.family,
        info.address, info.browser_info, info.qop, &method, &creds,
        &created, &expiry);
    if (st != 0) {
        free(method);
        if (creds != AZN_C_INVALID_HANDLE) {
            azn_creds_delete(&creds);
        }
        *status = st;
        return AZN_C_INVALID_HANDLE;
    }
    if (methodName != nullptr) {
        *methodName = method;
    } else {
        free(method);
    }
    if (createTime != nullptr) {
        *createTime = created;
    }
    if (lifetime != nullptr) {
        *lifetime = expiry;
    }
    return creds;
}

void authn_failover_create(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                           unsigned long* status) {
    *status = 0;
    VRWTRACE(g_vx_authn_trace, 2, "Issuing failover token.\n");
    VRWTRACE(g_vx_authn_trace, 9, "Entering authn_failover_create. status: %li\n", *status);
    if (context == nullptr || entry == nullptr || request == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, static_cast<uint32_t>(kUnexpected),
                "");
        *status = kUnexpected;
        return;
    }
    // Without a handle (failover cookies off, or no key file) no cookie is issued.
    if (failoverAuthEnabled(context) == 0 || vx_failover_handle == nullptr) {
        return;
    }
    const int64_t now = now_seconds();
    char* text = nullptr;
    uint32_t length = 0;
    int64_t stamp = 0;
    uint32_t st = vrw_generate_failover_cookie_contents2(
        vx_failover_handle, entry->getCredsNoCopy(), static_cast<uint32_t>(entry->getCreateTime()),
        entry->getLifetimeTimeout(), now + entry->getInactivityTimeout(), &text, &length, &stamp);
    if (st == 0 && text != nullptr) {
        keep_cookie(context, entry, text, stamp);
    } else {
        cdsso_free(text);
        *status = st;
        VRWTRACE(g_vx_authn_trace, 4, "Error generating failover cookie. status: %ld\n",
                 static_cast<long>(st));
    }
    VRWTRACE(g_vx_authn_trace, 9, "Exiting authn_failover_create. status: %ld\n", *status);
}

void authn_failover_update(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                           unsigned long* status) {
    *status = 0;
    if (context == nullptr || entry == nullptr || request == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, static_cast<uint32_t>(kUnexpected),
                "");
        *status = kUnexpected;
        return;
    }
    if (failoverAuthEnabled(context) == 0 || vx_failover_handle == nullptr) {
        return;
    }
    VRWTRACE(g_vx_authn_trace, 2, "Checking if the failover cookie needs updating.\n");
    VRWTRACE(g_vx_authn_trace, 9, "Entering function authn_failover_update. status: %li\n",
             *status);
    Cookie* cookie = request->getCookies().getByName("KS-ID");
    if (cookie != nullptr && cookie->value.length() != 0) {
        // The thread's token text, kept from one request to the next: no allocation a refresh.
        thread_local std::string old;
        const char* text = nullptr;
        uint32_t length = 0;
        int64_t stamp = entry->getFailoverTimestamp();
        token_text(cookie->value.c_str(), cookie->value.length(), old);
        uint32_t st = vrw_failover_cookie_refresh_expiration_time_view(
            vx_failover_handle, old.c_str(), static_cast<uint32_t>(old.size()),
            now_seconds() + entry->getInactivityTimeout(), &text, &length, &stamp);
        if (st == 0 && text != nullptr) {
            keep_refreshed(context, entry, text, length, stamp);
        } else {
            VRWTRACE(g_vx_authn_trace, 4, "Error updating failover cookie. status %ld\n",
                     static_cast<long>(st));
        }
    }
    VRWTRACE(g_vx_authn_trace, 9, "Exiting authn_failover_update.\n");
}

void authn_failover_extract_session_id(h_s_t* context, azn_creds_h_t creds,
                                       HTTPRequest* request, VXCacheKey** key,
                                       unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER authn_failover_extract_session_id\n");
    *key = nullptr;
    *status = 0;
    const char* replicaSet = getSessionReplicaSet(context);
    VRWTRACE(g_vx_authn_trace, 9, "Extracting session id from cred.\n");
    const char* name = getSessionCookieName(context);
    Cookie* cookie = name != nullptr ? request->getCookies().getByName(name) : nullptr;
    azn_string_t id = nullptr;
    VXCacheKey* fromToken = nullptr;
    VXCacheKey* fromCookie = nullptr;
    if (cookie == nullptr) {
        VRWTRACE(g_vx_authn_trace, 9, "Session cookie missing. Exiting function.\n");
        *status = kNoSessionCookie;
    } else if (azn_creds_get_attr_value_string(creds, 0, kFailoverSessionIdAttr, &id) != 0 ||
               id == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, static_cast<uint32_t>(kNoSessionId),
                "");
        *status = kNoSessionId;
    } else {
        // Session ids are secrets: only their lengths are traced.
        fromToken = authn_cache_new_key(replicaSet, status);
        if (fromToken == nullptr || *status != 0) {
            VRWTRACE(g_vx_authn_trace, 9, "Couldn't get session key: 0x%08lx\n", *status);
        } else {
            fromToken->initKeyFromCookie(id, status);
            if (*status != 0) {
                VRWTRACE(g_vx_authn_trace, 9,
                         "Couldn't parse failover session ID (%zu bytes): error 0x%08lx\n",
                         strlen(id), *status);
            }
        }
        if (*status == 0) {
            fromCookie = authn_cache_new_key(replicaSet, status);
            if (fromCookie == nullptr || *status != 0) {
                VRWTRACE(g_vx_authn_trace, 9, "Couldn't get session key: 0x%08lx\n", *status);
            } else {
                fromCookie->initKeyFromCookie(cookie->value.c_str(), status);
                if (*status != 0) {
                    VRWTRACE(g_vx_authn_trace, 9,
                             "Couldn't parse cookie session ID (%zu bytes): error 0x%08lx\n",
                             cookie->value.length(), *status);
                }
            }
        }
        if (*status == 0) {
            if (fromCookie->equals(*fromToken)) {
                *key = fromToken;
                fromToken = nullptr;
            } else {
                VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING,
                        static_cast<uint32_t>(kSessionIdMismatch), "");
                *status = kSessionIdMismatch;
            }
        }
    }
    if (id != nullptr) {
        azn_release_string(&id);
    }
    delete fromToken;
    delete fromCookie;
    VRWTRACE(g_vx_authn_trace, 8,
             "CII EXIT authn_failover_extract_session_id with status=0x%8.8lx \n", *status);
}

void authn_failover_save_session_id(h_s_t* /*context*/, VXCacheKey* key, azn_creds_h_t* creds,
                                    unsigned long* status) {
    *status = 0;
    VRWTRACE(g_vx_authn_trace, 2, "Adding session id to cred\n");
    VRWTRACE(g_vx_authn_trace, 9, "Entering authn_failover_save_session_id. status: %li\n",
             *status);
    if (key == nullptr || creds == nullptr) {
        *status = kUnexpected;
        return;
    }
    ZUTF8String text;
    key->getCookieFromKey(text);
    azn_status_t st = azn_creds_set_attr_value_string(*creds, 0, kFailoverSessionIdAttr,
                                                      text.c_str());
    if (st != 0) {
        VRWTRACE(g_vx_authn_trace, 4, "Error setting session id attribute in cred. status: %lu\n",
                 static_cast<unsigned long>(st));
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kAznFunctionMsg, "%s%lx",
                "azn_creds_set_attr_value_string", static_cast<unsigned long>(st));
        *status = kAznFailed;
    }
    VRWTRACE(g_vx_authn_trace, 9, "Exiting authn_failover_save_session_id\n");
}
