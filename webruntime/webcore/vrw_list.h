// VRWList: the doubly linked list of heap items shared by the runtime and the reverse proxy. A
// list that owns its items (the default) deletes an item when its node is removed and when the
// list is emptied or destroyed; items keep the order in which they were appended, and position
// 0 is the oldest item.
#pragma once

#include <cstdint>
#include <new>

template <class T>
class VRWList {
  public:
    struct Node {
        T* item;
        Node* prev;
        Node* next;
    };

    explicit VRWList(bool ownsItems = true) : m_owns(ownsItems) {}
    VRWList(const VRWList&) = delete;
    VRWList& operator=(const VRWList&) = delete;
    virtual ~VRWList() { empty(); }

    void append(T* item) {
        Node* n = new Node{item, m_tail, nullptr};
        (m_tail != nullptr ? m_tail->next : m_head) = n;
        m_tail = n;
        ++m_count;
    }
    // Unlinks the node and returns the next one; the item is deleted when the list owns it.
    Node* remove(Node* n) {
        Node* next = n->next;
        (n->prev != nullptr ? n->prev->next : m_head) = n->next;
        (n->next != nullptr ? n->next->prev : m_tail) = n->prev;
        if (m_owns) {
            delete n->item;
        }
        delete n;
        --m_count;
        return next;
    }
    void empty() {
        for (Node* n = m_head; n != nullptr;) {
            n = remove(n);
        }
    }
    // Appends the item as the newest; 0, or 0x38cf0096 when no node could be made (the item
    // then stays the caller's).
    uint32_t insert(T* item) {
        Node* n = new (std::nothrow) Node{item, m_tail, nullptr};
        if (n == nullptr) {
            return 0x38cf0096;
        }
        (m_tail != nullptr ? m_tail->next : m_head) = n;
        m_tail = n;
        ++m_count;
        return 0;
    }
    void clear() { empty(); }
    // The item at a position counted from the oldest, or null outside 0 .. count - 1.
    T* get(int64_t position) const {
        if (position < 0 || position >= static_cast<int64_t>(m_count)) {
            return nullptr;
        }
        Node* n = m_head;
        for (int64_t i = 0; i < position; ++i) {
            n = n->next;
        }
        return n->item;
    }
    Node* head() const { return m_head; }
    uint32_t count() const { return m_count; }

  private:
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    bool m_owns;
    uint32_t m_count = 0;
};
