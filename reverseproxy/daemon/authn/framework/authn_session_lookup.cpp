/*
 * Turns what a client sends, such as a cookie, an Authorization header or its address, into a
 * session key, and uses that key to find the cached session and choose the credential a request
 * runs with. getSessionAndCreds2 wraps getSessionAndCreds with auditing; the latter builds a key,
 * looks up the entry, applies the failover, reauthentication and step-up rules, and calls
 * authenticate when the cached session is not enough. After a login, createNeededSession makes or
 * renames the session key, and makeSessionCookie turns the pending text in context->session_cookie
 * into a cookie. Its domain comes from a set that initSessionCookieDomains must have filled
 * beforehand. Key and entry travel through in/out pointers, so a function that replaces one must
 * free or release the old one.
 */
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "reverseproxy/daemon/audit/vx_audit.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_outcomes.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/authn/modules/failover/authn_failover.h"
#include "reverseproxy/daemon/authn/modules/usersess/user_session_id.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/snoop_trace.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "reverseproxy/session/vx_remote_cache_key.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr unsigned long kCorruptedCookie = 0x38cf0462;  // NTXWA1122W
constexpr unsigned long kNoMemory = 0x38cf0096;         // NTXWA0150E

// The [session-cookie-domains] set, built once at start and only read afterwards.
std::set<std::string>* g_cookie_domains = nullptr;

void log_corrupted_cookie(const char* name) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, kCorruptedCookie, "%s", name);
}

// The connection's web type (h_type_e_t), 0 without a connection.
int web_type(const h_s_t* context) {
    return context->connector != nullptr ? context->connector->getWebType() : 0;
}

// The cookie name of the request's protocol (its connection's web type), as getCookieSessionKey
// reads it.
const char* request_cookie_name(int webType) {
    // One cookie name serves both protocols when session_use_same_session is set, and it is the
    // TCP name. Otherwise a connection that is not plain HTTP reads the SSL name, so a client can
    // hold one session per protocol.
    bool http = webType == h_type_http;
    return vx_cfg.session_use_same_session == 0 && !http ? vx_cfg.session_ssl_session_cookie_name
                                                         : vx_cfg.session_tcp_session_cookie_name;
}

// Fills the key from the session cookie, or from the temporary session cookie when the first is
// absent. Returns 1 with a usable key and 0 otherwise; a 0 is not an error, and getSessionKey then
// tries the next allowed key type. The key object stays with the caller in both cases.
int getCookieSessionKey(h_s_t* context, HTTPRequest* request, VXCacheKey* key) {
    // The web type asked once (a virtual call) for the cookie's name and its kind.
    const int webType = web_type(context);
    const char* name = request_cookie_name(webType);
    // Cleared first so that makeSessionCookie cannot merge with a value left from an earlier
    // lookup on the same context.
    context->old_session_cookie = nullptr;
    Cookie* cookie = name != nullptr ? request->getCookies().getByName(name) : nullptr;
    unsigned long st = 0;
    if (cookie == nullptr) {
        const char* temp = vx_cfg.session_temp_session_cookie_name;
        Cookie* tc = temp != nullptr && *temp != '\0' ? request->getCookies().getByName(temp)
                                                      : nullptr;
        // The temporary cookie carries no session key itself. Its value is looked up in the
        // temporary session cache, which yields the real session cookie text, so without that
        // cache the cookie is ignored.
        VXTempSessionCache* cache =
            authn_cache_temp_session_enabled() != 0 ? authn_cache_temp_session_cache() : nullptr;
        if (tc == nullptr || cache == nullptr) {
            return 0;
        }
        ZUTF8String text;
        if (cache->getCacheEntry(tc->value.c_str(), text) != 0 || text.length() == 0) {
            log_corrupted_cookie(temp);
            return 0;
        }
        key->initKeyFromCookie(text.c_str(), &st);
        if (st != 0) {
            log_corrupted_cookie(temp);
            return 0;
        }
        // The client does not hold the real session cookie yet, so the key is written back as text
        // and left pending in session_cookie for makeSessionCookie to send.
        ZUTF8String out;
        key->getCookieFromKey(out);
        context->session_cookie = halloc_strdup(context, out.c_str());
        return 1;
    }
    // The raw text is kept before it is parsed, so it is there for the merge in makeSessionCookie
    // even when no key for this instance can be read from it.
    if (vx_cfg.session_shared_domain_cookie != 0) {
        context->old_session_cookie = halloc_strdup(context, cookie->value.c_str());
    }
    key->initKeyFromCookie(cookie->value.c_str(), &st);
    // A cookie that belongs to another instance is normal here, so it gives no key but also no
    // corrupted-cookie warning, unlike the other parse failures.
    if (st == AUTHN_FOREIGN_INSTANCE) {
        return 0;
    }
    if (st != 0) {
        log_corrupted_cookie(name);
        return 0;
    }
    // The kind check below makes sense just for a local cache with separate HTTP and HTTPS
    // sessions. With a shared session or a remote cache one cookie may arrive over either
    // protocol.
    if (vx_cfg.session_use_same_session != 0 || authn_cache_is_remote() != 0) {
        return 1;
    }
    int32_t kind = 0;
    const char* bytes = nullptr;
    int32_t length = 0;
    key->getInternalId(&kind, &bytes, &length);
    // The kind stored in the cookie must match the protocol of this connection, so a cookie issued
    // for one protocol does not open a session when it is presented on the other.
    if (kind != getClientProtocol(webType)) {
        log_corrupted_cookie(name);
        return 0;
    }
    return 1;
}

