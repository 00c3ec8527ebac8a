/*
 * Keeps texts under random keys for a limited time. A store makes a key, stamps the entry with its
 * expiry and puts it in the table. A read looks the key up and compares the expiry with the clock,
 * so an expired entry is refused even before the clean-up thread has removed it. The table, the
 * entry count, the sweep count and the stop flag are shared with that thread under one mutex, and
 * a condition variable cuts its wait short at shutdown. Until initialize has succeeded, stores and
 * reads are refused.
 */
#include "reverseproxy/session/vx_temp_session_cache.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/kspthread/kspthread.h"
#include "reverseproxy/session/vx_session_log.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/vrw_icc.h"
#include "webruntime/webcore/vrwthread.h"

namespace {

constexpr uint32_t kBuckets = 148;

// Shared by all caches of the process, and atomic because now() reads it with no lock in common
// with setClock.
std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t now() {
    // Loaded once, so that the test and the call use the same function even if setClock changes
    // the pointer in between.
    int64_t (*f)() = g_clock.load(std::memory_order_acquire);
    return f != nullptr ? f() : static_cast<int64_t>(::time(nullptr));
}

}  // namespace

int VXTempSessionCacheEntry::setEntry(const char* text, uint32_t lifetime) {
    if (text != nullptr) {
        m_value = text;
        setLifetimeTimeout(lifetime);
    }
    return 0;
}

void VXTempSessionCacheEntry::setLifetimeTimeout(uint32_t seconds) {
    // The expiry is a point in time, so a look-up only compares it with now(): a lifetime of 60
    // set at 1000 gives 1060, which is valid at 1059 and expired at 1060.
    m_expiry = now() + seconds;
}

void VXTempSessionCache::setClock(int64_t (*clock)()) {
    g_clock.store(clock, std::memory_order_release);
}

VXTempSessionCache::VXTempSessionCache() : m_table(kBuckets, true) {}

VXTempSessionCache::~VXTempSessionCache() {
    shutdown();
    // Cleared after shutdown, because the clean-up thread may walk the buckets until it is joined.
    m_table.clear(true);
}

unsigned long VXTempSessionCache::initialize(uint32_t lifetime, bool oneShot) {
    vx_session_trace_setup();
    m_lifetime = lifetime;
    m_oneShot = oneShot;
    // The lifetime and the stop flag are set before the thread is created, since it reads both as
    // soon as it runs.
    m_stopping = false;
    int rc = _pthread_mutex_init(&m_mutex, nullptr);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_CREATE, rc);
        return static_cast<unsigned long>(rc);
    }
    rc = _pthread_cond_init(&m_cond, nullptr);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_COND_CREATE, rc);
        _pthread_mutex_destroy(&m_mutex);
        return static_cast<unsigned long>(rc);
    }
    rc = vrwthread_create_(__FILE__, __LINE__, &m_thread, nullptr, cleanupThread, this);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_THREAD_CREATE, rc);
        // Each failed step destroys what the earlier ones made, and m_initialised stays false, so
        // the other methods never touch a destroyed mutex.
        _pthread_cond_destroy(&m_cond);
        _pthread_mutex_destroy(&m_mutex);
        return static_cast<unsigned long>(rc);
    }
    m_initialised = true;
    return 0;
}

void VXTempSessionCache::makeRandomKey(ZUTF8String& out, unsigned long* status) {
    *status = 0;
    unsigned char bytes[36];
    vrw_get_random_bytes(bytes, sizeof bytes);
    // 36 bytes are 12 groups of 3, which base64 turns into 12 * 4 = 48 characters with no padding;
    // the 49th byte leaves room for a terminator.
    char text[49];
    uint32_t length = 0;
    mime64_encode2(bytes, sizeof bytes, text, &length);
    out.assign(text, length);
}

unsigned long VXTempSessionCache::setCacheEntry(const char* value, ZUTF8String& cookie) {
    if (!m_initialised) {
        VXSES_LOG_NOT_CONFIGURED();
        return VXSES_NOT_CONFIGURED;
    }
    unsigned long status = 0;
    makeRandomKey(cookie, &status);
    if (cookie.isEmpty()) {
        return 0;
    }
    auto* entry = new (std::nothrow) VXTempSessionCacheEntry();
    if (entry == nullptr) {
        VXSES_LOG_NO_MEMORY();
        return VXSES_NO_MEMORY;
    }
    entry->setEntry(value, m_lifetime);
    int rc = _pthread_mutex_lock(&m_mutex);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_LOCK, rc);
        delete entry;
        return static_cast<unsigned long>(rc);
    }
    // Asked before the put, because a put under a key that is already there adds no entry and must
    // not raise m_count. When the table refuses the entry, this method still owns it and deletes
    // it.
    bool present = m_table.get(cookie) != nullptr;
    if (!m_table.put(cookie, entry)) {
        delete entry;
    } else if (!present) {
        ++m_count;
    }
    _pthread_mutex_unlock(&m_mutex);
    return 0;
}

