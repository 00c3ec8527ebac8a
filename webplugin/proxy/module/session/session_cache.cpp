/*
 * Files sessions under keys in hash-chosen buckets, hands them out locked and counted, and ends
 * them on removal, time-out or overflow. A look-up finds an entry under the bucket's shared lock,
 * counts the session to pin it, lets the lock go, and takes it exclusively if lists must change,
 * checking the entry again because it may have moved in between. An entry is on the MRU list, on
 * the pending list (stale) while its session is still referenced, or behind a newer entry through
 * displaced. checkTimeouts is what empties the pending list in normal running, so it has to be
 * called regularly. Initialize comes before any other use, and shutdown returns a bucket to its
 * uninitialised state.
 */
#include "webplugin/proxy/module/session/session_cache.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/session/session.h"
#include "webplugin/proxy/stats/stats_mgr.h"

namespace {
constexpr int kNotFound = 0x35F02180;         // QLBIC0384E
constexpr uint32_t kLockFailed = 0x35F021BFu;  // QLBIC0447W
constexpr int kNotInit = 0x35F02010;          // QLBIC0016E

using Entry = GTWSessionMRUQueue::session_entry;

// The callers show what the codes count: get sends 0 when the key is found and 1 when it is not,
// put sends 6 when a full bucket drops its tail, and checkTimeouts sends 5 for a lifetime expiry
// and 4 for any other. Nothing is counted when there is no statistics manager or its session part
// is off.
void statEvent(int event) {
    GTWStatsMgr* stats = GTWStatsMgr::getInstance();
    if (stats != nullptr && stats->sesCache().enabled())
        stats->sesCache()._event(event);
}

// The entry must be off every list, as its old links are overwritten without being followed. The
// caller holds the lock that guards the queue and keeps the matching counter (m_live or
// m_freeCount) in step itself.
void pushHead(gtw_q& q, Entry* e) {
    e->prev = nullptr;
    e->next = q.first;
    if (q.first != nullptr)
        q.first->prev = e;
    else
        q.last = e;
    q.first = e;
}

// The queue passed must be the one that holds the entry: for an entry at either end, the queue's
// own first or last is rewritten.
void unlink(gtw_q& q, Entry* e) {
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        q.first = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        q.last = e->prev;
    // Cleared links are what inMru relies on: an entry with no prev that is not the list's first
    // counts as off the list.
    e->next = e->prev = nullptr;
}
}  // namespace

// ---- keys --------------------------------------------------------------------------------------

int GTWStringSessionKey::set(const GTWStringRefT<char>& text, bool copy) {
    // With copy, the reference is pointed at the key's own string, so the key no longer depends on
    // the caller's text.
    if (copy) {
        if (!m_owned.assign(text))
            return static_cast<int>(GTW_S_NO_MEMORY);
        m_ref.set(m_owned);
    } else {
        m_ref.set(text);
    }
    // The text changed, so a hash computed for the old one must not be used to choose a bucket.
    m_hashValid = false;
    return 0;
}

// The cast is unchecked, so one cache must be used with a single kind of key; the same holds for
// the other two compare methods.
int GTWStringSessionKey::compare(const GTWSessionKey& other) const {
    const auto& o = static_cast<const GTWStringSessionKey&>(other);
    return m_ref.compare(o.m_ref);
}

uint32_t GTWStringSessionKey::hash() const {
    if (!m_hashValid) {
        // 5381, then h * 33 XOR each byte taken as a signed value.
        uint32_t h = 5381;
        const char* p = m_ref.getData();
        // For the one-byte text "a" this gives 5381 * 33 = 177573, and 177573 XOR 97 = 177604. A
        // byte of 0x80 or more is widened with its sign, so it also flips the upper 24 bits: 0x80
        // enters as 0xFFFFFF80. Equal texts must hash alike, or a look-up would search a different
        // bucket from the one put used.
        for (int32_t i = 0, n = m_ref.getLen(); i < n; ++i)
            h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i])));
        m_hash = h;
        m_hashValid = true;
    }
    return m_hash;
}

const char* GTWStringSessionKey::get() const {
    return m_ref.getData();
}

int GTWBufferSessionKey::set(const GTWBuffer& bytes, bool copy) {
    if (copy) {
        // The copy goes into a fixed array of 128 bytes, so longer input is not allowed here. An
        // empty buffer is accepted and skips the memcpy, whose pointers must be valid even for a
        // length of 0.
        GTW_ASSERT(bytes.getLen() <= MAX_SSL_SESSION_ID_SIZE);
        if (bytes.getLen() > 0)
            memcpy(m_bytes, bytes.getData(), static_cast<size_t>(bytes.getLen()));
        m_length = bytes.getLen();
        m_view = GTWBuffer(m_bytes, m_length);
    } else {
        m_view = bytes;
    }
    return 0;
}

