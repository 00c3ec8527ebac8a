/*
 * Starts threads that carry their creation site and their creator's virtual-host name, and builds
 * a reader-writer lock from one mutex, two condition variables and a signed count.
 * gtwthread_create_ packs what the new thread needs into a heap record, which thread_main unpacks
 * and frees when the thread ends. The lock operations test the state word first, then read or
 * change count and owner under lock->mutex. The vrw_rwlock_ helpers judge the count, and the
 * functions here turn their answers into result codes or assertion failures.
 */
#include "serviceability/base/gtw_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vraudutl/trace.h"
#include "serviceability/base/gtw_assert.h"
#include "serviceability/base/vrw_thread_core.h"

namespace {

constexpr uint32_t kTracePending = 0x308FA001;
constexpr uint32_t kTraceLevel = 8;

pthread_mutex_t g_trace_mutex = KS_PTHREAD_MUTEX_INITIALIZER;
ks_trace_component_public* g_trace = nullptr;  // "kswebgtw.thread"

gtwthread_get_vh_fn g_get_vh = nullptr;
gtwthread_set_vh_fn g_set_vh = nullptr;

// Registers the component on first use; a pending registration is tried again
// at the next thread creation.
void register_trace_component() {
    // Pairs with the release store below: a thread that sees the pointer also sees the record
    // behind it, without taking the mutex.
    if (__atomic_load_n(&g_trace, __ATOMIC_ACQUIRE) != nullptr) {
        return;
    }
    _pthread_mutex_lock(&g_trace_mutex);
    // Tested again under the mutex, because two first creators can both have found null above.
    if (g_trace == nullptr) {
        ks_trace_component_public* rec = nullptr;
        const uint32_t st = ks_trace_register_component("kswebgtw.thread", &rec);
        if (st != 0 && st != kTracePending) {
            gtw_assert_fail(__FILE__, __LINE__, "status == 0");
        }
        if (st == 0) {
            __atomic_store_n(&g_trace, rec, __ATOMIC_RELEASE);
        }
    }
    _pthread_mutex_unlock(&g_trace_mutex);
}

// The level is read at each call, so a change between a thread's start and its end can leave one
// of the two lines out.
bool tracing() {
    const ks_trace_component_public* rec = __atomic_load_n(&g_trace, __ATOMIC_ACQUIRE);
    return rec != nullptr && rec->level >= kTraceLevel;
}

// Belongs to gtwthread_create_ until the thread exists, then to that thread. The file pointer is
// not copied, so it must outlive the thread, as a __FILE__ literal does.
struct StartRecord {
    const char* file;
    int line;
    void* (*start)(void*);
    void* arg;
    char vh[1];  // the creator's virtual-host name, extended to its length
};

void* thread_main(void* p) {
    StartRecord* rec = static_cast<StartRecord*>(p);
    void* (*start)(void*) = rec->start;
    void* arg = rec->arg;
    try {
        // Set up first: a cancellation that arrives before the start routine
        // runs still ends the thread through the clean-up.
        exc_cleanup end([rec] {
            if (tracing()) {
                ks_trace(g_trace, rec->file, rec->line, kTraceLevel, "Thread end: 0x%lx",
                         static_cast<unsigned long>(_pthread_self()));
            }
            std::free(rec);
        });
        const gtwthread_set_vh_fn set_vh = __atomic_load_n(&g_set_vh, __ATOMIC_ACQUIRE);
        // An empty name is passed on as null. The pointer leads into the record, so it is valid
        // only until the clean-up frees it.
        if (set_vh != nullptr) {
            set_vh(rec->vh[0] != '\0' ? rec->vh : nullptr);
        }
        if (tracing()) {
            // The line is written whole: no cancellation inside the write.
            int old = 0;
            _pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
            ks_trace(g_trace, rec->file, rec->line, kTraceLevel, "Thread start: 0x%lx",
                     static_cast<unsigned long>(_pthread_self()));
            _pthread_setcancelstate(old, nullptr);
        }
        // The start routine finishes before the clean-up object goes out of scope, so the end line
        // follows all of the thread's own work.
        return start(arg);
    } catch (...) {
        // The clean-up above has run; a cancellation or an exception goes on.
        throw;
    }
}

uint32_t load_state(const gtwthread_rwlock_t* lock) {
    return __atomic_load_n(&lock->state, __ATOMIC_ACQUIRE);
}

// Checks a lock before a waiting operation and turns a static lock into an
// initialised one.
void check_usable(gtwthread_rwlock_t* lock) {
    if (lock == nullptr || !vrw_rwlock_claim(&lock->state)) {
        gtw_assert_fail(__FILE__, __LINE__, "0");
    }
}

// The same test as check_usable, for operations that answer 22 instead of ending the process.
bool usable(gtwthread_rwlock_t* lock) {
    return lock != nullptr && vrw_rwlock_claim(&lock->state);
}

void lock_mutex(gtwthread_rwlock_t* lock) {
    gtwthread_mutex_lock(&lock->mutex);
}
void unlock_mutex(gtwthread_rwlock_t* lock) {
    gtwthread_mutex_unlock(&lock->mutex);
}

// Call with lock->mutex held, which guards owner. Zero means no writer and is ruled out before the
// comparison.
bool is_owner(const gtwthread_rwlock_t* lock) {
    return lock->owner != 0 && _pthread_equal(lock->owner, _pthread_self());
}

}  // namespace

