// Threads layer: the POSIX-style thread operations the rest of the system calls,
// exported under the "_pthread_" names over glibc's POSIX threads.
//
// The objects are the POSIX ones (pthread_t, pthread_mutex_t, ...), so code that
// calls the POSIX functions directly shares them. The results are POSIX error
// numbers with two differences that every caller relies on:
//   - a timed wait that expires returns KS_PTHREAD_TIMEDOUT (11), not ETIMEDOUT;
//   - a mutex made with default attributes is error-checking: relocking it from
//     its owner returns EDEADLK and unlocking it from another thread (or when it
//     is free) returns EPERM, instead of hanging or corrupting it.
// A held mutex or read-write lock makes the try operations return
// KS_PTHREAD_BUSY (16), apart from every other failure.
//
// Cancellation is glibc's: a cancelled thread unwinds its stack at the next
// cancellation point, running C++ destructors (so exc_cleanup guards, see
// exc.h) and then its key destructors. A catch-all handler in a thread that may
// be cancelled must rethrow abi::__forced_unwind (use EXC_CATCH_ALL).
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "platform/kspthread/exc.h"

// Result of a timed wait whose absolute time passed.
inline constexpr int KS_PTHREAD_TIMEDOUT = 11;
// Result of a try operation on a held mutex or lock.
inline constexpr int KS_PTHREAD_BUSY = 16;

// Contention scope 0 and detach state 0, which the callers pass, are the Linux
// values of PTHREAD_SCOPE_SYSTEM and PTHREAD_CREATE_JOINABLE.
static_assert(PTHREAD_SCOPE_SYSTEM == 0);
static_assert(PTHREAD_CREATE_JOINABLE == 0);
static_assert(PTHREAD_CREATE_DETACHED == 1);
static_assert(PTHREAD_CANCEL_ENABLE == 0);

// Static initialiser of an error-checking mutex (what _pthread_mutex_init with
// no attributes makes).
#define KS_PTHREAD_MUTEX_INITIALIZER PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP

extern "C" {

// Thread attributes.
int _pthread_attr_init(pthread_attr_t* attr);
int _pthread_attr_destroy(pthread_attr_t* attr);
int _pthread_attr_setscope(pthread_attr_t* attr, int scope);
int _pthread_attr_setdetachstate(pthread_attr_t* attr, int state);
int _pthread_attr_getdetachstate(const pthread_attr_t* attr, int* state);
int _pthread_attr_setstacksize(pthread_attr_t* attr, size_t size);

// Threads. An exception that leaves the start routine ends the process, as in
// any C++ thread; cancellation ends only the thread (join then gives
// PTHREAD_CANCELED).
int _pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                    void* arg);
int _pthread_cancel(pthread_t thread);
int _pthread_join(pthread_t thread, void** result);
int _pthread_detach(pthread_t thread);
pthread_t _pthread_self(void);
int _pthread_equal(pthread_t a, pthread_t b);
[[noreturn]] void _pthread_exit(void* result);

// Sleeps for the interval (a relative time); a cancellation point. Returns 0,
// or EINVAL for a null or negative interval.
int _pthread_delay_np(const struct timespec* interval);
// Absolute time (CLOCK_REALTIME) that lies the interval after now, for the
// timed waits.
int _pthread_get_expiration_np(const struct timespec* interval, struct timespec* abstime);

// Cancellation state and type; the old value is stored when the pointer is set.
int _pthread_setcancelstate(int state, int* old_state);
int _pthread_setcanceltype(int type, int* old_type);
void _pthread_testcancel(void);

// Mutex attributes (type PTHREAD_MUTEX_NORMAL, _ERRORCHECK, _RECURSIVE); a fresh
// attribute object has the error-checking type.
int _pthread_mutexattr_init(pthread_mutexattr_t* attr);
int _pthread_mutexattr_destroy(pthread_mutexattr_t* attr);
int _pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type);
int _pthread_mutexattr_gettype(const pthread_mutexattr_t* attr, int* type);

// Mutexes. Null attributes give an error-checking mutex.
int _pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
int _pthread_mutex_destroy(pthread_mutex_t* mutex);
int _pthread_mutex_lock(pthread_mutex_t* mutex);
int _pthread_mutex_trylock(pthread_mutex_t* mutex);  // KS_PTHREAD_BUSY when held
int _pthread_mutex_unlock(pthread_mutex_t* mutex);

// Condition variables; timed waits take an absolute CLOCK_REALTIME time and
// return KS_PTHREAD_TIMEDOUT when it passes. A wait returns (also when it is
// cancelled) with the mutex held again.
int _pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr);
int _pthread_cond_destroy(pthread_cond_t* cond);
int _pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);
int _pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                            const struct timespec* abstime);
int _pthread_cond_signal(pthread_cond_t* cond);
int _pthread_cond_broadcast(pthread_cond_t* cond);

// Once-control: the routine runs once per process; later callers wait for it.
int _pthread_once(pthread_once_t* once, void (*routine)(void));

// Thread-specific keys. A new thread reads null; at thread end (also by
// cancellation) the destructor is called with each non-null value.
int _pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
int _pthread_key_delete(pthread_key_t key);
void* _pthread_getspecific(pthread_key_t key);
int _pthread_setspecific(pthread_key_t key, const void* value);

// Read-write locks.
int _pthread_rwlock_init(pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr);
int _pthread_rwlock_destroy(pthread_rwlock_t* lock);
int _pthread_rwlock_rdlock(pthread_rwlock_t* lock);
int _pthread_rwlock_tryrdlock(pthread_rwlock_t* lock);  // KS_PTHREAD_BUSY when write-held
int _pthread_rwlock_wrlock(pthread_rwlock_t* lock);
int _pthread_rwlock_trywrlock(pthread_rwlock_t* lock);  // KS_PTHREAD_BUSY when held
int _pthread_rwlock_unlock(pthread_rwlock_t* lock);

// Waits until one of count semaphores (process-shared or not) can be taken, or
// timeout_ms milliseconds pass (a negative time-out waits without end; 0 only
// tries). Returns 0 with the index of the semaphore taken in *which (when
// which is set), KS_PTHREAD_TIMEDOUT when the time passed, EINVAL for bad
// arguments, or ECANCELED when _pthread_cancel was called for the waiting
// thread: a cancellation ends the wait with a result instead of unwinding the
// thread, which then leaves on its own. The cancellation stays recorded, so
// every later interruptible wait of that thread returns ECANCELED at once. A
// cancellation sent while the thread was elsewhere acts as usual when a wait
// begins (the thread unwinds).
int pthread_interruptable_wait_np(sem_t* const* sems, int count, long timeout_ms, int* which);

}  // extern "C"

// Whole-second form of the delay, as most callers use it.
inline int _pthread_delay_np(int seconds) {
    struct timespec interval = {seconds, 0};
    return _pthread_delay_np(&interval);
}