// Builds a key from the first configured header that applies to this protocol and is present in
// the request. Table order is therefore the priority, and once a header is found its failure ends
// the search instead of moving on to the next entry.
int getHeaderSessionKey(h_s_t* context, HTTPRequest* request, VXCacheKey* key) {
    const config_stanza_table& table = vx_cfg.session_http_headers;
    bool https = context->connector != nullptr && context->connector->getWebType() != 1;
    for (uint32_t i = 0; i < table.count && table.entries != nullptr; ++i) {
        const config_stanza_entry& e = table.entries[i];
        // An entry marked "http" is skipped on HTTPS and one marked "https" is skipped on HTTP. An
        // entry with another value applies to both.
        if ((https && strcasecmp(e.value, "http") == 0) ||
            (!https && strcasecmp(e.value, "https") == 0)) {
            continue;
        }
        const char* value = request->getHeaders().get(e.name);
        if (value == nullptr) {
            continue;
        }
        // The header name is part of the key text, so equal values of two different headers still
        // give different keys.
        std::string text = std::string(e.name) + "=" + value;
        uint32_t length = static_cast<uint32_t>(text.size() + 1);  // the terminating zero too
        // Base64 turns each started group of three bytes into four characters, plus one for the
        // terminator. For "a=b" the length with its zero is 4, so (4 + 2) / 3 is 2 groups and the
        // buffer gets 4 * 2 + 1 = 9 bytes.
        char* encoded = static_cast<char*>(malloc(4 * ((length + 2) / 3) + 1));
        uint32_t out = 0;
        if (encoded == nullptr ||
            mime64_encode2(reinterpret_cast<const unsigned char*>(text.c_str()), length, encoded,
                           &out) == nullptr) {
            free(encoded);
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kNoMemory, "");
            return 0;
        }
        unsigned long st = 0;
        // The table index is added to the key kind, so reordering the configured headers changes
        // the keys of existing header sessions.
        key->initKey(VX_KEY_HTTP_HEADER + static_cast<int32_t>(i),
                     reinterpret_cast<const unsigned char*>(encoded), static_cast<int32_t>(out),
                     &st);
        free(encoded);
        return st == 0 ? 1 : 0;
    }
    return 0;
}

// Uses the peer's address as the key. The port is left out, so all connections from one address,
// including several clients behind one proxy, map to the same key.
int getAddressSessionKey(h_s_t* context, VXCacheKey* key) {
    const sockaddr* peer = context->connector != nullptr ? context->connector->getAddrSock()
                                                         : nullptr;
    if (peer == nullptr) {
        return 0;
    }
    // Zeroed because the key covers more bytes than are copied in. An IPv4 key is 4 address bytes
    // and 12 zeros, an IPv6 key 16 address bytes, 4 scope bytes and 8 zeros; stray bytes there
    // would make the same client miss its session.
    unsigned char data[28] = {};
    int32_t length = 0;
    if (peer->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(peer);
        memcpy(data, &in->sin_addr, 4);
        length = 16;
    } else if (peer->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(peer);
        memcpy(data, &in6->sin6_addr, 16);
        memcpy(data + 16, &in6->sin6_scope_id, 4);
        length = 28;
    } else {
        return 0;
    }
    unsigned long st = 0;
    key->initKey(VX_KEY_CLIENT_ADDR, data, length, &st);
    return st == 0 ? 1 : 0;
}

// The entry's reauthentication type: the original one with reauth-with-failover, else the
// type used.
uint32_t reauth_type(const VXCredsCacheEntry* entry) {
    if (vx_cfg.reauthentication_reauth_with_failover != 0 && entry->getOrigAuthType() != 0) {
        return entry->getOrigAuthType();
    }
    return entry->getAuthTypeUsed();
}

// True when the login type is one of those that can be asked for again in an existing session. For
// other types getSessionAndCreds removes or pops an inactive entry instead of starting a
// reauthentication.
bool can_reauthenticate(uint32_t type) {
    return (type & (VX_AM_FORMS | VX_AM_TOKEN | VX_AM_EAI)) != 0;
}

// The status is not handed back, so a caller that depends on the result looks at
// context->client_ident.creds, as getSessionAndCreds does.
void set_client_creds(h_s_t* context, azn_creds_h_t creds, const char* user) {
    uint32_t st = 0;
    client_ident_set_creds(&context->client_ident, creds, user, &st);
}

// The request's copy of the entry's credential (the thread's last copy again when the
// session's credential has not changed since).
azn_creds_h_t copy_of(const VXCredsCacheEntry* entry) {
    return entry != nullptr ? client_ident_copy_creds(entry->getCredsNoCopy())
                            : AZN_C_INVALID_HANDLE;
}

// Releases the held entry; a new key replaces *key and becomes the pending session cookie.
// The holder is empty afterwards, whatever the outcome.
void release_entry(h_s_t* context, VXCredsCacheEntry** entry, VXCacheKey** key,
                   unsigned long* status) {
    VXCacheKey* newKey = nullptr;
    authn_cache_unlock_entry(*entry, &newKey, status);
    *entry = nullptr;
    if (newKey != nullptr) {
        // The cookie text has to be taken from the new key before the key is handed over or
        // deleted below.
        set_session_cookie_from_key(context, newKey);
        if (key != nullptr) {
            authn_cache_free_key(key);
            *key = newKey;
        } else {
            // Without a key holder nobody would own the new key, so it is deleted once its text is
            // in the pending cookie.
            delete newKey;
        }
    }
}

}  // namespace

// Drops the key and clears the caller's pointer, so a second call with the same holder does
// nothing. A null holder or an empty one is accepted.
void authn_cache_free_key(VXCacheKey** key) {
    if (key == nullptr || *key == nullptr) {
        return;
    }
    authn_cache_drop_key(*key);
    *key = nullptr;
}

// Writes two hex digits per byte and truncates to what fits, always in whole pairs. With size 5
// two bytes become four digits and a terminator; with size 4 just one byte fits, because a second
// pair would leave no room for the terminator. A null buffer or a size of zero or less leaves
// everything untouched.
void hexEncode(const unsigned char* bytes, int length, char* out, int size) {
    static const char digits[] = "0123456789ABCDEF";
    if (out == nullptr || size <= 0) {
        return;
    }
    int o = 0;
    for (int i = 0; i < length && o + 2 < size; ++i) {
        out[o++] = digits[bytes[i] >> 4];
        out[o++] = digits[bytes[i] & 0xf];
    }
    out[o < size ? o : size - 1] = '\0';
    out[size - 1] = '\0';
}

