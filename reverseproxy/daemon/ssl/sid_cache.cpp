/*
 * Keeps session records in 256 linked lists, each guarded by its own mutex, and hands the toolkit
 * pointers to records inside the entries. A lookup picks the bucket from the id, locks it and
 * moves the hit to the front, so the tail is the entry unused longest and the first that
 * sid_cache_evict tries. References count the records lent out by sid_cache_get; a referenced
 * entry is only marked deleted, and its last sid_cache_release frees it. g_users and g_limit have
 * no lock, so creates and shutdowns must run one at a time.
 */
#include "reverseproxy/daemon/ssl/sid_cache.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

struct Bucket {
    uint32_t count = 0;
    sid_cache_entry* head = nullptr;
    pthread_mutex_t mutex;
};

Bucket g_buckets[SID_CACHE_BUCKETS];
uint32_t g_limit = 0;
int32_t g_users = 0;

const trv_sid_cache_callback kCallbacks = {sid_cache_get, sid_cache_put, sid_cache_delete,
                                           sid_cache_release};

class BucketLock {
  public:
    explicit BucketLock(uint32_t b) : m_(&g_buckets[b].mutex) { pthread_mutex_lock(m_); }
    ~BucketLock() { pthread_mutex_unlock(m_); }
    BucketLock(const BucketLock&) = delete;
    BucketLock& operator=(const BucketLock&) = delete;

  private:
    pthread_mutex_t* m_;
};

// The toolkit hands back only the address of the data member, so stepping back by its offset
// recovers the entry. The pointer must therefore be one that sid_cache_get or sid_cache_put
// returned.
sid_cache_entry* entryOf(trv_sid_data* data) {
    return reinterpret_cast<sid_cache_entry*>(reinterpret_cast<char*>(data) -
                                              offsetof(sid_cache_entry, data));
}

void freeEntry(sid_cache_entry* e) {
    std::free(e->data.data);
    std::free(e);
}

// Finds the id in its bucket and moves it to the front; null when absent.
sid_cache_entry* findToFront(Bucket& b, const unsigned char* id, int idLength) {
    // link is the address of the pointer that leads to e, so the head and inner entries are cut
    // out alike. Entries marked deleted are found too; callers test that mark themselves.
    sid_cache_entry** link = &b.head;
    for (sid_cache_entry* e = b.head; e != nullptr; link = &e->next, e = e->next) {
        if (e->idLength == idLength &&
            (idLength == 0 || std::memcmp(e->id, id, static_cast<size_t>(idLength)) == 0)) {
            *link = e->next;
            // When e was already the head, the line above made its successor the head, and this
            // restores the same order.
            e->next = b.head;
            b.head = e;
            return e;
        }
    }
    return nullptr;
}

void unlink(Bucket& b, sid_cache_entry* target) {
    for (sid_cache_entry** link = &b.head; *link != nullptr; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            --b.count;
            return;
        }
    }
}

// The entry is written only once the allocation has succeeded, so a failure leaves its length and
// pointer as they were. A length of zero or less is stored as 0 with a null pointer.
bool copyData(sid_cache_entry* e, const trv_sid_data* data) {
    unsigned char* copy = nullptr;
    if (data->length > 0) {
        copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(data->length)));
        if (copy == nullptr) {
            return false;
        }
        std::memcpy(copy, data->data, static_cast<size_t>(data->length));
    }
    e->data.length = data->length > 0 ? data->length : 0;
    e->data.data = copy;
    return true;
}

}  // namespace

uint32_t sid_cache_bucket_of(const unsigned char* id, int idLength) {
    if (id == nullptr || idLength <= 0) {
        return 0;
    }
    if (idLength < 4) {
        return id[0];
    }
    // 32 bytes give index 28, and 16 or 18 bytes give index 12, so the index stays inside the id.
    return id[(idLength / 4) * 4 - 4];
}

int sid_cache_create(trv_handle env, int32_t size) {
    // Only the first user's size counts: 1000 / 256 gives 3 entries per bucket. The user is
    // counted before the registration, so a failed registration still needs its
    // sid_cache_shutdown.
    if (g_users++ == 0) {
        g_limit = size <= 0                  ? 0
                  : size < SID_CACHE_BUCKETS ? 1
                                             : static_cast<uint32_t>(size) / SID_CACHE_BUCKETS;
        for (Bucket& b : g_buckets) {
            b.count = 0;
            b.head = nullptr;
            pthread_mutex_init(&b.mutex, nullptr);
        }
    }
    return trv_attribute_set_callback(env, TRV_SID_CACHE_CALLBACK, &kCallbacks);
}