// Orders by the common prefix first and then by length: {1,2} against {1,2,3} is equal over two
// bytes, and the shorter one sorts first with -1. Two empty buffers are equal.
int GTWBufferSessionKey::compare(const GTWSessionKey& other) const {
    const GTWBuffer& a = m_view;
    const GTWBuffer& b = static_cast<const GTWBufferSessionKey&>(other).m_view;
    int32_t n = a.getLen() < b.getLen() ? a.getLen() : b.getLen();
    int r = n > 0 ? memcmp(a.getData(), b.getData(), static_cast<size_t>(n)) : 0;
    if (r != 0)
        return r;
    return a.getLen() < b.getLen() ? -1 : (a.getLen() > b.getLen() ? 1 : 0);
}

uint32_t GTWBufferSessionKey::hash() const {
    uint32_t h = 5381;
    for (int32_t i = 0; i < m_view.getLen(); ++i)
        h = (h * 33) ^ m_view.getData()[i];
    return h;
}

int GTWIntSessionKey::compare(const GTWSessionKey& other) const {
    uint32_t o = static_cast<const GTWIntSessionKey&>(other).m_value;
    // Compared rather than subtracted, because an unsigned difference wraps: 1 against 0xFFFFFFFF
    // gives -1 here, while the subtraction would yield 2.
    return m_value < o ? -1 : (m_value > o ? 1 : 0);
}

// ---- the bucket's lock
// ---------------------------------------------------------------------------

int GTWSessionBucketLock::init() {
    pthread_rwlockattr_t attr;
    int rc = pthread_rwlockattr_init(&attr);
    if (rc != 0)
        return rc;
    // This kind makes waiting writers go first, on the condition that a thread does not take the
    // shared lock twice: a second shared request would wait behind a queued writer, which itself
    // waits for the first hold to end.
    rc = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (rc == 0)
        rc = pthread_rwlock_init(&m_lock, &attr);
    // The attributes are needed only while the lock is being made, so they are released whether or
    // not that succeeded.
    pthread_rwlockattr_destroy(&attr);
    return rc;
}

void GTWSessionBucketLock::destroy() {
    pthread_rwlock_destroy(&m_lock);
}

void GTWSessionBucketLock::rdlock() {
    const int rc = pthread_rwlock_rdlock(&m_lock);
    GTW_ASSERT(rc == 0);
}

// A thread with a shared hold must release it before calling this, since it would otherwise wait
// for itself. That is why get, remove and checkTimeouts unlock first and then look at the entry
// again.
void GTWSessionBucketLock::wrlock() {
    const pthread_t self = pthread_self();
    // Relaxed order is enough: a thread can read its own id here only if it stored it itself and
    // has not cleared it since, and any other value leads to the real lock, which does the
    // synchronising.
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return;
    }
    const int rc = pthread_rwlock_wrlock(&m_lock);
    GTW_ASSERT(rc == 0);
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
}

void GTWSessionBucketLock::unlock() {
    // Only the exclusive holder sees itself as the owner; any other caller holds it shared.
    if (m_owner.load(std::memory_order_relaxed) == pthread_self()) {
        // Nested holds only count down: after two wrlock calls the depth is 2, the first unlock
        // leaves 1 and keeps the lock, and the second reaches 0 and releases it.
        if (--m_depth > 0)
            return;
        // The owner is cleared while the lock is still held; done afterwards, it could wipe out
        // the id of the next writer.
        m_owner.store(0, std::memory_order_relaxed);
    }
    pthread_rwlock_unlock(&m_lock);
}

// ---- the queue ---------------------------------------------------------------------------------

#define Q_TRACE(level, ...) GTW_TRACE(m_trace, level, __VA_ARGS__)

// The session's reference count (an atomic of its own).
struct GTWSessionRefCount {
    static void add(GTWSession* s) { s->incRefCnt(); }
    static void drop(GTWSession* s) { s->decRefCnt(); }
    static int count(GTWSession* s) { return s->getRefCnt(); }
};

GTWSessionMRUQueue::~GTWSessionMRUQueue() {
    if (m_limit != 0)
        shutdown();
}

