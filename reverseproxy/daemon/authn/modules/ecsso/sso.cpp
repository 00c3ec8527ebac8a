/*
 * Builds and reads the URLs, cookies and token requests that pass a browser's sign-on between the
 * servers of an e-community. A member sends the browser to the master with a vouch-for URL, made
 * directly or from a cookie that names the master; the master reads that URL and runs
 * "sso-create", and the receiving side runs "sso-consume". Host, port, domain and key name come
 * from the request's virtual host, or from server-wide settings when there is none. URLs and
 * cookie values are returned as malloc'ed strings that the caller frees, with null for no result.
 */
#include "reverseproxy/daemon/authn/modules/ecsso/sso.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "webruntime/ropq/ropq.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/authn/modules/ecsso/vx_authn_ecsso.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/authn/authmech.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/webcore/rte_log.h"

extern const char* vx_host_name;
// The "sso-consume" and "sso-create" module lists, made by the daemon's start-up (kept here, by
// the code that uses them, so that this room does not depend on the start-up's).
void* vx_sso_consume_modules = nullptr;
void* vx_sso_create_modules = nullptr;

namespace {

constexpr char kEcc[] = "e-Community Cookie";

// The upper 20 bits choose the catalogue: 0x389832f3 masked gives 0x38983000 and goes to the
// proxy's own, while 0x13212064 gives 0x13212000 and goes to the runtime's.
void log_status(unsigned long id) {
    // Codes of the reverse proxy's own catalogue ("wad") go through its handle: the runtime's
    // route knows only the runtime's texts.
    if ((id & 0xFFFFF000UL) == 0x38983000UL) {
        VRWEB_LOG(adm_svc_handle, WAD_S_CONFIG, VRW_SVC_ERROR, static_cast<uint32_t>(id), "");
        return;
    }
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING, static_cast<uint32_t>(id), "");
}

// Without a connector the answer is HTTPS. The cookie builder uses this to decide which of its two
// port attributes is the listener's own.
bool secure_listener(const h_s_t* context) {
    return context == nullptr || context->connector == nullptr ||
           context->connector->getWebType() != h_type_http;
}

// This server's name for single sign-on: the virtual host's, else the machine's.
const char* own_host(const h_s_t* context) {
    if (context != nullptr && context->virtual_host != nullptr) {
        return context->virtual_host->getHostname();
    }
    // This path never gives null, since the result is appended to strings and passed to strcmp.
    // The pointer is borrowed and must not be freed.
    return vx_host_name != nullptr ? vx_host_name : "";
}

// A virtual host knows a port for each protocol. Otherwise the port of the interface that took the
// request is used, whatever secure says, and the scheme's default only when there is no interface.
uint16_t own_port(const h_s_t* context, bool secure) {
    if (context != nullptr && context->virtual_host != nullptr) {
        return secure ? context->virtual_host->getHttpsPort()
                      : context->virtual_host->getHttpPort();
    }
    if (context != nullptr && context->connector != nullptr &&
        context->connector->getInterface() != nullptr) {
        return context->connector->getInterface()->getWebPort();
    }
    return secure ? 443 : 80;
}

// The e-community cookie domain for the request (the virtual host's own domain when it has
// one); false with 0x389832f3 logged for a virtual host without one.
bool ec_domain(const h_s_t* context, std::string* domain, std::string* keyName) {
    if (context != nullptr && context->virtual_host != nullptr) {
        // Both strings are handed over by the call and freed below after copying. Either may be
        // null on success, which becomes an empty string.
        char* d = nullptr;
        char* k = nullptr;
        if (VxAuthnEcsso::getCookieDomainAndKeyName(context->virtual_host->getHostname(), &d,
                                                    &k) == 0) {
            log_status(SSO_VHOST_NO_DOMAIN);
            return false;
        }
        *domain = d != nullptr ? d : "";
        if (keyName != nullptr) {
            *keyName = k != nullptr ? k : "";
        }
        free(d);
        free(k);
        return true;
    }
    // This path never fails. A server without a cookie domain gets an empty one, and
    // sso_host_in_domain then refuses all hosts.
    const char* d = cdsso_get_ec_cookie_domain();
    *domain = d != nullptr ? d : "";
    if (keyName != nullptr) {
        // A configured key name wins; otherwise the name is looked up from the domain. Maker and
        // reader must arrive at the same key, or the cookie can't be decoded.
        const char* k = VxAuthnEcsso::getTraditionalKeyName();
        *keyName = k != nullptr ? k : VxAuthnEcsso::traditionalKeyNameFor(d);
    }
    return true;
}

