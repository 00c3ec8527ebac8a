/*
 * Keeps responses in memory, in one size-limited cache per configured MIME pattern, and finds them
 * by URL key and content encoding. objcache_init builds the caches; then a filler goes through
 * objcache_reserve, objcache_append and either objcache_complete or objcache_abandon, while a
 * reader gets a referenced object from objcache_lookup and gives it back with objcache_release. A
 * findable object sits in three structures, the hash buckets, its cache's LRU list and the variant
 * list of its URL, which change together under the store's one mutex. Removal unlinks at once, but
 * memory goes only with the last reference.
 */
#include "reverseproxy/daemon/http/filters/modules/doccache/wand_cache.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "reverseproxy/daemon/http/filters/modules/compression/compress_config.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/utils/datastructures/hash_table.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/accept_list.h"
#include "webruntime/webcore/rte_log.h"

namespace {

constexpr uint32_t kBuckets = 1024;
constexpr uint32_t kDefaultMaxAge = 3600;
constexpr uint32_t kMinGrowth = 1024;

// Per-cache counters, in the order of the statistics report.
enum : int {
    C_HITS,
    C_HITS_SINCE,
    C_RESERVED,
    C_STALE_HITS,
    C_CREATE_WAITS,
    C_NO_ROOM,
    C_ADDITIONS,
    C_ADDITIONS_SINCE,
    C_ABORTS,
    C_DELETIONS_SINCE,
    C_DELETIONS,
    C_UPDATES,
    C_TOO_BIG,
    C_CONCURRENT,
    C_COUNT
};
// Global counters, in the order of the statistics report.
enum : int { G_UNCACHABLE, G_PENDING_SIZE, G_PENDING_DELETES, G_ERRORS, G_MISSES, G_MISSES_SINCE,
             G_COUNT };

// OBJ_INIT marks an object still being filled: lookups miss it and make_room spares it.
// OBJ_REMOVED marks one that is out of the index but still referenced. A flush during filling
// leaves both set.
enum : uint32_t { OBJ_REMOVED = 1, OBJ_INIT = 2 };
enum : int { KIND_EXACT, KIND_TYPE, KIND_ALL };

struct objcache_cache;

}  // namespace

// One stored response. It has no destructor that releases head and data, so a filled-in object has
// to go through free_object. The mutex guards its fields, except that objcache_copy_head reads
// head without it.
struct objcache_object {
    objcache_object* hnext = nullptr;
    objcache_object* hprev = nullptr;
    objcache_object* lnext = nullptr;
    objcache_object* lprev = nullptr;
    objcache_cache* cache = nullptr;
    std::string url_key;
    std::string encoding;
    std::string key;  // url key, '\n', encoding
    uint32_t hash = 0;
    int64_t expiry = 0;
    uint32_t ttl = 0;
    uint32_t flags = 0;
    // The filler holds one from objcache_reserve, and each fresh or expired hit adds one. Being in
    // the index is not counted, so a stored object at rest has 0.
    uint32_t refs = 0;
    HTTPResponse* head = nullptr;
    uint32_t header_size = 0;
    uint32_t charged = 0;
    uint32_t length = 0;
    uint32_t capacity = 0;
    char* data = nullptr;
};

namespace {

// The room for one configured pattern. used never exceeds size, since it grows only after
// make_room has found the bytes; the unsigned subtraction size - used relies on that.
struct objcache_cache {
    std::string pattern;
    std::string type;
    std::string subtype;
    int kind = KIND_EXACT;
    uint32_t count = 0;
    uint32_t used = 0;
    uint32_t max_entry = 0;
    uint32_t size = 0;
    uint32_t default_max_age = kDefaultMaxAge;
    uint32_t counters[C_COUNT] = {};
    objcache_object lru;  // sentinel: lru.lnext is the oldest

