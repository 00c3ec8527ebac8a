#include "reverseproxy/daemon/junctions/framework/read_mostly_lock.h"

#include <sched.h>

#include <chrono>
#include <thread>

int ReadMostlyLock::slotOfThisThread() {
    static std::atomic<int> next{0};
    thread_local int slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
}

void ReadMostlyLock::readLock() {
    Slot& slot = m_slots[slotOfThisThread()];
    for (;;) {
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (!m_writer.load(std::memory_order_seq_cst)) {
            return;
        }
        // A writer is in or on its way: step back and wait until it has gone.
        slot.readers.fetch_sub(1, std::memory_order_seq_cst);
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_writerGone.wait(lock, [this] { return !m_writer.load(std::memory_order_seq_cst); });
    }
}

void ReadMostlyLock::readUnlock() {
    m_slots[slotOfThisThread()].readers.fetch_sub(1, std::memory_order_release);
}

void ReadMostlyLock::intentLock() { m_intent.lock(); }

void ReadMostlyLock::drainReaders() {
    for (int spins = 0;; ++spins) {
        bool busy = false;
        for (Slot& slot : m_slots) {
            if (slot.readers.load(std::memory_order_seq_cst) != 0) {
                busy = true;
                break;
            }
        }
        if (!busy) {
            return;
        }
        if (spins < 64) {
            sched_yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

void ReadMostlyLock::upgrade() {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_writer.store(true, std::memory_order_seq_cst);
    }
    m_writing = true;
    drainReaders();
}

void ReadMostlyLock::writeLock() {
    intentLock();
    upgrade();
}

void ReadMostlyLock::unlock() {
    if (m_writing) {
        m_writing = false;
        {
            std::lock_guard<std::mutex> lock(m_waitMutex);
            m_writer.store(false, std::memory_order_seq_cst);
        }
        m_writerGone.notify_all();
    }
    m_intent.unlock();
}
