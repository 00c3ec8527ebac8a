/*
 * Keeps entries in a doubly linked chain ordered by when they were added, not by time stamp.
 * Callers add and remove at the newest end under the list lock, while a background thread wakes
 * once per expiry period and trims from the oldest end. Destruction stops and joins that thread
 * before it frees what remains.
 */
#include "webplugin/core/threads/clock.h"

#include <chrono>
#include <vector>

#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/status.h"

GTWExpiringListBase::GTWExpiringListBase(bool flag, GTWAllocator* allocator)
    : m_flag(flag), m_allocator(allocator) {}

GTWExpiringListBase::~GTWExpiringListBase() {
    {
        // Setting the flag under the mutex keeps the cleaner from missing it between testing
        // m_stop and going to sleep.
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
    }
    m_stopCond.notify_all();
    if (m_cleaner.joinable()) {
        m_cleaner.join();
    }
    // No lock is needed here, as the cleaner has been joined.
    clear();
}

uint32_t GTWExpiringListBase::initialize(uint32_t expiry, uint32_t minimum) {
    m_expiry = expiry;
    m_minimum = minimum;
    // Both limits are stored before the thread starts, so its first wait sees them. With a zero
    // expiry no thread runs and entries stay until removed or destroyed.
    if (expiry != 0 && !m_cleaner.joinable()) {
        try {
            m_cleaner = std::thread(&GTWExpiringListBase::cleaner, this);
        } catch (...) {
            return GTW_S_THREAD_INIT;
        }
    }
    return GTW_S_OK;
}

void GTWExpiringListBase::add(GTWExpiringListEntryBase* e) {
    e->m_prev = m_newest;
    e->m_next = nullptr;
    if (m_newest) {
        m_newest->m_next = e;
    } else {
        m_oldest = e;
    }
    m_newest = e;
    ++m_count;
}

// Only unlinks; the caller then owns the entry. It must be on this list, because a null link is
// taken to mean that end of the chain.
GTWExpiringListEntryBase* GTWExpiringListBase::removeEntry(GTWExpiringListEntryBase* e) {
    if (e == nullptr)
        return nullptr;
    if (e->m_prev) {
        e->m_prev->m_next = e->m_next;
    } else {
        m_oldest = e->m_next;
    }
    if (e->m_next) {
        e->m_next->m_prev = e->m_prev;
    } else {
        m_newest = e->m_prev;
    }
    e->m_prev = e->m_next = nullptr;
    --m_count;
    return e;
}

GTWExpiringListEntryBase* GTWExpiringListBase::remove() {
    return removeEntry(m_newest);
}

void GTWExpiringListBase::clear() {
    while (GTWExpiringListEntryBase* e = remove()) {
        delete e;
    }
}

uint32_t GTWExpiringListBase::trim(int64_t now) {
    GTWExpiringListEntryBase* chain = nullptr;
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // Stops at the first entry not yet expired, even if later ones carry older stamps. With
        // expiry 10, stamp 990 stays at now 1000 and goes at 1001.
        while (m_count > m_minimum && m_oldest &&
               m_oldest->m_timeStamp + static_cast<int64_t>(m_expiry) < now) {
            GTWExpiringListEntryBase* e = removeEntry(m_oldest);
            // The entry is off the list, so its m_next is free to link the private chain.
            e->m_next = chain;
            chain = e;
            ++n;
        }
    }
    // Entries are deleted outside the mutex, so that their destructors never run under it.
    while (chain) {
        GTWExpiringListEntryBase* next = chain->m_next;
        delete chain;
        chain = next;
    }
    return n;
}

void GTWExpiringListBase::cleaner() {
    for (;;) {
        {
            std::unique_lock<std::mutex> g(m_mutex);
            // True means stop, false means the period ran out. The guard's scope ends before trim,
            // which locks the same non-recursive mutex.
            if (m_stopCond.wait_for(g, std::chrono::seconds(m_expiry), [this] { return m_stop; })) {
                return;
            }
        }
        trim(m_clock.time());
    }
}
