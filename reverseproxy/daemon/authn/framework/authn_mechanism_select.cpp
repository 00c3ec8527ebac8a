/*
 * Tries the enabled ways to authenticate a request in a fixed order and stops at the first that
 * claims it. doAuthentication tests the mask bit of each mechanism and calls its helper, which
 * hands back a credential, a status and a bool. True means the mechanism has settled the request,
 * which can also be a failed login or a redirect with no credential; false lets the next enabled
 * one try. The mechanism helpers clear the status on entry, so a status left by one that declined
 * lasts only until the next runs. Redirect URLs and cookie flags travel on the request context.
 */
#include "reverseproxy/daemon/authn/framework/authn_mechanism_select.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/authn/modules/ecsso/sso.h"
#include "reverseproxy/daemon/authn/modules/ecsso/vx_authn_ecsso.h"
#include "reverseproxy/daemon/authn/framework/request_checks.h"
#include "reverseproxy/daemon/authn/modules/failover/authn_failover.h"
#include "reverseproxy/daemon/authn/modules/spnego/authn_spnego.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/name_value_list.h"
#include "reverseproxy/daemon/authn/framework/authn_mgmt_pages.h"
#include "reverseproxy/daemon/ras/snoop_trace.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/webcore/rte_log.h"

namespace {

// Overwrites a password copy before it is freed.
void wipe_free(char* secret) {
    if (secret != nullptr) {
        // Writing through a volatile pointer keeps the compiler from dropping stores to memory
        // that is about to be freed. The wipe ends at the first null byte.
        volatile char* p = secret;
        while (*p != '\0') {
            *p++ = '\0';
        }
        free(secret);
    }
}

// The result points into the request's own cookie, so callers must not free it. A missing cookie
// gives null but an empty one gives "", which callers must test for where it matters.
const char* cookie_value(HTTPRequest* request, const char* name) {
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    Cookie* c = request->getCookies().getByName(name);
    return c != nullptr ? c->value.c_str() : nullptr;
}

// A missing connector, another physical type, a failed cast or a missing interface all count as
// "not as needed", so callers need no checks of their own.
bool prompt_as_needed(h_s_t* context) {
    auto* ssl = context->connector != nullptr && context->connector->getPhysicalType() == 2
                    ? dynamic_cast<VxSslConnector*>(context->connector)
                    : nullptr;
    auto* iface = ssl != nullptr ? static_cast<VxSslInterface*>(ssl->getInterface()) : nullptr;
    return iface != nullptr && iface->isCertPromptAsNeeded();
}

// Reads the interface's verify setting behind the same null checks as prompt_as_needed; only the
// value 509 counts as required.
bool certs_required(h_s_t* context) {
    auto* ssl = context->connector != nullptr && context->connector->getPhysicalType() == 2
                    ? dynamic_cast<VxSslConnector*>(context->connector)
                    : nullptr;
    auto* iface = ssl != nullptr ? static_cast<VxSslInterface*>(ssl->getInterface()) : nullptr;
    return iface != nullptr && iface->getVerifyClients() == 509;
}

}  // namespace

// Yields a type only if the mask enables it. For example, "failover-token-card" gives VX_AM_TOKEN
// when that bit is set and 0 otherwise, and "password" without VX_AM_FORMS falls through to 0.
uint32_t map_auth_to_type(uint32_t mask, const char* methodName) {
    if (methodName == nullptr) {
        return 0;
    }
    if ((strcmp(methodName, "password") == 0 || strcmp(methodName, "failover-password") == 0) &&
        (mask & VX_AM_FORMS) != 0) {
        return VX_AM_FORMS;
    }
    if (strcmp(methodName, "token-card") == 0 || strcmp(methodName, "failover-token-card") == 0) {
        return mask & VX_AM_TOKEN;
    }
    return 0;
}

// Edits the request's own URL, so the vouch-for token and host must be read before this is called.
unsigned long cleanECSSOURLs(h_s_t*, HTTPRequest* request) {
    return request->getUrl().removeQueryArgs("KS-VFHOST", vx_cfg.e_community_sso_vf_argument,
                                             nullptr);
}

