/*
 * Serves the reserved account pages of the proxy: logout, password change, single sign-on
 * hand-over, switch user, session displacement, certificate prompt and temporary session.
 * process_mgmt_page turns the request URI into a code, runs the shared checks (session present,
 * secret token, referer, login type, key kind) and then hands over to one handler per code.
 * Handlers share the session's cache entry, which carries the saved URL, the last status and the
 * credentials, and they report through *status while writing their own page or redirect. The entry
 * and key travel as double pointers where a step may replace or end the session, so they have to
 * be read again afterwards. Referer matching also decides where a temporary session may redirect
 * to.
 */
#include "reverseproxy/daemon/authn/framework/authn_mgmt_pages.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_password_change.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/authn/modules/ecsso/sso.h"
#include "reverseproxy/daemon/authn/modules/failover/authn_failover.h"
#include "reverseproxy/daemon/authn/modules/su/authn_su.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "reverseproxy/daemon/templates/custom_redirect.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/daemon/templates/template_page.h"
#include "reverseproxy/session/vx_temp_session_cache.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/wildmat.h"

namespace {

// Mechanisms whose sessions may use the account operations: failover cookie, cross-domain
// single sign-on, token, forms, basic, e-community, SPNEGO, EAI and the single-sign-on token.
constexpr uint32_t kMgmtCapableTypes = 0xd3b;
// With patterns configured, a host name longer than this matches none of them, "%HOST%" included.
constexpr size_t kMaxRefererHost = 511;
constexpr unsigned long kCertPromptFailed = 0x38cf0464;  // NTXWA1124W
constexpr unsigned long kServerError = 0x38cf042f;

// A null or empty prefix matches nothing. Without that rule an unset configured name would match
// every URI, as comparing zero characters succeeds.
bool prefix_nocase(const char* text, const char* prefix) {
    return prefix != nullptr && *prefix != '\0' &&
           strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool is_one_of(uint32_t code, std::initializer_list<uint32_t> codes) {
    for (uint32_t c : codes) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

// Null for a request without a connector or with one of another physical type, so callers must
// test the result.
VxSslConnector* ssl_connector(h_s_t* context) {
    return context->connector != nullptr && context->connector->getPhysicalType() == 2
               ? dynamic_cast<VxSslConnector*>(context->connector)
               : nullptr;
}

// False when the connection is not SSL or its interface is of another class, since each failed
// cast gives null.
bool prompts_as_needed(h_s_t* context) {
    VxSslConnector* ssl = ssl_connector(context);
    auto* iface = ssl != nullptr ? dynamic_cast<VxSslInterface*>(ssl->getInterface()) : nullptr;
    return iface != nullptr && iface->isCertPromptAsNeeded();
}

// The list ends at a null pointer. A count of 0, for a missing or an empty list, is what switches
// referer checks off.
size_t pattern_count() {
    char** patterns = vx_cfg.acnt_mgt_allowed_referers;
    size_t n = 0;
    while (patterns != nullptr && patterns[n] != nullptr) {
        ++n;
    }
    return n;
}

// Equality of two texts in a time that depends on their lengths only.
bool same_secret(const char* a, size_t aLength, const char* b, size_t bLength) {
    if (aLength != bLength) {
        return false;
    }
    // OR collects the differences, so one unequal byte anywhere leaves diff nonzero without ending
    // the loop early. volatile keeps the compiler from cutting the loop short.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < aLength; ++i) {
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^
                                                  static_cast<unsigned char>(b[i])));
    }
    return diff == 0;
}

// The path of a saved URL (scheme and host dropped when it has them).
std::string url_path(const char* url) {
    return std::string(url + url_skip_scheme_and_host(url));
}

// Sets the status as well as writing the help page, so a caller can return straight after it.
void refuse(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
            ClientConnection* routing, MacroList* macros, unsigned long* status) {
    *status = MGMT_S_NOT_PERMITTED;
    write_template_file(context, request, response, routing, MGMT_HELP,
                        static_cast<uint32_t>(MGMT_S_NOT_PERMITTED), macros);
}

void error_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                ClientConnection* routing, unsigned long code) {
    http_error(context, request, response, routing, static_cast<uint32_t>(code));
}

// The saved URL of the entry; false without one.
bool saved_url(VXCredsCacheEntry* entry, std::string* out) {
    // *out is left as it was when there is no saved URL. A true result can still come with an
    // empty text, which is why callers test both.
    ZUTF8String url;
    if (!get_last_url(entry, false, url)) {
        return false;
    }
    *out = url.c_str();
    return true;
}

// After a login-like operation: the login redirect page (with macros) when it applies, else
// the entry's saved URL with the entry reprocessing the cached request.
void redirect_to_saved_or_login_page(h_s_t* context, HTTPRequest* request,
                                     HTTPResponse* response, ClientConnection* routing,
                                     VXCacheKey* key, VXCredsCacheEntry* entry,
                                     const std::string& saved, unsigned long* status) {
    // *status is written only on failure, so a value the caller has already set survives a
    // redirect that works.
    unsigned long st = 0;
    if (context->reauthentication == 0 && isLoginRedirectEnabled(entry->getAuthTypeUsed()) != 0) {
        redirect_after_login(context, request, response, routing, key, entry,
                             vx_cfg.acnt_mgt_login_redirect_page, true, &st);
    } else {
        // Set before the redirect, so that the entry is already marked when the browser comes back
        // for the saved URL. The login page branch leaves the mark alone, as it does not return to
        // the cached request.
        entry->setIsReprocessing(1);
        redirect_after_login(context, request, response, routing, key, entry, saved.c_str(),
                             false, &st);
    }
    if (st != 0) {
        *status = st;
    }
}

// Failover cookie for the session when failover cookies are on; false after its error page.
bool make_failover_cookie(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* routing, VXCredsCacheEntry* entry,
                          unsigned long* status) {
    // With failover cookies off there is nothing to make, and that counts as success.
    if (failoverAuthEnabled(context) == 0) {
        return true;
    }
    unsigned long st = 0;
    authn_failover_create(context, request, entry, &st);
    if (st != 0) {
        *status = st;
        error_page(context, request, response, routing, st);
        return false;
    }
    return true;
}

