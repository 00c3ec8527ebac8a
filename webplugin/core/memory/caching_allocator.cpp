/*
 * Wraps a growing, variable-size block allocator in an object and pools such objects for reuse. A
 * borrower gets one from getAllocator, allocates without locking and hands it back with
 * returnAllocator, which collects its blocks in one go. Idle allocators wait in per-thread stash
 * slots, when there is no idle timeout, or in a list guarded by its own lock.
 */
#include "webplugin/core/memory/caching_allocator.h"

#include <stdio.h>
#include <string.h>

#include "webplugin/core/memory/mem_debug.h"
#include "webplugin/core/msg/status.h"

GTWCachingAllocator::~GTWCachingAllocator() {
    if (m_allocator != nullptr) {
        // Collecting first keeps deletion from being refused over outstanding blocks; any pointer
        // still held dies here.
        gtw_allocator_gc(m_allocator);
        uint32_t status = 0;
        gtw_allocator_delete(m_allocator, &status);
        GTW_ASSERT(status == 0 && "status == error_status_ok");
        m_allocator = nullptr;
    }
}

uint32_t GTWCachingAllocator::initialize(uint32_t id, uint32_t flags, const char* name,
                                         uint32_t initialCount, uint64_t blockSize) {
    // do_allocate relies on variable mode, so these flags are forced whatever the caller passes.
    // Call this once per object, as m_allocator is filled without deleting an earlier one.
    flags |= GTW_ALLOC_VARIABLE | GTW_ALLOC_GROW;
    if (name != nullptr)
        flags |= GTW_ALLOC_NAMED;
    flags |= GTWMemDebug::flags(id);
    uint32_t status = 0;
    gtw_allocator_new(flags, id, name, blockSize, initialCount, &m_allocator, &status);
    return status;
}

void GTWCachingAllocator::garbageCollect() {
    if (m_allocator != nullptr)
        gtw_allocator_gc(m_allocator);
}

void* GTWCachingAllocator::do_allocate(uint64_t size) {
    return gtw_alloc_var(m_allocator, size);
}

void GTWCachingAllocator::do_deallocate(void* block) {
    gtw_free(block);
}

void* GTWCachingAllocator::do_reallocate(void* block, uint64_t, uint64_t newSize) {
    // Handled here because gtw_realloc_var returns null for a null block instead of allocating.
    // For a real block, a new size of zero frees it.
    if (block == nullptr)
        return newSize == 0 ? nullptr : do_allocate(newSize);
    return gtw_realloc_var(block, newSize);
}

void* GTWCachingAllocator::do_duplicate(const void* data, uint64_t size) {
    if (data == nullptr || size == 0)
        return nullptr;
    void* copy = do_allocate(size);
    if (copy != nullptr)
        memcpy(copy, data, size);
    return copy;
}

GTWCachingAllocatorPool::GTWCachingAllocatorPool() {
    m_idle = new (&m_ownAllocator) GTWExpiringList<GTWCachingAllocator>(true, &m_ownAllocator);
}

GTWCachingAllocatorPool::~GTWCachingAllocatorPool() {
    // The body runs before members are destroyed, so m_ownAllocator still exists for these
    // deletes.
    for (auto& slot : m_stash)
        delete slot.exchange(nullptr);
    delete m_idle;
}

std::atomic<GTWCachingAllocator*>* GTWCachingAllocatorPool::stashSlot() {
    // A stashed allocator would sit outside the expiring list and never time out, so a timeout
    // turns the stash off.
    if (m_idleTimeout != 0)
        return nullptr;
    static std::atomic<unsigned int> threads{0};
    thread_local const unsigned int number = threads.fetch_add(1, std::memory_order_relaxed);
    // Numbers are shared by all pools and wrap around, so two threads can meet in one slot; hence
    // the atomics.
    return &m_stash[number % kStashSlots];
}

uint32_t GTWCachingAllocatorPool::initialize(int32_t id, uint32_t poolSize, uint32_t initialCount,
                                             uint32_t blockSize, uint32_t idleTimeout) {
    m_id = id;
    m_initialCount = initialCount;
    m_blockSize = blockSize;
    // Must be set before makeAhead, since stashSlot reads it.
    m_idleTimeout = idleTimeout;
    m_ownAllocator.initialize(static_cast<uint32_t>(id), 0, nullptr, poolSize,
                              sizeof(GTWExpiringListEntry<GTWCachingAllocator>) + 8);
    if (m_idle == nullptr)
        return GTW_S_NO_MEMORY;
    uint32_t status = m_idle->initialize(idleTimeout, poolSize);
    if (status != 0)
        return status;
    return makeAhead(poolSize);
}

// Takes the remaining allocators with getAllocator, all at once, then returns them, so that
// each is a new one.
uint32_t GTWCachingAllocatorPool::makeAhead(uint32_t remaining) {
    if (remaining == 0)
        return 0;
    GTWCachingAllocator* a = getAllocator();
    if (a == nullptr)
        return GTW_S_NO_MEMORY;
    // Holds this allocator while the deeper calls take theirs. For 3, the third is returned first,
    // and each is returned even if a deeper call fails.
    uint32_t status = makeAhead(remaining - 1);
    returnAllocator(a);
    return status;
}

GTWCachingAllocator* GTWCachingAllocatorPool::getAllocator() {
    if (auto* slot = stashSlot())
        if (GTWCachingAllocator* a = slot->exchange(nullptr, std::memory_order_acquire))
            return a;
    m_idle->lock();
    GTWCachingAllocator* a = m_idle->removeItem();
    if (a == nullptr) {
        a = new (&m_ownAllocator) GTWCachingAllocator();
        if (a != nullptr) {
            char name[16];
            snprintf(name, sizeof name, "%u", ++m_counter);
            // Locking is left out because an allocator has one borrower at a time.
            if (a->initialize(static_cast<uint32_t>(m_id), GTW_ALLOC_NO_LOCK, name, m_initialCount,
                              m_blockSize) != 0) {
                delete a;
                a = nullptr;
            }
        }
    }
    m_idle->unlock();
    return a;
}

void GTWCachingAllocatorPool::returnAllocator(GTWCachingAllocator* a) {
    if (a == nullptr)
        return;
    // Must come before the allocator is published: once it is in a slot or the list, another
    // thread may take it.
    a->garbageCollect();
    if (auto* slot = stashSlot()) {
        GTWCachingAllocator* empty = nullptr;
        if (slot->compare_exchange_strong(empty, a, std::memory_order_release))
            return;
    }
    m_idle->lock();
    bool kept = m_idle->addItem(a);
    m_idle->unlock();
    // The list refused it, so nothing else owns it.
    if (!kept)
        delete a;
}

uint32_t GTWCachingAllocatorPool::idle() {
    m_idle->lock();
    uint32_t n = m_idle->entries();
    m_idle->unlock();
    // Slots are read outside the lock, so the total is only a snapshot while other threads borrow
    // and return.
    for (auto& slot : m_stash)
        n += slot.load(std::memory_order_relaxed) != nullptr ? 1 : 0;
    return n;
}
