// Thread start-up that traces the start and end of every thread under its creator's source
// position, a reader/writer lock with recursive write holds, and a whole-second sleep.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "webruntime/webcore/vrw_clock.h"

extern "C" {

struct vrwthread_rwlock {
    pthread_mutex_t mutex;
    pthread_cond_t readers;
    pthread_cond_t writers;
    uint32_t state;  // bit 0 valid; 2: set up statically, not used yet
    uint32_t owner;  // thread id of the writer holding the lock, 0 when none
    int32_t count;   // read holds when positive, minus nested write holds when negative
    uint32_t waiting_writers;
};

#define VRWTHREAD_RWLOCK_INITIALIZER \
    { KS_PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, 2, 0, 0, 0 }

// Results are error numbers: 0, 1 not permitted, 11 no resources, 16 busy, 22 invalid,
// 36 deadlock.
int vrwthread_attr_init(pthread_attr_t* attr);
int vrwthread_create_(const char* file, int line, pthread_t* thread, const pthread_attr_t* attr,
                      void* (*start)(void*), void* arg);
int vrwthread_sleep_np(int seconds);
int vrwthread_rwlock_init(vrwthread_rwlock* lock, const void* attributes);
int vrwthread_rwlock_destroy(vrwthread_rwlock* lock);
int vrwthread_rwlock_rdlock(vrwthread_rwlock* lock);
int vrwthread_rwlock_tryrdlock(vrwthread_rwlock* lock);
int vrwthread_rwlock_wrlock(vrwthread_rwlock* lock);
int vrwthread_rwlock_trywrlock(vrwthread_rwlock* lock);
int vrwthread_rwlock_unlock(vrwthread_rwlock* lock);
}

#define vrwthread_create(thread, attr, start, arg) \
    vrwthread_create_(__FILE__, __LINE__, (thread), (attr), (start), (arg))

// The runtime's cached clock: its update thread is started through vrwthread_create_.
class VRWTime : public VRWClockCore {
  public:
    explicit VRWTime(int32_t interval) : VRWClockCore(interval) {}
    VRWTime(const VRWTime& other) = default;
    ~VRWTime() override = default;

  protected:
    int startThread(pthread_t* thread) override;
};