// A rejected cookie is treated like a missing one: the result is false with a zero status, so the
// client can still log in another way. The credential, lifetime and creation time are written only
// on success.
bool doFailoverCookieAuth(h_s_t* context, HTTPRequest* request, uint32_t mask,
                          std::optional<int64_t>* lifetime, azn_creds_h_t* creds,
                          uint32_t* origType, int64_t* createTime, unsigned long* status) {
    *status = 0;
    const char* value = cookie_value(request, "KS-ID");
    if (value == nullptr || *value == '\0') {
        return false;
    }
    char* method = nullptr;
    int64_t created = 0;
    int64_t expiry = 0;
    unsigned long st = 0;
    azn_creds_h_t c =
        authn_failover_authenticate(context, request, value, &method, &created, &expiry, &st);
    // A handle returned together with an error is deleted here, because *creds is not set on this
    // path and no caller would own it.
    if (st != 0 || c == AZN_C_INVALID_HANDLE) {
        if (c != AZN_C_INVALID_HANDLE) {
            azn_creds_delete(&c);
        }
        free(method);
        *status = 0;
        return false;
    }
    *creds = c;
    if (lifetime != nullptr) {
        *lifetime = expiry;
    }
    *createTime = created;
    // Without a method name *origType keeps the caller's value; an unknown or disabled method sets
    // it to 0.
    if (method != nullptr) {
        *origType = map_auth_to_type(mask, method);
    }
    free(method);
    // The credential has already been handed over, so a failure here returns true with both a
    // credential and a non-zero status.
    if (vx_cfg.failover_clean_ecsso_urls_for_failover != 0) {
        *status = cleanECSSOURLs(context, request);
    }
    return true;
}

bool doZORBAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t existing,
                std::optional<int64_t>* lifetime, azn_creds_h_t* creds, unsigned long* status) {
    *status = 0;
    const char* value = cookie_value(request, vx_cfg.zorb_cookie_name);
    if (value == nullptr) {
        return false;
    }
    *creds = get_zorb_cred(context, existing, reinterpret_cast<const unsigned char*>(value),
                           static_cast<uint32_t>(strlen(value)), lifetime, status);
    // Unlike the failover cookie, a refused token leaves its status set while the next mechanism
    // gets its turn.
    return *status == 0;
}

// The token comes from the query string. Success is judged by the credential alone, and a token
// that yields none is dropped with its status cleared, so other mechanisms can follow.
bool doCDSSOCookieAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds,
                       unsigned long* status) {
    *status = 0;
    if (request->getUrl().getQuery().length() == 0) {
        return false;
    }
    ZUTF8String token;
    const char* arg = vx_cfg.cdsso_cdsso_argument;
    if (arg == nullptr || !request->getUrl().getQueryArg(arg, token)) {
        return false;
    }
    ZUTF8String referer;
    // The query argument takes precedence over the Referer header; with neither, an empty string
    // is passed on.
    if (!request->getUrl().getQueryArg("KS-REFERER", referer)) {
        const char* r = request->getHeaders().get("referer");
        referer = r != nullptr ? r : "";
    }
    *creds = sso_consume(context, 3, token.c_str(), referer.c_str(),
                         request->getUrl().getRequestURI().c_str(), status);
    if (*creds != AZN_C_INVALID_HANDLE) {
        return true;
    }
    *status = 0;
    return false;
}