// Fills the domain set once per process. A failure is reported to the call that ran the body;
// since call_once counts that run as done, later calls return 0 and do not try again.
unsigned long initSessionCookieDomains() {
    static std::once_flag once;
    unsigned long st = 0;
    std::call_once(once, [&st] {
        const config_stanza_table& table = vx_cfg.session_cookie_domains;
        if (table.count == 0 || table.entries == nullptr) {
            return;
        }
        auto* set = new (std::nothrow) std::set<std::string>;
        if (set == nullptr) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, kNoMemory, "");
            st = kNoMemory;
            return;
        }
        for (uint32_t i = 0; i < table.count; ++i) {
            // The value is the domain; an entry written as a bare name counts too.
            const char* d = table.entries[i].value != nullptr && *table.entries[i].value != '\0'
                                ? table.entries[i].value
                                : table.entries[i].name;
            if (d == nullptr || *d == '\0') {
                continue;
            }
            // Each domain is stored with a leading dot, "example.com" as ".example.com", because
            // makeSessionCookie looks up suffixes that start with a dot. Duplicates collapse in
            // the set.
            set->insert(*d == '.' ? std::string(d) : "." + std::string(d));
        }
        // Published after the set is complete. The pointer stays null when no domains are
        // configured, and makeSessionCookie then sets no domain.
        g_cookie_domains = set;
    });
    return st;
}

const char* getSessionReplicaSet(h_s_t* context) {
    // A cookie shared across the domain reaches several hosts, so their sessions have to live in
    // one common replica set instead of one per virtual host.
    if (vx_cfg.session_shared_domain_cookie != 0 || context->virtual_host == nullptr) {
        return vx_cfg.session_standard_junction_replica_set;
    }
    // A virtual host's sessions live in the replica set of its name (virtual hosts name no
    // replica set of their own).
    return context->virtual_host->getHostname();
}

// Tries the allowed key types in a fixed order: Authorization header, SSL session id, cookie, HTTP
// header, client address. When none fits, *key stays as it was and *status stays 0, so the caller
// must test the key as well as the status. A non-zero status means that no key object could be
// made. On success the caller owns the key.
void getSessionKey(h_s_t* context, HTTPRequest* request, uint32_t keyTypes, VXCacheKey** key,
                   unsigned long* status) {
    *status = 0;
    VXCacheKey* k = authn_cache_new_key(getSessionReplicaSet(context), status);
    if (k == nullptr) {
        if (*status == 0) {
            *status = AUTHN_CACHE_TRY_LATER;
        }
        return;
    }
    unsigned long st = 0;
    if ((keyTypes & VX_SKT_BA_HEADER) != 0) {
        const char* token = nullptr;
        uint32_t length = 0;
        uint32_t scheme = 0;
        if (parseAuthorizationHeader(request, &token, &length, &scheme, &st) != 0) {
            uint32_t n = 0;
            // The key takes the token up to its first comma, so "abc,def" gives n = 3 and the key
            // "abc". The scheme is added to the key kind, which keeps equal tokens of different
            // schemes apart.
            while (n < length && token[n] != ',') {
                ++n;
            }
            k->initKey(VX_KEY_BA_HEADER + static_cast<int32_t>(scheme),
                       reinterpret_cast<const unsigned char*>(token), static_cast<int32_t>(n),
                       &st);
            if (st == 0) {
                *key = k;
                return;
            }
        }
    }
    // When the SSL session id is an allowed type it ends the search: without a usable id the
    // function returns no key and does not go on to cookies, headers or the address.
    if ((keyTypes & VX_SKT_SSL_ID) != 0) {
        if (context->ssl_session_id != nullptr && context->ssl_session_id_length > 0) {
            k->initKey(VX_KEY_SSL_ID, context->ssl_session_id, context->ssl_session_id_length,
                       &st);
            if (st == 0) {
                *key = k;
                return;
            }
        }
        delete k;
        return;
    }
    // Short-circuit evaluation gives the priority here, and all three helpers write into the same
    // key object, so the first one that returns 1 must be the last to touch it.
    if (((keyTypes & VX_SKT_COOKIE) != 0 && getCookieSessionKey(context, request, k) != 0) ||
        ((keyTypes & VX_SKT_HTTP_HEADER) != 0 && getHeaderSessionKey(context, request, k) != 0) ||
        ((keyTypes & VX_SKT_CLIENT_ADDR) != 0 && getAddressSessionKey(context, k) != 0)) {
        *key = k;
        return;
    }
    delete k;
}

