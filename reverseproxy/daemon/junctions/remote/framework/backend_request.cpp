// The back-end request of a web-server junction: the client's request turned into the request
// a back-end server gets. What the client could forge under the names the junction inserts is
// removed first; then come the identity headers, Basic authorization or the daemon's own
// delegation credential, the stateful-server choice, the token cookie, the session cookies and
// the clean-up of the client's cookies (domain cleared, path and junction-form name undone).
#include <strings.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "reverseproxy/daemon/http/icap/base64.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/request_info.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"
#include "reverseproxy/daemon/junctions/sso/vyqdb/sso_service.h"
#include "reverseproxy/daemon/junctions/sso/zorb/zorb_cache.h"
#include "reverseproxy/daemon/ras/request_user.h"
#include "reverseproxy/daemon/remap/jmt.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/daemon/userinfo/portal_map.h"
#include "reverseproxy/daemon/userinfo/tag_value.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kResponseGenerated = 0x3898319e;  // NTXAD0414I
constexpr uint32_t kNotLoggedIn = 0x38cf025d;        // NTXWA0605E
constexpr uint32_t kServerError = 0x38cf042f;        // HTTP 500
constexpr uint32_t kZorbFailed = 0x38cf044b;         // NTXWA1099I

constexpr char kStatefulPrefix[] = "KS_STATEFUL_";
constexpr size_t kStatefulPrefixLength = sizeof(kStatefulPrefix) - 1;
constexpr char kUnauthenticated[] = "Unauthenticated";

// The identity headers the junction inserts itself; a client's header under any of these
// names, or their segmented forms, never reaches the back end.
constexpr const char* kIdentityHeaders[] = {
    "kq-ssl-jct", "kq-user", "kq-user-l", "kq-groups", "kq-creds", "kq-remote-address",
    "kq-remote-address-ipv6",
};

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// A header name in the form names are compared in: lower case (ASCII), "_" as "-".
char foldChar(char c) {
    return c == '_' ? '-' : c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The folded name in buffer when it fits, else in spill.
std::string_view foldName(std::string_view name, char* buffer, size_t size, std::string* spill) {
    char* out = buffer;
    if (name.size() > size) {
        spill->resize(name.size());
        out = spill->data();
    }
    for (size_t i = 0; i < name.size(); ++i) {
        out[i] = foldChar(name[i]);
    }
    return std::string_view(out, name.size());
}

// Whether the folded name is an identity name or one of its segment forms ("-N", "-segments").
bool isIdentityName(std::string_view folded) {
    if (folded.size() < 3 || folded.compare(0, 3, "kq-") != 0) {
        return false;
    }
    for (const char* base : kIdentityHeaders) {
        const std::string_view b(base);
        if (folded.compare(0, b.size(), b) != 0) {
            continue;
        }
        if (folded.size() == b.size()) {
            return true;
        }
        if (folded[b.size()] != '-' || folded.size() == b.size() + 1) {
            continue;
        }
        const std::string_view rest = folded.substr(b.size() + 1);
        if (rest == "segments" ||
            std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return true;
        }
    }
    return false;
}

// Whether a well-known header index is one of the identity headers (the well-known names hold
// no segment form, and '_' spellings of them land in these slots).
bool isIdentityIndex(uint32_t index) {
    switch (index) {
        case HTTP_HDR_KQ_CREDS:
        case HTTP_HDR_KQ_GROUPS:
        case HTTP_HDR_KQ_REMOTE_ADDRESS:
        case HTTP_HDR_KQ_SSL_JCT:
        case HTTP_HDR_KQ_USER:
        case HTTP_HDR_KQ_REMOTE_ADDRESS_IPV6:
        case HTTP_HDR_KQ_USER_L:
            return true;
        default:
            return false;
    }
}

// Whether the raw name, folded, equals the folded name (no copy: this runs for every client
// header against every [header-names] entry).
bool foldsTo(const char* raw, std::string_view folded) {
    size_t i = 0;
    for (; raw[i] != '\0' && i < folded.size(); ++i) {
        if (foldChar(raw[i]) != folded[i]) {
            return false;
        }
    }
    return raw[i] == '\0' && i == folded.size();
}

bool isHeaderNamesName(std::string_view folded) {
    for (const auto* e = vx_derived.header_names; e != nullptr && e->header != nullptr; ++e) {
        if (foldsTo(e->header, folded)) {
            return true;
        }
    }
    return false;
}

// A leading decimal integer (blanks and a sign allowed), 0 for a text without one; clamped to
// the 64-bit range.
int64_t leadingNumber(const char* text) {
    const char* p = or_empty(text);
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value > (INT64_MAX - 9) / 10) {
            value = INT64_MAX;
            continue;
        }
        value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

// "Basic " and the standard base64 of the text.
std::string basicHeader(const std::string& credentials) {
    char* coded = base64_encode(credentials.c_str());
    std::string header = "Basic ";
    header += or_empty(coded);
    if (coded != nullptr) {
        explicit_bzero(coded, std::strlen(coded));
        std::free(coded);
    }
    return header;
}

// Writes the bytes over before the memory goes.
void wipe(std::string* secret) {
    if (!secret->empty()) {
        explicit_bzero(secret->data(), secret->size());
    }
    secret->clear();
}

void putCookie(CookieSet& cookies, const char* name, const char* value) {
    Cookie* cookie = Cookie::make();
    if (cookie == nullptr) {
        return;
    }
    cookie->name = name;
    cookie->value = value;
    cookies.put(cookie, CookieSet::replaceByName, nullptr);
}

// Frees the user text on every way out of buildServerRequest.
struct FreeOnExit {
    char* text = nullptr;
    ~FreeOnExit() { std::free(text); }
};

}  // namespace

