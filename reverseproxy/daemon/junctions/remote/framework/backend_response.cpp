// The back-end response of a web-server junction on its way to the browser: whether a 401 is
// answered by sending the request again, the back end's cookies rewritten so that the browser
// returns them only through this junction (domain checked against the back-end host, path put
// under the junction point, junction-form names where the browser would otherwise bypass the
// junction), the session's cookie jar, the stateful-server cookie, then the remote junction's
// common clean-up.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_cookie_jar.h"
#include "reverseproxy/daemon/junctions/remote/framework/request_info.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"

namespace {

constexpr uint32_t kWrongTarget = 0x38cf025e;     // NTXWA0606E
constexpr uint32_t kFilterChallenge = 0x38cf025f; // NTXWA0607E

constexpr char kJunctionForm[] = "VRWEBJCT!";
constexpr char kStatefulPrefix[] = "KS_STATEFUL_";

bool sameIgnoringCase(const char* a, const char* b) {
    return a != nullptr && b != nullptr && *b != '\0' && strcasecmp(a, b) == 0;
}

// The proxy's own session cookies never come from a back end.
bool isProxySessionCookie(const char* name) {
    return sameIgnoringCase(name, "KS-ID") ||
           sameIgnoringCase(name, vx_cfg.session_ssl_session_cookie_name) ||
           sameIgnoringCase(name, vx_cfg.session_tcp_session_cookie_name);
}

// The text percent-encoded for a cookie name's path part, the text itself when the encoder
// gives nothing.
std::string encodedPath(const char* path) {
    char* coded = uri_encode_RCF2068_location(path);
    std::string out = coded != nullptr ? coded : (path != nullptr ? path : "");
    std::free(coded);
    return out;
}

void putResponseCookie(HTTPResponse* response, const std::string& name, const std::string& value,
                       bool clear) {
    Cookie* cookie = Cookie::make();
    if (cookie == nullptr) {
        return;
    }
    cookie->name = name.c_str();
    cookie->value = value.c_str();
    cookie->path = "/";
    if (clear) {
        cookie->makeClearCookie();
    }
    response->getCookies().put(cookie, CookieSet::replaceByName, nullptr);
}

}  // namespace

void ThirdPartyJunction::mangleCookieName(const HTTPRequest* request, std::string* pathText,
                                          Cookie* cookie) const {
    std::string text = kJunctionForm + m_cookiePoint;
    if ((m_flags & JCT_COOKIENAMEINCLUDEPATH) != 0) {
        std::string part;
        bool withPoint = false;
        if (cookie->path.isEmpty()) {
            if (pathText->empty() && request != nullptr) {
                std::string path = request->getUrl().getPath().c_str();
                const size_t slash = path.rfind('/');
                path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
                *pathText = encodedPath(path.c_str());
            }
            part = *pathText;
        } else {
            part = encodedPath(cookie->path.c_str());
            withPoint = m_encodedPoint != "/";
        }
        if (!part.empty()) {
            text += "!";
            if (withPoint) {
                text += m_cookiePoint;
            }
            text += part;
        }
    }
    text += "!";
    text.append(cookie->name.c_str(), cookie->name.length());
    cookie->name = text.c_str();
}

void ThirdPartyJunction::fixCookiePath(Cookie* cookie, bool clientMapped, bool hadDomain) const {
    if (clientMapped) {
        cookie->path = "/";
        return;
    }
    if ((m_flags & JCT_TRANSPARENTPATH) != 0 || cookie->path.isEmpty()) {
        return;
    }
    std::string path(cookie->path.c_str(), cookie->path.length());
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
        path = path.substr(1, path.size() - 2);
    }
    if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
        path.insert(0, "/");
    }
    if (m_encodedPoint.size() > 1) {
        // A domain cookie for the whole back end keeps "/" when wide domains are allowed.
        const bool keepRoot = getConfig().getFlag(JunctionConfig::ALLOW_BACKEND_DOMAIN_COOKIES) &&
                              path == "/" && !(hadDomain && cookie->domain.isEmpty());
        if (!keepRoot) {
            path.insert(0, m_encodedPoint);
        }
    }
    cookie->path = path.c_str();
}

bool ThirdPartyJunction::rewriteBackendCookie(JunctionServer* server, const HTTPRequest* request,
                                              std::string* pathText, bool clientMapped,
                                              Cookie* cookie) const {
    const JunctionConfig& config = getConfig();
    bool hadDomain = false;
    if (!cookie->domain.isEmpty()) {
        if (config.getFlag(JunctionConfig::VALIDATE_BACKEND_DOMAIN_COOKIES)) {
            const char* host = server == nullptr ? nullptr
                               : config.getFlag(JunctionConfig::SUPPORT_VHOST_DOMAIN_COOKIES)
                                   ? server->getCookieHostName()
                                   : server->getHostName();
            if (cookie->domainMatchesHost(host != nullptr ? host : "",
                                          static_cast<int32_t>(cookie->domain.length()),
                                          config.getFlag(
                                              JunctionConfig::ALLOW_BACKEND_DOMAIN_COOKIES))) {
                return true;
            }
        }
        hadDomain = true;
        if (vx_cfg.junction_mangle_domain_cookies == 0) {
            fixCookiePath(cookie, clientMapped, true);
            return false;
        }
    }
    if (clientMapped && !preservesCookieName(*cookie)) {
        mangleCookieName(request, pathText, cookie);
    }
    fixCookiePath(cookie, clientMapped, hadDomain);
    return false;
}