// Ends the session of *entry, or returns an impersonated one to its own user. Relies on *status
// being 0 on entry: without an entry nothing else sets it before the test that picks the logout
// page.
void logout(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
            ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
            uint32_t code, int* switchedBack, MacroList* macros, unsigned long* status) {
    VXCredsCacheEntry* e = *entry;
    if (e != nullptr) {
        // Logging out while impersonating ends the impersonation, not the session. No logout page
        // is sent and the SSL session is not reset on this path; *switchedBack tells the caller
        // what happened.
        if (e->getIsImpersonated() != 0) {
            unsigned long st = 0;
            su_switch_back(context, request, response, key, entry, &st);
            if (st == 0) {
                *switchedBack = 1;
                *status = MGMT_S_LOGGED_OUT;
            } else {
                *status = st;
            }
            return;
        }
        if (e->getAuthTypeUsed() == VX_AM_BA) {
            // A browser resends basic credentials: such a session cannot be logged out.
            refuse(context, request, response, routing, macros, status);
            return;
        }
        // The jar is reached through the entry, so its cookies are reset on the response before
        // the entry is removed. After the removal e must not be used.
        if (VXCookieJar* jar = e->getCookieJar(); jar != nullptr) {
            jar->resetManagedCookies(response);
        }
        authn_cache_remove_entry(e, CREDS_CACHE_DESTROY_LOGGED_OUT, status);
        *entry = nullptr;
        if (*status != 0) {
            // Not ended (the session server did not take the end): the session stays, and so
            // do its cookies.
            response->getCookies().empty();
        }
    }
    // Also reached without an entry: a browser that has no session still gets the logout page.
    if (*status == 0) {
        send_logout_response(context, request, response, routing, *key,
                             code == MGMT_CODE_LOGOUT_NOMAS, macros);
        *status = MGMT_S_LOGGED_OUT;
    } else {
        error_page(context, request, response, routing, *status);
    }
    // Runs after a failed removal too, but not after a switch back or a refusal, which have
    // returned above.
    resetSslSession(context);
}

// Lets the user go on without changing a password that is about to expire. Needs usable
// credentials and the warning feature turned on; otherwise the request is refused.
void skip_password_warning(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                           ClientConnection* routing, VXCacheKey* key, VXCredsCacheEntry* e,
                           MacroList* macros, unsigned long* status) {
    if (e->canUseCred() == 0 || vx_cfg.acnt_mgt_enable_passwd_warn == 0) {
        refuse(context, request, response, routing, macros, status);
        return;
    }
    // The same choice as in redirect_to_saved_or_login_page, but with a third outcome below for a
    // session that has no useful saved URL.
    if (context->reauthentication == 0 && isLoginRedirectEnabled(e->getAuthTypeUsed()) != 0) {
        redirect_after_login(context, request, response, routing, key, e,
                             vx_cfg.acnt_mgt_login_redirect_page, true, status);
        return;
    }
    std::string saved;
    bool has = saved_url(e, &saved);
    std::string path = has ? url_path(saved.c_str()) : "";
    // A saved URL that is the skip page itself would send the browser round in a loop, so
    // "/qvmsskip" falls through to the success page. rfind with position 0 tests for a prefix.
    if (!saved.empty() && path.rfind("/qvmsskip", 0) != 0) {
        e->setIsReprocessing(1);
        redirect_after_login(context, request, response, routing, key, e, saved.c_str(), false,
                             status);
        return;
    }
    if (has) {
        // path is a local string, so the context gets its own copy.
        context->url_text = halloc_strdup(context, path.c_str());
    }
    set_login_success_macros(context, request, e, macros);
    write_template_file(context, request, response, routing, MGMT_LOGIN_SUCCESS,
                        static_cast<uint32_t>(AUTHN_LOGIN_SUCCESSFUL), macros);
}

// Registers the caller's session under a temporary id and hands that id out in a second cookie.
// The request must carry the session cookie; the browser then goes to the "url=" target if it is
// allowed, or gets a plain response page.
void temp_session(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                  ClientConnection* routing, MacroList* macros, unsigned long* status) {
    const char* name = getSessionCookieName(context);
    Cookie* session = name != nullptr ? request->getCookies().getByName(name) : nullptr;
    // The missing cookie is reported to the caller as a corrupt session cookie, while the page
    // shown carries the general not-permitted code.
    if (session == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING,
                static_cast<uint32_t>(MGMT_S_CORRUPT_SESSION_COOKIE), "%s",
                name != nullptr ? name : "");
        *status = MGMT_S_CORRUPT_SESSION_COOKIE;
        write_template_file(context, request, response, routing, MGMT_HELP,
                            static_cast<uint32_t>(MGMT_S_NOT_PERMITTED), macros);
        return;
    }
    VXTempSessionCache* cache =
        authn_cache_temp_session_enabled() != 0 ? authn_cache_temp_session_cache() : nullptr;
    ZUTF8String id;
    unsigned long st = cache != nullptr ? cache->setCacheEntry(session->value.c_str(), id) : 0;
    // One test covers three failures: the cache reports an error, it gives no id, or temporary
    // sessions are off. In the last case st is 0 and id is still empty, so the result is
    // kServerError.
    if (st != 0 || id.isEmpty()) {
        *status = st != 0 ? st : kServerError;
        error_page(context, request, response, routing, *status);
        return;
    }
    Cookie* cookie = Cookie::make();
    if (cookie == nullptr) {
        *status = kServerError;
        error_page(context, request, response, routing, *status);
        return;
    }
    cookie->name = vx_cfg.session_temp_session_cookie_name;
    cookie->value = id.c_str();
    cookie->path = "/";
    // Secure for every client protocol other than plain HTTP, because a browser would not send a
    // secure cookie back over HTTP.
    cookie->secure = context->client_ident.protocol != CLIENT_IDENT_HTTP ? 1 : 0;
    cookie->httpOnly = vx_cfg.server_use_http_only_cookies != 0 ? 1 : 0;
    cookie->maxAge = std::to_string(vx_cfg.session_temp_session_max_lifetime).c_str();
    cookie->makeMaxExpiry();
    // Replaces a cookie of the same name and path already on the response, so that the browser
    // receives one value.
    response->getCookies().put(cookie, CookieSet::replaceByNamePath, nullptr);
    const char* query = request->getUrl().getHasDecodedQuery()
                            ? request->getUrl().getQuery().c_str()
                            : "";
    const char* host = request->getHeaders().get("host");
    // "url=" must open the query, and everything after it is the target, including any further
    // "&": "url=/a?x=1&y=2" gives "/a?x=1&y=2". A target that fails the check is not an error; the
    // plain page is written instead.
    if (strncmp(query, "url=", 4) == 0 &&
        temp_session_redirect_ok(host != nullptr ? host : "", query + 4)) {
        redirect_to_url(context, request, response, routing, query + 4);
    } else {
        write_template_file(context, request, response, routing, MGMT_TEMP_CACHE_RESPONSE, 0,
                            macros);
    }
}

}  // namespace

