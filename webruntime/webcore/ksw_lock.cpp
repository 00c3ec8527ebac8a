#include "webruntime/webcore/ksw_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/kspthread/kspthread.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kMutexInit = 0x38ad51c6;
constexpr uint32_t kCondInit = 0x38ad51ca;
constexpr uint32_t kCondWait = 0x38ad51cc;
constexpr uint32_t kCondBroadcast = 0x38ad51cd;
constexpr uint32_t kCancelState = 0x38ad51cf;

[[noreturn]] void fatal(uint32_t status, int err) {
    errno = err;
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, status, "%d", err);
    abort();
}

// The calling thread's id, asked on every lock and unlock: the system call once per thread
// (a forked child's thread asks again).
thread_local uint32_t t_self_id = 0;

uint32_t self_id() {
    if (t_self_id == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, [] { t_self_id = 0; });
        (void)registered;
        t_self_id = static_cast<uint32_t>(gettid());
    }
    return t_self_id;
}

// Takes the lock's own mutex; false when wait is 0 and another thread is inside.
bool enter(ksw_lock* l, int wait) {
    int rc = wait != 0 ? _pthread_mutex_lock(&l->mutex) : _pthread_mutex_trylock(&l->mutex);
    if (rc == KS_PTHREAD_BUSY && wait == 0) {
        return false;
    }
    if (rc != 0) {
        fatal(VRW_LOCK_LOCK_FAILED, rc);
    }
    return true;
}

void leave(ksw_lock* l) {
    int rc = _pthread_mutex_unlock(&l->mutex);
    if (rc != 0) {
        fatal(VRW_LOCK_UNLOCK_FAILED, rc);
    }
}

// Waits on the condition with cancellation held off.
void wait_on(ksw_lock* l) {
    int old = PTHREAD_CANCEL_ENABLE;
    int rc = _pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    if (rc != 0) {
        fatal(kCancelState, rc);
    }
    ++l->waiters;
    rc = _pthread_cond_wait(&l->condition, &l->mutex);
    --l->waiters;
    if (rc != 0) {
        fatal(kCondWait, rc);
    }
    if (old == PTHREAD_CANCEL_ENABLE) {
        rc = _pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        if (rc != 0) {
            fatal(kCancelState, rc);
        }
    }
}

// True while a thread holds the intent or the write lock.
bool intent_or_write(const ksw_lock* l) {
    return l->state == KSW_LOCK_INTENT || l->state == KSW_LOCK_WRITE;
}

// Waits on the condition while busy() holds. When it holds and wait is 0 the caller gives up:
// give_up() runs, the mutex is left and the result is false.
template <class Busy, class GiveUp>
bool wait_while(ksw_lock* l, int wait, Busy busy, GiveUp give_up) {
    while (busy()) {
        if (wait == 0) {
            give_up();
            leave(l);
            return false;
        }
        wait_on(l);
    }
    return true;
}

// Enters the lock's mutex and waits there until busy() no longer holds; false (the mutex not
// held) when wait is 0 and either would have to wait.
template <class Busy>
bool enter_when_clear(ksw_lock* l, int wait, Busy busy) {
    return enter(l, wait) && wait_while(l, wait, busy, [] {});
}

// Waits until the readers have left; when wait is 0 and some remain, the state becomes
// give_up_state, the mutex is left and the result is false.
bool wait_for_readers(ksw_lock* l, int wait, uint32_t give_up_state) {
    return wait_while(
        l, wait, [l] { return l->readers >= 1; }, [l, give_up_state] { l->state = give_up_state; });
}

void record_holder(ksw_lock* l, const char* file, int line) {
    l->owner = self_id();
    l->holder_file = file;
    l->holder_line = line;
}

}  // namespace

extern "C" int ksw_lock__create(ksw_lock** lock, const char* file, int line) {
    auto* l = static_cast<ksw_lock*>(xcalloc(1, sizeof(ksw_lock)));
    int rc = _pthread_mutex_init(&l->mutex, nullptr);
    if (rc != 0) {
        fatal(kMutexInit, rc);
    }
    rc = _pthread_cond_init(&l->condition, nullptr);
    if (rc != 0) {
        fatal(kCondInit, rc);
    }
    l->state = KSW_LOCK_FREE;
    l->create_file = file;
    l->create_line = line;
    *lock = l;
    return 0;
}