void sid_cache_shutdown() {
    // Calls beyond the number of creates change nothing. The last one frees entries whatever their
    // reference counts and destroys the mutexes, so no call-back may run and no borrowed record
    // may be read afterwards.
    if (g_users <= 0 || --g_users != 0) {
        return;
    }
    for (Bucket& b : g_buckets) {
        pthread_mutex_lock(&b.mutex);
        for (sid_cache_entry* e = b.head; e != nullptr;) {
            sid_cache_entry* next = e->next;
            freeEntry(e);
            e = next;
        }
        b.head = nullptr;
        b.count = 0;
        pthread_mutex_unlock(&b.mutex);
        pthread_mutex_destroy(&b.mutex);
    }
}

trv_sid_data* sid_cache_get(const unsigned char* id, int idLength) {
    if (idLength < 0 || (idLength > 0 && id == nullptr)) {
        return nullptr;
    }
    uint32_t bucket = sid_cache_bucket_of(id, idLength);
    BucketLock lock(bucket);
    sid_cache_entry* e = findToFront(g_buckets[bucket], id, idLength);
    if (e == nullptr || e->deleted != 0) {
        return nullptr;
    }
    // Taken under the bucket mutex, this reference stops eviction and deletion from freeing the
    // record before the caller's sid_cache_release.
    ++e->references;
    return &e->data;
}

// Unlike sid_cache_get, this adds no reference, so the returned record is not held against a later
// eviction or delete.
trv_sid_data* sid_cache_put(trv_sid_data* data, const unsigned char* id, int idLength) {
    if (data == nullptr || idLength < 0 || (idLength > 0 && id == nullptr)) {
        return nullptr;
    }
    uint32_t bucket = sid_cache_bucket_of(id, idLength);
    BucketLock lock(bucket);
    Bucket& b = g_buckets[bucket];
    sid_cache_entry* e = findToFront(b, id, idLength);
    if (e != nullptr) {
        // A borrower may still be reading these bytes, so the put is refused and the old data
        // stays.
        if (e->references != 0) {
            return nullptr;
        }
        unsigned char* old = e->data.data;
        if (!copyData(e, data)) {
            e->data.data = old;
            return nullptr;
        }
        std::free(old);
        e->deleted = 0;
        return &e->data;
    }
    if (g_limit != 0 && b.count >= g_limit) {
        sid_cache_evict(bucket);
    }
    // One block holds the entry and the id bytes behind it, so one free releases both. calloc
    // starts references and deleted at zero.
    e = static_cast<sid_cache_entry*>(
        std::calloc(1, sizeof(sid_cache_entry) + static_cast<size_t>(idLength)));
    if (e == nullptr) {
        return nullptr;
    }
    if (!copyData(e, data)) {
        std::free(e);
        return nullptr;
    }
    e->id = reinterpret_cast<unsigned char*>(e + 1);
    if (idLength > 0) {
        std::memcpy(e->id, id, static_cast<size_t>(idLength));
    }
    e->idLength = idLength;
    e->bucket = bucket;
    e->next = b.head;
    b.head = e;
    ++b.count;
    return &e->data;
}

void sid_cache_evict(uint32_t bucket) {
    Bucket& b = g_buckets[bucket];
    // With a limit of 0 this test would hold for any count and empty the bucket, which is why
    // sid_cache_put checks g_limit first.
    while (b.count >= g_limit && b.head != nullptr) {
        sid_cache_entry* last = b.head;
        while (last->next != nullptr) {
            last = last->next;
        }
        if (last->references > 0) {
            // Eviction stops at a tail entry in use, and the bucket exceeds its limit for a while:
            // with limit 1 and one held entry, the new entry makes the count 2.
            last->deleted = 1;
            return;
        }
        unlink(b, last);
        freeEntry(last);
    }
}

void sid_cache_delete(const unsigned char* id, int idLength) {
    if (idLength < 0 || (idLength > 0 && id == nullptr)) {
        return;
    }
    uint32_t bucket = sid_cache_bucket_of(id, idLength);
    BucketLock lock(bucket);
    Bucket& b = g_buckets[bucket];
    sid_cache_entry* e = findToFront(b, id, idLength);
    if (e == nullptr) {
        return;
    }
    if (e->references < 1) {
        unlink(b, e);
        freeEntry(e);
    } else {
        e->deleted = 1;
    }
}

void sid_cache_release(trv_sid_data* data) {
    if (data == nullptr) {
        return;
    }
    sid_cache_entry* e = entryOf(data);
    // The bucket number is needed to choose the mutex, so it is read before locking. It is set
    // before the entry is linked and does not change later.
    uint32_t bucket = e->bucket;
    BucketLock lock(bucket);
    if (e->references > 0) {
        --e->references;
    }
    if (e->references == 0 && e->deleted != 0) {
        unlink(g_buckets[bucket], e);
        freeEntry(e);
    }
}

uint32_t sid_cache_bucket_count(uint32_t bucket) {
    // The modulo keeps any argument inside the array. The mutex exists only between the first
    // create and the last shutdown.
    BucketLock lock(bucket % SID_CACHE_BUCKETS);
    return g_buckets[bucket % SID_CACHE_BUCKETS].count;
}

uint32_t sid_cache_bucket_limit() {
    return g_limit;
}
