#include "webplugin/msg/core/proxy_if_message.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "webplugin/core/encoders/uri_encode.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"

namespace {

int32_t load32(const int32_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

void check_dest(const int32_t* dest, int32_t length, int32_t size) {
    GTW_ASSERT(length <= size);
    GTW_ASSERT((reinterpret_cast<uintptr_t>(dest) & 3u) == 0);
}

// Wire length of a string of len bytes.
int64_t string_length(int64_t len) {
    int64_t n = len + 1;
    return 4 + n + gtw_pad4(n);
}

// Reads a string's wire form from src (size bytes) into ref; the bytes consumed or -1.
int32_t read_string(const int32_t* src, int32_t size, GTWStringRef& ref) {
    if (size < 4)
        return -1;
    uint32_t n = static_cast<uint32_t>(load32(src));
    int64_t consumed = 4 + int64_t(n) + gtw_pad4(n);
    // The text must lie inside the element; a missing pad after the last item is tolerated.
    if (int64_t(n) > int64_t(size) - 4)
        return -1;
    if (consumed > size)
        consumed = size;
    const char* text = reinterpret_cast<const char*>(src + 1);
    if (n > 0 && text[n - 1] == 0)
        ref.set(text, static_cast<int32_t>(n - 1), true);
    else
        ref.set(text, static_cast<int32_t>(n), false);
    return static_cast<int32_t>(consumed);
}

// Replaces out with the text, escaped.
uint32_t encode(GTWString& out, const char* text, int32_t length) {
    out.clear();
    if (length <= 0)
        return GTW_S_OK;
    return gtw_uri_encode_ascii(&out, text, length) ? GTW_S_OK : GTW_S_NO_MEMORY;
}

}  // namespace

int32_t gtw_write_string_item(int32_t* dest, const GTWStringRef& text) {
    const int32_t len = text.getLen();
    const int32_t n = len + 1;
    memcpy(dest, &n, 4);
    char* bytes = reinterpret_cast<char*>(dest + 1);
    if (len > 0)
        memcpy(bytes, text.getData(), static_cast<size_t>(len));
    bytes[len] = 0;
    return 4 + n + gtw_pad4(n);
}

// ---- Integer -------------------------------------------------------------------------------

int32_t GTWProxyIFMsgInt::marshal(int32_t* dest, int32_t size) {
    if (size == 0)
        return 4;
    check_dest(dest, 4, size);
    memcpy(dest, &m_value, 4);
    return 4;
}

int32_t GTWProxyIFMsgInt::unmarshal(const int32_t* src, int32_t size) {
    if (size < 4)
        return -1;
    m_value = load32(src);
    return 4;
}

uint32_t GTWProxyIFMsgInt::toString(GTWString& out) {
    char text[16];
    snprintf(text, sizeof text, "%d", m_value);
    return out.assign(text) ? GTW_S_OK : GTW_S_NO_MEMORY;
}

// ---- String --------------------------------------------------------------------------------

uint32_t GTWProxyIFMsgString::set(const GTWStringRef& text) {
    m_text.set(text);
    return 0;
}

int32_t GTWProxyIFMsgString::marshal(int32_t* dest, int32_t size) {
    int32_t need = static_cast<int32_t>(string_length(m_text.getLen()));
    if (size == 0)
        return need;
    check_dest(dest, need, size);
    return gtw_write_string_item(dest, m_text);
}

int32_t GTWProxyIFMsgString::unmarshal(const int32_t* src, int32_t size) {
    return read_string(src, size, m_text);
}

uint32_t GTWProxyIFMsgString::toString(GTWString& out) {
    return encode(out, m_text.getData(), m_text.getLen());
}

// ---- Buffer --------------------------------------------------------------------------------

int32_t GTWProxyIFMsgBuffer::marshal(int32_t* dest, int32_t size) {
    int32_t len = m_bytes.getLen();
    int32_t need = 4 + len + gtw_pad4(len);
    if (size == 0)
        return need;
    check_dest(dest, need, size);
    memcpy(dest, &len, 4);
    if (len > 0)
        memcpy(dest + 1, m_bytes.getData(), static_cast<size_t>(len));
    return need;
}

int32_t GTWProxyIFMsgBuffer::unmarshal(const int32_t* src, int32_t size) {
    if (size < 4)
        return -1;
    uint32_t len = static_cast<uint32_t>(load32(src));
    if (int64_t(len) > int64_t(size) - 4)
        return -1;
    m_bytes.set(reinterpret_cast<const unsigned char*>(src + 1), static_cast<int32_t>(len));
    int64_t consumed = 4 + int64_t(len) + gtw_pad4(len);
    return static_cast<int32_t>(consumed > size ? size : consumed);
}

uint32_t GTWProxyIFMsgBuffer::toString(GTWString& out) {
    return encode(out, reinterpret_cast<const char*>(m_bytes.getData()), m_bytes.getLen());
}

// ---- String list ---------------------------------------------------------------------------

GTWProxyIFMsgStringList::GTWProxyIFMsgStringList(uint32_t capacity, GTWAllocator* allocator)
    : m_allocator(allocator) {
    reserve(capacity);
}

GTWProxyIFMsgStringList::~GTWProxyIFMsgStringList() {
    if (m_entries != nullptr) {
        for (uint32_t i = 0; i < m_capacity; ++i)
            m_entries[i].~GTWStringRef();
        GTWAllocator::deallocate(m_allocator, m_entries);
    }
}

bool GTWProxyIFMsgStringList::reserve(uint32_t capacity) {
    if (capacity <= m_capacity)
        return false;
    if (capacity > 0x7FFFFFFu)
        return false;
    auto* block = static_cast<GTWStringRef*>(
        GTWAllocator::allocate(m_allocator, uint64_t(capacity) * sizeof(GTWStringRef)));
    if (block == nullptr)
        return false;
    for (uint32_t i = 0; i < capacity; ++i)
        new (&block[i]) GTWStringRef();
    GTWStringRef* old = entries();
    for (uint32_t i = 0; i < m_count; ++i)
        block[i].set(old[i]);
    if (m_entries != nullptr) {
        for (uint32_t i = 0; i < m_capacity; ++i)
            m_entries[i].~GTWStringRef();
        GTWAllocator::deallocate(m_allocator, m_entries);
    }
    m_entries = block;
    m_capacity = capacity;
    return true;
}

uint32_t GTWProxyIFMsgStringList::add(const GTWStringRef& text) {
    if (m_count >= m_capacity && !reserve(m_capacity + 10))
        return GTW_S_NO_MEMORY;
    entries()[m_count++].set(text);
    return 0;
}

const GTWStringRef* GTWProxyIFMsgStringList::next() {
    if (m_position >= m_count)
        return nullptr;
    return &entries()[m_position++];
}

int32_t GTWProxyIFMsgStringList::marshal(int32_t* dest, int32_t size) {
    int64_t need = 4;
    for (uint32_t i = 0; i < m_count; ++i)
        need += string_length(entries()[i].getLen());
    if (size == 0)
        return static_cast<int32_t>(need);
    check_dest(dest, static_cast<int32_t>(need), size);
    memcpy(dest, &m_count, 4);
    int32_t at = 4;
    for (uint32_t i = 0; i < m_count; ++i) {
        GTW_ASSERT(string_length(entries()[i].getLen()) <= size - at);
        at += gtw_write_string_item(dest + at / 4, entries()[i]);
    }
    return at;
}

int32_t GTWProxyIFMsgStringList::unmarshal(const int32_t* src, int32_t size) {
    if (size < 4)
        return -1;
    uint32_t n = static_cast<uint32_t>(load32(src));
    // Every entry takes at least 4 bytes: a count that cannot fit is refused before any
    // memory is reserved for it.
    if (uint64_t(n) > uint64_t(size - 4) / 4)
        return -1;
    if (n > m_capacity && !reserve(n))
        return -1;
    int32_t at = 4;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t used = read_string(src + at / 4, size - at, entries()[i]);
        if (used < 0)
            return -1;
        at += used;
        if (at % 4 != 0)
            return -1;
    }
    m_count = n;
    m_position = 0;
    return at;
}