// Token protection: 0x2 privacy, 0x1 integrity; 0 means unprotected tokens, never made or read.
uint32_t ecc_flags(bool creating) {
    uint32_t flags = 0;
    // The pre-410 setting asks for encryption only when a token is made. With it on and both
    // protection settings off, creating gives 0x2 but reading gives 0, so such a server makes
    // cookies and ignores those it receives.
    if (vx_cfg.e_community_sso_ec_cookie_token_privacy != 0 ||
        (creating && vx_cfg.server_pre_410_compatible_tokens != 0)) {
        flags |= CDSSO_PROTECT_ENCRYPT;
    }
    if (vx_cfg.e_community_sso_ec_cookie_token_integrity != 0) {
        flags |= CDSSO_PROTECT_SIGN;
    }
    return flags;
}

// Encoding and decoding both take their value from here: 0 for UTF-8, 1 otherwise.
int code_page() { return vx_cfg.e_community_sso_use_utf8 != 0 ? 0 : 1; }

bool add_port(cdsso_attrlist_t* list, const char* name, uint16_t port) {
    // Port 0 means that the protocol isn't served. Leaving the attribute out is a success, and a
    // reader of the cookie then assumes the default port.
    if (port == 0) {
        return true;
    }
    cdsso_usr_attr_t* attr = ropq_create_usr_attr(name);
    if (attr == nullptr) {
        return false;
    }
    char text[8];
    snprintf(text, sizeof(text), "%u", static_cast<unsigned>(port));
    // These calls return 0 on failure. Until the last one succeeds the attribute isn't in the
    // list, so it has to be destroyed here; afterwards it is left to the list.
    if (ropq_add_value_to_attr(text, attr) == 0 || ropq_add_attr_to_list(attr, list) == 0) {
        ropq_destroy_usr_attr(attr);
        return false;
    }
    return true;
}

char* dup(const std::string& s) { return strdup(s.c_str()); }

// The return data of a vouch-for URL; empty with *status on failure. domain: the cookie
// domain the return host must lie in.
std::string vf_return_data(const char* url, const std::string& domain, unsigned long* status) {
    *status = SSO_BAD_URL;
    // The status already holds the failure, so the early returns needn't set it; only the last
    // step clears it. A null URL becomes an empty string and fails for lack of a "?".
    std::string copy = url != nullptr ? url : "";
    size_t q = copy.find('?');
    if (q == std::string::npos) {
        log_status(SSO_BAD_URL);
        return std::string();
    }
    size_t amp = copy.find('&', q + 1);
    std::string name = copy.substr(q + 1, amp == std::string::npos ? std::string::npos
                                                                    : amp - q - 1);
    const char* configured = vx_cfg.e_community_sso_e_community_name;
    // Compared with case, and refused when no name is configured. The log entry gets both names,
    // while the caller sees the general bad-URL status.
    if (configured == nullptr || name != configured) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING,
                static_cast<uint32_t>(SSO_ECC_NAME_MISMATCH), "%s%s", name.c_str(),
                configured != nullptr ? configured : "");
        log_status(SSO_BAD_URL);
        return std::string();
    }
    std::string data = amp == std::string::npos ? std::string() : copy.substr(amp + 1);
    char host[256];
    // The host has to be extracted before it can be compared, so the order of these tests matters.
    // Empty data also covers a URL with no "&" at all.
    if (data.empty() || !sso_url_host(data.c_str(), host, sizeof(host)) ||
        !sso_host_in_domain(host, domain.c_str())) {
        log_status(SSO_BAD_URL);
        return std::string();
    }
    *status = 0;
    return data;
}

