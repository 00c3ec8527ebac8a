/*
 * Both maps are arrays of buckets, chosen by hash() modulo the bucket count and searched with
 * compare(). Additions look for an equal key first, then grow the array if needed, and only then
 * pick the bucket. Because rehash calls hash() again on held objects, a key's hash and order must
 * not change while a map holds it.
 */
#include "platform/ksz/zhash_map.h"

namespace {

size_t bucket_of(const ZObject_7_0_0& o, size_t buckets) { return o.hash() % buckets; }

template <typename Bucket, typename KeyOf>
void rehash(std::vector<Bucket>& buckets, KeyOf key_of) {
    // Doubling plus one gives 2, 5, 11, 23, 47 buckets. Only pointers move, so held objects keep
    // their addresses and the count stays right.
    std::vector<Bucket> bigger(buckets.size() * 2 + 1);
    for (auto& b : buckets) {
        for (auto& item : b) {
            bigger[bucket_of(*key_of(item), bigger.size())].push_back(item);
        }
    }
    buckets.swap(bigger);
}

}  // namespace

// At least one bucket, as bucket_of divides by the count.
ZHashMap_7_0_0::ZHashMap_7_0_0(size_t buckets, bool owner)
    : m_buckets(buckets > 0 ? buckets : 1), m_owner(owner) {}

ZHashMap_7_0_0::~ZHashMap_7_0_0() { removeAll(); }

bool ZHashMap_7_0_0::add(ZObject_7_0_0* object) {
    if (object == nullptr || get(*object) != nullptr) {
        return false;
    }
    // With 2 buckets, the fifth object finds m_count at 4 and triggers the growth to 5. The bucket
    // is picked afterwards, since its index depends on the new size.
    if (m_count >= m_buckets.size() * 2) {
        rehash(m_buckets, [](ZObject_7_0_0* o) { return o; });
    }
    m_buckets[bucket_of(*object, m_buckets.size())].push_back(object);
    ++m_count;
    return true;
}

ZObject_7_0_0* ZHashMap_7_0_0::get(const ZObject_7_0_0& key) const {
    for (ZObject_7_0_0* o : m_buckets[bucket_of(key, m_buckets.size())]) {
        if (o->compare(key) == 0) {
            return o;
        }
    }
    return nullptr;
}

bool ZHashMap_7_0_0::remove(const ZObject_7_0_0& key) {
    auto& b = m_buckets[bucket_of(key, m_buckets.size())];
    for (auto it = b.begin(); it != b.end(); ++it) {
        if ((*it)->compare(key) == 0) {
            // Taken out before erase invalidates the iterator. The key is not read after the
            // delete, so it may be the held object itself.
            ZObject_7_0_0* o = *it;
            b.erase(it);
            --m_count;
            if (m_owner) {
                delete o;
            }
            return true;
        }
    }
    return false;
}

void ZHashMap_7_0_0::removeAll() {
    for (auto& b : m_buckets) {
        if (m_owner) {
            for (ZObject_7_0_0* o : b) {
                delete o;
            }
        }
        b.clear();
    }
    m_count = 0;
}

ZHashKeyMap_7_0_0::ZHashKeyMap_7_0_0(size_t capacity, bool owner)
    : m_buckets(capacity > 0 ? capacity : 1), m_owner(owner) {}

ZHashKeyMap_7_0_0::~ZHashKeyMap_7_0_0() { removeAll(); }

const ZHashKeyMap_7_0_0::Pair* ZHashKeyMap_7_0_0::find(const ZObject_7_0_0& key) const {
    for (const Pair& p : m_buckets[bucket_of(key, m_buckets.size())]) {
        if (p.first->compare(key) == 0) {
            return &p;
        }
    }
    return nullptr;
}

void ZHashKeyMap_7_0_0::put(ZObject_7_0_0* key, ZObject_7_0_0* value) {
    // A null key is ignored and the value is not taken over.
    if (key == nullptr) {
        return;
    }
    if (auto* held = const_cast<Pair*>(find(*key))) {
        if (m_owner) {
            // Putting the value that is already held must not delete it, as it is stored again
            // below.
            if (held->second != value) {
                delete held->second;
            }
            delete key;
        }
        held->second = value;
        return;
    }
    if (m_count >= m_buckets.size() * 2) {
        rehash(m_buckets, [](const Pair& p) { return p.first; });
    }
    m_buckets[bucket_of(*key, m_buckets.size())].emplace_back(key, value);
    ++m_count;
}

// Null means either no such key or a null value; containsKey tells the two apart.
ZObject_7_0_0* ZHashKeyMap_7_0_0::get(const ZObject_7_0_0& key) const {
    const Pair* p = find(key);
    return p != nullptr ? p->second : nullptr;
}

bool ZHashKeyMap_7_0_0::containsKey(const ZObject_7_0_0& key) const { return find(key) != nullptr; }

bool ZHashKeyMap_7_0_0::remove(const ZObject_7_0_0& key) {
    auto& b = m_buckets[bucket_of(key, m_buckets.size())];
    for (auto it = b.begin(); it != b.end(); ++it) {
        if (it->first->compare(key) == 0) {
            Pair p = *it;
            b.erase(it);
            --m_count;
            if (m_owner) {
                delete p.first;
                delete p.second;
            }
            return true;
        }
    }
    return false;
}

// The bucket array keeps its grown size, so the map can be filled again without rehashing up to
// that size.
void ZHashKeyMap_7_0_0::removeAll() {
    for (auto& b : m_buckets) {
        if (m_owner) {
            for (Pair& p : b) {
                delete p.first;
                delete p.second;
            }
        }
        b.clear();
    }
    m_count = 0;
}