// Covers both halves of the exchange: it consumes a vouch-for token found in the query, or
// prepares the redirect that fetches one. After a redirect is prepared it returns true with no
// credential, and the caller finds the target in ecsso_redirect_url.
bool doVouchForAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds,
                    unsigned long* status) {
    *status = 0;
    bool taken = false;
    bool failed = false;
    ZUTF8String token;
    const char* arg = vx_cfg.e_community_sso_vf_argument;
    if (arg != nullptr && request->getUrl().getQueryArg(arg, token)) {
        ZUTF8String host;
        // A token without its host cannot be consumed. Returning true here, with a zero status and
        // *creds untouched, ends the selection without a credential.
        if (!request->getUrl().getQueryArg("KS-VFHOST", host)) {
            return true;
        }
        unsigned long st = 0;
        *creds = sso_consume(context, 2, token.c_str(), host.c_str(),
                             request->getUrl().getRequestURI().c_str(), &st);
        if (st != 0) {
            context->vouch_for_failed = 1;
            // Blocks the redirect further down; otherwise a rejected token would send the client
            // straight back for another one, possibly without end.
            failed = true;
            // The error reaches the caller only when propagation is configured. Otherwise the
            // failure is kept just in vouch_for_failed and later mechanisms may still run.
            if (vx_cfg.e_community_sso_ecsso_propagate_errors != 0) {
                *status = st;
                return true;
            }
        } else if (vx_cfg.e_community_sso_disable_ec_cookie != 0) {
            context->no_ec_cookie = 1;
        } else {
            taken = true;
            // A master of this very cookie domain sets the cookie itself.
            const char* dot = strchr(host.c_str(), '.');
            // The comparison keeps the leading dot: host "master.example.com" gives
            // ".example.com", which matches only a cookie domain written as ".example.com". A host
            // without a dot never matches.
            std::string domain;
            if (context->virtual_host != nullptr) {
                // The domain from this call is a heap string freed below, while the one from
                // cdsso_get_ec_cookie_domain is only borrowed.
                char* d = nullptr;
                if (VxAuthnEcsso::getCookieDomainAndKeyName(context->virtual_host->getHostname(),
                                                            &d, nullptr) == 0) {
                    *status = SSO_VHOST_NO_DOMAIN;
                    return true;
                }
                domain = d != nullptr ? d : "";
                free(d);
            } else if (const char* d = cdsso_get_ec_cookie_domain(); d != nullptr) {
                domain = d;
            }
            if (dot != nullptr && domain == dot) {
                context->no_ec_cookie = 1;
            }
        }
    }
    // Runs after token and host have been read and before the request URI is taken for the
    // redirect.
    if (vx_cfg.e_community_sso_clean_ecsso_urls != 0) {
        unsigned long st = cleanECSSOURLs(context, request);
        if (st != 0) {
            *status = st;
            return true;
        }
    }
    // A redirect is prepared only if no token was accepted or refused, this server is not the
    // master itself, and the request is not a management request.
    if (!taken && context->ecsso_master == 0 && !failed && context->management_request == 0) {
        // A missing connector counts as secure, so the port then defaults to 443 rather than 80.
        bool secure = context->connector == nullptr || context->connector->getWebType() != 1;
        const char* port = secure ? (vx_cfg.e_community_sso_master_https_port != nullptr
                                         ? vx_cfg.e_community_sso_master_https_port
                                         : "443")
                                  : (vx_cfg.e_community_sso_master_http_port != nullptr
                                         ? vx_cfg.e_community_sso_master_http_port
                                         : "80");
        char* url = nullptr;
        const char* ecc = vx_cfg.e_community_sso_disable_ec_cookie == 0
                              ? cookie_value(request, "KS-ECC")
                              : nullptr;
        if (ecc != nullptr && *ecc != '\0') {
            // The cookie names the master (only one of the domain or the configured one).
            url = consume_ec_cookie(context, ecc, secure, vx_cfg.e_community_sso_vf_url,
                                    request->getUrl().getRequestURI().c_str());
        }
        // Covers both a missing cookie and one that yields no URL; the configured master is the
        // fallback.
        if (url == nullptr) {
            url = build_vf_redirect_url(context, secure,
                                        vx_cfg.e_community_sso_master_authn_server, port,
                                        vx_cfg.e_community_sso_vf_url,
                                        request->getUrl().getRequestURI().c_str());
        }
        if (url != nullptr) {
            // The copy is tied to the request context, so the heap string can be freed at once.
            context->ecsso_redirect_url = halloc_strdup(context, url);
            free(url);
            taken = true;
        }
    }
    *status = 0;
    return taken;
}

// True means the certificate was tried, not that it mapped to a user; doAuthentication looks at
// *creds to decide what follows.
bool doCertAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                azn_creds_h_t existing, VXCredsCacheEntry** entry, azn_creds_h_t* creds,
                unsigned long* status) {
    *status = 0;
    vx_client_cert_info info{nullptr, 0};
    int32_t present = 0;
    if (getClientCertInfo(context, &info, &present) == 0 || present == 0) {
        return false;
    }
    bool prompt = prompt_as_needed(context);
    VXCredsCacheEntry* e = entry != nullptr ? *entry : nullptr;
    // With prompting as needed, a certificate counts only while the session is in the prompting
    // state. One that merely happens to be on the connection is passed over, as is one on a
    // request without a session entry.
    if (!prompt || (e != nullptr && e->getCertStatus() == VX_CERT_PROMPTING)) {
        // A configured EAI URI hands the mapping to that application; null or empty selects the
        // built-in mapping.
        const char* eaiUri = vx_cfg.certificate_eai_uri;
        *creds = eaiUri != nullptr && *eaiUri != '\0'
                     ? get_cert_eai_cred(context, request, response, existing, info.elements,
                                         info.count, status)
                     : get_cert_cred(context, existing, info.elements, info.count, status);
        if (prompt && e != nullptr) {
            e->setCertStatus(*creds != AZN_C_INVALID_HANDLE ? VX_CERT_LOGIN_FAILED
                                                            : VX_CERT_LOGIN_DONE);
        }
        return true;
    }
    return false;
}

