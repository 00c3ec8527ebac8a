/*
 * Forwards thread, mutex and condition calls to the platform's threads layer and keeps a small
 * table of data slots for each thread. The table hangs on one process-wide key, and the key's
 * destructor runs the slots' clean-up routines when a thread ends. The key has to exist before a
 * table can be stored; setting a slot takes care of both steps when the thread has no table.
 */
#include "reverseproxy/utils/threads/ksthread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/kspthread/kspthread.h"
#include "serviceability/svc/ks_svc.h"

extern "C" int ksthread_create(ksthread_start_t start, void* arg, pthread_t* thread) {
    return _pthread_create(thread, nullptr, start, arg);
}

extern "C" int ksthread_create_detached(ksthread_start_t start, void* arg, pthread_t* thread) {
    int rc = _pthread_create(thread, nullptr, start, arg);
    // The detach is tried only after a successful start, since *thread is not valid otherwise. A
    // non-zero result can therefore also mean that the thread is running but was not detached.
    return rc != 0 ? rc : _pthread_detach(*thread);
}

extern "C" int ksthread_join(pthread_t thread) {
    return _pthread_join(thread, nullptr);
}

extern "C" int ksthread_cancel(pthread_t thread) {
    return _pthread_cancel(thread);
}

extern "C" int ksthread_sleep(int64_t seconds) {
    struct timespec interval = {static_cast<time_t>(seconds), 0};
    // The delay reports failure through errno, unlike the other calls, which return the error
    // number themselves.
    return _pthread_delay_np(&interval) != 0 ? errno : 0;
}

extern "C" int ksthread_mutex_init(pthread_mutex_t* mutex) {
    return _pthread_mutex_init(mutex, nullptr);
}

extern "C" int ksthread_mutex_lock(pthread_mutex_t* mutex) {
    return _pthread_mutex_lock(mutex);
}

extern "C" int ksthread_mutex_unlock(pthread_mutex_t* mutex) {
    return _pthread_mutex_unlock(mutex);
}

extern "C" int ksthread_cond_init(pthread_cond_t* cond) {
    return _pthread_cond_init(cond, nullptr);
}

extern "C" int ksthread_cond_signal(pthread_cond_t* cond) {
    return _pthread_cond_signal(cond);
}

extern "C" int ksthread_cond_broadcast(pthread_cond_t* cond) {
    return _pthread_cond_broadcast(cond);
}

extern "C" int ksthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    // A cancelled wait returns with the mutex held; the guard releases it while the
    // cancellation unwinds the stack.
    struct Unlock {
        pthread_mutex_t* m;
        bool armed = true;
        ~Unlock() {
            if (armed) {
                _pthread_mutex_unlock(m);
            }
        }
    } guard{mutex};
    int rc = _pthread_cond_wait(cond, mutex);
    // Reached on any normal return, errors included: the caller still holds the mutex then and
    // unlocks it itself.
    guard.armed = false;
    return rc;
}

extern "C" int ksthread_cancel_on(void) {
    return _pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
}

extern "C" int ksthread_cancel_off(void) {
    return _pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

extern "C" int ksthread_cancel_check(void) {
    // Does not return when a cancellation is pending and enabled, so the 0 below means the thread
    // goes on.
    _pthread_testcancel();
    return 0;
}

extern "C" uint32_t dceweb_thread_self(void) {
    return static_cast<uint32_t>(gettid());
}

extern "C" int ksthread_equal(pthread_t a, pthread_t b) {
    return _pthread_equal(a, b) != 0 ? 1 : 0;
}

namespace {

struct Slot {
    void* data;
    thread_data_cleanup_t cleanup;
};

pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
std::atomic<bool> g_key_made{false};  // g_key holds a key of ours

// Key destructor, run in the ending thread. Slots are handled in index order, and one without a
// routine has its data left alone. The key's value is already null by then, so a routine that
// reads a slot gets null.
void cleanup_table(void* p) {
    auto* table = static_cast<Slot*>(p);
    for (int i = 0; i < WTD_MAX_SIZE; ++i) {
        if (table[i].cleanup != nullptr) {
            table[i].cleanup(table[i].data);
        }
    }
    std::free(table);
}

void create_key() {
    int status = _pthread_key_create(&g_key, cleanup_table);
    if (status != 0) {
        ks___assert(0, "status == 0", __FILE__, __LINE__);
    }
    // Stored after g_key is written; the release pairs with the acquire in my_table, so a thread
    // that sees true also sees the finished key.
    g_key_made.store(true, std::memory_order_release);
}

// The calling thread's table, or null when it has none (the key not made yet, or a thread
// that was never given one).
Slot* my_table() {
    // Keeps g_key from being used before it is created, so reading a slot needs no prior set-up.
    if (!g_key_made.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return static_cast<Slot*>(_pthread_getspecific(g_key));
}

void check_index(int index) {
    if (!(index >= 0 && index < WTD_MAX_SIZE)) {
        ks___assert(0, "index >= 0 && index < WTD_MAX_SIZE", __FILE__, __LINE__);
    }
}

}  // namespace

extern "C" void thread_data_setup(void) {
    _pthread_once(&g_key_once, create_key);
}

// Needs the key from thread_data_setup to exist already.
extern "C" int thread_data_setup_me(void) {
    // Zeroed memory matters: cleanup_table takes a null routine to mean that there is nothing to
    // clean up.
    auto* thread_data_table = static_cast<Slot*>(std::calloc(WTD_MAX_SIZE, sizeof(Slot)));
    if (thread_data_table == nullptr) {
        ks___assert(0, "thread_data_table != 0", __FILE__, __LINE__);
    }
    int rc = _pthread_setspecific(g_key, thread_data_table);
    if (rc != 0) {
        // The key did not take the table, so no destructor would ever free it.
        std::free(thread_data_table);
    }
    // Written after the free and on success too, so errno always equals the returned value, 0
    // included.
    errno = rc;
    return rc;
}

extern "C" void thread_data_set_mydata(int index, void* data, thread_data_cleanup_t cleanup) {
    check_index(index);
    Slot* table = my_table();
    if (table == nullptr) {
        // A thread that was never given a table gets one now.
        thread_data_setup();
        int rc = thread_data_setup_me();
        table = my_table();
        if (rc != 0 || table == nullptr) {
            ks___assert(0, "thread_data_table != 0", __FILE__, __LINE__);
        }
    }
    // Overwrites the slot without running the routine of the former data, which stays the caller's
    // concern.
    table[index].data = data;
    table[index].cleanup = cleanup;
}

extern "C" void* thread_data_get_mydata(int index) {
    check_index(index);
    Slot* table = my_table();
    return table != nullptr ? table[index].data : nullptr;
}

extern "C" void thread_data_cleanup(void) {}
