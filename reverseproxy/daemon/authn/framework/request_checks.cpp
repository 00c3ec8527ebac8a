#include "reverseproxy/daemon/authn/framework/request_checks.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/inet_check.h"
#include "webruntime/webcore/vrwtrace.h"
#include "webruntime/webcore/wildmat.h"

namespace {

constexpr int kWnsAuthn = 6;  // the "authn" sub-component of the "wns" catalogue
constexpr size_t kHostMax = 500;

// The "ksweb.wns.authn" trace handle.
vrwtrace_s_t* authn_trace() { return vrweb_wns_trace<kWnsAuthn>(); }

#define CHECK_TRACE(level, ...) VRWTRACE(authn_trace(), (level), __VA_ARGS__)

// Each check refuses what a client sent, which is no fault of the server: the message is a
// verbose trace, so that no client fills the server log.
void log_wns(unsigned long id) {
    VRWEB_LOG(nsupper_svc_handle, kWnsAuthn, VRW_SVC_NOTICE_VERBOSE, static_cast<uint32_t>(id),
              "");
}

// strcmp(text, version) == 0 for an eight-byte version, without the call.
bool is_version(const ZUTF8String& text, const char (&version)[9]) {
    const char* c = text.c_str();
    return text.length() >= 8 && memcmp(c, version, 8) == 0 && c[8] == '\0';
}

[[gnu::noinline, gnu::cold]] void trace_exit(vrwtrace_s_t* trace, const char* name,
                                             unsigned long status) {
    vrwrealtrace(trace, __FILE__, __LINE__, 6, "CEI EXIT %s with status:  0x%8.8lx\n", name,
                 status);
}

// The check's exit trace, the handle read once: every request passes four checks.
inline unsigned long exit_with(const char* name, unsigned long* status) {
    vrwtrace_s_t* trace = authn_trace();
    if (trace != nullptr && vrwtrace_level(trace) >= 6) [[unlikely]] {
        trace_exit(trace, name, *status);
    }
    return *status;
}

// The host part: a host name or IPv4 address, or "[" IPv6 "]".
bool valid_host_and_port(const char* host) {
    size_t length = strlen(host);
    if (length >= kHostMax) {
        CHECK_TRACE(9, "verifyHostHeader: Host string too long.\n");
        return false;
    }
    const char* port = nullptr;
    if (host[0] == '[') {
        const char* close = strchr(host, ']');
        if (close == nullptr) {
            return false;
        }
        if (close[1] != '\0') {
            if (close[1] != ':') {
                return false;
            }
            port = close + 2;
        }
        std::string address(host + 1, close);
        if (isIpAddress2(KSW_AF_INET6, address.c_str()) != 1) {
            CHECK_TRACE(9, " \"%s\" is not a valid ipv6 addr.\n", address.c_str());
            return false;
        }
    } else {
        // The name checked where it stands, up to the port's colon.
        const char* colon = static_cast<const char*>(memchr(host, ':', length));
        const size_t name = colon != nullptr ? static_cast<size_t>(colon - host) : length;
        if (colon != nullptr) {
            port = colon + 1;
        }
        if (isHostNameLength(host, name) != 1) {
            CHECK_TRACE(9, "\"%.*s\" is not a valid hostname/ipv4 addr.\n",
                        static_cast<int>(name), host);
            return false;
        }
    }
    if (port != nullptr && *port != '\0' &&
        isPortLength(port, static_cast<size_t>(host + length - port)) != 1) {
        CHECK_TRACE(9, "verifyHostHeader: \"%s\" is not a valid port\n", port);
        return false;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A malloc'd copy of [text, text + length), or null.
char* copy_text(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy != nullptr) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

void wipe_free(unsigned char* data, size_t length) {
    if (data != nullptr) {
        explicit_bzero(data, length);
        free(data);
    }
}

// An address text as 16 bytes (IPv4 as IPv4-mapped IPv6), so that every spelling of one
// address compares equal; false when the text is no numeric address.
bool address_bytes(const char* text, unsigned char out[16]) {
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        memset(out, 0, 10);
        out[10] = 0xff;
        out[11] = 0xff;
        memcpy(out + 12, &v4, 4);
        return true;
    }
    return inet_pton(AF_INET6, text, out) == 1;
}

bool allowed_peer(const char* address) {
    unsigned char peer[16];
    if (address == nullptr || !address_bytes(address, peer)) {
        return false;
    }
    for (char** p = vx_cfg.server_trusted_delegating_peers; p != nullptr && *p != nullptr; ++p) {
        unsigned char trusted[16];
        if (address_bytes(*p, trusted) && memcmp(trusted, peer, sizeof peer) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool isValidHostHeader(const char* host) {
    return host != nullptr && valid_host_and_port(host);
}

unsigned long verifyHostHeader(HTTPRequest* request, unsigned long* status) {
    *status = 0;
    const char* host = request->getHeaders().get(HTTP_HDR_HOST);
    if (host != nullptr && !isValidHostHeader(host)) {
        log_wns(VX_CHECK_BAD_HOST);
        *status = VX_CHECK_BAD_REQUEST;
        CHECK_TRACE(9, "Invalid Host Header: %s\n", host);
        request->getHeaders().remove("host");
    }
    return exit_with("verifyHostHeader", status);
}

unsigned long verifyUserAgent(h_s_t*, HTTPRequest* request, unsigned long* status) {
    *status = 0;
    char** patterns = vx_cfg.server_restricted_user_agent;
    const char* agent = request->getHeaders().get(HTTP_HDR_USER_AGENT);
    if (patterns != nullptr && agent != nullptr && *agent != '\0') {
        std::string lower(agent);
        for (char& c : lower) {
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        for (char** p = patterns; *p != nullptr; ++p) {
            if (wildmat(lower.c_str(), *p) != 0) {
                log_wns(VX_CHECK_NOT_IMPLEMENTED);
                *status = VX_CHECK_NOT_IMPLEMENTED;
                break;
            }
        }
    }
    return exit_with("verifyUserAgent", status);
}

unsigned long verifyVersion(h_s_t* context, HTTPRequest* request, unsigned long* status) {
    *status = 0;
    const ZUTF8String& version = request->getHTTPVersion();
    const char* connection = request->getHeaders().get(HTTP_HDR_CONNECTION);
    if (is_version(version, "HTTP/1.0")) {
        if (connection == nullptr || strcasecmp(connection, "keep-alive") != 0) {
            context->flags &= ~HST_KEEP_ALIVE;
        }
    } else if (is_version(version, "HTTP/1.1")) {
        if (request->getHeaders().get(HTTP_HDR_HOST) == nullptr) {
            log_wns(VX_CHECK_NO_HOST);
            *status = VX_CHECK_BAD_REQUEST;
        } else if (connection != nullptr && strcasecmp(connection, "close") == 0) {
            context->flags &= ~HST_KEEP_ALIVE;
        }
    } else {
        log_wns(VX_CHECK_BAD_VERSION);
        *status = VX_CHECK_BAD_REQUEST;
    }
    return exit_with("verifyVersion", status);
}

unsigned long verifyMethod(h_s_t* context, HTTPRequest* request, uint32_t* noBody,
                           unsigned long* status) {
    *status = 0;
    HTTPRequest::http_version_e version = is_version(request->getHTTPVersion(), "HTTP/1.0")
                                              ? HTTPRequest::http_1_0
                                              : HTTPRequest::http_1_1;
    uint32_t flag = 0;
    if (HTTPRequest::verifyMethod(&request->getMethod(), version, flag) == 0) {
        log_wns(VX_CHECK_UNKNOWN_METHOD);
        *status = VX_CHECK_BAD_REQUEST;
        return exit_with("verifyMethod", status);
    }
    *noBody = flag;
    // The tables hold upper-case names only and match exactly: POST and PUT are spelt so here.
    const ZUTF8String& method = request->getMethod();
    if ((method.length() == 4 && memcmp(method.c_str(), "POST", 4) == 0) ||
        (method.length() == 3 && memcmp(method.c_str(), "PUT", 3) == 0)) {
        context->flags |= HST_READ_BODY;
    }
    const char* length = request->getHeaders().get(HTTP_HDR_CONTENT_LENGTH);
    if (length != nullptr) {
        long long value = strtoll(length, nullptr, 10);
        if (value < 0 || (value > 0 && flag != 0)) {
            log_wns(VX_CHECK_BAD_CONTENT_LENGTH);
            *status = VX_CHECK_BAD_REQUEST;
        }
    }
    return exit_with("verifyMethod", status);
}

unsigned long readPostArgs(h_s_t*, HTTPRequest* request, unsigned long* status) {
    uint64_t limit = static_cast<uint64_t>(vx_cfg.server_request_body_max_read > 0
                                               ? vx_cfg.server_request_body_max_read
                                               : 0);
    HTTPParser parser(limit);
    *status = parser.parsePostArgsSet(&request->getMessageBody(),
                                      static_cast<uint32_t>(vx_derived.utf8_form_support), 0, 0,
                                      &request->getPostArgs());
    if (*status != 0 && parser.consumed >= limit) {
        *status = VX_CHECK_BODY_TOO_LARGE;
    }
    return *status;
}

int parseAuthorizationHeader(HTTPRequest* request, const char** token, uint32_t* tokenLength,
                             uint32_t* scheme, unsigned long* status) {
    static const struct {
        const char* name;
        size_t length;
        uint32_t scheme;
    } kSchemes[] = {{"basic", 5, VX_AUTH_SCHEME_BASIC},
                    {"ldappwd", 7, VX_AUTH_SCHEME_LDAPPWD},
                    {"negotiate", 9, VX_AUTH_SCHEME_NEGOTIATE}};
    *token = nullptr;
    *tokenLength = 0;
    *scheme = VX_AUTH_SCHEME_NONE;
    *status = 0;
    const char* header = request->getHeaders().get(HTTP_HDR_AUTHORIZATION);
    if (header == nullptr) {
        return 0;
    }
    const char* item = header;
    while (item != nullptr) {
        while (is_space(*item)) {
            ++item;
        }
        size_t rest = strlen(item);
        for (const auto& s : kSchemes) {
            // The name, then one separating blank, then the token.
            if (rest > s.length + 1 && strncasecmp(item, s.name, s.length) == 0 &&
                is_space(item[s.length])) {
                const char* start = item + s.length + 1;
                const char* end = strchr(start, ',');
                *token = start;
                *tokenLength = static_cast<uint32_t>(end != nullptr ? end - start : strlen(start));
                *scheme = s.scheme;
                return 1;
            }
        }
        item = strchr(item, ',');
        if (item != nullptr) {
            ++item;
        }
    }
    *status = VX_AUTH_UNKNOWN_SCHEME;
    return 0;
}

int decodeAuthorizationCredentials(const char* token, uint32_t tokenLength, uint32_t scheme,
                                   char** user, char** password, unsigned long* status) {
    *user = nullptr;
    *password = nullptr;
    if (scheme != VX_AUTH_SCHEME_BASIC && scheme != VX_AUTH_SCHEME_LDAPPWD) {
        return 0;
    }
    unsigned char* decoded = nullptr;
    uint32_t length = 0;
    if (token != nullptr) {
        base64_std_decode(token, tokenLength, &decoded, &length);
    }
    if (decoded == nullptr || length < 3) {
        wipe_free(decoded, length);
        *status = VX_AUTH_NO_PASSWORD;
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(decoded);
    const char* name = nullptr;
    const char* secret = nullptr;
    size_t nameLength = 0;
    size_t secretLength = 0;
    if (scheme == VX_AUTH_SCHEME_BASIC) {
        // ":" is one byte in UTF-8 and never part of a multibyte character.
        const char* colon = static_cast<const char*>(memchr(text, ':', length));
        if (colon != nullptr) {
            name = text;
            nameLength = static_cast<size_t>(colon - text);
            secret = colon + 1;
            secretLength = length - nameLength - 1;
        }
    } else {
        size_t u = decoded[0] | (static_cast<size_t>(decoded[1]) << 8);
        if (length > 5 && u > 0 && u < length - 4) {
            size_t p = decoded[2 + u] | (static_cast<size_t>(decoded[3 + u]) << 8);
            if (p > 0 && u + 4 + p <= length) {
                name = text + 2;
                nameLength = u;
                secret = text + 4 + u;
                secretLength = p;
            }
        }
    }
    // A NUL inside either text would cut it short: such a token is refused.
    if (name == nullptr || secretLength == 0 || memchr(name, '\0', nameLength) != nullptr ||
        memchr(secret, '\0', secretLength) != nullptr) {
        wipe_free(decoded, length);
        *status = VX_AUTH_NO_PASSWORD;
        return 0;
    }
    *user = copy_text(name, nameLength);
    *password = copy_text(secret, secretLength);
    wipe_free(decoded, length);
    if (*user == nullptr || *password == nullptr) {
        free(*user);
        free(*password);
        *user = nullptr;
        *password = nullptr;
        *status = VX_AUTH_NO_MEMORY;
        return 0;
    }
    return 1;
}

int getHTTPAuthHeader(HTTPRequest* request, const char** name, const char** value) {
    *name = nullptr;
    *value = nullptr;
    const config_stanza_table& headers = vx_cfg.auth_headers;
    const config_stanza_table& cookies = vx_cfg.auth_cookies;
    if (headers.entries == nullptr && cookies.entries == nullptr) {
        CHECK_TRACE(9, "No HTTP authentication header or cookie configured.\n");
        return 0;
    }
    // An entry names its header or cookie by its value ("header = name"), else by its key.
    auto entry_name = [](const config_stanza_entry* e) {
        return e->value != nullptr && *e->value != '\0' ? e->value : e->name;
    };
    for (const config_stanza_entry* e = headers.entries; e != nullptr && e != headers.end; ++e) {
        const char* v = request->getHeaders().get(entry_name(e));
        if (v != nullptr) {
            *name = entry_name(e);
            *value = v;
            return 1;
        }
    }
    for (const config_stanza_entry* e = cookies.entries; e != nullptr && e != cookies.end; ++e) {
        Cookie* c = request->getCookies().getByName(entry_name(e));
        if (c != nullptr && !c->value.isEmpty()) {
            *name = entry_name(e);
            *value = c->value.c_str();
            return 1;
        }
    }
    CHECK_TRACE(9, "No HTTP authentication header or cookie found.\n");
    return 0;
}

void markDelegatedRequest(h_s_t* context, HTTPRequest* request) {
    // Only a delegating server the configuration names may mark a request: from anybody else
    // the header would let a client claim a credential it never presented.
    if (request->getHeaders().get(HTTP_HDR_KQ_SSL_JCT) != nullptr &&
        allowed_peer(context->client_ident.peer_address)) {
        context->flags |= HST_SSL_JUNCTION;
    } else {
        context->flags &= ~HST_SSL_JUNCTION;
    }
}

int getFormsCredentials(HTTPRequest* request, uint32_t allowedMask, uint32_t* type, char** user,
                        const char** password) {
    constexpr uint32_t kToken = 0x8;
    constexpr uint32_t kForms = 0x10;
    *type = 0;
    *user = nullptr;
    *password = nullptr;
    HTTPPostArgsSet& args = request->getPostArgs();
    const char* username = args.get("username", 0);
    const char* secret = args.get("password", 0);
    const char* formType = args.get("login-form-type", 0);
    const char* defaultType = vx_cfg.forms_default_login_form_type;
    auto take = [&](const char* name, const char* pass, uint32_t kind) {
        *user = strdup(name);
        if (*user == nullptr) {
            return 0;
        }
        *password = pass;
        *type = kind;
        return 1;
    };
    if ((allowedMask & kToken) != 0 && defaultType != nullptr && strcmp(defaultType, "token") == 0) {
        const char* tokenUser = args.get("tokenuser", 0);
        const char* passcode = args.get("passcode", 0);
        if ((tokenUser == nullptr) != (passcode == nullptr)) {
            return 0;
        }
        if (tokenUser != nullptr) {
            if (*tokenUser != '\0' || *passcode != '\0') {
                return take(tokenUser, passcode, kToken);
            }
            if (username == nullptr) {
                return secret != nullptr ? 0 : take(tokenUser, passcode, kToken);
            }
        } else if (username == nullptr) {
            return 0;
        }
    } else if (username == nullptr) {
        return 0;
    }
    if (secret == nullptr) {
        return 0;
    }
    const char* kind = formType != nullptr && *formType != '\0' ? formType : defaultType;
    if (kind == nullptr || *kind == '\0') {
        return 0;
    }
    if (vx_cfg.forms_allow_empty_form_fields == 0 && (*username == '\0' || *secret == '\0')) {
        if (strcmp(kind, "pwd") == 0) {
            *type = kForms;
        } else if (strcmp(kind, "token") == 0) {
            *type = kToken;
        }
        return 0;
    }
    if ((allowedMask & kForms) != 0 && strcmp(kind, "pwd") == 0) {
        return take(username, secret, kForms);
    }
    if ((allowedMask & kToken) != 0 && strcmp(kind, "token") == 0) {
        return take(username, secret, kToken);
    }
    return 0;
}
