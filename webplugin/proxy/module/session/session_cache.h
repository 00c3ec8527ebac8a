// The session cache of a session module: a fixed number of buckets, each a GTWSessionMRUQueue
// with its own locks, most-recently-used list, spare containers and list of entries waiting
// for their sessions' references to end. The cache owns the keys and sessions put into it and
// deletes a session only once its reference count is 0; keys given to get, remove and contains
// stay the caller's. Lock order: session lock, bucket lock, free-list lock, session table lock
// (session.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/memory/caching_allocator.h"
#include "serviceability/base/gtw_thread.h"

class GTWSession;
class GTWSessionRef;
class GTWTrace;

class GTWSessionKey {
  public:
    GTWSessionKey() = default;
    // slot 0
    virtual ~GTWSessionKey() = default;
    // slot 1
    virtual void deleteMe() = 0;
    // slot 2: 0 when equal; the other key is of the same kind.
    virtual int compare(const GTWSessionKey& other) const = 0;
    // slot 3
    virtual uint32_t hash() const = 0;
};

class GTWStringSessionKey : public GTWSessionKey, public GTWClassMemMgr<GTWStringSessionKey> {
  public:
    using GTWClassMemMgr<GTWStringSessionKey>::operator new;
    using GTWClassMemMgr<GTWStringSessionKey>::operator delete;
    GTWStringSessionKey() = default;
    // With copy the text is copied; without it the caller's text must outlive the key.
    int set(const GTWStringRefT<char>& text, bool copy);
    void deleteMe() override { delete this; }
    int compare(const GTWSessionKey& other) const override;
    uint32_t hash() const override;
    const char* get() const;

  private:
    GTWString m_owned;
    GTWStringRef m_ref;
    mutable bool m_hashValid = false;
    mutable uint32_t m_hash = 0;
};

class GTWBufferSessionKey : public GTWSessionKey, public GTWClassMemMgr<GTWBufferSessionKey> {
  public:
    static constexpr int32_t MAX_SSL_SESSION_ID_SIZE = 128;
    using GTWClassMemMgr<GTWBufferSessionKey>::operator new;
    using GTWClassMemMgr<GTWBufferSessionKey>::operator delete;
    int set(const GTWBuffer& bytes, bool copy);
    void deleteMe() override { delete this; }
    int compare(const GTWSessionKey& other) const override;
    uint32_t hash() const override;
    const GTWBuffer& get() const { return m_view; }

  private:
    unsigned char m_bytes[MAX_SSL_SESSION_ID_SIZE] = {};
    int32_t m_length = 0;
    GTWBuffer m_view;
};

class GTWIntSessionKey : public GTWSessionKey, public GTWClassMemMgr<GTWIntSessionKey> {
  public:
    using GTWClassMemMgr<GTWIntSessionKey>::operator new;
    using GTWClassMemMgr<GTWIntSessionKey>::operator delete;
    int set(uint32_t value) {
        m_value = value;
        return 0;
    }
    void deleteMe() override { delete this; }
    int compare(const GTWSessionKey& other) const override;
    uint32_t hash() const override { return m_value; }
    uint32_t get() const { return m_value; }

  private:
    uint32_t m_value = 0;
};

// A bucket's lock: shared by look-ups, exclusive for changes of the bucket's lists. The
// thread that holds it exclusively may take it exclusively again (a session deleted under it
// may end another of the bucket's sessions); it must not ask for it shared then. A shared
// hold is one atomic step on the lock and one to let go (every request of a hot session
// takes one); waiting writers go before new readers, so look-ups never starve a change.
class GTWSessionBucketLock {
  public:
    int init();
    void destroy();
    void rdlock();
    void wrlock();
    void unlock();

  private:
    pthread_rwlock_t m_lock;
    std::atomic<pthread_t> m_owner{0};  // the exclusive holder, 0 when none
    int m_depth = 0;                    // its holds; read and written by it alone
};