// Finds the session and decides which credential the request uses. *keepGoing is 0 when the client
// has already been answered, by an error page or by an outcome of authenticate, and the caller
// must then stop. *configuredMask may be narrowed on the way to the methods allowed for a
// reauthentication or step-up. With *keepGoing at 1, *creds can still be the invalid handle, which
// means the request runs unauthenticated.
void getSessionAndCreds(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, uint32_t keyTypes, NameValueList* eaiData,
                        uint32_t* configuredMask, VXCacheKey** key, VXCredsCacheEntry** entry,
                        azn_creds_h_t* creds, uint32_t* typeUsed, int* extendLifetime,
                        int* keepGoing, unsigned long* status) {
    const uint32_t trace_level = authn_trace_level();
    AUTHN_TRACE_AT(trace_level, 8, "CII ENTER getSessionAndCreds\n");
    *status = 0;
    // Every failure goes through here so that status, error page and *keepGoing agree. It does not
    // release *entry or *key, which stay with the caller.
    auto fail = [&](unsigned long s) {
        *status = s;
        http_error(context, request, response, static_cast<uint32_t>(s));
        *keepGoing = 0;
        AUTHN_TRACE_AT(trace_level, 8, "CII EXIT getSessionAndCreds with status=0x%8.8lx\n", s);
    };
    // The client identity holds the copy of the entry's credential made in step 2.
    bool identityHoldsEntryCopy = false;
    if (*key == nullptr) {
        getSessionKey(context, request, keyTypes, key, status);
        if (*status != 0) {
            return fail(*status);
        }
    }
    if (*key != nullptr) {
        int32_t kind = 0;
        const char* bytes = nullptr;
        int32_t length = 0;
        (*key)->getInternalId(&kind, &bytes, &length);
        unsigned long st = 0;
        *entry = authn_cache_find_entry(**key, VXCache::ExtendInactivity, &st);
        // AUTHN_NO_SESSION is an ordinary miss and leads on to a login; other codes are real
        // failures of the cache.
        if (st != 0 && st != AUTHN_NO_SESSION) {
            *entry = nullptr;
            return fail(st);
        }
        if (*entry != nullptr && (*entry)->hasCreds() != 0) {
            set_client_creds(context, copy_of(*entry), nullptr);
            // Records that the identity has its own, unshared copy of the entry's credential. Such
            // a copy can later be moved into *creds instead of being made a second time; a shared
            // one must not be moved.
            identityHoldsEntryCopy = context->client_ident.creds != AZN_C_INVALID_HANDLE &&
                                     context->client_ident.creds_shared == 0;
        } else {
            unsigned long us = 0;
            set_client_creds(context, get_unauth_cred(context, &us), nullptr);
        }
        // A cookie key without a session is dropped, so that createNeededSession makes a fresh
        // identifier at login instead of reusing one the client brought. Other key kinds are kept,
        // because the client will send the same value again.
        if (*entry == nullptr && isCookieKey(*key) != 0) {
            authn_cache_free_key(key);
            if (length > 0) {
                context->old_session = 1;  // the stale-session-cookie flag
            }
            AUTHN_TRACE_AT(trace_level, 9, "Session cookie supplied with no session found\n");
        } else if (*entry != nullptr && vx_cfg.ba_enforce_ba_header != 0 &&
                   (*entry)->getAuthTypeUsed() == VX_AM_BA) {
            AUTHN_TRACE_AT(trace_level, 9, "Checking for BA header\n");
            // With ba_enforce_ba_header a session opened by basic authentication counts only while
            // the client keeps sending its Authorization header. Without it the key and the hold
            // on the entry are given up, and the request goes on as if no session had been found.
            if (request->getHeaders().get("authorization") == nullptr) {
                AUTHN_TRACE_AT(trace_level, 9, "Missing BA header\n");
                context->ba_header_missing = 1;
                authn_cache_free_key(key);
                release_entry(context, entry, nullptr, &st);
                if (st != 0) {
                    return fail(st);
                }
            }
        }
    }
    VXCredsCacheEntry* e = *entry;
    // fromCache means that the session's credential may serve this request. Further down it turns
    // false for an inactive session even though the entry itself may remain.
    bool fromCache = e != nullptr && e->hasCreds() != 0;
    if (fromCache) {
        AUTHN_TRACE_AT(trace_level, 9, "from-cache = TRUE\n");
    }
    setupHUserName(context, nullptr, e, nullptr, AZN_C_INVALID_HANDLE);
    if (e != nullptr && e->getLifetimeExtended() != 0) {
        *extendLifetime = 0;
        AUTHN_TRACE_AT(trace_level, 9, "Don't extend lifetime\n");
    }
    bool failoverIssued = false;
    // A requested refresh creates a new failover cookie, while the block after it merely updates
    // one. failoverIssued keeps both from happening in one request, and the refresh flag is
    // cleared after success so that a failed attempt leaves it set.
    if (e != nullptr && e->getRefreshFailover() != 0 && failoverAuthEnabled(context) != 0) {
        AUTHN_TRACE_AT(trace_level, 9, "Refreshing failover cookie\n");
        if (e->getIsSuAdmin() != 0) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_WARNING, 0x38cf0965, "%s",
                    context->user_name != nullptr ? context->user_name : "");
            return fail(AUTHN_SU_NO_FAILOVER);
        }
        unsigned long st = 0;
        authn_failover_create(context, request, e, &st);
        if (st != 0) {
            return fail(st);
        }
        e->setRefreshFailover(0);
        failoverIssued = true;
    }
    // Sessions without a credential or a login type, and those whose password has expired, get no
    // update, so the failover cookie does not vouch for a login that was not completed.
    if (!failoverIssued && e != nullptr && failoverAuthEnabled(context) != 0 &&
        e->hasCreds() != 0 && e->getAuthTypeUsed() != 0 &&
        e->getLastStatus() != AUTHN_PASSWORD_EXPIRED) {
        AUTHN_TRACE_AT(trace_level, 9, "Updating failover cookie\n");
        unsigned long st = 0;
        authn_failover_update(context, request, e, &st);
        if (st != 0) {
            return fail(st);
        }
    }
    if (fromCache && context->retry_pass != 0) {
        e->setReauthRequired(0);
        AUTHN_TRACE_AT(trace_level, 9, "Reauth not required\n");
    }
    // Supplies the cached failover id again when the client did not send the KS-ID cookie. A ks_id
    // already pending in the context takes precedence.
    if (vx_cfg.failover_reissue_missing_failover_cookie != 0 && fromCache &&
        failoverAuthEnabled(context) != 0 && context->ks_id == nullptr &&
        request->getCookies().getByName("KS-ID") == nullptr) {
        ZUTF8String id;
        e->getCachedFailoverCookieId(id);
        if (id.length() != 0) {
            context->ks_id = halloc_strdup(context, id.c_str());
        }
    }
    if (fromCache) {
        // Two different states are handled here. Reauthentication required leaves fromCache true,
        // so the session's credential stays usable, while an inactive session loses that until the
        // user has logged in again.
        if (e->getReauthRequired() != 0) {
            AUTHN_TRACE_AT(trace_level, 9, "Reauth required\n");
            // A request that triggers an external login is itself part of logging in, so it is not
            // marked for reauthentication unless EAI is the sole configured method.
            if (context->eai_trigger == 0 || *configuredMask == VX_AM_EAI) {
                context->reauthentication = 1;
                // Unless any level is accepted, the user has to repeat the kind of login that
                // opened the session, so the mask shrinks to that type.
                if (vx_cfg.reauthentication_reauth_at_any_level == 0) {
                    *configuredMask = reauth_type(e);
                }
            }
        } else if (e->getIsInactive_() != 0) {
            AUTHN_TRACE_AT(trace_level, 9, "Entry is inactive\n");
            fromCache = false;
            uint32_t type = reauth_type(e);
            if (!can_reauthenticate(type)) {
                AUTHN_TRACE_AT(trace_level, 9, "No reauth for this client\n");
                VXCacheKey* newKey = nullptr;
                unsigned long st = 0;
                // The session cannot be revived by a new login of its type, so the entry goes.
                // Both holders are cleared at once because the entry must not be touched
                // afterwards; if the call yields another key, that key replaces the old one and
                // its cookie becomes pending.
                authn_cache_remove_or_pop_entry(e, CREDS_CACHE_DESTROY_IDLE, &newKey, &st);
                *entry = e = nullptr;
                if (newKey != nullptr) {
                    set_session_cookie_from_key(context, newKey);
                    authn_cache_free_key(key);
                    *key = newKey;
                }
                if (st != 0) {
                    return fail(st);
                }
            } else {
                context->reauthentication = 1;
                if (vx_cfg.reauthentication_reauth_at_any_level == 0) {
                    *configuredMask = type;
                }
            }
            AUTHN_TRACE_AT(trace_level, 9, "from_cache = FALSE\n");
            if (e != nullptr && vx_cfg.reauthentication_replace_inactive_cred == 0) {
                set_client_creds(context, copy_of(e), nullptr);
            }
            // Withdraws a failover id that the reissue step above may have set, so it is not sent
            // along for a session that has gone inactive.
            if (vx_cfg.reauthentication_reauth_for_inactive != 0 &&
                failoverAuthEnabled(context) != 0 &&
                (context->reauthentication == 0 ||
                 vx_cfg.reauthentication_reauth_at_any_level != 0)) {
                context->ks_id = nullptr;
            }
        }
    }
    // Step-up is considered only when no reauthentication is pending. The required level comes
    // from the entry, and restrictStepUpMethods then narrows the mask, which the eaiRelogin test
    // below already reads in its narrowed form.
    if (context->reauthentication == 0 && e != nullptr && authn_levels().stepup_configured &&
        e->getStepUp() != 0) {
        AUTHN_TRACE_AT(trace_level, 9, "Setting required step-up level\n");
        context->step_up = static_cast<int16_t>(e->getStepUpLevel());
        restrictStepUpMethods(context, request, request->getPostArgs().get("login-form-type", 0),
                              e, configuredMask);
    }
    // Set when EAI is the one method left and the session is otherwise good. It forces
    // authenticate to run below, where a valid cached session would normally skip it.
    int eaiRelogin = *configuredMask == VX_AM_EAI && fromCache && context->step_up == 0 &&
                             (context->reauthentication == 0 ||
                              vx_cfg.reauthentication_reauth_at_any_level != 0)
                         ? 1
                         : 0;
    bool ranAuthenticate = false;
    auto run_authenticate = [&] {
        ranAuthenticate = true;
        authenticate(context, request, response, routing, key, entry, *configuredMask, keyTypes,
                     eaiData, typeUsed, creds, eaiRelogin, status);
        // authenticate receives the entry holder and may remove or replace the entry, so the local
        // pointer has to be read again before it is used.
        e = *entry;
    };
    // The delegated paths count only for a request the checks marked as delegated: one with
    // "kq-ssl-jct" from a peer the configuration trusts to send it.
    if ((context->flags & HST_SSL_JUNCTION) != 0 && context->multiplexing_handled == 0 &&
        fromCache && e->canUseCred() != 0) {
        AUTHN_TRACE_AT(trace_level, 9, "Delegated request\n");
        // The session here belongs to the delegating peer, so the request gets the credential of
        // the user it names. If the peer may not delegate, this branch does not fall back to the
        // peer's own credential.
        if (client_can_delegate(e)) {
            *creds = get_delegate_cred(context, request);
            if (*creds != AZN_C_INVALID_HANDLE) {
                setupHUserName(context, nullptr, nullptr, nullptr, *creds);
            }
        } else {
            AUTHN_TRACE_AT(trace_level, 9, "Delegated request - client can't delegate\n");
        }
    } else if (context->reauthentication != 0 || fromCache) {
        // The session exists but its credential may not be used normally. A management request
        // gets it anyway; other requests keep the invalid handle and run unauthenticated, at most
        // with the user session id copied to the context.
        if (e != nullptr && e->canUseCred() == 0) {
            if (context->management_request != 0) {
                AUTHN_TRACE_AT(trace_level, 9, "Need cred for management operation\n");
                *creds = copy_of(e);
            } else if (vx_cfg.session_user_session_ids_with_expired_pwd != 0 &&
                       vx_cfg.session_user_session_ids != 0 && e->hasCreds() != 0) {
                char* id = nullptr;
                if (azn_creds_get_attr_value_string(e->getCredsNoCopy(), 0,
                                                    "tagvalue_user_session_id", &id) == 0) {
                    // The context owns this string, so the previous one is released before the new
                    // one is stored.
                    azn_release_string(&context->user_session_id);
                    context->user_session_id = id;
                }
            }
            // Any of these conditions means that the cached session is not enough: it is inactive,
            // needs reauthentication or step-up, ended with an error status, has no login type, or
            // is due for an EAI login. If none holds, the cached credential is used and
            // authenticate is skipped.
            AUTHN_TRACE_AT(trace_level, 9, "Will use unauth cred\n");
        } else if (!fromCache || context->reauthentication != 0 || context->step_up != 0 ||
                   e == nullptr ||
                   (e->getLastStatus() != 0 && context->management_request == 0) ||
                   e->getAuthTypeUsed() == 0 || eaiRelogin != 0) {
            run_authenticate();
        } else if (identityHoldsEntryCopy && context->management_request == 0 &&
                   context->client_ident.creds != AZN_C_INVALID_HANDLE) {
            // The request takes the identity's copy of the entry's credential rather than a
            // second one; the flow gives it back to the identity before the junction stage.
            *creds = context->client_ident.creds;
            context->client_ident.creds = AZN_C_INVALID_HANDLE;
        } else {
            *creds = copy_of(e);
        }
    } else {
        run_authenticate();
    }
    if (ranAuthenticate) {
        if (response->getStatusCode() != 0) {
            // An outcome answered the request (a page, a redirect, a challenge).
            *keepGoing = 0;
            AUTHN_TRACE_AT(trace_level, 8, "CII EXIT getSessionAndCreds with status=0x%8.8lx\n",
                           *status);
            return;
        }
        // authenticate produced neither an answer nor a credential, so a session that is still
        // valid goes on with its own.
        if (*creds == AZN_C_INVALID_HANDLE && fromCache && e != nullptr) {
            *creds = copy_of(e);
        }
    }
    // Covers the branches that did not call authenticate: during a step-up by EAI the trigger
    // request still runs as the user already logged in.
    if (*creds == AZN_C_INVALID_HANDLE && fromCache && e != nullptr && context->step_up != 0 &&
        context->eai_trigger != 0) {
        *creds = copy_of(e);
    }
    // Tests the entry as it is now, after a possible authenticate, and not the earlier fromCache.
    // A session that is active and merely due for reauthentication keeps its credential.
    if (*status == 0 && *creds == AZN_C_INVALID_HANDLE && e != nullptr &&
        e->getReauthRequired() != 0 && e->getIsInactive_() == 0) {
        *creds = copy_of(e);
    }
    *keepGoing = 1;
    AUTHN_TRACE_AT(trace_level, 8, "CII EXIT getSessionAndCreds with status=0x%8.8lx\n", *status);
}

