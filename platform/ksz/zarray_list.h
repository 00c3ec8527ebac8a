// The class library's array list of objects. A list made as owner deletes its elements when
// they are removed or the list is destroyed; copying an owning list clones every element (an
// element that cannot be cloned is left out of the copy), copying a non-owning one copies the
// pointers.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/ksz/ksz.h"

class ZArrayList_7_0_0 : public ZObject_7_0_0 {
  public:
    explicit ZArrayList_7_0_0(size_t capacity = 10, bool owner = true);
    ZArrayList_7_0_0(const ZArrayList_7_0_0& other);
    ZArrayList_7_0_0& operator=(const ZArrayList_7_0_0& other);
    ~ZArrayList_7_0_0() override;

    // Appends the element (the list takes it when it is the owner).
    void add(ZObject_7_0_0* element);
    ZObject_7_0_0* get(size_t index) const {
        return index < m_items.size() ? m_items[index] : nullptr;
    }
    size_t size() const { return m_items.size(); }
    bool isEmpty() const { return m_items.empty(); }
    bool isOwner() const { return m_owner; }
    // Removes the element at index (deleting it when the list is the owner); nothing when the
    // index is past the end.
    void remove(size_t index);
    // Removes every element (deleting them when the list is the owner).
    void removeAll();

  private:
    void copyFrom(const ZArrayList_7_0_0& other);

    std::vector<ZObject_7_0_0*> m_items;
    bool m_owner;
};
using ZArrayList = ZArrayList_7_0_0;

// A forward iterator over an array list; the list must outlive it and not change under it.
class ZListIterator_7_0_0 {
  public:
    explicit ZListIterator_7_0_0(const ZArrayList_7_0_0& list) : m_list(&list) {}
    bool hasNext() const { return m_index < m_list->size(); }
    ZObject_7_0_0* next() { return m_list->get(m_index++); }
    void reset() { m_index = 0; }

  private:
    const ZArrayList_7_0_0* m_list;
    size_t m_index = 0;
};
using ZListIterator = ZListIterator_7_0_0;
