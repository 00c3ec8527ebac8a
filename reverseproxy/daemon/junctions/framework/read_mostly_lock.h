// A reader/writer lock for data that is read on every request and changed rarely: a read hold
// marks only a counter of the reading thread's own slot (one cache line per slot), so readers on
// different cores never write a shared line. The mark is a plain store with no fence: a writer
// raises its flag, then has the kernel run a memory barrier on every processor that runs a
// thread of the process, then looks at the marks (where the kernel lacks that barrier, readers
// fence). Besides read and write it has the intent mode: an
// intent holder shares the lock with readers, excludes other intent holders and writers, and may
// upgrade to a write hold once the readers have left. Holds are not recursive: a thread never
// takes a second hold of the same lock (requests on fibers of one thread count as one each).
#pragma once

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "reverseproxy/utils/threads/request_local.h"
#include "reverseproxy/utils/threads/thread_object.h"

class ReadMostlyLock {
  public:
    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock&) = delete;
    ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

    void readLock() {
        int slot = t_slot;
        if (slot < 0) {
            slot = claimSlot();
        }
        std::atomic<int32_t>& readers = m_slots[slot].readers;
        // Not recursive: a second hold would wait behind a writer that waits for the first.
        // Requests on fibers of one thread may each hold it (their marks add up in the slot).
        assert(slot >= kOwned || readers.load(std::memory_order_relaxed) == 0 ||
               request_local_current() != nullptr);
        mark(readers, slot);
        if (m_writer.load(std::memory_order_acquire)) {
            waitForWriter(readers, slot);
        }
    }
    void readUnlock() {
        int slot = t_slot;
        std::atomic<int32_t>& readers = m_slots[slot].readers;
        if (slot < kOwned) {
            readers.store(readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
        } else {
            readers.fetch_sub(1, std::memory_order_release);
        }
    }
    // Intent: exclusive against intent holders and writers, shared with readers.
    void intentLock();
    // Intent to write, once every reader has left.
    void upgrade();
    // A plain write hold (intent, then upgrade).
    void writeLock();
    // Ends an intent or write hold.
    void unlock();

    // The slots: the first kOwned belong to one thread each (claimed when the thread first
    // reads, given back when it ends), so that its mark is a plain store; threads beyond
    // them share the rest with atomic increments.
    static constexpr int kOwned = 112;
    static constexpr int kSlots = 128;

  private:
    struct alignas(64) Slot {
        std::atomic<int32_t> readers{0};
    };
    static void mark(std::atomic<int32_t>& readers, int slot) {
        if (slot < kOwned) {
            // Only this thread writes its slot: a plain store, ordered before the writer check
            // by the barriers.
            readers.store(readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (s_lightReaders.load(std::memory_order_relaxed)) {
                std::atomic_signal_fence(std::memory_order_seq_cst);
            } else {
                std::atomic_thread_fence(std::memory_order_seq_cst);
            }
        } else {
            readers.fetch_add(1, std::memory_order_seq_cst);
        }
    }
    struct SlotClaim;
    static int claimSlot();
    void waitForWriter(std::atomic<int32_t>& readers, int slot);
    void drainReaders();

    // The reading thread's slot, the same in every lock (-1 before its first read).
    static inline constinit thread_local int t_slot KS_STARTUP_TLS = -1;
    // Whether writers issue the process-wide barrier, so that readers need no fence.
    alignas(64) static inline std::atomic<bool> s_lightReaders{false};

    Slot m_slots[kSlots];
    alignas(64) std::atomic<bool> m_writer{false};
    alignas(64) std::mutex m_intent;  // held by the intent or write holder
    bool m_writing = false;  // guarded by m_intent
    std::mutex m_waitMutex;
    std::condition_variable m_writerGone;
};

// Scoped holds.
class ReadHoldGuard {
  public:
    explicit ReadHoldGuard(ReadMostlyLock& lock) : m_lock(lock) { m_lock.readLock(); }
    ~ReadHoldGuard() { m_lock.readUnlock(); }
    ReadHoldGuard(const ReadHoldGuard&) = delete;
    ReadHoldGuard& operator=(const ReadHoldGuard&) = delete;

  private:
    ReadMostlyLock& m_lock;
};

class WriteHoldGuard {
  public:
    explicit WriteHoldGuard(ReadMostlyLock& lock) : m_lock(lock) { m_lock.writeLock(); }
    ~WriteHoldGuard() { m_lock.unlock(); }
    WriteHoldGuard(const WriteHoldGuard&) = delete;
    WriteHoldGuard& operator=(const WriteHoldGuard&) = delete;

  private:
    ReadMostlyLock& m_lock;
};