    // An empty list is the sentinel linked to itself, so unlinking and appending need no null
    // checks.
    objcache_cache() { lru.lnext = lru.lprev = &lru; }
};

// State shared by all threads: everything but enabled is used under mu. The helpers that take a
// store& expect the caller to hold mu already and must not lock it again, as it is not recursive.
struct store {
    std::mutex mu;
    bool initialised = false;
    std::vector<objcache_cache*> caches;
    objcache_object* buckets[kBuckets] = {};
    hash_table* variants = nullptr;  // url key -> std::vector<std::string>*
    uint32_t counters[G_COUNT] = {};
    // Initialised with at least one cache: asked by every request, read without the mutex.
    std::atomic<bool> enabled{false};
};

store& g() {
    // Created on first use and never destroyed, so threads still running while the process exits
    // do not meet a dead store.
    static store* s = new store;
    return *s;
}

void free_object(objcache_object* o) {
    delete o->head;
    std::free(o->data);
    delete o;
}

void lower(std::string* s) {
    for (char& c : *s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
}

bool equal_nocase(const std::string& a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The first cache for a type; OBJCACHE_S_BAD_MIME_TYPE when it does not split in two.
uint32_t find_cache(store& s, const char* type, objcache_cache** found) {
    *found = nullptr;
    std::string t = type != nullptr ? type : "";
    size_t slash = t.find('/');
    // Exactly one slash is required: "text" and "a/b/c" are errors, and null counts as empty text
    // and fails the same way. A valid type that no cache takes returns 0 with found null, so
    // callers have to check both.
    if (slash == std::string::npos || t.find('/', slash + 1) != std::string::npos) {
        ++s.counters[G_ERRORS];
        return OBJCACHE_S_BAD_MIME_TYPE;
    }
    lower(&t);
    std::string_view major(t.data(), slash);
    std::string_view minor(t.data() + slash + 1, t.size() - slash - 1);
    for (objcache_cache* c : s.caches) {
        if (c->kind == KIND_ALL || (c->type == major && (c->kind == KIND_TYPE || c->subtype == minor))) {
            *found = c;
            return 0;
        }
    }
    return 0;
}

std::vector<std::string>* variants_of(store& s, const char* url) {
    return static_cast<std::vector<std::string>*>(hash_table_locate(s.variants, url));
}

std::vector<std::string>* variants_of(store& s, const std::string& url) {
    return variants_of(s, url.c_str());
}

void add_variant(store& s, const std::string& url, const std::string& encoding) {
    auto* list = variants_of(s, url);
    if (list == nullptr) {
        list = new std::vector<std::string>;
        hash_table_add(s.variants, url.c_str(), list);
    }
    for (const std::string& e : *list) {
        if (equal_nocase(e, encoding)) {
            return;
        }
    }
    list->push_back(encoding);
}

void drop_variant(store& s, const std::string& url, const std::string& encoding) {
    auto* list = variants_of(s, url);
    if (list == nullptr) {
        return;
    }
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (equal_nocase(*it, encoding)) {
            list->erase(it);
            break;
        }
    }
    // A URL with no variants left has no entry, so variants_of gives null for it. The entry goes
    // before the list is deleted; otherwise the table would still hold a freed pointer.
    if (list->empty()) {
        hash_table_remove(s.variants, url.c_str());
        delete list;
    }
}

objcache_object* find_object(store& s, const std::string& key, uint32_t hash) {
    for (objcache_object* o = s.buckets[hash % kBuckets]; o != nullptr; o = o->hnext) {
        if (o->hash == hash && o->key == key) {
            return o;
        }
    }
    return nullptr;
}

void lru_unlink(objcache_object* o) {
    o->lprev->lnext = o->lnext;
    o->lnext->lprev = o->lprev;
    o->lnext = o->lprev = nullptr;
}

void lru_append(objcache_cache* c, objcache_object* o) {
    o->lprev = c->lru.lprev;
    o->lnext = &c->lru;
    c->lru.lprev->lnext = o;
    c->lru.lprev = o;
}

// Takes the object out of the index, its LRU list and the variants; frees it without
// references.
void remove_locked(store& s, objcache_object* o) {
    // Makes a second removal harmless to the lists and counters, for example objcache_remove on an
    // object that a flush has already taken out.
    if ((o->flags & OBJ_REMOVED) != 0) {
        return;
    }
    objcache_cache* c = o->cache;
    ++c->counters[C_DELETIONS];
    ++c->counters[C_DELETIONS_SINCE];
    if (o->hprev != nullptr) {
        o->hprev->hnext = o->hnext;
    } else {
        s.buckets[o->hash % kBuckets] = o->hnext;
    }
    if (o->hnext != nullptr) {
        o->hnext->hprev = o->hprev;
    }
    o->hnext = o->hprev = nullptr;
    lru_unlink(o);
    drop_variant(s, o->url_key, o->encoding);
    --c->count;
    c->used -= o->charged;
    o->flags |= OBJ_REMOVED;
    // A reader may still be using data, so a referenced object only turns pending, and
    // unref_locked takes these amounts off again at the last reference. Without a reference of its
    // own, a caller must not touch o after this call.
    if (o->refs == 0) {
        free_object(o);
    } else {
        s.counters[G_PENDING_SIZE] += o->charged;
        ++s.counters[G_PENDING_DELETES];
    }
}

// Drops one reference; frees a removed object at its last.
void unref_locked(store& s, objcache_object* o) {
    if (o->refs > 0) {
        --o->refs;
    }
    if (o->refs == 0 && (o->flags & OBJ_REMOVED) != 0) {
        s.counters[G_PENDING_SIZE] -= o->charged;
        --s.counters[G_PENDING_DELETES];
        free_object(o);
    }
}

// Frees room for n bytes: first expired objects from the oldest on, then any; none being
// filled.
uint32_t make_room(store& s, objcache_cache* c, uint32_t n, int64_t now) {
    // Pass 0 takes expired objects only, pass 1 any, both from the least recently used end and
    // only until n bytes fit. With size 1000, used 900 and n 300, removals go on until used is at
    // most 700.
    for (int pass = 0; pass < 2 && c->size - c->used < n; ++pass) {
        for (objcache_object* o = c->lru.lnext; o != &c->lru && c->size - c->used < n;) {
            // Read before the removal, which clears o->lnext and may free o.
            objcache_object* next = o->lnext;
            // The object that objcache_append is growing carries OBJ_INIT, so it cannot evict
            // itself. An evicted object that a reader still holds leaves used at once, though its
            // memory lives on until the release.
            if ((o->flags & OBJ_INIT) == 0 && (pass == 1 || o->expiry <= now)) {
                remove_locked(s, o);
            }
            o = next;
        }
    }
    if (c->size - c->used < n) {
        ++c->counters[C_NO_ROOM];
        return OBJCACHE_S_NOT_CACHED_TYPE;
    }
    return 0;
}

// The entry is named, then its line of the configuration file at path; the start goes on.
void log_bad_entry(const config_stanza_entry& e, const char* path) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_ERROR, OBJCACHE_S_BAD_CONFIG_ENTRY, "%s", e.name);
    config_log_item_place(path, "content-cache", e.name, e.value, VRW_SVC_ERROR);
}