void gtwthread_set_vh_handlers(gtwthread_get_vh_fn get, gtwthread_set_vh_fn set) {
    // The two stores are separate, so a creation in between may see one handler without the other.
    // Each is tested for null where it is used, and the name is then simply not carried.
    __atomic_store_n(&g_get_vh, get, __ATOMIC_RELEASE);
    __atomic_store_n(&g_set_vh, set, __ATOMIC_RELEASE);
}

int gtwthread_attr_init(pthread_attr_t* attr) {
    return vrw_thread_attr_init(attr);
}

int gtwthread_create_(const char* file, int line, pthread_t* thread, const pthread_attr_t* attr,
                      void* (*start)(void*), void* arg) {
    register_trace_component();
    pthread_attr_t own;
    const pthread_attr_t* use = attr;
    if (use == nullptr) {
        const int rc = gtwthread_attr_init(&own);
        if (rc != 0) {
            return rc;
        }
        use = &own;
    }
    // The name is fetched on the creating thread and copied before the new one starts, so the
    // creator may change its own name afterwards.
    const gtwthread_get_vh_fn get_vh = __atomic_load_n(&g_get_vh, __ATOMIC_ACQUIRE);
    const char* vh = get_vh != nullptr ? get_vh() : nullptr;
    const size_t vhlen = vh != nullptr ? std::strlen(vh) : 0;
    // sizeof already counts one character of vh, which leaves room for the terminator: the name
    // "vh1" adds 3 bytes and ends at vh[3].
    auto* rec = static_cast<StartRecord*>(std::malloc(sizeof(StartRecord) + vhlen));
    if (rec == nullptr) {
        if (use == &own) {
            _pthread_attr_destroy(&own);
        }
        return GTWTHREAD_ENOMEM;
    }
    rec->file = file;
    rec->line = line;
    rec->start = start;
    rec->arg = arg;
    if (vhlen > 0) {
        std::memcpy(rec->vh, vh, vhlen);
    }
    rec->vh[vhlen] = '\0';
    const int rc = _pthread_create(thread, use, thread_main, rec);
    // On failure thread_main does not run, so the record is still ours to free. After success it
    // must not be touched, as the thread may already have ended and freed it.
    if (rc != 0) {
        std::free(rec);
    }
    if (use == &own) {
        _pthread_attr_destroy(&own);
    }
    return rc;
}

void gtwthread_sleep_np(int seconds) {
    _pthread_delay_np(seconds);
}

int gtwthread_mutex_lock(pthread_mutex_t* mutex) {
    // The location in the assertion is a fixed text and number, which the death tests match
    // literally; it does not follow __FILE__ or __LINE__.
    if (_pthread_mutex_lock(mutex) != 0) {
        gtw_assert_fail("core\\threads\\gtwthread", 423, "0");
    }
    return 0;
}

int gtwthread_mutex_unlock(pthread_mutex_t* mutex) {
    if (_pthread_mutex_unlock(mutex) != 0) {
        gtw_assert_fail("core\\threads\\gtwthread", 437, "0");
    }
    return 0;
}

int gtwthread_rwlock_init(gtwthread_rwlock_t* lock, const void* attr) {
    if (lock == nullptr || attr != nullptr) {
        return GTWTHREAD_EINVAL;
    }
    // Zeroing also leaves state at 0, so a lock whose set-up fails below stays unusable.
    std::memset(static_cast<void*>(lock), 0, sizeof *lock);
    const int rc = vrw_rwlock_sync_init(&lock->mutex, &lock->readers, &lock->writers);
    if (rc != 0) {
        return rc;
    }
    // Stored last and with release order: whoever reads state 1 finds the mutex and the condition
    // variables ready.
    __atomic_store_n(&lock->state, 1u, __ATOMIC_RELEASE);
    return 0;
}

int gtwthread_rwlock_destroy(gtwthread_rwlock_t* lock) {
    if (!usable(lock)) {
        return GTWTHREAD_EINVAL;
    }
    lock_mutex(lock);
    int rc = 0;
    // After a last unlock count can be 0 while a woken writer has yet to take the lock, so waiting
    // writers count as use too.
    if (lock->count != 0 || lock->waiting_writers != 0) {
        rc = GTWTHREAD_EBUSY;
    } else {
        // Clears just the usable bit. The mutex stays valid for the unlock below and for threads
        // already queued on it.
        __atomic_and_fetch(&lock->state, ~1u, __ATOMIC_ACQ_REL);
    }
    unlock_mutex(lock);
    return rc;
}

