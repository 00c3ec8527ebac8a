// Light-weight locks: a flag and an owner per lock, guarded by one of a fixed pool of
// mutex-and-condition pairs that many locks share. A lock may be taken again by its holder
// without blocking (one unlock frees it), and a wait for it can be bounded in seconds. A
// release wakes one waiter when every waiter of the pair waits for that lock, all of them when
// the pair's waiters wait for several locks, and none when nobody waits.
#pragma once

#include <pthread.h>

#include <cstdint>

class GTWLWLockMgr {
  public:
    GTWLWLockMgr() = default;
    virtual ~GTWLWLockMgr();
    GTWLWLockMgr(const GTWLWLockMgr&) = delete;
    GTWLWLockMgr& operator=(const GTWLWLockMgr&) = delete;

    // Makes n pairs; 0x35F0200C when no memory, or the threads library's status.
    uint32_t initialize(int32_t n);
    uint32_t shutdown();

  private:
    friend class GTWLWLock;
    int32_t getLockID();
    uint32_t lock(int32_t id);
    uint32_t unlock(int32_t id);
    // Waits on condition id with mutex id; timeout in seconds, -1 for no limit.
    uint32_t wait(int32_t id, int32_t timeout);
    uint32_t signal(int32_t id);
    uint32_t signalOne(int32_t id);
    void check(int32_t id) const;

    pthread_mutex_t* m_mutexes = nullptr;
    pthread_cond_t* m_conditions = nullptr;
    int32_t* m_waiters = nullptr;  // threads waiting on each pair's condition (under its mutex)
    int32_t m_numMutexes = 0;
    uint32_t m_nextId = 0;
    pthread_mutex_t m_idMutex;
};

class GTWLWLock {
  public:
    explicit GTWLWLock(GTWLWLockMgr* manager);
    virtual ~GTWLWLock();
    GTWLWLock(const GTWLWLock&) = delete;
    GTWLWLock& operator=(const GTWLWLock&) = delete;

    // Takes the lock, waiting at most timeout seconds (-1: no limit): 0, 0x35F02149 when the
    // wait timed out, 0x35F02148 or the threads library's status on failure.
    uint32_t lock(int32_t timeout = -1);
    uint32_t unlock();
    bool isLocked();
    bool isLockedByMe();
    int32_t id() const { return m_id; }

  private:
    GTWLWLockMgr* m_lockMgr;
    int32_t m_id;
    bool m_locked = false;
    int32_t m_waiting = 0;  // threads waiting for this lock (under the pair's mutex)
    pthread_t m_lockedBy{};
};
