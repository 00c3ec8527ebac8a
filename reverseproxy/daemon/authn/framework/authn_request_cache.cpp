/*
 * Holds a request in the session entry across a login and later writes it over the request that
 * comes back. cacheRequest leaves the entry either with a copy and its body or with an error
 * status for later. handleReqCaching calls restoreCachedRequest while it still holds the entry,
 * then releases the entry if the request was replaced or answered. An in-progress mark of 0 ends
 * the restore at once, so cacheRequest sets it before anything that can fail.
 */
#include "reverseproxy/daemon/authn/framework/authn_request_cache.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/authn/framework/authn_trace.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

// Headers that would turn the replay into a partial or empty answer.
constexpr const char* kConditionalHeaders[] = {"if-modified-since", "if-unmodified-since",
                                               "if-match",          "if-none-match",
                                               "if-range",          "range"};

// Zero and negative limits become 0. Cast directly, -1 would turn into a huge unsigned number and
// lift the limit.
uint64_t setting(int32_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// What the answer to a replay follows of the request that triggered it, not of the one kept
// before the login: the codings, types, languages and charsets the client accepts now, and the
// HTTP version and the connection's own headers, which decide the answer's framing.
constexpr const char* kAnsweredRequestHeaders[] = {
    "accept", "accept-encoding", "accept-language", "accept-charset",
    "te",     "connection",      "keep-alive",      "proxy-connection"};

// The values are owned strings because copyFrom overwrites the request they come from. An empty
// optional means the header was absent, and putBack then removes the header that the kept request
// brought along.
struct answered_request_terms {
    std::string version;
    std::optional<std::string> headers[std::size(kAnsweredRequestHeaders)];

    explicit answered_request_terms(const HTTPRequest* request)
        : version(request->getHTTPVersion().c_str()) {
        for (size_t i = 0; i < std::size(kAnsweredRequestHeaders); ++i) {
            if (const char* v = request->getHeaders().get(kAnsweredRequestHeaders[i])) {
                headers[i] = v;
            }
        }
    }
    void putBack(HTTPRequest* request) const {
        request->setHTTPVersion(version.c_str(), version.size());
        for (size_t i = 0; i < std::size(kAnsweredRequestHeaders); ++i) {
            if (headers[i].has_value()) {
                request->getHeaders().put(kAnsweredRequestHeaders[i], headers[i]->c_str());
            } else {
                request->getHeaders().remove(kAnsweredRequestHeaders[i]);
            }
        }
    }
};

// The current request's session cookies replace those of the cached request.
void carry_session_cookies(HTTPRequest* from, HTTPRequest* to) {
    const char* names[] = {vx_cfg.session_tcp_session_cookie_name,
                           vx_cfg.session_ssl_session_cookie_name, "KS-ID", "KS-ECC"};
    for (const char* name : names) {
        if (name == nullptr || *name == '\0') {
            continue;
        }
        Cookie* current = from->getCookies().getByName(name);
        if (current == nullptr) {
            continue;
        }
        // The cached request gets its own Cookie object, so the two requests share none. If none
        // can be made, the cookie already in the cached request stays.
        Cookie* copy = Cookie::make();
        if (copy == nullptr) {
            continue;
        }
        copy->copyFrom(current);
        to->getCookies().put(copy, CookieSet::replaceByName, nullptr);
    }
}

}  // namespace

// The entry's reprocessing mark is separate and is left alone here; handleReqCaching clears it.
void clearReqCache(VXCredsCacheEntry* entry) {
    entry->setReqCacheInProgress(0);
    entry->setReqCacheStatus(0);
    entry->setReqCacheRequestNoCopy(nullptr);
    entry->setReqCacheBodyNoCopy(nullptr);
    entry->setAdiUrl(nullptr);
}

void cacheRequest(h_s_t*, VXCredsCacheEntry* entry, HTTPRequest* request, int withAdiUrl) {
    if (vx_cfg.server_disable_req_caching != 0 || entry == nullptr || request == nullptr) {
        return;
    }
    clearReqCache(entry);
    // Set before the body is read, so that a failure below is still reported when the browser
    // comes back.
    entry->setReqCacheInProgress(1);
    uint64_t size = request->getSize();
    if (withAdiUrl != 0) {
        const char* url = request->getUrl().getURI().c_str();
        entry->setAdiUrl(url);
        // The stored URL counts towards the limit with its terminating zero: a size of 900 and a
        // URL of 20 characters give 921.
        size += std::strlen(url) + 1;
    }
    const char* data = nullptr;
    uint64_t length = 0;
    bool complete = false;
    uint32_t st = request->getRealMessageBody().peekBody(&data, &length, &complete);
    if (st != 0) {
        entry->setReqCacheStatus(st);
        return;
    }
    // The first limit covers request, URL and body together, the second the body alone, and a
    // value equal to its limit passes. With a total limit of 1000, a size of 921 leaves room for
    // 79 body bytes. A body that has not fully arrived gets the same status as one that is too
    // large.
    if (!complete || size + length > setting(vx_cfg.server_request_max_cache) ||
        length > setting(vx_cfg.server_request_body_max_read)) {
        VRWTRACE(g_vx_authn_trace, 8, "CII request of %llu body bytes not cached\n",
                 static_cast<unsigned long long>(length));
        entry->setReqCacheStatus(static_cast<uint32_t>(VX_REQ_CACHE_TOO_LARGE));
        return;
    }
    auto* copy = new HTTPRequest;
    copy->copyFrom(request, vx_cfg.server_reuse_cached_cookies != 0
                                ? HTTPMessage::copyCookiesNoBody
                                : HTTPMessage::copyNoCookies);
    for (const char* name : kConditionalHeaders) {
        copy->getHeaders().remove(name);
    }
    char* bytes = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (length > 0) {
        std::memcpy(bytes, data, static_cast<size_t>(length));
    }
    // The extra byte holds a terminator that is not part of the length given to the stream; an
    // empty body still gets a one-byte buffer.
    bytes[length] = '\0';
    entry->setReqCacheRequestNoCopy(copy);
    entry->setReqCacheBodyNoCopy(new BufferInStream(bytes, length, true));
}

