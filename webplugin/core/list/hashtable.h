// Fixed-size chained hash table of key and value pointers. Keys hash with their own hasher and
// compare with their own comparator; the table never resizes.
#pragma once

#include <cstdint>

#include "webplugin/core/list/list.h"

// An integer key: its hash is the value itself.
template <class I>
class GTWHashKeyT {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS
    explicit GTWHashKeyT(I value = 0) : m_value(value) {}
    GTWHashKeyT(const GTWHashKeyT&) = default;
    GTWHashKeyT& operator=(const GTWHashKeyT&) = default;
    virtual ~GTWHashKeyT() = default;
    uint32_t hash() const { return static_cast<uint32_t>(m_value); }
    int compare(const GTWHashKeyT& other) const {
        return m_value == other.m_value ? 0 : (m_value < other.m_value ? -1 : 1);
    }
    I getValue() const { return m_value; }

  private:
    I m_value;
};

// Folds the high bits of a hash into the low ones, more for smaller tables, and picks the
// bucket.
inline uint32_t gtw_hash_bucket(uint32_t h, uint32_t n) {
    if (n >= (1u << 24)) {
        // unchanged
    } else if (n >= (1u << 16)) {
        h ^= (h >> 20) & 0xFF0u;
    } else if (n >= 256) {
        h ^= h >> 16;
    } else {
        h ^= ((h >> 8) ^ (h >> 16) ^ (h >> 24)) & 0xFFu;
    }
    return h % n;
}

template <class K, class T>
class GTWHashTable {
  public:
    struct Node {
        Node* next;
        K* key;
        T* value;
    };

    class Iterator {
      public:
        Iterator() : m_buckets(nullptr), m_count(0), m_index(0), m_node(nullptr), m_prev(nullptr) {}
        Iterator(Node** buckets, uint32_t count, uint32_t index, Node* node, Node* prev)
            : m_buckets(buckets), m_count(count), m_index(index), m_node(node), m_prev(prev) {}
        K* key() const { return m_node != nullptr ? m_node->key : nullptr; }
        T* value() const { return m_node != nullptr ? m_node->value : nullptr; }
        bool atEnd() const { return m_node == nullptr; }
        Iterator& operator++() {
            if (m_node == nullptr) {
                return *this;
            }
            if (m_node->next != nullptr) {
                m_prev = m_node;
                m_node = m_node->next;
                return *this;
            }
            m_prev = nullptr;
            m_node = nullptr;
            for (++m_index; m_index < m_count; ++m_index) {
                if (m_buckets[m_index] != nullptr) {
                    m_node = m_buckets[m_index];
                    return *this;
                }
            }
            m_index = m_count;
            return *this;
        }
        uint32_t bucket() const { return m_index; }

      private:
        Node** m_buckets;
        uint32_t m_count;
        uint32_t m_index;
        Node* m_node;
        Node* m_prev;
    };

    explicit GTWHashTable(GTWAllocator* allocator = nullptr)
        : m_buckets(nullptr), m_count(0), m_allocator(allocator), m_owns(false), m_entries(0) {}
    // A copy would share the nodes.
    GTWHashTable(const GTWHashTable&) = delete;
    GTWHashTable& operator=(const GTWHashTable&) = delete;
    virtual ~GTWHashTable() { delEntries(); }

    uint32_t initialize(uint32_t buckets, bool owns) {
        delEntries();
        if (buckets == 0) {
            buckets = 1;
        }
        Node** array = static_cast<Node**>(
            GTWAllocator::allocate(m_allocator, static_cast<uint64_t>(buckets) * sizeof(Node*)));
        if (array == nullptr) {
            return GTW_STATUS_NO_MEMORY;
        }
        for (uint32_t i = 0; i < buckets; ++i) {
            array[i] = nullptr;
        }
        m_buckets = array;
        m_count = buckets;
        m_owns = owns;
        return 0;
    }

