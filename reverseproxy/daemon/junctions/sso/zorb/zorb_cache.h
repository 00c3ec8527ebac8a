// A small hash table of text values with a lifetime, an idle time-out and a maximum size: a
// web-server junction keeps the token it made for a user in one. The cache locks nothing
// itself: callers hold its mutex around every call. Times are wall-clock seconds. Values are
// wiped when they are replaced or freed.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

enum : uint32_t { ZORB_CACHE_BUCKETS = 521 };

struct zorb_cache_data {
    int64_t expiresAt;      // 0: never by age
    int64_t idleExpiresAt;  // 0: never by disuse
    int64_t storedAt;
    char* value;  // owned; null for none
};

struct zorb_cache_entry {
    zorb_cache_entry* next;
    char* key;              // owned
    zorb_cache_data* data;  // owned; null makes the entry expired
};

struct zorb_cache {
    std::mutex mutex;
    int32_t maxEntries;    // 0: no maximum
    uint32_t lifetime;     // seconds; 0: entries do not expire by age
    uint32_t idleTimeout;  // seconds; 0: entries do not expire by disuse
    int32_t count;
    zorb_cache_entry* buckets[ZORB_CACHE_BUCKETS];
};

// The bucket of a key (the ELF hash modulo 521).
uint32_t zorb_cache_hash(const char* key);

// A new empty cache with its mutex; false (and null) when memory runs out.
bool zorb_cache_create(uint32_t lifetime, uint32_t idleTimeout, int32_t maxEntries,
                       zorb_cache** cache);
// Frees the record and its mutex, not the entries (clear first).
void zorb_cache_destroy(zorb_cache* cache);
// Frees every entry.
void zorb_cache_clear(zorb_cache* cache);
// The link that holds the entry of the key (a bucket head or an entry's next), or the empty
// link at the end of the bucket's chain; expired entries met on the way are freed.
zorb_cache_entry** zorb_cache_find(zorb_cache* cache, const char* key, int64_t now,
                                   uint32_t* bucket);
// Stores a copy of the value (null for none) under the key, evicting one entry when full;
// false when memory runs out (nothing is stored).
bool zorb_cache_put(zorb_cache* cache, const char* key, const char* value);
bool zorb_cache_put_at(zorb_cache* cache, const char* key, const char* value, int64_t now);
// The cached value of the key (owned by the cache: copy it before releasing the mutex); moves
// the idle expiry. False when there is none.
bool zorb_cache_get(zorb_cache* cache, const char* key, const char** value);
bool zorb_cache_get_at(zorb_cache* cache, const char* key, const char** value, int64_t now);
// Frees the expired entries and, when the cache is still full, the least recently read entry
// (with an idle time-out) or the oldest one.
void zorb_cache_evict(zorb_cache* cache, int64_t now);
