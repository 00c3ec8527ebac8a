/*
 * Looks up a request in the object cache and either answers it from there or settles whether its
 * response may be stored. cachecheck_handle_request builds a key with cachecheck_url_key; a hit
 * fills the response and marks the connection as served from the cache, while a miss leaves the
 * key on the connection for storing or marks it not cacheable. PUT, POST and DELETE drop the
 * stored variants of their key. A lookup that finds an object, even an expired one, brings a
 * reference that has to be released once.
 */
#include "reverseproxy/daemon/http/filters/modules/doccache/cachecheck.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/cache_filter.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/lnsplit.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/wand_cache.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/urls/http_date.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/threads/thread_object.h"

namespace {

// The body of a response served from the cache: the object's buffer, read in place, with one
// reference on the object that the destructor releases.
class ObjCacheBufferInStream : public BufferInStream {
  public:
    // Takes over the caller's reference without adding one, so the caller must not release the
    // object after this.
    ObjCacheBufferInStream(objcache_object* object, const char* data, uint32_t length)
        : BufferInStream(data, length, false), m_object(object) {}
    ~ObjCacheBufferInStream() override { objcache_release(m_object); }

  private:
    objcache_object* m_object;
};

// Whether the method is name (upper case), ASCII case ignored.
bool method_is(const char* method, const char* name) {
    // A method that ends early differs at its null character, so the loop does not read past it;
    // the last line rejects longer ones such as GETX.
    for (; *name != '\0'; ++method, ++name) {
        const char c = *method >= 'a' && *method <= 'z' ? static_cast<char>(*method - 32) : *method;
        if (c != *name) {
            return false;
        }
    }
    return *method == '\0';
}

// The key being looked up: a buffer of the thread's, so that a request makes its key without
// allocating. Not inlined: a caller keeps its address, where an inlined thread_local would be
// looked up again after every call.
[[gnu::noinline]] std::string* thread_key() {
    // Holds one key at a time: the next use on the same thread overwrites it.
    thread_local std::string key KS_STARTUP_TLS;
    return &key;
}

// Removes the key's stored content encodings one by one. An expired object also comes back with a
// reference, so both results are removed and released.
void drop_all_variants(const std::string& key, int64_t now) {
    std::vector<std::string> encodings;
    objcache_variants(key.c_str(), &encodings);
    for (const std::string& e : encodings) {
        objcache_hit hit;
        uint32_t st = objcache_lookup(key.c_str(), e.c_str(), false, nullptr, now, &hit);
        if (st == 0 || st == OBJCACHE_S_EXPIRED) {
            objcache_remove(hit.object);
            objcache_release(hit.object);
        }
    }
}

// A header of a decimal number, by index or (with a name) by name.
void put_number(HTTPResponse* response, uint32_t index, const char* name, uint64_t value) {
    // The largest 64-bit value has 20 digits. to_chars writes no terminating null, so the length
    // is passed along.
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    const auto n = static_cast<size_t>(end - text);
    if (name != nullptr) {
        response->getHeaders().put(name, std::strlen(name), text, n);
    } else {
        response->getHeaders().put(index, text, n);
    }
}

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']' || c == '_';
}

}  // namespace

// Interface type 1 with "/a.html" and host "Host:80" gives "/HTTP/a.html @host:80". On false the
// key is half built and must not be used.
bool cachecheck_url_key(Junction* junction, const char* objectName, const char* host,
                        int interfaceType, std::string* key) {
    const char* name = objectName != nullptr ? objectName : "";
    if (junction != nullptr && junction->isVirtualHost()) {
        // The object space prefix is replaced by the junction point: with a 10-character prefix, a
        // 16-character name adds its last 6.
        const size_t skip = junction->getObjectSpaceName().size();
        const size_t length = std::strlen(name);
        key->assign(junction->getPoint());
        if (skip < length) {
            key->append(name + skip, length - skip);
        }
    } else {
        key->assign(interfaceType == 1 ? "/HTTP" : "/HTTPS");
        key->append(name);
    }
    // The host last, after " @": host names hold neither a blank nor '@', so no object name
    // and host can make the key of another pair.
    key->append(" @");
    // A missing host is not an error and leaves the key ending in " @".
    for (const char* p = host != nullptr ? host : ""; *p != '\0'; ++p) {
        char c = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p + 32) : *p;
        if (!host_char(c)) {
            return false;
        }
        key->push_back(c);
    }
    return true;
}

