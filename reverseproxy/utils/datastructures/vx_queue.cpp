/*
 * Links entries into a doubly linked list, adding at the back and taking from the front; both end
 * pointers are null exactly when it is empty.
 */
#include "reverseproxy/utils/datastructures/vx_queue.h"

VXQueue::~VXQueue() {
    clear();
}

void VXQueue::queue(Entry* entry) {
    entry->m_next = nullptr;
    entry->m_prev = m_back;
    if (m_back != nullptr) {
        m_back->m_next = entry;
    } else {
        m_front = entry;
    }
    m_back = entry;
    ++m_count;
}

VXQueue::Entry* VXQueue::dequeue() {
    Entry* taken = m_front;
    if (taken == nullptr) {
        return nullptr;
    }
    m_front = taken->m_next;
    --m_count;
    // The caller now owns the entry, which keeps no link into the queue.
    taken->m_next = nullptr;
    taken->m_prev = nullptr;
    if (m_front == nullptr) {
        m_back = nullptr;
    }
    return taken;
}

void VXQueue::clear() {
    Entry* e = m_front;
    while (e != nullptr) {
        Entry* next = e->m_next;
        delete e;
        e = next;
    }
    m_front = nullptr;
    m_back = nullptr;
    m_count = 0;
}