int GTWSessionMRUQueue::initialize(GTWTrace* trace, uint32_t limit, uint32_t growth) {
    // A non-zero m_limit is the mark of an initialised bucket, tested here, in shutdown and in the
    // destructor, so a limit of 0 would leave the bucket looking unused.
    if (m_limit != 0)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    m_trace = trace;
    m_limit = limit;
    m_mru = gtw_q();
    m_free = gtw_q();
    m_pending = gtw_q();
    m_live = 0;
    m_freeCount = 0;
    // A quarter of the limit bounds the spare containers: with a limit of 100, m_maxFree is 25,
    // and a returned container is kept while the count is at most 25 and handed to free above
    // that.
    m_maxFree = limit / 4;
    m_growth = growth;
    int rc = m_bucketLock.init();
    if (rc == 0) {
        rc = gtwthread_rwlock_init(&m_freeLock, nullptr);
        if (rc != 0)
            m_bucketLock.destroy();
    }
    if (rc != 0) {
        Q_TRACE(2, "GTWSessionMRUQueue::initalize - failed to init lock");
        m_limit = 0;
        return rc;
    }
    // If this fails, m_limit stays set, so the destructor still runs shutdown, which frees the
    // containers already made and destroys both locks.
    return createFreeSessions();
}

// Adds m_growth zeroed containers to the free list. put calls it with the free-list lock held,
// while initialize calls it without. Containers made before an allocation failed stay on the list
// and are usable.
int GTWSessionMRUQueue::createFreeSessions() {
    for (uint32_t i = 0; i < m_growth; ++i) {
        auto* e = static_cast<Entry*>(calloc(1, sizeof(Entry)));
        if (e == nullptr) {
            Q_TRACE(2, "GTWSessionMRUQueue::createFreeSessions- no memory");
            return static_cast<int>(GTW_S_NO_MEMORY);
        }
        pushHead(m_free, e);
        ++m_freeCount;
    }
    return 0;
}

// A linear scan from the most recent entry, which needs the bucket lock in either mode. Only
// entries on the MRU list are seen, so stale and displaced ones cannot be matched by key.
Entry* GTWSessionMRUQueue::findLive(const GTWSessionKey& key) const {
    for (Entry* e = m_mru.first; e != nullptr; e = e->next)
        if (e->key->compare(key) == 0)
            return e;
    return nullptr;
}

// Whether the entry is on the MRU list: neither stale (pending) nor displaced behind a newer
// entry under its key (a displaced entry is off every list).
bool GTWSessionMRUQueue::inMru(const Entry* e) const {
    return !e->stale && (e->prev != nullptr || m_mru.first == e);
}

// With the bucket lock held for writing, after it was let go since the entry was found and its
// session counted: an entry a newer one displaced meanwhile gives way to the key's live entry,
// whose session is counted instead. Null, with the reference dropped, when the key has none.
Entry* GTWSessionMRUQueue::refind(const GTWSessionKey& key, Entry* e) {
    if (e->stale || inMru(e))
        return e;
    Entry* live = findLive(key);
    if (live != nullptr)
        GTWSessionRefCount::add(live->session);
    GTWSessionRefCount::drop(e->session);
    return live;
}

// Out of whichever list holds the entry: the pending list when stale, else the MRU list.
void GTWSessionMRUQueue::unlinkEntry(Entry* e) {
    if (e->stale) {
        unlink(m_pending, e);
    } else {
        unlink(m_mru, e);
        --m_live;
    }
}

// Deletes the session and key but keeps the container, zeroed. The entry must be off every list,
// and entries still chained behind it must have been taken from displaced, because the zeroing
// loses that link.
void GTWSessionMRUQueue::deleteEntryContents(Entry* e) {
    if (e->session != nullptr)
        e->session->deleteMe();
    if (e->key != nullptr)
        e->key->deleteMe();
    memset(e, 0, sizeof *e);
}

// Takes the free-list lock itself, so the caller must not hold it; holding the bucket lock is
// fine, as that one comes first in the order.
void GTWSessionMRUQueue::freeContainer(Entry* e) {
    memset(e, 0, sizeof *e);
    gtwthread_rwlock_wrlock(&m_freeLock);
    if (m_freeCount <= m_maxFree) {
        pushHead(m_free, e);
        ++m_freeCount;
        // Cleared once the list has the container, so that the free below does nothing.
        e = nullptr;
    }
    gtwthread_rwlock_unlock(&m_freeLock);
    free(e);
}