    // New entry at the head of the key's bucket; equal keys are not checked for.
    uint32_t insert(K* key, T* value) {
        if (m_count == 0) {
            return GTW_STATUS_NO_MEMORY;  // not initialized: there is no bucket array
        }
        uint32_t b = gtw_hash_bucket(key->hash(), m_count);
        Node* node = static_cast<Node*>(gtw_header_alloc(sizeof(Node), m_allocator));
        if (node == nullptr) {
            return GTW_STATUS_NO_MEMORY;
        }
        node->key = key;
        node->value = value;
        node->next = m_buckets[b];
        m_buckets[b] = node;
        ++m_entries;
        return 0;
    }

    Iterator find(const K& key) const {
        if (m_count == 0) {
            return Iterator();
        }
        uint32_t h = key.hash();
        uint32_t b = gtw_hash_bucket(h, m_count);
        Node* prev = nullptr;
        for (Node* n = m_buckets[b]; n != nullptr; prev = n, n = n->next) {
            // Keys that compare equal hash equal: a different kept hash rules a key out.
            if (n->key->hash() == h && key.compare(*n->key) == 0) {
                return Iterator(m_buckets, m_count, b, n, prev);
            }
        }
        return Iterator(m_buckets, m_count, m_count, nullptr, nullptr);
    }

    // The value of the first entry with an equal key, or null.
    T* findValue(const K& key) const { return find(key).value(); }

    void remove(const K& key) {
        if (m_count == 0) {
            return;
        }
        uint32_t h = key.hash();
        uint32_t b = gtw_hash_bucket(h, m_count);
        for (Node** link = &m_buckets[b]; *link != nullptr; link = &(*link)->next) {
            Node* n = *link;
            if (n->key->hash() == h && key.compare(*n->key) == 0) {
                *link = n->next;
                if (m_owns) {
                    gtw_delete_item(n->key);
                    gtw_delete_item(n->value);
                }
                gtw_header_free(n);
                --m_entries;
                return;
            }
        }
    }

    // Removes the entry of the key that holds this very value (not another under an equal key);
    // false when there is none.
    bool removeValue(const K& key, const T* value) {
        if (m_count == 0) {
            return false;
        }
        uint32_t h = key.hash();
        uint32_t b = gtw_hash_bucket(h, m_count);
        for (Node** link = &m_buckets[b]; *link != nullptr; link = &(*link)->next) {
            Node* n = *link;
            if (n->value == value && n->key->hash() == h && key.compare(*n->key) == 0) {
                *link = n->next;
                if (m_owns) {
                    gtw_delete_item(n->key);
                    gtw_delete_item(n->value);
                }
                gtw_header_free(n);
                --m_entries;
                return true;
            }
        }
        return false;
    }

    Iterator begin() const {
        for (uint32_t i = 0; i < m_count; ++i) {
            if (m_buckets[i] != nullptr) {
                return Iterator(m_buckets, m_count, i, m_buckets[i], nullptr);
            }
        }
        return Iterator(m_buckets, m_count, m_count, nullptr, nullptr);
    }

    uint32_t entries() const { return m_entries; }
    uint32_t buckets() const { return m_count; }
    void clear() { delEntries(); }

  private:
    void delEntries() {
        for (uint32_t i = 0; i < m_count; ++i) {
            Node* n = m_buckets[i];
            while (n != nullptr) {
                Node* next = n->next;
                if (m_owns) {
                    gtw_delete_item(n->key);
                    gtw_delete_item(n->value);
                }
                gtw_header_free(n);
                n = next;
            }
        }
        if (m_buckets != nullptr) {
            GTWAllocator::deallocate(m_allocator, m_buckets);
        }
        m_buckets = nullptr;
        m_count = 0;
        m_entries = 0;
    }

    Node** m_buckets;
    uint32_t m_count;
    GTWAllocator* m_allocator;
    bool m_owns;
    uint32_t m_entries;
};