extern "C" void ksw_lock__delete(ksw_lock* lock) {
    if (lock == nullptr) {
        return;
    }
    _pthread_mutex_destroy(&lock->mutex);
    _pthread_cond_destroy(&lock->condition);
    free(lock);
}

extern "C" int ksw_lock__read(ksw_lock* l, const char*, int, int wait) {
    if (!enter_when_clear(l, wait, [l] { return l->state == KSW_LOCK_WRITE; })) {
        return 0;
    }
    ++l->readers;
    if (l->state == KSW_LOCK_FREE) {
        l->state = KSW_LOCK_READ;
    }
    leave(l);
    return 1;
}

extern "C" int ksw_lock__riw(ksw_lock* l, const char* file, int line, int wait) {
    if (!enter_when_clear(l, wait, [l] { return intent_or_write(l); })) {
        return 0;
    }
    record_holder(l, file, line);
    l->state = KSW_LOCK_INTENT;
    leave(l);
    return 1;
}

extern "C" int ksw_lock__write(ksw_lock* l, const char* file, int line, int wait) {
    if (!enter(l, wait)) {
        return 0;
    }
    l->state = KSW_LOCK_WRITE;  // keeps new readers out while earlier ones leave
    if (!wait_for_readers(l, wait, KSW_LOCK_INTENT)) {
        return 0;
    }
    record_holder(l, file, line);
    leave(l);
    return 1;
}

extern "C" int ksw_lock__justwrite(ksw_lock* l, const char* file, int line, int wait) {
    if (!enter_when_clear(l, wait, [l] { return intent_or_write(l); })) {
        return 0;
    }
    record_holder(l, file, line);
    l->state = KSW_LOCK_WRITE;
    if (!wait_for_readers(l, wait, KSW_LOCK_READ)) {
        return 0;
    }
    leave(l);
    return 1;
}

extern "C" int ksw_lock__unlock(ksw_lock* l) {
    enter(l, 1);
    switch (l->state) {
        case KSW_LOCK_READ:
            if (l->readers > 0 && --l->readers == 0) {
                l->state = KSW_LOCK_FREE;
            }
            break;
        case KSW_LOCK_INTENT:
        case KSW_LOCK_WRITE:
            if (l->owner == self_id()) {
                l->owner = 0;
                l->state = KSW_LOCK_READ;
            } else if (l->readers > 0) {
                --l->readers;
            }
            if (l->readers == 0 && l->state == KSW_LOCK_READ) {
                l->state = KSW_LOCK_FREE;
            }
            break;
        default:
            break;
    }
    bool wake = l->waiters != 0 && (l->state == KSW_LOCK_FREE || l->state == KSW_LOCK_READ ||
                                    (l->state == KSW_LOCK_WRITE && l->readers == 0));
    leave(l);
    if (wake) {
        int rc = _pthread_cond_broadcast(&l->condition);
        if (rc != 0) {
            fatal(kCondBroadcast, rc);
        }
    }
    return 0;
}

extern "C" void ksw_lock__spy(ksw_lock*) {}

extern "C" void vrw_backtrace() {}

VRWLock::VRWLock(pthread_mutex_t* mutex, bool lock_now) : m_mutex(mutex), m_locked(false) {
    if (lock_now) {
        lock();
    }
}

VRWLock::~VRWLock() {
    if (m_locked) {
        m_locked = false;
        int rc = _pthread_mutex_unlock(m_mutex);
        if (rc != 0) {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, VRW_LOCK_UNLOCK_FAILED, "%d", rc);
        }
    }
}

uint32_t VRWLock::lock() {
    if (m_locked) {
        return 0;
    }
    int rc = _pthread_mutex_lock(m_mutex);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, VRW_LOCK_LOCK_FAILED, "%d", rc);
        return VRW_LOCK_LOCK_FAILED;
    }
    m_locked = true;
    return 0;
}

uint32_t VRWLock::unlock() {
    if (!m_locked) {
        return 0;
    }
    m_locked = false;
    int rc = _pthread_mutex_unlock(m_mutex);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, VRW_LOCK_UNLOCK_FAILED, "%d", rc);
        return VRW_LOCK_UNLOCK_FAILED;
    }
    return 0;
}