// Each session leaves the table before its count is read: once out of it no thread can locate
// it and count a reference, so a count of 0 stays 0 until the session is deleted.
int GTWSessionMRUQueue::removeCacheEntry(Entry* entry) {
    unlinkEntry(entry);
    for (Entry* e = entry; e != nullptr;) {
        Entry* behind = e->displaced;
        e->session->removeFromSessionTable();
        if (GTWSessionRefCount::count(e->session) > 0) {
            e->stale = true;
            e->displaced = nullptr;
            pushHead(m_pending, e);
        } else {
            deleteEntryContents(e);
            freeContainer(e);
        }
        e = behind;
    }
    return 0;
}

int GTWSessionMRUQueue::put(GTWSessionKey* key, GTWSession* session) {
    GTW_ASSERT(GTWSessionRefCount::count(session) == 0);
    // This reference is the caller's hold, not the cache's: on success the session is left locked
    // and counted, just as get leaves one, so an entry whose user has not let go is parked rather
    // than deleted.
    GTWSessionRefCount::add(session);
    // The session lock is taken before the bucket lock, in keeping with the lock order; waiting
    // for it inside the bucket would hold up every look-up there.
    int rc = session->lock(false);
    if (rc != 0) {
        GTWSessionRefCount::drop(session);
        GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kLockFailed);
        return rc;
    }
    Q_TRACE(7, "GTWSessionMRUQueue::put - locked the session");
    m_bucketLock.wrlock();
    Entry* displaced = nullptr;
    if (Entry* old = findLive(*key)) {
        Q_TRACE(7, "GTWSessionMRUQueue::put- found session");
        if (session->getStorageMode() == GTWSession::gtw_storage_keep_displaced && !old->stale &&
            !old->expired) {
            // The old entry leaves the list but survives behind the new one, along with whatever
            // was already behind it. Storing A, B and C this way under one key gives the chain C,
            // B, A, of which only C counts in m_live.
            unlink(m_mru, old);
            --m_live;
            displaced = old;
        } else {
            removeCacheEntry(old);
        }
    }
    Entry* reused = nullptr;
    GTWSession* evictedSession = nullptr;
    GTWSessionKey* evictedKey = nullptr;
    Entry* evictedChain = nullptr;
    // The test comes before the new entry is counted: with m_limit 100, puts at m_live 0 to 100
    // evict nothing, and at 101 one entry goes and one comes.
    if (m_live > m_limit && m_mru.last != nullptr) {
        statEvent(6);
        Q_TRACE(5, "GTWSessionMRUQueue::put - removing the last session");
        Entry* tail = m_mru.last;
        tail->session->removeFromSessionTable();
        unlink(m_mru, tail);
        --m_live;
        bool referenced = tail->session->getRefCnt() > 0;
        // A tail still in use is parked with its displaced chain attached, and checkTimeouts
        // finishes it later; evicted is kept so that the session can then be told why it ended.
        if (referenced) {
            tail->stale = true;
            tail->evicted = true;
            pushHead(m_pending, tail);
        } else {
            // Its session, key and chain are saved in locals because the container itself is
            // reused below for the new entry.
            evictedSession = tail->session;
            evictedKey = tail->key;
            evictedChain = tail->displaced;
            reused = tail;
        }
    }
    // Sessions kept behind an evicted one go with it unless they are still held.
    while (evictedChain != nullptr) {
        Entry* behind = evictedChain->displaced;
        evictedChain->displaced = nullptr;
        evictedChain->session->removeFromSessionTable();
        if (GTWSessionRefCount::count(evictedChain->session) > 0) {
            evictedChain->stale = true;
            pushHead(m_pending, evictedChain);
        } else {
            deleteEntryContents(evictedChain);
            freeContainer(evictedChain);
        }
        evictedChain = behind;
    }
    Entry* e = reused;
    if (e == nullptr) {
        gtwthread_rwlock_wrlock(&m_freeLock);
        if (m_free.first == nullptr) {
            rc = createFreeSessions();
            // A partly successful refill is enough: one container will do, so put fails only when
            // the list is still empty.
            if (rc != 0 && m_free.first == nullptr) {
                gtwthread_rwlock_unlock(&m_freeLock);
                m_bucketLock.unlock();
                return rc;
            }
        }
        e = m_free.first;
        unlink(m_free, e);
        --m_freeCount;
        gtwthread_rwlock_unlock(&m_freeLock);
    }
    Q_TRACE(7, "GTWSessionMRUQueue::put - storing the session details");
    e->key = key;
    e->session = session;
    e->displaced = displaced;
    e->stale = false;
    e->expired = false;
    e->evicted = false;
    pushHead(m_mru, e);
    ++m_live;
    m_bucketLock.unlock();
    // The event and the deletion run after the bucket lock is released, so what they do does not
    // hold up the bucket. No other thread can reach this session, which left both the list and the
    // session table while its count was 0.
    if (evictedSession != nullptr) {
        Q_TRACE(7, "GTWSessionMRUQueue::put - deleting session");
        evictedSession->handleEvent(GTWSession::sessionEvicted, nullptr);
        evictedSession->deleteMe();
        evictedKey->deleteMe();
    }
    return 0;
}