// Runs the lookup and records an audit event when a login was attempted, which a non-zero
// *typeUsed shows. Failed attempts are recorded too, with their status. An ECSSO login that is
// about to redirect is left out, since the attempt is not finished at that point.
void getSessionAndCreds2(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         ClientConnection* routing, uint32_t keyTypes, NameValueList* eaiData,
                         uint32_t* configuredMask, VXCacheKey** key, VXCredsCacheEntry** entry,
                         azn_creds_h_t* creds, uint32_t* typeUsed, int* extendLifetime,
                         int* keepGoing, unsigned long* status) {
    const uint32_t trace_level = authn_trace_level();
    AUTHN_TRACE_AT(trace_level, 8, "CII ENTER getSessionAndCreds2\n");
    getSessionAndCreds(context, request, response, routing, keyTypes, eaiData, configuredMask,
                       key, entry, creds, typeUsed, extendLifetime, keepGoing, status);
    if (*typeUsed != 0 && !(*typeUsed == VX_AM_ECSSO && context->ecsso_redirect_url != nullptr)) {
        AUTHN_TRACE_AT(trace_level, 9, "Audit the authn event.\n");
        VXAuditAuthentication event(static_cast<uint32_t>(*status), context);
        const char* reason = context->authn_audit != nullptr ? context->authn_audit->getReason()
                                                             : nullptr;
        if (event.startEvent(reason) != 0) {
            const char* name = context->authn_audit != nullptr
                                   ? context->authn_audit->getUserName()
                                   : context->user_name;
            ZUTF8String index;
            // Without a credential the event cannot take the user's session from it, so the
            // session index is read from the entry instead.
            if (*entry != nullptr && *creds == AZN_C_INVALID_HANDLE) {
                (*entry)->getSessIndex(index);
            }
            event.setUserInfo(*creds, context, name,
                              index.length() != 0 ? index.c_str() : nullptr);
            event.setAuthnInfo(context, *typeUsed, nullptr);
            event.commit();
        }
    }
    AUTHN_TRACE_AT(trace_level, 8, "CII EXIT getSessionAndCreds2 with status=0x%8.8lx\n", *status);
}

