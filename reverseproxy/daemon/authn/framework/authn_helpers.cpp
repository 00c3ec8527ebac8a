#include "reverseproxy/daemon/authn/framework/authn_helpers.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/authn/modules/spnego/authn_spnego.h"
#include "reverseproxy/daemon/authn/modules/zorb/authn_zorb.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/authn/modules/credrefresh/authn_refresh.h"
#include "reverseproxy/daemon/authn/modules/usersess/user_session_id.h"
#include "reverseproxy/daemon/ssl/sid_cache.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/session/vx_cache_entry.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr unsigned long kEaiBadLifetime = 0x38cf082c;  // NTXWA2092E
constexpr uint32_t kBadHeaderValue = 0x3898319a;       // NTXAD0410I
constexpr char kEaiLifetimeAttr[] = "vr_eai_xattr_session_lifetime";
constexpr char kEaiInactiveAttr[] = "vr_eai_xattr_session_inactive_timeout";

authn_levels_t g_levels{};
std::vector<std::string> g_levelNames;

// A credential attribute as text (caller frees with free()), or null.
char* credAttr(azn_creds_h_t creds, const char* name) {
    if (creds == AZN_C_INVALID_HANDLE) {
        return nullptr;
    }
    azn_string_t value = nullptr;
    if (azn_creds_get_attr_value_string(creds, 0, name, &value) != 0 || value == nullptr) {
        return nullptr;
    }
    char* copy = strdup(value);
    azn_release_string(&value);
    return copy;
}