int GTWSessionMRUQueue::get(const GTWSessionKey& key, GTWSessionRef& ref) {
    m_bucketLock.rdlock();
    Entry* e = findLive(key);
    // The most recent entry, with no ended session behind it, needs no change of the lists:
    // the bucket is then not taken for writing (one hot session would queue every look-up).
    bool settled = false;
    if (e != nullptr) {
        Q_TRACE(7, "GTWSessionMRUQueue::get - found session");
        // Counting under the shared lock is what keeps the entry valid after the unlock: a thread
        // that removes it now sees a count above 0 and parks the container instead of freeing it.
        GTWSessionRefCount::add(e->session);
        settled = m_mru.first == e;
        for (Entry* d = e; d != nullptr && settled; d = d->displaced)
            settled = !d->session->terminated();
    }
    m_bucketLock.unlock();
    if (e == nullptr) {
        statEvent(1);
        return kNotFound;
    }
    statEvent(0);
    if (!settled && (e = lockedGet(key, e)) == nullptr)
        return kNotFound;
    GTWSession* s = e->session;
    if (ref.getSession() == s) {
        // The reference holds the session already, locked and counted for it: a second hold
        // would outlast the reference, which lets go of one.
        GTWSessionRefCount::drop(s);
        return 0;
    }
    // Waits with no bucket lock held. On success the count taken above passes to ref along with
    // the session lock.
    if (s->lock(false) == 0) {
        ref.setSession(s);
        return 0;
    }
    // A session held past the wait is busy, not broken: it stays filed under its key, and the
    // next look-up waits for it again once its holder lets it go.
    m_bucketLock.wrlock();
    GTWSessionRefCount::drop(s);
    m_bucketLock.unlock();
    GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_WARNING, kLockFailed);
    return kNotFound;
}

// get's list work with the bucket lock held for writing, for an entry found and counted under
// the read lock: the entry (or the key's live one) moved to the head, or ended sessions taken
// out. The entry whose session is counted now, or null (nothing counted) when none is left.
Entry* GTWSessionMRUQueue::lockedGet(const GTWSessionKey& key, Entry* e) {
    m_bucketLock.wrlock();
    e = refind(key, e);
    if (e == nullptr) {
        m_bucketLock.unlock();
        return nullptr;
    }
    if (e->stale) {
        Q_TRACE(2, "GTWSessionMRUQueue::get - matched stale session - ignoring");
        GTWSessionRefCount::drop(e->session);
        m_bucketLock.unlock();
        return nullptr;
    }
    Entry* terminated = nullptr;
    // Ends with the terminated entry furthest back in the chain, and everything from the head down
    // to it is taken out. With A live, B ended and C live behind it, terminated is B: A and B go,
    // and C returns to the list.
    for (Entry* d = e; d != nullptr; d = d->displaced)
        if (d->session->terminated())
            terminated = d;
    if (terminated != nullptr) {
        Entry* rest = terminated->displaced;
        terminated->displaced = nullptr;
        // The look-up's own reference must go first, or removeCacheEntry would count it as a user
        // and park the session.
        GTWSessionRefCount::drop(e->session);
        removeCacheEntry(e);
        if (rest == nullptr) {
            m_bucketLock.unlock();
            return nullptr;
        }
        rest->stale = false;
        pushHead(m_mru, rest);
        ++m_live;
        // While displaced, the session was outside the list that checkTimeouts scans, so its
        // expiry is set anew before it is exposed to that check again.
        rest->session->resetExpirationTime();
        GTWSessionRefCount::add(rest->session);
        e = rest;
    } else {
        unlink(m_mru, e);
        pushHead(m_mru, e);
    }
    m_bucketLock.unlock();
    return e;
}

