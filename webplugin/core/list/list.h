// Doubly linked lists of item pointers. A list either owns its items (deletes them when it is
// emptied or destroyed) or only refers to them. Every node is taken from the list's allocator
// and remembers it in its header word.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "webplugin/core/buffers/string.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/memory/allocator.h"

// Deletes an owned container item by its kind. Allocator-aware items (strings, references,
// lists) go back through their header word by their class operator delete; every other item
// was made with the ordinary new.
template <class T>
inline void gtw_delete_item(T* item) {
    delete item;
}

template <class T>
class GTWList {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    struct Node {
        Node* next;
        Node* previous;
        T* item;
    };

    class Iterator {
      public:
        Iterator() : m_list(nullptr), m_node(nullptr), m_index(0) {}
        Iterator(GTWList* list, Node* node, int32_t index)
            : m_list(list), m_node(node), m_index(index) {}
        T* operator*() const { return m_node != nullptr ? m_node->item : nullptr; }
        T* item() const { return **this; }
        Iterator& operator++() {
            if (m_node != nullptr) {
                m_node = m_node->next;
                ++m_index;
            }
            return *this;
        }
        bool operator==(const Iterator& o) const { return m_node == o.m_node; }
        bool operator!=(const Iterator& o) const { return m_node != o.m_node; }
        bool atEnd() const { return m_node == nullptr; }
        int32_t index() const { return m_index; }

      private:
        friend class GTWList;
        GTWList* m_list;
        Node* m_node;
        int32_t m_index;
    };

    class ConstIterator {
      public:
        ConstIterator(const GTWList* list, const Node* node, int32_t index)
            : m_list(list), m_node(node), m_index(index) {}
        const T* operator*() const { return m_node != nullptr ? m_node->item : nullptr; }
        ConstIterator& operator++() {
            if (m_node != nullptr) {
                m_node = m_node->next;
                ++m_index;
            }
            return *this;
        }
        bool operator!=(const ConstIterator& o) const { return m_node != o.m_node; }
        bool atEnd() const { return m_node == nullptr; }
        int32_t index() const { return m_index; }

      private:
        const GTWList* m_list;
        const Node* m_node;
        int32_t m_index;
    };

    explicit GTWList(bool owns = true, GTWAllocator* allocator = nullptr)
        : m_tail(nullptr), m_head(nullptr), m_owns(owns), m_entries(0), m_allocator(allocator) {}
    // Lists are never copied: a copy would share the nodes.
    GTWList(const GTWList&) = delete;
    GTWList& operator=(const GTWList&) = delete;
    virtual ~GTWList() { delEntries(); }

    void setAllocator(GTWAllocator* allocator) {
        if (m_entries != 0) {
            gtw_assert_fail(__FILE__, __LINE__, "m_entries == 0");
        }
        m_allocator = allocator;
    }
    GTWAllocator* getAllocator() const { return m_allocator; }
    uint32_t entries() const { return m_entries; }
    bool owns() const { return m_owns; }

    uint32_t append(T* item) { return linkBeside<true>(m_tail, item); }
    uint32_t prepend(T* item) { return linkBeside<false>(m_head, item); }

    // New node after the iterator's node; at the end iterator the item is appended.
    uint32_t insert(const Iterator& at, T* item) {
        return at.m_node == nullptr ? append(item) : linkBeside<true>(at.m_node, item);
    }

    // New node before the iterator's node; at the end iterator the item is appended.
    uint32_t insertBefore(const Iterator& at, T* item) {
        return at.m_node == nullptr ? append(item) : linkBeside<false>(at.m_node, item);
    }

    // Unlinks the iterator's node and moves the iterator to the next; the item is returned,
    // not deleted.
    T* remove(Iterator& at) {
        Node* n = at.m_node;
        if (n == nullptr) {
            return nullptr;
        }
        at.m_node = n->next;
        return unlink(n);
    }

    T* getAt(int32_t index) const {
        if (index < 0 || static_cast<uint32_t>(index) >= m_entries) {
            return nullptr;
        }
        Node* n = m_head;
        for (int32_t i = 0; i < index; ++i) {
            n = n->next;
        }
        return n->item;
    }

