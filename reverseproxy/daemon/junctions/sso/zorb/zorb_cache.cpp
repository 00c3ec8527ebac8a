// The timed cache (see the header).
#include "reverseproxy/daemon/junctions/sso/zorb/zorb_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Keeps text values in chained hash buckets and removes expired ones lazily, when a look-up walks
// their bucket or a full cache is swept. Both put and get go through zorb_cache_find, so an entry
// that has run out is freed before it can be returned or refreshed. Put then overwrites the found
// entry or links a new one, evicting first when the maximum is reached. An expiry is the first
// second at which the entry is gone: stored at 100 with a lifetime of 10, it is readable at 109
// but not at 110.
bool expired(const zorb_cache_entry* entry, int64_t now) {
    const zorb_cache_data* data = entry->data;
    return data == nullptr || (data->expiresAt != 0 && now >= data->expiresAt) ||
           (data->idleExpiresAt != 0 && now >= data->idleExpiresAt);
}

// Values are secrets (tokens, passwords): wiped before they are freed.
void free_value(char* value) {
    if (value != nullptr) {
        explicit_bzero(value, std::strlen(value));
        std::free(value);
    }
}

void free_entry(zorb_cache_entry* entry) {
    if (entry->data != nullptr) {
        free_value(entry->data->value);
        std::free(entry->data);
    }
    std::free(entry->key);
    std::free(entry);
}

// Unlinks and frees the entry *link points to.
void drop(zorb_cache* cache, zorb_cache_entry** link) {
    // The link is the address of the pointer that leads to the entry, so a bucket head and a
    // mid-chain entry are unlinked alike. Afterwards it leads to the next entry, so callers loop
    // on without advancing.
    zorb_cache_entry* entry = *link;
    *link = entry->next;
    free_entry(entry);
    --cache->count;
}

}  // namespace

uint32_t zorb_cache_hash(const char* key) {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
        h = (h << 4) + *p;
        uint32_t g = h & 0xF0000000u;
        if (g != 0) {
            // Folds the top four bits into bits 4 to 7 and clears them, so the next shift by four
            // pushes nothing out.
            h = (h & ~g) ^ (g >> 24);
        }
    }
    return h % ZORB_CACHE_BUCKETS;
}

bool zorb_cache_create(uint32_t lifetime, uint32_t idleTimeout, int32_t maxEntries,
                       zorb_cache** cache) {
    *cache = new (std::nothrow) zorb_cache{};
    if (*cache == nullptr) {
        return false;
    }
    (*cache)->lifetime = lifetime;
    (*cache)->idleTimeout = idleTimeout;
    (*cache)->maxEntries = maxEntries;
    return true;
}

void zorb_cache_destroy(zorb_cache* cache) { delete cache; }

void zorb_cache_clear(zorb_cache* cache) {
    for (zorb_cache_entry*& head : cache->buckets) {
        while (head != nullptr) {
            drop(cache, &head);
        }
    }
}

zorb_cache_entry** zorb_cache_find(zorb_cache* cache, const char* key, int64_t now,
                                   uint32_t* bucket) {
    *bucket = zorb_cache_hash(key);
    zorb_cache_entry** link = &cache->buckets[*bucket];
    while (*link != nullptr) {
        if (expired(*link, now)) {
            drop(cache, link);
        } else if (std::strcmp((*link)->key, key) == 0) {
            return link;
        } else {
            link = &(*link)->next;
        }
    }
    return link;
}

bool zorb_cache_get_at(zorb_cache* cache, const char* key, const char** value, int64_t now) {
    uint32_t bucket = 0;
    zorb_cache_entry* entry = *zorb_cache_find(cache, key, now, &bucket);
    if (entry == nullptr) {
        return false;
    }
    if (cache->idleTimeout != 0) {
        // Only the idle expiry moves; expiresAt keeps its value from the put, so reads cannot
        // stretch an entry past its lifetime.
        entry->data->idleExpiresAt = now + cache->idleTimeout;
    }
    *value = entry->data->value;
    return true;
}

bool zorb_cache_get(zorb_cache* cache, const char* key, const char** value) {
    return zorb_cache_get_at(cache, key, value, static_cast<int64_t>(std::time(nullptr)));
}

bool zorb_cache_put_at(zorb_cache* cache, const char* key, const char* value, int64_t now) {
    // The new value first: when memory runs out nothing changes.
    char* copy = nullptr;
    if (value != nullptr && (copy = strdup(value)) == nullptr) {
        return false;
    }
    uint32_t bucket = 0;
    zorb_cache_entry* entry = *zorb_cache_find(cache, key, now, &bucket);
    if (entry != nullptr) {
        free_value(entry->data->value);
    } else {
        if (cache->maxEntries != 0 && cache->count >= cache->maxEntries) {
            zorb_cache_evict(cache, now);
        }
        entry = static_cast<zorb_cache_entry*>(std::calloc(1, sizeof(zorb_cache_entry)));
        char* keyCopy = entry != nullptr ? strdup(key) : nullptr;
        auto* data = keyCopy != nullptr
                         ? static_cast<zorb_cache_data*>(std::calloc(1, sizeof(zorb_cache_data)))
                         : nullptr;
        // Each allocation is tried only if the one before it worked, so this one test covers all
        // three, and free accepts the nulls.
        if (data == nullptr) {
            std::free(keyCopy);
            std::free(entry);
            std::free(copy);
            return false;
        }
        entry->key = keyCopy;
        entry->data = data;
        // Reads the head afresh: the eviction above may have freed entries of this very bucket, so
        // the link found earlier is not reused.
        entry->next = cache->buckets[bucket];
        cache->buckets[bucket] = entry;
        ++cache->count;
    }
    zorb_cache_data* data = entry->data;
    data->value = copy;
    data->expiresAt = cache->lifetime != 0 ? now + cache->lifetime : 0;
    data->idleExpiresAt = cache->idleTimeout != 0 ? now + cache->idleTimeout : 0;
    data->storedAt = now;
    return true;
}

bool zorb_cache_put(zorb_cache* cache, const char* key, const char* value) {
    return zorb_cache_put_at(cache, key, value, static_cast<int64_t>(std::time(nullptr)));
}

void zorb_cache_evict(zorb_cache* cache, int64_t now) {
    zorb_cache_entry** candidate = nullptr;
    int64_t best = 0;
    for (zorb_cache_entry*& head : cache->buckets) {
        zorb_cache_entry** link = &head;
        while (*link != nullptr) {
            if (expired(*link, now)) {
                // Only entries after the candidate are dropped: its own link stays valid.
                drop(cache, link);
                continue;
            }
            const zorb_cache_data* data = (*link)->data;
            // The same time-out is added at each read or put, so the smallest idle expiry marks
            // the entry unused longest: with 30, uses at 5 and 9 give 35 and 39, and 35 goes.
            int64_t key = cache->idleTimeout != 0 ? data->idleExpiresAt : data->storedAt;
            if (candidate == nullptr || key < best) {
                candidate = link;
                best = key;
            }
            link = &(*link)->next;
        }
    }
    // Checked again because the sweep may have made room: with a maximum of 2 and one expired
    // entry the count is now 1, and the candidate stays.
    if (cache->maxEntries != 0 && cache->count >= cache->maxEntries && candidate != nullptr) {
        drop(cache, candidate);
    }
}
