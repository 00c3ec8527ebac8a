#include "platform/kspthread/kspthread.h"

#include <errno.h>

#include <atomic>
#include <map>
#include <mutex>

namespace {

// Threads that take part in interruptible waits: whether a cancellation was
// asked for and whether the thread is inside a wait now.
struct WaitRecord {
    std::atomic<bool> interrupted{false};
    std::atomic<bool> waiting{false};
};
std::mutex g_waiters_mutex;
std::map<pthread_t, WaitRecord*> g_waiters;

// The calling thread's record, registered on its first wait and forgotten when it ends.
struct WaitRecordOwner {
    WaitRecord* record = nullptr;
    WaitRecord* get() {
        if (record == nullptr) {
            std::lock_guard<std::mutex> hold(g_waiters_mutex);
            WaitRecord*& r = g_waiters[pthread_self()];
            if (r == nullptr) {
                r = new WaitRecord;
            }
            record = r;
        }
        return record;
    }
    ~WaitRecordOwner() {
        if (record == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> hold(g_waiters_mutex);
        auto it = g_waiters.find(pthread_self());
        if (it != g_waiters.end()) {
            delete it->second;
            g_waiters.erase(it);
        }
    }
};
thread_local WaitRecordOwner t_wait_record_owner;

// The thread sanitizer knows sem_post and sem_trywait but not sem_clockwait: a unit taken
// through it is announced, so that what the poster wrote counts as seen.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define KS_TSAN 1
#endif
#ifdef KS_TSAN
extern "C" void __tsan_acquire(void* addr);
inline void ks_tsan_acquire(sem_t* sem) {
    __tsan_acquire(sem);
}
#else
inline void ks_tsan_acquire(sem_t*) {}
#endif

// How long one blocking step of an interruptible wait lasts before the thread
// looks at its record again; a post ends the step at once. The steps of a long
// wait grow to the longest, so that an idle thread wakes once a second.
constexpr long kWaitSliceMs = 50;
constexpr long kLongestWaitSliceMs = 1000;

timespec monotonic_after(long ms) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}
bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

int map_timed(int rc) {
    return rc == ETIMEDOUT ? KS_PTHREAD_TIMEDOUT : rc;
}

}  // namespace

extern "C" {

int _pthread_attr_init(pthread_attr_t* attr) {
    return pthread_attr_init(attr);
}
int _pthread_attr_destroy(pthread_attr_t* attr) {
    return pthread_attr_destroy(attr);
}
int _pthread_attr_setscope(pthread_attr_t* attr, int scope) {
    return pthread_attr_setscope(attr, scope);
}
int _pthread_attr_setdetachstate(pthread_attr_t* attr, int state) {
    return pthread_attr_setdetachstate(attr, state);
}
int _pthread_attr_getdetachstate(const pthread_attr_t* attr, int* state) {
    return pthread_attr_getdetachstate(attr, state);
}
int _pthread_attr_setstacksize(pthread_attr_t* attr, size_t size) {
    return pthread_attr_setstacksize(attr, size);
}

int _pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                    void* arg) {
    if (thread == nullptr || start == nullptr) {
        return EINVAL;
    }
    return pthread_create(thread, attr, start, arg);
}
int _pthread_cancel(pthread_t thread) {
    // A thread blocked in an interruptible wait is told through its record, and
    // the wait returns; any other thread gets the real cancellation, which a
    // wait entered later acts on at once.
    {
        std::lock_guard<std::mutex> hold(g_waiters_mutex);
        // The next (or current) interruptible wait of the thread ends at once, also when
        // the thread runs with cancellation disabled or has not waited yet. (The waiter
        // sets waiting before it looks at interrupted, so one of the two sides sees the
        // other.) A record made here is forgotten by the thread's end or by its join.
        WaitRecord*& record = g_waiters[thread];
        if (record == nullptr) {
            record = new WaitRecord;
        }
        record->interrupted.store(true);
        if (record->waiting.load()) {
            return 0;
        }
    }
    return pthread_cancel(thread);
}
int _pthread_join(pthread_t thread, void** result) {
    int rc = pthread_join(thread, result);
    if (rc == 0) {
        // The id may be given to a new thread from now on: it starts without a record.
        std::lock_guard<std::mutex> hold(g_waiters_mutex);
        auto it = g_waiters.find(thread);
        if (it != g_waiters.end()) {
            delete it->second;
            g_waiters.erase(it);
        }
    }
    return rc;
}
int _pthread_detach(pthread_t thread) {
    return pthread_detach(thread);
}
pthread_t _pthread_self(void) {
    return pthread_self();
}
int _pthread_equal(pthread_t a, pthread_t b) {
    return pthread_equal(a, b) != 0 ? 1 : 0;
}
void _pthread_exit(void* result) {
    pthread_exit(result);
}

