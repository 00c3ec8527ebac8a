/*
 * Copies cacheable responses into the object cache while they pass to the client.
 * cache_filter_init allocates one cache_state and registers three callbacks that share it;
 * cache_filter_set_key has to supply the key before the response head arrives, as cache_header
 * stores nothing without one. cache_header works out from the head whether and for how long the
 * response may be kept and reserves an object, cache_data passes on the blocks and appends them to
 * that object, and cache_close completes or abandons the object and frees the state.
 */
#include "reverseproxy/daemon/http/filters/modules/doccache/cache_filter.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/lnsplit.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/wand_cache.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/urls/http_date.h"
#include "reverseproxy/daemon/http/urls/url_trace.h"
#include "webruntime/webcore/rte_log.h"

namespace {

// Ceiling in seconds, one day, for a lifetime guessed from last-modified.
constexpr uint32_t kMaxHeuristic = 86400;

struct cache_state {
    bool has_key = false;
    std::string url_key;
    uint32_t flags = 0;
    bool gave_up = false;
    bool has_length = false;
    uint64_t content_length = 0;
    uint64_t seen = 0;
    int64_t request_time = 0;
    // Not null while a reservation is open. It must not be used once completed or abandoned, so
    // cache_data clears the pointer after abandoning.
    objcache_object* object = nullptr;
    bool served_from_cache = false;
    // A pointer because the flag is read when the head arrives, not when the filter is set up.
    int* compressed = nullptr;
};

// A header date; false when present and no date.
bool header_date(const HTTPHeaderSet& h, const char* name, bool* present, int64_t* value) {
    const char* v = h.get(name);
    *present = v != nullptr;
    if (v == nullptr) {
        return true;
    }
    return parse_http_date(v, nullptr, value);
}

// A detail line of the HTTP trace (level 9), "cache_filter_handle_hdr [<URL key>]: " and the
// reason; nothing is formatted while the level is lower.
void trace_reason(const cache_state* s, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void trace_reason(const cache_state* s, const char* format, ...) {
    if (vrw_svc_debug_level(VRW_SVC_WWA, vxurl::kHttpTraceSub) < 9) {
        return;
    }
    char reason[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(reason, sizeof reason, format, ap);
    va_end(ap);
    char line[512];
    snprintf(line, sizeof line, "cache_filter_handle_hdr [%.200s]: %s", s->url_key.c_str(), reason);
    vrw_svc_debug(VRW_SVC_WWA, __FILE__, __LINE__, vxurl::kHttpTraceSub, 9, line);
}

int give_up(cache_state* s) {
    s->gave_up = true;
    return 1;
}

int cache_header(void* ctx, HTTPMessage* message, uint32_t* status) {
    auto* s = static_cast<cache_state*>(ctx);
    auto* response = static_cast<HTTPResponse*>(message);
    if (!s->has_key) {
        return 1;
    }
    bool compressedNow = s->compressed != nullptr && *s->compressed != 0;
    // A cached response is already stored in this form, unless compression has changed it on the
    // way out; that makes a new variant worth storing.
    if (s->served_from_cache && !compressedNow) {
        return 1;
    }
    if (response->getStatusCode() != 200) {
        trace_reason(s, "not caching because of status %u",
                     static_cast<unsigned>(response->getStatusCode()));
        return give_up(s);
    }
    int64_t responseTime = std::time(nullptr);
    const HTTPHeaderSet& h = response->getHeaders();
    const char* contentType = h.get(HTTP_HDR_CONTENT_TYPE);
    if (contentType == nullptr || *contentType == '\0') {
        trace_reason(s, "not caching because of no content-type");
        return give_up(s);
    }
    // Cuts parameters and trailing blanks: "text/html ; charset=utf-8" is looked up as
    // "text/html".
    std::string type(contentType, std::strcspn(contentType, ";"));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
        type.pop_back();
    }
    bool cached = false;
    uint32_t defaultAge = 0;
    uint32_t st = objcache_type_info(type.c_str(), &cached, &defaultAge);
    if (st != 0) {
        *status = st;
        return give_up(s);
    }
    if (!cached) {
        trace_reason(s, "not caching because no cache takes %s", type.c_str());
        return give_up(s);
    }
    if (const char* length = h.get(HTTP_HDR_CONTENT_LENGTH)) {
        uint64_t n = 0;
        if (!http_parse_content_length(length, std::strlen(length), &n)) {
            *status = CACHE_S_BAD_LENGTH;
            return give_up(s);
        }
        s->has_length = true;
        s->content_length = n;
    }
    cache_response_directives d;
    st = cache_read_response_directives(h, &d);
    // Looked at before st, so a directive that forbids caching is a plain refusal and sets no
    // error status.
    if (d.give_up != nullptr) {
        trace_reason(s, "not caching because of %s", d.give_up);
        return give_up(s);
    }
    if (st != 0) {
        *status = st;
        return give_up(s);
    }
    bool hasDate = false;
    bool hasModified = false;
    bool hasExpires = false;
    int64_t date = 0;
    int64_t modified = 0;
    int64_t expires = 0;
    if (!header_date(h, "date", &hasDate, &date) ||
        !header_date(h, "last-modified", &hasModified, &modified)) {
        *status = CACHE_S_BAD_HEADER;
        return give_up(s);
    }
    // An expires that is no date is already past.
    if (!header_date(h, "expires", &hasExpires, &expires)) {
        expires = 0;
    }
    int32_t ageHeader = 0;
    if (const char* age = h.get("age")) {
        if (!lnsplit_number(age, &ageHeader)) {
            *status = CACHE_S_BAD_HEADER;
            return give_up(s);
        }
    }
    // The compression's own "Vary: Accept-Encoding" names no variant the cache does not know:
    // it keeps one copy per content encoding already.
    const char* vary = h.get(HTTP_HDR_VARY);
    bool ownVary = compressedNow && vary != nullptr && strcasecmp(vary, "Accept-Encoding") == 0;
    for (const char* name : {"transfer-encoding", "content-range", "vary"}) {
        if (h.get(name) != nullptr && !(ownVary && name[0] == 'v')) {
            trace_reason(s, "not caching because of %s header", name);
            return give_up(s);
        }
    }
    if (!hasDate) {
        // Without a date the arrival time stands in, which makes the apparent age 0.
        date = responseTime;
    }
    if (hasExpires && expires < date) {
        trace_reason(s, "not caching because response has expired.");
        return give_up(s);
    }
    // A response made for one user is shared only when it says public (or its policy did,
    // in which case the request side set no marker); an expires date alone does not.
    if ((s->flags & CACHE_FLAG_AUTHENTICATED) != 0 && !d.is_public) {
        trace_reason(s, "not caching because the response is for one user and not public");
        return give_up(s);
    }
    // The current age is the time since the filter was set up plus the larger of apparent age and
    // age header. Set up at 1000, received at 1003, dated 993, age 4: 3 + 10 = 13 seconds.
    int64_t apparent = responseTime - date > 0 ? responseTime - date : 0;
    int64_t currentAge = (responseTime - s->request_time) +
                         (apparent > ageHeader ? apparent : static_cast<int64_t>(ageHeader));
    // The first source present wins: s-maxage, max-age, expires, a tenth of the time since
    // last-modified, then the type's default. A page modified five days before its date gets
    // 432000 / 10 = 43200 seconds; at thirty days 259200 is cut to 86400.
    int64_t lifetime = 0;
    if (d.s_maxage >= 0) {
        lifetime = d.s_maxage;
    } else if (d.max_age >= 0) {
        lifetime = d.max_age;
    } else if (hasExpires) {
        lifetime = expires - date > 0 ? expires - date : 0;
    } else if (hasModified) {
        lifetime = (date - modified) / 10;
        lifetime = lifetime < 0 ? 0 : (lifetime > kMaxHeuristic ? kMaxHeuristic : lifetime);
    } else {
        lifetime = defaultAge;
    }
    // Equality counts as expired, so an age of 13 needs a lifetime of at least 14.
    if (currentAge >= lifetime) {
        trace_reason(s, "not caching because response has expired.");
        return give_up(s);
    }
    // Changes are made to a copy, since the original still goes to the client. The copy belongs to
    // this function until the reservation succeeds; the failing paths delete it.
    auto* head = new HTTPResponse;
    head->copyFrom(response, HTTPMessage::copyNoCookies);
    // Hop-by-hop headers, the age (set again when served) and cookies meant for one client.
    for (const char* name : {"connection", "keep-alive", "trailer", "age", "upgrade",
                             "set-cookie", "set-cookie2"}) {
        head->getHeaders().remove(name);
    }
    uint64_t expected = s->has_length ? s->content_length : 0;
    // The store takes the size as 32 bits, so the cast below would cut off a larger length.
    if (expected > UINT32_MAX) {
        delete head;
        return give_up(s);
    }
    int64_t now = std::time(nullptr);
    // The expiry leaves out the age already used up: lifetime 600 and age 13 expire in 587
    // seconds. The full lifetime is passed as well, so that a later lookup can compute the age
    // from the two.
    st = objcache_reserve(type.c_str(), s->url_key.c_str(), now + (lifetime - currentAge),
                          static_cast<uint32_t>(lifetime), head, static_cast<uint32_t>(expected),
                          now, &s->object);
    if (st != 0) {
        trace_reason(s, "not caching because the store refused it (0x%08x)", st);
        delete head;
        s->object = nullptr;
        return give_up(s);
    }
    return 0;
}

int cache_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
               uint64_t* consumed, uint32_t* status) {
    auto* s = static_cast<cache_state*>(ctx);
    *consumed = length;
    // The client is served first. If that write fails, gave_up makes cache_close abandon the
    // partial copy.
    filter_pipe_write(next, data, length, status);
    if (*status != 0) {
        s->gave_up = true;
        return 1;
    }
    if (length == 0 || s->object == nullptr) {
        return 0;
    }
    // Counted in 64 bits so that a body past the 32-bit limit is recognised instead of wrapping
    // round.
    s->seen += length;
    uint32_t st = s->seen > UINT32_MAX
                      ? static_cast<uint32_t>(OBJCACHE_S_TOO_BIG)
                      : objcache_append(s->object, data, static_cast<uint32_t>(length),
                                        std::time(nullptr));
    if (st != 0) {
        objcache_abandon(s->object);
        // Cleared so that cache_close does not abandon the object a second time.
        s->object = nullptr;
        s->gave_up = true;
        // Only a store problem: the client response goes on.
        if (st != OBJCACHE_S_TOO_BIG && st != OBJCACHE_S_NOT_CACHED_TYPE) {
            *status = st;
        }
        return 1;
    }
    return 0;
}

void cache_close(common_filter* record, uint8_t abort, uint32_t*) {
    auto* s = static_cast<cache_state*>(record->filter_ctx);
    if (s->object != nullptr) {
        // A body shorter or longer than its content-length is no copy of the page.
        bool whole = !s->has_length || s->seen == s->content_length;
        // Completes only a copy that nothing interrupted. For a body without a content-length,
        // abort and gave_up are the only signs that it was cut short.
        if (s->gave_up || abort != 0 || !whole) {
            objcache_abandon(s->object);
        } else {
            objcache_complete(s->object);
        }
    }
    // The state ends here; no callback or cache_filter_set_key call may use it afterwards.
    delete s;
}

}  // namespace

void cache_filter_init(filter_pipe* element, filter_pipe* next, bool servedFromCache,
                       int* compressed, uint32_t* status) {
    auto* s = new cache_state;
    // Start of the time that cache_header adds to the response's age.
    s->request_time = std::time(nullptr);
    s->served_from_cache = servedFromCache;
    s->compressed = compressed;
    common_filter_add(element, next, cache_header, cache_data, cache_close, s);
    *status = 0;
}

void cache_filter_set_key(void* state, const char* key, uint32_t flags) {
    auto* s = static_cast<cache_state*>(state);
    // With either missing nothing changes; a filter that never got a key stores nothing.
    if (s == nullptr || key == nullptr) {
        return;
    }
    s->has_key = true;
    s->url_key = key;
    s->flags = flags;
}