// Expects the bucket lock held for writing and one reference on the session taken by the caller,
// so a count of 1 means nobody else uses it. Unlike removeCacheEntry, it brings the next displaced
// session back under the key. With releaseLock the lock is let go on every path, and before any
// deletion.
int GTWSessionMRUQueue::cleanupSession(Entry* entry, bool releaseLock, bool* restored) {
    GTW_ASSERT(entry->session != nullptr);
    entry->session->removeFromSessionTable();
    unlinkEntry(entry);
    int count = entry->session->getRefCnt();
    Q_TRACE(7, "GTWSessionMRUQueue::clear - deleting the session");
    if (count > 1) {
        // Other users remain, so only the caller's reference is dropped and the entry is parked.
        // Its displaced chain stays attached and restored stays false: the session behind comes
        // back only when checkTimeouts deletes this one.
        GTWSessionRefCount::drop(entry->session);
        entry->stale = true;
        pushHead(m_pending, entry);
        if (releaseLock)
            m_bucketLock.unlock();
        return 0;
    }
    GTW_ASSERT(count == 1);
    if (entry->displaced != nullptr) {
        Entry* back = entry->displaced;
        entry->displaced = nullptr;
        back->stale = false;
        pushHead(m_mru, back);
        ++m_live;
        back->session->resetExpirationTime();
        if (restored != nullptr)
            *restored = true;
    }
    if (releaseLock)
        m_bucketLock.unlock();
    deleteEntryContents(entry);
    freeContainer(entry);
    return 0;
}

// A result of 0 means the entry is off the list, not that its session is gone, which may wait for
// other holders. restored may be null and becomes true only if an older session was put back
// during this call.
int GTWSessionMRUQueue::remove(const GTWSessionKey& key, bool* restored) {
    if (restored != nullptr)
        *restored = false;
    m_bucketLock.rdlock();
    Entry* e = findLive(key);
    if (e != nullptr) {
        Q_TRACE(7, "GTWSessionMRUQueue::remove - found session");
        GTWSessionRefCount::add(e->session);
    }
    m_bucketLock.unlock();
    if (e == nullptr)
        return kNotFound;
    m_bucketLock.wrlock();
    // Between the two locks another thread may have put a newer session under the key; refind then
    // switches to that one, and it is the one removed.
    e = refind(key, e);
    if (e == nullptr) {
        m_bucketLock.unlock();
        return kNotFound;
    }
    if (e->stale) {
        // Another thread took it out meanwhile.
        GTWSessionRefCount::drop(e->session);
        m_bucketLock.unlock();
        return kNotFound;
    }
    return cleanupSession(e, true, restored);
}

// Takes no reference, so the answer can be out of date as soon as the lock is released.
bool GTWSessionMRUQueue::contains(const GTWSessionKey& key) {
    m_bucketLock.rdlock();
    bool found = findLive(key) != nullptr;
    if (found)
        Q_TRACE(7, "GTWSessionMRUQueue::contains - found session");
    m_bucketLock.unlock();
    return found;
}

int GTWSessionMRUQueue::clear() {
    m_bucketLock.wrlock();
    int rc = 0;
    // Chains are peeled one session per round, because cleanupSession puts the next displaced
    // entry back at the head, where the loop picks it up. A session still in use is parked with
    // its chain.
    while (m_mru.first != nullptr && rc == 0) {
        GTWSessionRefCount::add(m_mru.first->session);
        rc = cleanupSession(m_mru.first, false, nullptr);
    }
    m_bucketLock.unlock();
    return rc;
}

