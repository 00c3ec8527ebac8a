// Light-weight locks: a flag and an owner per lock, guarded by one of a fixed pool of mutexes
// that many locks share (a free lock is taken with one exchange on the flag, without it). A lock may be taken again by its holder without blocking; it counts
// the holds, and frees only at the unlock of the last one. A wait for it can be bounded in
// seconds. Waiters sleep on their lock's own
// wake-up word, so a release wakes exactly one waiter of that lock (none when nobody waits),
// never the waiters of the other locks of its mutex. A thread that finds the lock taken looks
// at it for up to 20 microseconds before it sleeps.
#pragma once

#include <pthread.h>

#include <atomic>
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
    // With mutex id held: lets it go, sleeps until word moves on from seen (or a spurious
    // wake-up), and takes it again; timeout in seconds, -1 for no limit.
    uint32_t wait(int32_t id, std::atomic<uint32_t>* word, uint32_t seen, int32_t timeout);
    void check(int32_t id) const;

    pthread_mutex_t* m_mutexes = nullptr;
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
    // wait timed out, 0x35F02148 or the threads library's status on failure. The holder taking
    // it again passes at once and counts one more hold.
    uint32_t lock(int32_t timeout = -1);
    // Gives up one hold; the last frees the lock. Releasing a free lock does nothing.
    uint32_t unlock();
    bool isLocked();
    bool isLockedByMe();
    int32_t id() const { return m_id; }

  private:
    GTWLWLockMgr* m_lockMgr;
    int32_t m_id;
    // Wakes n waiters (after the mutex is let go: the word of a lock destroyed meanwhile only
    // gives someone else a spurious wake-up).
    static void wake(std::atomic<uint32_t>* word, int n);
    // Takes the free lock for self (one exchange): false when it is held.
    bool tryTake(pthread_t self);
    // Returns once the lock is seen free or after kSpinNanoseconds.
    void spinWhileLocked() const;
    static constexpr long long kSpinNanoseconds = 20000;

    std::atomic<bool> m_locked{false};
    int32_t m_holds = 0;    // times the holder took it (under the mutex; 0 while free)
    int32_t m_waiting = 0;  // threads waiting for this lock (under the mutex)
    std::atomic<uint32_t> m_wakeups{0};  // moved on (under the mutex) by every wake-up
    std::atomic<pthread_t> m_lockedBy{};  // set by the taker; read under the mutex
};