struct gtw_q {
    struct GTWSessionMRUQueue_session_entry* first = nullptr;
    struct GTWSessionMRUQueue_session_entry* last = nullptr;
};

struct GTWSessionMRUQueue_session_entry {
    GTWSessionMRUQueue_session_entry* next;
    GTWSessionMRUQueue_session_entry* prev;
    bool stale;
    bool expired;
    bool evicted;  // a full cache let it go (its modules are told so once it is deleted)
    GTWSessionKey* key;
    GTWSession* session;
    GTWSessionMRUQueue_session_entry* displaced;
};

class GTWSessionMRUQueue {
  public:
    using session_entry = GTWSessionMRUQueue_session_entry;

    GTWSessionMRUQueue() = default;
    virtual ~GTWSessionMRUQueue();
    GTWSessionMRUQueue(const GTWSessionMRUQueue&) = delete;
    GTWSessionMRUQueue& operator=(const GTWSessionMRUQueue&) = delete;

    int initialize(GTWTrace* trace, uint32_t limit, uint32_t growth);
    int get(const GTWSessionKey& key, GTWSessionRef& ref);
    int put(GTWSessionKey* key, GTWSession* session);
    int remove(const GTWSessionKey& key, bool* restored);
    bool contains(const GTWSessionKey& key);
    int checkTimeouts(int64_t now);
    int clear();
    int shutdown();

    uint32_t liveCount() const { return m_live; }
    uint32_t limit() const { return m_limit; }

  private:
    int createFreeSessions();
    int removeCacheEntry(session_entry* entry);
    int cleanupSession(session_entry* entry, bool releaseLock, bool* restored);
    void purgeQueue(gtw_q& list, bool& referenced);
    session_entry* findLive(const GTWSessionKey& key) const;
    bool inMru(const session_entry* entry) const;
    session_entry* refind(const GTWSessionKey& key, session_entry* entry);
    session_entry* lockedGet(const GTWSessionKey& key, session_entry* entry);
    void unlinkEntry(session_entry* entry);
    void freeContainer(session_entry* entry);
    void deleteEntryContents(session_entry* entry);

    gtw_q m_mru;
    uint32_t m_limit = 0;
    uint32_t m_live = 0;
    gtw_q m_free;
    uint32_t m_freeCount = 0;
    uint32_t m_maxFree = 0;
    uint32_t m_growth = 0;
    GTWSessionBucketLock m_bucketLock;
    gtwthread_rwlock_t m_freeLock;
    GTWTrace* m_trace = nullptr;
    gtw_q m_pending;
};

class GTWSessionCache {
  public:
    GTWSessionCache() = default;
    virtual ~GTWSessionCache();
    GTWSessionCache(const GTWSessionCache&) = delete;
    GTWSessionCache& operator=(const GTWSessionCache&) = delete;

    int initialize(GTWTrace* trace, int inactiveTimeout, int timeout, uint32_t buckets,
                   uint32_t maxEntries, uint32_t growth);
    // The key's session, locked, in ref; 0x35F02180 when there is none or its lock could not
    // be taken in time (the session then stays filed under the key).
    int get(const GTWSessionKey* key, GTWSessionRef* ref);
    // Lowers the session's longer time-outs to the cache's (never raises one but from 0).
    int put(GTWSessionKey* key, GTWSession* session);
    int remove(const GTWSessionKey* key, bool* restored);
    bool contains(const GTWSessionKey* key);
    int checkTimeouts(int64_t now);
    void resetTimeouts(GTWSession* session);
    int clear();
    int shutdown();
    int inactiveTimeout() const { return m_inactiveTimeout; }
    int timeout() const { return m_timeout; }
    GTWSessionMRUQueue* bucket(const GTWSessionKey& key) const {
        return &m_buckets[key.hash() % m_bucketCount];
    }

  private:
    GTWSessionMRUQueue* m_buckets = nullptr;
    int m_inactiveTimeout = 0;
    int m_timeout = 0;
    uint32_t m_bucketCount = 0;
    GTWTrace* m_trace = nullptr;
};