int _pthread_delay_np(const struct timespec* interval) {
    if (interval == nullptr || interval->tv_sec < 0 || interval->tv_nsec < 0 ||
        interval->tv_nsec >= 1000000000L) {
        return EINVAL;
    }
    // clock_nanosleep is a cancellation point; a signal only shortens one round.
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += interval->tv_sec;
    until.tv_nsec += interval->tv_nsec;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    int rc;
    do {
        rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    } while (rc == EINTR);
    return rc;
}

int _pthread_get_expiration_np(const struct timespec* interval, struct timespec* abstime) {
    if (interval == nullptr || abstime == nullptr || interval->tv_sec < 0 ||
        interval->tv_nsec < 0 || interval->tv_nsec >= 1000000000L) {
        return EINVAL;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    abstime->tv_sec = now.tv_sec + interval->tv_sec;
    abstime->tv_nsec = now.tv_nsec + interval->tv_nsec;
    if (abstime->tv_nsec >= 1000000000L) {
        abstime->tv_sec += 1;
        abstime->tv_nsec -= 1000000000L;
    }
    return 0;
}

int _pthread_setcancelstate(int state, int* old_state) {
    int old = 0;
    int rc = pthread_setcancelstate(state, &old);
    if (rc == 0 && old_state != nullptr) {
        *old_state = old;
    }
    return rc;
}
int _pthread_setcanceltype(int type, int* old_type) {
    int old = 0;
    int rc = pthread_setcanceltype(type, &old);
    if (rc == 0 && old_type != nullptr) {
        *old_type = old;
    }
    return rc;
}
void _pthread_testcancel(void) {
    pthread_testcancel();
}

int _pthread_mutexattr_init(pthread_mutexattr_t* attr) {
    int rc = pthread_mutexattr_init(attr);
    if (rc == 0) {
        rc = pthread_mutexattr_settype(attr, PTHREAD_MUTEX_ERRORCHECK);
    }
    return rc;
}
int _pthread_mutexattr_destroy(pthread_mutexattr_t* attr) {
    return pthread_mutexattr_destroy(attr);
}
int _pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type) {
    return pthread_mutexattr_settype(attr, type);
}
int _pthread_mutexattr_gettype(const pthread_mutexattr_t* attr, int* type) {
    return pthread_mutexattr_gettype(attr, type);
}

int _pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
    if (mutex == nullptr) {
        return EINVAL;
    }
    if (attr != nullptr) {
        return pthread_mutex_init(mutex, attr);
    }
    pthread_mutexattr_t checking;
    int rc = _pthread_mutexattr_init(&checking);
    if (rc != 0) {
        return rc;
    }
    rc = pthread_mutex_init(mutex, &checking);
    pthread_mutexattr_destroy(&checking);
    return rc;
}
int _pthread_mutex_destroy(pthread_mutex_t* mutex) {
    return mutex == nullptr ? EINVAL : pthread_mutex_destroy(mutex);
}
int _pthread_mutex_lock(pthread_mutex_t* mutex) {
    return mutex == nullptr ? EINVAL : pthread_mutex_lock(mutex);
}
int _pthread_mutex_trylock(pthread_mutex_t* mutex) {
    return mutex == nullptr ? EINVAL : pthread_mutex_trylock(mutex);
}
int _pthread_mutex_unlock(pthread_mutex_t* mutex) {
    return mutex == nullptr ? EINVAL : pthread_mutex_unlock(mutex);
}

int _pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
    return cond == nullptr ? EINVAL : pthread_cond_init(cond, attr);
}
int _pthread_cond_destroy(pthread_cond_t* cond) {
    return cond == nullptr ? EINVAL : pthread_cond_destroy(cond);
}
int _pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    if (cond == nullptr || mutex == nullptr) {
        return EINVAL;
    }
    return pthread_cond_wait(cond, mutex);
}
int _pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                            const struct timespec* abstime) {
    if (cond == nullptr || mutex == nullptr || abstime == nullptr) {
        return EINVAL;
    }
    return map_timed(pthread_cond_timedwait(cond, mutex, abstime));
}
int _pthread_cond_signal(pthread_cond_t* cond) {
    return cond == nullptr ? EINVAL : pthread_cond_signal(cond);
}
int _pthread_cond_broadcast(pthread_cond_t* cond) {
    return cond == nullptr ? EINVAL : pthread_cond_broadcast(cond);
}

