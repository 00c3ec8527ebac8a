// Thin wrappers of the reverse proxy over the threads layer (platform/kspthread), and the
// two slots of per-thread data that the daemon's worker threads keep. Every wrapper returns
// the threads layer's result (0 on success) unchanged and logs nothing.
#pragma once

#include <pthread.h>

#include <cstdint>

extern "C" {

typedef void* (*ksthread_start_t)(void*);

int ksthread_create(ksthread_start_t start, void* arg, pthread_t* thread);
// Starts the thread, then detaches it: the start error, else the detach result.
int ksthread_create_detached(ksthread_start_t start, void* arg, pthread_t* thread);
int ksthread_join(pthread_t thread);  // the exit value is discarded
int ksthread_cancel(pthread_t thread);
// 0, or the error number when the delay failed.
int ksthread_sleep(int64_t seconds);
int ksthread_mutex_init(pthread_mutex_t* mutex);
int ksthread_mutex_lock(pthread_mutex_t* mutex);
int ksthread_mutex_unlock(pthread_mutex_t* mutex);
int ksthread_cond_init(pthread_cond_t* cond);
int ksthread_cond_signal(pthread_cond_t* cond);
int ksthread_cond_broadcast(pthread_cond_t* cond);
// A wait that is cancelled unlocks the mutex before the cancellation goes on.
int ksthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);
int ksthread_cancel_on(void);
int ksthread_cancel_off(void);
int ksthread_cancel_check(void);               // a cancellation point
uint32_t dceweb_thread_self(void);             // the operating system's thread id
int ksthread_equal(pthread_t a, pthread_t b);  // 1 when equal, else 0

// Per-thread data: WTD_MAX_SIZE slots of {data, clean-up routine} per thread.
#define WTD_MAX_SIZE 2
typedef void (*thread_data_cleanup_t)(void*);

// Creates the per-thread key once per process ("status == 0" is asserted).
void thread_data_setup(void);
// Gives the calling thread a zeroed table; the key store's result (also left in errno).
int thread_data_setup_me(void);
// Slot operations; the index must be 0 or 1 (asserted). A thread without a table reads null
// and gets a table when it sets a slot.
void thread_data_set_mydata(int index, void* data, thread_data_cleanup_t cleanup);
void* thread_data_get_mydata(int index);
// Does nothing: a thread's table is cleaned up when the thread ends.
void thread_data_cleanup(void);
}