// Switches the request to the session named by an identifier that an external login handed over.
// On success the old session is removed and *key and *entry refer to the new one, with the entry
// held. Failures before that removal leave both unchanged.
unsigned long getEAISess(const char* sessionId, VXCacheKey** key, VXCredsCacheEntry** entry) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER getEAISess\n");
    // The identifier itself is not traced: it names a session.
    VRWTRACE(g_vx_authn_trace, 8, "Received the EAI session identifier\n");
    unsigned long st = 0;
    auto done = [&st] {
        VRWTRACE(g_vx_authn_trace, 8, "CII EXIT getEAISess with status=0x%8.8lx\n", st);
        return st;
    };
    // Only the session management server's sessions have identifiers that other servers
    // hand on.
    if (authn_cache_is_remote() == 0 || sessionId == nullptr) {
        st = AUTHN_NO_EAI_DATA;
        return done();
    }
    // The server-name part ends at the first "_".
    const char* underscore = strchr(sessionId, '_');
    VXCacheKey* made =
        user_session_id_to_key(underscore != nullptr ? underscore + 1 : sessionId, &st);
    if (made == nullptr) {
        if (st == 0) {
            st = AUTHN_NO_SESSION;
        }
        return done();
    }
    std::unique_ptr<VXCacheKey> newKey(made);
    auto* remote = dynamic_cast<VXRemoteCacheKey*>(newKey.get());
    if (remote == nullptr) {
        st = AUTHN_NO_SESSION;
        return done();
    }
    // If the identifier names the current session, the call returns 0 and changes nothing. Going
    // on would remove the very session it was asked to switch to.
    const auto* current = *key != nullptr ? dynamic_cast<const VXRemoteCacheKey*>(*key) : nullptr;
    if (current != nullptr && current->getKSVInternalId() != nullptr &&
        remote->getKSVInternalId() != nullptr &&
        memcmp(current->getKSVInternalId(), remote->getKSVInternalId(),
               VXRemoteCacheKey::kInternalSize) == 0) {
        VRWTRACE(g_vx_authn_trace, 8, "Received identical session ID to the current session\n");
        return done();
    }
    remote->updateVersion(0, &st);
    if (st != 0) {
        return done();
    }
    VXCredsCacheEntry* found = authn_cache_find_entry(*newKey, VXCache::ExtendInactivity, &st);
    if (found == nullptr || st != 0) {
        if (found != nullptr) {
            // The release may overwrite st, even with 0, so the check that follows makes sure a
            // failed lookup is never reported as success.
            authn_cache_release_entry(&found, nullptr, &st);
        }
        if (st == 0) {
            st = AUTHN_NO_SESSION;
        }
        return done();
    }
    found->setMultiDomainSession(1);
    // The original URL has to be carried over before the old entry is removed, because it is read
    // from that entry.
    if (*entry != nullptr) {
        ZUTF8String url;
        (*entry)->getOrigUrl(url);
        found->setOrigUrl(url.c_str());
        authn_cache_remove_entry(*entry, CREDS_CACHE_DESTROY_LOGGED_OUT, &st);
        *entry = nullptr;  // removed, or (on a failure) left in the cache and released
        if (st != 0) {
            // The found session goes back unchanged: a hold left behind would stall every
            // later request of it.
            unsigned long rs = 0;
            authn_cache_release_entry(&found, nullptr, &rs);
            return done();
        }
    }
    // The old key is freed once nothing can fail any more; from here on the caller owns the new
    // key and the hold on the found entry.
    authn_cache_free_key(key);
    *key = newKey.release();
    *entry = found;
    return done();
}