// ---- identity headers ----

void ThirdPartyJunction::removeForgeableHeaders(HTTPHeaderSet* headers) {
    // The configuration's list ends with an entry without a header (alone when the stanza is
    // empty).
    const bool headerNames =
        vx_derived.header_names != nullptr && vx_derived.header_names->header != nullptr;
    uint64_t doomedSlots = 0;
    std::vector<std::string> doomed;
    char buffer[128];
    std::string spill;
    if (!headerNames) {
        // Without [header-names] the well-known slots go by their bits; only the other
        // headers' names are looked at.
        constexpr uint64_t kIdentitySlots =
            uint64_t{1} << HTTP_HDR_KQ_CREDS | uint64_t{1} << HTTP_HDR_KQ_GROUPS |
            uint64_t{1} << HTTP_HDR_KQ_REMOTE_ADDRESS | uint64_t{1} << HTTP_HDR_KQ_SSL_JCT |
            uint64_t{1} << HTTP_HDR_KQ_USER | uint64_t{1} << HTTP_HDR_KQ_REMOTE_ADDRESS_IPV6 |
            uint64_t{1} << HTTP_HDR_KQ_USER_L;
        doomedSlots = headers->presentIndexes() & kIdentitySlots;
        headers->forEachOther([&](const ZUTF8String& name, const ZUTF8String&) -> uint32_t {
            const std::string_view folded = foldName(std::string_view(name.c_str(), name.length()),
                                                     buffer, sizeof buffer, &spill);
            if (isIdentityName(folded)) {
                doomed.emplace_back(name.c_str(), name.length());
            }
            return 0;
        });
        for (; doomedSlots != 0; doomedSlots &= doomedSlots - 1) {
            headers->remove(static_cast<uint32_t>(std::countr_zero(doomedSlots)));
        }
        for (const std::string& name : doomed) {
            headers->remove(name.c_str());
        }
        return;
    }
    HTTPHeaderSetIterator it(headers);
    while (it.moveNext() != 0) {
        const ZUTF8String& name = it.getHeaderName();
        const uint32_t index = it.getHeaderIndex();
        if (index != 0) {
            // The slot's name is already in the folded form.
            if (isIdentityIndex(index) ||
                (headerNames && isHeaderNamesName(std::string_view(name.c_str(), name.length())))) {
                doomedSlots |= uint64_t{1} << index;
            }
            continue;
        }
        const std::string_view folded =
            foldName(std::string_view(name.c_str(), name.length()), buffer, sizeof buffer, &spill);
        if (isIdentityName(folded) || (headerNames && isHeaderNamesName(folded))) {
            doomed.emplace_back(name.c_str(), name.length());
        }
    }
    for (; doomedSlots != 0; doomedSlots &= doomedSlots - 1) {
        headers->remove(static_cast<uint32_t>(std::countr_zero(doomedSlots)));
    }
    for (const std::string& name : doomed) {
        headers->remove(name.c_str());
    }
}

int ThirdPartyJunction::putIdentityHeader(const char* name, const char* value,
                                          HTTPHeaderSet* headers) {
    const char* text = or_empty(value);
    return putIdentityHeader(0, name, text, std::strlen(text), headers);
}

