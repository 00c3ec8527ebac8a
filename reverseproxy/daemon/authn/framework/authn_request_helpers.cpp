/*
 * Works out from the configuration and the connection which session keys and login methods a
 * request may use, and carries out steps of the certificate prompt, step-up and logout. Most
 * answers come from pairs of flags indexed by protocol, 0 for HTTP and 1 for HTTPS, while the
 * physical type of the connector decides whether SSL functions can be called. loadSslSessionId has
 * to run before getEnabledAuthMethods and handleCertPrompt, which read the session ID it leaves in
 * the context. The certificate prompt spans several requests, so its progress is kept in the
 * session entry.
 */
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"
#include "reverseproxy/session/vx_cache_entry.h"

namespace {

// 0 HTTP, 1 HTTPS, -1 any other web type.
int protocol_of(int webType) {
    switch (webType) {
        case h_type_http:
            return 0;
        case h_type_https:
            return 1;
        default:
            return -1;
    }
}

// 0 HTTP, 1 HTTPS, -1 any other web type (or no connection).
int protocol_index(const h_s_t* context) {
    if (context == nullptr || context->connector == nullptr) {
        return -1;
    }
    return protocol_of(context->connector->getWebType());
}

uint32_t enabled(const int32_t (&flags)[2], int p) {
    // The range test comes first because p is -1 for an unknown protocol and must not be used as
    // an index.
    return p >= 0 && flags[p] != 0 ? 1 : 0;
}

uint32_t enabled(const int32_t (&flags)[2], const h_s_t* context) {
    return enabled(flags, protocol_index(context));
}

// The connection as an SSL one, when its physical type (known to be SSL or not) says it is.
VxSslConnector* ssl_connector(const h_s_t* context, bool ssl) {
    // The caller must pass ssl as true only when the context has a connector. The result is null
    // if the object is not a VxSslConnector after all.
    return ssl ? dynamic_cast<VxSslConnector*>(context->connector) : nullptr;
}

VxSslConnector* ssl_connector(const h_s_t* context) {
    // This looks at the physical type, not at the web type that protocol_index uses, so the two
    // can give different answers for one connection.
    return ssl_connector(context, context->connector != nullptr &&
                                      context->connector->getPhysicalType() == 2);
}

bool ssl_junction(const h_s_t* context) { return (context->flags & HST_SSL_JUNCTION) != 0; }

// Whether a session header is named for the protocol p (as protocol_index).
uint32_t session_header_named(int p) {
    if (p == 0) {
        return vx_derived.session_id_from_header_http != 0 ? 1 : 0;
    }
    return p == 1 && vx_derived.session_id_from_header_https != 0 ? 1 : 0;
}

// Returns a new string from halloc_strdup whether or not the prefix is there: with "KS-ID=", both
// "KS-ID=abc" and "abc" give "abc". Null stays null.
char* strip_prefix(h_s_t* context, const char* text, const char* prefix) {
    if (text == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(prefix);
    return halloc_strdup(context, std::strncmp(text, prefix, n) == 0 ? text + n : text);
}

int32_t key_kind(const VXCacheKey* key) {
    int32_t type = 0;
    key->getInternalId(&type, nullptr, nullptr);
    return type;
}

// The key-type bit of a session key kind.
uint32_t key_type_bit(int32_t kind) {
    // Basic authentication and HTTP header keys each cover a range of kinds that maps to one bit.
    // An unknown kind gives 0, which removes nothing when used as a mask in excludeSessionKinds.
    if (kind == VX_KEY_SSL_ID) {
        return VX_SKT_SSL_ID;
    }
    if (kind == VX_KEY_SSL_COOKIE || kind == VX_KEY_TCP_COOKIE) {
        return VX_SKT_COOKIE;
    }
    if (kind == VX_KEY_CLIENT_ADDR) {
        return VX_SKT_CLIENT_ADDR;
    }
    if (kind >= VX_KEY_BA_HEADER && kind <= VX_KEY_BA_HEADER_LAST) {
        return VX_SKT_BA_HEADER;
    }
    if (kind >= VX_KEY_HTTP_HEADER && kind <= VX_KEY_HTTP_HEADER_LAST) {
        return VX_SKT_HTTP_HEADER;
    }
    return 0;
}

}  // namespace

// Reads the connector once, so that a caller can pass the result to several of the overloads
// below. Without a connector the defaults of AuthnConnection stand.
AuthnConnection authn_connection(const h_s_t* context) {
    AuthnConnection c;
    if (context != nullptr && context->connector != nullptr) {
        c.connected = true;
        c.ssl = context->connector->getPhysicalType() == 2;
        c.protocol = protocol_of(context->connector->getWebType());
    }
    return c;
}

uint32_t getSessionKeyTypes(h_s_t* context) {
    return getSessionKeyTypes(context, authn_connection(context));
}

uint32_t getSessionKeyTypes(h_s_t* context, const AuthnConnection& connection) {
    // With a remote session cache, cookies are the one key type, whatever the connection and the
    // settings below say.
    if (authn_cache_is_remote() != 0) {
        return VX_SKT_COOKIE;
    }
    const bool ssl = connection.ssl;
    const bool jct = ssl_junction(context);
    const bool same = vx_cfg.session_use_same_session != 0;
    const bool mpa = vx_cfg.mpa_mpa != 0;
    uint32_t types = 0;
    // The SSL ID counts on SSL connections, for a junction or when SSL ID sessions are on and
    // sessions are not shared between protocols. Without mpa_mpa it is then the sole key type.
    // With it, an HTTPS client outside a junction can use the SSL ID or a cookie.
    if (ssl && (jct || (!same && vx_cfg.session_ssl_id_sessions != 0))) {
        if (!mpa) {
            return VX_SKT_SSL_ID;
        }
        types |= VX_SKT_SSL_ID;
    }
    if (jct) {
        return types | VX_SKT_BA_HEADER;
    }
    const int p = connection.protocol;
    // A shared session needs a cookie whatever the protocol. Otherwise HTTPS uses cookies when SSL
    // ID sessions are off, or beside them when mpa_mpa is on.
    if (same || p == 0 || (p == 1 && (mpa || vx_cfg.session_ssl_id_sessions == 0))) {
        types |= VX_SKT_COOKIE;
    }
    if (vx_cfg.session_require_mpa == 0 && session_header_named(p) != 0) {
        types |= VX_SKT_HTTP_HEADER;
    }
    const int32_t (&ip)[2] = vx_derived.auth_ipaddr;
    // With a shared session, address login on either protocol is enough, because the session may
    // have begun on the other one. Otherwise the flag of the current protocol decides.
    if (same ? (ip[0] != 0 || ip[1] != 0) : p >= 0 && ip[p] != 0) {
        types |= VX_SKT_CLIENT_ADDR;
    }
    return types;
}

int getClientProtocol(h_s_t* context) {
    return getClientProtocol(context != nullptr && context->connector != nullptr
                                 ? context->connector->getWebType()
                                 : 0);
}

int getClientProtocol(int webType) {
    // One cookie kind serves both protocols here, so a session begun over HTTP is found again over
    // HTTPS. getSessionCookieName follows this choice and returns the TCP name even on HTTPS.
    if (vx_cfg.session_use_same_session != 0) {
        return VX_KEY_TCP_COOKIE;
    }
    return protocol_of(webType) == 1 ? VX_KEY_SSL_COOKIE : VX_KEY_TCP_COOKIE;
}

const char* getSessionCookieName(h_s_t* context) {
    return getClientProtocol(context) == VX_KEY_SSL_COOKIE ? vx_cfg.session_ssl_session_cookie_name
                                                           : vx_cfg.session_tcp_session_cookie_name;
}

uint32_t getEnabledAuthMethods(h_s_t* context) {
    return getEnabledAuthMethods(context, authn_connection(context));
}

// The external authentication interface is not part of the result; callers ask eaiAuthEnabled for
// it.
uint32_t getEnabledAuthMethods(h_s_t* context, const AuthnConnection& connection) {
    uint32_t methods = 0;
    VxSslConnector* ssl = ssl_connector(context, connection.ssl);
    // Certificate login needs a loaded SSL session ID, because handleCertPrompt registers that ID
    // to have a certificate requested.
    if (!ssl_junction(context) && ssl != nullptr && context->ssl_session_id != nullptr) {
        auto* iface = dynamic_cast<VxSslInterface*>(ssl->getInterface());
        if (iface != nullptr && iface->getVerifyClients() != 500) {
            methods |= VX_AM_CERT;
        }
    }
    // A junction gets basic authentication alone, whatever was collected above.
    if (ssl_junction(context)) {
        return VX_AM_BA;
    }
    const int p = connection.protocol;
    // With an unknown protocol there is no flag to index, so certificate login is all that can be
    // reported.
    if (p < 0) {
        return methods;
    }
    // Each method's bit from its flag for the protocol, without a branch a method.
    const auto bit = [p](const int32_t (&flags)[2], uint32_t b) {
        return flags[p] != 0 ? b : 0u;
    };
    const auto& d = vx_derived;
    methods |= bit(d.auth_failover, VX_AM_FAILOVER) | bit(d.auth_cdsso, VX_AM_CDSSO) |
               bit(d.auth_ecsso, VX_AM_ECSSO) | bit(d.auth_token, VX_AM_TOKEN) |
               bit(d.auth_forms, VX_AM_FORMS) | bit(d.auth_spnego, VX_AM_SPNEGO) |
               bit(d.auth_zorb, VX_AM_ZORB) | bit(d.auth_ba, VX_AM_BA) |
               bit(d.auth_ipaddr, VX_AM_IPADDR);
    if (vx_cfg.session_require_mpa == 0 && vx_derived.auth_http_headers[p] != 0) {
        methods |= VX_AM_HTTP_HEADER;
    }
    return methods;
}

uint32_t failoverAuthEnabled(h_s_t* context) { return enabled(vx_derived.auth_failover, context); }
uint32_t eaiAuthEnabled(h_s_t* context) { return enabled(vx_derived.auth_eai, context); }
uint32_t eaiAuthEnabled(const AuthnConnection& connection) {
    return enabled(vx_derived.auth_eai, connection.protocol);
}
uint32_t crossDomainCreateEnabled(h_s_t* context) {
    return enabled(vx_derived.auth_cdsso_create, context);
}
uint32_t ecssoAuthEnabled(h_s_t* context) { return enabled(vx_derived.auth_ecsso, context); }

// The external interface counts here but not in loginPageUsable, so the two answers can differ for
// the same methods.
uint32_t usesLoginForm(uint32_t methods) {
    return (methods & (VX_AM_FORMS | VX_AM_TOKEN | VX_AM_EAI)) != 0 ? 1 : 0;
}

uint32_t loginPageUsable(h_s_t* context, uint32_t methods) {
    if (ssl_junction(context)) {
        return 0;
    }
    if ((methods & (VX_AM_FORMS | VX_AM_TOKEN)) != 0) {
        return 1;
    }
    // Even without forms or token login, the page is usable when the SSL interface prompts for
    // certificates as needed.
    VxSslConnector* ssl = ssl_connector(context);
    auto* iface = ssl != nullptr ? dynamic_cast<VxSslInterface*>(ssl->getInterface()) : nullptr;
    return iface != nullptr && iface->isCertPromptAsNeeded() ? 1 : 0;
}

uint32_t isCookieKey(const VXCacheKey* key) {
    if (key == nullptr) {
        return 0;
    }
    int32_t kind = key_kind(key);
    return kind == VX_KEY_SSL_COOKIE || kind == VX_KEY_TCP_COOKIE ? 1 : 0;
}

void loadSslSessionId(h_s_t* context) {
    // Cleared first, so that an early return cannot leave the ID of an earlier call in the
    // context.
    context->ssl_session_id = nullptr;
    context->ssl_session_id_length = 0;
    VxSslConnector* ssl = ssl_connector(context);
    char* sid = nullptr;
    int length = 0;
    if (ssl == nullptr || ssl->getTrvSidValue(&sid, &length) != 0 || sid == nullptr ||
        length <= 0) {
        return;
    }
    // The copy comes from the context's allocator and does not depend on the connector's buffer.
    // The added zero is not counted in ssl_session_id_length.
    auto* copy = static_cast<unsigned char*>(halloc(context, static_cast<uint64_t>(length) + 1));
    std::memcpy(copy, sid, static_cast<size_t>(length));
    copy[length] = 0;
    context->ssl_session_id = copy;
    context->ssl_session_id_length = length;
}

void resetSslSession(h_s_t* context) {
    if (VxSslConnector* ssl = ssl_connector(context)) {
        ssl->trvResetSession();
    }
}

// The return value and *present agree. Failing to read the certificate looks the same as having
// none: both give 0 with an empty info.
uint32_t getClientCertInfo(h_s_t* context, vx_client_cert_info* info, int32_t* present) {
    info->elements = nullptr;
    info->count = 0;
    *present = 0;
    VxSslConnector* ssl = ssl_connector(context);
    auto* iface = ssl != nullptr ? dynamic_cast<VxSslInterface*>(ssl->getInterface()) : nullptr;
    if (iface == nullptr || iface->getVerifyClients() == 500) {
        return 0;
    }
    trv_cert_data_elem* elements = nullptr;
    int count = 0;
    if (ssl->getTrvPartnerCertInfo(&elements, &count) != 0 || elements == nullptr ||
        count <= 0) {
        return 0;
    }
    // The connector's pointer is handed on without a copy.
    info->elements = elements;
    info->count = count;
    *present = 1;
    return 1;
}

char* stripSessionIdPrefix(h_s_t* context, const char* text) {
    return strip_prefix(context, text, "KS-ID=");
}

char* stripEccPrefix(h_s_t* context, const char* text) {
    return strip_prefix(context, text, "KS-ECC=");
}

const char* strip_url_host(const char* url) {
    if (url == nullptr || vx_cfg.server_cache_host_header == 0 || url[0] == '/') {
        return url;
    }
    const char* p = url;
    for (int slashes = 0; (p = std::strchr(p, '/')) != nullptr; ++p) {
        if (++slashes == 3) {
            return p;
        }
    }
    return url;
}

// The method must be a single bit; a mask with several bits set matches no case and gives 0.
uint32_t isLoginRedirectEnabled(uint32_t method) {
    if (vx_cfg.acnt_mgt_login_redirect_page == nullptr) {
        return 0;
    }
    const char* name = nullptr;
    switch (method) {
        case VX_AM_FORMS:
            name = "forms-auth";
            break;
        case VX_AM_TOKEN:
            name = "token-auth";
            break;
        case VX_AM_BA:
            name = "basic-auth";
            break;
        case VX_AM_CERT:
            name = "cert-auth";
            break;
        case VX_AM_EAI:
            name = "ext-auth-interface";
            break;
        default:
            return 0;
    }
    const config_stanza_table& t = vx_cfg.enable_redirects;
    for (uint32_t i = 0; t.entries != nullptr && i < t.count; ++i) {
        const char* v = t.entries[i].value;
        // An entry is "redirect = forms-auth"; a bare "forms-auth" names it too.
        if ((v != nullptr && std::strcmp(v, name) == 0) ||
            (t.entries[i].name != nullptr && std::strcmp(t.entries[i].name, name) == 0)) {
            return 1;
        }
    }
    return 0;
}

void buildMasterLogoutUrl(h_s_t* context, HTTPRequest* request, ZUTF8String& out) {
    out.clear();
    const char* scheme = nullptr;
    const char* port = nullptr;
    const char* def = nullptr;
    switch (protocol_index(context)) {
        case 0:
            scheme = "http://";
            port = vx_cfg.e_community_sso_master_http_port;
            def = "80";
            break;
        case 1:
            scheme = "https://";
            port = vx_cfg.e_community_sso_master_https_port;
            def = "443";
            break;
        default:
            return;
    }
    const char* server = vx_cfg.e_community_sso_master_authn_server;
    if (server == nullptr || *server == '\0') {
        return;
    }
    out.append(scheme).append(server);
    // The protocol's default port is left out, so "443" on HTTPS adds nothing.
    if (port != nullptr && *port != '\0' && std::strcmp(port, def) != 0) {
        out.append(":").append(port);
    }
    out.append("/qvmslogout");
    bool query = false;
    ZUTF8String filename;
    if (request != nullptr && request->getUrl().getQueryArg("filename", filename) &&
        filename.length() != 0) {
        out.append("?filename=").append(filename.c_str());
        query = true;
    }
    // The token is the session index from the user's credential. If the attribute cannot be read,
    // the URL goes out without it.
    if (vx_cfg.acnt_mgt_enable_secret_token_validation != 0 &&
        context->client_ident.creds != AZN_C_INVALID_HANDLE) {
        azn_string_t index = nullptr;
        if (azn_creds_get_attr_value_string(context->client_ident.creds, 0,
                                            "tagvalue_session_index", &index) == 0 &&
            index != nullptr) {
            // The separator depends on whether a filename has already opened the query string.
            out.append(query ? "&" : "?").append("token=").append(index);
        }
        azn_release_string(&index);
    }
}

uint32_t isAuthenticated(h_s_t* context) {
    azn_creds_h_t creds = context->client_ident.creds;
    // A valid handle is not enough, since a credential can also stand for an unauthenticated
    // client.
    return creds != AZN_C_INVALID_HANDLE && !client_ident_creds_unauthenticated(creds) ? 1 : 0;
}

// If neither credential has a level they count as the same; if just one has it, they differ.
// Levels are compared as text, so "1" and "01" differ.
uint32_t sameAuthenticationLevel(azn_creds_h_t a, azn_creds_h_t b) {
    azn_string_t level[2] = {nullptr, nullptr};
    bool present[2] = {false, false};
    const azn_creds_h_t creds[2] = {a, b};
    uint32_t result = 1;
    for (int i = 0; i < 2 && result != 0; ++i) {
        azn_status_t st = azn_creds_get_attr_value_string(creds[i], 0, "AUTHENTICATION_LEVEL",
                                                          &level[i]);
        if (st == 0) {
            present[i] = level[i] != nullptr;
        } else if (azn_error_major(st) != AZN_S_ATTR_NOT_FOUND) {
            // Any error other than a missing attribute counts as a difference and ends the loop,
            // so a failed read cannot pass for equal levels.
            result = 0;
        }
    }
    if (result != 0 && present[0] != present[1]) {
        result = 0;
    } else if (result != 0 && present[0] && std::strcmp(level[0], level[1]) != 0) {
        result = 0;
    }
    // Both are released on every path; a level that was not fetched is still null.
    azn_release_string(&level[0]);
    azn_release_string(&level[1]);
    return result;
}

// Removes the key kind and login method that the current session already uses, leaving the other
// ways to identify the client. A null key or entry removes nothing.
void excludeSessionKinds(h_s_t* context, const VXCacheKey* key, const VXCredsCacheEntry* entry,
                         uint32_t* keyTypes, uint32_t* methods) {
    const uint32_t bit = key != nullptr ? key_type_bit(key_kind(key)) : 0;
    // The header kind is added whatever session_require_mpa says, although getSessionKeyTypes
    // leaves it out under that setting.
    if (bit != VX_SKT_HTTP_HEADER && session_header_named(protocol_index(context)) != 0) {
        *keyTypes |= VX_SKT_HTTP_HEADER;
    }
    const uint32_t method = entry != nullptr ? entry->getAuthTypeUsed() : 0;
    if (method != VX_AM_HTTP_HEADER && enabled(vx_derived.auth_http_headers, context) != 0) {
        *methods |= VX_AM_HTTP_HEADER;
    }
    *keyTypes &= ~bit;
    *methods &= ~method;
}

// Narrows the methods to those that the step-up levels ask for. For a junction the mask is left as
// it is.
void restrictStepUpMethods(h_s_t* context, HTTPRequest* request, const char* methodName,
                           const VXCredsCacheEntry* entry, uint32_t* methods) {
    if (ssl_junction(context)) {
        return;
    }
    const char* path = request != nullptr ? request->getUrl().getPath().c_str() : "";
    // The lengths 21 and 19 are those of the literals, which makes these prefix tests; they must
    // change together with the names.
    const bool prompt = std::strncmp(path, "/qvmscertpromptstage1", 21) == 0 ||
                        std::strncmp(path, "/qvmscertpromptstage2", 21) == 0 ||
                        std::strncmp(path, "/qvmscertpromptstagen", 21) == 0 ||
                        std::strncmp(path, "/qvmscertpromptinit", 19) == 0;
    if (!prompt && context->eai_trigger == 0) {
        const bool known = methodName != nullptr && (std::strcmp(methodName, "pwd") == 0 ||
                                                     std::strcmp(methodName, "token") == 0 ||
                                                     std::strcmp(methodName, "cert") == 0);
        // Outside the certificate prompt and an external trigger, a method other than these three
        // ends the step-up, and the mask stays unrestricted.
        if (!known) {
            context->step_up = 0;
            return;
        }
    }
    const int32_t from = entry != nullptr ? entry->getStepUpLevel() : 0;
    int64_t to = from;
    // With the setting on, every level from the entry's up to the highest is collected: level 1 of
    // four gives 1, 2 and 3. With it off, level 1 gives just 1. The signed 64-bit type lets a
    // count of 0 become -1, so that the loop does not run.
    if (vx_cfg.step_up_step_up_at_higher_level != 0) {
        to = static_cast<int64_t>(kqauthn_level_count()) - 1;
    }
    uint32_t collected = 0;
    for (int64_t level = from < 0 ? 0 : from; level <= to; ++level) {
        uint32_t kind = KQAUTHN_METHOD_OTHER;
        if (kqauthn_translate_level(static_cast<uint32_t>(level), &kind, nullptr) != 0) {
            continue;
        }
        switch (kind) {
            // A password level allows forms login and does not add basic authentication.
            case KQAUTHN_METHOD_PASSWORD:
                collected |= VX_AM_FORMS;
                break;
            case KQAUTHN_METHOD_TOKEN:
                collected |= VX_AM_TOKEN;
                break;
            case KQAUTHN_METHOD_CERTIFICATE:
                collected |= VX_AM_CERT;
                break;
            case KQAUTHN_METHOD_EAI:
                collected |= VX_AM_EAI;
                break;
            default:
                break;
        }
    }
    *methods &= collected;
}

// Another U32Holder is compared by the difference of the values, so 3 against 5 gives -2 and equal
// values give 0. Other types are left to the base class.
int U32Holder::compare(const ZObject& other) const {
    const auto* o = dynamic_cast<const U32Holder*>(&other);
    if (o == nullptr) {
        return ZObject::compare(other);
    }
    return static_cast<int32_t>(m_value - o->m_value);
}

// Returns null when memory runs out, instead of throwing.
ZObject* U32Holder::clone() const { return new (std::nothrow) U32Holder(m_value); }

// Serves the prompt's start page when the certificate login page is enabled; handleCertPrompt
// takes the same path when it is disabled.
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
    // The ID is read and registered before the reset that discards the session. If it cannot be
    // registered, the session is kept, but the result is still true.
    if (ssl->getTrvSidValue(&id, &length) == 0 && length > 0 &&
        callback_cache_add(id, static_cast<size_t>(length)) == 0) {
        ssl->trvResetSession();
    }
    return true;
}

