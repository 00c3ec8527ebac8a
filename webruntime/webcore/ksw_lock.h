// A lock with read, intent-to-write and write holds (an intent holder shares the lock with
// readers and may promote itself to an exclusive write hold), and a guard that locks a mutex
// and releases it when it goes out of scope.
#pragma once

#include <pthread.h>

#include <cstdint>

extern "C" {

enum : uint32_t { KSW_LOCK_FREE = 1, KSW_LOCK_READ = 2, KSW_LOCK_INTENT = 3, KSW_LOCK_WRITE = 4 };

struct ksw_lock {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    uint32_t readers;
    uint32_t state;
    uint32_t owner;  // operating-system thread id of the intent or write holder
    const char* create_file;
    int32_t create_line;
    const char* holder_file;
    int32_t holder_line;
    uint32_t waiters;
};

// Every taking function returns 1 when the hold was taken, 0 when not; with wait 0 it never
// blocks (also not for the lock's own mutex). Failures of the threads library end the process.
int ksw_lock__create(ksw_lock** lock, const char* file, int line);
void ksw_lock__delete(ksw_lock* lock);
int ksw_lock__read(ksw_lock* lock, const char* file, int line, int wait);
int ksw_lock__riw(ksw_lock* lock, const char* file, int line, int wait);
int ksw_lock__write(ksw_lock* lock, const char* file, int line, int wait);
int ksw_lock__justwrite(ksw_lock* lock, const char* file, int line, int wait);
int ksw_lock__unlock(ksw_lock* lock);
void ksw_lock__spy(ksw_lock* lock);
void vrw_backtrace();
}

enum : uint32_t {
    VRW_LOCK_LOCK_FAILED = 0x38ad51c8,    // "NTXKQ0456E   Could not lock mutex (%d)"
    VRW_LOCK_UNLOCK_FAILED = 0x38ad51c9,  // "NTXKQ0457E   Could not unlock mutex (%d)"
};

class VRWLock {
  public:
    VRWLock(pthread_mutex_t* mutex, bool lock_now);
    VRWLock(const VRWLock& other) = default;
    VRWLock& operator=(const VRWLock& other) = default;
    ~VRWLock();
    uint32_t lock();
    uint32_t unlock();
    bool locked() const { return m_locked; }

  private:
    pthread_mutex_t* m_mutex;
    bool m_locked;
};