// Runs "sso-create" with the token request and handle; the URL from the identity. The
// request's host name, put in the token, is this server's.
void sso_create(h_s_t* context, kqauthn_sso_create_data_t* data, void* handle, azn_creds_h_t creds,
                char** url, unsigned long* status) {
    *status = SSO_PAM_INTERNAL;
    // The status was set to an internal error beforehand and is replaced only by one that the
    // modules store. Every failure up to that point thus reports an error without further code.
    kqauthn_info_t info;
    fillAuthnClientInfo(context, &info);
    data->hostname = own_host(context);
    // Both info and data are on the stack and the PAM handle gets only a pointer with no clean-up
    // function. The handle must be ended before this function returns.
    info.data = data;
    info.domain = own_host(context);
    info.existing_creds = creds;
    info.config = handle;
    ks_pam_handle_t* h = nullptr;
    if (ks_pam_start("sso-create", nullptr, nullptr, &h) != KS_PAM_SUCCESS) {
        return;
    }
    // The chain stops at the first failure, so the modules never run without their method name and
    // request data.
    if (ks_pam_set_item(h, KS_PAM_KQ_METHOD, "sso-create") == KS_PAM_SUCCESS &&
        ks_pam_set_data(h, KQ_AUTH_INFO, &info, nullptr) == KS_PAM_SUCCESS &&
        ks_pam_authenticate(h, 0) == KS_PAM_SUCCESS) {
        const void* ident = nullptr;
        const void* st = nullptr;
        bool haveIdent = ks_pam_get_data(h, KQ_IDENT_INFO, &ident) == KS_PAM_SUCCESS;
        // The status is a number carried in the pointer itself, not an address to follow.
        if (ks_pam_get_data(h, KQ_STATUS, &st) == KS_PAM_SUCCESS) {
            *status = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(st));
            // The URL depends on the identity alone, so it can be set together with a nonzero
            // status; the caller then still has a string to free. It must be built before
            // ks_pam_end, which releases the handle's data.
            if (haveIdent && ident != nullptr) {
                *url = build_sso_redirect_url(static_cast<const kqauthn_ident_info_t*>(ident));
            }
        }
    }
    // A failing end turns success into an error but never hides a status the modules gave.
    if (ks_pam_end(h, 0) != KS_PAM_SUCCESS && *status == 0) {
        *status = SSO_PAM_INTERNAL;
    }
}

}  // namespace

// Writes the host in small letters, without the port. A relative path has no "://" and is refused,
// which is how "/relative/path" fails as a return address.
bool sso_url_host(const char* url, char* host, size_t size) {
    if (url == nullptr || host == nullptr || size == 0) {
        return false;
    }
    host[0] = '\0';
    const char* p = strstr(url, "://");
    if (p == nullptr) {
        return false;
    }
    p += 3;
    size_t n = 0;
    if (*p == '[') {
        const char* end = strchr(p, ']');
        if (end == nullptr) {
            return false;
        }
        n = static_cast<size_t>(end - p) + 1;
    } else {
        n = strcspn(p, ":/?#@\\");
        if (p[n] == '@') {
            return false;  // no user part: it hides the real host
        }
    }
    // Equal to size is too long as well, because the closing zero needs a place: a 256-byte buffer
    // takes hosts of up to 255 characters. A longer name is refused, since a shortened one could
    // pass for another host.
    if (n == 0 || n >= size) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // The cast is needed because tolower is undefined for negative values, which a plain char
        // can hold.
        host[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[i])));
    }
    host[n] = '\0';
    return true;
}

bool sso_host_in_domain(const char* host, const char* domain) {
    if (host == nullptr || domain == nullptr) {
        return false;
    }
    // The leading "." is optional, since domains are configured and written both ways.
    const char* d = domain[0] == '.' ? domain + 1 : domain;
    size_t hl = strlen(host);
    size_t dl = strlen(d);
    // The host needs at least one character and a "." in front of the domain. For "example.com"
    // (11) that means 13 or more, so neither "example.com" nor ".example.com" passes. It also
    // keeps the index below from going under zero.
    if (hl == 0 || dl == 0 || hl <= dl + 1) {
        return false;
    }
    // For "member.example.com" (18) and "example.com" (11) the character at 6 is the "." and the
    // rest is compared from 7. "badexample.com" (14) has "d" at 2 and is refused, although its
    // ending fits.
    return host[hl - dl - 1] == '.' && strcasecmp(host + hl - dl, d) == 0;
}

