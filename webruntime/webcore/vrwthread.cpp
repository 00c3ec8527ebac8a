/*
 * Provides traced thread creation, a read/write lock that its writer may take again, and the
 * thread start of VRWTime, which uses the same creation path. A new thread enters through
 * thread_main, which runs the caller's routine and frees the start record. Lock and unlock
 * requests pass through enter, which checks the lock and leaves its mutex held. The shared count
 * is positive for readers and negative for write holds, and owner names the writing thread.
 */
#include "webruntime/webcore/vrwthread.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/kspthread/kspthread.h"
#include "platform/vraudutl/trace.h"
#include "serviceability/base/vrw_thread_core.h"

namespace {

ks_trace_component_public* g_thread_trace = nullptr;
pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;

void register_trace() {
    ks_trace_register_component("ksweb.thread", &g_thread_trace);
}

bool tracing() {
    // The pointer is null until the component has been registered, so it is tested before the
    // level.
    return g_thread_trace != nullptr && g_thread_trace->level >= 8;
}

// Lives on the heap because the creating call may return before the new thread reads it. The
// thread frees it when it ends; the creator does so only when no thread was made.
struct StartRecord {
    const char* file;
    int line;
    void* (*start)(void*);
    void* arg;
};

void* thread_main(void* p) {
    auto* rec = static_cast<StartRecord*>(p);
    if (tracing()) {
        ks_trace(g_thread_trace, rec->file, rec->line, 8, "Thread start: %p",
                 reinterpret_cast<void*>(static_cast<uintptr_t>(gettid())));
    }
    // The end line and the record's release run however the routine ends: by return, by an
    // exception (which then goes on) or by cancellation.
    exc_cleanup end([rec] {
        if (tracing()) {
            ks_trace(g_thread_trace, rec->file, rec->line, 8, "Thread end: %p",
                     reinterpret_cast<void*>(static_cast<uintptr_t>(gettid())));
        }
        free(rec);
    });
    return rec->start(rec->arg);
}

// The calling thread's id, asked on every lock and unlock: the system call once per thread
// (a forked child's thread asks again).
thread_local uint32_t t_self_id = 0;

uint32_t self_id() {
    // 0 means not asked yet; no thread has that id.
    if (t_self_id == 0) {
        // The static registers the fork handler once per process. In a child the handler runs on
        // the one thread that survives the fork and clears the id inherited from the parent.
        static const int registered = pthread_atfork(nullptr, nullptr, [] { t_self_id = 0; });
        (void)registered;
        t_self_id = static_cast<uint32_t>(gettid());
    }
    return t_self_id;
}

// Takes the mutex of a lock found valid; 22 (mutex released) when it is no longer valid.
int lock_valid(vrwthread_rwlock* l) {
    const int rc = _pthread_mutex_lock(&l->mutex);
    if (rc != 0) {
        return rc;
    }
    // Bit 0 marks a valid lock. It is read again under the mutex because a destroy may have
    // cleared it since the caller's unlocked check.
    if ((l->state & 1u) == 0) {
        _pthread_mutex_unlock(&l->mutex);
        return EINVAL;
    }
    return 0;
}

// Entry check of the lock requests; on success the mutex is held.
int enter(vrwthread_rwlock* l) {
    if (l == nullptr || !vrw_rwlock_claim(&l->state)) {
        return EINVAL;
    }
    return lock_valid(l);
}

// Call with the mutex held, since both fields change under it.
bool is_writer(const vrwthread_rwlock* l) {
    return l->count < 0 && l->owner == self_id();
}

}  // namespace

extern "C" int vrwthread_attr_init(pthread_attr_t* attr) {
    return vrw_thread_attr_init(attr);
}

extern "C" int vrwthread_create_(const char* file, int line, pthread_t* thread,
                                 const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    _pthread_once(&g_trace_once, register_trace);
    pthread_attr_t local;
    bool made = false;
    // made records that the attributes were initialised here, so that they are destroyed here on
    // each later path while a caller's own attributes are left alone.
    if (attr == nullptr) {
        int rc = vrwthread_attr_init(&local);
        if (rc != 0) {
            return rc;
        }
        attr = &local;
        made = true;
    }
    auto* rec = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
    if (rec == nullptr) {
        if (made) {
            _pthread_attr_destroy(&local);
        }
        return EAGAIN;
    }
    *rec = {file, line, start, arg};
    int rc = _pthread_create(thread, attr, thread_main, rec);
    if (made) {
        _pthread_attr_destroy(&local);
    }
    // thread_main will not run, so the record is still ours. After a success it must not be
    // touched, as the thread may already have freed it.
    if (rc != 0) {
        free(rec);
    }
    return rc;
}

extern "C" int vrwthread_sleep_np(int seconds) {
    return _pthread_delay_np(seconds);
}