// Matches by prefix and without regard to case; the first match wins, so the order of the rows is
// part of the result. "/qvmslogout?x=1" and "/QVMSLOGOUT" both give MGMT_CODE_LOGOUT.
uint32_t classify_mgmt_uri_text(const char* uri) {
    if (uri == nullptr || *uri == '\0') {
        return MGMT_CODE_NONE;
    }
    struct Row {
        const char* literal;
        uint32_t code;
    };
    // A longer name must stand before its own prefix: with "/qvmslogout" first,
    // "/qvmslogout-nomas" would be taken for a plain logout. The same holds for "/qvmspasswd.form"
    // and "/qvmspasswd".
    static const Row kHead[] = {
        {"/qvmslogout-nomas", MGMT_CODE_LOGOUT_NOMAS}, {"/qvmslogout", MGMT_CODE_LOGOUT},
        {"/qvmspasswd.form", MGMT_CODE_PASSWD_FORM},   {"/qvmspasswd", MGMT_CODE_PASSWD_PAGE},
        {"/qvmscdsso", MGMT_CODE_CDSSO},               {"/qvmslogin.form", MGMT_CODE_LOGIN_FORM},
    };
    for (const Row& row : kHead) {
        if (prefix_nocase(uri, row.literal)) {
            return row.code;
        }
    }
    if (prefix_nocase(uri, vx_cfg.e_community_sso_vf_url)) {
        return MGMT_CODE_VOUCH_FOR;
    }
    // The setting is compared without the leading '/'. uri is not empty here, so uri + 1 points at
    // worst at the terminating zero.
    if (prefix_nocase(uri + 1, vx_cfg.acnt_mgt_switch_user)) {
        return MGMT_CODE_SWITCH_USER_PAGE;
    }
    // Tested after the two configured names, so a configured name that is a prefix of one of these
    // takes the request.
    static const Row kTail[] = {
        {"/qvmssu.form", MGMT_CODE_SWITCH_USER_FORM},
        {"/qvmscertpromptstage1", MGMT_CODE_CERT_PROMPT},
        {"/qvmscertpromptstage2", MGMT_CODE_CERT_PROMPT},
        {"/qvmscertpromptstagen", MGMT_CODE_CERT_PROMPT},
        {"/qvmsdisplace", MGMT_CODE_DISPLACE},
        {"/qvmsskip", MGMT_CODE_SKIP},
        {"/qvmstempsession", MGMT_CODE_TEMP_SESSION},
    };
    for (const Row& row : kTail) {
        if (prefix_nocase(uri, row.literal)) {
            return row.code;
        }
    }
    return MGMT_CODE_NONE;
}

uint32_t classify_mgmt_uri(h_s_t*, HTTPRequest* request) {
    return classify_mgmt_uri_text(request->getUrl().getRequestURI().c_str());
}

// Requires the "token" argument to equal the session's index for the listed operations, which ties
// the request to a page served within this session. Other codes, and all codes with the setting
// off, pass with status 0.
void validate_secret_token(uint32_t code, h_s_t*, HTTPRequest* request,
                           VXCredsCacheEntry* entry, unsigned long* status) {
    *status = 0;
    if (vx_cfg.acnt_mgt_enable_secret_token_validation == 0 ||
        !is_one_of(code, {1, 2, 3, 8, 10, 11, 12})) {
        return;
    }
    ZUTF8String token;
    request->getUrl().getQueryArg("token", token);
    ZUTF8String index;
    if (entry != nullptr) {
        entry->getSessIndex(index);
    }
    // Empty values are refused before the comparison, since two empty texts would count as equal.
    // Without an entry the index stays empty, so no token is accepted.
    if (token.isEmpty() || index.isEmpty() ||
        !same_secret(token.c_str(), token.length(), index.c_str(), index.length())) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_ERROR,
                  static_cast<uint32_t>(MGMT_S_BAD_SECRET_TOKEN), "");
        *status = MGMT_S_BAD_SECRET_TOKEN;
    }
}

// Reduces a Host header, or a URL without its scheme, to the bare host: "user@web1:8080/a" gives
// "web1" and "[::1]:443" gives "[::1]". Text without a host gives an empty string.
std::string referer_host(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    // The authority ends at the path, the query or the fragment; a user part before "@" is
    // not the host.
    const char* end = p + strcspn(p, "/?#");
    // Searched from the end so that the last "@" counts: in "a@b@web1" the host is "web1".
    for (const char* at = end; at > p; --at) {
        if (at[-1] == '@') {
            p = at;
            break;
        }
    }
    std::string host;
    bool bracket = false;
    // A colon starts the port only outside brackets; those within an IPv6 literal belong to the
    // address.
    for (; p < end; ++p) {
        if (*p == '[') {
            bracket = true;
        } else if (*p == ']') {
            bracket = false;
        } else if (*p == ':' && !bracket) {
            break;
        }
        host += *p;
    }
    return host;
}

// Writes the configured patterns to the trace and changes nothing.
void dumpAllowedReferers() {
    static const char kFn[] = "dumpAllowedReferers";
    VRWTRACE(g_vx_authn_trace, 4, "%s: ENTER\n", kFn);
    size_t n = pattern_count();
    if (n > 0) {
        VRWTRACE(g_vx_authn_trace, 4, "%s: referer validation is ON\n", kFn);
        for (size_t i = 0; i < n; ++i) {
            VRWTRACE(g_vx_authn_trace, 4, "%s: allowed-referer[%d] [%s]\n", kFn,
                     static_cast<int>(i), vx_cfg.acnt_mgt_allowed_referers[i]);
        }
    } else {
        VRWTRACE(g_vx_authn_trace, 4,
                 "%s: referer validation is OFF, no config entries found for [%s] "
                 "allowed-referers\n",
                 kFn, "acnt-mgt");
    }
    VRWTRACE(g_vx_authn_trace, 4, "%s: EXIT \n", kFn);
}