int _pthread_once(pthread_once_t* once, void (*routine)(void)) {
    if (once == nullptr || routine == nullptr) {
        return EINVAL;
    }
    return pthread_once(once, routine);
}

int _pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return key == nullptr ? EINVAL : pthread_key_create(key, destructor);
}
int _pthread_key_delete(pthread_key_t key) {
    return pthread_key_delete(key);
}
void* _pthread_getspecific(pthread_key_t key) {
    return pthread_getspecific(key);
}
int _pthread_setspecific(pthread_key_t key, const void* value) {
    return pthread_setspecific(key, value);
}

int _pthread_rwlock_init(pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr) {
    return lock == nullptr ? EINVAL : pthread_rwlock_init(lock, attr);
}
int _pthread_rwlock_destroy(pthread_rwlock_t* lock) {
    return lock == nullptr ? EINVAL : pthread_rwlock_destroy(lock);
}
int _pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    return lock == nullptr ? EINVAL : pthread_rwlock_rdlock(lock);
}
int _pthread_rwlock_tryrdlock(pthread_rwlock_t* lock) {
    return lock == nullptr ? EINVAL : pthread_rwlock_tryrdlock(lock);
}
int _pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    return lock == nullptr ? EINVAL : pthread_rwlock_wrlock(lock);
}
int _pthread_rwlock_trywrlock(pthread_rwlock_t* lock) {
    return lock == nullptr ? EINVAL : pthread_rwlock_trywrlock(lock);
}
int _pthread_rwlock_unlock(pthread_rwlock_t* lock) {
    return lock == nullptr ? EINVAL : pthread_rwlock_unlock(lock);
}

}  // extern "C"

int pthread_interruptable_wait_np(sem_t* const* sems, int count, long timeout_ms, int* which) {
    if (sems == nullptr || count < 1) {
        return EINVAL;
    }
    for (int i = 0; i < count; ++i) {
        if (sems[i] == nullptr) {
            return EINVAL;
        }
    }
    WaitRecord* record = t_wait_record_owner.get();
    if (record->interrupted.load()) {
        return ECANCELED;
    }
    // A unit that is there already is taken without the blocking machinery.
    for (int i = 0; i < count; ++i) {
        if (sem_trywait(sems[i]) == 0) {
            if (which != nullptr) {
                *which = i;
            }
            return 0;
        }
    }
    record->waiting.store(true);
    int old_state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    timespec deadline = monotonic_after(timeout_ms < 0 ? 0 : timeout_ms);
    int rc = KS_PTHREAD_TIMEDOUT;
    long slice = kWaitSliceMs;
    for (;;) {
        if (old_state == PTHREAD_CANCEL_ENABLE) {
            // A cancellation sent before the wait began ends the thread as usual.
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            pthread_testcancel();
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        }
        if (record->interrupted.load()) {
            rc = ECANCELED;
            break;
        }
        bool taken = false;
        for (int i = 0; i < count && !taken; ++i) {
            if (sem_trywait(sems[i]) == 0) {
                taken = true;
                if (which != nullptr) {
                    *which = i;
                }
            }
        }
        if (taken) {
            rc = 0;
            break;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (timeout_ms >= 0 && !before(now, deadline)) {
            rc = KS_PTHREAD_TIMEDOUT;
            break;
        }
        // One semaphore blocks; several are polled in slices.
        timespec step = monotonic_after(count == 1 ? slice : kWaitSliceMs);
        slice = slice * 2 < kLongestWaitSliceMs ? slice * 2 : kLongestWaitSliceMs;
        if (timeout_ms >= 0 && before(deadline, step)) {
            step = deadline;
        }
        if (count == 1) {
            if (sem_clockwait(sems[0], CLOCK_MONOTONIC, &step) == 0) {
                ks_tsan_acquire(sems[0]);
                if (which != nullptr) {
                    *which = 0;
                }
                rc = 0;
                break;
            }
            if (errno != ETIMEDOUT && errno != EINTR) {
                rc = errno;
                break;
            }
        } else {
            timespec pause = {0, 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    record->waiting.store(false);
    pthread_setcancelstate(old_state, nullptr);
    return rc;
}