int ThirdPartyJunction::putIdentityHeader(uint32_t slot, const char* name, const char* value,
                                          size_t length, HTTPHeaderSet* headers) {
    const int32_t max = vx_cfg.junction_max_vexgard_header_size;
    const char* text = value != nullptr ? value : "";
    if (value == nullptr) {
        length = 0;
    }
    if (max <= 0) {
        if (slot != 0) {
            headers->put(slot, text, length);
        } else {
            const char* n = or_empty(name);
            headers->put(n, std::strlen(n), text, length);
        }
        return 1;
    }
    const std::string base = or_empty(name);
    {
        // The segmented forms of an earlier value go; their names are made on the stack.
        char form[64];
        if (base.size() + sizeof "-segments" <= sizeof form) {
            std::memcpy(form, base.data(), base.size());
            std::memcpy(form + base.size(), "-segments", sizeof "-segments");
            headers->remove(form);
            std::memcpy(form + base.size(), "-1", sizeof "-1");
            headers->remove(form);
        } else {
            headers->remove((base + "-segments").c_str());
            headers->remove((base + "-1").c_str());
        }
    }
    if (length < static_cast<size_t>(max)) {
        headers->put(base.c_str(), base.size(), text, length);
        return 1;
    }
    const size_t step = static_cast<size_t>(max);
    const size_t count = (length + step - 1) / step;
    for (size_t i = 0; i < count; ++i) {
        const size_t start = i * step;
        const size_t n = std::min(step, length - start);
        const std::string segment = base + "-" + std::to_string(i + 1);
        headers->put(segment.c_str(), segment.size(), text + start, n);
    }
    headers->put((base + "-segments").c_str(), static_cast<uint32_t>(count));
    return static_cast<int>(count);
}

uint32_t ThirdPartyJunction::checkMaxForwards(HTTPRequest* serverRequest,
                                              HTTPResponse* response) {
    const char* method = serverRequest->getMethod().c_str();
    // Most requests are not OPTIONS: told by the first letter before the comparison.
    if ((*method != 'O' && *method != 'o') || strcasecmp(method, "OPTIONS") != 0) {
        return 0;
    }
    HTTPHeaderSet& headers = serverRequest->getHeaders();
    const char* value = headers.get("max-forwards");
    if (value == nullptr) {
        return 0;
    }
    const int64_t forwards = leadingNumber(value);
    if (forwards < 1) {
        response->setStatusCode(200);
        response->setStatusMsg("OK");
        const std::string allow =
            jct_allow_value({"HEAD", "GET", "PUT", "DELETE", "TRACE", "OPTIONS"},
                            vx_derived.disabled_methods_remote);
        response->getHeaders().put(HTTP_HDR_ALLOW, allow.c_str());
        response->clearMessageBody();
        return kResponseGenerated;
    }
    headers.put("max-forwards", std::to_string(forwards - 1).c_str());
    return 0;
}

// ---- token cookie ----

uint32_t ThirdPartyJunction::getZorbToken(const char* user, char** token) {
    *token = nullptr;
    const bool cacheOn = vx_cfg.zorb_cache_zorb_cache_enabled != 0 && m_tokenCache != nullptr &&
                         m_tokenCacheMutex != nullptr;
    if (cacheOn) {
        std::lock_guard<std::mutex> lock(*m_tokenCacheMutex);
        const char* cached = nullptr;
        if (zorb_cache_get(m_tokenCache, user, &cached) && cached != nullptr) {
            *token = xstrdup(cached);
            return *token != nullptr ? 0 : kZorbFailed;
        }
    }
    // Twice the cache lifetime, in 32-bit arithmetic as the token layer takes it.
    const uint32_t lifetime =
        static_cast<uint32_t>(vx_cfg.zorb_cache_zorb_cache_entry_lifetime) * 2u;
    char* made = nullptr;
    int code = (m_flags & JCT_ZORBVERSION2) != 0
                   ? zorb_token_encode2(m_zorbKeys, user, lifetime, &made)
                   : zorb_token_encode(m_zorbKeys, user, lifetime, &made, nullptr);
    if (code != ZORB_OK || made == nullptr) {
        zorb_free(made);
        JCT_LOG(VRW_SVC_WARNING, TPJ_S_FUNCTION_FAILED, "%s%ld",
                "ThirdPartyJunction - getZorbToken", static_cast<long>(code));
        return kZorbFailed;
    }
    *token = xstrdup(made);
    zorb_free(made);
    if (*token == nullptr) {
        return kZorbFailed;
    }
    if (cacheOn) {
        std::lock_guard<std::mutex> lock(*m_tokenCacheMutex);
        zorb_cache_put(m_tokenCache, user, *token);
    }
    return 0;
}

