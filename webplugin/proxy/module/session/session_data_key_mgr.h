// The session-data key registry of one virtual host: hands out the small key numbers under
// which sessions keep their typed data, and remembers the creator of each kind so that data
// received from the session store can be rebuilt. The module manager owns one registry; names
// registered must live as long as it (static names or names owned by their creator). Creators
// belong to whoever registered them.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/hashtable.h"
#include "serviceability/base/gtw_thread.h"

class GTWAllocator;
class GTWSessionData;

class GTWSessionDataCreator {
  public:
    GTWSessionDataCreator(const GTWStringRef& type, const GTWStringRef& instance);
    virtual ~GTWSessionDataCreator() = default;
    GTWSessionDataCreator(const GTWSessionDataCreator&) = delete;
    GTWSessionDataCreator& operator=(const GTWSessionDataCreator&) = delete;
    // slot 0: a new object of the kind, or null when out of memory.
    virtual GTWSessionData* create() const = 0;
    const GTWStringRef& type() const { return m_typeRef; }
    const GTWStringRef& instance() const { return m_instanceRef; }

  private:
    GTWString m_type;
    GTWString m_instance;
    GTWStringRef m_typeRef;
    GTWStringRef m_instanceRef;
};

class GTWSessionDataKeyManager {
  public:
    class GTWSessionDataKeyName {
      public:
        GTW_ALLOCATOR_AWARE_OPERATORS
        GTWSessionDataKeyName(const GTWStringRef& type, const GTWStringRef& instance)
            : m_type(type), m_instance(instance) {}
        uint32_t hash() const { return m_type.hash() ^ m_instance.hash(); }
        int compare(const GTWSessionDataKeyName& other) const {
            int r = m_type.compare(other.m_type);
            return r != 0 ? r : m_instance.compare(other.m_instance);
        }

      private:
        GTWStringRef m_type;
        GTWStringRef m_instance;
    };
    struct GTWSessionDataKey {
        GTW_ALLOCATOR_AWARE_OPERATORS
        int key;
        const GTWSessionDataCreator* creator;
    };

    GTWSessionDataKeyManager() = default;
    // slot 0
    virtual ~GTWSessionDataKeyManager();
    GTWSessionDataKeyManager(const GTWSessionDataKeyManager&) = delete;
    GTWSessionDataKeyManager& operator=(const GTWSessionDataKeyManager&) = delete;

    int initialize(GTWAllocator* allocator);
    int shutdown();
    // The pair's number (a new one when unknown); 0x35F02035 when the pair is known with
    // another creator (the number is still handed out).
    int createKey(const GTWStringRef& type, const GTWStringRef& instance, int* key,
                  const GTWSessionDataCreator* creator);
    // Enters the pair under a fixed number not yet handed out.
    int registerKey(const GTWStringRef& type, const GTWStringRef& instance, int key,
                    const GTWSessionDataCreator* creator);
    // A new object of the pair's kind (null for a kind registered without a creator).
    int createSessionData(const GTWStringRef& type, const GTWStringRef& instance,
                          GTWSessionData** data, int* key) const;
    // The number of key numbers in use.
    int nextKey() const;

  private:
    // Enters a new pair; the caller holds the write lock.
    int enter(const GTWStringRef& type, const GTWStringRef& instance, int key,
              const GTWSessionDataCreator* creator);

    bool m_initialized = false;
    mutable gtwthread_rwlock_t m_lock;
    int m_nextKey = 0;
    GTWHashTable<GTWSessionDataKeyName, GTWSessionDataKey> m_table;
};