void cachecheck_handle_request(Junction* junction, void* info, HTTPRequest* request,
                               const char* objectName, ClientConnection* connection,
                               HTTPResponse* response, uint32_t popFlags, int interfaceType,
                               uint32_t* status) {
    *status = 0;
    if (!connection->isCacheable()) {
        return;
    }
    auto* resource = static_cast<ResourceInfo*>(info);
    if (request->getUrl().getHasQuery() || (resource != nullptr && resource->getRedirect())) {
        connection->setCacheable(false);
        return;
    }
    // This path sets no cache key and does no lookup, but leaves the connection's cacheable mark
    // as it was.
    if ((popFlags & POP_CACHE_NO_CACHE) != 0) {
        return;
    }
    const HTTPHeaderSet& headers = request->getHeaders();
    std::string& key = *thread_key();
    if (!cachecheck_url_key(junction, objectName, headers.get(HTTP_HDR_HOST), interfaceType,
                            &key)) {
        connection->setCacheable(false);
        return;
    }
    int64_t now = std::time(nullptr);
    const char* method = request->getMethod().c_str();
    // These methods can change the object, so stored copies go at once, whatever the outcome of
    // the request.
    if (method_is(method, "PUT") || method_is(method, "POST") || method_is(method, "DELETE")) {
        drop_all_variants(key, now);
        connection->setCacheable(false);
        return;
    }
    bool head = method_is(method, "HEAD");
    if (!head && !method_is(method, "GET")) {
        connection->setCacheable(false);
        return;
    }
    cache_request_directives d;
    cache_read_request_directives(headers, &d);
    // HEAD may be answered from a stored copy but is not stored itself, since its response has no
    // body.
    bool store = d.store && !head;
    // Marks responses made for one user, which the cache filter stores only if they say public.
    // Value 2 exempts the request even with an authorization header, 4 and 8 mark it without one,
    // and other values mark it only with that header. JCT_CLIENTID marks it regardless, and a
    // public policy skips all of this.
    if ((popFlags & POP_CACHE_PUBLIC) == 0) {
        uint32_t basic = junction != nullptr ? (junction->getFlags() & JCT_BASICAUTH) : 0;
        if (basic != 2 && (basic == 4 || basic == 8 || headers.get(HTTP_HDR_AUTHORIZATION) != nullptr)) {
            connection->addCacheFlags(CACHE_FLAG_AUTHENTICATED);
        }
        if (junction != nullptr && (junction->getFlags() & JCT_CLIENTID) != 0) {
            connection->addCacheFlags(CACHE_FLAG_AUTHENTICATED);
        }
    }
    if (d.lookup) {
        objcache_hit hit;
        uint32_t st = objcache_lookup(key.c_str(), headers.get(HTTP_HDR_ACCEPT_ENCODING),
                                      vx_cfg.server_use_compress_user_agent_in_caching != 0,
                                      headers.get(HTTP_HDR_USER_AGENT), now, &hit);
        if (st == OBJCACHE_S_EXPIRED) {
            objcache_remove(hit.object);
            objcache_release(hit.object);
        } else if (st == 0) {
            // Expiry minus ttl is the moment when the age was 0. With ttl 600 and 587 seconds left
            // the age is 13, so max-age 10 or min-fresh 600 rejects the copy, while max-age 13
            // still accepts it.
            int64_t age = now + hit.ttl - hit.expiry;
            if ((d.max_age >= 0 && d.max_age < age) ||
                (d.min_fresh >= 0 && d.min_fresh > hit.expiry - now)) {
                objcache_remove(hit.object);
                objcache_release(hit.object);
            } else {
                bool notModified = false;
                if (const char* since = headers.get(HTTP_HDR_IF_MODIFIED_SINCE)) {
                    std::string requested(since, std::strcspn(since, ";"));
                    std::string stored;
                    int64_t a = 0;
                    int64_t b = 0;
                    // Both dates must parse, and a stored date equal to or before the requested
                    // one counts as not modified.
                    notModified = objcache_header(hit.object, "last-modified", &stored) &&
                                  parse_http_date(requested.c_str(), nullptr, &a) &&
                                  parse_http_date(stored.c_str(), nullptr, &b) && b <= a;
                }
                if (junction != nullptr && junction->needsContentFilter()) {
                    connection->setFilterContent(false);
                }
                connection->setCacheKey(key.c_str());
                // Has to precede the header changes below, which adapt the copied head to this
                // request.
                objcache_copy_head(hit.object, response);
                if (head || notModified) {
                    if (notModified && vx_cfg.server_not_modified_no_entity_headers != 0) {
                        for (const char* name : {"allow", "content-encoding", "content-language",
                                                 "content-length", "content-md5", "content-type",
                                                 "content-range", "last-modified"}) {
                            response->getHeaders().remove(name);
                        }
                    } else {
                        response->getHeaders().put(HTTP_HDR_CONTENT_LENGTH, 0u);
                    }
                    response->clearMessageBody();
                    // Without a body nothing here needs the object any longer. In the other branch
                    // the stream keeps the reference and releases it when destroyed, so there is
                    // one release either way.
                    objcache_release(hit.object);
                } else {
                    put_number(response, HTTP_HDR_CONTENT_LENGTH, nullptr, hit.length);
                    response->setMessageBody(
                        new ObjCacheBufferInStream(hit.object, hit.data, hit.length), 1);
                }
                if (notModified) {
                    response->setStatusCode(304);
                    response->setStatusMsg("Not Modified");
                }
                // A clock that was set back can make the age negative; 0 is sent then, as the
                // unsigned cast would give a huge number.
                put_number(response, 0, "age", static_cast<uint64_t>(age > 0 ? age : 0));
                connection->setServedFromCache(true);
                return;
            }
        } else if (st != OBJCACHE_S_NOT_PRESENT) {
            *status = st;
            // Results other than a hit, an expired object or a miss go to the caller as errors; a
            // miss falls through to the storing decision.
            return;
        }
    }
    if (store) {
        // The response is to be stored under the same key that the lookup used.
        connection->setCacheKey(key.c_str());
    } else {
        connection->setCacheable(false);
    }
}