// ---- client cookies ----

bool ThirdPartyJunction::unmangleCookieName(Cookie* cookie, const char* pathKey) const {
    const std::string name(cookie->name.c_str(), cookie->name.length());
    if (name.compare(0, 8, "VRWEBJCT") != 0 || name.size() < 9 || name[8] != '!') {
        return false;
    }
    const std::string& point = m_cookiePoint;
    if (name.compare(9, point.size(), point) != 0 || name.size() <= 9 + point.size() ||
        name[9 + point.size()] != '!') {
        return true;
    }
    size_t a = 9 + point.size() + 1;
    const size_t b = name.find('!', a);
    if (pathKey != nullptr && (m_flags & JCT_COOKIENAMEINCLUDEPATH) != 0 &&
        b != std::string::npos) {
        const std::string part = name.substr(a, b - a);
        if (std::strncmp(part.c_str(), pathKey, part.size()) != 0 ||
            std::strlen(pathKey) < part.size()) {
            return true;
        }
        if (part.compare(0, point.size(), point) == 0) {
            cookie->path.append(part.c_str() + point.size());
        } else {
            cookie->path.append(part.c_str());
        }
        a = b + 1;
    }
    cookie->name = name.c_str() + a;
    return false;
}

bool ThirdPartyJunction::filterRequestCookie(Cookie* cookie, const char* pathKey) const {
    if (!cookie->domain.isEmpty()) {
        cookie->domain.clear();
    }
    if ((m_flags & JCT_TRANSPARENTPATH) == 0 && !cookie->path.isEmpty()) {
        std::string path(cookie->path.c_str(), cookie->path.length());
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
            path = path.substr(1, path.size() - 2);
        }
        const std::string& point = m_encodedPoint;
        const bool skipCheck = vx_cfg.junction_fix_broken_cookie_path_check != 0 &&
                               path == "/" &&
                               ((m_flags & JCT_SCRIPTCOOKIE) != 0 ||
                                jmt_is_mapped_junction(point.c_str()));
        if (!skipCheck && path.compare(0, point.size(), point) != 0) {
            return true;
        }
        if (std::strncmp(cookie->name.c_str(), kStatefulPrefix, kStatefulPrefixLength) != 0) {
            path = path.size() >= point.size() ? path.substr(point.size()) : std::string();
        }
        cookie->path = path.c_str();
    }
    return unmangleCookieName(cookie, pathKey);
}

void ThirdPartyJunction::orderCookiesByPath(CookieSet* cookies) {
    struct Item {
        Cookie* cookie;
        size_t position;
    };
    std::vector<Item> items;
    {
        CookieSetIterator it(static_cast<const CookieSet*>(cookies));
        for (size_t i = 0; it.moveNext() != 0; ++i) {
            items.push_back({it.getCurrent(), i});
        }
    }
    std::vector<Item> sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Item& x, const Item& y) {
        int byName = std::strcmp(x.cookie->name.c_str(), y.cookie->name.c_str());
        if (byName != 0) {
            return byName < 0;
        }
        return std::strcmp(x.cookie->path.c_str(), y.cookie->path.c_str()) > 0;
    });
    for (size_t start = 0; start < sorted.size();) {
        size_t end = start + 1;
        while (end < sorted.size() &&
               std::strcmp(sorted[end].cookie->name.c_str(), sorted[start].cookie->name.c_str()) ==
                   0) {
            ++end;
        }
        // The run is in set order when its positions ascend.
        bool inOrder = true;
        for (size_t i = start + 1; i < end; ++i) {
            inOrder = inOrder && sorted[i - 1].position < sorted[i].position;
        }
        if (!inOrder) {
            for (size_t i = start; i < end; ++i) {
                cookies->removeSpecificCookie(sorted[i].cookie);
                cookies->put(sorted[i].cookie, CookieSet::appendAlways, nullptr);
            }
        }
        start = end;
    }
    CookieSetIterator it(cookies);
    while (it.moveNext() != 0) {
        it.getCurrent()->path.clear();
    }
}

// ---- the server request ----