bool startsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The path (with query) of a URL that names a server ("scheme://authority/path", "//authority
// /path", or "/\authority..." that browsers read the same way); "/" when it has none. A text
// that names no server and does not start with "/" (a relative or opaque URL) also gives "/".
std::string pathOfAbsoluteUrl(const char* url) {
    const char* rest = nullptr;
    const char* scheme = strstr(url, "://");
    if (url[0] == '/' && (url[1] == '/' || url[1] == '\\')) {
        rest = url + 2;
    } else if (scheme != nullptr && strcspn(url, "/?#") > static_cast<size_t>(scheme - url)) {
        rest = scheme + 3;
    } else {
        return "/";
    }
    const char* path = rest + strcspn(rest, "/\\?#");
    // One leading "/" only, so that the result cannot name a server again.
    while (*path == '/' || *path == '\\') {
        ++path;
    }
    return std::string("/") + path;
}

// True when the URL names this server: http(s)://<the request's Host header>/... and that
// Host passes the Host check.
bool namesThisServer(HTTPRequest* request, const char* url) {
    const char* scheme = strstr(url, "://");
    if (scheme == nullptr ||
        !(startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://"))) {
        return false;
    }
    const char* host = request != nullptr ? request->getHeaders().get("host") : nullptr;
    if (host == nullptr || !isValidHostHeader(host)) {
        return false;
    }
    const char* authority = scheme + 3;
    size_t length = strcspn(authority, "/\\?#");
    return length == strlen(host) && strncasecmp(authority, host, length) == 0;
}

// The text kept for url: "scheme://host" + url for a path with [server] cache-host-header.
std::string absoluteRequestUrl(h_s_t* context, HTTPRequest* request, const std::string& url) {
    if (vx_cfg.server_cache_host_header == 0 || url.empty() || url[0] != '/') {
        return url;
    }
    const char* host = request != nullptr ? request->getHeaders().get("host") : nullptr;
    int protocol = context->client_ident.protocol;
    if (host == nullptr || !isValidHostHeader(host) ||
        (protocol != CLIENT_IDENT_HTTP && protocol != CLIENT_IDENT_HTTPS)) {
        return url;
    }
    return std::string(protocol == CLIENT_IDENT_HTTPS ? "https://" : "http://") + host + url;
}

bool isCookieKind(const VXCacheKey* key) {
    if (key == nullptr) {
        return false;
    }
    int32_t kind = 0;
    const char* bytes = nullptr;
    int32_t length = 0;
    key->getInternalId(&kind, &bytes, &length);
    return kind == VX_KEY_SSL_COOKIE || kind == VX_KEY_TCP_COOKIE;
}

}  // namespace

const authn_levels_t& authn_levels() { return g_levels; }

const char* authn_level_name(int level) {
    return level >= 0 && static_cast<size_t>(level) < g_levelNames.size()
               ? g_levelNames[static_cast<size_t>(level)].c_str()
               : nullptr;
}

void authn_init(unsigned long* status) {
    AuthnCallTrace trace("authn_init", status);
    *status = 0;
    authn_method_names_init(status);
    if (*status != 0) {
        return;
    }
    // A daemon without its session cache, refresh engine, SPNEGO set-up or cookie-domain table
    // does not start: each step's failure ends the start with its status (the step logged it).
    *status = authn_cache_init();
    if (*status != 0) {
        return;
    }
    *status = authn_creds_init();
    if (*status == 0) {
        auth_checkperms_init();
        map_auth_levels();
        authn_refresh_init(status);
    }
    if (*status == 0) {
        usersess_init(status);
    }
    if (*status == 0) {
        authn_spnego_init(status);
    }
    if (*status == 0) {
        *status = initSessionCookieDomains();
    }
    if (*status == 0) {
        authn_zorb_init(status);
    }
    if (*status == 0) {
        *status = MacroList::init();
    }
    if (*status != 0) {
        authn_cache_shutdown();
    }
}

void authn_cleanup() { authn_cache_shutdown(); }

void map_auth_levels() {
    g_levels = authn_levels_t{};
    g_levelNames.clear();
    const config_stanza_table& table = vx_cfg.authentication_levels;
    for (uint32_t i = 0; table.entries != nullptr && i < table.count; ++i) {
        const char* name = table.entries[i].value != nullptr ? table.entries[i].value : "";
        int level = static_cast<int>(i);
        g_levelNames.emplace_back(name);
        if (strcmp(name, "unauthenticated") == 0) {
            g_levels.unauth = level;
        } else if (strcmp(name, "password") == 0) {
            g_levels.password = level;
        } else if (strcmp(name, "token-card") == 0) {
            g_levels.token = level;
        } else if (strcmp(name, "ext-auth-interface") == 0) {
            g_levels.eai = level;
        } else if (strcmp(name, "ssl") == 0 || strcmp(name, "certificate") == 0) {
            g_levels.cert = level;
        }
    }
    g_levels.count = static_cast<int>(g_levelNames.size());
    g_levels.stepup_configured = g_levelNames.size() >= 2 && g_levelNames[0] == "unauthenticated";
    VRWTRACE(g_vx_authn_trace, 9, "Authn Levels: unauth=%d, password=%d, token=%d, eai=%d, cert=%d",
             g_levels.unauth, g_levels.password, g_levels.token, g_levels.eai, g_levels.cert);
}

bool client_can_delegate(VXCredsCacheEntry* entry) {
    return entry != nullptr && entry->getCanDelegate() != 0;
}

azn_creds_h_t get_creds_checking_for_delegate(h_s_t* context, HTTPRequest* request,
                                              VXCredsCacheEntry* entry) {
    AuthnCallTrace trace("get_creds_checking_for_delegate", nullptr, 8);
    if (entry == nullptr || entry->hasCreds() == 0) {
        return AZN_C_INVALID_HANDLE;
    }
    if ((context->flags & HST_SSL_JUNCTION) == 0) {
        return entry->getCreds();
    }
    return client_can_delegate(entry) ? get_delegate_cred(context, request)
                                      : AZN_C_INVALID_HANDLE;
}

void handle_first_mpa_request(h_s_t* context, VXCredsCacheEntry* entry) {
    AuthnCallTrace trace("handle_first_mpa_request", nullptr, 8);
    if (entry == nullptr || entry->getMpaType() != 0 || entry->hasCreds() == 0) {
        return;
    }
    if (is_group_member("vexgard-mpa-servers", entry->getCredsNoCopy())) {
        entry->setMpaType(AUTHN_MPA_TYPE);
        context->multiplexing_handled = 1;
    } else {
        VRWTRACE(g_vx_authn_trace, 9, "Cred has no permission to multiplex.\n");
    }
}

char* get_user_name(azn_creds_h_t creds) { return credAttr(creds, azn_cred_principal_name); }

bool set_last_url(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry,
                  const char* url, bool force) {
    if (entry == nullptr || url == nullptr) {
        return false;
    }
    const char* vf = vx_cfg.e_community_sso_vf_url;
    bool vfUrl = vf != nullptr && *vf != '\0' && startsWithNoCase(url, vf);
    if (!force && startsWithNoCase(url, "/qvms") && !vfUrl && entry->hasOrigUrl() != 0) {
        return false;
    }
    // Only a URL of this server is kept whole: a URL naming another server keeps its path, so
    // that the redirect after the login cannot leave for another site. Browsers drop tabs and
    // line ends from a URL ("/\t/host" is "//host"): a URL with control characters counts as
    // naming no path of ours and is kept as "/".
    std::string kept = url;
    if (std::any_of(kept.begin(), kept.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        kept = "/";
    } else if (url[0] != '/' || url[1] == '/' || url[1] == '\\') {
        if (!namesThisServer(request, url)) {
            kept = pathOfAbsoluteUrl(url);
        }
    }
    entry->setOrigUrl(absoluteRequestUrl(context, request, kept).c_str());
    return true;
}

bool get_last_url(VXCredsCacheEntry* entry, bool clear, ZUTF8String& out) {
    if (entry == nullptr || entry->hasOrigUrl() == 0) {
        out = "";
        return false;
    }
    entry->getOrigUrl(out);
    if (clear) {
        entry->setOrigUrl(nullptr);
    }
    return true;
}

bool cached_request_matches_uri(h_s_t* context, HTTPRequest* request, VXCredsCacheEntry* entry) {
    ZUTF8String stored;
    if (!get_last_url(entry, true, stored)) {
        VRWTRACE(g_vx_authn_trace, 9, "Unable to retrieve last url.\n");
        return false;
    }
    std::string uri = request->getUrl().getRequestURI().c_str();
    return absoluteRequestUrl(context, request, uri) == stored.c_str();
}

bool getEAISessionCacheLifetime(azn_creds_h_t creds, int64_t* seconds) {
    char* value = credAttr(creds, kEaiLifetimeAttr);
    if (value == nullptr) {
        return false;
    }
    bool digits = true;
    int64_t n = 0;
    for (const char* c = value; *c != '\0' && digits; ++c) {
        digits = *c >= '0' && *c <= '9' && n <= (INT64_MAX - (*c - '0')) / 10;
        n = digits ? n * 10 + (*c - '0') : n;
    }
    if (!digits) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, kEaiBadLifetime, "%s", value);
    } else {
        *seconds = n;
    }
    free(value);
    return digits;
}

