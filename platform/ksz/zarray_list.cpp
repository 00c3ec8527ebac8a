/*
 * Keeps raw object pointers in a vector and lets m_owner decide whether they are deleted and
 * cloned or merely dropped and shared.
 */
#include "platform/ksz/zarray_list.h"

ZArrayList_7_0_0::ZArrayList_7_0_0(size_t capacity, bool owner) : m_owner(owner) {
    m_items.reserve(capacity);
}

ZArrayList_7_0_0::ZArrayList_7_0_0(const ZArrayList_7_0_0& other)
    : ZObject_7_0_0(other), m_owner(other.m_owner) {
    copyFrom(other);
}

ZArrayList_7_0_0& ZArrayList_7_0_0::operator=(const ZArrayList_7_0_0& other) {
    if (this != &other) {
        // removeAll must run under the old m_owner, since that says whether the present elements
        // are ours to delete; copyFrom then needs the new one.
        removeAll();
        m_owner = other.m_owner;
        copyFrom(other);
    }
    return *this;
}

ZArrayList_7_0_0::~ZArrayList_7_0_0() {
    removeAll();
}

void ZArrayList_7_0_0::add(ZObject_7_0_0* element) {
    m_items.push_back(element);
}

void ZArrayList_7_0_0::remove(size_t index) {
    if (index >= m_items.size()) {
        return;
    }
    ZObject_7_0_0* element = m_items[index];
    m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(index));
    if (m_owner) {
        delete element;
    }
}

void ZArrayList_7_0_0::removeAll() {
    if (m_owner) {
        for (ZObject_7_0_0* item : m_items) {
            delete item;
        }
    }
    m_items.clear();
}

// Expects an empty list with m_owner already set. Null elements stay as nulls, but uncloneable
// ones are skipped, so later indexes can shift.
void ZArrayList_7_0_0::copyFrom(const ZArrayList_7_0_0& other) {
    m_items.reserve(other.m_items.capacity());
    for (ZObject_7_0_0* item : other.m_items) {
        ZObject_7_0_0* copy = m_owner && item != nullptr ? item->clone() : item;
        if (copy != nullptr || item == nullptr) {
            m_items.push_back(copy);
        }
    }
}