// Lets a user log in through the password-change form by proving the old password. The new values
// are only checked for presence here, not compared or stored.
bool doChpasswdAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t existing,
                    uint32_t mask, uint32_t* type, azn_creds_h_t* creds, char** userName,
                    unsigned long* status) {
    *status = 0;
    if (vx_cfg.acnt_mgt_change_password_auth == 0) {
        return false;
    }
    // Compares just the 16 characters of the form's path, so a URI with a query string after it
    // matches too.
    if (strncmp(request->getUrl().getRequestURI().c_str(), "/qvmspasswd.form", 16) != 0) {
        return false;
    }
    HTTPPostArgsSet& args = request->getPostArgs();
    const char* old = args.get("old", 0);
    const char* user = args.get("username", 0);
    const char* new1 = args.get("new1", 0);
    // "new" is accepted in place of a missing "new1"; an empty "new1" is not replaced and fails
    // the check below.
    if (new1 == nullptr) {
        new1 = args.get("new", 0);
    }
    const char* new2 = args.get("new2", 0);
    for (const char* v : {old, user, new1, new2}) {
        if (v == nullptr || *v == '\0') {
            return false;
        }
    }
    // *userName must be null or a heap string on entry, since the old value is freed before it is
    // replaced.
    free(*userName);
    *userName = strdup(user);
    *creds = get_user_pwd_cred(context, user, nullptr, old, *type, existing, status);
    if (*creds == AZN_C_INVALID_HANDLE) {
        return false;
    }
    context->flags |= HST_PASSWORD_CHANGE_LOGIN;
    // The reported type is settled only after success; forms wins when both forms and basic
    // authentication are enabled.
    if ((mask & VX_AM_FORMS) != 0) {
        *type = VX_AM_FORMS;
    } else if ((mask & VX_AM_BA) != 0) {
        *type = VX_AM_BA;
    }
    return true;
}

// Can return false and still set *type, when the form names a type but is incomplete.
// doAuthentication relies on this to stop with that type and no credential.
bool doPostAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t existing,
                VXCredsCacheEntry** entry, uint32_t mask, const char* nextTokenUser,
                uint32_t* type, azn_creds_h_t* creds, char** userName, unsigned long* status) {
    *status = 0;
    if (strncmp(request->getUrl().getRequestURI().c_str(), "/qvmslogin.form", 15) != 0) {
        return false;
    }
    VXCredsCacheEntry* e = entry != nullptr ? *entry : nullptr;
    // Without a session entry the server never started this login, so the post is refused unless
    // unsolicited logins are allowed.
    if (vx_cfg.server_allow_unsolicited_logins == 0 && e == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, AUTHN_UNSOLICITED_LOGIN, "");
        *status = AUTHN_UNSOLICITED_LOGIN;
        return false;
    }
    // A session that already has a credential must show its secret token before the posted name
    // and password are read, which guards against forged logins.
    if (existing != AZN_C_INVALID_HANDLE) {
        validate_secret_token(MGMT_CODE_LOGIN_FORM, context, request, e, status);
        if (*status != 0) {
            return false;
        }
    }
    char* user = nullptr;
    const char* password = nullptr;
    uint32_t formType = 0;
    int complete = getFormsCredentials(request, mask, &formType, &user, &password);
    *type = formType;
    if (complete != 0) {
        // Ownership of user moves to *userName here; on the incomplete path below it is freed
        // instead. The password is only borrowed.
        free(*userName);
        *userName = user;
        *creds = get_user_pwd_cred(context, user, nextTokenUser, password, formType, existing,
                                   status);
        return true;
    }
    free(user);
    // With empty fields allowed, an incomplete form counts as a failed login and ends the
    // selection instead of being ignored.
    if (vx_cfg.forms_allow_empty_form_fields != 0 && (formType == 0 || formType == VX_AM_FORMS)) {
        *status = AUTHN_LOGIN_FAILED;
        return true;
    }
    return false;
}