// Tests a bare host name against the configured patterns, where one match is enough. Callers pass
// the output of referer_host, because a port or path left in the text would take part in the
// comparison.
bool isGoodReferer(const char* host, size_t hostLength, const char* referer,
                   size_t refererLength) {
    static const char kFn[] = "isGoodReferer";
    static std::once_flag dumped;
    // The list is dumped at the first call only, even when several threads arrive together, so a
    // later change of the settings does not show in the trace.
    std::call_once(dumped, dumpAllowedReferers);
    const std::string h(host, hostLength);
    const std::string r(referer, refererLength);
    VRWTRACE(g_vx_authn_trace, 4, "%s: ENTER host[%s] referer[%s]\n", kFn, h.c_str(), r.c_str());
    bool good = false;
    size_t n = pattern_count();
    // No patterns means that any host is good. A caller that needs a real restriction has to check
    // pattern_count itself, as temp_session_redirect_ok does.
    if (n == 0) {
        good = true;
    } else if (hostLength <= kMaxRefererHost && refererLength <= kMaxRefererHost) {
        VRWTRACE(g_vx_authn_trace, 4, "%s: host[%s] and host of referer[%s]\n", kFn, h.c_str(),
                 r.c_str());
        for (size_t i = 0; i < n && !good; ++i) {
            const char* pattern = vx_cfg.acnt_mgt_allowed_referers[i];
            VRWTRACE(g_vx_authn_trace, 4, "%s: Filter[%d] [%s]\n", kFn, static_cast<int>(i),
                     pattern);
            // "%HOST%" stands for the request's own host and is compared without regard to case.
            // It is recognised only as the whole pattern; inside a longer one it goes to wildmat
            // as ordinary text.
            if (strcmp(pattern, "%HOST%") == 0) {
                good = strcasecmp(h.c_str(), r.c_str()) == 0;
                if (good) {
                    VRWTRACE(g_vx_authn_trace, 4, "%s: It's a %%HOST%% match\n", kFn);
                }
            } else if (wildmat(r.c_str(), pattern) == 1) {
                good = true;
                VRWTRACE(g_vx_authn_trace, 4, "%s: Got a wildmatch of [%s] with pattern[%s]\n",
                         kFn, r.c_str(), pattern);
            } else {
                VRWTRACE(g_vx_authn_trace, 4, "%s: No wildmatch of [%s] with pattern[%s]\n", kFn,
                         r.c_str(), pattern);
            }
        }
    }
    VRWTRACE(g_vx_authn_trace, 4, "%s: EXIT  boolean[%d]\n", kFn, good ? 1 : 0);
    return good;
}

// Compares the host of the Referer header with the allowed patterns for the listed operations. The
// list is not the one validate_secret_token uses, so a new operation has to be considered for
// both.
void validateReferer(uint32_t code, HTTPRequest* request, unsigned long* status) {
    static const char kFn[] = "validateReferer";
    *status = 0;
    VRWTRACE(g_vx_authn_trace, 4, "%s: ENTER\n", kFn);
    if (pattern_count() > 0) {
        VRWTRACE(g_vx_authn_trace, 4, "%s: User has turned on global referer matching\n", kFn);
        VRWTRACE(g_vx_authn_trace, 4, "%s: mgmt_page[%d]\n", kFn, static_cast<int>(code));
        if (is_one_of(code, {2, 3, 5, 6, 8, 10, 11, 12})) {
            VRWTRACE(g_vx_authn_trace, 4,
                     "%s: This is one of the management pages we want to check\n", kFn);
            const char* host = request->getHeaders().get("host");
            const char* referer = request->getHeaders().get("referer");
            // Once patterns are configured, a browser that leaves out the Referer header is
            // refused on these pages.
            if (host == nullptr || referer == nullptr) {
                VRWTRACE(g_vx_authn_trace, 4,
                         "%s: ERROR: Don't have both host[%s] and referer[%s] in the "
                         "HTTPRequest headers\n",
                         kFn, host != nullptr ? host : "NULL",
                         referer != nullptr ? referer : "NULL");
                *status = MGMT_S_BAD_REFERER;
            } else {
                VRWTRACE(g_vx_authn_trace, 4,
                         "%s: Have host[%s] and referer[%s] in the HTTPRequest headers\n", kFn,
                         host, referer);
                // The scheme is cut off here because referer_host would stop at its colon and
                // return "https" as the host.
                const char* rest = nullptr;
                if (strncasecmp(referer, "http://", 7) == 0) {
                    rest = referer + 7;
                } else if (strncasecmp(referer, "https://", 8) == 0) {
                    rest = referer + 8;
                }
                if (rest == nullptr) {
                    VRWTRACE(g_vx_authn_trace, 4,
                             "%s: ERROR: referer doesn't start w/ http or https\n", kFn);
                    *status = MGMT_S_BAD_REFERER;
                } else {
                    VRWTRACE(g_vx_authn_trace, 4, "%s: Referer after http/https [%s]\n", kFn,
                             rest);
                    std::string h = referer_host(host);
                    std::string r = referer_host(rest);
                    if (isGoodReferer(h.data(), h.size(), r.data(), r.size())) {
                        VRWTRACE(g_vx_authn_trace, 4, "%s: Referer is GOOD.  All done!\n", kFn);
                    } else {
                        VRWTRACE(g_vx_authn_trace, 4, "%s: ERROR: Fail in isGoodReferer\n", kFn);
                        *status = MGMT_S_BAD_REFERER;
                    }
                }
            }
        } else {
            VRWTRACE(g_vx_authn_trace, 4,
                     "%s: This is NOT one of the management pages we want to check\n", kFn);
        }
    }
    VRWTRACE(g_vx_authn_trace, 4, "%s: EXIT  *status[%d:0x%X]\n", kFn,
             static_cast<int>(*status), static_cast<unsigned>(*status));
}