bool digits_only(const std::string& s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// One [content-cache] entry; false when it is left out.
bool read_entry(const config_stanza_entry& e, const char* path, objcache_cache* c,
                bool* allSeen) {
    bool bad = false;
    std::vector<std::string> fields;
    // "memory:4096:600" gives three fields: 4096 * 1024 = 4194304 bytes for the cache, at most
    // 4194304 >> 4 = 262144 for one entry, and a default age of 600. Without the third field the
    // age is 3600.
    std::string value = e.value;
    for (size_t from = 0;;) {
        size_t colon = value.find(':', from);
        fields.push_back(value.substr(from, colon == std::string::npos ? colon : colon - from));
        if (colon == std::string::npos) {
            break;
        }
        from = colon + 1;
    }
    if (fields.size() > 3 || fields[0] != "memory") {
        bad = true;
    }
    uint64_t size = 0;
    if (fields.size() < 2 || !digits_only(fields[1])) {
        bad = true;
    } else {
        size = std::strtoull(fields[1].c_str(), nullptr, 10) * 1024;
        if (size == 0 || size > UINT32_MAX) {
            bad = true;
            size = size == 0 ? 0 : UINT32_MAX;
        }
    }
    uint64_t age = kDefaultMaxAge;
    if (fields.size() >= 3) {
        if (!digits_only(fields[2]) || (age = std::strtoull(fields[2].c_str(), nullptr, 10)) == 0 ||
            age > INT32_MAX) {
            bad = true;
            age = kDefaultMaxAge;
        }
    }
    std::string pattern = e.name;
    size_t slash = pattern.find('/');
    bool splits = slash != std::string::npos && slash > 0 &&
                  pattern.find('/', slash + 1) == std::string::npos;
    if (!splits) {
        bad = true;
    }
    if (bad) {
        log_bad_entry(e, path);
    }
    // A pattern that does not split, "*/x", a second "*/*" and a cache of no size are left out
    // (they could never hold or match anything meaningful); other faults keep what was read.
    if (!splits || size == 0) {
        return false;
    }
    c->pattern = pattern;
    c->type = pattern.substr(0, slash);
    c->subtype = pattern.substr(slash + 1);
    lower(&c->type);
    lower(&c->subtype);
    if (c->type == "*") {
        if (c->subtype != "*" || *allSeen) {
            if (!bad) {
                log_bad_entry(e, path);
            }
            return false;
        }
        *allSeen = true;
        c->kind = KIND_ALL;
    } else {
        c->kind = c->subtype == "*" ? KIND_TYPE : KIND_EXACT;
    }
    c->size = static_cast<uint32_t>(size);
    // One entry may take at most a sixteenth of the cache, so a single large response cannot push
    // out everything else.
    c->max_entry = c->size >> 4;
    c->default_max_age = static_cast<uint32_t>(age);
    return true;
}

void stats_reset(void*) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    for (uint32_t& n : s.counters) {
        n = 0;
    }
    for (objcache_cache* c : s.caches) {
        for (uint32_t& n : c->counters) {
            n = 0;
        }
    }
}

