// The class library's hash maps of objects. Both hash with the objects' hash() and take two
// objects as equal when compare() answers 0. ZHashMap holds objects that are their own keys;
// ZHashKeyMap holds values under key objects. A map made as owner deletes what it holds (the
// objects, or both keys and values) when they are removed, replaced or the map is destroyed;
// a non-owning map only keeps the pointers. Maps grow when they hold twice as many objects as
// buckets. Not locked: a map filled once and only read afterwards may be read by many threads.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/ksz/ksz.h"

class ZHashMap_7_0_0 : public ZObject_7_0_0 {
  public:
    explicit ZHashMap_7_0_0(size_t buckets = 101, bool owner = true);
    ZHashMap_7_0_0(const ZHashMap_7_0_0&) = delete;
    ZHashMap_7_0_0& operator=(const ZHashMap_7_0_0&) = delete;
    ~ZHashMap_7_0_0() override;

    // Adds the object unless an equal one is held; true when it was added. An object that is
    // not added stays the caller's.
    bool add(ZObject_7_0_0* object);
    // The held object equal to the key, or null.
    ZObject_7_0_0* get(const ZObject_7_0_0& key) const;
    bool contains(const ZObject_7_0_0& key) const { return get(key) != nullptr; }
    // Removes the object equal to the key (deleting it when the map is the owner); true when
    // one was held.
    bool remove(const ZObject_7_0_0& key);
    void removeAll();
    size_t size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    bool isOwner() const { return m_owner; }

  private:
    std::vector<std::vector<ZObject_7_0_0*>> m_buckets;
    size_t m_count = 0;
    bool m_owner;
};
using ZHashMap = ZHashMap_7_0_0;

class ZHashKeyMap_7_0_0 : public ZObject_7_0_0 {
  public:
    explicit ZHashKeyMap_7_0_0(size_t capacity = 101, bool owner = true);
    ZHashKeyMap_7_0_0(const ZHashKeyMap_7_0_0&) = delete;
    ZHashKeyMap_7_0_0& operator=(const ZHashKeyMap_7_0_0&) = delete;
    ~ZHashKeyMap_7_0_0() override;

    // Puts the value under the key. When an equal key is held, its value is replaced and the
    // held key kept (an owning map deletes the old value and the new key).
    void put(ZObject_7_0_0* key, ZObject_7_0_0* value);
    // The value under the key, or null.
    ZObject_7_0_0* get(const ZObject_7_0_0& key) const;
    bool containsKey(const ZObject_7_0_0& key) const;
    // Removes the pair (deleting both when the map is the owner); true when one was held.
    bool remove(const ZObject_7_0_0& key);
    void removeAll();
    size_t size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    bool isOwner() const { return m_owner; }

  private:
    using Pair = std::pair<ZObject_7_0_0*, ZObject_7_0_0*>;
    const Pair* find(const ZObject_7_0_0& key) const;
    void grow();

    std::vector<std::vector<Pair>> m_buckets;
    size_t m_count = 0;
    bool m_owner;
};
using ZHashKeyMap = ZHashKeyMap_7_0_0;