bool doSPNEGOAuth(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                  ClientConnection*, azn_creds_h_t* creds, char** userName,
                  unsigned long* status) {
    *status = 0;
    const char* token = nullptr;
    uint32_t length = 0;
    uint32_t scheme = 0;
    if (parseAuthorizationHeader(request, &token, &length, &scheme, status) == 0) {
        return false;
    }
    if (scheme != VX_AUTH_SCHEME_NEGOTIATE) {
        return false;
    }
    // Clearing the pointer after the free leaves no dangling name if the token yields none.
    free(*userName);
    *userName = nullptr;
    *creds = getSPNEGOCred(context, request, response, token, length, userName, status);
    // Once a Negotiate header is present the outcome is final, even without a credential; the
    // status tells the caller why.
    return true;
}

bool doBAAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds, char** userName,
              unsigned long* status) {
    *status = 0;
    const char* token = nullptr;
    uint32_t length = 0;
    uint32_t scheme = 0;
    if (parseAuthorizationHeader(request, &token, &length, &scheme, status) == 0) {
        return false;
    }
    if (scheme != VX_AUTH_SCHEME_BASIC && scheme != VX_AUTH_SCHEME_LDAPPWD) {
        return false;
    }
    char* user = nullptr;
    char* password = nullptr;
    unsigned long st = 0;
    // A header that cannot be decoded still claims the request but gives no credential. Only
    // running out of memory is reported as an error.
    if (decodeAuthorizationCredentials(token, length, scheme, &user, &password, &st) == 0) {
        free(user);
        wipe_free(password);
        *status = st == VX_AUTH_NO_MEMORY ? st : 0;
        return true;
    }
    *creds = get_user_pwd_cred(context, user, nullptr, password, VX_AM_BA, AZN_C_INVALID_HANDLE,
                               status);
    // The decoded password is a private copy and is wiped as soon as the credential call is done
    // with it, whether or not that call succeeded.
    wipe_free(password);
    free(*userName);
    *userName = user;
    return true;
}

bool doHTTPHeaderAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds,
                      unsigned long* status) {
    *status = 0;
    const char* name = nullptr;
    const char* value = nullptr;
    if (getHTTPAuthHeader(request, &name, &value) == 0) {
        return false;
    }
    *creds = get_HTTPHeader_cred(context, request, name, value, status);
    return true;
}

// Always claims the request, so EAI, which comes after it, is not reached while VX_AM_IPADDR is in
// the mask.
bool doIPAuth(h_s_t* context, HTTPRequest* request, azn_creds_h_t* creds,
              unsigned long* status) {
    *status = 0;
    *creds = get_IP_cred(context, request, status);
    return true;
}

// Has two outcomes: without a session id a new credential is built from the EAI data; with one,
// *key and *entry are filled from that existing session and *creds is left alone. eaiData must not
// be null.
bool doEAIAuth(h_s_t* context, azn_creds_h_t existing, NameValueList* eaiData, VXCacheKey** key,
               VXCredsCacheEntry** entry, azn_creds_h_t* creds, unsigned long* status) {
    *status = 0;
    const char* sessionId = eaiData->getValue("eai_session_id");
    if (sessionId == nullptr) {
        *creds = get_EAI_cred(context, existing, eaiData, status);
    } else {
        *status = getEAISess(sessionId, key, entry);
    }
    if (*status == 0) {
        const char* redir = eaiData->getValue("eai_redir_url");
        // Copied onto the request context so that it does not depend on eaiData staying alive. A
        // missing value clears any earlier redirect, while a failed login leaves it as it was.
        context->eai_redirect_url = redir != nullptr ? halloc_strdup(context, redir) : nullptr;
    }
    return true;
}