// A host name of letters, digits, "-" and "." (no empty label), or a bracketed IPv6 literal.
bool well_formed_host(const std::string& host) {
    // One dot at the end passes, as in "web1."; a leading dot or two in a row do not.
    if (host.empty() || host[0] == '.' || host.find("..") != std::string::npos) {
        return false;
    }
    // The first character after "[" that is not a hex digit, colon or dot must be the closing
    // bracket at the very end. In "[::1]" that is index 4 of 5 characters. The address itself is
    // not parsed.
    if (host[0] == '[') {
        return host.size() > 2 && host.back() == ']' &&
               host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    }
    for (char c : host) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// Decides whether the "url=" target may be put in a redirect. A path on this host is accepted as
// it is; an absolute URL needs a well-formed host that matches the configured patterns.
bool temp_session_redirect_ok(const char* requestHost, const char* url) {
    if (url == nullptr || *url == '\0') {
        return false;
    }
    for (const char* p = url; *p != '\0'; ++p) {
        // Spaces and control characters are refused, among them the line breaks that would split
        // the Location header. The cast matters where char is signed: bytes above 0x7f would
        // otherwise compare as negative and be refused.
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f) {
            return false;
        }
    }
    if (url[0] == '/') {
        // "//web2" and "/\web2" look like paths, but browsers read both as another host.
        return url[1] != '/' && url[1] != '\\';
    }
    const char* rest = nullptr;
    if (strncasecmp(url, "http://", 7) == 0) {
        rest = url + 7;
    } else if (strncasecmp(url, "https://", 8) == 0) {
        rest = url + 8;
    }
    // Without patterns isGoodReferer would accept any host, so absolute URLs are refused then. A
    // backslash is refused because browsers treat it like "/", while referer_host does not end the
    // host there.
    if (rest == nullptr || pattern_count() == 0 || strchr(rest, '\\') != nullptr) {
        return false;
    }
    std::string h = referer_host(requestHost);
    std::string target = referer_host(rest);
    return well_formed_host(target) &&
           isGoodReferer(h.data(), h.size(), target.data(), target.size());
}

// Changes the password and then sends the user on: to the saved URL or login redirect page, or to
// the success page when there is no other place to return to. *entry must not be null;
// process_mgmt_page lets only the logout codes through without one.
void change_password(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* routing, VXCacheKey** key, const char* loginUser,
                     VXCredsCacheEntry** entry, MacroList* macros, uint32_t typeUsed,
                     uint32_t configuredMask, unsigned long* status) {
    AuthnCallTrace trace("change_password", status, 8);
    VXCredsCacheEntry* e = *entry;
    // Read before the status is cleared further down, because the cookie decision near the end
    // still depends on it.
    const uint32_t last = e->getLastStatus();
    *status = 0;
    if (loginUser == nullptr || *loginUser == '\0') {
        *status = MGMT_S_NO_USER_NAME;
        return;
    }
    HTTPPostArgsSet& args = request->getPostArgs();
    if (args.numEntries() < 3) {
        *status = VX_PASSWD_BAD_ARGS;
        return;
    }
    const char* old = args.get("old", 0);
    const char* fresh = args.get("new1", 0);
    // Either "new1" or "new" may carry the new password.
    if (fresh == nullptr) {
        fresh = args.get("new", 0);
    }
    const char* repeated = args.get("new2", 0);
    const bool warn = args.get("warn", 0) != nullptr;
    unsigned long st = 0;
    changeDomainPassword(context, loginUser, old, fresh, repeated, e, &st);
    // The login has to go on with a next token. The credentials are dropped and the browser is
    // sent back to the saved URL, or "/" without one, so that the login starts from there.
    // MGMT_S_NEXT_TOKEN is still reported when the redirect succeeds.
    if (st == MGMT_S_NEXT_TOKEN) {
        e->setCreds(AZN_C_INVALID_HANDLE);
        e->setIsReprocessing(1);
        e->setLastStatus(0);
        std::string saved;
        saved_url(e, &saved);
        redirect_after_login(context, request, response, routing, *key, e,
                             saved.empty() ? "/" : saved.c_str(), false, status);
        if (*status == 0) {
            *status = st;
        }
        return;
    }
    if (st != 0) {
        *status = st;
        // Only a form with a "warn" field asks for the expiry time again, and only while the entry
        // has credentials to ask with.
        if (warn && e->canUseCred() != 0) {
            get_pwd_expire_time(context, e->getCredsNoCopy());
        }
        // The warning form of the failure page needs the feature turned on and a password_expiry
        // of at least 1; otherwise the ordinary failure page is written.
        if (vx_cfg.acnt_mgt_enable_passwd_warn != 0 && context->password_expiry >= 1) {
            setExpireSecsMacro(context, macros);
            write_template_file(context, request, response, routing, MGMT_PASSWD_WARN_FAILURE,
                                static_cast<uint32_t>(st), macros);
        } else {
            write_template_file(context, request, response, routing, MGMT_PASSWD_REP_FAILURE,
                                static_cast<uint32_t>(st), macros);
        }
        return;
    }
    e->setLastStatus(0);
    // For a reauthentication the changed password counts as the renewed login, so the entry is
    // reactivated before the browser is sent on.
    if (context->reauthentication != 0) {
        unsigned long rs = 0;
        cache_entry_reactivate(e, &rs);
        if (rs != 0) {
            *status = rs;
            error_page(context, request, response, routing, rs);
            return;
        }
    }
    // The password has been changed by now, but the session limit still stands in the way, so the
    // user gets the limit handling and AUTHN_SESSION_LIMIT as the result.
    if (e->getTooManySessions() != 0) {
        handle_auth_errors(context, request, response, routing, key, entry, typeUsed,
                           configuredMask, loginUser, AUTHN_SESSION_LIMIT);
        *status = AUTHN_SESSION_LIMIT;
        return;
    }
    std::string saved;
    const bool has = saved_url(e, &saved);
    const std::string path = has ? url_path(saved.c_str()) : "";
    // Returning to the password page itself would ask for another change, so a saved "/qvmspasswd"
    // URL leads to the success page instead. url_path drops scheme and host first, so an absolute
    // saved URL is recognised too.
    if (has && !saved.empty() && path.rfind("/qvmspasswd", 0) != 0) {
        // Goes to a local status: a failed e-community cookie does not undo a password change that
        // has already happened.
        unsigned long es = 0;
        add_ec_cookie(context, request, response, routing, &es);
        if (!make_failover_cookie(context, request, response, routing, e, status)) {
            return;
        }
        redirect_to_saved_or_login_page(context, request, response, routing, *key, e, saved,
                                        status);
    } else {
        if (has) {
            context->url_text = halloc_strdup(context, path.c_str());
        }
        if (vx_cfg.failover_send_cookies_on_cold_passwd != 0) {
            unsigned long es = 0;
            add_ec_cookie(context, request, response, routing, &es);
            // The failover cookie is made here only if the password had expired when the request
            // came in.
            if (last == VX_CREDS_PASSWORD_EXPIRED &&
                !make_failover_cookie(context, request, response, routing, e, status)) {
                return;
            }
        }
        write_template_file(context, request, response, routing, MGMT_PASSWD_REP_SUCCESS,
                            static_cast<uint32_t>(MGMT_S_PASSWD_CHANGED), macros);
    }
    *status = MGMT_S_PASSWD_CHANGED;
}