bool sso_redirect_host_allowed(h_s_t* context, const char* host) {
    if (host == nullptr || *host == '\0') {
        return false;
    }
    const char* master = vx_cfg.e_community_sso_master_authn_server;
    // Tested before the domain, so the configured master may lie outside it. It is then also
    // accepted for a virtual host that has no domain, without that failure being logged.
    if (master != nullptr && strcasecmp(host, master) == 0) {
        return true;
    }
    std::string domain;
    return ec_domain(context, &domain, nullptr) && sso_host_in_domain(host, domain.c_str());
}

char* build_vf_redirect_url(h_s_t* context, bool secure, const char* master, const char* port,
                            const char* vfUrl, const char* requestUrl) {
    // Refused with null and nothing logged here; a caller that needs a status makes the same test
    // itself first.
    if (master == nullptr || *master == '\0' || !sso_redirect_host_allowed(context, master)) {
        return nullptr;
    }
    const char* scheme = secure ? "https://" : "http://";
    const char* dflt = secure ? "443" : "80";
    std::string masterPort = port != nullptr ? port : "";
    // A missing port counts as the default one, so no bare ":" can appear in the URL.
    bool masterDefault = masterPort.empty() || masterPort == dflt;
    char own[8];
    snprintf(own, sizeof(own), "%u", static_cast<unsigned>(own_port(context, secure)));
    bool ownDefault = strcmp(own, dflt) == 0;
    const char* name = vx_cfg.e_community_sso_e_community_name;
    std::string url;
    url.append(scheme).append(master);
    if (!masterDefault) {
        url.append(":").append(masterPort);
    }
    url.append(vfUrl != nullptr ? vfUrl : "").append("?").append(name != nullptr ? name : "");
    // The return address has the same scheme as the master's, since one flag decides both. It
    // names this server by its own configured host, not by anything the browser sent.
    url.append("&").append(scheme).append(own_host(context));
    if (!ownDefault) {
        url.append(":").append(own);
    }
    // Added as it is and last. vf_return_data takes everything after the first "&", so the
    // request's query needs no escaping.
    url.append(requestUrl != nullptr ? requestUrl : "");
    return dup(url);
}

char* parse_vf_url(const char* url, unsigned long* status) {
    // Without a request only the server-wide domain can be used. If none is set, the empty domain
    // refuses any return host.
    const char* d = cdsso_get_ec_cookie_domain();
    std::string data = vf_return_data(url, d != nullptr ? d : "", status);
    return data.empty() ? nullptr : dup(data);
}

void parse_vf_url(h_s_t* context, HTTPRequest* request, char** returnData,
                  unsigned long* status) {
    *returnData = nullptr;
    std::string domain;
    // Done before the URL is read: without a domain no return host could be judged. returnData is
    // already null at this point, so each failure leaves it so.
    if (!ec_domain(context, &domain, nullptr)) {
        *status = SSO_VHOST_NO_DOMAIN;
        return;
    }
    std::string data =
        vf_return_data(request->getUrl().getRequestURI().c_str(), domain, status);
    if (!data.empty()) {
        *returnData = dup(data);
    }
}

char* build_sso_redirect_url(const kqauthn_ident_info_t* ident) {
    if (ident == nullptr || ident->attrs == nullptr) {
        return nullptr;
    }
    // A pair counts only if it lies within count, has the expected name at the expected place, and
    // has a value that isn't empty.
    auto value = [&](int32_t i, const char* name) -> const char* {
        if (i >= ident->count || ident->attrs[i].name == nullptr ||
            strcmp(ident->attrs[i].name, name) != 0 || ident->attrs[i].value == nullptr ||
            *ident->attrs[i].value == '\0') {
            return nullptr;
        }
        return ident->attrs[i].value;
    };
    if (ident->kind == 1) {
        const char* url = value(0, "cdsso-redirect-url");
        return url != nullptr ? strdup(url) : nullptr;
    }
    if (ident->kind == 3) {
        const char* url = value(0, "cdsso-redirect-url");
        const char* token = value(1, "cdsso-token");
        const char* referer = value(2, "cdsso-referer");
        if (url == nullptr || token == nullptr || referer == nullptr) {
            return nullptr;
        }
        std::string out = url;
        out.append(strchr(url, '?') != nullptr ? "&" : "?").append(referer).append("&").append(
            token);
        return dup(out);
    }
    return nullptr;
}