// Makes a key with a fresh identifier. *key is overwritten without being freed, so it must be
// empty on entry, and after a failure it is null.
void newCookieSessionKey(h_s_t* context, VXCacheKey** key, unsigned long* status) {
    *status = 0;
    *key = authn_cache_new_key(getSessionReplicaSet(context), status);
    if (*key == nullptr) {
        if (*status == 0) {
            *status = AUTHN_CACHE_TRY_LATER;
        }
        return;
    }
    int32_t kind = VX_KEY_SSL_COOKIE;
    // The kind has to match what getCookieSessionKey expects when the cookie comes back: with a
    // local cache and separate sessions it rejects a kind that differs from the connection's
    // protocol.
    if (authn_cache_is_remote() == 0) {
        kind = vx_cfg.session_use_same_session != 0 ? VX_KEY_TCP_COOKIE : getClientProtocol(context);
    }
    (*key)->initKey(kind, nullptr, 0, status);
    if (*status != 0) {
        authn_cache_free_key(key);
    }
}

// Makes sure that a login has a session key of its own. Without a key it creates one, for a cookie
// session it may change the identifier, and for another key kind with an entry that has no
// credential yet it renews the key. A key that fits none of these cases is kept as it is. Returns
// 1 to go on, or 0 after an error page has been written and *status set.
int createNeededSession(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        ClientConnection* routing, uint32_t keyTypes, VXCredsCacheEntry* entry,
                        azn_creds_h_t* creds, VXCacheKey** key, int eaiLogin,
                        unsigned long* status) {
    (void)routing;
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER createNeededSession\n");
    *status = 0;
    bool isNew = false;
    int rc = 1;
    auto fail = [&](unsigned long s) {
        *status = s;
        http_error(context, request, response, static_cast<uint32_t>(s));
        rc = 0;
    };
    if (*key == nullptr) {
        // A new identifier can be given to the client only in a cookie. The other key kinds come
        // from what the client sends, so they cannot be made up here.
        if ((keyTypes & VX_SKT_COOKIE) == 0) {
            fail(AUTHN_NO_SESSION_TYPE);
        } else {
            bool fromFailover = false;
            // Prefers the session id carried by the failover data, so that the session keeps its
            // identifier after moving to this server. A failure here is not an error and leads to
            // a new key instead.
            if (vx_cfg.failover_failover_include_session_id != 0 &&
                failoverAuthEnabled(context) != 0 && eaiLogin == 0) {
                unsigned long st = 0;
                authn_failover_extract_session_id(
                    context, creds != nullptr ? *creds : AZN_C_INVALID_HANDLE, request, key, &st);
                fromFailover = st == 0 && *key != nullptr;
            }
            if (!fromFailover) {
                VRWTRACE(g_vx_authn_trace, 9, "Creating new cookie session\n");
                newCookieSessionKey(context, key, status);
                if (*status != 0) {
                    fail(*status);
                }
            }
            isNew = rc == 1;
        }
    } else if (entry != nullptr && isCookieKey(*key) != 0 &&
               needsNewSessionAtLogin(context, entry, *key)) {
        // Only a cookie key gets a new identifier: a key of the Authorization header, the SSL
        // session id or the client address names the session by what the client sends.
        VRWTRACE(g_vx_authn_trace, 9, "Providing new cookie session.\n");
        unsigned long st = 0;
        VXCacheKey* nk = authn_cache_new_key((*key)->getReplicaSet(), &st);
        if (nk == nullptr) {
            fail(st != 0 ? st : AUTHN_CACHE_TRY_LATER);
        } else {
            int32_t kind = 0;
            const char* bytes = nullptr;
            int32_t length = 0;
            (*key)->getInternalId(&kind, &bytes, &length);
            // Same kind but no bytes, so the key gets a new identifier, while the promotion branch
            // below passes the old bytes to keep it.
            nk->initKey(kind, nullptr, 0, &st);
            if (st != 0) {
                delete nk;
                fail(st);
            } else {
                nk->setSessionCacheId(1);
                // When sessions are also created before login, the entry may have been made
                // without an owner, so the user is entered now. The name is copied out by
                // get_user_name and has to be freed here.
                if (vx_cfg.session_create_unauth_sessions != 0 && *creds != AZN_C_INVALID_HANDLE) {
                    char* owner = get_user_name(*creds);
                    if (owner != nullptr) {
                        entry->setSessOwner(owner);
                        free(owner);
                    }
                }
                // The entry and its data stay in place and just move to the new key. Until this
                // succeeds, *key keeps the old key and nk must be deleted on each failure.
                authn_cache_rename_entry(entry, *nk, &st);
                if (st != 0) {
                    delete nk;
                    fail(st);
                } else {
                    set_session_cookie_from_key(context, nk);
                    authn_cache_free_key(key);
                    *key = nk;
                    // Changes the request's own copy of the cookie, so that code reading it later
                    // in this request sees the new identifier and not the one that was just
                    // replaced.
                    if (vx_cfg.session_update_session_cookie_in_login_request != 0) {
                        VRWTRACE(g_vx_authn_trace, 9,
                                 "Updating the cookie in the original request with the new "
                                 "session ID\n");
                        Cookie* c = request->getCookies().getByName(getSessionCookieName(context));
                        if (c != nullptr) {
                            ZUTF8String text;
                            nk->getCookieFromKey(text);
                            c->value = text.c_str();
                        }
                    }
                    isNew = true;
                }
            }
        }
    } else if (entry != nullptr && isCookieKey(*key) == 0 && entry->hasCreds() == 0) {
        VRWTRACE(g_vx_authn_trace, 9, "Promoting the session.\n");
        unsigned long st = 0;
        VXCacheKey* nk = authn_cache_new_key((*key)->getReplicaSet(), &st);
        if (nk == nullptr) {
            fail(st != 0 ? st : AUTHN_CACHE_TRY_LATER);
        } else {
            int32_t kind = 0;
            const char* bytes = nullptr;
            int32_t length = 0;
            (*key)->getInternalId(&kind, &bytes, &length);
            nk->initKey(kind, reinterpret_cast<const unsigned char*>(bytes), length, &st);
            if (st == 0) {
                nk->setSessionCacheId(1);
                authn_cache_rename_entry(entry, *nk, &st);
            }
            if (st != 0) {
                delete nk;
                fail(st);
            } else {
                authn_cache_free_key(key);
                *key = nk;
            }
        }
    }
    // The session id is stored in the failover data when it is new, when a retained EAI session
    // logs in, or during a step-up, so that a later failover can restore the current id. A failure
    // here still turns the result into 0, although the session key itself was already set.
    if (rc == 1 && vx_cfg.failover_failover_include_session_id != 0 && *key != nullptr &&
        (isNew || (eaiLogin != 0 && vx_cfg.eai_retain_eai_session != 0) ||
         context->step_up != 0)) {
        unsigned long st = 0;
        authn_failover_save_session_id(context, *key, creds, &st);
        if (st != 0) {
            fail(st);
        }
    }
    VRWTRACE(g_vx_authn_trace, 8,
             "CII EXIT createNeededSession with status:  0x%8.8lx and return code: %d\n", *status,
             rc);
    return rc;
}