void stats_report(uint32_t summary[6], uint32_t* count, vx_stats_doccache_mime_t** records,
                  uint32_t* status) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    for (int i = 0; i < G_COUNT; ++i) {
        summary[i] = s.counters[i];
    }
    s.counters[G_MISSES_SINCE] = 0;
    *count = static_cast<uint32_t>(s.caches.size());
    // One record is allocated even with no caches, because calloc of 0 elements may return null,
    // which would read as out of memory.
    auto* out = static_cast<vx_stats_doccache_mime_t*>(
        std::calloc(s.caches.empty() ? 1 : s.caches.size(), sizeof(vx_stats_doccache_mime_t)));
    if (out == nullptr) {
        *count = 0;
        *records = nullptr;
        *status = OBJCACHE_S_NO_MEMORY;
        return;
    }
    for (size_t i = 0; i < s.caches.size(); ++i) {
        objcache_cache* c = s.caches[i];
        vx_stats_doccache_mime_t& r = out[i];
        // The record borrows the pattern's characters, so it holds only while the cache exists;
        // objcache_reset deletes the caches.
        r.mime_type = const_cast<char*>(c->pattern.c_str());
        r.size = c->used;
        r.count = c->count;
        r.max_size = c->size;
        r.default_max_age = c->default_max_age;
        r.max_entry_size = c->max_entry;
        // The table is positional: entry k must be the field for counter k of the C_ enum, so a
        // new counter needs the same place in both.
        uint32_t* dst[C_COUNT] = {&r.hits, &r.hits_since_report, &r.unused1, &r.stale_hits,
                                  &r.create_waits, &r.no_room, &r.additions,
                                  &r.additions_since_report, &r.aborts,
                                  &r.deletions_since_report, &r.deletes, &r.updates,
                                  &r.too_big_errors, &r.mt_errors};
        for (int k = 0; k < C_COUNT; ++k) {
            *dst[k] = c->counters[k];
        }
        // These three start over with each report and so cover the time between two reports, while
        // the totals beside them run on.
        c->counters[C_HITS_SINCE] = 0;
        c->counters[C_ADDITIONS_SINCE] = 0;
        c->counters[C_DELETIONS_SINCE] = 0;
    }
    *records = out;
    *status = 0;
}