bool ThirdPartyJunction::decideUnauthorized(RequestInfo* info, HTTPRequest* serverRequest,
                                            HTTPResponse* response, bool* resend,
                                            uint32_t* status) {
    const uint32_t mode = m_flags & JCT_BASICAUTH;
    if (mode == 4 || mode == 8) {
        if (*resend) {
            // The back end refused the credentials it was sent on the resend too.
            *resend = false;
            *status = kWrongTarget;
            return true;
        }
        CookieSet& cookies = response->getCookies();
        if (cookies.numEntries() == 0) {
            *status = kWrongTarget;
            return true;
        }
        CookieSetIterator it(static_cast<const CookieSet*>(&cookies));
        while (it.moveNext() != 0) {
            Cookie* copy = Cookie::make();
            if (copy == nullptr) {
                continue;
            }
            copy->copyFrom(it.getCurrent());
            if (info != nullptr) {
                info->resendCookieNames.emplace_back(copy->name.c_str(), copy->name.length());
            }
            serverRequest->getCookies().put(copy, CookieSet::replaceByName, nullptr);
        }
        *resend = true;
        *status = 0;
        return true;
    }
    if (mode != 1) {
        *status = kFilterChallenge;
        return true;
    }
    return false;
}

uint32_t ThirdPartyJunction::processServerResponse(h_s_t* context, void* connection,
                                                   RequestInfo* statefulInfo,
                                                   JunctionServer* server, HTTPRequest* request,
                                                   HTTPRequest* serverRequest,
                                                   HTTPResponse* response, bool* resend) {
    // Asked only when a cookie is to be rewritten (the junction mapping table is searched).
    int mapped = -1;
    auto clientMapped = [&] {
        if (mapped < 0) {
            mapped = isClientMappedJunction() ? 1 : 0;
        }
        return mapped != 0;
    };
    const bool secondResponse = *resend;
    if (response->getStatusCode() == 401) {
        uint32_t status = 0;
        const uint32_t mode = m_flags & JCT_BASICAUTH;
        if (mode != 4 && mode != 8 && (m_flags & JCT_NEXOJCTSSO) != 0 &&
            m_nexoConfig.alwaysSendTokens == 0) {
            // A token on the first 401 and one resend; the 401 of the resend goes to the
            // browser like any answer.
            if (!*resend) {
                status = addFederatedToken(context, context != nullptr ? &context->client_ident
                                                                       : nullptr,
                                           serverRequest);
                *resend = status == 0;
                return status;
            }
        } else if (decideUnauthorized(statefulInfo, serverRequest, response, resend, &status)) {
            return status;
        }
    }

    // The answer to a resend: the cookies that went with it are put in the browser's form, for
    // the forwarding loop to hand on. One whose domain does not fit stays as it is. The names
    // of the 401's own cookies follow their renaming.
    if (secondResponse && needsContentFilter() && serverRequest->getCookies().numEntries() > 0) {
        std::string pathText;
        CookieSetIterator it(&serverRequest->getCookies());
        while (it.moveNext() != 0) {
            Cookie* cookie = it.getCurrent();
            const std::string before(cookie->name.c_str(), cookie->name.length());
            rewriteBackendCookie(server, request, &pathText, clientMapped(), cookie);
            if (statefulInfo != nullptr) {
                for (std::string& name : statefulInfo->resendCookieNames) {
                    if (name == before) {
                        name.assign(cookie->name.c_str(), cookie->name.length());
                    }
                }
            }
        }
    }

    // Only a junction with cookies to store or to manage gives the jar the answer.
    VXCookieJar* jar = context != nullptr ? context->cookie_jar.get() : nullptr;
    const VXCookieJarPatterns& patterns = getCookiePatterns();
    if (jar != nullptr && (patterns.hasStored() || patterns.hasReset())) {
        const VXCookieJarJunction junction = jct_cookie_jar_junction(*this, patterns);
        jar->processResponse(response, &junction);
    }

    // The back end's Set-Cookie cookies (most answers have none).
    if (response->getCookies().numEntries() > 0) {
        std::string pathText;
        const bool filtered = needsContentFilter();
        CookieSetIterator it(&response->getCookies());
        while (it.moveNext() != 0) {
            Cookie* cookie = it.getCurrent();
            bool drop = false;
            if (filtered) {
                drop = rewriteBackendCookie(server, request, &pathText, clientMapped(), cookie);
            }
            if (drop || isProxySessionCookie(cookie->name.c_str())) {
                it.removeDestroyCurrent();
            }
        }
    }

    if (statefulInfo != nullptr) {
        if (statefulInfo->newStatefulServer != 0) {
            if (!statefulInfo->oldCookieName.empty()) {
                putResponseCookie(response, statefulInfo->oldCookieName,
                                  statefulInfo->oldCookieValue, true);
            }
            statefulInfo->statefulMatched = 0;
        }
        if (statefulInfo->statefulMatched == 0 && (m_flags & JCT_STATEFUL) != 0 &&
            server != nullptr) {
            putResponseCookie(response, std::string(kStatefulPrefix) + server->getUUIDText(),
                              m_cookiePoint, false);
        }
    }

    return RemoteJunction::processServerResponse(context, connection, statefulInfo, server,
                                                 request, serverRequest, response, resend);
}