// Builds the cookie from the pending text. Returns null when nothing is pending or the cookie
// cannot be made. An empty pending text is different from none: it asks for the client's cookie to
// be cleared.
Cookie* makeSessionCookie(h_s_t* context) {
    if (context->session_cookie == nullptr) {
        return nullptr;
    }
    Cookie* cookie = Cookie::make();
    if (cookie == nullptr) {
        return nullptr;
    }
    const char* name = getSessionCookieName(context);
    cookie->name = name != nullptr ? name : "";
    // A shared domain cookie can hold sessions of several instances, so the new value is merged
    // into what the client sent instead of replacing it. An empty text skips the merge, because it
    // has to stay empty to clear the cookie.
    if (vx_cfg.session_shared_domain_cookie != 0 && context->old_session_cookie != nullptr &&
        *context->session_cookie != '\0') {
        ZUTF8String merged;
        VXLocalCacheKey::mergeCookie(context->old_session_cookie, context->session_cookie, merged);
        cookie->value = merged.c_str();
    } else {
        cookie->value = context->session_cookie;
    }
    cookie->path = "/";
    // A cookie of the TCP kind must also travel over plain HTTP, so it goes without the secure
    // attribute; the others are limited to HTTPS.
    cookie->secure = getClientProtocol(context) == VX_KEY_TCP_COOKIE ? 0 : 1;
    cookie->httpOnly = vx_cfg.server_use_http_only_cookies != 0 ? 1 : 0;
    if (g_cookie_domains != nullptr) {
        std::string host;
        if (context->virtual_host != nullptr) {
            host = context->virtual_host->getHostname();
        } else {
            const char* web = vx_cfg.server_web_host_name != nullptr &&
                                      *vx_cfg.server_web_host_name != '\0'
                                  ? vx_cfg.server_web_host_name
                                  : vx_derived.server_host_name;
            // The server's own name is cut at its first dot, "web1.example.com" to ".example.com".
            // A name without a dot leaves the host empty, so the loop below does not run and no
            // domain is set.
            const char* dot = web != nullptr ? strchr(web, '.') : nullptr;
            host = dot != nullptr ? dot : "";
        }
        // The text itself, then each shorter suffix starting at a "."; the longest match wins.
        for (size_t pos = 0; pos != std::string::npos && pos < host.size();
             pos = host.find('.', pos + 1)) {
            std::string suffix = host.substr(pos);
            if (suffix[0] == '.' && g_cookie_domains->count(suffix) != 0) {
                cookie->domain = suffix.c_str();
                break;
            }
        }
    }
    // Done last, when name, path and domain are already set, because a browser removes a stored
    // cookie only if these three match.
    if (cookie->value.length() == 0) {
        cookie->makeClearCookie();
    }
    return cookie;
}
