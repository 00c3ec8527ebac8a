/*
 * Issues a token cookie for an authenticated session and decides per request whether it is made
 * anew, sent again or left alone. authn_zorb_init fills vx_zorb_keys, the key set
 * zorb_create_cookie encodes with, so it has to succeed first. For a request, authn_zorb_create
 * asks zorb_cookie_needed, which may itself put the cached cookie into the response, and calls
 * zorb_create_cookie when the answer is true. The two share state through the cache entry:
 * creation writes the time stamp and the cookie text that later requests compare and resend.
 */
#include "reverseproxy/daemon/authn/modules/zorb/authn_zorb.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "webruntime/ksauthnv2/ksauthnv2.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/rte_log.h"

zorb_keys_t* vx_zorb_keys = nullptr;

namespace {

constexpr uint32_t kFunctionFailedMsg = 0x38cf0134;   // NTXWA0308W
constexpr uint32_t kItemMissingMsg = 0x38ad509c;      // NTXKQ0156E
constexpr uint32_t kUnexpectedMsg = 0x38ad50c8;       // NTXKQ0200E
constexpr unsigned long kItemMissing = 0x38cf0157;
constexpr unsigned long kUnexpected = 0x38ad50c8;
constexpr unsigned long kAznFailed = 0x38ad50ca;      // NTXKQ0202E
constexpr unsigned long kNoMemory = 0x38cf0096;       // NTXWA0150E
constexpr uint32_t kTypeZorb = 0x800;                 // the ZORB mechanism's own login

// One of the two slots being on is enough, since a single key set and a single mechanism serve
// both.
bool zorb_enabled() { return vx_derived.auth_zorb[0] != 0 || vx_derived.auth_zorb[1] != 0; }

bool set(const char* s) { return s != nullptr && *s != '\0'; }

// Sets the status but does not stop the caller, so one start reports every missing setting and not
// just the first.
void missing(const char* key, unsigned long* status) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kItemMissingMsg, "%s%s", "zorb", key);
    vx_config_log_place("zorb", key, nullptr, VRW_SVC_ERROR);
    config_mark_refused();
    *status = kItemMissing;
}

// The session-cookie kind of the request is HTTPS unless use-same-session or plain HTTP.
bool secure_request(const h_s_t* context) {
    // A context without a connector counts as not HTTPS, so its cookie is made without the secure
    // attribute.
    return vx_cfg.session_use_same_session == 0 && context->connector != nullptr &&
           context->connector->getWebType() == h_type_https;
}

// The volatile pointer keeps the compiler from dropping the zero stores as dead. They must come
// before clear(), after which size() is 0 and the loop would write nothing.
void wipe(std::string* s) {
    volatile char* p = s->data();
    for (size_t i = 0; i < s->size(); ++i) {
        p[i] = 0;
    }
    s->clear();
}

}  // namespace

// Call it for failures only: it logs a warning on each call, and ZORB_OK has no case here, so it
// would come back as the general code of the default branch.
unsigned long zorb_status(const char* functionName, int code) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, kFunctionFailedMsg, "%s%ld",
            functionName != nullptr ? functionName : "", static_cast<long>(code));
    switch (code) {
        case ZORB_E_OPEN:
            return 0x38cf07ce;
        case ZORB_E_VERSION:
            return 0x38cf07cf;
        case ZORB_E_PASSWORD:
            return 0x38cf07d1;
        case ZORB_E_ENCODE:
            return 0x38cf07d5;
        case ZORB_E_DECODE:
            return 0x38cf07d6;
        case ZORB_E_EXPIRED:
            return 0x38cf07d2;
        case ZORB_E_MEMORY:
            return kNoMemory;
        case ZORB_E_UTF8:
            return 0x38cf07d4;
        default:
            return 0x38cf07d0;
    }
}

uint32_t zorb_seconds_to_live(int64_t lifetimeEnd, int32_t inactivity, int32_t update,
                              int64_t now) {
    // Worked in signed 64 bits so that an end in the past gives a negative number and not a huge
    // one. With end 5000, now 4400 and update -1 the result is 600; with update 300 the end is
    // ignored and the inactivity time-out is taken.
    int64_t ttl = update < 0 && lifetimeEnd > 0 ? lifetimeEnd - now : inactivity;
    if (ttl < 1) {
        return 1;
    }
    // Without the cap the cast would wrap: 4294967296 seconds would become 0, below the promised
    // minimum of 1.
    return ttl > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(ttl);
}