// The value is the encoded token, a "!" and the cookie domain. Null with status 0 is possible, for
// instance with protection switched off, so a caller must test the pointer as well as the status.
char* build_ec_cookie_value(h_s_t* context, unsigned long* status) {
    *status = 0;
    const bool secure = secure_listener(context);
    std::string host;
    uint16_t httpPort = 0;
    uint16_t httpsPort = 0;
    std::string domain;
    std::string keyName;
    if (!ec_domain(context, &domain, &keyName)) {
        *status = SSO_VHOST_NO_DOMAIN;
        return nullptr;
    }
    host = own_host(context);
    if (context != nullptr && context->virtual_host != nullptr) {
        httpPort = context->virtual_host->getHttpPort();
        httpsPort = context->virtual_host->getHttpsPort();
    } else {
        // The interface tells only the port of the protocol in use; the other one has to come from
        // the configuration. Over HTTPS on 443 with HTTP served on "80", the token carries both 80
        // and 443.
        uint16_t own = own_port(context, secure);
        // The configured port of the other protocol, when that protocol is served.
        const char* o = secure ? (vx_cfg.server_web_http_port != nullptr
                                      ? vx_cfg.server_web_http_port
                                      : vx_cfg.server_http_port)
                               : (vx_cfg.server_web_https_port != nullptr
                                      ? vx_cfg.server_web_https_port
                                      : vx_cfg.server_https_port);
        const int32_t served = secure ? vx_cfg.server_http : vx_cfg.server_https;
        // A protocol that isn't served, a missing setting, text that isn't a number, and values
        // such as 70000 all end as port 0, which add_port leaves out.
        long n = served != 0 && o != nullptr ? strtol(o, nullptr, 10) : 0;
        uint16_t other = n > 0 && n < 65536 ? static_cast<uint16_t>(n) : 0;
        httpPort = secure ? other : own;
        httpsPort = secure ? own : other;
    }
    const uint32_t flags = ecc_flags(true);
    if (flags == 0) {
        return nullptr;  // unprotected tokens are never made
    }
    cdsso_attrlist_t* list = ropq_create_usr_attr_list();
    if (list == nullptr || !add_port(list, "ks-ecc-http", httpPort) ||
        !add_port(list, "ks-ecc-https", httpsPort)) {
        ropq_destroy_usr_attr_list(list);
        return nullptr;
    }
    cdsso_ecc_t* token = nullptr;
    if (cdsso_ecc_create(host.c_str(), vx_cfg.e_community_sso_e_community_name,
                         vx_cfg.e_community_sso_vf_url, list, &token) != 0) {
        return nullptr;
    }
    char* text = nullptr;
    uint32_t length = 0;
    uint32_t rc = cdsso_token_encode(CDSSO_TOKEN_ECC, keyName.c_str(), flags, token,
                                     code_page(), &text, &length);
    // Freed before the result is looked at, so that success and failure both release it.
    cdsso_ecc_free(&token);
    if (rc != 0) {
        uint32_t st = 0;
        translate_token_error(rc, kEcc, &st);
        *status = st;
        return nullptr;
    }
    // Copied by length, after which the library's buffer goes back through cdsso_free, not free.
    // The domain tells a reader whether the cookie is meant for it before it tries to decode
    // anything.
    std::string value = std::string(text, length) + "!" + domain;
    cdsso_free(text);
    return dup(value);
}

