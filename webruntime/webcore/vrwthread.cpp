#include "webruntime/webcore/vrwthread.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/kspthread/kspthread.h"
#include "platform/vraudutl/trace.h"

namespace {

ks_trace_component_public* g_thread_trace = nullptr;
pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;

void register_trace() {
    ks_trace_register_component("ksweb.thread", &g_thread_trace);
}

bool tracing() {
    return g_thread_trace != nullptr && g_thread_trace->level >= 8;
}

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

uint32_t self_id() {
    return static_cast<uint32_t>(gettid());
}

// Waits on a condition with cancellation held off, restoring the previous state afterwards.
int wait_on(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    int old = PTHREAD_CANCEL_ENABLE;
    _pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    int rc = _pthread_cond_wait(cond, mutex);
    _pthread_setcancelstate(old, nullptr);
    return rc;
}

// Entry check of the lock requests; on success the mutex is held.
int enter(vrwthread_rwlock* l) {
    if (l == nullptr || (l->state & 3u) == 0) {
        return EINVAL;
    }
    if ((l->state & 2u) != 0) {
        l->state = 1;
    }
    int rc = _pthread_mutex_lock(&l->mutex);
    if (rc != 0) {
        return rc;
    }
    if ((l->state & 1u) == 0) {
        _pthread_mutex_unlock(&l->mutex);
        return EINVAL;
    }
    return 0;
}

}  // namespace

extern "C" int vrwthread_attr_init(pthread_attr_t* attr) {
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

extern "C" int vrwthread_create_(const char* file, int line, pthread_t* thread,
                                 const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    _pthread_once(&g_trace_once, register_trace);
    pthread_attr_t local;
    bool made = false;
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
    int rc = _pthread_mutex_init(&l->mutex, nullptr);
    if (rc != 0) {
        return rc;
    }
    rc = _pthread_cond_init(&l->writers, nullptr);
    if (rc != 0) {
        _pthread_mutex_destroy(&l->mutex);
        return rc;
    }
    rc = _pthread_cond_init(&l->readers, nullptr);
    if (rc != 0) {
        _pthread_cond_destroy(&l->writers);
        _pthread_mutex_destroy(&l->mutex);
        return rc;
    }
    l->state = 1;
    return 0;
}

extern "C" int vrwthread_rwlock_destroy(vrwthread_rwlock* l) {
    if (l == nullptr || (l->state & 1u) == 0) {
        return EINVAL;
    }
    int rc = _pthread_mutex_lock(&l->mutex);
    if (rc != 0) {
        return rc;
    }
    if ((l->state & 1u) == 0) {
        _pthread_mutex_unlock(&l->mutex);
        return EINVAL;
    }
    if (l->count != 0) {
        _pthread_mutex_unlock(&l->mutex);
        return EBUSY;
    }
    l->state &= ~1u;
    _pthread_mutex_unlock(&l->mutex);
    _pthread_cond_destroy(&l->readers);
    _pthread_cond_destroy(&l->writers);
    _pthread_mutex_destroy(&l->mutex);
    return 0;
}

extern "C" int vrwthread_rwlock_rdlock(vrwthread_rwlock* l) {
    int rc = enter(l);
    if (rc != 0) {
        return rc;
    }
    if (l->count < 0 && l->owner == self_id()) {
        _pthread_mutex_unlock(&l->mutex);
        return EDEADLK;
    }
    while (l->count < 0) {
        rc = wait_on(&l->readers, &l->mutex);
        if (rc != 0) {
            _pthread_mutex_unlock(&l->mutex);
            return rc;
        }
    }
    ++l->count;
    _pthread_mutex_unlock(&l->mutex);
    return 0;
}

extern "C" int vrwthread_rwlock_tryrdlock(vrwthread_rwlock* l) {
    int rc = enter(l);
    if (rc != 0) {
        return rc;
    }
    if (l->count >= 0) {
        ++l->count;
    } else {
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
    if (l->count < 0 && l->owner == self_id()) {
        if (l->count == -2147483647) {
            _pthread_mutex_unlock(&l->mutex);
            return EDEADLK;
        }
    } else {
        while (l->count != 0) {
            ++l->waiting_writers;
            rc = wait_on(&l->writers, &l->mutex);
            --l->waiting_writers;
            if (rc != 0) {
                _pthread_mutex_unlock(&l->mutex);
                return rc;
            }
        }
    }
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
    if (l->count == 0) {
        l->count = -1;
        l->owner = self_id();
    } else {
        rc = EBUSY;
    }
    _pthread_mutex_unlock(&l->mutex);
    return rc;
}

extern "C" int vrwthread_rwlock_unlock(vrwthread_rwlock* l) {
    int rc = enter(l);
    if (rc != 0) {
        return rc;
    }
    bool signal_writer = false;
    bool wake_readers = false;
    int result = 0;
    if (l->count > 0) {
        if (--l->count == 0) {
            signal_writer = true;
        }
    } else if (l->count < 0 && l->owner == self_id()) {
        if (++l->count == 0) {
            l->owner = 0;
            if (l->waiting_writers > 0) {
                signal_writer = true;
            } else {
                wake_readers = true;
            }
        }
    } else {
        result = EPERM;
    }
    _pthread_mutex_unlock(&l->mutex);
    if (signal_writer) {
        _pthread_cond_signal(&l->writers);
    } else if (wake_readers) {
        _pthread_cond_broadcast(&l->readers);
    }
    return result;
}

int VRWTime::startThread(pthread_t* thread) {
    return vrwthread_create_(__FILE__, __LINE__, thread, nullptr, &VRWClockCore::startTimeThread,
                             this);
}