uint32_t ThirdPartyJunction::buildServerRequest(h_s_t* context, HTTPRequest* request,
                                                HTTPRequest* serverRequest,
                                                JunctionServer** preferredServer,
                                                RequestInfo** statefulInfo,
                                                HTTPResponse* response) {
    auto* info = new RequestInfo;
    *statefulInfo = info;
    *preferredServer = nullptr;
    // The request's user name: in userRoom when it fits there, else in user's own copy.
    FreeOnExit user;
    char userRoom[256];
    const char* userName = nullptr;
    size_t userLength = 0;
    auto fail = [&](uint32_t status) {
        delete info;
        *statefulInfo = nullptr;
        return status;
    };

    uint32_t status = RemoteJunction::buildServerRequest(context, request, serverRequest,
                                                         preferredServer, statefulInfo, response);
    *statefulInfo = info;
    if (status != 0) {
        return fail(status);
    }
    HTTPHeaderSet& headers = serverRequest->getHeaders();
    status = 0;
    tagvalue_add_headers(context, this, &headers, &status);
    if (status != 0) {
        return fail(status);
    }

    // Nothing the client sent under a name the junction inserts goes on: the identity
    // headers in every spelling and segment form, and the [header-names] headers (also those
    // the junction has no value for).
    const uint32_t mode = m_flags & JCT_BASICAUTH;
    removeForgeableHeaders(&headers);
    if (mode != 1) {
        headers.remove(HTTP_HDR_AUTHORIZATION);
    }
    if (vx_derived.tcp_session_cookie_name2 != nullptr) {
        headers.remove(vx_derived.tcp_session_cookie_name2);
    }
    if (vx_derived.ssl_session_cookie_name2 != nullptr) {
        headers.remove(vx_derived.ssl_session_cookie_name2);
    }

    insertHeaderNamesHeaders(context, request, serverRequest);

    client_ident_t* ident = context != nullptr ? &context->client_ident : nullptr;
    if ((m_flags & JCT_CLIENTID) != 0 || mode == 4 || mode == 8) {
        uint32_t ignored = 0;
        userName = client_ident_get_user_into(ident, userRoom, sizeof userRoom, &user.text,
                                              &userLength, &ignored);
        // The request log line of this request writes the same name.
        if (ident != nullptr) {
            request_user_put(context, userName, userLength);
        }
    }

    status = checkMaxForwards(serverRequest, response);
    if (status == kResponseGenerated) {
        return status;
    }

    if ((m_flags & JCT_REMOTEADDRESS) != 0 && ident != nullptr) {
        char* ipv4 = nullptr;
        char* ipv6 = nullptr;
        client_ident_get_address(ident, &ipv4, &ipv6);
        if (ipv4 != nullptr) {
            putIdentityHeader("kq-remote-address", ipv4, &headers);
        }
        if (ipv6 != nullptr) {
            putIdentityHeader("kq-remote-address-ipv6", ipv6, &headers);
        }
        std::free(ipv4);
        std::free(ipv6);
    }

    portal_add_header(this, ident != nullptr ? &ident->creds : nullptr,
                      request->getUrl().getRawPath().c_str(), &headers);

    if ((m_flags & JCT_CLIENTID) != 0) {
        // A value that encodes as it stands goes in without a converted copy.
        auto putEncoded = [&](uint32_t slot, const char* name, const char* value) {
            const size_t length = value != nullptr ? std::strlen(value) : 0;
            if (encodesAsIs(value, length)) {
                putIdentityHeader(slot, name, value, length, &headers);
                return;
            }
            char* coded = encodeHeaderValue(value);
            if (coded != nullptr) {
                putIdentityHeader(slot, name, coded, std::strlen(coded), &headers);
                std::free(coded);
            }
        };
        const bool withUser = (m_flags & JCT_CLIENTID_USER) != 0;
        const bool withLongName = (m_flags & JCT_CLIENTID_LONGNAME) != 0;
        if (withUser || withLongName) {
            char* dn = nullptr;
            if (withLongName) {
                uint32_t ignored = 0;
                dn = client_ident_get_user_dn(ident, &ignored);
            }
            if (withUser) {
                if (withLongName) {
                    putEncoded(HTTP_HDR_KQ_USER_L, "kq-user-l",
                               dn != nullptr ? dn : kUnauthenticated);
                }
                if (userName != nullptr) {
                    // The name without trailing blanks.
                    size_t length = userLength;
                    while (length > 0 &&
                           std::isspace(static_cast<unsigned char>(userName[length - 1]))) {
                        --length;
                    }
                    if (encodesAsIs(userName, length)) {
                        putIdentityHeader(HTTP_HDR_KQ_USER, "kq-user", userName, length, &headers);
                    } else {
                        const std::string name(userName, length);
                        putEncoded(HTTP_HDR_KQ_USER, "kq-user", name.c_str());
                    }
                } else {
                    putEncoded(HTTP_HDR_KQ_USER, "kq-user", kUnauthenticated);
                }
            } else {
                putEncoded(HTTP_HDR_KQ_USER, "kq-user", dn != nullptr ? dn : kUnauthenticated);
            }
            std::free(dn);
        }
        if ((m_flags & JCT_CLIENTID_GROUPS) != 0) {
            uint32_t groupsStatus = 0;
            char* groups = client_ident_get_groups_string(ident, &groupsStatus);
            if (groupsStatus != 0) {
                std::free(groups);
                return fail(groupsStatus);
            }
            putEncoded(HTTP_HDR_KQ_GROUPS, "kq-groups",
                       groups != nullptr      ? groups
                       : userName != nullptr  ? ""
                                              : kUnauthenticated);
            std::free(groups);
        }
        if ((m_flags & JCT_CLIENTID_CREDS) != 0) {
            azn_buffer_t pac = nullptr;
            azn_status_t st = azn_creds_get_pac(ident != nullptr ? ident->creds
                                                                 : AZN_C_INVALID_HANDLE,
                                                nullptr, &pac);
            if (st != 0) {
                return fail(static_cast<uint32_t>(st));
            }
            std::string value = "Version=1, ";
            if (pac != nullptr && pac->value != nullptr) {
                value.append(static_cast<const char*>(pac->value), pac->length);
            }
            azn_release_buffer(&pac);
            if (vx_cfg.junction_max_vexgard_header_size > 0) {
                putIdentityHeader("kq-creds", value.c_str(), &headers);
            } else {
                headers.put(HTTP_HDR_KQ_CREDS, value.c_str(), value.size());
            }
        }
    }

    status = addAuthorization(context, userName, serverRequest);
    if (status != 0) {
        return fail(status);
    }

    if ((m_flags & JCT_NEXOJCTSSO) != 0 && m_nexoConfig.alwaysSendTokens != 0) {
        status = addFederatedToken(context, ident, serverRequest);
        if (status != 0) {
            return status;  // the record stays with the caller
        }
    }

    if ((m_flags & JCT_STATEFUL) != 0) {
        chooseStatefulServer(serverRequest, preferredServer, info);
    }

    if ((m_flags & JCT_ZORBKEYFILE) != 0) {
        const char* cookieName = getConfig().getString(JunctionConfig::JCT_ZORB_COOKIE_NAME);
        if (*cookieName == '\0') {
            cookieName = (m_flags & JCT_ZORBVERSION2) != 0 ? "ZorbToken2" : "ZorbToken";
        }
        // Only the junction's own token goes under that name, never one the client brought.
        serverRequest->getCookies().removeByName(cookieName);
        uint32_t ignored = 0;
        char* name = client_ident_get_user_dn(ident, &ignored);
        char* token = nullptr;
        if (name != nullptr && std::strcmp(name, "unauthenticated") != 0 &&
            getZorbToken(name, &token) == 0) {
            putCookie(serverRequest->getCookies(), cookieName, token);
        }
        std::free(token);
        std::free(name);
    }

    // The token cookies are the only ones the request gets before the session cookies'
    // clean-up.
    prepareSessionCookies(context, serverRequest,
                          (m_flags & JCT_ZORBKEYFILE) != 0 ||
                              ((m_flags & JCT_NEXOJCTSSO) != 0 &&
                               m_nexoConfig.alwaysSendTokens != 0));

    if (needsContentFilter() && serverRequest->getCookies().numEntries() > 0) {
        char* pathKey = nullptr;
        if ((m_flags & JCT_COOKIENAMEINCLUDEPATH) != 0) {
            pathKey = uri_encode_RCF2068_location(request->getUrl().getPath().c_str());
        }
        CookieSet& cookies = serverRequest->getCookies();
        CookieSetIterator it(&cookies);
        while (it.moveNext() != 0) {
            if (filterRequestCookie(it.getCurrent(), pathKey)) {
                it.removeDestroyCurrent();
            }
        }
        if ((m_flags & JCT_COOKIENAMEINCLUDEPATH) != 0) {
            orderCookiesByPath(&cookies);
        }
        std::free(pathKey);
    }

    const config_stanza_table& filtered = vx_cfg.filter_request_headers;
    for (uint32_t i = 0; filtered.entries != nullptr && i < filtered.count; ++i) {
        const config_stanza_entry& e = filtered.entries[i];
        if (e.name != nullptr && std::strcmp(e.name, "header") == 0 && e.value != nullptr &&
            *e.value != '\0') {
            headers.remove(e.value);
        }
    }
    return 0;
}

