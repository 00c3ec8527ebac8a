// VRWList: the runtime's doubly linked list of heap items. A list that owns its items
// (the default) deletes an item when its node is removed and when the list is emptied or
// destroyed; items keep the order in which they were appended.
#pragma once

#include <cstdint>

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
    Node* head() const { return m_head; }
    uint32_t count() const { return m_count; }

  private:
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    bool m_owns;
    uint32_t m_count = 0;
};
