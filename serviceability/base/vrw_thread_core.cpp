/*
 * Supplies thread attributes and the building blocks of a reader/writer lock. A caller claims the
 * state word, locks the mutex, waits until the count allows its hold, and takes the hold with a
 * try function. To let go it calls vrw_rwlock_release under the mutex and passes the resulting
 * wake value to vrw_rwlock_wake_up. The functions work on the caller's count, waiting-writer
 * number and conditions and keep no state of their own.
 */
#include "serviceability/base/vrw_thread_core.h"

#include "platform/kspthread/kspthread.h"

int vrw_thread_attr_init(pthread_attr_t* attr) {
    int rc = _pthread_attr_init(attr);
    if (rc != 0) {
        return rc;
    }
    rc = _pthread_attr_setscope(attr, 0);
    if (rc == 0) {
        rc = _pthread_attr_setdetachstate(attr, 0);
    }
    if (rc != 0) {
        _pthread_attr_destroy(attr);
    }
    return rc;
}

int vrw_rwlock_sync_init(pthread_mutex_t* mutex, pthread_cond_t* readers, pthread_cond_t* writers) {
    int rc = _pthread_mutex_init(mutex, nullptr);
    if (rc != 0) {
        return rc;
    }
    // Each failure below undoes the earlier steps in reverse, so the caller has nothing to destroy
    // after an error.
    rc = _pthread_cond_init(writers, nullptr);
    if (rc != 0) {
        _pthread_mutex_destroy(mutex);
        return rc;
    }
    rc = _pthread_cond_init(readers, nullptr);
    if (rc != 0) {
        _pthread_cond_destroy(writers);
        _pthread_mutex_destroy(mutex);
        return rc;
    }
    return 0;
}

void vrw_rwlock_sync_destroy(pthread_mutex_t* mutex, pthread_cond_t* readers,
                             pthread_cond_t* writers) {
    _pthread_cond_destroy(readers);
    _pthread_cond_destroy(writers);
    _pthread_mutex_destroy(mutex);
}

bool vrw_rwlock_claim(uint32_t* state) {
    const uint32_t st = __atomic_load_n(state, __ATOMIC_ACQUIRE);
    if ((st & 3u) == 0) {
        return false;
    }
    if ((st & 2u) != 0) {
        // The result of the exchange is not needed: if two threads both read 2, one stores 1, the
        // other finds 1 already there, and both may go on.
        uint32_t expected = st;
        __atomic_compare_exchange_n(state, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    return true;
}

int vrw_rwlock_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    // A condition wait is a cancellation point. A thread cancelled there would leave with the
    // mutex locked and would skip the lowering of the waiting-writer number in
    // vrw_rwlock_wait_for_write.
    int old = PTHREAD_CANCEL_ENABLE;
    _pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    const int rc = _pthread_cond_wait(cond, mutex);
    _pthread_setcancelstate(old, nullptr);
    return rc;
}

int vrw_rwlock_wait_for_read(const int32_t* count, pthread_cond_t* readers,
                             pthread_mutex_t* mutex) {
    // Tested again after each wake-up, since a wake-up may be spurious or another writer may have
    // entered first.
    while (*count < 0) {
        const int rc = vrw_rwlock_wait(readers, mutex);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int vrw_rwlock_wait_for_write(const int32_t* count, uint32_t* waiting_writers,
                              pthread_cond_t* writers, pthread_mutex_t* mutex) {
    // A writer's own hold also makes the count non-zero, so a nested write hold must be recognised
    // before this call or the thread waits for itself.
    while (*count != 0) {
        // Raised and lowered under the mutex around each wait, on errors too, so that a release
        // sees exactly the writers now waiting.
        ++*waiting_writers;
        const int rc = vrw_rwlock_wait(writers, mutex);
        --*waiting_writers;
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

bool vrw_rwlock_try_read(int32_t* count) {
    if (*count < 0) {
        return false;
    }
    ++*count;
    return true;
}

bool vrw_rwlock_try_write(int32_t* count) {
    // Refuses the present writer as well; this function does not nest.
    if (*count != 0) {
        return false;
    }
    *count = -1;
    return true;
}

vrw_rwlock_release_result vrw_rwlock_release(int32_t* count, bool caller_is_writer,
                                             uint32_t waiting_writers, vrw_rwlock_wake* wake) {
    *wake = vrw_rwlock_wake::none;
    if (*count > 0) {
        // The last reader signals a writer only when one waits (counted under the mutex the
        // caller holds): a read hold that nobody waits for ends without touching the
        // condition variable's shared state.
        if (--*count == 0 && waiting_writers > 0) {
            *wake = vrw_rwlock_wake::writer;
        }
        return vrw_rwlock_release_result::read;
    }
    if (*count == 0) {
        return vrw_rwlock_release_result::not_held;
    }
    if (!caller_is_writer) {
        return vrw_rwlock_release_result::other_writer;
    }
    // Write holds count up towards zero: from -2 one release gives -1 and the writer keeps the
    // lock, the next gives 0 and frees it.
    if (++*count != 0) {
        return vrw_rwlock_release_result::write_nested;
    }
    *wake = waiting_writers > 0 ? vrw_rwlock_wake::writer : vrw_rwlock_wake::readers;
    return vrw_rwlock_release_result::write_last;
}

void vrw_rwlock_wake_up(vrw_rwlock_wake wake, pthread_cond_t* readers, pthread_cond_t* writers) {
    // One writer is enough because only one can enter, while all readers can enter together.
    // Readers left asleep here are woken by a later last write release that finds no writer
    // waiting.
    if (wake == vrw_rwlock_wake::writer) {
        _pthread_cond_signal(writers);
    } else if (wake == vrw_rwlock_wake::readers) {
        _pthread_cond_broadcast(readers);
    }
}
