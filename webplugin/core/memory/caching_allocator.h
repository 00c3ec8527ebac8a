// The plug-in side's allocator: a GTWAllocator over one variable-mode block allocator, the pool
// of per-transaction caching allocators, and class memory managers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "webplugin/core/file/paths.h"
#include "webplugin/core/memory/allocator.h"
#include "webplugin/core/memory/block_allocator.h"
#include "webplugin/core/memory/mem_debug.h"
#include "webplugin/core/threads/clock.h"

class GTWCachingAllocator : public GTWAllocator {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    GTWCachingAllocator() = default;
    // The copy shares the block allocator of the original.
    GTWCachingAllocator(const GTWCachingAllocator& other)
        : GTWAllocator(), m_allocator(other.m_allocator) {}
    GTWCachingAllocator& operator=(const GTWCachingAllocator&) = delete;
    // Collects and deletes the block allocator: blocks still handed out are taken back.
    ~GTWCachingAllocator() override;

    // Makes the block allocator: the caller's flags plus variable mode and growth, naming when
    // a name is given, and the memory debugging flags of the type id.
    uint32_t initialize(uint32_t id, uint32_t flags, const char* name, uint32_t initialCount,
                        uint64_t blockSize);
    // Returns every handed-out block to the free list at once.
    void garbageCollect();

    void* allocate(uint64_t size) { return do_allocate(size); }
    void* reallocate(void* block, uint64_t newSize) { return do_reallocate(block, 0, newSize); }
    void deallocate(void* block) { do_deallocate(block); }
    void* duplicate(const void* data, uint64_t size) { return do_duplicate(data, size); }

    gtw_allocator_t* blockAllocator() const { return m_allocator; }

  protected:
    void* do_allocate(uint64_t size) override;
    void do_deallocate(void* block) override;
    // A null block is allocated, as the allocator interface asks.
    void* do_reallocate(void* block, uint64_t oldSize, uint64_t newSize) override;
    // Copies size bytes of any data into a new block.
    void* do_duplicate(const void* data, uint64_t size) override;

  private:
    gtw_allocator_t* m_allocator = nullptr;
};

// A pool of caching allocators for transactions: each transaction takes one and gives it back,
// collected, at its end. Idle allocators wait on an expiring list, newest first out.
class GTWCachingAllocatorPool {
  public:
    GTWCachingAllocatorPool();
    GTWCachingAllocatorPool(const GTWCachingAllocatorPool&) = delete;
    GTWCachingAllocatorPool& operator=(const GTWCachingAllocatorPool&) = delete;
    virtual ~GTWCachingAllocatorPool();

    // Makes poolSize allocators in advance; with a non-zero idle time-out, idle allocators
    // beyond poolSize are deleted after that many seconds.
    uint32_t initialize(int32_t id, uint32_t poolSize, uint32_t initialCount, uint32_t blockSize,
                        uint32_t idleTimeout);
    // A ready caching allocator, or null.
    GTWCachingAllocator* getAllocator();
    // Collects the allocator and keeps it for the next transaction.
    void returnAllocator(GTWCachingAllocator* allocator);

    uint32_t idle();

  private:
    uint32_t makeAhead(uint32_t remaining);
    // The calling thread's stash slot, or null when idle allocators expire.
    std::atomic<GTWCachingAllocator*>* stashSlot();

    // Without an idle time-out, each thread's last returned allocator waits in a slot of its
    // own (by thread number) for the thread's next transaction: no lock, no list entry.
    static constexpr int kStashSlots = 16;

    GTWCachingAllocator m_ownAllocator;
    GTWExpiringList<GTWCachingAllocator>* m_idle = nullptr;
    std::atomic<GTWCachingAllocator*> m_stash[kStashSlots] = {};
    uint32_t m_idleTimeout = 0;
    int32_t m_id = 0;
    uint32_t m_counter = 1;
    uint32_t m_initialCount = 0;
    uint32_t m_blockSize = 0;
};

// Class memory manager: every instance of T comes from one static caching allocator, set up by
// the first initializeMemMgr and deleted by the matching last shutdownMemMgr. T derives from
// GTWClassMemMgr<T>.
template <class T>
class GTWClassMemMgr {
  public:
    static uint32_t initializeMemMgr(uint32_t flags, uint32_t id, uint32_t initialCount) {
        if (m_allocatorReferences++ != 0)
            return 0;
        GTW_ASSERT(!m_allocator);
        m_allocator = new (static_cast<GTWAllocator*>(nullptr)) GTWCachingAllocator();
        if (m_allocator == nullptr)
            return 0x35F0200Cu;
        // A block kept by a thread would hide a use after free from the guard pages and
        // the statistics: memory debugging of the type returns every block.
        m_keepSpare = GTWMemDebug::flags(id) == 0;
        m_generation.fetch_add(1, std::memory_order_relaxed);
        return m_allocator->initialize(id, flags, nullptr, initialCount, sizeof(T));
    }
    static uint32_t shutdownMemMgr() {
        if (m_allocatorReferences > 0 && --m_allocatorReferences == 0) {
            GTW_ASSERT(m_allocator);
            delete m_allocator;
            m_allocator = nullptr;
        }
        return 0;
    }
    // Each thread keeps the block of the last instance it deleted for its next instance of
    // that size, without the allocator's lock; a block of an earlier allocator is dropped
    // (it went with that allocator).
    static void* operator new(std::size_t size) {
        GTW_ASSERT(m_allocator);
        Spare& spare = t_spare;
        if (spare.block != nullptr) {
            if (spare.generation != m_generation.load(std::memory_order_relaxed)) {
                spare.block = nullptr;
            } else if (spare.size == size) {
                void* block = spare.block;
                spare.block = nullptr;
                return block;
            }
        }
        return m_allocator->allocate(size);
    }
    static void operator delete(void* object, std::size_t size) {
        GTW_ASSERT(m_allocator);
        if (object == nullptr)
            return;
        Spare& spare = t_spare;
        const uint64_t generation = m_generation.load(std::memory_order_relaxed);
        if (m_keepSpare && (spare.block == nullptr || spare.generation != generation)) {
            spare = Spare{object, size, generation};
            return;
        }
        m_allocator->deallocate(object);
    }
    static void* operator new[](std::size_t size) { return ::operator new[](size); }
    static void operator delete[](void* object) { ::operator delete[](object); }

    static inline GTWCachingAllocator* m_allocator = nullptr;
    static inline uint32_t m_allocatorReferences = 0;

  private:
    struct Spare {
        void* block = nullptr;
        std::size_t size = 0;
        uint64_t generation = 0;
    };
    static inline thread_local Spare t_spare;
    static inline std::atomic<uint64_t> m_generation{0};
    static inline bool m_keepSpare = true;
};