void consume_ec_cookie(h_s_t* context, bool secure, const char* tokenText,
                       const char* returnPath, char** url, unsigned long* status) {
    *url = nullptr;
    *status = 0;
    std::string domain;
    std::string keyName;
    if (!ec_domain(context, &domain, &keyName)) {
        *status = SSO_VHOST_NO_DOMAIN;
        return;
    }
    // Reading ignores the pre-410 setting, unlike making a cookie.
    const uint32_t flags = ecc_flags(false);
    if (flags == 0 || tokenText == nullptr) {
        return;  // unprotected tokens are never read
    }
    void* record = nullptr;
    uint32_t rc = cdsso_token_decode(CDSSO_TOKEN_ECC, keyName.c_str(), flags, tokenText,
                                     static_cast<uint32_t>(strlen(tokenText)), code_page(),
                                     &record);
    if (rc != 0) {
        uint32_t st = 0;
        translate_token_error(rc, kEcc, &st);
        *status = st;
        return;
    }
    auto* token = static_cast<cdsso_ecc_t*>(record);
    // From here on the decoded record belongs to this function, and each way out has to go through
    // this call.
    auto done = [&] { cdsso_ecc_free(&token); };
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // Widened to 64 bits before multiplying, so that a large number of minutes can't overflow. 300
    // minutes give 18000 seconds.
    const int64_t window = int64_t{vx_cfg.e_community_sso_ec_cookie_lifetime} * 60;
    // A created time in the future is refused beyond the window too, while smaller clock
    // differences between servers are accepted. A token exactly at the edge still counts.
    if (token->created > now + window || token->created < now - window) {
        log_status(SSO_ECC_EXPIRED);
        *status = SSO_ECC_EXPIRED;
        return done();
    }
    const char* name = vx_cfg.e_community_sso_e_community_name;
    if (token->ecommunityName == nullptr || name == nullptr ||
        strcmp(token->ecommunityName, name) != 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING,
                static_cast<uint32_t>(SSO_ECC_NAME_MISMATCH), "%s%s",
                token->ecommunityName != nullptr ? token->ecommunityName : "",
                name != nullptr ? name : "");
        *status = SSO_ECC_NAME_MISMATCH;
        return done();
    }
    // The token can carry a port for each protocol; the one for this request's protocol is used.
    // If it is absent the scheme's default stands, and more than one value is refused, since
    // nothing says which is right.
    const cdsso_usr_attr_t* attr =
        ropq_find_attr(token->attributes, secure ? "ks-ecc-https" : "ks-ecc-http");
    uint64_t count = attr != nullptr ? ropq_get_num_attr_values(attr) : 0;
    std::string port = secure ? "443" : "80";
    if (count == 1) {
        const char* v = ropq_get_attr_value(attr, 0);
        port = v != nullptr ? v : "";
    } else if (count > 1) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_WARNING,
                static_cast<uint32_t>(SSO_ECC_UNDECODABLE), "%s", kEcc);
        *status = SSO_ECC_UNDECODABLE;
        return done();
    }
    char own[8];
    snprintf(own, sizeof(own), "%u", static_cast<unsigned>(own_port(context, secure)));
    const char* issuer = token->issuer != nullptr ? token->issuer : "";
    // Host and port must both match: the same host on another port is another server. The result
    // is status 0 with no URL, meaning that there is nowhere to send the browser.
    if (strcmp(issuer, own_host(context)) == 0 && port == own) {
        return done();  // this server is the master
    }
    // The cookie names the master to send the browser to: only the configured master or a
    // host of the e-community domain, never any host a cookie names.
    if (!sso_redirect_host_allowed(context, issuer)) {
        log_status(SSO_BAD_URL);
        *status = SSO_BAD_URL;
        return done();
    }
    *url = build_vf_redirect_url(context, secure, issuer, port.c_str(), token->vouchForUrl,
                                 returnPath);
    // Only now, because issuer and the vouch-for URL point into the token and the call above still
    // reads them.
    done();
}

char* consume_ec_cookie(h_s_t* context, const char* cookie, bool secure, const char* /*vfUrl*/,
                        const char* requestUrl) {
    if (cookie == nullptr) {
        return nullptr;
    }
    std::string value = cookie;
    // The last "!" is the separator that build_ec_cookie_value added, so one inside the token text
    // would do no harm.
    size_t bang = value.rfind('!');
    if (bang == std::string::npos) {
        return nullptr;
    }
    // The domain with or without its leading ".": the plug-in's module writes the domain as
    // its key names it ("test.example"), this server as a cookie domain (".test.example").
    auto bare = [](std::string_view d) { return d.empty() || d[0] != '.' ? d : d.substr(1); };
    std::string domain;
    // The whole domains are compared, not their endings, so "ample.com" doesn't pass for
    // "example.com". A cookie for another domain is ignored without being decoded.
    if (!ec_domain(context, &domain, nullptr) ||
        bare(std::string_view(value).substr(bang + 1)) != bare(domain)) {
        return nullptr;
    }
    // Leaves only the token text, as the decoder expects it.
    value.erase(bang);
    char* url = nullptr;
    unsigned long st = 0;
    // The status is dropped: the caller gets null both for a cookie that was refused and for one
    // that names this server.
    consume_ec_cookie(context, secure, value.c_str(), requestUrl, &url, &st);
    return url;
}

