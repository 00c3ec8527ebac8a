// The form-argument set.
#include "reverseproxy/daemon/http/protocol/http_post_args_set.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "reverseproxy/daemon/http/protocol/http_header_set.h"

HTTPPostArgsSet::HTTPPostArgsSet(uint8_t caseSensitive, uint8_t keepAll)
    : m_args(16, true), m_caseSensitive(caseSensitive), m_keepAll(keepAll) {}

HTTPPostArgsSet::~HTTPPostArgsSet() = default;

// Leaves the normalised name in m_key, which put and remove then pass to the table, so m_key must
// not change between this call and theirs. A null name is looked up as the empty name.
HTTPPostArgsSet::ValueList* HTTPPostArgsSet::find(const char* name) {
    if (name == nullptr) {
        name = "";
    }
    if (m_caseSensitive) {
        m_key = name;
    } else {
        http_latin1_lower_assign(m_key, name, std::strlen(name));
    }
    return m_args.get(m_key);
}

void HTTPPostArgsSet::put(const char* name, const char* value) {
    ValueList* list = find(name);
    // Replacing empties the existing list and reuses it: with 5 values in the set, 3 of them under
    // this name, the total drops to 2 here and ends at 3.
    if (list != nullptr && !m_keepAll) {
        m_count -= static_cast<int32_t>(list->count());
        list->clear();
    }
    if (list == nullptr) {
        list = new (std::nothrow) ValueList(true);
        if (list == nullptr) {
            return;
        }
        // Until the table accepts the list, it is still this method's to delete.
        if (!m_args.put(m_key, list)) {
            delete list;
            return;
        }
    }
    auto* s = new (std::nothrow) ZUTF8String(value != nullptr ? value : "");
    if (s == nullptr) {
        return;
    }
    if (list->insert(s) != 0) {
        delete s;
        return;
    }
    // Counted only once the insert has succeeded, so m_count is the number of values, not of
    // names.
    ++m_count;
}

void HTTPPostArgsSet::put(const char* name, uint32_t number) {
    char text[16];
    // The largest number, 4294967295, needs ten digits and a NUL, so 16 bytes are enough.
    std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
    put(name, text);
}

ZUTF8String* HTTPPostArgsSet::getZString(const char* name, int32_t position) {
    ValueList* list = find(name);
    return list != nullptr ? list->get(position) : nullptr;
}

const char* HTTPPostArgsSet::get(const char* name, int32_t position) {
    ZUTF8String* s = getZString(name, position);
    return s != nullptr ? s->c_str() : nullptr;
}

int32_t HTTPPostArgsSet::getNumValues(const char* name) {
    ValueList* list = find(name);
    return list != nullptr ? static_cast<int32_t>(list->count()) : 0;
}

void HTTPPostArgsSet::remove(const char* name) {
    ValueList* list = find(name);
    if (list == nullptr) {
        return;
    }
    // The count is read while the entry is still in the table; list is not used after the removal.
    m_count -= static_cast<int32_t>(list->count());
    m_args.remove(m_key);
}

void HTTPPostArgsSet::clear() {
    if (m_args.size() != 0) {
        m_args.clear(true);
    }
    m_count = 0;
    m_key.clear();
}
