// Multi-valued hash table: name and value pairs in which a name may repeat (query arguments,
// form fields, headers), kept in arrival order per name. Each bucket holds its first pair in
// the table object itself, so a request with at most one pair per bucket allocates nothing.
// A bucket's slot is made when a pair first goes into it: a table of a few pairs never writes
// the slots it does not use (a table is made for every request, and its untouched slots stay
// out of the cache).
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "webplugin/core/list/list.h"

inline constexpr uint32_t GTW_STATUS_NOT_AVAILABLE = 0x35F02002;

namespace gtw_detail {

// A value that is a string takes its own copy; a value that is a reference refers to the text.
template <class V, class U>
bool setValue(V& value, const GTWStringRefT<U>& source) {
    if constexpr (std::is_base_of_v<GTWStringT<U>, V>) {
        return value.assign(source);
    } else {
        value.set(source);
        return true;
    }
}

template <class V>
const typename V::unit_type* valueData(const V& v) {
    return v.getData();
}

}  // namespace gtw_detail

// K: a reference class made from an allocator, with set(reference), hash() and compare(K).
// V: a string (own copy, assign) or a reference (set) of the value text, made from an allocator.
template <class K, class V, uint32_t N>
class GTWMultiHashTable {
    static_assert(N >= 1 && N <= 32, "one bit per bucket in a 32-bit mask");

  public:
    using KeyUnit = typename K::unit_type;
    using ValueUnit = typename V::unit_type;

    struct Entry {
        explicit Entry(GTWAllocator* allocator)
            : next(this), previous(this), key(allocator), value(allocator), inUse(0) {}
        Entry* next;
        Entry* previous;
        K key;
        V value;
        uint32_t inUse;
    };

    explicit GTWMultiHashTable(GTWAllocator* allocator = nullptr)
        : m_allocator(allocator), m_made(0), m_freeList(nullptr), m_cursor(allocator) {}
    // A copy would share the overflow entries.
    GTWMultiHashTable(const GTWMultiHashTable&) = delete;
    GTWMultiHashTable& operator=(const GTWMultiHashTable&) = delete;
    ~GTWMultiHashTable() {
        // Overflow entries go to the free list first, then everything on it is released.
        clear();
        while (m_freeList != nullptr) {
            Entry* next = m_freeList->next;
            m_freeList->~Entry();
            gtw_header_free(m_freeList);
            m_freeList = next;
        }
        for (uint32_t m = m_made; m != 0; m &= m - 1) {
            slot(static_cast<uint32_t>(__builtin_ctz(m)))->~Entry();
        }
    }

    // Empties the table: every slot is marked free and every overflow entry goes to the free
    // list for reuse.
    void clear() {
        for (uint32_t m = m_made; m != 0; m &= m - 1) {
            Entry* s = slot(static_cast<uint32_t>(__builtin_ctz(m)));
            Entry* e = s->next;
            while (e != s) {
                Entry* next = e->next;
                e->inUse = 0;
                e->previous = nullptr;
                e->next = m_freeList;
                m_freeList = e;
                e = next;
            }
            s->next = s->previous = s;
            s->inUse = 0;
        }
        m_cursor.entry = nullptr;
        m_cursor.named = false;
    }

    uint32_t bucketOf(const K& key) const { return N == 1 ? 0 : key.hash() % N; }

    // Appends the pair to its bucket: the key refers to the caller's text, the value is copied
    // (string values) or referred to (reference values).
    uint32_t insert(const GTWStringRefT<KeyUnit>& key, const GTWStringRefT<ValueUnit>& value) {
        K probe(m_allocator);
        probe.set(key);
        uint32_t b = bucketOf(probe);
        Entry* s = madeSlot(b);
        if (!s->inUse) {
            if (!gtw_detail::setValue(s->value, value)) {
                return GTW_STATUS_NO_MEMORY;
            }
            s->key.set(key);
            s->inUse = 1;
            return 0;
        }
        Entry* e = m_freeList;
        if (e != nullptr) {
            m_freeList = e->next;
        } else {
            void* block = gtw_header_alloc(sizeof(Entry), m_allocator);
            if (block == nullptr) {
                return GTW_STATUS_NO_MEMORY;
            }
            e = ::new (block) Entry(m_allocator);
        }
        if (!gtw_detail::setValue(e->value, value)) {
            e->next = m_freeList;
            m_freeList = e;
            return GTW_STATUS_NO_MEMORY;
        }
        e->key.set(key);
        e->inUse = 1;
        e->next = s;
        e->previous = s->previous;
        s->previous->next = e;
        s->previous = e;
        return 0;
    }

    // The next entry of the bucket after previous (from the slot when null) whose key equals
    // key and, when a value is given, whose value equals it; null when there is none.
    Entry* findNext(Entry* previous, const K& key, uint32_t bucket,
                    const GTWStringRefT<ValueUnit>* value = nullptr) const {
        if (!made(bucket)) {
            return nullptr;
        }
        Entry* s = const_cast<Entry*>(slot(bucket));
        Entry* e = previous == nullptr ? s : previous->next;
        if (previous != nullptr && e == s) {
            return nullptr;
        }
        for (;;) {
            if (!e->inUse) {
                return nullptr;
            }
            if (key.compare(e->key) == 0) {
                if (value == nullptr || e->value.compare(value->getData(), value->getLen()) == 0) {
                    return e;
                }
            }
            e = e->next;
            if (e == s) {
                return nullptr;
            }
        }
    }

