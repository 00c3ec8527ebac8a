/*
 * Keeps a cached time that a background thread refreshes, so that after the start a reader needs
 * just two atomic loads. The first call of time starts the thread under the write lock, and the
 * destructor cancels and joins it before destroying the lock it uses.
 */
#include "webruntime/webcore/vrw_clock.h"

#include <ctime>

#include "platform/kspthread/kspthread.h"

VRWClockCore::VRWClockCore(int32_t interval)
    : m_started(false), m_interval(interval), m_hasThread(false), m_thread(), m_time(now()) {
    _pthread_rwlock_init(&m_lock, nullptr);
}

// A copy takes over the interval alone: it has its own lock and a fresh time, and starts its own
// thread on first use.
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
    // Started (or fixed): the time was stored before the flag, so the flag's reader sees it.
    if (m_started.load(std::memory_order_acquire))
        return m_time.load(std::memory_order_relaxed);
    _pthread_rwlock_wrlock(&m_lock);
    // Checked again under the lock, since another caller may have started the thread after the
    // unlocked check.
    if (!m_started.load(std::memory_order_relaxed)) {
        m_time.store(now(), std::memory_order_relaxed);
        if (startThread(&m_thread) == 0) {
            m_hasThread = true;
            m_started.store(true, std::memory_order_release);
        }
    }
    int64_t t = m_time.load(std::memory_order_relaxed);
    _pthread_rwlock_unlock(&m_lock);
    return t;
}

void VRWClockCore::updateTime() {
    _pthread_rwlock_wrlock(&m_lock);
    m_time.store(now(), std::memory_order_relaxed);
    _pthread_rwlock_unlock(&m_lock);
}

void VRWClockCore::fixTime(int64_t t) {
    _pthread_rwlock_wrlock(&m_lock);
    m_time.store(t, std::memory_order_relaxed);
    m_started.store(true, std::memory_order_release);
    _pthread_rwlock_unlock(&m_lock);
}

bool VRWClockCore::started() {
    return m_started.load(std::memory_order_acquire);
}

int VRWClockCore::startThread(pthread_t* thread) {
    return _pthread_create(thread, nullptr, &VRWClockCore::startTimeThread, this);
}

void* VRWClockCore::startTimeThread(void* clock) {
    auto* self = static_cast<VRWClockCore*>(clock);
    for (;;) {
        self->updateTime();
        // An interval of zero or less becomes 1, so the loop cannot spin without a pause.
        _pthread_delay_np(self->m_interval > 0 ? self->m_interval : 1);
    }
    return nullptr;
}