// Not inlined: a caller keeps the buffer's address, where an inlined thread_local would be
// looked up again after every call.
[[gnu::noinline]] std::string* thread_object_key() {
    thread_local std::string key KS_STARTUP_TLS;
    return &key;
}

}  // namespace

void objcache_init(config_stanza_entries* entries, uint32_t* status, const char* path) {
    store& s = g();
    std::unique_lock<std::mutex> lock(s.mu);
    *status = 0;
    if (s.initialised) {
        ++s.counters[G_ERRORS];
        *status = OBJCACHE_S_INIT_TWICE;
        return;
    }
    std::vector<objcache_cache*> read;
    bool allSeen = false;
    for (uint32_t i = 0; entries != nullptr && i < entries->count; ++i) {
        auto* c = new objcache_cache;
        if (read_entry(entries->entries[i], path, c, &allSeen)) {
            read.push_back(c);
        } else {
            delete c;
        }
    }
    for (int kind : {KIND_EXACT, KIND_TYPE, KIND_ALL}) {
        for (objcache_cache* c : read) {
            if (c->kind == kind) {
                s.caches.push_back(c);
            }
        }
    }
    hash_table_create(&s.variants, kBuckets, path_hash_func);
    s.initialised = true;
    // This release store pairs with the acquire load in objcache_is_enabled. With no usable entry
    // the store is initialised but stays disabled.
    s.enabled.store(!s.caches.empty(), std::memory_order_release);
    uint32_t count = static_cast<uint32_t>(s.caches.size());
    // The statistics side may call back into the store: registered without the mutex.
    lock.unlock();
    static std::once_flag statsRegistered;
    std::call_once(statsRegistered, [count] {
        vx_stats_doccache_setup(count, stats_reset, stats_report,
                                vx_cfg.vexgard_config_instance_name);
    });
}

bool objcache_is_enabled() { return g().enabled.load(std::memory_order_acquire); }

void objcache_flush_all(uint32_t* status) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialised) {
        *status = OBJCACHE_S_NOT_CONFIGURED;
        return;
    }
    for (objcache_cache* c : s.caches) {
        // Each removal unlinks the first object, so the loop ends with an empty list. Objects
        // being filled go too: their filler still has a reference, and its next objcache_append is
        // told to stop.
        while (c->lru.lnext != &c->lru) {
            remove_locked(s, c->lru.lnext);
        }
    }
    *status = 0;
}

void objcache_reset() {
    uint32_t st = 0;
    objcache_flush_all(&st);
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    for (objcache_cache* c : s.caches) {
        delete c;
    }
    s.caches.clear();
    if (s.variants != nullptr) {
        hash_table_destroy(&s.variants, [](void* v) { delete static_cast<std::vector<std::string>*>(v); });
    }
    for (uint32_t& n : s.counters) {
        n = 0;
    }
    s.initialised = false;
    s.enabled.store(false, std::memory_order_release);
}

// The outputs are set before any check, so after an error or for an uncached type the caller still
// has an age of 3600 to work with.
uint32_t objcache_type_info(const char* type, bool* cached, uint32_t* defaultMaxAge) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    *cached = false;
    *defaultMaxAge = kDefaultMaxAge;
    if (!s.initialised) {
        return OBJCACHE_S_NOT_CONFIGURED;
    }
    objcache_cache* c = nullptr;
    uint32_t st = find_cache(s, type, &c);
    if (c != nullptr) {
        *cached = true;
        *defaultMaxAge = c->default_max_age;
    }
    return st;
}