// One step of the certificate prompt, chosen by the start of the path. Each successful step
// redirects the browser to the next, and *status stays 0 for a path that is not part of the
// prompt.
void handleCertPrompt(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      uint32_t keyTypes,
                      const char* methodName, VXCredsCacheEntry** entry, VXCacheKey** key,
                      uint32_t* responseKind, unsigned long* status) {
    *status = 0;
    if (request == nullptr || request->getUrl().getPath().isEmpty()) {
        return;
    }
    const char* path = request->getUrl().getPath().c_str();
    auto starts = [path](const char* prefix) {
        return std::strncmp(path, prefix, std::strlen(prefix)) == 0;
    };
    const char* next = nullptr;
    bool fail = false;
    const bool cert = methodName != nullptr && std::strcmp(methodName, "cert") == 0;
    if ((cert && starts("/qvmslogin.form")) ||
        (vx_cfg.certificate_disable_cert_login_page != 0 && starts("/qvmscertpromptinit"))) {
        // The later stages need an entry to keep their state in, so a client without a session
        // gets one here.
        if (*entry == nullptr) {
            *status = create_session_entry(context, keyTypes, key, entry);
            if (*status != 0) {
                return;
            }
            set_last_url(context, request, *entry, path, false);
        }
        (*entry)->setCertStatus(VX_CERT_PROMPTING);
        (*entry)->setCertPromptNumTries(1);
        // Up to two tries use the fixed pair stage1 and stage2. A higher limit uses stagen, which
        // redirects to itself and counts the tries in the entry.
        next = vx_cfg.certificate_cert_prompt_max_tries <= 2 ? "/qvmscertpromptstage1"
                                                             : "/qvmscertpromptstagen";
    } else if (starts("/qvmscertpromptstage1")) {
        next = "/qvmscertpromptstage2";
    } else if (starts("/qvmscertpromptstage2")) {
        // Coming this far means that both tries passed without a login, so the entry is marked to
        // stop prompting.
        if (*entry != nullptr && (*entry)->getCertStatus() == VX_CERT_PROMPTING) {
            (*entry)->setCertStatus(VX_CERT_NO_PROMPT);
        }
        fail = true;
    } else if (starts("/qvmscertpromptstagen")) {
        // The counter starts at 1 and is raised after this test. With a maximum of 5, five
        // requests for this page are redirected, and the sixth finds 6 and fails.
        if (*entry == nullptr ||
            (*entry)->getCertPromptNumTries() > vx_cfg.certificate_cert_prompt_max_tries) {
            fail = true;
        } else {
            (*entry)->setCertPromptNumTries((*entry)->getCertPromptNumTries() + 1);
            next = "/qvmscertpromptstagen";
        }
    } else {
        return;
    }
    if (!fail && *entry != nullptr && *key != nullptr &&
        (*entry)->getCertStatus() != VX_CERT_LOGIN_DONE) {
        // The next handshake on this SSL session asks for a certificate.
        *status = callback_cache_add(reinterpret_cast<const char*>(context->ssl_session_id),
                                     static_cast<size_t>(context->ssl_session_id_length));
        // Without keep-alive the connection ends after this answer, so the browser has to connect
        // again, with a new handshake, to follow the redirect.
        context->flags = (context->flags & ~static_cast<uint32_t>(HST_KEEP_ALIVE)) | HST_READ_BODY;
        // If the ID could not be registered there is no redirect, and *status carries that error
        // to the caller.
        if (*status == 0) {
            redirect_to_url(context, request, response, nullptr, next);
        }
        return;
    }
    *status = VX_CERT_PROMPT_FAILED;
    *responseKind = VX_CERT_PROMPT_RESPONSE_KIND;
}

