#include "webplugin/core/threads/lwlock.h"

#include <errno.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "platform/kspthread/kspthread.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/threads/clock.h"

GTWLWLockMgr::~GTWLWLockMgr() {
    shutdown();
}

uint32_t GTWLWLockMgr::initialize(int32_t n) {
    if (n < 1)
        return GTW_S_SYS_INVALID;
    m_mutexes =
        static_cast<pthread_mutex_t*>(calloc(static_cast<size_t>(n), sizeof(pthread_mutex_t)));
    if (m_mutexes == nullptr)
        return GTW_S_NO_MEMORY;
    for (int32_t i = 0; i < n; ++i) {
        int st = _pthread_mutex_init(&m_mutexes[i], nullptr);
        if (st != 0) {
            for (int32_t k = 0; k < i; ++k)
                _pthread_mutex_destroy(&m_mutexes[k]);
            free(m_mutexes);
            m_mutexes = nullptr;
            return static_cast<uint32_t>(st);
        }
    }
    m_numMutexes = n;
    m_nextId = 0;
    _pthread_mutex_init(&m_idMutex, nullptr);
    return GTW_S_OK;
}

uint32_t GTWLWLockMgr::shutdown() {
    if (m_numMutexes == 0)
        return GTW_S_OK;
    for (int32_t i = 0; i < m_numMutexes; ++i)
        _pthread_mutex_destroy(&m_mutexes[i]);
    free(m_mutexes);
    m_mutexes = nullptr;
    m_numMutexes = 0;
    m_nextId = 0;
    _pthread_mutex_destroy(&m_idMutex);
    return GTW_S_OK;
}

void GTWLWLockMgr::check(int32_t id) const {
    if (!((id >= 0) && (id < m_numMutexes))) {
        gtw_assert_fail(__FILE__, __LINE__, "(lockID >= 0) && (lockID < m_numMutexes)");
    }
}

int32_t GTWLWLockMgr::getLockID() {
    _pthread_mutex_lock(&m_idMutex);
    uint32_t id = ++m_nextId % static_cast<uint32_t>(m_numMutexes);
    _pthread_mutex_unlock(&m_idMutex);
    return static_cast<int32_t>(id);
}

uint32_t GTWLWLockMgr::lock(int32_t id) {
    check(id);
    return static_cast<uint32_t>(_pthread_mutex_lock(&m_mutexes[id]));
}

uint32_t GTWLWLockMgr::unlock(int32_t id) {
    check(id);
    return static_cast<uint32_t>(_pthread_mutex_unlock(&m_mutexes[id]));
}

uint32_t GTWLWLockMgr::wait(int32_t id, std::atomic<uint32_t>* word, uint32_t seen,
                           int32_t timeout) {
    check(id);
    timespec until{};
    if (timeout != -1)
        until.tv_sec = static_cast<time_t>(GTWTime::now() + timeout);
    _pthread_mutex_unlock(&m_mutexes[id]);
    // The deadline is absolute on the time of day, as the seconds clock counts.
    long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word),
                      FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME, seen,
                      timeout == -1 ? nullptr : &until, nullptr, FUTEX_BITSET_MATCH_ANY);
    int err = rc == 0 ? 0 : errno;
    _pthread_mutex_lock(&m_mutexes[id]);
    if (err == 0 || err == EAGAIN || err == EINTR)
        return GTW_S_OK;
    return err == ETIMEDOUT ? GTW_S_COND_TIMEOUT : GTW_S_COND_WAIT;
}

void GTWLWLock::wake(std::atomic<uint32_t>* word, int n) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, n, nullptr,
            nullptr, 0);
}

GTWLWLock::GTWLWLock(GTWLWLockMgr* manager) : m_lockMgr(manager) {
    if (m_lockMgr == nullptr)
        gtw_assert_fail(__FILE__, __LINE__, "m_lockMgr");
    m_id = m_lockMgr->getLockID();
}

GTWLWLock::~GTWLWLock() {
    // A lock destroyed while held wakes its waiters, so that none is left waiting for a
    // release that can no longer come.
    if (m_lockMgr != nullptr && m_lockMgr->m_numMutexes > 0 && m_lockMgr->lock(m_id) == 0) {
        const bool wakeAll = m_locked && m_waiting > 0;
        m_locked = false;
        m_holds = 0;
        if (wakeAll)
            m_wakeups.fetch_add(1, std::memory_order_relaxed);
        m_lockMgr->unlock(m_id);
        if (wakeAll)
            wake(&m_wakeups, INT32_MAX);
    }
    m_locked = false;
    m_lockMgr = nullptr;
}