// Both 0 and OBJCACHE_S_EXPIRED fill hit and hand out a reference, so both need objcache_release;
// with other results hit stays cleared. hit->data points into the object and does not move,
// because objcache_append refuses objects whose filling is over.
uint32_t objcache_lookup(const char* urlKey, const char* acceptEncodings, bool checkAgent,
                         const char* userAgent, int64_t now, objcache_hit* hit) {
    store& s = g();
    *hit = objcache_hit{};
    // The user-agent rules are read-only after start: asked outside the mutex.
    bool gzipAllowed = !checkAgent || compress_user_agent_allowed(urlKey, userAgent);
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialised) {
        return OBJCACHE_S_NOT_CONFIGURED;
    }
    std::vector<std::string>* cached = variants_of(s, urlKey);
    // The variant that the request accepts best, of those cached and the identity that a miss
    // fetches (chosen null): a cached variant that the request weighs below identity is no
    // answer, and of equal ranks the first cached one wins. gzip only for a user agent that
    // the compression rules allow it.
    const std::string* chosen = nullptr;
    accept_rank best = accept_encoding_rank(acceptEncodings, "identity");
    if (cached != nullptr) {
        for (const std::string& e : *cached) {
            const bool gzip = equal_nocase(e, "gzip") || equal_nocase(e, "x-gzip");
            if (e.empty() || (gzip && !gzipAllowed)) {
                continue;
            }
            accept_rank r = accept_encoding_rank(acceptEncodings, e);
            // Say gzip is cached and ranks the same as identity: while chosen is null a tie is
            // enough, so gzip is served instead of fetching identity. Once something is chosen,
            // only a strictly better rank replaces it.
            if (r.weight > 0 && (accept_rank_better(r, best) ||
                                 (chosen == nullptr && !accept_rank_better(best, r)))) {
                chosen = &e;
                best = r;
            }
        }
    }
    objcache_object* o = nullptr;
    if (chosen != nullptr) {
        // The object key in a buffer of the thread's, so that a hit allocates nothing.
        std::string& key = *thread_object_key();
        key.assign(urlKey).append(1, '\n').append(*chosen);
        o = find_object(s, key, path_hash_func(key.c_str()));
    }
    // An object still being filled is a miss: its filler writes at its own client's pace.
    if (o == nullptr || (o->flags & OBJ_INIT) != 0) {
        ++s.counters[G_MISSES];
        ++s.counters[G_MISSES_SINCE];
        return OBJCACHE_S_NOT_PRESENT;
    }
    lru_unlink(o);
    lru_append(o->cache, o);
    ++o->refs;
    hit->object = o;
    hit->data = o->data;
    hit->length = o->length;
    hit->expiry = o->expiry;
    hit->ttl = o->ttl;
    if (now < o->expiry) {
        ++o->cache->counters[C_HITS];
        ++o->cache->counters[C_HITS_SINCE];
        return 0;
    }
    ++o->cache->counters[C_STALE_HITS];
    return OBJCACHE_S_EXPIRED;
}

