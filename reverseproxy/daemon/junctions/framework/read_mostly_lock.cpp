#include "reverseproxy/daemon/junctions/framework/read_mostly_lock.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/timed_io.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// The slots that belong to one thread each, and who has which.
std::mutex& slot_mutex() {
    static std::mutex m;
    return m;
}

bool* slots_taken() {
    static bool t[ReadMostlyLock::kOwned] = {};
    return t;
}

// A reader's mark must be seen by a writer that then looks at the marks, or the reader must see
// the writer's flag. With the kernel's process-wide barrier the writer pays for that order
// alone: the barrier runs on every processor that runs a thread of the process, so a reader
// only keeps the compiler from moving its flag check before its mark (ReadMostlyLock::mark).
// Without it the reader fences.
bool heavy_barrier_available() {
    static const bool available = [] {
        long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return available;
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

// The thread's claim on its slot: given back when the thread ends.
struct ReadMostlyLock::SlotClaim {
    int index = -1;
    ~SlotClaim() {
        if (index >= 0 && index < kOwned) {
            std::lock_guard<std::mutex> lock(slot_mutex());
            slots_taken()[index] = false;
        }
        // Reads during the rest of the thread's end share a slot.
        t_slot = kOwned;
    }
};

int ReadMostlyLock::claimSlot() {
    if (!s_lightReaders.load(std::memory_order_relaxed) && heavy_barrier_available()) {
        s_lightReaders.store(true, std::memory_order_relaxed);
    }
    thread_local SlotClaim claim KS_STARTUP_TLS;
    {
        std::lock_guard<std::mutex> lock(slot_mutex());
        for (int i = 0; i < kOwned; ++i) {
            if (!slots_taken()[i]) {
                slots_taken()[i] = true;
                claim.index = i;
                break;
            }
        }
    }
    if (claim.index < 0) {
        static std::atomic<int> next{0};
        claim.index = kOwned + next.fetch_add(1) % (kSlots - kOwned);
    }
    t_slot = claim.index;
    return t_slot;
}

void ReadMostlyLock::waitForWriter(std::atomic<int32_t>& readers, int slot) {
    // A writer is in or on its way: step back and wait until it has gone, then mark again. A
    // request on a fiber sleeps on the fiber instead: the writer may be waiting for a hold of
    // another fiber of this thread (parked at its back end), which runs meanwhile.
    do {
        readers.fetch_sub(1, std::memory_order_seq_cst);
        if (ksw_park_fd(-1, 0, 1) >= 0) {
            while (m_writer.load(std::memory_order_seq_cst)) {
                ksw_park_fd(-1, 0, 1);
            }
        } else {
            std::unique_lock<std::mutex> lock(m_waitMutex);
            m_writerGone.wait(lock, [this] { return !m_writer.load(std::memory_order_seq_cst); });
        }
        mark(readers, slot);
    } while (m_writer.load(std::memory_order_acquire));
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
        // A writer on a fiber lets the thread's other fibers run: one may hold a read.
        if (ksw_park_fd(-1, 0, 1) >= 0) {
            continue;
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