    Iterator begin() { return Iterator(this, m_head, 0); }
    Iterator end() { return Iterator(this, nullptr, static_cast<int32_t>(m_entries)); }
    ConstIterator begin() const { return ConstIterator(this, m_head, 0); }
    ConstIterator end() const {
        return ConstIterator(this, nullptr, static_cast<int32_t>(m_entries));
    }

    void clear() { delEntries(); }

  protected:
    Node* headNode() const { return m_head; }

  private:
    // Links a new node for the item beside n: after it when After, else before it. A null n
    // only stands for the end node of an empty list; the node is then the whole list.
    template <bool After>
    uint32_t linkBeside(Node* n, T* item) {
        constexpr Node* Node::*ahead = After ? &Node::next : &Node::previous;
        constexpr Node* Node::*behind = After ? &Node::previous : &Node::next;
        Node* node = newNode(item);
        if (node == nullptr) {
            return GTW_STATUS_NO_MEMORY;
        }
        if (n == nullptr) {
            m_head = m_tail = node;
        } else {
            node->*ahead = n->*ahead;
            if (n->*ahead != nullptr) {
                (n->*ahead)->*behind = node;
            } else {
                (After ? m_tail : m_head) = node;
            }
            node->*behind = n;
            n->*ahead = node;
        }
        ++m_entries;
        return 0;
    }

    Node* newNode(T* item) {
        Node* node = static_cast<Node*>(gtw_header_alloc(sizeof(Node), m_allocator));
        if (node == nullptr) {
            return nullptr;
        }
        node->next = nullptr;
        node->previous = nullptr;
        node->item = item;
        return node;
    }

    T* unlink(Node* n) {
        if (n->previous != nullptr) {
            n->previous->next = n->next;
        } else {
            m_head = n->next;
        }
        if (n->next != nullptr) {
            n->next->previous = n->previous;
        } else {
            m_tail = n->previous;
        }
        T* item = n->item;
        gtw_header_free(n);
        --m_entries;
        return item;
    }

    void delEntries() {
        while (m_head != nullptr) {
            T* item = unlink(m_head);
            if (m_owns && item != nullptr) {
                gtw_delete_item(item);
            }
        }
        m_entries = 0;
        m_tail = nullptr;
    }

    Node* m_tail;
    Node* m_head;
    bool m_owns;
    uint32_t m_entries;
    GTWAllocator* m_allocator;
};

// A list searched by a key class: key.compare(item) returns 0 when the item matches.
template <class T, class Key>
class GTWSearchableList : public GTWList<T> {
  public:
    using typename GTWList<T>::Iterator;
    explicit GTWSearchableList(bool owns = true, GTWAllocator* allocator = nullptr)
        : GTWList<T>(owns, allocator) {}

    Iterator find(const Key& key) { return find(key, this->begin()); }
    Iterator find(const Key& key, Iterator from) {
        for (; !from.atEnd(); ++from) {
            if (key.compare(*(*from)) == 0) {
                return from;
            }
        }
        return from;
    }
    uint32_t count(const Key& key) {
        uint32_t n = 0;
        for (Iterator it = this->begin(); !it.atEnd(); ++it) {
            if (key.compare(*(*it)) == 0) {
                ++n;
            }
        }
        return n;
    }
};

// A list that refuses items equal to one it holds (T compares with T).
template <class T>
class GTWSet : public GTWSearchableList<T, T> {
  public:
    explicit GTWSet(bool owns = true, bool ownsOffered = true, GTWAllocator* allocator = nullptr)
        : GTWSearchableList<T, T>(owns, allocator), m_ownsOffered(ownsOffered) {}

    // Appends the item unless an equal one is present; an offered duplicate is deleted when
    // the set owns offered items. 0, or 0x35F0200C when no node can be had.
    uint32_t insert(T* item) {
        if (!this->find(*item).atEnd()) {
            if (m_ownsOffered) {
                gtw_delete_item(item);
            }
            return 0;
        }
        return this->append(item);
    }

  private:
    bool m_ownsOffered;
};

// A searchable list whose users keep it in key order.
template <class T, class Key>
class GTWOrderedList : public GTWSearchableList<T, Key> {
  public:
    explicit GTWOrderedList(bool owns = true, GTWAllocator* allocator = nullptr)
        : GTWSearchableList<T, Key>(owns, allocator) {}
};