std::string cdsso_request_target(const char* received, const char* requestUri) {
    static constexpr char kPage[] = "/qvmscdsso";
    constexpr size_t kPageLen = sizeof(kPage) - 1;
    // The target URL follows the page's name as the browser sent it: the canonical path
    // has merged the "//" after its scheme and decoded it.
    std::string t = received != nullptr ? received : "";
    if (strncasecmp(t.c_str(), "http://", 7) == 0 || strncasecmp(t.c_str(), "https://", 8) == 0) {
        // The search starts after "://" so that the slashes of the scheme are not taken for the
        // path. An absolute URL without a path is emptied and goes on to the canonical fallback.
        const size_t path = t.find('/', t.find("://") + 3);  // an absolute-form target
        t.erase(0, path == std::string::npos ? t.size() : path);
    }
    if (strncasecmp(t.c_str(), kPage, kPageLen) == 0) {
        return t.substr(kPageLen);
    }
    // Used when the received text does not begin with the page's name, for instance because a
    // letter of it was percent-encoded. A URI no longer than the name itself has no target and
    // gives an empty string.
    const std::string canonical = requestUri != nullptr ? requestUri : "";
    return canonical.size() > kPageLen ? canonical.substr(kPageLen) : std::string();
}

// Builds the single sign-on URL for the target and redirects to it. Each failure shows the
// not-found page, whatever *status holds. entry must have usable credentials, which the caller has
// checked.
void handle_cdsso_request(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* routing, VXCredsCacheEntry* entry,
                          const char* aznUser, unsigned long* status) {
    AuthnCallTrace trace("handle_cdsso_request", status, 8);
    *status = 0;
    if (crossDomainCreateEnabled(context) == 0) {
        *status = MGMT_S_CDSSO_FAILED;
        error_page(context, request, response, routing, MGMT_S_NOT_FOUND);
        return;
    }
    if (aznUser == nullptr || *aznUser == '\0') {
        error_page(context, request, response, routing, MGMT_S_NOT_FOUND);
        return;
    }
    const std::string target = cdsso_request_target(request->getUrl().getURI().c_str(),
                                                    request->getUrl().getRequestURI().c_str());
    char* url = nullptr;
    sso_create_cdsso(context, entry->getCredsNoCopy(), target.c_str(), &url, status);
    if (*status == 0 && url != nullptr) {
        redirect_to_url(context, request, response, routing, url);
    } else {
        error_page(context, request, response, routing, MGMT_S_NOT_FOUND);
    }
    // The text is heap memory owned by this function; free accepts the null left by a failed
    // creation.
    free(url);
}

// Nobody to vouch for yet: the login prompt (or the HTTP challenge), and the login goes back
// to this vouch-for URL, which then vouches. False when no prompt could be sent.
static bool prompt_login_to_vouch(h_s_t* context, HTTPRequest* request,
                                  HTTPResponse* response, ClientConnection* routing,
                                  VXCacheKey** key, VXCredsCacheEntry** entry,
                                  uint32_t typeUsed, uint32_t configuredMask,
                                  unsigned long* status) {
    // Handed in as the reason for the challenge and read back as its result.
    unsigned long st = AUTHN_NOT_LOGGED_IN;
    send_login_challenge(context, request, response, routing, key, entry,
                         getSessionKeyTypes(context), configuredMask, typeUsed, &st);
    // A status code of 0 means that no response was written, so the caller still has to answer;
    // *status is then left unchanged.
    if (response->getStatusCode() == 0) {
        return false;
    }
    *status = st;
    return true;
}

// Vouches for the user of this session towards another server of the e-community, or shows the
// not-found page. The user name must be present: an anonymous session has nobody to vouch for.
void handle_vouch_for_request(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                              ClientConnection* routing, VXCacheKey* key,
                              VXCredsCacheEntry* entry, const char* aznUser,
                              unsigned long* status) {
    AuthnCallTrace trace("handle_vouch_for_request", status, 8);
    *status = 0;
    if (ecssoAuthEnabled(context) == 0) {
        *status = MGMT_S_NO_EC_NAME;
        error_page(context, request, response, routing, MGMT_S_NOT_FOUND);
        return;
    }
    if (aznUser == nullptr || *aznUser == '\0') {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING,
                static_cast<uint32_t>(MGMT_S_NO_CDSSO_REFERER), "");
        *status = MGMT_S_NO_CDSSO_REFERER;
        error_page(context, request, response, routing, MGMT_S_NOT_FOUND);
        return;
    }
    char* data = nullptr;
    parse_vf_url(context, request, &data, status);
    // No page is written here. When parsing failed, finish in process_mgmt_page sends the error
    // page of the status.
    if (*status != 0 || data == nullptr) {
        free(data);
        return;
    }
    unsigned long st = 0;
    redirect_with_vouch_for_status(context, request, response, routing, key, 0, entry, data,
                                   &st);
    free(data);
    if (st != 0) {
        *status = st;
        error_page(context, request, response, routing, MGMT_S_NOT_FOUND);
    }
}