int gtwthread_rwlock_rdlock(gtwthread_rwlock_t* lock) {
    check_usable(lock);
    lock_mutex(lock);
    // The first test ran without the mutex, and a destroy may have come in between, so the bit is
    // read again.
    if ((load_state(lock) & 1u) == 0) {
        unlock_mutex(lock);
        gtw_assert_fail(__FILE__, __LINE__, "0");
    }
    // A writer asking for a read lock waits for itself.
    const int rc = vrw_rwlock_wait_for_read(&lock->count, &lock->readers, &lock->mutex);
    GTW_ASSERT(rc == 0);
    // Still under the mutex, so no writer can enter between the end of the wait and this step;
    // with two readers inside, 2 becomes 3.
    ++lock->count;
    unlock_mutex(lock);
    return 0;
}

int gtwthread_rwlock_tryrdlock(gtwthread_rwlock_t* lock) {
    if (!usable(lock)) {
        return GTWTHREAD_EINVAL;
    }
    lock_mutex(lock);
    int rc = 0;
    // On success the helper has already raised count.
    if (!vrw_rwlock_try_read(&lock->count)) {
        rc = is_owner(lock) ? GTWTHREAD_EDEADLK : GTWTHREAD_EBUSY;
    }
    unlock_mutex(lock);
    return rc;
}

int gtwthread_rwlock_wrlock(gtwthread_rwlock_t* lock) {
    check_usable(lock);
    lock_mutex(lock);
    if ((load_state(lock) & 1u) == 0) {
        unlock_mutex(lock);
        gtw_assert_fail(__FILE__, __LINE__, "0");
    }
    // A nested hold by the writer just counts down: the first hold is -1, the third -3. It does
    // not wait, since it would wait for itself.
    if (lock->count < 0 && is_owner(lock)) {
        if (lock->count == VRW_RWLOCK_MAX_DEPTH) {
            unlock_mutex(lock);
            gtw_assert_fail(__FILE__, __LINE__, "result != EDEADLK");
        }
        --lock->count;
        unlock_mutex(lock);
        return 0;
    }
    // A caller that holds a read lock waits here for itself, because count does not tell whose
    // reads it holds.
    const int rc = vrw_rwlock_wait_for_write(&lock->count, &lock->waiting_writers, &lock->writers,
                                             &lock->mutex);
    GTW_ASSERT(rc == 0);
    lock->count = -1;
    lock->owner = _pthread_self();
    unlock_mutex(lock);
    return 0;
}

int gtwthread_rwlock_trywrlock(gtwthread_rwlock_t* lock) {
    if (!usable(lock)) {
        return GTWTHREAD_EINVAL;
    }
    lock_mutex(lock);
    int rc = GTWTHREAD_EBUSY;
    // The helper sets count to -1 itself, so only the owner is left to record. There is no nesting
    // here: the owner gets 16 as well.
    if (vrw_rwlock_try_write(&lock->count)) {
        lock->owner = _pthread_self();
        rc = 0;
    }
    unlock_mutex(lock);
    return rc;
}

int gtwthread_rwlock_unlock(gtwthread_rwlock_t* lock) {
    // Bit 1 passes too, so a static lock not yet used (state 2) gets past this test and fails
    // below as not held.
    if (lock == nullptr || (load_state(lock) & 3u) == 0) {
        gtw_assert_fail(__FILE__, __LINE__, "result != EINVAL");
    }
    lock_mutex(lock);
    vrw_rwlock_wake wake = vrw_rwlock_wake::none;
    switch (vrw_rwlock_release(&lock->count, is_owner(lock), lock->waiting_writers, &wake)) {
        case vrw_rwlock_release_result::write_last:
            // Only the last release clears owner; after a nested one the writer still holds the
            // lock and must be recognised.
            lock->owner = 0;
            break;
        case vrw_rwlock_release_result::other_writer:
            unlock_mutex(lock);
            gtw_assert_fail(__FILE__, __LINE__, "owner == self");
            break;
        case vrw_rwlock_release_result::not_held:
            unlock_mutex(lock);
            gtw_assert_fail(__FILE__, __LINE__, "count != 0");
            break;
        case vrw_rwlock_release_result::read:
        case vrw_rwlock_release_result::write_nested:
            break;
    }
    unlock_mutex(lock);
    // The choice was made under the mutex, but the wake-up comes after its release, so that a
    // woken thread need not block on it at once.
    vrw_rwlock_wake_up(wake, &lock->readers, &lock->writers);
    return 0;
}
