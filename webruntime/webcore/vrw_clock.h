// Cached clock: a clock object whose own thread refreshes a cached time of day (whole seconds)
// every interval. Once the thread runs, readers load the cached value (an atomic: a read
// writes nothing shared, so the many threads that read it per request do not pass one lock's
// line between them); the lock orders the writers and the start. The core is shared by the
// runtime's VRWTime and the plug-in side's clock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

class VRWClockCore {
  public:
    explicit VRWClockCore(int32_t interval);
    VRWClockCore(const VRWClockCore& other);
    VRWClockCore& operator=(const VRWClockCore&) = delete;
    // Cancels and joins the update thread if there is one.
    virtual ~VRWClockCore();

    // The current time of day in seconds since 1970, uncached.
    static int64_t now();
    // The cached time; the first call starts the update thread. When the thread cannot be
    // started the clock answers the current time and tries again on the next call, so it
    // never freezes.
    int64_t time();
    // Stores the current time as the cached time.
    void updateTime();
    // Whether the update thread runs.
    bool started();
    int32_t interval() const { return m_interval; }

  protected:
    // Test seam: the clock answers t from now on and never starts its update thread (until
    // the next call). Only for clocks whose thread has not started.
    void fixTime(int64_t t);
    // Starts the update thread (startTimeThread with this object); 0 or an error number.
    virtual int startThread(pthread_t* thread);

  public:
    // Thread start of the update thread: refreshes the time, then sleeps for the interval,
    // forever (the sleep is where the thread can be cancelled).
    static void* startTimeThread(void* clock);

  private:
    std::atomic<bool> m_started;
    int32_t m_interval;
    bool m_hasThread;
    pthread_t m_thread;
    std::atomic<int64_t> m_time;
    pthread_rwlock_t m_lock;
};