int restoreCachedRequest(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         ClientConnection* routing, VXCredsCacheEntry* entry, VXCacheKey*,
                         uint32_t* replay) {
    *replay = 0;
    // Nothing is pending, and returning 1 lets the caller drop the reprocessing mark.
    if (entry->getReqCacheInProgress() == 0) {
        return 1;
    }
    const std::string user =
        entry->getLoginUserName() != nullptr ? entry->getLoginUserName() : "";
    if (entry->hasReqCacheRequest() == 0 && entry->getReqCacheStatus() == 0) {
        // Nothing was kept (the login came straight to the form): the login-success page.
        if (entry->hasAdiUrl() == 0) {
            send_login_success_page(context, request, response, routing, user.c_str());
        }
        clearReqCache(entry);
        return 1;
    }
    if (entry->hasAdiUrl() != 0) {
        ZUTF8String adi;
        entry->getAdiUrl(adi);
        // A mismatch here keeps the cached state for a later request, whereas in the branch below
        // a mismatch discards it.
        if (std::strcmp(adi.c_str(), request->getUrl().getURI().c_str()) != 0) {
            return 0;  // kept for the awaited request
        }
    } else if (!cached_request_matches_uri(context, request, entry)) {
        clearReqCache(entry);
        return 1;
    }
    // Answers with the error noted by cacheRequest. This follows the URL checks, so a request for
    // another URL does not use it up.
    if (entry->getReqCacheStatus() != 0) {
        http_error(context, request, response, entry->getReqCacheStatus());
        clearReqCache(entry);
        return 1;
    }
    *replay = 1;
    // What the context gathered from the incoming request is dropped, since it would not describe
    // the request put in its place.
    client_ident_cleanup(&context->client_ident);
    context->user_agent = nullptr;
    context->adi_redirect_url = nullptr;
    context->management_request = 0;
    context->eai_trigger = 0;
    delete context->virtual_host;
    context->virtual_host = nullptr;
    HTTPRequest* cached = entry->getReqCacheRequest();
    // Must come before copyFrom, which replaces the values being saved.
    const answered_request_terms answered(request);
    if (vx_cfg.server_reuse_cached_cookies == 0) {
        request->copyFrom(cached, HTTPMessage::copyKeepCookies);
    } else {
        // The kept cookies date from before the login. Without this step they would bring back the
        // old session cookies in place of the ones the browser sends now.
        carry_session_cookies(request, cached);
        request->copyFrom(cached, HTTPMessage::copyCookiesNoBody);
    }
    answered.putBack(request);
    const uint64_t length = entry->getReqCacheBodyLen();
    // The length is taken from the stored body, before that body leaves the entry. A chunked
    // message carries its own framing and gets no content-length.
    if (!request->isChunked()) {
        request->getHeaders().put(HTTPHeaderSet::getHeaderIndex("content-length"),
                                  static_cast<uint32_t>(length));
    }
    // The body is taken out of the entry first, because clearReqCache then sets the entry's body
    // to null.
    request->setMessageBody(entry->takeReqCacheBody(), 1);
    clearReqCache(entry);
    return 1;
}

void handleReqCaching(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                      ClientConnection* routing, VXCredsCacheEntry** entry, VXCacheKey** key,
                      azn_creds_h_t* creds, int* continueFlag, uint32_t* replay) {
    if (vx_cfg.server_disable_req_caching != 0) {
        VRWTRACE(g_vx_authn_trace, 8, "CII Request caching disabled.\n");
        *continueFlag = 1;
        *replay = 0;
        (*entry)->setIsReprocessing(0);
        return;
    }
    // On 0 the mark stays, so the next request in this session is checked again.
    if (restoreCachedRequest(context, request, response, routing, *entry, *key, replay) == 1) {
        (*entry)->setIsReprocessing(0);
    }
    // A status code of 0 means that no page or error was written, so the request can go on with
    // its entry and key still held.
    if (response->getStatusCode() == 0 && *replay != 1) {
        *continueFlag = 1;
        return;
    }
    VRWTRACE(g_vx_authn_trace, 8, "CII Process cached request.\n");
    azn_creds_delete(creds);
    authn_cache_free_key(key);
    VXCacheKey* newKey = nullptr;
    unsigned long st = 0;
    // From here on the entry belongs to the cache again, so all use of it must come earlier. The
    // caller's pointer is nulled, and a key handed back by the unlock is sent to the browser as
    // its session cookie.
    authn_cache_unlock_entry(*entry, &newKey, &st);
    *entry = nullptr;
    if (newKey != nullptr) {
        set_session_cookie_from_key(context, newKey);
        authn_cache_free_key(&newKey);
    }
    if (st != 0) {
        http_error(context, request, response, static_cast<uint32_t>(st));
    }
    *continueFlag = 0;
}