void authn_zorb_init(unsigned long* status) {
    *status = 0;
    if (!zorb_enabled()) {
        return;
    }
    std::string password;
    // The administration interface hands an obfuscated value out as its plain text already.
    if (set(vx_cfg.zorb_keyfile_password_protected)) {
        // The protected setting wins when both are given; the plain one is read only when it is
        // null or empty.
        password = vx_cfg.zorb_keyfile_password_protected;
    } else if (vx_cfg.zorb_keyfile_password != nullptr) {
        password = vx_cfg.zorb_keyfile_password;
    }
    if (!set(vx_cfg.zorb_keyfile)) {
        missing("keyfile", status);
    }
    if (password.empty()) {
        missing("keyfile-password", status);
    }
    if (!set(vx_cfg.zorb_cookie_name)) {
        missing("cookie-name", status);
    }
    // The three checks above run to the end before this return. The password may have been read
    // even though another setting is missing, so it is wiped here too.
    if (*status != 0) {
        wipe(&password);
        return;
    }
    VRWTRACE(g_vx_authn_trace, 9,
             "ZORB key file: %s, password: ***%zu***, cookie name: %s, update frequency: %d\n",
             vx_cfg.zorb_keyfile, password.size(), vx_cfg.zorb_cookie_name,
             vx_cfg.zorb_update_cookie);
    // Read into a local first: when the file or its password is refused, the key set already in
    // vx_zorb_keys stays in use.
    zorb_keys_t* keys = nullptr;
    int rc = zorb_read_key_file(vx_cfg.zorb_keyfile, password.c_str(), &keys);
    if (rc != ZORB_OK) {
        wipe(&password);
        *status = zorb_status("zorb_read_key_file", rc);
        return;
    }
    zorb_delete_keys(vx_zorb_keys);
    vx_zorb_keys = keys;
    kqauthn_zorb_data_t data{};
    data.keyfile = vx_cfg.zorb_keyfile;
    // Points into the password's own buffer, so the wipe has to wait until kqauthn_authenticate3
    // has returned.
    data.password = password.c_str();
    kqauthn_info_t info{};
    info.data = &data;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t st = 0;
    // Called to start the mechanism, not to log anyone in. Its "started" code is therefore the
    // good result and is turned into 0 below; other codes are handed on as they are.
    kqauthn_authenticate3("zorb", &info, &creds, nullptr, &st, nullptr);
    wipe(&password);
    if (creds != AZN_C_INVALID_HANDLE) {
        azn_creds_delete(&creds);
    }
    *status = st == KQAUTHN_E_ZORB_STARTED ? 0 : st;
}

void authn_zorb_shutdown() {
    zorb_delete_keys(vx_zorb_keys);
    // Reset so that a second shut-down, or a later authn_zorb_init, does not delete the same key
    // set again.
    vx_zorb_keys = nullptr;
}

bool zorb_cookie_needed(VXCredsCacheEntry* entry, uint32_t typeUsed, HTTPRequest* request,
                        HTTPResponse* response, bool* clientHasCookie) {
    const int32_t update = vx_cfg.zorb_update_cookie;
    const int64_t stamp = entry->getZorbTimestamp();
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const bool resend = vx_cfg.session_resend_vexgard_cookies != 0;
    *clientHasCookie = set(vx_cfg.zorb_cookie_name) &&
                       request->getCookies().getByName(vx_cfg.zorb_cookie_name) != nullptr;
    // Comes before the update rules: a browser without the cookie, or a login by another
    // mechanism, gets a new one however young the last is. A typeUsed of 0 is no reason for a new
    // cookie.
    if (!*clientHasCookie || (typeUsed != 0 && typeUsed != kTypeZorb)) {
        return true;
    }
    if (update < 0) {
        if (!resend) {
            return false;
        }
    } else if (update == 0) {
        // With update 0 a cookie is remade at most once per second: stamp 1000 and now 1001 gives
        // a new one, while a second request at 1000 goes on to the cached text, whatever the
        // resend setting says.
        if (stamp < now) {
            return true;
        }
    } else {
        // With stamp 1000 and update 300 the cookie is renewed from 1300 on; at 1299 it is resent
        // or left alone.
        if (now >= stamp + update) {
            return true;
        }
        if (!resend) {
            return false;
        }
    }
    // Resend the cached cookie through the response's cookies, so that it never clashes with
    // the other cookies the response writer adds.
    const char* cached = entry->getCachedZorbCookieId();
    // Nothing cached, for instance because resending was off when the cookie was made: a new
    // cookie is made in its place.
    if (cached == nullptr || *cached == '\0') {
        return true;
    }
    Cookie* cookie = Cookie::make();
    if (cookie == nullptr) {
        return true;
    }
    cookie->fromString(cached);
    uint8_t replaced = 0;
    response->getCookies().put(cookie, CookieSet::replaceByName, &replaced);
    return false;
}