uint32_t GTWProxyIFMsgStringList::toString(GTWString& out) {
    out.clear();
    GTWString encoded;
    for (uint32_t i = 0; i < m_count; ++i) {
        char index[16];
        snprintf(index, sizeof index, "%u", i);
        const GTWStringRef& e = entries()[i];
        if (!out.append("[") || !out.append(index) || !out.append("] ") ||
            encode(encoded, e.getData(), e.getLen()) != 0 ||
            !out.append(encoded.getData(), encoded.getLen()) || !out.append(" "))
            return GTW_S_NO_MEMORY;
    }
    return GTW_S_OK;
}

// ---- Name/value and name/integer -------------------------------------------------------------

namespace {
uint32_t pair_string(GTWString& out, GTWProxyIFMsgData& name, GTWProxyIFMsgData& value) {
    GTWString n, v;
    if (name.toString(n) != 0 || value.toString(v) != 0)
        return GTW_S_NO_MEMORY;
    out.clear();
    return out.append("Name: ") && out.append(n.getData(), n.getLen()) &&
                   out.append(" - Value: ") && out.append(v.getData(), v.getLen())
               ? GTW_S_OK
               : GTW_S_NO_MEMORY;
}

int32_t pair_marshal(GTWProxyIFMsgData& name, GTWProxyIFMsgData& value, int32_t* dest,
                     int32_t size) {
    if (size == 0)
        return name.marshal(nullptr, 0) + value.marshal(nullptr, 0);
    // Each part checks its own room: the name's bytes, then the value's in what is left.
    check_dest(dest, 0, size);
    int32_t at = name.marshal(dest, size);
    return at + value.marshal(dest + at / 4, size - at);
}

int32_t pair_unmarshal(GTWProxyIFMsgData& name, GTWProxyIFMsgData& value, const int32_t* src,
                       int32_t size) {
    int32_t at = name.unmarshal(src, size);
    if (at < 0 || size - at <= 0 || at % 4 != 0)
        return -1;
    int32_t rest = value.unmarshal(src + at / 4, size - at);
    return rest < 0 ? -1 : at + rest;
}
}  // namespace

