// Cached clock and expiring list.
//
// GTWTime keeps the time of day in whole seconds, refreshed every interval by its own thread,
// so that readers never call the system clock. GTWExpiringListBase is a chain of time-stamped
// entries that a cleaner thread trims: every expiry period it deletes the oldest entries older
// than the expiry, always leaving a minimum number.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "webplugin/core/memory/allocator.h"
#include "webruntime/webcore/vrw_clock.h"

// The plug-in side's clock is the runtime's clock core: one implementation of the cached time.
class GTWTime : public VRWClockCore {
  public:
    explicit GTWTime(int32_t interval) : VRWClockCore(interval) {}
    ~GTWTime() override = default;
    // Test seam: a clock that never starts its thread and answers the time a test sets. Call
    // it before the clock's first time(); later calls move the time.
    void setTestTime(int64_t t) { fixTime(t); }
};

class GTWExpiringListEntryBase {
  public:
    explicit GTWExpiringListEntryBase(int64_t timeStamp) : m_timeStamp(timeStamp) {}
    virtual ~GTWExpiringListEntryBase() = default;
    int64_t timeStamp() const { return m_timeStamp; }

  private:
    friend class GTWExpiringListBase;
    GTWExpiringListEntryBase* m_prev = nullptr;  // older
    GTWExpiringListEntryBase* m_next = nullptr;  // newer
    int64_t m_timeStamp;
};

class GTWExpiringListBase {
  public:
    GTWExpiringListBase(bool flag, GTWAllocator* allocator);
    virtual ~GTWExpiringListBase();
    GTWExpiringListBase(const GTWExpiringListBase&) = delete;
    GTWExpiringListBase& operator=(const GTWExpiringListBase&) = delete;

    // Keeps the expiry and minimum, makes the mutex and, with a non-zero expiry, starts the
    // cleaner; 0x35F02140 when the cleaner cannot be started.
    uint32_t initialize(uint32_t expiry, uint32_t minimum);

    // These do not lock: the user brackets them with lock and unlock.
    void add(GTWExpiringListEntryBase* entry);  // at the newest end
    GTWExpiringListEntryBase* remove();         // the newest entry, or null
    GTWExpiringListEntryBase* removeEntry(GTWExpiringListEntryBase* entry);
    uint32_t entries() const { return m_count; }
    void clear();  // deletes every entry, newest first

    void lock() { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }

    // One pass of the cleaner at the given time: under the mutex, unlinks the oldest entries
    // whose time stamp plus the expiry is below now while more than the minimum remain, and
    // deletes them after releasing it. Returns how many were deleted.
    uint32_t trim(int64_t now);

    bool flag() const { return m_flag; }
    GTWAllocator* allocator() const { return m_allocator; }

  protected:
    // The list clock's cached time, for the time stamps of new entries.
    int64_t time() { return m_clock.time(); }

  private:
    void cleaner();

    bool m_flag;
    GTWAllocator* m_allocator;
    std::thread m_cleaner;
    std::mutex m_mutex;
    std::condition_variable m_stopCond;
    bool m_stop = false;
    uint32_t m_expiry = 0;
    uint32_t m_minimum = 0;
    GTWExpiringListEntryBase* m_newest = nullptr;
    GTWExpiringListEntryBase* m_oldest = nullptr;
    uint32_t m_count = 0;
    GTWTime m_clock{5};
};

// An entry that carries one item; it deletes the item with itself when the list owns its items.
template <class T>
class GTWExpiringListEntry : public GTWExpiringListEntryBase {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    GTWExpiringListEntry(int64_t timeStamp, T* item, bool owns)
        : GTWExpiringListEntryBase(timeStamp), m_item(item), m_owns(owns) {}
    ~GTWExpiringListEntry() override {
        if (m_owns)
            delete m_item;
    }
    T* item() const { return m_item; }
    // Hands the item over to the caller; the entry no longer deletes it.
    T* take() {
        T* t = m_item;
        m_item = nullptr;
        return t;
    }

  private:
    T* m_item;
    bool m_owns;
};

// A list of items of one type whose entries are made on the list's allocator.
template <class T>
class GTWExpiringList : public GTWExpiringListBase {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    // owns: entries delete their items.
    GTWExpiringList(bool owns, GTWAllocator* allocator) : GTWExpiringListBase(owns, allocator) {}

    // Adds the item as the newest entry, stamped with the list clock; false when no memory.
    bool addItem(T* item) {
        auto* e = new (allocator()) GTWExpiringListEntry<T>(time(), item, flag());
        if (e == nullptr)
            return false;
        add(e);
        return true;
    }
    // Removes the newest entry and returns its item, or null.
    T* removeItem() {
        auto* e = static_cast<GTWExpiringListEntry<T>*>(remove());
        if (e == nullptr)
            return nullptr;
        T* item = e->take();
        delete e;
        return item;
    }
};