bool getEAISessionInactivityTimeout(azn_creds_h_t creds, int32_t* seconds) {
    char* value = credAttr(creds, kEaiInactiveAttr);
    if (value == nullptr) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long n = strtol(value, &end, 10);
    bool good = *value != '\0' && end != value && *end == '\0' && errno == 0 && n >= 0 &&
                n <= INT32_MAX;
    if (good) {
        *seconds = static_cast<int32_t>(n);
    } else {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_NOTICE, kBadHeaderValue, "%s%s",
                  kEaiInactiveAttr, value);
    }
    free(value);
    return good;
}

azn_creds_h_t set_creds(h_s_t* context, HTTPRequest* request, VXCacheKey* key,
                        VXCredsCacheEntry** entry, azn_creds_h_t creds, const char* loginUser,
                        uint32_t authType, uint32_t origAuthType, const int64_t* createTime,
                        std::optional<int64_t>* lifetime, uint32_t lastStatus,
                        unsigned long* status) {
    AuthnCallTrace trace("set_creds", status);
    *status = 0;
    if (key == nullptr || entry == nullptr) {
        azn_creds_delete(&creds);
        *status = AUTHN_CACHE_TRY_LATER;
        return AZN_C_INVALID_HANDLE;
    }
    key->setSessionCacheId(authType != 0 ? 1 : 0);
    if (*entry == nullptr) {
        const int64_t* life = lifetime != nullptr && lifetime->has_value() ? &**lifetime : nullptr;
        *entry = cache_entry_create_and_add(*key, createTime != nullptr ? *createTime : 0, life,
                                            status);
        if (*status != 0 || *entry == nullptr) {
            *entry = nullptr;
            *status = *status != 0 ? *status : AUTHN_CACHE_TRY_LATER;
            azn_creds_delete(&creds);
            return AZN_C_INVALID_HANDLE;
        }
    }
    VXCredsCacheEntry* e = *entry;
    if (vx_cfg.session_send_constant_sess != 0 && isCookieKind(key)) {
        const char* orig = e->getOrigSessionKey();
        if (orig == nullptr || *orig == '\0') {
            ZUTF8String text;
            key->getCookieFromKey(text);
            e->setOrigSessionKey(text.c_str());
            context->constant_session_text = halloc_strdup(context, text.c_str());
        }
    }
    if (vx_cfg.acnt_mgt_single_signoff_uri != nullptr &&
        vx_cfg.acnt_mgt_single_signoff_uri[0] != nullptr && request != nullptr &&
        e->getCookieJar() != nullptr) {
        for (const char* name :
             {vx_cfg.session_tcp_session_cookie_name, vx_cfg.session_ssl_session_cookie_name}) {
            const Cookie* cookie =
                name != nullptr ? request->getCookies().getByName(name) : nullptr;
            if (cookie != nullptr) {
                e->getCookieJar()->addManagedCookie(cookie);
            }
        }
    }
    cache_entry_reactivate(e, status);
    if (*status != 0) {
        azn_creds_delete(&creds);
        return AZN_C_INVALID_HANDLE;
    }
    if (vx_cfg.session_user_session_ids != 0) {
        usersess_set_user_session_id(key, creds);
    }
    azn_creds_set_attr_value_string(creds, 0, "tagvalue_login_user_name",
                                    loginUser != nullptr ? loginUser : "");
    e->setCredsNoCopy(creds);
    e->setLastStatus(lastStatus);
    e->setLastUserName(loginUser);
    e->setAuthTypeUsed(authType);
    e->setOrigAuthType(origAuthType);
    if (authType == VX_AM_EAI) {
        int64_t life = 0;
        if (getEAISessionCacheLifetime(creds, &life)) {
            e->setLifetimeTimeout(life, true);
            if (lifetime != nullptr) {
                *lifetime = life;
            }
        }
        int32_t idle = 0;
        if (getEAISessionInactivityTimeout(creds, &idle)) {
            e->setInactivityTimeout(idle, true);
            unsigned long st = 0;
            authn_cache_set_entry_inactivity_timeout(e, &st);
        }
    }
    azn_creds_h_t result = get_creds_checking_for_delegate(context, request, e);
    if (vx_cfg.session_prompt_for_displacement == 0) {
        e->setAutoDisplaceSessions(1);
    }
    authn_cache_maintain_session_policy(entry, status);
    if (*status == AUTHN_SESSION_LIMIT) {
        *status = 0;
        VRWTRACE(g_vx_authn_trace, 9, "Session limit reached.\n");
        if (*entry != nullptr) {
            (*entry)->setTooManySessions(1);
        }
    } else if (*status != 0) {
        azn_creds_delete(&result);
        return AZN_C_INVALID_HANDLE;
    }
    return result;
}

