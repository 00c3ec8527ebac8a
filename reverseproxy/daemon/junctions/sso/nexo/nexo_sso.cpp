#include "reverseproxy/daemon/junctions/sso/nexo/nexo_sso.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "webruntime/nexosso/vrwnexosso.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/credscache/vx_junction_session_info.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "webruntime/webcore/config_iface.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/stanza.h"

namespace {

constexpr uint32_t kFunctionFailed = 0x38cf0134;  // NTXWA0308W Function %s failed with errno %ld
constexpr char kSourceName[] = "junctions/remote/framework/ThirdPartyJunction";

// The library context, made on the first load, and the lock of client creation and
// shut-down.
std::mutex g_clientMutex;
vrw_nexosso_context* g_context = nullptr;

std::string stanza_of(const char* point) { return std::string("nexosso:") + (point ? point : ""); }

// A header name is an RFC 9110 token; a cookie name too.
bool is_token(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (c <= 0x20 || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) {
            return false;
        }
    }
    return true;
}

void wipe(std::string* s) {
    if (!s->empty()) {
        explicit_bzero(s->data(), s->size());
        s->clear();
    }
}

// An expiry shortened by the renewal window; "none" stays none, and one that the window
// shortens to the epoch or before stays in the past instead of becoming "none".
int64_t shortened(int64_t expiry, int32_t window) {
    if (expiry < 1) {
        return 0;
    }
    int64_t e = expiry - window;
    return e < 1 ? 1 : e;
}

}  // namespace

uint32_t NEXOSSOConfig::load(const char* point) {
    const std::string stanza = stanza_of(point);
    int32_t size = 0;
    int32_t always = 0;
    int32_t oneTime = 0;
    char* type = nullptr;
    char* name = nullptr;
    config_item items[] = {
        {CONFIG_ITEM_INT32, stanza.c_str(), "token-collection-size", &size, 0, 0},
        {CONFIG_ITEM_BOOL_INT, stanza.c_str(), "always-send-tokens", &always, 0, 0},
        {CONFIG_ITEM_BOOL_INT, stanza.c_str(), "one-time-token", &oneTime, 0, 0},
        {CONFIG_ITEM_STRING, stanza.c_str(), "token-transmit-type", &type, 0, 0},
        {CONFIG_ITEM_STRING, stanza.c_str(), "token-transmit-name", &name, 0, 0},
    };
    const char* path = vx_config_file_path();
    const bool loaded = path != nullptr && config_item_load(path, items, 5);
    const std::string typeText = type != nullptr ? type : "";
    const std::string nameText = name != nullptr ? name : "";
    std::free(type);
    std::free(name);
    if (!loaded) {
        return NEXO_S_CONFIG;
    }
    if (size <= 0) {
        JCT_LOG(VRW_SVC_ERROR, NEXO_S_BAD_VALUE, "%s%s%s", stanza.c_str(), "token-collection-size",
                std::to_string(size).c_str());
        return NEXO_S_CONFIG;
    }
    int32_t transmit = kNotLoaded;
    if (typeText == "header") {
        transmit = kHeader;
    } else if (typeText == "cookie") {
        transmit = kCookie;
    } else {
        JCT_LOG(VRW_SVC_ERROR, NEXO_S_BAD_VALUE, "%s%s%s", stanza.c_str(), "token-transmit-type",
                typeText.c_str());
        return NEXO_S_CONFIG;
    }
    // The name goes on every back-end request as a header or cookie name.
    if (!is_token(nameText)) {
        JCT_LOG(VRW_SVC_ERROR, NEXO_S_BAD_VALUE, "%s%s%s", stanza.c_str(), "token-transmit-name",
                nameText.c_str());
        return NEXO_S_CONFIG;
    }

    std::lock_guard<std::mutex> hold(g_clientMutex);
    if (g_context == nullptr && vrw_nexosso_init(&g_context) != VRW_NEXOSSO_OK) {
        return NEXO_S_CONFIG;
    }
    if (client != nullptr) {
        vrw_nexosso_client_shutdown(&client);
    }
    vrw_nexosso_config_access access{ksw_stanza_config_interface, path, stanza.c_str()};
    int rc = vrw_nexosso_client_init(g_context, stanza.c_str(), &access, &client);
    if (rc != VRW_NEXOSSO_OK) {
        JCT_LOG(VRW_SVC_ERROR, kFunctionFailed, "%s%ld", "vrw_nexosso_client_init",
                static_cast<long>(rc));
        return NEXO_S_CONFIG;
    }
    tokenCollectionSize = size;
    alwaysSendTokens = always == 1 ? 1 : 0;
    oneTimeToken = oneTime == 1 ? 1 : 0;
    transmitType = transmit;
    transmitName = nameText;
    const char* tokenType = vrw_nexosso_token_type(client);
    tokenPrefix = std::strncmp(tokenType, VRW_NEXOSSO_KERBEROS_PROFILE,
                               std::strlen(VRW_NEXOSSO_KERBEROS_PROFILE)) == 0
                      ? "Negotiate "
                      : nullptr;
    return 0;
}

