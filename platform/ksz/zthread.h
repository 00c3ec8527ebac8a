// The class library's thread and condition objects. A ZThread subclass puts its thread's body
// in run(); start() runs it on a new thread, join() waits for it to end. A ZCondition is a
// mutex with one condition: lock and unlock it around the state it guards, and wait on it
// with the mutex held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/ksz/ksz.h"

class ZThread_7_0_0 : public ZObject_7_0_0 {
  public:
    ZThread_7_0_0() = default;
    ZThread_7_0_0(const ZThread_7_0_0&) = delete;
    ZThread_7_0_0& operator=(const ZThread_7_0_0&) = delete;
    // Joins a thread that was started and not joined yet.
    ~ZThread_7_0_0() override;

    // Starts the thread (after joining an ended earlier one); false when it cannot be made.
    bool start();
    // Waits for the thread to end; nothing when none was started.
    void join();

  protected:
    // The thread's body.
    virtual void run() = 0;

  private:
    std::thread m_thread;
};
using ZThread = ZThread_7_0_0;

class ZCondition_7_0_0 {
  public:
    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    // With the lock held: releases it while waiting for a signal or for the seconds to pass,
    // then takes it again. False when the time ran out. A wake-up may be spurious: callers
    // check their state again.
    bool wait(uint32_t seconds);
    void signal() { m_cond.notify_one(); }
    void broadcast() { m_cond.notify_all(); }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};
using ZCondition = ZCondition_7_0_0;