void track_ssl_id(h_s_t* context, uint32_t keyTypes, VXCredsCacheEntry* entry) {
    if (entry == nullptr || context->connector == nullptr ||
        context->connector->getPhysicalType() != 2 || context->ssl_session_id == nullptr ||
        context->ssl_session_id_length <= 0) {
        return;
    }
    if ((keyTypes & VX_SKT_SSL_ID) != 0) {
        return;  // the SSL session id is itself the session key
    }
    std::string id(reinterpret_cast<const char*>(context->ssl_session_id),
                   static_cast<size_t>(context->ssl_session_id_length));
    const char* held = entry->getSslIdNoCopy();
    if (held != nullptr && id == held) {
        VRWTRACE(g_vx_authn_trace, 9, "Entries match.  Do nothing.\n");
        return;
    }
    entry->setSslId(id.c_str());
}

void mark_ssl_entry_for_deletion(const char* sslId, int32_t length) {
    if (sslId == nullptr || length <= 0 || length % 2 != 0) {
        return;
    }
    std::string bytes;
    for (int32_t i = 0; i < length; i += 2) {
        char pair[3] = {sslId[i], sslId[i + 1], '\0'};
        char* end = nullptr;
        long v = strtol(pair, &end, 16);
        if (end != pair + 2) {
            return;  // not an id text: nothing to remove
        }
        bytes.push_back(static_cast<char>(v));
    }
    sid_cache_delete(reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<int>(bytes.size()));
}

