// The document cache's store: one memory cache per configured MIME-type pattern of
// [content-cache] (exact types first, then "type/*", then "*/*"), holding objects, each one
// variant of a URL (URL key and content encoding) with its stored response head and body. An
// index of 1024 buckets, a variants table (URL key -> cached encodings) and one LRU list per
// cache; everything is guarded by one mutex. An object being filled is invisible to look-ups
// (a miss, so that no reader waits on the filler's client), is never evicted, and a second
// fill of its key is refused. A complete object's data never changes; a reader's reference
// keeps it alive after removal, so bodies are served from the buffer without the mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webruntime/webcore/config_item.h"

class HTTPResponse;
struct objcache_object;

enum : uint32_t {
    OBJCACHE_S_BAD_CONFIG_ENTRY = 0x38cf0135,  // NTXWA0309E Badly formatted config entry ...
    OBJCACHE_S_BAD_MIME_TYPE = 0x38cf0384,
    OBJCACHE_S_NOT_CACHED_TYPE = 0x38cf0385,
    OBJCACHE_S_BEING_UPDATED = 0x38cf0386,
    OBJCACHE_S_NOT_PRESENT = 0x38cf0387,
    OBJCACHE_S_EXPIRED = 0x38cf0389,
    OBJCACHE_S_TOO_BIG = 0x38cf038a,
    OBJCACHE_S_INTERNAL = 0x38cf038b,
    OBJCACHE_S_NO_MEMORY = 0x38cf038c,
    OBJCACHE_S_NOT_CONFIGURED = 0x38cf038d,
    OBJCACHE_S_INIT_TWICE = 0x38cf038e,
};

// Builds the caches from the [content-cache] entries and registers the statistics; a bad entry
// is logged (0x38cf0135 with its pattern, then its line of the configuration file at path) and
// left out or kept as read. A second call sets 0x38cf038e.
void objcache_init(config_stanza_entries* entries, uint32_t* status,
                   const char* path = nullptr);
// Initialised, with at least one cache.
bool objcache_is_enabled();
// Removes every object of every cache (referenced ones go at their last release).
void objcache_flush_all(uint32_t* status);
// Tests: drops every cache and object and makes the store uninitialised again (no reference
// may be held).
void objcache_reset();

// The default lifetime of a media type (parameters removed): the first matching cache's
// max age, 3600 without one. *cached tells whether a cache takes the type. 0, or 0x38cf0384
// for a type that does not split in two at '/'.
uint32_t objcache_type_info(const char* type, bool* cached, uint32_t* defaultMaxAge);

struct objcache_hit {
    objcache_object* object = nullptr;
    const char* data = nullptr;
    uint32_t length = 0;
    int64_t expiry = 0;
    uint32_t ttl = 0;
};
// The cached variant that the accept-encoding value (null: none) accepts best, by the weights
// of accept_list.h (gzip only when checkAgent is false or the user agent may have it): 0 fresh, 0x38cf0389 expired (both with a
// reference in hit->object), 0x38cf0387 not present or being filled.
uint32_t objcache_lookup(const char* urlKey, const char* acceptEncodings, bool checkAgent,
                         const char* userAgent, int64_t now, objcache_hit* hit);
// A new object being filled (one reference), under the content type's cache. head is the
// stored response head, owned by the object on success and by the caller on failure.
uint32_t objcache_reserve(const char* contentType, const char* urlKey, int64_t expiry,
                          uint32_t ttl, HTTPResponse* head, uint32_t expectedLength,
                          int64_t now, objcache_object** object);
uint32_t objcache_append(objcache_object* object, const char* data, uint32_t length,
                         int64_t now);
// The filler is done: the object becomes visible. Drops the filler's reference.
uint32_t objcache_complete(objcache_object* object);
// The filler gives up: the object is removed. Drops the filler's reference.
uint32_t objcache_abandon(objcache_object* object);
uint32_t objcache_release(objcache_object* object);
// Takes the object out of the cache (the caller still holds its reference).
uint32_t objcache_remove(objcache_object* object);
// A copy of one stored header value (false: absent).
bool objcache_header(objcache_object* object, const char* name, std::string* value);
// Replaces the response's version, status, reason and headers by the stored ones; the
// caller holds a reference on the object (no lock is taken).
uint32_t objcache_copy_head(objcache_object* object, HTTPResponse* response);
// The cached encodings of the URL key.
uint32_t objcache_variants(const char* urlKey, std::vector<std::string>* encodings);

// Counters for tests and the statistics report.
struct objcache_counters {
    uint32_t objects = 0;
    uint32_t bytes_used = 0;
    uint32_t hits = 0;
    uint32_t stale_hits = 0;
    uint32_t misses = 0;
    uint32_t additions = 0;
    uint32_t aborts = 0;
    uint32_t deletions = 0;
    uint32_t too_big = 0;
    uint32_t no_room = 0;
    uint32_t concurrent = 0;
    uint32_t pending_deletes = 0;
};
// The sums over every cache (or the one of the pattern).
objcache_counters objcache_get_counters(const char* pattern = nullptr);
