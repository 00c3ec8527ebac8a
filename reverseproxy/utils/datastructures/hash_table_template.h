// hashTable<K, V>: the reverse proxy's chained hash table from a key (held by value in its node)
// to a pointer to a value. The bucket count is fixed at construction; there is no rehashing. A
// table that owns its values deletes a value when it is replaced or removed and when the table
// is cleared or destroyed. For tables reused once per request, `recycle` empties the table but
// keeps its nodes, with their key storage and owned values, for `getOrMake` to hand out again,
// so a reused table stops allocating. A table belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/ksz/ksz.h"

// Hash and equality of a key class; the default asks the class itself.
template <class K>
struct hashTableKey {
    static uint32_t hash(const K& key) { return static_cast<uint32_t>(key.hash()); }
    static bool equal(const K& a, const K& b) { return a == b; }
};

template <>
struct hashTableKey<ZUTF8String> {
    static uint32_t hash(const ZUTF8String& key) { return ksz_text_hash(key.c_str(), key.length()); }
    static bool equal(const ZUTF8String& a, const ZUTF8String& b) {
        return a.length() == b.length() && std::memcmp(a.c_str(), b.c_str(), a.length()) == 0;
    }
};

template <class K, class V>
class hashTable {
  public:
    struct Node {
        uint32_t hash;
        K key;
        V* value;
        Node* next;
    };

    hashTable(uint32_t buckets, bool ownsValues)
        : m_owns(ownsValues), m_buckets(buckets == 0 ? 1 : buckets), m_table(new Node*[m_buckets]()) {}
    hashTable(const hashTable&) = delete;
    hashTable& operator=(const hashTable&) = delete;
    ~hashTable() {
        clear(m_owns);
        for (Node* n = m_spare; n != nullptr;) {
            Node* next = n->next;
            if (m_owns) {
                delete n->value;
            }
            delete n;
            n = next;
        }
        delete[] m_table;
    }

    // Replaces the value of an equal key (deleting the old one when owned) or adds a node at the
    // head of the key's chain. False when no node could be made (the value stays the caller's).
    bool put(const K& key, V* value) {
        uint32_t h = hashTableKey<K>::hash(key);
        if (Node* n = find(key, h)) {
            if (m_owns && n->value != value) {
                delete n->value;
            }
            n->value = value;
            return true;
        }
        Node* n = takeNode(h, [&key](K& k) { k = key; });
        if (n == nullptr) {
            return false;
        }
        if (m_owns) {
            delete n->value;
        }
        n->value = value;
        return true;
    }

    V* get(const K& key) const {
        Node* n = find(key, hashTableKey<K>::hash(key));
        return n != nullptr ? n->value : nullptr;
    }

    // The key's value; when absent, a new entry whose value is a kept value of a recycled node
    // or a new V. *made tells the caller to reset the value. Only for tables that own values.
    V* getOrMake(const K& key, bool* made) {
        return getOrMakeHashed(hashTableKey<K>::hash(key), same(key), [&key](K& k) { k = key; }, made);
    }

    // get, getOrMake and remove for a key that the caller hashes and compares itself (a key in
    // another form than K, such as a name still to be folded): h is the key's hash, is(k) tells
    // whether a stored key k is the caller's key, and write(k) stores it into a node's key.
    template <class Is>
    V* getHashed(uint32_t h, Is is) const {
        Node* n = findHashed(h, is);
        return n != nullptr ? n->value : nullptr;
    }

    template <class Is, class Write>
    V* getOrMakeHashed(uint32_t h, Is is, Write write, bool* made) {
        if (Node* n = findHashed(h, is)) {
            *made = false;
            return n->value;
        }
        *made = true;
        Node* n = takeNode(h, write);
        if (n == nullptr) {
            return nullptr;
        }
        if (n->value == nullptr) {
            n->value = new (std::nothrow) V();
            if (n->value == nullptr) {
                unlinkHead(n);
                return nullptr;
            }
        }
        return n->value;
    }

    template <class Is>
    void removeHashed(uint32_t h, Is is) {
        for (Node** link = &m_table[bucketOf(h)]; *link != nullptr; link = &(*link)->next) {
            Node* n = *link;
            if (n->hash == h && is(n->key)) {
                *link = n->next;
                if (m_owns) {
                    delete n->value;
                }
                delete n;
                --m_count;
                return;
            }
        }
    }

    void remove(const K& key) { removeHashed(hashTableKey<K>::hash(key), same(key)); }
    // Frees every node, deleting each value when deleteValues; the buckets stay.
    void clear(bool deleteValues) {
        for (uint32_t b = 0; b < m_buckets; ++b) {
            for (Node* n = m_table[b]; n != nullptr;) {
                Node* next = n->next;
                if (deleteValues) {
                    delete n->value;
                }
                delete n;
                n = next;
            }
            m_table[b] = nullptr;
        }
        m_count = 0;
    }

    // Empties the table and keeps its nodes (and, when owned, their values) for reuse.
    void recycle() {
        if (m_count == 0) {
            return;
        }
        for (uint32_t b = 0; b < m_buckets; ++b) {
            for (Node* n = m_table[b]; n != nullptr;) {
                Node* next = n->next;
                if (!m_owns) {
                    n->value = nullptr;
                }
                n->next = m_spare;
                m_spare = n;
                n = next;
            }
            m_table[b] = nullptr;
        }
        m_count = 0;
    }

    uint32_t size() const { return m_count; }
    uint32_t bucketCount() const { return m_buckets; }
    // The first node of a bucket's chain (iteration: buckets in ascending order, each chain
    // from the entry put last).
    Node* bucket(uint32_t b) const { return b < m_buckets ? m_table[b] : nullptr; }
    bool ownsValues() const { return m_owns; }

  private:
    // h % m_buckets, without a division when the count is a power of two.
    uint32_t bucketOf(uint32_t h) const { return m_mask != 0 ? h & m_mask : h % m_buckets; }

    static auto same(const K& key) {
        return [&key](const K& k) { return hashTableKey<K>::equal(k, key); };
    }

    Node* find(const K& key, uint32_t h) const { return findHashed(h, same(key)); }

    template <class Is>
    Node* findHashed(uint32_t h, Is is) const {
        for (Node* n = m_table[bucketOf(h)]; n != nullptr; n = n->next) {
            if (n->hash == h && is(n->key)) {
                return n;
            }
        }
        return nullptr;
    }

    // A node for the key at the head of its chain: a recycled one (key written in place, value
    // kept) or a new one with a null value.
    template <class Write>
    Node* takeNode(uint32_t h, Write write) {
        Node* n = m_spare;
        if (n != nullptr) {
            m_spare = n->next;
        } else {
            n = new (std::nothrow) Node{h, K(), nullptr, nullptr};
            if (n == nullptr) {
                return nullptr;
            }
        }
        write(n->key);
        n->hash = h;
        Node*& head = m_table[bucketOf(h)];
        n->next = head;
        head = n;
        ++m_count;
        return n;
    }

    void unlinkHead(Node* n) {
        m_table[bucketOf(n->hash)] = n->next;
        n->next = m_spare;
        m_spare = n;
        --m_count;
    }

    bool m_owns;
    uint32_t m_buckets;
    uint32_t m_mask = (m_buckets & (m_buckets - 1)) == 0 ? m_buckets - 1 : 0;
    uint32_t m_count = 0;
    Node** m_table;
    Node* m_spare = nullptr;
};
