#include "reverseproxy/daemon/junctions/framework/read_mostly_lock.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// The reading thread's slot index, the same in every lock.
struct SlotClaim {
    int index;
    bool owned;
    SlotClaim() {
        std::lock_guard<std::mutex> lock(mutex());
        for (int i = 0; i < ReadMostlyLock::kOwned; ++i) {
            if (!taken()[i]) {
                taken()[i] = true;
                index = i;
                owned = true;
                return;
            }
        }
        static std::atomic<int> next{0};
        index = ReadMostlyLock::kOwned +
                next.fetch_add(1) % (ReadMostlyLock::kSlots - ReadMostlyLock::kOwned);
        owned = false;
    }
    ~SlotClaim() {
        if (owned) {
            std::lock_guard<std::mutex> lock(mutex());
            taken()[index] = false;
        }
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static bool* taken() {
        static bool t[ReadMostlyLock::kOwned] = {};
        return t;
    }
};

SlotClaim& claim() {
    thread_local SlotClaim c;
    return c;
}

// A reader's mark must be seen by a writer that then looks at the marks, or the reader must see
// the writer's flag. With the kernel's process-wide barrier the writer pays for that order
// alone: the barrier runs on every processor that runs a thread of the process, so a reader
// only keeps the compiler from moving its flag check before its mark. Without it the reader
// fences.
bool heavy_barrier_available() {
    static const bool available = [] {
        long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return available;
}

inline void reader_barrier() {
    if (heavy_barrier_available()) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

void writer_barrier() {
    if (heavy_barrier_available()) {
        if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0 &&
            (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0 ||
             syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)) {
            // Registered once, so only a process that lost its registration (a fork child)
            // gets here, and registers again; readers without any order cannot be allowed.
            fprintf(stderr, "ReadMostlyLock: the process-wide memory barrier failed\n");
            abort();
        }
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

}  // namespace

void ReadMostlyLock::readLock() {
    SlotClaim& c = claim();
    std::atomic<int32_t>& readers = m_slots[c.index].readers;
    for (;;) {
        if (c.owned) {
            // Only this thread writes its slot: a plain store, ordered before the writer check
            // by the barriers.
            readers.store(readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            reader_barrier();
        } else {
            readers.fetch_add(1, std::memory_order_seq_cst);
        }
        if (!m_writer.load(std::memory_order_acquire)) {
            return;
        }
        // A writer is in or on its way: step back and wait until it has gone.
        readers.fetch_sub(1, std::memory_order_seq_cst);
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_writerGone.wait(lock, [this] { return !m_writer.load(std::memory_order_seq_cst); });
    }
}

void ReadMostlyLock::readUnlock() {
    SlotClaim& c = claim();
    std::atomic<int32_t>& readers = m_slots[c.index].readers;
    if (c.owned) {
        readers.store(readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    } else {
        readers.fetch_sub(1, std::memory_order_release);
    }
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
    writer_barrier();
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