    // Where a search by name stands: the name, the entry last found and its bucket. A walk
    // past the last value clears the entry but keeps the name, so the next findNext starts
    // over with the name's first value.
    struct Cursor {
        explicit Cursor(GTWAllocator* allocator = nullptr)
            : key(allocator), entry(nullptr), bucket(0), named(false) {}
        K key;
        Entry* entry;
        uint32_t bucket;
        bool named;
    };

    // The first value for name, or GTW_STATUS_NOT_AVAILABLE. A successful search is recorded
    // in the cursor (the table's own by default) so that findNext(out) continues it; a failed
    // one leaves the cursor on the earlier name.
    uint32_t find(const GTWStringRefT<KeyUnit>& name, GTWStringRefT<ValueUnit>& out,
                  Cursor* cursor = nullptr) {
        Cursor& c = cursor != nullptr ? *cursor : m_cursor;
        K probe(m_allocator);
        probe.set(name);
        uint32_t bucket = bucketOf(probe);
        Entry* e = findNext(nullptr, probe, bucket);
        if (e == nullptr) {
            return GTW_STATUS_NOT_AVAILABLE;
        }
        c.key = probe;
        c.bucket = bucket;
        c.entry = e;
        c.named = true;
        out.set(e->value.getData(), e->value.getLen(), true);
        return 0;
    }
    // The next value for the name of the cursor's last successful find; after the last one,
    // GTW_STATUS_NOT_AVAILABLE once, then the first value again.
    uint32_t findNext(GTWStringRefT<ValueUnit>& out, Cursor* cursor = nullptr) {
        Cursor& c = cursor != nullptr ? *cursor : m_cursor;
        if (!c.named) {
            return GTW_STATUS_NOT_AVAILABLE;
        }
        c.entry = findNext(c.entry, c.key, c.bucket);
        if (c.entry == nullptr) {
            return GTW_STATUS_NOT_AVAILABLE;
        }
        out.set(c.entry->value.getData(), c.entry->value.getLen(), true);
        return 0;
    }

    // Removes every pair of the name; GTW_STATUS_NOT_AVAILABLE when there is none. The order of
    // the other pairs is kept. Searches in progress end.
    uint32_t removeAll(const GTWStringRefT<KeyUnit>& name) {
        K probe(m_allocator);
        probe.set(name);
        const uint32_t bucket = bucketOf(probe);
        if (!made(bucket)) {
            return GTW_STATUS_NOT_AVAILABLE;
        }
        Entry* s = slot(bucket);
        if (!s->inUse) {
            return GTW_STATUS_NOT_AVAILABLE;
        }
        bool removed = false;
        for (Entry* e = s->next; e != s;) {
            Entry* next = e->next;
            if (probe.compare(e->key) == 0) {
                unlinkToFreeList(e);
                removed = true;
            }
            e = next;
        }
        if (probe.compare(s->key) == 0) {
            removed = true;
            Entry* first = s->next;
            if (first == s) {
                s->inUse = 0;
            } else {
                // The slot takes over the first overflow pair.
                GTWStringRefT<ValueUnit> value(nullptr, nullptr, nullptr);
                value.set(first->value.getData(), first->value.getLen(), true);
                if (!gtw_detail::setValue(s->value, value)) {
                    return GTW_STATUS_NO_MEMORY;
                }
                s->key.set(first->key);
                unlinkToFreeList(first);
            }
        }
        m_cursor.entry = nullptr;
        m_cursor.named = false;
        return removed ? 0 : GTW_STATUS_NOT_AVAILABLE;
    }

    // Walks every pair: buckets in ascending order, in a bucket the slot first and then the
    // overflow entries in arrival order.
    class Iterator {
      public:
        explicit Iterator(const GTWMultiHashTable* table)
            : m_table(table), m_bucket(0), m_entry(nullptr) {}
        bool next(const K*& key, const V*& value) {
            for (;;) {
                if (m_bucket >= N) {
                    return false;
                }
                if (!m_table->made(m_bucket)) {
                    ++m_bucket;
                    m_entry = nullptr;
                    continue;
                }
                const Entry* s = m_table->slot(m_bucket);
                const Entry* e = m_entry == nullptr ? s : m_entry->next;
                if ((m_entry != nullptr && e == s) || !e->inUse) {
                    ++m_bucket;
                    m_entry = nullptr;
                    continue;
                }
                m_entry = e;
                key = &e->key;
                value = &e->value;
                return true;
            }
        }

      private:
        const GTWMultiHashTable* m_table;
        uint32_t m_bucket;
        const Entry* m_entry;
    };
    Iterator iterate() const { return Iterator(this); }

    GTWAllocator* getAllocator() const { return m_allocator; }

  private:
    void unlinkToFreeList(Entry* e) {
        e->previous->next = e->next;
        e->next->previous = e->previous;
        e->inUse = 0;
        e->previous = nullptr;
        e->next = m_freeList;
        m_freeList = e;
    }
    Entry* slot(uint32_t i) { return reinterpret_cast<Entry*>(m_slots) + i; }
    const Entry* slot(uint32_t i) const { return reinterpret_cast<const Entry*>(m_slots) + i; }
    bool made(uint32_t i) const { return (m_made & (1u << i)) != 0; }
    // The bucket's slot, made (empty) on first use.
    Entry* madeSlot(uint32_t i) {
        if (!made(i)) {
            ::new (slot(i)) Entry(m_allocator);
            m_made |= 1u << i;
        }
        return slot(i);
    }

    GTWAllocator* m_allocator;
    uint32_t m_made;  // bit i: slot i was made
    alignas(Entry) unsigned char m_slots[N * sizeof(Entry)];
    Entry* m_freeList;
    Cursor m_cursor;
};