uint32_t ThirdPartyJunction::addAuthorization(h_s_t* context, const char* user,
                                              HTTPRequest* serverRequest) {
    HTTPHeaderSet& headers = serverRequest->getHeaders();
    const uint32_t mode = m_flags & JCT_BASICAUTH;
    if ((m_flags & JCT_KQSSL) != 0) {
        // The daemon's own password goes only over an encrypted connection.
        if (!sendsOverSSL(getJunctionType(), context)) {
            return 0;
        }
        std::string name = or_empty(vx_cfg.aznapi_configuration_ks_user_name);
        std::string password = or_empty(vx_cfg.aznapi_configuration_ks_user_pwd);
        std::string record = delegationRecord(name, password);
        wipe(&password);
        char* coded = mime64_encode(reinterpret_cast<const unsigned char*>(record.data()),
                                    static_cast<uint32_t>(record.size()));
        wipe(&record);
        std::string header = "ldappwd ";
        header += or_empty(coded);
        if (coded != nullptr) {
            explicit_bzero(coded, std::strlen(coded));
            std::free(coded);
        }
        headers.put(HTTP_HDR_AUTHORIZATION, header.c_str(), header.size());
        wipe(&header);
        headers.put(HTTP_HDR_KQ_SSL_JCT, "Delegate; Version=1");
        return 0;
    }
    if (mode == 4 || mode == 8) {
        std::string credentials;
        uint32_t status = supplyCredentials(mode, user, &credentials, m_vyqTarget.c_str());
        if (status != 0) {
            return status;
        }
        char* local = vrw_utf8_to_local(credentials.c_str(),
                                        static_cast<uint32_t>(credentials.size()));
        wipe(&credentials);
        if (local != nullptr) {
            credentials = local;
            explicit_bzero(local, std::strlen(local));
            std::free(local);
        }
        std::string header = basicHeader(credentials);
        wipe(&credentials);
        headers.put(HTTP_HDR_AUTHORIZATION, header.c_str(), header.size());
        wipe(&header);
        return 0;
    }
    const uint32_t type = getJunctionType();
    if ((type == JCT_TYPE_SSL || type == JCT_TYPE_SSLPROXY || type == JCT_TYPE_MUTUAL) &&
        (m_flags & JCT_MUTAUTHBA) != 0) {
        const size_t lf = m_mutualAuthData.find('\n');
        if (m_mutualAuthData.empty() || lf == std::string::npos) {
            return kServerError;
        }
        std::string credentials = m_mutualAuthData.substr(0, lf) + ":" +
                                  m_mutualAuthData.substr(lf + 1);
        std::string header = basicHeader(credentials);
        wipe(&credentials);
        headers.put(HTTP_HDR_AUTHORIZATION, header.c_str(), header.size());
        wipe(&header);
    }
    return 0;
}

