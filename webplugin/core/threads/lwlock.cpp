#include "webplugin/core/threads/lwlock.h"

#include <stdlib.h>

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
    m_conditions =
        static_cast<pthread_cond_t*>(calloc(static_cast<size_t>(n), sizeof(pthread_cond_t)));
    m_waiters = static_cast<int32_t*>(calloc(static_cast<size_t>(n), sizeof(int32_t)));
    if (m_mutexes == nullptr || m_conditions == nullptr || m_waiters == nullptr) {
        free(m_mutexes);
        free(m_conditions);
        free(m_waiters);
        m_mutexes = nullptr;
        m_conditions = nullptr;
        m_waiters = nullptr;
        return GTW_S_NO_MEMORY;
    }
    for (int32_t i = 0; i < n; ++i) {
        int st = _pthread_mutex_init(&m_mutexes[i], nullptr);
        if (st == 0)
            st = _pthread_cond_init(&m_conditions[i], nullptr);
        if (st != 0) {
            for (int32_t k = 0; k < i; ++k) {
                _pthread_mutex_destroy(&m_mutexes[k]);
                _pthread_cond_destroy(&m_conditions[k]);
            }
            free(m_mutexes);
            free(m_conditions);
            free(m_waiters);
            m_mutexes = nullptr;
            m_conditions = nullptr;
            m_waiters = nullptr;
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
    for (int32_t i = 0; i < m_numMutexes; ++i) {
        _pthread_mutex_destroy(&m_mutexes[i]);
        _pthread_cond_destroy(&m_conditions[i]);
    }
    free(m_mutexes);
    free(m_conditions);
    free(m_waiters);
    m_mutexes = nullptr;
    m_conditions = nullptr;
    m_waiters = nullptr;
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

uint32_t GTWLWLockMgr::wait(int32_t id, int32_t timeout) {
    check(id);
    int st;
    if (timeout == -1) {
        st = _pthread_cond_wait(&m_conditions[id], &m_mutexes[id]);
    } else {
        timespec until{static_cast<time_t>(GTWTime::now() + timeout), 0};
        st = _pthread_cond_timedwait(&m_conditions[id], &m_mutexes[id], &until);
    }
    if (st == 0)
        return GTW_S_OK;
    return st == KS_PTHREAD_TIMEDOUT ? GTW_S_COND_TIMEOUT : GTW_S_COND_WAIT;
}

uint32_t GTWLWLockMgr::signal(int32_t id) {
    check(id);
    return static_cast<uint32_t>(_pthread_cond_broadcast(&m_conditions[id]));
}

uint32_t GTWLWLockMgr::signalOne(int32_t id) {
    check(id);
    return static_cast<uint32_t>(_pthread_cond_signal(&m_conditions[id]));
}

GTWLWLock::GTWLWLock(GTWLWLockMgr* manager) : m_lockMgr(manager) {
    if (m_lockMgr == nullptr)
        gtw_assert_fail(__FILE__, __LINE__, "m_lockMgr");
    m_id = m_lockMgr->getLockID();
}

GTWLWLock::~GTWLWLock() {
    // A lock destroyed while held wakes the waiters of its pair, so that none is left waiting
    // for a release that can no longer come.
    if (m_lockMgr != nullptr && m_lockMgr->m_numMutexes > 0 && m_lockMgr->lock(m_id) == 0) {
        bool wasLocked = m_locked;
        m_locked = false;
        m_lockMgr->unlock(m_id);
        if (wasLocked)
            m_lockMgr->signal(m_id);
    }
    m_locked = false;
    m_lockMgr = nullptr;
}

uint32_t GTWLWLock::lock(int32_t timeout) {
    uint32_t st = m_lockMgr->lock(m_id);
    if (st != 0)
        return st;
    pthread_t self = _pthread_self();
    while (m_locked && !_pthread_equal(m_lockedBy, self)) {
        ++m_waiting;
        ++m_lockMgr->m_waiters[m_id];
        st = m_lockMgr->wait(m_id, timeout);
        --m_lockMgr->m_waiters[m_id];
        --m_waiting;
        // A wait that ends as the lock comes free takes it: the wake-up of a release may have
        // gone to this thread alone.
        if (st != 0 && m_locked) {
            m_lockMgr->unlock(m_id);
            return st;
        }
    }
    m_locked = true;
    m_lockedBy = self;
    m_lockMgr->unlock(m_id);
    return GTW_S_OK;
}

uint32_t GTWLWLock::unlock() {
    uint32_t st = m_lockMgr->lock(m_id);
    if (st != 0)
        return st;
    if (!((!m_locked) || _pthread_equal(m_lockedBy, _pthread_self()))) {
        m_lockMgr->unlock(m_id);
        gtw_assert_fail(__FILE__, __LINE__, "(!m_locked) || (m_lockedBy == gtwthread_self())");
    }
    // Once the pair's mutex is released another thread may destroy this lock (a session freed
    // when its last reference goes): only the pool, which outlives its locks, is used after it.
    GTWLWLockMgr* manager = m_lockMgr;
    int32_t id = m_id;
    m_locked = false;
    const int32_t waiting = m_waiting;
    const bool onlyMine = waiting == manager->m_waiters[id];
    manager->unlock(id);
    if (waiting == 0)
        return GTW_S_OK;
    return onlyMine ? manager->signalOne(id) : manager->signal(id);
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
    bool l = m_locked && _pthread_equal(m_lockedBy, _pthread_self());
    m_lockMgr->unlock(m_id);
    return l;
}