// The order of the blocks is the precedence between mechanisms, so moving one changes which login
// wins. *creds is not reset here and some branches return true without writing it, so the caller
// must set it to the invalid handle first.
void doAuthentication(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* routing, VXCacheKey** key, VXCredsCacheEntry** entry,
                      uint32_t mask, azn_creds_h_t existing, int64_t* createTime,
                      std::optional<int64_t>* lifetime, NameValueList* eaiData,
                      azn_creds_h_t* creds, uint32_t* typeUsed, uint32_t* origType,
                      char** userName, unsigned long* status) {
    VRWTRACE(g_vx_authn_trace, 8, "CII ENTER doAuthentication\n");
    *status = 0;
    *typeUsed = 0;
    *userName = nullptr;
    // Each exit goes through this lambda, so the type and the trace of the final status stay
    // together.
    auto done = [&](uint32_t type) {
        *typeUsed = type;
        VRWTRACE(g_vx_authn_trace, 8, "CII EXIT doAuthentication with status=0x%8.8lx\n",
                 *status);
    };
    if ((mask & VX_AM_FAILOVER) != 0 &&
        doFailoverCookieAuth(context, request, mask, lifetime, creds, origType, createTime,
                             status)) {
        return done(VX_AM_FAILOVER);
    }
    if ((mask & VX_AM_ZORB) != 0 && doZORBAuth(context, request, existing, lifetime, creds, status)) {
        return done(VX_AM_ZORB);
    }
    if ((mask & VX_AM_CDSSO) != 0 && doCDSSOCookieAuth(context, request, creds, status)) {
        return done(VX_AM_CDSSO);
    }
    if ((mask & VX_AM_ECSSO) != 0 && doVouchForAuth(context, request, creds, status)) {
        return done(VX_AM_ECSSO);
    }
    if ((mask & VX_AM_CERT) != 0 &&
        doCertAuth(context, request, response, existing, entry, creds, status)) {
        // A certificate that mapped to nobody ends the selection only when prompting is as needed
        // or certificates are required; otherwise the client may still log in another way.
        if (*creds != AZN_C_INVALID_HANDLE || prompt_as_needed(context)) {
            return done(VX_AM_CERT);
        }
        if (certs_required(context)) {
            // The setting decides whether the failed mapping is reported as a certificate login or
            // as no mechanism at all.
            return done(vx_cfg.certificate_always_map_certfailure_required != 0
                            ? static_cast<uint32_t>(VX_AM_CERT)
                            : 0u);
        }
    }
    if ((mask & (VX_AM_FORMS | VX_AM_TOKEN)) != 0) {
        uint32_t type = 0;
        if (doChpasswdAuth(context, request, existing, mask, &type, creds, userName, status)) {
            return done(type);
        }
        const char* nextTokenUser = nullptr;
        // Declared outside the if block because nextTokenUser points into it and is still used by
        // doPostAuth.
        ZUTF8String last;
        if (entry != nullptr && *entry != nullptr && (*entry)->hasLastUserName() != 0) {
            (*entry)->getLastUserName(last);
            nextTokenUser = last.c_str();
        }
        if (doPostAuth(context, request, existing, entry, mask, nextTokenUser, &type, creds,
                       userName, status)) {
            return done(type);
        }
        // The form was posted but incomplete: its type is reported so that later mechanisms do not
        // take over the request.
        if (type == VX_AM_FORMS || type == VX_AM_TOKEN) {
            return done(type);
        }
    }
    if ((mask & VX_AM_SPNEGO) != 0 &&
        doSPNEGOAuth(context, request, response, routing, creds, userName, status)) {
        return done(VX_AM_SPNEGO);
    }
    if ((mask & VX_AM_BA) != 0) {
        uint32_t type = 0;
        // Repeated here so that the password-change form also works when neither forms nor token
        // login is enabled; a success then reports VX_AM_BA.
        if (doChpasswdAuth(context, request, existing, mask, &type, creds, userName, status)) {
            return done(type);
        }
        if (doBAAuth(context, request, creds, userName, status)) {
            return done(VX_AM_BA);
        }
    }
    if ((mask & VX_AM_HTTP_HEADER) != 0 && doHTTPHeaderAuth(context, request, creds, status)) {
        return done(VX_AM_HTTP_HEADER);
    }
    if ((mask & VX_AM_IPADDR) != 0 && doIPAuth(context, request, creds, status)) {
        return done(VX_AM_IPADDR);
    }
    if ((mask & VX_AM_EAI) != 0 && eaiData != nullptr &&
        doEAIAuth(context, existing, eaiData, key, entry, creds, status)) {
        return done(VX_AM_EAI);
    }
    // Nothing claimed the request: the type is 0, and the status is whatever the last helper to
    // run left behind.
    done(0);
}