azn_creds_h_t sso_consume(h_s_t* context, int kind, const char* token, const char* peer,
                          const char* /*uri*/, unsigned long* status) {
    AuthnCallTrace trace("sso_consume", status, 8);
    *status = 0;
    void* handle = nullptr;
    // The kind selects the module configuration: 0 and 3 use the list made at start-up, 2 the
    // e-community handle of the virtual host or server. Any other kind goes on with a null handle.
    if (kind == 0 || kind == 3) {
        handle = vx_sso_consume_modules;
    } else if (kind == 2) {
        if (context != nullptr && context->virtual_host != nullptr) {
            handle = VxAuthnEcsso::getConfigHandle(context->virtual_host->getHostname());
            // A virtual host without its own handle is refused; it doesn't fall back to the
            // server-wide one.
            if (handle == nullptr) {
                log_status(SSO_VHOST_NO_DOMAIN);
                *status = SSO_VHOST_NO_DOMAIN;
                return AZN_C_INVALID_HANDLE;
            }
        } else {
            handle = VxAuthnEcsso::getTraditionalConfigHandle();
        }
    }
    sso_mech_data data{static_cast<uint32_t>(kind), 0, token, peer};
    kqauthn_info_t info;
    fillAuthnClientInfo(context, &info);
    info.data = &data;
    info.domain = own_host(context);
    info.config = handle;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    uint32_t st = 0;
    authn_authenticate3("sso-consume", &info, &creds, nullptr, &st);
    *status = st;
    // Credentials that arrive together with a failure are deleted, so the caller isn't given an
    // identity next to an error.
    if (st != 0 && creds != AZN_C_INVALID_HANDLE) {
        azn_creds_delete(&creds);
    }
    return creds;
}

void sso_create_cdsso(h_s_t* context, azn_creds_h_t creds, const char* target, char** url,
                      unsigned long* status) {
    AuthnCallTrace trace("sso_create_cdsso", status, 8);
    *url = nullptr;
    // The first character of the target is skipped below, so a length of 1 leaves no URL and is
    // refused like an empty one.
    if (target == nullptr || strlen(target) <= 1) {
        log_status(SSO_BAD_URL);
        *status = SSO_BAD_URL;
        return;
    }
    // The hostname is left null because sso_create fills it in. The 3 here, against 2 in
    // sso_create_vouch_for, is the same number that sso_consume takes as its kind.
    kqauthn_sso_create_data_t data{target + 1, 0, 3, nullptr};
    sso_create(context, &data, vx_sso_create_modules, creds, url, status);
}

void sso_create_vouch_for(h_s_t* context, unsigned long vouchStatus, const char* returnData,
                          azn_creds_h_t creds, char** url, unsigned long* status) {
    AuthnCallTrace trace("sso_create_vouch_for", status, 8);
    *url = nullptr;
    // Vouch only for a return host of the e-community domain.
    char host[256];
    // Checked here even though parse_vf_url makes the same test, because this function takes the
    // return address from its caller. All refusals come before any module runs, and the URL is
    // null by then.
    if (returnData == nullptr || !sso_url_host(returnData, host, sizeof(host))) {
        log_status(SSO_BAD_URL);
        *status = SSO_BAD_URL;
        return;
    }
    std::string domain;
    if (!ec_domain(context, &domain, nullptr)) {
        *status = SSO_VHOST_NO_DOMAIN;
        return;
    }
    if (!sso_host_in_domain(host, domain.c_str())) {
        log_status(SSO_BAD_URL);
        *status = SSO_BAD_URL;
        return;
    }
    void* handle = context != nullptr && context->virtual_host != nullptr
                       ? VxAuthnEcsso::getConfigHandle(context->virtual_host->getHostname())
                       : VxAuthnEcsso::getTraditionalConfigHandle();
    // A nonzero vouchStatus is passed on and doesn't stop the call, so the modules also learn of a
    // sign-on that failed.
    kqauthn_sso_create_data_t data{returnData, static_cast<uint32_t>(vouchStatus), 2, nullptr};
    sso_create(context, &data, handle, creds, url, status);
}