unsigned long create_session_entry(h_s_t* context, uint32_t keyTypes, VXCacheKey** key,
                                   VXCredsCacheEntry** entry) {
    unsigned long status = 0;
    if (*key == nullptr) {
        newCookieSessionKey(context, key, &status);
        if (status != 0 || *key == nullptr) {
            return status != 0 ? status : AUTHN_CACHE_TRY_LATER;
        }
    }
    if ((*key)->getSessionCacheId() == -1) {
        (*key)->setSessionCacheId(0);
    }
    if (*entry != nullptr) {
        return 0;
    }
    *entry = cache_entry_create_and_add(**key, 0, nullptr, &status);
    if (status != 0) {
        *entry = nullptr;
        return status;
    }
    if (*entry != nullptr) {
        track_ssl_id(context, keyTypes, *entry);
    }
    return status;
}

unsigned long isUnauthAccessAllowed(h_s_t* context, HTTPRequest* request, bool* allowed,
                                    uint16_t* stepUpLevel) {
    *allowed = false;
    *stepUpLevel = 0;
    Junction* junction = context->virtual_host != nullptr ? context->virtual_host->getVhJct()
                                                          : nullptr;
    bool held = false;
    uint32_t st = 0;
    if (junction == nullptr) {
        jct_find_junction(request->getUrl().getPath().c_str(), &junction, &st);
        if (st != 0 || junction == nullptr) {
            return st != 0 ? st : AUTHN_CACHE_TRY_LATER;
        }
        held = true;
    }
    void* info = nullptr;
    std::string object;
    std::string permissions;
    unsigned long status = junction->getResourceInfo(request, &info);
    if (status == 0) {
        status = junction->getProtectedObject(info, request, &object, &permissions);
    }
    uint32_t action = 0;
    for (char c : permissions) {
        const char* letters = "rmxldcs";
        const char* at = strchr(letters, c);
        action |= at != nullptr && c != '\0' ? 1u << (at - letters) : 0u;
    }
    if (status == 0) {
        azn_creds_h_t creds = get_unauth_cred(context, &status);
        client_ident_t identity = context->client_ident;
        identity.creds = AZN_C_INVALID_HANDLE;
        identity.session_creds = AZN_C_INVALID_HANDLE;
        identity.creds_shared = 0;
        if (status == 0) {
            client_ident_set_creds(&identity, creds, "unauthenticated", &st);
            status = st;
        } else {
            azn_creds_delete(&creds);
        }
        if (status == 0) {
            uint32_t level = 0;
            uint32_t popFlags = 0;
            *allowed = authorizeRequest(context, &identity, junction, request, nullptr, nullptr,
                                        object.c_str(), action, &level, &popFlags, &status);
            *stepUpLevel = static_cast<uint16_t>(level);
        }
        client_ident_cleanup(&identity);
    }
    if (held) {
        jct_release_junction(junction);
    }
    return status;
}

bool needsNewSessionAtLogin(h_s_t* context, VXCredsCacheEntry* entry, VXCacheKey* key) {
    if (vx_cfg.session_login_update_session_cookie == 0 || key == nullptr) {
        return false;
    }
    if (!isCookieKind(key) || entry == nullptr) {
        return false;
    }
    if (entry->hasCreds() == 0 ||
        (vx_cfg.session_create_unauth_sessions != 0 && entry->getAuthTypeUsed() == 0)) {
        return true;
    }
    if (context->step_up != 0) {
        return !(vx_cfg.step_up_verify_step_up_user != 0 &&
                 vx_cfg.step_up_retain_stepup_session != 0);
    }
    return false;
}