void ThirdPartyJunction::chooseStatefulServer(HTTPRequest* serverRequest,
                                              JunctionServer** preferredServer,
                                              RequestInfo* info) {
    CookieSet& cookies = serverRequest->getCookies();
    std::string matched;
    {
        CookieSetIterator it(static_cast<const CookieSet*>(&cookies));
        while (it.moveNext() != 0) {
            const Cookie* c = it.getCurrent();
            if (std::strncmp(c->name.c_str(), kStatefulPrefix, kStatefulPrefixLength) != 0 ||
                c->value.isEmpty() || m_cookiePoint != c->value.c_str()) {
                continue;
            }
            const char* uuid = c->name.c_str() + kStatefulPrefixLength;
            JunctionServer* found = nullptr;
            for (auto* n = m_servers.head(); n != nullptr; n = n->next) {
                if (n->item != nullptr && std::strcmp(n->item->getUUIDText(), uuid) == 0) {
                    found = n->item;
                    break;
                }
            }
            if (found == nullptr) {
                continue;
            }
            *preferredServer = found;
            info->statefulMatched = 1;
            if (getConfig().getFlag(JunctionConfig::USE_NEW_STATEFUL_ON_ERROR)) {
                info->oldCookieName = c->name.c_str();
                info->oldCookieValue = c->value.c_str();
            }
            matched = c->name.c_str();
            break;
        }
    }
    if (!matched.empty()) {
        cookies.removeByName(matched.c_str());
    }
}

