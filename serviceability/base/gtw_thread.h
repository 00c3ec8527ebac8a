// Thread creation, mutex wrappers and the reader-writer lock of the plug-in side.
//
// Threads made with gtwthread_create inherit the virtual-host name of their
// creator (so that their trace lines carry it) and, with the trace component
// "kswebgtw.thread" at level 8 or more, trace their start and end with the
// source location of their creation.
//
// The reader-writer lock is recursive for its writer and favours neither side:
// readers enter whenever no writer holds it, even while writers wait; when a
// writer's last hold ends, a waiting writer is woken before the readers. Misuse
// (unlocking what is not held, a writer asking for a read lock waits for itself)
// and failures of the mutex wrappers are assertion failures that end the process.
#pragma once

#include <cstdint>

#include "platform/kspthread/kspthread.h"

// Results of the lock operations (the C runtime's error numbers).
inline constexpr int GTWTHREAD_EINVAL = 22;
inline constexpr int GTWTHREAD_EBUSY = 16;
inline constexpr int GTWTHREAD_EDEADLK = 36;
// Result of gtwthread_create_ when the start record cannot be allocated.
inline constexpr int GTWTHREAD_ENOMEM = 11;

struct gtwthread_rwlock_t {
    pthread_mutex_t mutex;     // guards the fields below
    pthread_cond_t readers;    // readers wait here while a writer holds the lock
    pthread_cond_t writers;    // writers wait here while the lock is held
    uint32_t state;            // bit 0: usable; bit 1: statically initialised, not yet used
    pthread_t owner;           // the writer, 0 when none
    int32_t count;             // > 0 readers; < 0 a writer and its recursion depth
    uint32_t waiting_writers;  // writers waiting on `writers`
};

// Static initialiser: the lock is usable without gtwthread_rwlock_init.
#define GTWTHREAD_RWLOCK_INITIALIZER                                                             \
    {                                                                                            \
        KS_PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, 2u, 0, \
            0, 0                                                                                 \
    }

// Creates a thread running start(arg); see above. 11 when the start record
// cannot be allocated, otherwise the threads library's status.
int gtwthread_create_(const char* file, int line, pthread_t* thread, const pthread_attr_t* attr,
                      void* (*start)(void*), void* arg);
#define gtwthread_create(thread, attr, start, arg) \
    gtwthread_create_(__FILE__, __LINE__, (thread), (attr), (start), (arg))

// Initialises attributes with contention scope 0 and detach state 0 (joinable).
int gtwthread_attr_init(pthread_attr_t* attr);

// Delays the calling thread; a cancellation point.
void gtwthread_sleep_np(int seconds);

// Lock / unlock; a failure of the threads library is an assertion failure.
int gtwthread_mutex_lock(pthread_mutex_t* mutex);
int gtwthread_mutex_unlock(pthread_mutex_t* mutex);

// Attributes must be null (22 otherwise).
int gtwthread_rwlock_init(gtwthread_rwlock_t* lock, const void* attr);
// 22 when null or not usable, 16 while held; otherwise the lock becomes unusable.
int gtwthread_rwlock_destroy(gtwthread_rwlock_t* lock);
int gtwthread_rwlock_rdlock(gtwthread_rwlock_t* lock);
// 16 while a writer holds it; 36 when the caller is that writer.
int gtwthread_rwlock_tryrdlock(gtwthread_rwlock_t* lock);
int gtwthread_rwlock_wrlock(gtwthread_rwlock_t* lock);
// 16 whenever the lock is held, also by the caller.
int gtwthread_rwlock_trywrlock(gtwthread_rwlock_t* lock);
int gtwthread_rwlock_unlock(gtwthread_rwlock_t* lock);

// How a new thread learns its creator's virtual-host name: the trace registry,
// which keeps the name in each thread's trace details, installs these two at
// its start-up. Until then (or with null handlers) no name is carried.
using gtwthread_get_vh_fn = const char* (*)();
using gtwthread_set_vh_fn = void (*)(const char* vh);
void gtwthread_set_vh_handlers(gtwthread_get_vh_fn get, gtwthread_set_vh_fn set);