unsigned long VXTempSessionCache::getCacheEntry(const char* cookie, ZUTF8String& value) {
    if (!m_initialised) {
        VXSES_LOG_NOT_CONFIGURED();
        return VXSES_NOT_CONFIGURED;
    }
    ZUTF8String key(cookie);
    int rc = _pthread_mutex_lock(&m_mutex);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_LOCK, rc);
        return static_cast<unsigned long>(rc);
    }
    VXTempSessionCacheEntry* entry = m_table.get(key);
    // One-shot mode copies the entry here before remove ends the table's own, so the mutex can be
    // released early. Otherwise entry points into the table, and the mutex must stay locked until
    // the text has been copied out.
    VXTempSessionCacheEntry taken;
    if (m_oneShot) {
        // The entry leaves the table at its first read, valid or not.
        if (entry != nullptr) {
            taken = *entry;
            m_table.remove(key);
            --m_count;
            entry = &taken;
        }
        _pthread_mutex_unlock(&m_mutex);
    }
    unsigned long status = 0;
    if (entry != nullptr && now() < entry->getLifetimeTimeout()) {
        entry->getEntry(value);
    } else {
        VXSES_LOG_WNS(VXSES_NOT_FOUND);
        status = VXSES_NOT_FOUND;
    }
    if (!m_oneShot) {
        _pthread_mutex_unlock(&m_mutex);
    }
    return status;
}

// Every failure, a null cookie or a lock error included, answers VXSES_NOT_FOUND. A 0 holds only
// for the moment of the check: the entry can expire or be taken by a one-shot read before
// getCacheEntry is called.
unsigned long VXTempSessionCache::checkCookie(const char* cookie) {
    if (!m_initialised || cookie == nullptr) {
        return VXSES_NOT_FOUND;
    }
    ZUTF8String key(cookie);
    if (_pthread_mutex_lock(&m_mutex) != 0) {
        return VXSES_NOT_FOUND;
    }
    const VXTempSessionCacheEntry* entry = m_table.get(key);
    bool valid = entry != nullptr && now() < entry->getLifetimeTimeout();
    _pthread_mutex_unlock(&m_mutex);
    return valid ? 0 : VXSES_NOT_FOUND;
}

uint32_t VXTempSessionCache::sweepWait() const {
    // Half the lifetime rounded down is 0 for a lifetime of 1, which would make the thread
    // wake at once on every pass: it waits at least a second.
    uint32_t wait = m_lifetime / 2;
    return wait < 1 ? 1 : wait;
}

uint32_t VXTempSessionCache::sweepCount() {
    if (!m_initialised) {
        return 0;
    }
    _pthread_mutex_lock(&m_mutex);
    uint32_t n = m_sweeps;
    _pthread_mutex_unlock(&m_mutex);
    return n;
}

int32_t VXTempSessionCache::entryCount() {
    if (!m_initialised) {
        return m_count;
    }
    _pthread_mutex_lock(&m_mutex);
    int32_t n = m_count;
    _pthread_mutex_unlock(&m_mutex);
    return n;
}

void* VXTempSessionCache::cleanupThread(void* arg) {
    static_cast<VXTempSessionCache*>(arg)->manageCacheEntry();
    return nullptr;
}

void VXTempSessionCache::manageCacheEntry() {
    int rc = _pthread_mutex_lock(&m_mutex);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_LOCK, rc);
        return;
    }
    // The mutex is held throughout except inside the timed wait, which releases it. A stop set
    // before the thread first gets the lock is seen by this test, so a signal sent that early is
    // not missed.
    while (!m_stopping) {
        struct timespec until {};
        // The timed wait takes an absolute system time, so a clock set by setClock decides which
        // entries have expired but not when the sweeps run.
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += sweepWait();
        rc = _pthread_cond_timedwait(&m_cond, &m_mutex, &until);
        if (m_stopping) {
            break;
        }
        if (rc != KS_PTHREAD_TIMEDOUT) {
            continue;  // woken early (spuriously): wait out the rest of the pass
        }
        int64_t t = now();
        for (uint32_t b = 0; b < m_table.bucketCount(); ++b) {
            for (auto* n = m_table.bucket(b); n != nullptr;) {
                // Read before the removal, which takes the node out of the chain; the key is
                // copied below for the same reason.
                auto* next = n->next;
                if (n->value != nullptr && n->value->getLifetimeTimeout() < t) {
                    ZUTF8String key = n->key;
                    m_table.remove(key);
                    --m_count;
                }
                n = next;
            }
        }
        ++m_sweeps;
    }
    _pthread_mutex_unlock(&m_mutex);
}

void VXTempSessionCache::shutdown() {
    if (!m_initialised) {
        return;
    }
    int rc = _pthread_mutex_lock(&m_mutex);
    if (rc != 0) {
        VXSES_LOG_THREAD(VXSES_MUTEX_LOCK, rc);
    }
    m_stopping = true;
    int signalled = _pthread_cond_signal(&m_cond);
    _pthread_mutex_unlock(&m_mutex);
    if (signalled == 0) {
        // The mutex is unlocked by now, as the thread must take it again to leave its wait and
        // end.
        _pthread_join(m_thread, nullptr);
    }
    _pthread_cond_destroy(&m_cond);
    _pthread_mutex_destroy(&m_mutex);
    // Makes a second call return at once, such as the destructor's after an explicit shutdown.
    m_initialised = false;
}