int32_t GTWProxyIFMsgNameValue::marshal(int32_t* dest, int32_t size) {
    return pair_marshal(m_name, m_value, dest, size);
}
int32_t GTWProxyIFMsgNameValue::unmarshal(const int32_t* src, int32_t size) {
    return pair_unmarshal(m_name, m_value, src, size);
}
uint32_t GTWProxyIFMsgNameValue::toString(GTWString& out) {
    return pair_string(out, m_name, m_value);
}
int32_t GTWProxyIFMsgNameInt::marshal(int32_t* dest, int32_t size) {
    return pair_marshal(m_name, m_value, dest, size);
}
int32_t GTWProxyIFMsgNameInt::unmarshal(const int32_t* src, int32_t size) {
    return pair_unmarshal(m_name, m_value, src, size);
}
uint32_t GTWProxyIFMsgNameInt::toString(GTWString& out) {
    return pair_string(out, m_name, m_value);
}

// ---- Element helpers -----------------------------------------------------------------------

uint32_t gtw_msg_next_element(GTWSharedMemIterator& it, int32_t* length, void** payload) {
    if (!it.hasMoreElements())
        return GTW_S_IF_NO_ELEMENTS;
    return it.getNextElement(length, payload);
}

uint32_t gtw_msg_read_from(const char* payload, int32_t end, int32_t* cursor,
                           GTWProxyIFMsgData& item) {
    if (*cursor < 0 || *cursor > end || *cursor % 4 != 0)
        return GTW_S_IF_UNMARSHAL;
    int32_t used =
        item.unmarshal(reinterpret_cast<const int32_t*>(payload + *cursor), end - *cursor);
    if (used < 0)
        return GTW_S_IF_UNMARSHAL;
    *cursor += used;
    return GTW_S_OK;
}

uint32_t gtw_msg_read_item(GTWSharedMemIterator& it, GTWProxyIFMsgData& item) {
    int32_t length = 0;
    void* payload = nullptr;
    if (uint32_t st = gtw_msg_next_element(it, &length, &payload))
        return st;
    int32_t cursor = 0;
    return gtw_msg_read_from(static_cast<const char*>(payload), length, &cursor, item);
}

uint32_t gtw_msg_write_item(GTWSharedMemAllocator& allocator, GTWProxyIFMsgData& item) {
    int32_t size = item.marshal(nullptr, 0);
    void* payload = nullptr;
    if (uint32_t st = allocator.allocate(size, &payload))
        return st;
    item.marshal(static_cast<int32_t*>(payload), size);
    return GTW_S_OK;
}