uint32_t NEXOSSOConfig::shutdown() {
    uint32_t status = 0;
    if (client != nullptr) {
        std::lock_guard<std::mutex> hold(g_clientMutex);
        status = static_cast<uint32_t>(vrw_nexosso_client_shutdown(&client));
        client = nullptr;
    }
    transmitName.clear();
    return status;
}

bool NEXOSSOConfig::moveConfigStanza(const char* point, std::string* stanzaName) {
    *stanzaName = stanza_of(point);
    const char* path = vx_config_file_path();
    if (path == nullptr) {
        return false;
    }
    int error = 0;
    stzFile* file = stzFileOpen(path, STZ_READ, &error);
    if (file == nullptr) {
        return false;
    }
    const bool found = stzMoveStanza(file, stanzaName->c_str()) == 1;
    stzFileClose(file);
    return found;
}

uint32_t NEXOSSOConfig::addFederatedToken(const char* point,
                                          const VXCookieJarPatterns& cookiePatterns,
                                          h_s_t* context, client_ident_t* identity,
                                          HTTPRequest* serverRequest) const {
    HTTPHeaderSet& headers = serverRequest->getHeaders();
    if (identity == nullptr || identity->creds == AZN_C_INVALID_HANDLE) {
        headers.remove(HTTP_HDR_AUTHORIZATION);
        return 0;
    }
    VXJunctionSessionInfo* info = context != nullptr ? context->junction_session.get() : nullptr;
    bool keep = info != nullptr && !(oneTimeToken != 0 && tokenCollectionSize < 2);
    if (keep && vx_cfg.session_create_unauth_sessions == 0) {
        uint32_t ignored = 0;
        char* user = client_ident_get_user(identity, &ignored);
        if (user == nullptr || std::strcmp(user, "unauthenticated") == 0) {
            keep = false;
        }
        std::free(user);
    }
    const int32_t window = vrw_nexosso_renewal_window(client, context, identity, serverRequest);
    VXCookieJar* jar = context != nullptr ? context->cookie_jar.get() : nullptr;
    bool clearJar = vx_cfg.server_clear_cookie_jar_on_reauth != 0 && oneTimeToken == 0 &&
                    jar != nullptr;

    bool fetched = false;
    auto fetch = [&](std::vector<VXJunctionToken>& tokens) -> uint32_t {
        fetched = true;
        const uint32_t count = static_cast<uint32_t>(tokenCollectionSize);
        std::vector<vrw_nexosso_token> records(count);
        int rc = vrw_nexosso_request_security_token(client, identity->creds, records.data(),
                                                    count);
        if (rc != VRW_NEXOSSO_OK) {
            JCT_LOG(VRW_SVC_WARNING, kFunctionFailed, "%s%ld",
                    "vrw_nexosso_request_security_token", static_cast<long>(rc));
            return NEXO_S_NO_TOKENS;
        }
        for (vrw_nexosso_token& r : records) {
            if (r.token != nullptr) {
                tokens.push_back({r.token, shortened(r.expiry, window)});
                r.token = nullptr;
            }
        }
        return 0;
    };

    std::string token;
    if (keep) {
        uint32_t st = info->getToken(point, oneTimeToken != 0, fetch, &token);
        if (st != 0) {
            return st;
        }
        if (!fetched) {
            clearJar = false;  // a token of the session: the back end's session goes on
        }
    } else {
        std::vector<VXJunctionToken> tokens;
        uint32_t st = fetch(tokens);
        if (st != 0) {
            return st;
        }
        if (!tokens.empty() && tokens[0].isValid(static_cast<int64_t>(time(nullptr)))) {
            token = tokens[0].value;
        }
        for (VXJunctionToken& t : tokens) {
            explicit_bzero(t.value, std::strlen(t.value));
            t.clear();
        }
    }
    if (token.empty()) {
        JCT_LOG(VRW_SVC_ERROR, NEXO_S_NO_TOKENS, "");
        return NEXO_S_NO_TOKENS;
    }
    if (clearJar) {
        const VXCookieJarJunction junction{point, vx_cfg.junction_share_cookies != 0,
                                           &cookiePatterns};
        jar->clearStoredCookies(junction, cookiePatterns.storedPatterns(), serverRequest);
    }
    std::string value = tokenPrefix != nullptr ? tokenPrefix + token : token;
    wipe(&token);
    uint32_t status = 0;
    if (transmitType == kHeader) {
        headers.put(transmitName.c_str(), value.c_str());
    } else if (transmitType == kCookie) {
        Cookie* cookie = Cookie::make();
        if (cookie != nullptr) {
            cookie->name = transmitName.c_str();
            cookie->value = value.c_str();
            serverRequest->getCookies().put(cookie, CookieSet::replaceByName, nullptr);
        }
    } else {
        JCT_LOG(VRW_SVC_ERROR, NEXO_S_UNEXPECTED_AT, "%s%d", kSourceName, __LINE__);
        status = NEXO_S_UNEXPECTED;
    }
    wipe(&value);
    return status;
}
