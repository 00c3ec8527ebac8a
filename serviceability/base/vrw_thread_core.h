// What the runtime's thread wrappers (vrwthread_*) and the plug-in's (gtwthread_*) share: the
// thread attributes they start threads with, and the body of their reader/writer locks, one
// mutex guarding a hold count, a condition readers wait on while a writer holds the lock and
// one writers wait on while it is held.
//
// The count is positive for read holds and minus the nesting depth of the one writer's holds.
// Readers enter whenever no writer holds the lock, even while writers wait; when a writer's
// last hold ends a waiting writer is woken before the readers. Each lock keeps its own owner
// identity and its own answer to misuse (an error number or an assertion failure); the caller
// holds the mutex for every operation on the count.
#pragma once

#include <pthread.h>

#include <cstdint>

// Initialises attributes with contention scope 0 and detach state 0 (joinable); when a setter
// fails the object is destroyed again. The threads library's error.
int vrw_thread_attr_init(pthread_attr_t* attr);

// The depth at which a further nested write hold is refused.
inline constexpr int32_t VRW_RWLOCK_MAX_DEPTH = -2147483647;

// Initialises the mutex, the writers' and the readers' condition in that order; on a failure
// what was made is destroyed again and the threads library's error returned.
int vrw_rwlock_sync_init(pthread_mutex_t* mutex, pthread_cond_t* readers, pthread_cond_t* writers);
// Destroys the readers' condition, the writers' condition and the mutex.
void vrw_rwlock_sync_destroy(pthread_mutex_t* mutex, pthread_cond_t* readers,
                             pthread_cond_t* writers);

// The lock's state word: bit 0 usable, bit 1 set up statically and not used yet. Turns a
// statically set-up lock into a usable one; false when the lock is neither.
bool vrw_rwlock_claim(uint32_t* state);

// Waits on `cond` with the thread's cancellation disabled, restoring the previous state.
int vrw_rwlock_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);
// Waits until no writer holds the lock; the wait's error, if any.
int vrw_rwlock_wait_for_read(const int32_t* count, pthread_cond_t* readers, pthread_mutex_t* mutex);
// Waits until the lock is free, counted among the waiting writers; the wait's error, if any.
int vrw_rwlock_wait_for_write(const int32_t* count, uint32_t* waiting_writers,
                              pthread_cond_t* writers, pthread_mutex_t* mutex);

// Takes a read hold unless a writer holds the lock.
bool vrw_rwlock_try_read(int32_t* count);
// Takes the first write hold of a free lock.
bool vrw_rwlock_try_write(int32_t* count);

enum class vrw_rwlock_release_result {
    read,          // a read hold ended
    write_nested,  // a nested write hold ended; the writer still holds the lock
    write_last,    // the writer's last hold ended; the caller clears the owner
    other_writer,  // another thread is the writer: nothing changes
    not_held,      // the lock is free: nothing changes
};
enum class vrw_rwlock_wake { none, writer, readers };

// Ends one hold of the calling thread (`caller_is_writer`: it is the writer holding the lock)
// and says whom to wake once the mutex is released.
vrw_rwlock_release_result vrw_rwlock_release(int32_t* count, bool caller_is_writer,
                                             uint32_t waiting_writers, vrw_rwlock_wake* wake);
// Signals one writer or wakes all readers, as vrw_rwlock_release decided.
void vrw_rwlock_wake_up(vrw_rwlock_wake wake, pthread_cond_t* readers, pthread_cond_t* writers);