// Works in three stages: expired entries and parked ones whose references have ended are gathered
// on a private list under the bucket lock, their sessions are ended and deleted without it, and
// the containers are then recycled. A pass that finds nothing expired and nothing pending needs
// only the shared lock.
int GTWSessionMRUQueue::checkTimeouts(int64_t now) {
    gtw_q local;
    bool write = false;
    m_bucketLock.rdlock();
    Entry* e = m_mru.first;
    while (e != nullptr) {
        GTWSession* s = e->session;
        int64_t expiry = s->getExpirationTime();
        // A session lasts through its expiry second value: with expiry 1000 it is kept at now 1000
        // and ended at 1001.
        if (expiry >= now) {
            e = e->next;
            continue;
        }
        Q_TRACE(7, "GTWSessionMRUQueue::checkTimeouts- expired session");
        // The reference pins the session and entry across the switch of locks; later rounds take
        // it too, so that the decRefCnt below fits both cases.
        GTWSessionRefCount::add(s);
        if (!write) {
            m_bucketLock.unlock();
            m_bucketLock.wrlock();
            write = true;
            // Re-check under the write lock: another thread may have used, taken or displaced it.
            if (!inMru(e) || s->getExpirationTime() >= now) {
                GTWSessionRefCount::drop(s);
                e = m_mru.first;
                continue;
            }
        }
        expiry = s->getExpirationTime();
        // The effective expiry equals the lifetime's when that limit is the one reached; otherwise
        // the session idled too long.
        bool lifetime = s->getLifetimeExpirationTime() == expiry;
        // Counted once, as the time-out it is (not again as a least-recently-used expiry).
        statEvent(lifetime ? 5 : 4);
        s->setTerminateReason(lifetime ? GTWSession::sessionExpired : GTWSession::idleTimeout);
        s->removeFromSessionTable();
        unlink(m_mru, e);
        --m_live;
        bool referenced = s->decRefCnt() > 0;
        e->expired = true;
        if (referenced) {
            e->stale = true;
            pushHead(m_pending, e);
        } else {
            pushHead(local, e);
        }
        // The entry's links now belong to another list, so the scan starts again from the head. It
        // ends because each such round takes one entry off the MRU list.
        e = m_mru.first;
    }
    if (m_pending.first != nullptr && !write) {
        m_bucketLock.unlock();
        m_bucketLock.wrlock();
        write = true;
    }
    for (Entry* p = m_pending.first; p != nullptr;) {
        Entry* next = p->next;
        if (GTWSessionRefCount::count(p->session) == 0) {
            unlink(m_pending, p);
            p->stale = false;
            pushHead(local, p);
        }
        p = next;
    }
    m_bucketLock.unlock();
    for (Entry* d = local.first; d != nullptr; d = d->next) {
        Q_TRACE(7, "GTWSessionMRUQueue::checkTimeouts- deleting expired session");
        // The flags set when the entry left the list choose the event. An entry parked by remove,
        // clear or a replacing put has neither flag and is deleted without one.
        if (d->expired)
            d->session->handleEvent(GTWSession::sessionEnd, nullptr);
        else if (d->evicted)
            d->session->handleEvent(GTWSession::sessionEvicted, nullptr);
        d->session->deleteMe();
        d->key->deleteMe();
        d->session = nullptr;
        d->key = nullptr;
        // The session kept behind the deleted one becomes the key's entry again. The lock is taken
        // anew for each, since deletions run without it.
        if (d->displaced != nullptr) {
            Entry* back = d->displaced;
            m_bucketLock.wrlock();
            back->stale = false;
            pushHead(m_mru, back);
            ++m_live;
            back->session->resetExpirationTime();
            m_bucketLock.unlock();
            d->displaced = nullptr;
        }
    }
    // Taken after the bucket lock has been released, and once for the whole batch.
    gtwthread_rwlock_wrlock(&m_freeLock);
    while (Entry* d = local.first) {
        unlink(local, d);
        memset(d, 0, sizeof *d);
        if (m_freeCount <= m_maxFree) {
            Q_TRACE(7, "GTWSessionMRUQueue::checkTimeouts- adding session to free lst");
            pushHead(m_free, d);
            ++m_freeCount;
        } else {
            Q_TRACE(7, "GTWSessionMRUQueue::checkTimeouts- freeing session container");
            free(d);
        }
    }
    gtwthread_rwlock_unlock(&m_freeLock);
    return 0;
}

// Empties one list, chains included, and frees every container directly instead of recycling it. A
// session still referenced is not deleted but only reported through referenced, which is set and
// never cleared, so one flag serves all three lists. Entries of the free list are zeroed and have
// neither session nor key.
void GTWSessionMRUQueue::purgeQueue(gtw_q& list, bool& referenced) {
    while (Entry* e = list.first) {
        unlink(list, e);
        for (Entry* d = e; d != nullptr;) {
            Entry* behind = d->displaced;
            if (d->session != nullptr) {
                d->session->removeFromSessionTable();
                if (GTWSessionRefCount::count(d->session) == 0)
                    d->session->deleteMe();
                else
                    referenced = true;
            }
            if (d->key != nullptr)
                d->key->deleteMe();
            free(d);
            d = behind;
        }
    }
}

int GTWSessionMRUQueue::shutdown() {
    if (m_limit == 0)
        return kNotInit;
    m_bucketLock.wrlock();
    gtwthread_rwlock_wrlock(&m_freeLock);
    bool referenced = false;
    purgeQueue(m_mru, referenced);
    purgeQueue(m_free, referenced);
    purgeQueue(m_pending, referenced);
    gtwthread_rwlock_unlock(&m_freeLock);
    m_bucketLock.unlock();
    // A zero m_limit makes a second shutdown return kNotInit and the destructor do nothing.
    m_limit = m_live = m_freeCount = m_maxFree = m_growth = 0;
    if (!referenced) {
        gtwthread_rwlock_destroy(&m_freeLock);
        m_bucketLock.destroy();
    }
    return 0;
}