// Ends the user's other sessions in favour of this one, after the user has agreed to it on the
// displacement prompt. The cookies are made only once the session policy has accepted the session.
void handle_displace(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* routing, VXCacheKey* key, VXCredsCacheEntry** entry,
                     MacroList* macros, unsigned long* status) {
    AuthnCallTrace trace("handle_displace", status, 8);
    VXCredsCacheEntry* e = *entry;
    *status = 0;
    // Only a session that was shown the prompt may displace others. The flag is cleared at once,
    // so one prompt allows one attempt.
    if (e->getPromptedToDisplace() == 0) {
        refuse(context, request, response, routing, macros, status);
        return;
    }
    e->setPromptedToDisplace(0);
    e->setAutoDisplaceSessions(1);
    unsigned long st = 0;
    // Takes the entry by address and may leave another one or none, so e is read again before it
    // is used. A missing entry without an error is reported as AUTHN_CACHE_TRY_LATER.
    authn_cache_maintain_session_policy(entry, &st);
    e = *entry;
    if (st != 0 || e == nullptr) {
        *status = st != 0 ? st : AUTHN_CACHE_TRY_LATER;
        error_page(context, request, response, routing, *status);
        return;
    }
    e->setTooManySessions(0);
    // Only the limit status is cleared; another pending status, such as an expired password, stays
    // in force.
    if (e->getLastStatus() == AUTHN_SESSION_LIMIT) {
        e->setLastStatus(0);
    }
    add_ec_cookie(context, request, response, routing, &st);
    // Unlike in change_password, a failed e-community cookie ends the request here.
    if (st != 0) {
        *status = st;
        error_page(context, request, response, routing, st);
        return;
    }
    if (!make_failover_cookie(context, request, response, routing, e, status)) {
        return;
    }
    std::string saved;
    if (context->reauthentication == 0 && isLoginRedirectEnabled(e->getAuthTypeUsed()) != 0) {
        redirect_after_login(context, request, response, routing, key, e,
                             vx_cfg.acnt_mgt_login_redirect_page, true, status);
    } else if (saved_url(e, &saved) && !saved.empty()) {
        e->setIsReprocessing(1);
        redirect_after_login(context, request, response, routing, key, e, saved.c_str(), false,
                             status);
    } else {
        set_login_success_macros(context, request, e, macros);
        write_template_file(context, request, response, routing, MGMT_LOGIN_SUCCESS,
                            static_cast<uint32_t>(AUTHN_LOGIN_SUCCESSFUL), macros);
    }
}