void GTWLWLock::spinWhileLocked() const {
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int round = 1; m_locked.load(std::memory_order_relaxed); ++round) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (round % 64 == 0) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) >
                kSpinNanoseconds)
                return;
        }
    }
}

bool GTWLWLock::tryTake(pthread_t self) {
    bool expected = false;
    if (!m_locked.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                          std::memory_order_relaxed))
        return false;
    m_lockedBy.store(self, std::memory_order_relaxed);
    m_holds = 1;
    return true;
}

uint32_t GTWLWLock::lock(int32_t timeout) {
    // A free lock is taken with one exchange, without the mutex: the waiters' bookkeeping
    // (count, wake-up word) is only changed by releases, which take the mutex.
    pthread_t self = _pthread_self();
    if (tryTake(self))
        return GTW_S_OK;
    uint32_t st = m_lockMgr->lock(m_id);
    if (st != 0)
        return st;
    if (m_locked.load(std::memory_order_relaxed) &&
        _pthread_equal(m_lockedBy.load(std::memory_order_relaxed), self)) {
        ++m_holds;
        m_lockMgr->unlock(m_id);
        return GTW_S_OK;
    }
    if (m_locked.load(std::memory_order_relaxed)) {
        // A hold often ends within microseconds: a short look at the flag, without the
        // mutex, spares the sleep and the wake-up, which cost more on busy cores.
        m_lockMgr->unlock(m_id);
        spinWhileLocked();
        if (tryTake(self))
            return GTW_S_OK;
        if ((st = m_lockMgr->lock(m_id)) != 0)
            return st;
    }
    while (!tryTake(self)) {
        ++m_waiting;
        st = m_lockMgr->wait(m_id, &m_wakeups, m_wakeups.load(std::memory_order_relaxed),
                             timeout);
        --m_waiting;
        // A wait that ends as the lock comes free takes it: the release's wake-up may have
        // gone to this thread alone.
        if (st != 0 && !tryTake(self)) {
            m_lockMgr->unlock(m_id);
            return st;
        }
        if (st != 0)
            break;
    }
    m_lockMgr->unlock(m_id);
    return GTW_S_OK;
}

uint32_t GTWLWLock::unlock() {
    uint32_t st = m_lockMgr->lock(m_id);
    if (st != 0)
        return st;
    if (!((!m_locked) || _pthread_equal(m_lockedBy.load(std::memory_order_relaxed),
                                        _pthread_self()))) {
        m_lockMgr->unlock(m_id);
        gtw_assert_fail(__FILE__, __LINE__, "(!m_locked) || (m_lockedBy == gtwthread_self())");
    }
    if (!m_locked) {
        m_lockMgr->unlock(m_id);
        return GTW_S_OK;
    }
    if (--m_holds > 0) {
        m_lockMgr->unlock(m_id);
        return GTW_S_OK;
    }
    // Once the mutex is released another thread may destroy this lock (a session freed when
    // its last reference goes): only the wake-up call, on the word's address, comes after it.
    // The owner goes first: a lock taken by the exchange names its new owner a moment after
    // the flag, and meanwhile must not name this thread.
    m_lockedBy.store(pthread_t{}, std::memory_order_relaxed);
    m_locked.store(false, std::memory_order_release);
    const bool waiters = m_waiting > 0;
    if (waiters)
        m_wakeups.fetch_add(1, std::memory_order_relaxed);
    std::atomic<uint32_t>* word = &m_wakeups;
    m_lockMgr->unlock(m_id);
    if (waiters)
        wake(word, 1);
    return GTW_S_OK;
}

bool GTWLWLock::isLocked() {
    if (m_lockMgr->lock(m_id) != 0)
        return false;
    bool l = m_locked;
    m_lockMgr->unlock(m_id);
    return l;
}

bool GTWLWLock::isLockedByMe() {
    if (m_lockMgr->lock(m_id) != 0)
        return false;
    bool l = m_locked && _pthread_equal(m_lockedBy.load(std::memory_order_relaxed), _pthread_self());
    m_lockMgr->unlock(m_id);
    return l;
}
