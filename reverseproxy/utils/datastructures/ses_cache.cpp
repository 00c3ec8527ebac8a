#include "reverseproxy/utils/datastructures/ses_cache.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "platform/kspthread/kspthread.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/vrwthread.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// The runtime's thread messages.
constexpr uint32_t kThreadCreate = 0x38ad51c2;    // Could not create new thread (%d)
constexpr uint32_t kThreadJoin = 0x38ad51c5;      // Could not join thread (%d)
constexpr uint32_t kMutexCreate = 0x38ad51c6;     // Could not create mutex (%d)
constexpr uint32_t kMutexDestroy = 0x38ad51c7;    // Could not destroy mutex (%d)
constexpr uint32_t kMutexLock = 0x38ad51c8;       // Could not lock mutex (%d)
constexpr uint32_t kMutexUnlock = 0x38ad51c9;     // Could not unlock mutex (%d)
constexpr uint32_t kCondCreate = 0x38ad51ca;      // Could not create condition variable (%d)
constexpr uint32_t kCondDestroy = 0x38ad51cb;     // Could not destroy condition variable (%d)
constexpr uint32_t kCondBroadcast = 0x38ad51cd;   // Could not broadcast on condition variable (%d)
constexpr uint32_t kCondSignal = 0x38ad51ce;      // Could not signal on condition variable (%d)

constexpr uint32_t kMaxGroups = 256;
constexpr uint32_t kGroupSize = 32;
constexpr uint32_t kKindAny = 64;  // an entry of this kind is also found by kind 1
constexpr uint32_t kMinIndexBits = 4;
// Set in a held entry's holder word by a flush: the holder's release removes the entry.
// Thread ids stay below 2^22.
constexpr uint32_t kRemoveAtRelease = 1u << 31;
constexpr uint32_t kMaxInitialIndexBits = 6;


void log_thread_error(uint32_t msg, int rc) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, msg, "%d", rc);
}

int64_t system_now() {
    return static_cast<int64_t>(::time(nullptr));
}

std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t now() {
    int64_t (*f)() = g_clock.load(std::memory_order_acquire);
    return f != nullptr ? f() : system_now();
}

uint32_t self_id() {
    thread_local uint32_t id KS_STARTUP_TLS = static_cast<uint32_t>(gettid());
    return id;
}

uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight bytes a step (a session key of 50-60 bytes in seven multiplies), the last word read
// overlapping the one before; a final mix spreads every input bit over the low bits (the
// group) and the high bits (the bucket, through its multiplicative mix).
uint32_t key_hash(const void* key, int32_t length) {
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15u;
    const auto* p = static_cast<const unsigned char*>(key);
    const auto n = static_cast<uint32_t>(length);
    uint64_t h = n * kMul;
    if (n >= 8) {
        uint32_t i = 0;
        for (; i + 8 < n; i += 8) {
            h = (h ^ load64(p + i)) * kMul;
            h ^= h >> 29;
        }
        h = (h ^ load64(p + n - 8)) * kMul;
    } else if (n >= 4) {
        h = (h ^ (uint64_t{load32(p)} | (uint64_t{load32(p + n - 4)} << 32))) * kMul;
    } else if (n > 0) {
        h = (h ^ (uint64_t{p[0]} | (uint64_t{p[n / 2]} << 8) | (uint64_t{p[n - 1]} << 16))) * kMul;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

}  // namespace

struct ses_cache_entry {
    ses_cache_entry* next;   // the next entry of the same bucket of the group's index
    ses_cache_entry* newer;  // the group's use list, most recently used first
    ses_cache_entry* older;
    uint32_t hash;
    int32_t key_length;
    uint32_t kind;
    uint32_t group;
    // The holding thread's id, 0 when free. Taken (0 -> id) and marked (kRemoveAtRelease)
    // under the group mutex; given back (id -> 0) by the holder without it.
    std::atomic<uint32_t> holder;
    int32_t key_capacity;
    uint32_t inactive;
    uint32_t grace_used;
    int32_t inactivity_timeout;
    ses_cache_destroy_fn destroy;
    void* data;
    int64_t lifetime_expiry;
    int64_t inactivity_expiry;
    int64_t saved_inactivity_expiry;
    uint64_t used;  // the use count at the entry's last use: the cache's when it is bounded

    // The key's bytes (and a terminating 0) follow the record in its allocation.
    unsigned char* key() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* key() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};

namespace {

// A lock group: its entries in a chained hash index keyed by the key hash (grown to keep
// at most one entry a bucket on average) and in a doubly linked list. Every use stamps the
// entry with a use count: in a bounded cache the cache's, so that stamps compare across the
// groups. A bounded cache's groups keep the list in use order, most recently used first, and
// publish their tail's stamp, so that a full cache evicts the least recently used entry of
// all its groups; an unbounded cache never evicts, so a look-up only stamps the entry with
// its group's count (no neighbours to write) and the walks that go in use order (sweep,
// flush, destroy) sort by the stamps.
struct alignas(64) LockGroup {
    pthread_mutex_t mutex;
    uint32_t count;
    uint32_t shift;  // 32 - log2 of the bucket count
    ses_cache_entry** buckets;
    ses_cache_entry* newest;
    ses_cache_entry* oldest;
    int64_t clock;
    uint64_t uses;
    std::atomic<uint32_t> waiters;  // threads in a wait on the condition
    bool in_use_order;  // the list is in use order (the cache is bounded)
    // In a bounded cache: the cache's use count and entry count, and the stamp of this
    // group's least recently used entry (UINT64_MAX when it has none), written under the
    // mutex and read by an eviction without it.
    std::atomic<uint64_t>* cache_uses;
    std::atomic<uint32_t>* cache_count;
    std::atomic<uint64_t> oldest_used;
    pthread_cond_t cond;
};

}  // namespace

struct ses_cache {
    int32_t running;
    uint32_t group_count;
    uint32_t group_mask;  // group count - 1 when it is a power of two, else 0
    uint32_t group_capacity;
    uint32_t max_entries;  // 0: unbounded
    std::atomic<uint32_t> count;  // entries in all groups (a bounded cache)
    std::atomic<uint64_t> uses;   // the use count of a bounded cache's stamps
    uint32_t lifetime_timeout;
    uint32_t inactivity_timeout;
    uint32_t max_flush_interval;
    uint32_t reauth_for_inactive;
    uint32_t reauth_reset_lifetime;
    ses_cache_stats_hooks hooks;
    int32_t reauth_extend_lifetime;
    bool has_thread;
    pthread_t thread;
    pthread_cond_t expiry_cond;
    pthread_mutex_t expiry_mutex;
    LockGroup* groups;  // inside this allocation, right after the header
};

namespace {

// hash % group count, without the division for the usual 256 groups.
uint32_t group_index(const ses_cache_t* c, uint32_t hash) {
    return c->group_mask != 0 ? hash & c->group_mask : hash % c->group_count;
}

uint32_t holder_id(uint32_t holder) {
    return holder & ~kRemoveAtRelease;
}

bool held_by_me(const ses_cache_entry* e) {
    return e != nullptr && holder_id(e->holder.load(std::memory_order_relaxed)) == self_id();
}

// Under the group mutex, on an entry that is free or held by me: me holds it (a hold of mine
// keeps its removal mark).
void take_hold(ses_cache_entry* e, uint32_t me) {
    if (holder_id(e->holder.load(std::memory_order_relaxed)) != me) {
        e->holder.store(me, std::memory_order_relaxed);
    }
}

void hook(const ses_cache_t* c, ses_cache_stat_hook ses_cache_stats_hooks::*which) {
    ses_cache_stat_hook h = c->hooks.*which;
    if (h != nullptr && c->hooks.enabled != nullptr && *c->hooks.enabled != 0) {
        h();
    }
}

// Destroy calls collected under a group mutex and made after it was released.
class DestroyQueue {
  public:
    DestroyQueue() = default;
    DestroyQueue(const DestroyQueue&) = delete;
    DestroyQueue& operator=(const DestroyQueue&) = delete;

    void push(const ses_cache_entry* e, ses_cache_destroy_reason_t reason) {
        if (e->data == nullptr || e->destroy == nullptr) {
            return;
        }
        Call call{e->destroy, e->data, reason};
        if (m_inline < kInline) {
            m_calls[m_inline++] = call;
        } else {
            if (!m_more) {
                m_more = std::make_unique<std::vector<Call>>();
            }
            m_more->push_back(call);
        }
    }

    void run() {
        uint32_t n = m_inline;
        m_inline = 0;
        for (uint32_t i = 0; i < n; ++i) {
            m_calls[i].fn(m_calls[i].data, m_calls[i].reason);
        }
        if (m_more) {
            std::unique_ptr<std::vector<Call>> more = std::move(m_more);
            for (const Call& call : *more) {
                call.fn(call.data, call.reason);
            }
        }
    }

  private:
    struct Call {
        ses_cache_destroy_fn fn;
        void* data;
        ses_cache_destroy_reason_t reason;
    };
    static constexpr uint32_t kInline = 4;
    Call m_calls[kInline];  // the first m_inline are set
    uint32_t m_inline = 0;
    std::unique_ptr<std::vector<Call>> m_more;
};

// Holds a group mutex for a scope; a thread that unwinds (cancellation or exception) with
// the mutex held releases it on the way out.
class GroupLock {
  public:
    explicit GroupLock(LockGroup& g) : m_group(g) { lock(); }
    GroupLock(const GroupLock&) = delete;
    GroupLock& operator=(const GroupLock&) = delete;
    ~GroupLock() {
        if (m_locked) {
            unlock();
        }
    }
    // The group's mutex and condition are never null: the pthread calls themselves, without
    // the runtime's checking wrappers (another library's call on every look-up).
    void lock() {
        int rc = pthread_mutex_lock(&m_group.mutex);
        if (rc != 0) {
            log_thread_error(kMutexLock, rc);
        }
        m_locked = true;
    }
    void unlock() {
        m_locked = false;
        int rc = pthread_mutex_unlock(&m_group.mutex);
        if (rc != 0) {
            log_thread_error(kMutexUnlock, rc);
        }
    }
    // Waits for a change in the group while another thread than me holds e.
    void waitWhileHeld(const ses_cache_entry* e, uint32_t me) {
        // Counted so that a release with no one waiting skips the broadcast; the count is
        // taken back also when the wait unwinds (the mutex is held again then). A holder
        // gives e back without the mutex: it frees e, then reads the count; the count goes
        // up here before e is read again, so one of the two sees the other (both sequentially
        // consistent), and a release that sees a waiter takes the mutex, which this thread
        // holds until the wait has begun.
        struct Waiting {
            explicit Waiting(std::atomic<uint32_t>& n) : count(n) { count.fetch_add(1); }
            Waiting(const Waiting&) = delete;
            Waiting& operator=(const Waiting&) = delete;
            ~Waiting() { count.fetch_sub(1); }
            std::atomic<uint32_t>& count;
        } waiting(m_group.waiters);
        uint32_t holder = holder_id(e->holder.load());
        if (holder != 0 && holder != me) {
            pthread_cond_wait(&m_group.cond, &m_group.mutex);
        }
    }
    // Wakes the waiters of the group; with the mutex held.
    void broadcast() {
        if (m_group.waiters.load(std::memory_order_relaxed) != 0) {
            broadcast(m_group);
        }
    }
    static void broadcast(LockGroup& g) {
        int rc = pthread_cond_broadcast(&g.cond);
        if (rc != 0) {
            log_thread_error(kCondBroadcast, rc);
        }
    }

  private:
    LockGroup& m_group;
    bool m_locked = false;
};

// The group's bucket for a hash. The group itself is hash % group count, so the bucket
// takes the high bits of a multiplicative mix, which depend on every bit of the hash.
ses_cache_entry** bucket_of(const LockGroup& g, uint32_t hash) {
    return &g.buckets[(hash * 0x9e3779b1u) >> g.shift];
}

// Starts loading the key's bucket before the group mutex is taken, so that the two overlap.
// The index may be growing meanwhile: the fields are read atomically and a stale address is
// harmless to a prefetch.
void prefetch_bucket(const LockGroup& g, uint32_t hash) {
    ses_cache_entry** buckets = __atomic_load_n(&g.buckets, __ATOMIC_RELAXED);
    uint32_t shift = __atomic_load_n(&g.shift, __ATOMIC_RELAXED);
    __builtin_prefetch(&buckets[(hash * 0x9e3779b1u) >> shift]);
}

// Sized for a small capacity at once; a larger (or no) capacity starts small and grows with
// the entries, so that a huge maximum costs nothing up front.
void init_index(LockGroup& g, uint32_t capacity) {
    uint32_t bits = kMinIndexBits;
    while (bits < kMaxInitialIndexBits && (1u << bits) < capacity) {
        ++bits;
    }
    g.shift = 32 - bits;
    g.buckets = static_cast<ses_cache_entry**>(xcalloc(uint64_t{1} << bits, sizeof(void*)));
}

uint32_t bucket_count(const LockGroup& g) {
    return 1u << (32 - g.shift);
}

// Doubles the buckets and spreads the entries over them.
void grow_index(LockGroup& g) {
    uint32_t old_count = bucket_count(g);
    ses_cache_entry** old = g.buckets;
    auto* buckets =
        static_cast<ses_cache_entry**>(xcalloc(uint64_t{old_count} * 2, sizeof(void*)));
    __atomic_store_n(&g.buckets, buckets, __ATOMIC_RELAXED);
    __atomic_store_n(&g.shift, g.shift - 1, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < old_count; ++i) {
        for (ses_cache_entry* e = old[i]; e != nullptr;) {
            ses_cache_entry* next = e->next;
            ses_cache_entry** b = bucket_of(g, e->hash);
            e->next = *b;
            *b = e;
            e = next;
        }
    }
    free(old);
}

bool matches(const ses_cache_entry* e, uint32_t kind, const void* key, int32_t length,
             uint32_t hash) {
    return e->hash == hash && e->key_length == length &&
           (length == 0 || std::memcmp(e->key(), key, static_cast<size_t>(length)) == 0) &&
           (e->kind == kind || (e->kind == kKindAny && kind == 1));
}

// The first matching entry, or null; does not reorder.
ses_cache_entry* index_find(const LockGroup& g, uint32_t kind, const void* key, int32_t length,
                            uint32_t hash) {
    for (ses_cache_entry* e = *bucket_of(g, hash); e != nullptr; e = e->next) {
        if (g.in_use_order && e->hash == hash) {
            // The use list's neighbours are written when the entry goes to the front.
            __builtin_prefetch(e->newer, 1);
            __builtin_prefetch(e->older, 1);
        }
        if (matches(e, kind, key, length, hash)) {
            return e;
        }
    }
    return nullptr;
}

void index_insert(LockGroup& g, ses_cache_entry* e) {
    ses_cache_entry** b = bucket_of(g, e->hash);
    e->next = *b;
    *b = e;
}

void index_erase(LockGroup& g, const ses_cache_entry* e) {
    for (ses_cache_entry** link = bucket_of(g, e->hash); *link != nullptr;
         link = &(*link)->next) {
        if (*link == e) {
            *link = e->next;
            return;
        }
    }
}

void use_unlink(LockGroup& g, ses_cache_entry* e) {
    (e->newer != nullptr ? e->newer->older : g.newest) = e->older;
    (e->older != nullptr ? e->older->newer : g.oldest) = e->newer;
    e->newer = nullptr;
    e->older = nullptr;
}

// Puts the entry into the use list right after newer (at the head when null).
void use_insert_after(LockGroup& g, ses_cache_entry* newer, ses_cache_entry* e) {
    ses_cache_entry* older = newer != nullptr ? newer->older : g.newest;
    e->newer = newer;
    e->older = older;
    (newer != nullptr ? newer->older : g.newest) = e;
    (older != nullptr ? older->newer : g.oldest) = e;
}

// The next use stamp: the cache's count in a bounded cache, else the group's.
uint64_t next_use(LockGroup& g) {
    return g.cache_uses != nullptr ? g.cache_uses->fetch_add(1, std::memory_order_relaxed) + 1
                                   : ++g.uses;
}

// Publishes the stamp of a bounded cache's group's least recently used entry.
void note_oldest(LockGroup& g) {
    if (g.in_use_order) {
        g.oldest_used.store(g.oldest != nullptr ? g.oldest->used : UINT64_MAX,
                            std::memory_order_relaxed);
    }
}

// Links an entry whose hash is set into the group as its most recently used.
void attach(LockGroup& g, ses_cache_entry* e) {
    e->used = next_use(g);
    index_insert(g, e);
    use_insert_after(g, nullptr, e);
    if (g.cache_count != nullptr) {
        g.cache_count->fetch_add(1, std::memory_order_relaxed);
    }
    note_oldest(g);
    if (++g.count > bucket_count(g) && g.shift > 1) {
        grow_index(g);
    }
}

void detach(LockGroup& g, ses_cache_entry* e) {
    index_erase(g, e);
    use_unlink(g, e);
    if (g.cache_count != nullptr) {
        g.cache_count->fetch_sub(1, std::memory_order_relaxed);
    }
    note_oldest(g);
    --g.count;
}

// Finds the key and makes its entry the most recently used.
ses_cache_entry* find_to_front(LockGroup& g, uint32_t kind, const void* key, int32_t length,
                               uint32_t hash) {
    ses_cache_entry* e = index_find(g, kind, key, length, hash);
    if (e != nullptr) {
        e->used = next_use(g);
        if (g.in_use_order) {
            if (g.newest != e) {
                use_unlink(g, e);
                use_insert_after(g, nullptr, e);
            }
            note_oldest(g);
        }
    }
    return e;
}

// Finds the key, waiting while another thread holds its entry; null when it is not there.
ses_cache_entry* find_unheld(LockGroup& g, GroupLock& lock, uint32_t me, uint32_t kind,
                             const void* key, int32_t length, uint32_t hash) {
    for (;;) {
        ses_cache_entry* e = find_to_front(g, kind, key, length, hash);
        if (e == nullptr) {
            return nullptr;
        }
        // Acquire: the last holder's writes to the entry, given back without the mutex.
        uint32_t holder = holder_id(e->holder.load(std::memory_order_acquire));
        if (holder == 0 || holder == me) {
            return e;
        }
        lock.waitWhileHeld(e, me);
    }
}

// The group's entries, most recently used first.
std::vector<ses_cache_entry*> by_use(const LockGroup& g) {
    std::vector<ses_cache_entry*> v;
    v.reserve(g.count);
    for (ses_cache_entry* e = g.newest; e != nullptr; e = e->older) {
        v.push_back(e);
    }
    if (!g.in_use_order) {
        std::sort(v.begin(), v.end(), [](const ses_cache_entry* a, const ses_cache_entry* b) {
            return a->used > b->used;
        });
    }
    return v;
}

ses_cache_entry* new_entry(uint32_t kind, const void* key, int32_t length) {
    int32_t capacity = length > 0 ? length : 0;
    void* block = xmalloc(sizeof(ses_cache_entry) + static_cast<size_t>(capacity) + 1);
    auto* e = new (block) ses_cache_entry{};
    if (length > 0) {
        std::memcpy(e->key(), key, static_cast<size_t>(length));
    }
    e->key()[capacity] = 0;
    e->key_length = capacity;
    e->key_capacity = capacity;
    e->kind = kind;
    return e;
}

void free_entry(ses_cache_entry* e) {
    e->~ses_cache_entry();
    free(e);
}

// Makes room for a key of length bytes in an entry that is in no group; the entry may move.
ses_cache_entry* grow_entry(ses_cache_entry* e, int32_t length) {
    if (length <= e->key_capacity) {
        return e;
    }
    // The record is trivially relocatable apart from the atomic, which is copied by hand.
    uint32_t holder = e->holder.load(std::memory_order_relaxed);
    void* block = xmalloc(sizeof(ses_cache_entry) + static_cast<size_t>(length) + 1);
    auto* n = new (block) ses_cache_entry{};
    n->kind = e->kind;
    std::memset(n->key(), 0, static_cast<size_t>(length) + 1);
    std::memcpy(n->key(), e->key(), static_cast<size_t>(e->key_length));
    n->key_length = e->key_length;
    n->key_capacity = length;
    n->group = e->group;
    n->hash = e->hash;
    n->destroy = e->destroy;
    n->holder.store(holder, std::memory_order_relaxed);
    n->lifetime_expiry = e->lifetime_expiry;
    n->inactivity_expiry = e->inactivity_expiry;
    n->saved_inactivity_expiry = e->saved_inactivity_expiry;
    n->inactive = e->inactive;
    n->grace_used = e->grace_used;
    n->inactivity_timeout = e->inactivity_timeout;
    n->data = e->data;
    n->used = e->used;
    free_entry(e);
    return n;
}

void set_key(ses_cache_entry* e, const void* key, int32_t length, uint32_t hash) {
    if (length > 0) {
        std::memcpy(e->key(), key, static_cast<size_t>(length));
    }
    e->key()[length] = 0;
    e->key_length = length;
    e->hash = hash;
}

// Unlinks the entry, counts it out and frees it.
void drop(LockGroup& g, ses_cache_entry* e) {
    detach(g, e);
    free_entry(e);
}

// The expiry check of one entry under its group mutex: true when it removed the entry.
bool expiry_check(ses_cache_t* c, LockGroup& g, ses_cache_entry* e, int64_t t,
                  DestroyQueue& q) {
    bool lifetime_ended = e->lifetime_expiry != 0 && e->lifetime_expiry <= t;
    bool idle = !lifetime_ended && e->inactivity_expiry != 0 && e->inactivity_expiry <= t;
    if (!lifetime_ended && !idle) {
        return false;
    }
    if (e->holder.load(std::memory_order_acquire) != 0) {
        return false;
    }
    if (idle && c->reauth_for_inactive != 0) {
        if (e->inactive == 0) {
            e->inactive = 1;
            hook(c, &ses_cache_stats_hooks::inactive_timeout);
        }
        return false;
    }
    if (c->reauth_extend_lifetime > 0 && c->reauth_for_inactive != 0 &&
        c->reauth_reset_lifetime != 0 && e->grace_used == 0) {
        e->inactive = 1;
        e->grace_used = 1;
        e->lifetime_expiry += c->reauth_extend_lifetime;
        hook(c, &ses_cache_stats_hooks::lifetime_timeout);
        return false;
    }
    q.push(e, idle ? SES_CACHE_DESTROY_INACTIVE : SES_CACHE_DESTROY_LIFETIME);
    drop(g, e);
    hook(c, idle ? &ses_cache_stats_hooks::inactive_timeout
                 : &ses_cache_stats_hooks::lifetime_timeout);
    return true;
}

// Makes room in a full bounded cache: while it holds more than its maximum, the least
// recently used entry that no thread holds goes, from whichever group has it. Called with no
// group mutex held; the groups' published stamps pick the group, whose tail is then read
// under its mutex (a group whose tail entries are all held is passed over).
thread_local int64_t t_evicted_idle_at = 0;

void make_room(ses_cache_t* c) {
    if (c->max_entries == 0) {
        return;
    }
    for (uint32_t tries = 0; tries < c->group_count &&
                             c->count.load(std::memory_order_relaxed) > c->max_entries;) {
        uint32_t pick = c->group_count;
        uint64_t oldest = UINT64_MAX;
        for (uint32_t i = 0; i < c->group_count; ++i) {
            uint64_t used = c->groups[i].oldest_used.load(std::memory_order_relaxed);
            if (used < oldest) {
                oldest = used;
                pick = i;
            }
        }
        if (pick == c->group_count) {
            return;
        }
        LockGroup& g = c->groups[pick];
        DestroyQueue q;
        bool evicted = false;
        int64_t idle_at = 0;
        {
            GroupLock lock(g);
            ses_cache_entry* e = g.oldest;
            while (e != nullptr && e->holder.load(std::memory_order_acquire) != 0) {
                e = e->newer;
            }
            if (e != nullptr && c->count.load(std::memory_order_relaxed) > c->max_entries) {
                hook(c, &ses_cache_stats_hooks::lru_expired);
                idle_at = e->inactivity_expiry;
                if (e->lifetime_expiry != 0 && (idle_at == 0 || e->lifetime_expiry < idle_at)) {
                    idle_at = e->lifetime_expiry;
                }
                q.push(e, SES_CACHE_DESTROY_LRU);
                drop(g, e);
                hook(c, &ses_cache_stats_hooks::del);
                evicted = true;
            } else if (e == nullptr && g.oldest != nullptr) {
                // Every entry of the group is held: its stamp no longer leads the search.
                g.oldest_used.store(UINT64_MAX - 1, std::memory_order_relaxed);
            }
        }
        t_evicted_idle_at = idle_at;
        q.run();
        t_evicted_idle_at = 0;
        if (!evicted) {
            ++tries;
        }
    }
}

void sweep_group(ses_cache_t* c, LockGroup& g, int64_t t, uint32_t interval) {
    DestroyQueue q;
    {
        GroupLock lock(g);
        if (g.in_use_order) {
            for (ses_cache_entry* e = g.newest; e != nullptr;) {
                ses_cache_entry* older = e->older;
                expiry_check(c, g, e, t, q);
                e = older;
            }
        } else {
            for (ses_cache_entry* e : by_use(g)) {
                expiry_check(c, g, e, t, q);
            }
        }
        g.clock = t + interval / 2;
    }
    q.run();
}

uint32_t interval_of(const ses_cache_t* c) {
    uint32_t a = c->lifetime_timeout;
    uint32_t b = c->inactivity_timeout;
    if (a == 0 && b == 0) {
        return 0;
    }
    uint32_t base = a == 0 ? b : (b == 0 ? a : (a < b ? a : b));
    uint32_t interval = base / 4;
    if (interval < 1) {
        interval = 1;
    }
    if (c->max_flush_interval != 0 && c->max_flush_interval < interval) {
        interval = c->max_flush_interval;
    }
    return interval;
}

void* expiry_thread(void* arg) {
    auto* c = static_cast<ses_cache_t*>(arg);
    uint32_t interval = interval_of(c);
    if (interval == 0) {
        return nullptr;
    }
    int rc = _pthread_mutex_lock(&c->expiry_mutex);
    if (rc != 0) {
        log_thread_error(kMutexLock, rc);
    }
    while (c->running == 1) {
        int64_t t = now();
        for (uint32_t i = 0; i < c->group_count; ++i) {
            sweep_group(c, c->groups[i], t, interval);
        }
        struct timespec until {};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += interval;
        if (c->running != 1) {
            break;
        }
        _pthread_cond_timedwait(&c->expiry_cond, &c->expiry_mutex, &until);
    }
    rc = _pthread_mutex_unlock(&c->expiry_mutex);
    if (rc != 0) {
        log_thread_error(kMutexUnlock, rc);
    }
    return nullptr;
}

LockGroup& group_of(ses_cache_t* c, const ses_cache_entry* e) {
    return c->groups[e->group];
}

// Unlinks a held entry (delete hook) and queues its destroy call when a reason is given.
void take_out(ses_cache_t* c, LockGroup& g, ses_cache_entry* e,
              const ses_cache_destroy_reason_t* reason, DestroyQueue& q) {
    if (reason != nullptr) {
        q.push(e, *reason);
    }
    hook(c, &ses_cache_stats_hooks::del);
    drop(g, e);
}

// Ends the caller's hold on e: step runs under the group's lock (taking e out or letting it
// go), the waiters are woken, and the destroy call-backs step queued run after the lock.
template <typename Step>
void end_hold(ses_cache_t* c, ses_cache_entry* e, Step step) {
    if (c == nullptr || !held_by_me(e)) {
        return;
    }
    LockGroup& g = group_of(c, e);
    DestroyQueue q;
    {
        GroupLock lock(g);
        step(g, q);
        lock.broadcast();
    }
    q.run();
}

enum class AddMode {
    kReplace,  // an existing entry gets the new data (the old is destroyed with reason 3)
    kKeep,     // an existing entry is returned with its own data
    kNew,      // an existing entry, held or not, refuses the add
};

int add_common(ses_cache_t* c, uint32_t kind, const void* key, int32_t key_length,
               const int64_t* lifetime_expiry, int32_t inactivity_timeout,
               ses_cache_destroy_fn destroy, void* data, ses_cache_entry** entry,
               void** found_data, AddMode mode) {
    if (entry != nullptr) {
        *entry = nullptr;
    }
    if (c == nullptr || key_length < 0 || (key == nullptr && key_length > 0)) {
        return 0;
    }
    uint32_t h = key_hash(key, key_length);
    uint32_t gi = group_index(c, h);
    LockGroup& g = c->groups[gi];
    prefetch_bucket(g, h);
    DestroyQueue q;
    ses_cache_entry* e = nullptr;
    {
        GroupLock lock(g);
        uint32_t me = self_id();
        if (mode == AddMode::kNew && index_find(g, kind, key, key_length, h) != nullptr) {
            return 0;  // taken, whoever holds it
        }
        e = find_unheld(g, lock, me, kind, key, key_length, h);
        if (e != nullptr && mode == AddMode::kKeep) {
            hook(c, &ses_cache_stats_hooks::hit);
            take_hold(e, me);
            if (found_data != nullptr) {
                *found_data = e->data;
            }
            if (entry != nullptr) {
                *entry = e;
            }
            return 1;
        }
        if (e != nullptr) {
            q.push(e, SES_CACHE_DESTROY_REPLACED);
            e->data = nullptr;
            hook(c, &ses_cache_stats_hooks::del);
        } else {
            e = new_entry(kind, key, key_length);
            e->hash = h;
            attach(g, e);
        }
        e->group = gi;
        e->data = data;
        e->destroy = destroy;
        if (lifetime_expiry != nullptr) {
            e->lifetime_expiry = *lifetime_expiry;
        } else if (c->lifetime_timeout != 0) {
            e->lifetime_expiry = g.clock + c->lifetime_timeout;
        } else {
            e->lifetime_expiry = 0;
        }
        int32_t t = inactivity_timeout != 0 ? inactivity_timeout
                                            : static_cast<int32_t>(c->inactivity_timeout);
        e->inactivity_expiry = t != 0 ? g.clock + t : 0;
        e->saved_inactivity_expiry = 0;
        e->inactivity_timeout = t;
        hook(c, &ses_cache_stats_hooks::add);
        take_hold(e, me);
    }
    q.run();
    make_room(c);
    if (found_data != nullptr) {
        *found_data = data;
    }
    if (entry != nullptr) {
        *entry = e;
    }
    return 1;
}

}  // namespace

extern "C" {

int64_t ses_cache_evicted_idle_at(void) {
    return t_evicted_idle_at;
}

int ses_cache_create(uint32_t lifetime_timeout, uint32_t inactivity_timeout,
                     uint32_t max_flush_interval, uint32_t max_entries,
                     uint32_t reauth_for_inactive, uint32_t reauth_reset_lifetime,
                     int32_t reauth_extend_lifetime, const ses_cache_stats_hooks* hooks,
                     ses_cache_t** cache) {
    int64_t t = now();
    uint32_t groups = kMaxGroups;
    uint32_t capacity = 0;
    if (max_entries == 0) {
        groups = kMaxGroups;
        capacity = 0;
    } else if (max_entries < kMaxGroups * kGroupSize) {
        groups = (max_entries + kGroupSize - 1) / kGroupSize;
        capacity = kGroupSize;
    } else {
        groups = kMaxGroups;
        capacity = max_entries / kMaxGroups;
    }
    size_t header = (sizeof(ses_cache) + alignof(LockGroup) - 1) / alignof(LockGroup) *
                    alignof(LockGroup);
    size_t size = header + sizeof(LockGroup) * groups;
    void* block = std::aligned_alloc(alignof(LockGroup), (size + 63) / 64 * 64);
    if (block == nullptr) {
        return 0;
    }
    std::memset(block, 0, size);
    auto* c = new (block) ses_cache{};
    c->running = 1;
    c->group_count = groups;
    c->group_mask = groups > 1 && (groups & (groups - 1)) == 0 ? groups - 1 : 0;
    c->group_capacity = capacity;
    c->max_entries = max_entries;
    c->lifetime_timeout = lifetime_timeout;
    c->inactivity_timeout = inactivity_timeout;
    c->max_flush_interval = max_flush_interval;
    c->reauth_for_inactive = reauth_for_inactive;
    c->reauth_reset_lifetime = reauth_reset_lifetime;
    c->reauth_extend_lifetime = reauth_extend_lifetime;
    c->groups = reinterpret_cast<LockGroup*>(static_cast<char*>(block) + header);
    for (uint32_t i = 0; i < groups; ++i) {
        LockGroup* g = new (&c->groups[i]) LockGroup{};
        g->clock = t;
        g->in_use_order = capacity != 0;
        if (capacity != 0) {
            g->cache_uses = &c->uses;
            g->cache_count = &c->count;
        }
        g->oldest_used.store(UINT64_MAX, std::memory_order_relaxed);
        init_index(*g, capacity);
        int rc = _pthread_mutex_init(&g->mutex, nullptr);
        if (rc != 0) {
            log_thread_error(kMutexCreate, rc);
        }
        rc = _pthread_cond_init(&g->cond, nullptr);
        if (rc != 0) {
            log_thread_error(kCondCreate, rc);
        }
    }
    if (hooks != nullptr) {
        c->hooks = *hooks;
    }
    if (lifetime_timeout != 0 || inactivity_timeout != 0) {
        int rc = _pthread_cond_init(&c->expiry_cond, nullptr);
        if (rc != 0) {
            log_thread_error(kCondCreate, rc);
        }
        rc = _pthread_mutex_init(&c->expiry_mutex, nullptr);
        if (rc != 0) {
            log_thread_error(kMutexCreate, rc);
        }
        rc = vrwthread_create_(__FILE__, __LINE__, &c->thread, nullptr, expiry_thread, c);
        if (rc != 0) {
            log_thread_error(kThreadCreate, rc);
            _pthread_cond_destroy(&c->expiry_cond);
            _pthread_mutex_destroy(&c->expiry_mutex);
            for (uint32_t i = 0; i < groups; ++i) {
                _pthread_mutex_destroy(&c->groups[i].mutex);
                _pthread_cond_destroy(&c->groups[i].cond);
                free(c->groups[i].buckets);
            }
            free(block);
            return 0;
        }
        c->has_thread = true;
    }
    *cache = c;
    return 1;
}

void ses_cache_destroy(ses_cache_t* c) {
    if (c == nullptr) {
        return;
    }
    if (c->has_thread) {
        int rc = _pthread_mutex_lock(&c->expiry_mutex);
        if (rc != 0) {
            log_thread_error(kMutexLock, rc);
        }
        c->running = 0;
        rc = _pthread_cond_signal(&c->expiry_cond);
        if (rc != 0) {
            log_thread_error(kCondSignal, rc);
        }
        rc = _pthread_mutex_unlock(&c->expiry_mutex);
        if (rc != 0) {
            log_thread_error(kMutexUnlock, rc);
        }
        rc = _pthread_join(c->thread, nullptr);
        if (rc != 0) {
            log_thread_error(kThreadJoin, rc);
        }
        if ((rc = _pthread_mutex_destroy(&c->expiry_mutex)) != 0) {
            log_thread_error(kMutexDestroy, rc);
        }
        if ((rc = _pthread_cond_destroy(&c->expiry_cond)) != 0) {
            log_thread_error(kCondDestroy, rc);
        }
    } else {
        c->running = 0;
    }
    uint32_t me = self_id();
    for (uint32_t i = 0; i < c->group_count; ++i) {
        LockGroup& g = c->groups[i];
        DestroyQueue q;
        {
            GroupLock lock(g);
            // After a wait for a holder, whose release may have removed its entry, the
            // order is taken afresh.
            for (bool waited = true; waited;) {
                waited = false;
                for (ses_cache_entry* e : by_use(g)) {
                    uint32_t holder = holder_id(e->holder.load(std::memory_order_acquire));
                    if (holder != 0 && holder != me) {
                        lock.waitWhileHeld(e, me);
                        waited = true;
                        break;
                    }
                    q.push(e, SES_CACHE_DESTROY_FLUSHED);
                    hook(c, &ses_cache_stats_hooks::del);
                    drop(g, e);
                }
            }
        }
        q.run();
        int rc = _pthread_mutex_destroy(&g.mutex);
        if (rc != 0) {
            log_thread_error(kMutexDestroy, rc);
        }
        if ((rc = _pthread_cond_destroy(&g.cond)) != 0) {
            log_thread_error(kCondDestroy, rc);
        }
        free(g.buckets);
        g.~LockGroup();
    }
    c->~ses_cache();
    free(c);
}

void ses_cache_get_config(ses_cache_t* c, uint32_t* lifetime_timeout,
                          uint32_t* inactivity_timeout, uint32_t* max_flush_interval,
                          uint32_t* group_capacity, uint32_t* reauth_for_inactive,
                          uint32_t* reauth_reset_lifetime, int32_t* reauth_extend_lifetime) {
    if (c == nullptr) {
        return;
    }
    if (lifetime_timeout != nullptr) *lifetime_timeout = c->lifetime_timeout;
    if (inactivity_timeout != nullptr) *inactivity_timeout = c->inactivity_timeout;
    if (max_flush_interval != nullptr) *max_flush_interval = c->max_flush_interval;
    if (group_capacity != nullptr) *group_capacity = c->group_capacity;
    if (reauth_for_inactive != nullptr) *reauth_for_inactive = c->reauth_for_inactive;
    if (reauth_reset_lifetime != nullptr) *reauth_reset_lifetime = c->reauth_reset_lifetime;
    if (reauth_extend_lifetime != nullptr) *reauth_extend_lifetime = c->reauth_extend_lifetime;
}

int ses_cache_add(ses_cache_t* c, uint32_t kind, const void* key, int32_t key_length,
                  const int64_t* lifetime_expiry, int32_t inactivity_timeout,
                  ses_cache_destroy_fn destroy, void* data, ses_cache_entry** entry) {
    return add_common(c, kind, key, key_length, lifetime_expiry, inactivity_timeout, destroy,
                      data, entry, nullptr, AddMode::kReplace);
}

int ses_cache_add_new(ses_cache_t* c, uint32_t kind, const void* key, int32_t key_length,
                      const int64_t* lifetime_expiry, int32_t inactivity_timeout,
                      ses_cache_destroy_fn destroy, void* data, ses_cache_entry** entry) {
    return add_common(c, kind, key, key_length, lifetime_expiry, inactivity_timeout, destroy,
                      data, entry, nullptr, AddMode::kNew);
}

int ses_cache_add_if_not_found(ses_cache_t* c, uint32_t kind, const void* key,
                               int32_t key_length, const int64_t* lifetime_expiry,
                               int32_t inactivity_timeout, ses_cache_destroy_fn destroy,
                               void* data, ses_cache_entry** entry, void** found_data) {
    return add_common(c, kind, key, key_length, lifetime_expiry, inactivity_timeout, destroy,
                      data, entry, found_data, AddMode::kKeep);
}

int ses_cache_lookup(ses_cache_t* c, uint32_t kind, const void* key, int32_t key_length,
                     int refresh_inactivity, int extend_lifetime, ses_cache_entry** entry) {
    int64_t t = now();
    if (entry != nullptr) {
        *entry = nullptr;
    }
    if (c == nullptr || key_length < 0 || (key == nullptr && key_length > 0)) {
        return 0;
    }
    uint32_t h = key_hash(key, key_length);
    LockGroup& g = c->groups[group_index(c, h)];
    prefetch_bucket(g, h);
    DestroyQueue q;
    ses_cache_entry* found = nullptr;
    {
        GroupLock lock(g);
        uint32_t me = self_id();
        ses_cache_entry* e = nullptr;
        e = find_unheld(g, lock, me, kind, key, key_length, h);
        if (e == nullptr) {
            hook(c, &ses_cache_stats_hooks::miss);
        } else if (expiry_check(c, g, e, t, q)) {
            lock.broadcast();
        } else {
            if (refresh_inactivity != 0 && e->inactive == 0 && e->inactivity_timeout != 0) {
                e->saved_inactivity_expiry = e->inactivity_expiry;
                e->inactivity_expiry = g.clock + e->inactivity_timeout;
            }
            if (extend_lifetime != 0 && c->reauth_extend_lifetime > 0 &&
                e->lifetime_expiry != 0 &&
                e->lifetime_expiry - g.clock < c->reauth_extend_lifetime) {
                e->lifetime_expiry += c->reauth_extend_lifetime;
            }
            take_hold(e, me);
            hook(c, &ses_cache_stats_hooks::hit);
            found = e;
        }
    }
    q.run();
    if (entry != nullptr) {
        *entry = found;
    }
    return found != nullptr ? 1 : 0;
}

void ses_cache_release(ses_cache_t* c, ses_cache_entry* e) {
    if (c == nullptr || e == nullptr) {
        return;
    }
    // An unmarked hold goes back without the group mutex: the group is read while e is
    // still held, and e is not touched once free (another thread may take and remove it).
    // Only the group's waiter count is read after that, as a mutex's unlock reads its word
    // last (ses_cache_destroy, which waits for holders, is called once requests have ended).
    uint32_t me = self_id();
    LockGroup& g = group_of(c, e);
    uint32_t expected = me;
    if (e->holder.compare_exchange_strong(expected, 0)) {
        if (g.waiters.load() != 0) {
            GroupLock lock(g);
            GroupLock::broadcast(g);
        }
        return;
    }
    // Marked by a flush (or not mine): the entry goes under the mutex.
    end_hold(c, e, [c, e](LockGroup& grp, DestroyQueue& q) {
        ses_cache_destroy_reason_t reason = SES_CACHE_DESTROY_FLUSHED;
        take_out(c, grp, e, &reason, q);
    });
}

void ses_cache_remove(ses_cache_t* c, ses_cache_entry* e) {
    end_hold(c, e, [c, e](LockGroup& g, DestroyQueue& q) {
        ses_cache_destroy_reason_t reason = SES_CACHE_DESTROY_REMOVED;
        take_out(c, g, e, &reason, q);
    });
}

void ses_cache_unlink(ses_cache_t* c, ses_cache_entry* e) {
    end_hold(c, e, [c, e](LockGroup& g, DestroyQueue& q) { take_out(c, g, e, nullptr, q); });
}

int ses_cache_rename(ses_cache_t* c, ses_cache_entry** entry, const void* key,
                     int32_t key_length) {
    if (c == nullptr || entry == nullptr || !held_by_me(*entry) || key_length < 0 ||
        (key == nullptr && key_length > 0)) {
        return 0;
    }
    ses_cache_entry* e = *entry;
    uint32_t h = key_hash(key, key_length);
    uint32_t old_gi = e->group;
    uint32_t new_gi = group_index(c, h);
    LockGroup& old_g = c->groups[old_gi];
    if (old_gi == new_gi) {
        GroupLock lock(old_g);
        if (index_find(old_g, e->kind, key, key_length, h) != nullptr) {
            return 0;
        }
        // Out of the index and the use list while it may move; back at the same place.
        ses_cache_entry* newer = e->newer;
        index_erase(old_g, e);
        use_unlink(old_g, e);
        e = grow_entry(e, key_length);
        set_key(e, key, key_length, h);
        index_insert(old_g, e);
        use_insert_after(old_g, newer, e);
        *entry = e;
        return 1;
    }
    // Both groups are locked, the lower index first (no other path holds two), so that the
    // entry leaves its key only once the new key is known to be free: the old key is never
    // free while the entry may still go back to it.
    LockGroup& new_g = c->groups[new_gi];
    DestroyQueue q;
    {
        GroupLock first(old_gi < new_gi ? old_g : new_g);
        GroupLock second(old_gi < new_gi ? new_g : old_g);
        if (index_find(new_g, e->kind, key, key_length, h) != nullptr) {
            return 0;
        }
        detach(old_g, e);
        e = grow_entry(e, key_length);
        set_key(e, key, key_length, h);
        e->group = new_gi;
        attach(new_g, e);
        *entry = e;
        // Waiters on the old group look again and no longer find the entry there.
        (old_gi < new_gi ? first : second).broadcast();
    }
    q.run();
    return 1;
}

void ses_cache_flush(ses_cache_t* c) {
    if (c == nullptr) {
        return;
    }
    uint32_t me = self_id();
    for (uint32_t i = 0; i < c->group_count; ++i) {
        LockGroup& g = c->groups[i];
        DestroyQueue q;
        {
            GroupLock lock(g);
            for (ses_cache_entry* e : by_use(g)) {
                // A holder may give e back meanwhile: the mark goes in only while e is held.
                uint32_t holder = e->holder.load(std::memory_order_acquire);
                while (holder != 0 && holder_id(holder) != me &&
                       !e->holder.compare_exchange_weak(holder, holder | kRemoveAtRelease,
                                                        std::memory_order_acq_rel,
                                                        std::memory_order_acquire)) {
                }
                if (holder == 0) {
                    q.push(e, SES_CACHE_DESTROY_FLUSHED);
                    hook(c, &ses_cache_stats_hooks::del);
                    drop(g, e);
                }
            }
        }
        q.run();
    }
}

void* ses_cache_get_data(ses_cache_entry* e) {
    return held_by_me(e) ? e->data : nullptr;
}

int64_t ses_cache_get_lifetime_timeout(ses_cache_entry* e) {
    return held_by_me(e) ? e->lifetime_expiry : 0;
}

void ses_cache_set_lifetime_timeout(ses_cache_t* c, ses_cache_entry* e, int64_t expiry) {
    if (c == nullptr || !held_by_me(e)) {
        return;
    }
    GroupLock lock(group_of(c, e));
    e->lifetime_expiry = expiry;
}

ses_cache_destroy_fn ses_cache_get_destroy_function(ses_cache_entry* e) {
    return held_by_me(e) ? e->destroy : nullptr;
}

void ses_cache_set_destroy_function(ses_cache_t* c, ses_cache_entry* e,
                                    ses_cache_destroy_fn destroy) {
    if (c == nullptr || !held_by_me(e)) {
        return;
    }
    GroupLock lock(group_of(c, e));
    e->destroy = destroy;
}

int32_t ses_cache_entry_get_inactivity_timeout(ses_cache_entry* e) {
    return e != nullptr ? e->inactivity_timeout : 0;
}

void ses_cache_entry_set_inactivity_timeout(ses_cache_t* c, ses_cache_entry* e, int32_t seconds) {
    if (c == nullptr || !held_by_me(e)) {
        return;
    }
    LockGroup& g = group_of(c, e);
    GroupLock lock(g);
    e->inactivity_timeout = seconds;
    if (seconds != 0) {
        e->saved_inactivity_expiry = 0;
        e->inactivity_expiry = g.clock + seconds;
    } else {
        e->inactivity_expiry = 0;
    }
}

void ses_cache_entry_reactivate(ses_cache_t* c, ses_cache_entry* e) {
    if (c == nullptr || !held_by_me(e)) {
        return;
    }
    LockGroup& g = group_of(c, e);
    GroupLock lock(g);
    if (e->inactivity_timeout != 0) {
        e->saved_inactivity_expiry = e->inactivity_expiry;
        e->inactivity_expiry = g.clock + e->inactivity_timeout;
    }
    e->inactive = 0;
    e->grace_used = 0;
    if (c->reauth_reset_lifetime == 1) {
        e->lifetime_expiry = c->lifetime_timeout != 0 ? g.clock + c->lifetime_timeout : 0;
    }
}

uint32_t ses_cache_is_inactive(ses_cache_entry* e) {
    return held_by_me(e) ? e->inactive : 0;
}

void ses_cache_get_hold_state(ses_cache_entry* e, int64_t* lifetime, uint32_t* inactive) {
    const bool held = held_by_me(e);
    *lifetime = held ? e->lifetime_expiry : 0;
    *inactive = held ? e->inactive : 0;
}

void ses_cache_revert_inactivity_time(ses_cache_entry* e) {
    if (held_by_me(e) && e->saved_inactivity_expiry != 0) {
        e->inactivity_expiry = e->saved_inactivity_expiry;
    }
}

void ses_cache_set_clock(int64_t (*clock)(void)) {
    g_clock.store(clock, std::memory_order_release);
}

uint32_t ses_cache_sweep_interval(const ses_cache_t* c) {
    return c != nullptr && c->has_thread ? interval_of(c) : 0;
}

uint32_t ses_cache_group_count(const ses_cache_t* c) {
    return c != nullptr ? c->group_count : 0;
}

uint32_t ses_cache_group_of_key(const ses_cache_t* c, const void* key, int32_t key_length) {
    return c != nullptr && key_length >= 0 && (key != nullptr || key_length == 0)
               ? group_index(c, key_hash(key, key_length))
               : 0;
}

uint32_t ses_cache_entry_count(ses_cache_t* c) {
    uint32_t n = 0;
    for (uint32_t i = 0; c != nullptr && i < c->group_count; ++i) {
        GroupLock lock(c->groups[i]);
        n += c->groups[i].count;
    }
    return n;
}

void ses_cache_sweep(ses_cache_t* c) {
    if (c == nullptr) {
        return;
    }
    int64_t t = now();
    uint32_t interval = interval_of(c);
    for (uint32_t i = 0; i < c->group_count; ++i) {
        sweep_group(c, c->groups[i], t, interval);
    }
}

}  // extern "C"