void zorb_create_cookie(h_s_t* context, VXCredsCacheEntry* entry, bool clientHasCookie,
                        HTTPRequest* /*request*/, HTTPResponse* response,
                        unsigned long* status) {
    *status = 0;
    const int32_t update = vx_cfg.zorb_update_cookie;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const uint32_t ttl = zorb_seconds_to_live(entry->getLifetimeTimeout(),
                                              entry->getInactivityTimeout(), update, now);
    std::string user;
    if (vx_cfg.zorb_use_full_dn != 0) {
        azn_creds_h_t creds = entry->getCredsNoCopy();
        if (creds == AZN_C_INVALID_HANDLE) {
            // A session without credentials gets no cookie, and the status stays 0 because this is
            // not treated as an error.
            return;
        }
        azn_string_t id = nullptr;
        if (azn_creds_get_attr_value_string(creds, 0, azn_cred_registry_id, &id) != 0 ||
            id == nullptr) {
            *status = kAznFailed;
            return;
        }
        // Copied before the release below, which ends the life of id.
        user = id;
        azn_release_string(&id);
    } else {
        ZUTF8String name;
        entry->getAznUserName(name);
        user = name.c_str();
    }
    // Owned by this function once encoded; the returns after that point have to pass through
    // zorb_free.
    char* token = nullptr;
    int rc = zorb_token_encode2(vx_zorb_keys, user.c_str(), ttl, &token);
    if (rc != ZORB_OK) {
        *status = zorb_status("zorb_token_encode2", rc);
        return;
    }
    VRWTRACE(g_vx_authn_trace, 9, "ZORB cookie for %s, seconds to live %u, cookie %s\n",
             user.c_str(), ttl, vx_cfg.zorb_cookie_name);
    Cookie* cookie = Cookie::make();
    if (cookie == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kNoMemory, "");
        zorb_free(token);
        *status = kNoMemory;
        return;
    }
    cookie->name = vx_cfg.zorb_cookie_name;
    cookie->value = token;
    cookie->path = "/";
    cookie->httpOnly = vx_cfg.server_use_http_only_cookies != 0 ? 1 : 0;
    cookie->secure = secure_request(context) ? 1 : 0;
    if (set(vx_cfg.zorb_cookie_domain)) {
        cookie->domain = vx_cfg.zorb_cookie_domain;
    }
    // The text is taken before the cookie is handed to the response, and the steps below work from
    // this text and not from the cookie object.
    ZUTF8String text;
    cookie->appendToString(&text);
    uint8_t replaced = 0;
    response->getCookies().put(cookie, CookieSet::replaceByName, &replaced);
    // With a negative update-cookie no decision depends on the time stamp, so it is left alone.
    if (update >= 0) {
        entry->setZorbTimestamp(now);
    }
    // The same two cases in which zorb_cookie_needed can reach the cached text. A change to one
    // condition needs the matching change in the other.
    if (vx_cfg.session_resend_vexgard_cookies != 0 || update == 0) {
        entry->setCachedZorbCookieId(text.c_str());
    }
    // The jar is told only when the request came without the cookie. A failure there becomes the
    // status of the call although the cookie is already in the response.
    if (!clientHasCookie) {
        VXCookieJar* jar = entry->getCookieJar();
        if (jar != nullptr) {
            Cookie managed;
            managed.fromString(text.c_str());
            *status = jar->addManagedCookie(&managed);
        }
    }
    zorb_free(token);
}

void authn_zorb_create(h_s_t* context, VXCredsCacheEntry* entry, uint32_t typeUsed,
                       HTTPRequest* request, HTTPResponse* response, unsigned long* status) {
    AuthnCallTrace trace("authn_zorb_create", status, 8);
    *status = 0;
    // Checked before the pointers below, so a request without a session entry or user name ends
    // quietly with status 0 and logs nothing.
    if (!zorb_enabled() || entry == nullptr || entry->hasAznUserName() == 0) {
        return;
    }
    if (context == nullptr || request == nullptr || response == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kUnexpectedMsg, "");
        *status = kUnexpected;
        return;
    }
    bool clientHasCookie = false;
    if (zorb_cookie_needed(entry, typeUsed, request, response, &clientHasCookie)) {
        zorb_create_cookie(context, entry, clientHasCookie, request, response, status);
    }
}