// On success the object takes over head, which free_object later deletes, and the caller gets the
// filler's reference. On any other result head stays with the caller.
uint32_t objcache_reserve(const char* contentType, const char* urlKey, int64_t expiry,
                          uint32_t ttl, HTTPResponse* head, uint32_t expectedLength,
                          int64_t now, objcache_object** object) {
    store& s = g();
    *object = nullptr;
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialised) {
        return OBJCACHE_S_NOT_CONFIGURED;
    }
    const char* enc = head->getHeaders().get(HTTP_HDR_CONTENT_ENCODING);
    std::string encoding = enc != nullptr && *enc != '\0' ? enc : "identity";
    std::string url = urlKey;
    // The newline keeps the parts apart: "ab" with "c" and "a" with "bc" would otherwise both read
    // "abc".
    std::string key = url + "\n" + encoding;
    objcache_cache* c = nullptr;
    uint32_t st = find_cache(s, contentType, &c);
    if (st != 0) {
        return st;
    }
    if (c == nullptr) {
        ++s.counters[G_UNCACHABLE];
        return OBJCACHE_S_NOT_CACHED_TYPE;
    }
    if (expectedLength > c->max_entry) {
        ++c->counters[C_TOO_BIG];
        return OBJCACHE_S_TOO_BIG;
    }
    uint32_t hash = path_hash_func(key.c_str());
    if (objcache_object* old = find_object(s, key, hash)) {
        // One filler per key: a second one for the same URL and encoding is turned away, not
        // queued.
        if ((old->flags & OBJ_INIT) != 0) {
            ++c->counters[C_CONCURRENT];
            return OBJCACHE_S_BEING_UPDATED;
        }
        // The finished copy goes before room is made, so its bytes can be reused, and it is gone
        // even when a step below fails. It may sit in another cache than c if the content type
        // changed; remove_locked goes by the object's own cache.
        remove_locked(s, old);
        ++c->counters[C_STALE_HITS];
    }
    st = make_room(s, c, expectedLength, now);
    if (st != 0) {
        return st;
    }
    auto* o = new (std::nothrow) objcache_object;
    char* data = static_cast<char*>(std::malloc(expectedLength > 0 ? expectedLength : 1));
    if (o == nullptr || data == nullptr) {
        delete o;
        std::free(data);
        ++s.counters[G_ERRORS];
        return OBJCACHE_S_NO_MEMORY;
    }
    o->cache = c;
    o->url_key = url;
    o->encoding = encoding;
    o->key = key;
    o->hash = hash;
    o->expiry = expiry;
    o->ttl = ttl;
    // The object enters the index unfinished: lookups miss it because of this flag, but a second
    // filler finds it and is refused.
    o->flags = OBJ_INIT;
    o->refs = 1;
    o->head = head;
    o->header_size = static_cast<uint32_t>(head->getHeaders().getSize());
    o->charged = expectedLength;
    o->capacity = expectedLength > 0 ? expectedLength : 1;
    o->data = data;
    objcache_object*& bucket = s.buckets[hash % kBuckets];
    o->hnext = bucket;
    if (bucket != nullptr) {
        bucket->hprev = o;
    }
    bucket = o;
    lru_append(c, o);
    ++c->count;
    c->used += o->charged;
    add_variant(s, url, encoding);
    *object = o;
    return 0;
}

uint32_t objcache_append(objcache_object* o, const char* data, uint32_t length, int64_t now) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialised) {
        return OBJCACHE_S_NOT_CONFIGURED;
    }
    // Only the filler may hold the object here, because the realloc below can move data and would
    // leave a reader with a freed pointer.
    if ((o->flags & OBJ_INIT) == 0 || o->refs != 1) {
        return OBJCACHE_S_INTERNAL;
    }
    // Flushed while being filled: nobody can find it any more, so filling it is pointless.
    if ((o->flags & OBJ_REMOVED) != 0) {
        return OBJCACHE_S_NOT_CACHED_TYPE;
    }
    // Added in 64 bits, so that two large 32-bit lengths cannot wrap round and pass the capacity
    // check.
    uint64_t total = static_cast<uint64_t>(o->length) + length;
    if (total > o->capacity) {
        objcache_cache* c = o->cache;
        uint64_t charged = o->header_size + total;
        if (charged > c->max_entry) {
            ++c->counters[C_TOO_BIG];
            return OBJCACHE_S_TOO_BIG;
        }
        uint32_t missing = static_cast<uint32_t>(total - o->capacity);
        // Growing by at least 1024 bytes saves a realloc for each small piece: with a full
        // capacity of 100 and 50 more bytes, missing is 50 and the capacity becomes 1124.
        uint32_t grow = missing < kMinGrowth ? kMinGrowth : missing;
        if (charged > o->charged) {
            uint32_t st = make_room(s, c, static_cast<uint32_t>(charged - o->charged), now);
            if (st != 0) {
                return st;
            }
        }
        // The result goes to a separate pointer: on failure the old block stays valid and still
        // belongs to the object, so the filler can abandon it.
        char* bigger = static_cast<char*>(std::realloc(o->data, o->capacity + grow));
        if (bigger == nullptr) {
            ++s.counters[G_ERRORS];
            return OBJCACHE_S_NO_MEMORY;
        }
        o->data = bigger;
        o->capacity += grow;
        c->used = c->used - o->charged + static_cast<uint32_t>(charged);
        o->charged = static_cast<uint32_t>(charged);
    }
    std::memcpy(o->data + o->length, data, length);
    o->length = static_cast<uint32_t>(total);
    return 0;
}

