// The arguments of a posted HTML form: names, each with one or more value texts in the order
// they were put. With case-insensitive names (the request's own set) names are lower-cased
// through the Latin-1 map before they are stored or looked up; with keep-all-values each put
// adds a value, otherwise it replaces the argument's values. A set belongs to one thread: even
// reads write its look-up key.
#pragma once

#include <cstdint>

#include "platform/ksz/ksz.h"
#include "reverseproxy/utils/datastructures/hash_table_template.h"
#include "webruntime/webcore/vrw_list.h"

class HTTPPostArgsSet {
  public:
    HTTPPostArgsSet(uint8_t caseSensitive, uint8_t keepAll);
    HTTPPostArgsSet(const HTTPPostArgsSet&) = delete;
    HTTPPostArgsSet& operator=(const HTTPPostArgsSet&) = delete;
    ~HTTPPostArgsSet();

    void put(const char* name, const char* value);
    void put(const char* name, uint32_t number);
    // The value at a position (0 = put first), or null.
    const char* get(const char* name, int32_t position);
    ZUTF8String* getZString(const char* name, int32_t position);
    int32_t getNumValues(const char* name);
    int32_t numEntries() const { return m_count; }
    void remove(const char* name);
    void clear();

  private:
    using ValueList = VRWList<ZUTF8String>;
    ValueList* find(const char* name);

    hashTable<ZUTF8String, ValueList> m_args;
    int32_t m_count = 0;
    ZUTF8String m_key;
    uint8_t m_caseSensitive;
    uint8_t m_keepAll;
};
