// Named-value sets of session data: the exchange form between session data objects and the
// session store. Every value is text under a (name, qualifier) pair and carries a replication
// priority; booleans, numbers and byte strings are turned into text with the runtime's value
// formats on the way in and parsed on the way out. A set owns its keys and values; it lives for
// one exchange on the allocator it was made with.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/hashtable.h"

class GTWSessionDataStrings {
  public:
    GTW_ALLOCATOR_AWARE_OPERATORS

    // 0 not replicated; 1 and 2 change policy 0; 3 change policy 1; 4 change policy 2.
    using Priority = int32_t;

    class Key {
      public:
        GTW_ALLOCATOR_AWARE_OPERATORS
        Key(GTWAllocator* allocator) : m_name(allocator), m_qualifier(allocator) {}
        // Owns private terminated copies of both texts; false when out of memory.
        bool assign(const GTWStringRef& name, const GTWStringRef& qualifier);
        // Refers to both texts without copying (look-ups).
        void refer(const GTWStringRef& name, const GTWStringRef& qualifier);
        uint32_t hash() const { return m_name.hash() ^ m_qualifier.hash(); }
        int compare(const Key& other) const;
        const GTWStringRef& name() const { return m_name; }
        const GTWStringRef& qualifier() const { return m_qualifier; }

      private:
        GTWStringRef m_name;
        GTWStringRef m_qualifier;
    };

    class Data {
      public:
        GTW_ALLOCATOR_AWARE_OPERATORS
        Data(GTWAllocator* allocator, Priority priority) : m_value(allocator), m_priority(priority) {}
        // A secret value is wiped before its memory goes back.
        ~Data();
        Data(const Data&) = delete;
        Data& operator=(const Data&) = delete;
        GTWString& value() { return m_value; }
        const GTWString& value() const { return m_value; }
        Priority priority() const { return m_priority; }
        // A password or other secret: a store that keeps the set elsewhere seals it, and the
        // set's trace forms leave it out.
        bool secret() const { return m_secret; }
        void setSecret(bool secret) { m_secret = secret; }

      private:
        GTWString m_value;
        Priority m_priority;
        bool m_secret = false;
    };

    using Table = GTWHashTable<Key, Data>;

    explicit GTWSessionDataStrings(GTWAllocator* allocator = nullptr);
    ~GTWSessionDataStrings() = default;
    GTWSessionDataStrings(const GTWSessionDataStrings&) = delete;
    GTWSessionDataStrings& operator=(const GTWSessionDataStrings&) = delete;

    // The set refers to the qualifier text (the caller keeps it alive while it adds).
    void setDefaults(const GTWStringRef& qualifier, Priority priority);

    // A null qualifier means the default one; a priority of 0 the default priority.
    int addBool(const GTWStringRef& name, bool value, const GTWStringRef* qualifier = nullptr,
                Priority priority = 0);
    int addNumber(const GTWStringRef& name, unsigned long value,
                  const GTWStringRef* qualifier = nullptr, Priority priority = 0);
    int addNumber(const GTWStringRef& name, unsigned int value,
                  const GTWStringRef* qualifier = nullptr, Priority priority = 0);
    int addNumber(const GTWStringRef& name, unsigned short value,
                  const GTWStringRef* qualifier = nullptr, Priority priority = 0);
    int addNumber(const GTWStringRef& name, long value, const GTWStringRef* qualifier = nullptr,
                  Priority priority = 0);
    int addNumber(const GTWStringRef& name, int value, const GTWStringRef* qualifier = nullptr,
                  Priority priority = 0);
    int addNumber(const GTWStringRef& name, short value, const GTWStringRef* qualifier = nullptr,
                  Priority priority = 0);
    int addBase64String(const GTWStringRef& name, const GTWBuffer& value,
                        const GTWStringRef* qualifier = nullptr, Priority priority = 0,
                        bool secret = false);
    // secret marks the entry as a password or other secret (Data::secret).
    int addString(const GTWStringRef& name, const GTWStringRef& value,
                  const GTWStringRef* qualifier = nullptr, Priority priority = 0,
                  bool secret = false);
    // Whether the named entry is present and marked secret.
    bool isSecret(const GTWStringRef& name, const GTWStringRef* qualifier = nullptr) const;

    // Absent: 0x35F02002 and the out value untouched; malformed: the runtime's 0x38CFC19C.
    int getBool(const GTWStringRef& name, bool* value, const GTWStringRef* qualifier = nullptr) const;
    // Parsed as 32 bits, then cut to the target's width.
    int getNumber(const GTWStringRef& name, unsigned long* value,
                  const GTWStringRef* qualifier = nullptr) const;
    int getNumber(const GTWStringRef& name, unsigned int* value,
                  const GTWStringRef* qualifier = nullptr) const;
    int getNumber(const GTWStringRef& name, unsigned short* value,
                  const GTWStringRef* qualifier = nullptr) const;
    int getNumber(const GTWStringRef& name, long* value,
                  const GTWStringRef* qualifier = nullptr) const;
    int getNumber(const GTWStringRef& name, int* value,
                  const GTWStringRef* qualifier = nullptr) const;
    int getNumber(const GTWStringRef& name, short* value,
                  const GTWStringRef* qualifier = nullptr) const;
    int getString(const GTWStringRef& name, GTWString* value,
                  const GTWStringRef* qualifier = nullptr) const;
    // A view of the stored (terminated) text, valid while the entry lives.
    int getString(const GTWStringRef& name, GTWStringRef* value,
                  const GTWStringRef* qualifier = nullptr) const;
    int getBase64String(const GTWStringRef& name, GTWBinaryString* value,
                        const GTWStringRef* qualifier = nullptr) const;
    int getBase64String(const GTWStringRef& name, GTWString* value,
                        const GTWStringRef* qualifier = nullptr) const;

    int entries() const { return static_cast<int>(m_table.entries()); }
    Table::Iterator begin() const { return m_table.begin(); }
    Table::Iterator end() const { return Table::Iterator(); }
    void reset();
    bool setAllocator(GTWAllocator* allocator);
    GTWAllocator* allocator() const { return m_allocator; }

  private:
    // Formats the value into a new entry; the writer is called with (size in/out, buffer).
    template <class Writer>
    int addFormatted(const GTWStringRef& name, const GTWStringRef* qualifier, Priority priority,
                     Writer writer, bool secret = false);
    const Data* find(const GTWStringRef& name, const GTWStringRef* qualifier) const;
    int getUnsigned(const GTWStringRef& name, uint32_t* value, const GTWStringRef* qualifier) const;
    int getSigned(const GTWStringRef& name, int32_t* value, const GTWStringRef* qualifier) const;
    template <class S>
    int getDecoded(const GTWStringRef& name, S* value, const GTWStringRef* qualifier) const;

    Table m_table;
    GTWAllocator* m_allocator;
    GTWStringRef m_defaultQualifier;
    Priority m_defaultPriority = 1;
};