extern "C" int vrwthread_rwlock_init(vrwthread_rwlock* l, const void* attributes) {
    if (attributes != nullptr) {
        return EINVAL;
    }
    *l = vrwthread_rwlock{};
    const int rc = vrw_rwlock_sync_init(&l->mutex, &l->readers, &l->writers);
    if (rc != 0) {
        return rc;
    }
    // Marked valid only once the mutex and both conditions exist.
    l->state = 1;
    return 0;
}

extern "C" int vrwthread_rwlock_destroy(vrwthread_rwlock* l) {
    if (l == nullptr || (l->state & 1u) == 0) {
        return EINVAL;
    }
    const int rc = lock_valid(l);
    if (rc != 0) {
        return rc;
    }
    // A read or write hold makes the count non-zero; the lock then stays valid and usable.
    if (l->count != 0) {
        _pthread_mutex_unlock(&l->mutex);
        return EBUSY;
    }
    // The mark is cleared while the mutex is held, and the mutex is released before it is
    // destroyed, because a locked mutex must not be destroyed.
    l->state &= ~1u;
    _pthread_mutex_unlock(&l->mutex);
    vrw_rwlock_sync_destroy(&l->mutex, &l->readers, &l->writers);
    return 0;
}

extern "C" int vrwthread_rwlock_rdlock(vrwthread_rwlock* l) {
    int rc = enter(l);
    if (rc != 0) {
        return rc;
    }
    // A writer that waited to read would wait for its own hold to end.
    if (is_writer(l)) {
        _pthread_mutex_unlock(&l->mutex);
        return EDEADLK;
    }
    rc = vrw_rwlock_wait_for_read(&l->count, &l->readers, &l->mutex);
    if (rc == 0) {
        ++l->count;
    }
    _pthread_mutex_unlock(&l->mutex);
    return rc;
}

extern "C" int vrwthread_rwlock_tryrdlock(vrwthread_rwlock* l) {
    int rc = enter(l);
    if (rc != 0) {
        return rc;
    }
    if (!vrw_rwlock_try_read(&l->count)) {
        // Looked at only after the try has failed: the caller's own write hold gives EDEADLK, a
        // hold by another thread EBUSY.
        rc = l->owner == self_id() ? EDEADLK : EBUSY;
    }
    _pthread_mutex_unlock(&l->mutex);
    return rc;
}

extern "C" int vrwthread_rwlock_wrlock(vrwthread_rwlock* l) {
    int rc = enter(l);
    if (rc != 0) {
        return rc;
    }
    if (is_writer(l)) {
        // Each nested write hold lowers the count by one, so this is the deepest nesting allowed.
        if (l->count == VRW_RWLOCK_MAX_DEPTH) {
            _pthread_mutex_unlock(&l->mutex);
            return EDEADLK;
        }
    } else {
        rc = vrw_rwlock_wait_for_write(&l->count, &l->waiting_writers, &l->writers, &l->mutex);
        if (rc != 0) {
            _pthread_mutex_unlock(&l->mutex);
            return rc;
        }
    }
    // Serves the first hold and the nested ones: the count goes from 0 to -1, then to -2.
    --l->count;
    l->owner = self_id();
    _pthread_mutex_unlock(&l->mutex);
    return 0;
}

extern "C" int vrwthread_rwlock_trywrlock(vrwthread_rwlock* l) {
    int rc = enter(l);
    if (rc != 0) {
        return rc;
    }
    if (vrw_rwlock_try_write(&l->count)) {
        // Set only after success; otherwise owner would name a thread that does not hold the lock.
        l->owner = self_id();
    } else {
        rc = EBUSY;
    }
    _pthread_mutex_unlock(&l->mutex);
    return rc;
}

extern "C" int vrwthread_rwlock_unlock(vrwthread_rwlock* l) {
    const int rc = enter(l);
    if (rc != 0) {
        return rc;
    }
    vrw_rwlock_wake wake = vrw_rwlock_wake::none;
    int result = 0;
    // The owner is cleared only with the last write hold, because after a nested release the
    // thread still has the lock. A caller without a hold of its own to release gets EPERM.
    switch (vrw_rwlock_release(&l->count, l->owner == self_id(), l->waiting_writers, &wake)) {
        case vrw_rwlock_release_result::write_last:
            l->owner = 0;
            break;
        case vrw_rwlock_release_result::other_writer:
        case vrw_rwlock_release_result::not_held:
            result = EPERM;
            break;
        case vrw_rwlock_release_result::read:
        case vrw_rwlock_release_result::write_nested:
            break;
    }
    _pthread_mutex_unlock(&l->mutex);
    // Whom to wake was decided under the mutex; waking after its release spares the woken threads
    // from blocking on it at once.
    vrw_rwlock_wake_up(wake, &l->readers, &l->writers);
    return result;
}

// Gives the clock's thread the runtime's default attributes and its start and end trace lines.
int VRWTime::startThread(pthread_t* thread) {
    return vrwthread_create_(__FILE__, __LINE__, thread, nullptr, &VRWClockCore::startTimeThread,
                             this);
}
