#include "webruntime/webcore/vrw_clock.h"

#include <ctime>

#include "platform/kspthread/kspthread.h"

VRWClockCore::VRWClockCore(int32_t interval)
    : m_started(false), m_interval(interval), m_hasThread(false), m_thread(), m_time(now()) {
    _pthread_rwlock_init(&m_lock, nullptr);
}

VRWClockCore::VRWClockCore(const VRWClockCore& other) : VRWClockCore(other.m_interval) {}

VRWClockCore::~VRWClockCore() {
    if (m_hasThread) {
        _pthread_cancel(m_thread);
        _pthread_join(m_thread, nullptr);
    }
    _pthread_rwlock_destroy(&m_lock);
}

int64_t VRWClockCore::now() {
    return static_cast<int64_t>(::time(nullptr));
}

int64_t VRWClockCore::time() {
    _pthread_rwlock_rdlock(&m_lock);
    if (m_started) {
        int64_t t = m_time;
        _pthread_rwlock_unlock(&m_lock);
        return t;
    }
    _pthread_rwlock_unlock(&m_lock);
    _pthread_rwlock_wrlock(&m_lock);
    if (!m_started) {
        m_time = now();
        if (startThread(&m_thread) == 0) {
            m_hasThread = true;
            m_started = true;
        }
    }
    int64_t t = m_time;
    _pthread_rwlock_unlock(&m_lock);
    return t;
}

void VRWClockCore::updateTime() {
    _pthread_rwlock_wrlock(&m_lock);
    m_time = now();
    _pthread_rwlock_unlock(&m_lock);
}

void VRWClockCore::fixTime(int64_t t) {
    _pthread_rwlock_wrlock(&m_lock);
    m_time = t;
    m_started = true;
    _pthread_rwlock_unlock(&m_lock);
}

bool VRWClockCore::started() {
    _pthread_rwlock_rdlock(&m_lock);
    bool s = m_started;
    _pthread_rwlock_unlock(&m_lock);
    return s;
}

int VRWClockCore::startThread(pthread_t* thread) {
    return _pthread_create(thread, nullptr, &VRWClockCore::startTimeThread, this);
}

void* VRWClockCore::startTimeThread(void* clock) {
    auto* self = static_cast<VRWClockCore*>(clock);
    for (;;) {
        self->updateTime();
        _pthread_delay_np(self->m_interval > 0 ? self->m_interval : 1);
    }
    return nullptr;
}