size_t ThirdPartyJunction::droppedClientCookies(const char* names[kMaxDroppedCookies]) const {
    names[0] = vx_derived.ssl_session_cookie_name2;
    names[1] = vx_derived.tcp_session_cookie_name2;
    if ((m_flags & JCT_SESSIONCOOKIE) != 0) {
        return 2;
    }
    names[2] = vx_cfg.session_ssl_session_cookie_name;
    names[3] = vx_cfg.session_tcp_session_cookie_name;
    names[4] = vx_cfg.session_temp_session_cookie_name;
    names[5] = "KS-ID";
    return 6;
}

void ThirdPartyJunction::prepareSessionCookies(h_s_t* context, HTTPRequest* serverRequest,
                                               bool addedCookies) {
    CookieSet& cookies = serverRequest->getCookies();
    const char* ssl = vx_cfg.session_ssl_session_cookie_name;
    const char* tcp = vx_cfg.session_tcp_session_cookie_name;
    const bool sessionCookie = (m_flags & JCT_SESSIONCOOKIE) != 0;
    // The client's cookies of these names were left out of the copy (the steps since read
    // none of them); a cookie the request got since under one of them goes here. One walk of
    // the cookies for all the names.
    if (addedCookies && cookies.numEntries() > 0) {
        const char* doomed[kMaxDroppedCookies];
        const size_t names = droppedClientCookies(doomed);
        CookieSetIterator it(&cookies);
        while (it.moveNext() != 0) {
            const char* cookieName = it.getCurrent()->name.c_str();
            for (size_t i = 0; i < names; ++i) {
                if (doomed[i] != nullptr && *doomed[i] != '\0' &&
                    std::strcmp(cookieName, doomed[i]) == 0) {
                    it.removeDestroyCurrent();
                    break;
                }
            }
        }
    }
    if (!sessionCookie) {
        return;
    }
    const char* constantKey =
        context != nullptr && vx_cfg.session_send_constant_sess != 0
            ? context->constant_session_text
            : nullptr;
    if (constantKey == nullptr || *constantKey == '\0') {
        return;
    }
    const char* present = nullptr;
    if (ssl != nullptr && *ssl != '\0' && cookies.getByName(ssl) != nullptr) {
        present = ssl;
    } else if (tcp != nullptr && *tcp != '\0' && cookies.getByName(tcp) != nullptr) {
        present = tcp;
    }
    if (present != nullptr) {
        putCookie(cookies, (std::string(present) + "_2").c_str(), constantKey);
    }
}

bool ThirdPartyJunction::sendsOverSSL(uint32_t type, const h_s_t* context) {
    if (type == JCT_TYPE_SSL || type == JCT_TYPE_SSLPROXY) {
        return true;
    }
    // A mutual junction speaks SSL to its back end for an HTTPS client.
    return type == JCT_TYPE_MUTUAL && context != nullptr &&
           context->client_ident.type == CLIENT_IDENT_HTTPS;
}

std::string ThirdPartyJunction::delegationRecord(const std::string& user,
                                                 const std::string& password) {
    std::string record;
    auto add = [&record](const std::string& text) {
        const size_t n = std::min<size_t>(text.size(), 0xffff);
        record.push_back(static_cast<char>(n & 0xff));
        record.push_back(static_cast<char>((n >> 8) & 0xff));
        record.append(text.data(), n);
    };
    add(user);
    add(password);
    return record;
}

uint32_t ThirdPartyJunction::supplyCredentials(uint32_t mode, const char* user,
                                               std::string* credentials, const char* resource) {
    credentials->clear();
    if (mode != 4 && mode != 8) {
        return TPJ_S_SSO_UNSUPPORTED;
    }
    std::string name;
    if (user != nullptr) {
        name = user;
    } else if (vx_cfg.server_allow_unauth_ba_supply != 0) {
        name = "unauthenticated";
    } else {
        return kNotLoggedIn;
    }
    char* userName = nullptr;
    char* password = nullptr;
    uint32_t status = sso_service_get_resource_cred(name.c_str(), or_empty(resource),
                                                    mode == 4 ? 1 : 2, &userName, &password);
    if (status == 0) {
        const char* secret = or_empty(password);
        credentials->reserve(std::strlen(or_empty(userName)) + 1 + std::strlen(secret));
        *credentials += or_empty(userName);
        *credentials += ':';
        *credentials += secret;
    }
    std::free(userName);
    sso_service_free_secret(password);
    return status;
}