// The info borrows its strings from the connector, the context and the configuration, so it must
// not outlive them.
void fillAuthnClientInfo(h_s_t* context, kqauthn_info_t* info) {
    std::memset(info, 0, sizeof(*info));
    VxConnector* c = context->connector;
    // Bit 1 fills the plain IPv4 field and bit 2 the family and address fields; a level of 3 fills
    // both. What is not filled stays zero from the memset.
    const int32_t level = vx_derived.ip_support_level;
    if (c != nullptr && (level & 1) != 0 && c->getAddrFamily() == AF_INET) {
        info->ipv4 = c->getAddr();
    }
    info->qop = c != nullptr ? c->getQop() : "None";
    info->browser_info = context->user_agent;
    info->domain = vx_cfg.ssl_ssl_local_domain;
    if (c != nullptr && (level & 2) != 0) {
        // These are fixed numbers, not the platform's constants: any family other than AF_INET is
        // reported as 23.
        info->family = c->getAddrFamily() == AF_INET ? 2 : 23;
        info->address = c->getAddrString();
        info->address_bin = c->getAddrBin();
    }
    // The sense is inverted: the flag is 1 when the setting is 0.
    info->late_lockout = vx_cfg.server_late_lockout_notification == 0 ? 1 : 0;
}

// Returns the library's own result unchanged and translates just the detailed status. An
// unavailable module takes precedence over the refusal code, and a status of 0 stays 0 whatever
// the unavailable flag says.
uint32_t authn_authenticate3(const char* mechanism, const kqauthn_info_t* info,
                             azn_creds_h_t* creds, char** user, uint32_t* status) {
    int32_t unavailable = 0;
    uint32_t st = 0;
    uint32_t rc = kqauthn_authenticate3(mechanism, info, creds, user, &st, &unavailable);
    if (st != 0) {
        if (unavailable != 0) {
            st = AUTHN_MODULE_UNAVAILABLE;
        } else if (st == 0x16b48065) {
            st = AUTHN_LIBRARY_REFUSED;
        }
    }
    // Callers that do not need the detail may pass null.
    if (status != nullptr) {
        *status = st;
    }
    return rc;
}