// ---- the cache ---------------------------------------------------------------------------------

GTWSessionCache::~GTWSessionCache() {
    if (m_bucketCount != 0)
        shutdown();
}

int GTWSessionCache::initialize(GTWTrace* trace, int inactiveTimeout, int timeout, uint32_t buckets,
                                uint32_t maxEntries, uint32_t growth) {
    if (m_bucketCount != 0)
        return static_cast<int>(GTW_S_ALREADY_INIT);
    m_trace = trace;
    m_inactiveTimeout = inactiveTimeout;
    m_timeout = timeout;
    // Zero buckets is accepted as success and leaves the cache without any, in which state get,
    // put, remove and contains must not be called, as bucket divides by the count.
    if (buckets == 0)
        return 0;
    m_buckets = new (std::nothrow) GTWSessionMRUQueue[buckets];
    if (m_buckets == nullptr)
        return static_cast<int>(GTW_S_NO_MEMORY);
    // Set before the buckets are initialised, so that after a failure part-way shutdown still
    // covers them all; those not yet initialised just return kNotInit.
    m_bucketCount = buckets;
    for (uint32_t i = 0; i < buckets; ++i) {
        // Rounded up by one: 1000 entries over 3 buckets give each a limit of 334. The added one
        // also keeps the limit from being 0 when there are fewer entries than buckets.
        int rc = m_buckets[i].initialize(trace, maxEntries / buckets + 1, growth);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int GTWSessionCache::get(const GTWSessionKey* key, GTWSessionRef* ref) {
    GTW_ASSERT(m_bucketCount != 0);
    if (key == nullptr || ref == nullptr)
        return static_cast<int>(GTW_S_SYS_INVALID);
    return bucket(*key)->get(*key, *ref);
}

// Overwrites both values unconditionally, so unlike put it can also raise a shorter time-out.
void GTWSessionCache::resetTimeouts(GTWSession* session) {
    session->setIdleTimeout(m_inactiveTimeout);
    session->setLifetimeTimeout(m_timeout);
}

int GTWSessionCache::put(GTWSessionKey* key, GTWSession* session) {
    GTW_ASSERT(m_bucketCount != 0);
    if (key == nullptr || session == nullptr)
        return static_cast<int>(GTW_S_SYS_INVALID);
    int idle = session->getIdleTimeout();
    // With a cache limit of 600, a session's 0 and 900 both become 600, while 300 stays.
    if (idle == 0 || idle > m_inactiveTimeout)
        session->setIdleTimeout(m_inactiveTimeout);
    int life = session->getLifetimeTimeout();
    if (life == 0 || life > m_timeout)
        session->setLifetimeTimeout(m_timeout);
    int rc = bucket(*key)->put(key, session);
    if (rc == 0) {
        GTWStatsMgr* stats = GTWStatsMgr::getInstance();
        if (stats != nullptr)
            stats->sesCache().added();
    }
    return rc;
}

int GTWSessionCache::remove(const GTWSessionKey* key, bool* restored) {
    GTW_ASSERT(m_bucketCount != 0);
    if (key == nullptr)
        return static_cast<int>(GTW_S_SYS_INVALID);
    int rc = bucket(*key)->remove(*key, restored);
    if (rc == 0) {
        GTWStatsMgr* stats = GTWStatsMgr::getInstance();
        if (stats != nullptr)
            stats->sesCache().deleted();
    }
    return rc;
}

bool GTWSessionCache::contains(const GTWSessionKey* key) {
    GTW_ASSERT(m_bucketCount != 0);
    return key != nullptr && bucket(*key)->contains(*key);
}

int GTWSessionCache::checkTimeouts(int64_t now) {
    for (uint32_t i = 0; i < m_bucketCount; ++i)
        m_buckets[i].checkTimeouts(now);
    return 0;
}

int GTWSessionCache::clear() {
    int rc = 0;
    // Carries on after a failing bucket, so the others are still cleared; the last error is the
    // one returned.
    for (uint32_t i = 0; i < m_bucketCount; ++i) {
        int r = m_buckets[i].clear();
        if (r != 0)
            rc = r;
    }
    return rc;
}

int GTWSessionCache::shutdown() {
    for (uint32_t i = 0; i < m_bucketCount; ++i)
        m_buckets[i].shutdown();
    // Runs each bucket's destructor, which finds m_limit already 0 and does not shut down twice.
    delete[] m_buckets;
    m_buckets = nullptr;
    m_bucketCount = 0;
    return 0;
}