// Entry point for the reserved pages. Returning with status 0 and no response means that the
// request was not dealt with here, as for an ordinary page without a session, and the caller
// carries on with it.
void process_mgmt_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                       int* switchedBack, uint32_t typeUsed, uint32_t configuredMask,
                       unsigned long* status) {
    AuthnCallTrace trace("process_mgmt_page", status, 8);
    *status = 0;
    int switched = 0;
    // Callers that do not care about a switch back may pass null; the local stands in so that the
    // code below can write without testing.
    if (switchedBack == nullptr) {
        switchedBack = &switched;
    }
    *switchedBack = 0;
    if ((context->flags & HST_SSL_JUNCTION) != 0) {
        *status = MGMT_S_NOT_FOUND;
        error_page(context, request, response, routing, MGMT_S_NOT_FOUND);
        return;
    }
    const uint32_t code = classify_mgmt_uri(context, request);
    // A request for an ordinary page may first have to go through the certificate prompt. This
    // comes before the session tests, so it also works for a browser without a session.
    if (code == MGMT_CODE_NONE && cert_prompt_start(context, request)) {
        redirect_to_url(context, request, response, routing, "/qvmscertpromptstage1");
        return;
    }
    VXCredsCacheEntry* e = *entry;
    if ((*key == nullptr || e == nullptr) && code == MGMT_CODE_VOUCH_FOR &&
        ecssoAuthEnabled(context) != 0 && isAuthenticated(context) == 0) {
        // A vouch-for request without a session: the user logs in here first, in a session
        // made (or found again) here, held for the prompt and given to the browser.
        if (*key != nullptr) {
            unsigned long fs = 0;
            *entry = authn_cache_find_entry(**key, VXCache::NoExtend, &fs);
            // A key whose entry can no longer be found is treated like no session, and the prompt
            // starts with a null entry.
            if (fs != 0) {
                *entry = nullptr;
            }
        }
        prompt_login_to_vouch(context, request, response, routing, key, entry, typeUsed,
                              configuredMask, status);
        // The cookie has to be set while the entry is still held. Afterwards the entry is unlocked
        // and *entry cleared, so that the caller does not use or unlock it a second time.
        if (*entry != nullptr) {
            set_session_cookie_from_key(context, *key);
            unsigned long us = 0;
            authn_cache_unlock_entry(*entry, nullptr, &us);
            *entry = nullptr;
        }
        return;
    }
    // Past this point e can be null only for the two logout codes. The handlers of the other codes
    // rely on this and use e without a test.
    if ((*key == nullptr || e == nullptr) && code != MGMT_CODE_LOGOUT &&
        code != MGMT_CODE_LOGOUT_NOMAS) {
        return;
    }
    MacroList macros;
    const char* loginUser = e != nullptr ? e->getLoginUserName() : nullptr;
    set_username_macro(&macros, loginUser != nullptr && *loginUser != '\0' ? loginUser
                                                                           : "unknown");
    // Every path below answers the request: a status left without a response gets the error
    // page of the status, so that a reserved URI never goes on to a junction.
    auto finish = [&] {
        if (*status != 0 && response->getStatusCode() == 0) {
            error_page(context, request, response, routing, *status);
        }
    };
    // Without e-community cookies, only the master server may vouch.
    if (code == MGMT_CODE_VOUCH_FOR && vx_cfg.e_community_sso_disable_ec_cookie != 0 &&
        context->ecsso_master == 0) {
        refuse(context, request, response, routing, &macros, status);
        return;
    }
    // Both request checks come before any handler, so a refused request has not changed the
    // session.
    validate_secret_token(code, context, request, e, status);
    if (*status != 0) {
        return finish();
    }
    validateReferer(code, request, status);
    if (*status != 0) {
        return finish();
    }
    if (e != nullptr && (e->getAuthTypeUsed() & kMgmtCapableTypes) == 0) {
        // Certificate logins are outside kMgmtCapableTypes, yet they may log out. Apart from that,
        // such sessions reach only the codes listed below.
        const bool certLogout = (e->getAuthTypeUsed() & VX_AM_CERT) != 0 &&
                                (code == MGMT_CODE_LOGOUT || code == MGMT_CODE_LOGOUT_NOMAS);
        if (!certLogout && !is_one_of(code, {5, 6, 7, 8, 9, 10})) {
            refuse(context, request, response, routing, &macros, status);
            return;
        }
    }
    if (*key != nullptr) {
        int32_t kind = 0;
        (*key)->getInternalId(&kind, nullptr, nullptr);
        // The operations need a key of a known kind no greater than VX_KEY_TCP_COOKIE; others are
        // logged and refused.
        if (kind == 0 || kind > VX_KEY_TCP_COOKIE) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR,
                    static_cast<uint32_t>(MGMT_S_INVALID_OPERATION), "");
            *status = MGMT_S_NOT_PERMITTED;
            return finish();
        }
    }
    std::string aznUser;
    if (e != nullptr && e->hasAznUserName() != 0) {
        ZUTF8String name;
        e->getAznUserName(name);
        aznUser = name.c_str();
    }
    // The type recorded in the session goes before the one passed in, which describes the current
    // request and serves when there is no entry.
    const uint32_t used = e != nullptr ? e->getAuthTypeUsed() : typeUsed;
    // On false the response has been left to handle_auth_errors, so the case just ends. It reads e
    // without a test and so must not be used for the logout codes.
    auto usable = [&] {
        if (e->canUseCred() != 0) {
            return true;
        }
        handle_auth_errors(context, request, response, routing, key, entry, used,
                           configuredMask, loginUser, e->getLastStatus());
        return false;
    };
    // An EAI login has no password to change here, and for e-community logins the setting can turn
    // the change off. The form and its page share the test, so that neither is offered without the
    // other.
    auto passwordRefused = [&] {
        return (used & VX_AM_EAI) != 0 ||
               ((used & VX_AM_ECSSO) != 0 &&
                vx_cfg.e_community_sso_disable_qvmspasswd_for_ecsso != 0);
    };
    unsigned long st = 0;
    switch (code) {
        case MGMT_CODE_LOGOUT:
        case MGMT_CODE_LOGOUT_NOMAS:
            logout(context, request, response, routing, key, entry, code, switchedBack, &macros,
                   status);
            break;
        case MGMT_CODE_PASSWD_FORM:
            if (passwordRefused()) {
                refuse(context, request, response, routing, &macros, status);
            } else {
                change_password(context, request, response, routing, key, loginUser, entry,
                                &macros, used, configuredMask, status);
            }
            break;
        case MGMT_CODE_PASSWD_PAGE:
            if (passwordRefused()) {
                refuse(context, request, response, routing, &macros, status);
            } else {
                // Saving the page's own URL makes change_password find "/qvmspasswd" as the saved
                // URL and end on the success page. With the setting on, the earlier URL is kept
                // and the user returns to it after the change.
                if (vx_cfg.acnt_mgt_login_redirect_after_chpass == 0) {
                    set_last_url(context, request, e, request->getUrl().getRequestURI().c_str(),
                                 true);
                }
                write_template_file(context, request, response, routing, MGMT_PASSWD, 0,
                                    &macros);
            }
            break;
        case MGMT_CODE_CDSSO:
            if (usable()) {
                handle_cdsso_request(context, request, response, routing, e, aznUser.c_str(),
                                     status);
            }
            break;
        case MGMT_CODE_VOUCH_FOR:
            if (!usable()) {
                break;
            }
            // There is a session, but nobody is logged in to it: prompt first. If no prompt could
            // be sent, control goes on to handle_vouch_for_request, which answers the empty name
            // with the not-found page.
            if (aznUser.empty() && ecssoAuthEnabled(context) != 0 &&
                isAuthenticated(context) == 0 &&
                prompt_login_to_vouch(context, request, response, routing, key, entry, used,
                                      configuredMask, status)) {
                break;
            }
            // Passes *key and *entry, not e, because the prompt above took both by address.
            handle_vouch_for_request(context, request, response, routing, *key, *entry,
                                     aznUser.c_str(), status);
            break;
        case MGMT_CODE_SWITCH_USER_PAGE:
            if (usable()) {
                su_check_page(context, request, e, &st);
                *status = st;
                // Failures other than not-found write no page here; finish sends the one belonging
                // to the status.
                if (st == 0) {
                    write_template_file(context, request, response, routing, MGMT_SWITCH_USER,
                                        0, &macros);
                } else if (st == MGMT_S_NOT_FOUND) {
                    error_page(context, request, response, routing, st);
                }
            }
            break;
        case MGMT_CODE_SWITCH_USER_FORM:
            if (usable()) {
                su_switch_user(context, request, response, key, entry, switchedBack, &st);
                *status = st;
                // A hidden or disabled feature answers not-found, while other failures show the
                // form again with the reason, so that the user can retry.
                if (st == MGMT_S_NOT_FOUND) {
                    error_page(context, request, response, routing, st);
                } else if (st != 0) {
                    write_template_file(context, request, response, routing, MGMT_SWITCH_USER,
                                        static_cast<uint32_t>(st), &macros);
                }
            }
            break;
        case MGMT_CODE_CERT_PROMPT:
            // Where the interface prompts as needed, arriving at one of the prompt URIs here shows
            // the page for a failed certificate. On other interfaces these URIs count as not
            // found.
            if (prompts_as_needed(context)) {
                write_template_file(context, request, response, routing, MGMT_FAILED_CERT,
                                    static_cast<uint32_t>(kCertPromptFailed), &macros);
            } else {
                error_page(context, request, response, routing, MGMT_S_NOT_FOUND);
            }
            break;
        case MGMT_CODE_DISPLACE:
            handle_displace(context, request, response, routing, *key, entry, &macros, status);
            break;
        case MGMT_CODE_SKIP:
            skip_password_warning(context, request, response, routing, *key, e, &macros,
                                  status);
            break;
        case MGMT_CODE_TEMP_SESSION:
            temp_session(context, request, response, routing, &macros, status);
            break;
        // Takes each code without a case of its own, MGMT_CODE_NONE and MGMT_CODE_LOGIN_FORM among
        // them, when the request has a session.
        default:
            refuse(context, request, response, routing, &macros, status);
            break;
    }
    // Catches handlers that set a status but wrote no page; a response already written is left
    // alone.
    finish();
}