uint32_t objcache_complete(objcache_object* o) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialised) {
        return OBJCACHE_S_NOT_CONFIGURED;
    }
    o->flags &= ~OBJ_INIT;
    // An object flushed during filling is not counted as an addition, and dropping the filler's
    // reference frees it. Otherwise it stays with 0 references, open to lookups from now on.
    // Either way the filler must not use o afterwards.
    if ((o->flags & OBJ_REMOVED) == 0) {
        ++o->cache->counters[C_ADDITIONS];
        ++o->cache->counters[C_ADDITIONS_SINCE];
    }
    unref_locked(s, o);
    return 0;
}

uint32_t objcache_abandon(objcache_object* o) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialised) {
        return OBJCACHE_S_NOT_CONFIGURED;
    }
    ++o->cache->counters[C_ABORTS];
    o->flags &= ~OBJ_INIT;
    ++o->refs;  // held across the removal so that the release below frees it
    // refs goes from the filler's 1 to 2, stays 2 through the removal, and the two releases bring
    // it to 0. That also holds when a flush came earlier, as remove_locked then returns at once.
    remove_locked(s, o);
    unref_locked(s, o);
    unref_locked(s, o);
    return 0;
}

uint32_t objcache_release(objcache_object* o) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialised) {
        return OBJCACHE_S_NOT_CONFIGURED;
    }
    unref_locked(s, o);
    return 0;
}

uint32_t objcache_remove(objcache_object* o) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialised) {
        return OBJCACHE_S_NOT_CONFIGURED;
    }
    // Hides the object from later lookups; a reference that the caller holds stays and still needs
    // objcache_release.
    remove_locked(s, o);
    return 0;
}

bool objcache_header(objcache_object* o, const char* name, std::string* value) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    const char* v = o->head->getHeaders().get(name);
    // Without the header the caller's string is left as it was; otherwise it gets its own copy,
    // which outlives the object.
    if (v == nullptr) {
        return false;
    }
    *value = v;
    return true;
}

uint32_t objcache_copy_head(objcache_object* o, HTTPResponse* response) {
    // Without the mutex: the caller's reference keeps the object, and its head is fixed when
    // the object is reserved (the look-up that gave the reference took the mutex after that),
    // so concurrent hits copy it side by side instead of queueing behind each other.
    if (o == nullptr || o->head == nullptr) {
        return OBJCACHE_S_INTERNAL;
    }
    // The response's own cookies (a session the proxy set) stay.
    response->copyFrom(o->head, HTTPMessage::copyKeepCookies);
    return 0;
}

uint32_t objcache_variants(const char* urlKey, std::vector<std::string>* encodings) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    // Cleared first, so an unknown URL gives an empty list and 0, not an error.
    encodings->clear();
    if (!s.initialised) {
        return OBJCACHE_S_NOT_CONFIGURED;
    }
    if (auto* list = variants_of(s, urlKey)) {
        *encodings = *list;
    }
    return 0;
}

objcache_counters objcache_get_counters(const char* pattern) {
    store& s = g();
    std::lock_guard<std::mutex> lock(s.mu);
    objcache_counters out;
    for (objcache_cache* c : s.caches) {
        // Compared with the pattern as configured, case included, although type matching uses
        // lowered copies. Null adds up all caches.
        if (pattern != nullptr && c->pattern != pattern) {
            continue;
        }
        out.objects += c->count;
        out.bytes_used += c->used;
        out.hits += c->counters[C_HITS];
        out.stale_hits += c->counters[C_STALE_HITS];
        out.additions += c->counters[C_ADDITIONS];
        out.aborts += c->counters[C_ABORTS];
        out.deletions += c->counters[C_DELETIONS];
        out.too_big += c->counters[C_TOO_BIG];
        out.no_room += c->counters[C_NO_ROOM];
        out.concurrent += c->counters[C_CONCURRENT];
    }
    // These two belong to the whole store, so they are the same whatever the pattern is.
    out.misses = s.counters[G_MISSES];
    out.pending_deletes = s.counters[G_PENDING_DELETES];
    return out;
}
