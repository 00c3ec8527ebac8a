// The header set, its iterator and the process-wide name tables.
#include "reverseproxy/daemon/http/protocol/http_header_set.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/datastructures/token_table.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"

const http_header_name_entry http_header_name_table[] = {
    {"accept", 1, 0},
    {"accept-encoding", 2, 0},
    {"accept-language", 3, 0},
    {"accept-ranges", 4, 0},
    {"authorization", 5, 0},
    {"connection", 6, 0},
    {"content-encoding", 7, 0},
    {"content-language", 8, 0},
    {"content-length", 9, 0},
    {"content-location", 10, 0},
    {"content-type", 11, 0},
    {"date", 12, 0},
    {"etag", 13, 0},
    {"expect", 14, 0},
    {"host", 15, 0},
    {"if-modified-since", 16, 0},
    {"if-none-match", 17, 0},
    {"kq-creds", 18, 1},
    {"kq-groups", 19, 1},
    {"kq-remote-address", 20, 1},
    {"kq-ssl-jct", 21, 1},
    {"kq-user", 22, 1},
    {"keep-alive", 23, 0},
    {"last-modified", 24, 0},
    {"location", 25, 0},
    {"p3p", 26, 0},
    {"proxy-connection", 27, 0},
    {"referer", 28, 0},
    {"refresh", 29, 0},
    {"server", 30, 0},
    {"tcn", 31, 0},
    {"te", 32, 0},
    {"user-agent", 33, 0},
    {"vary", 34, 0},
    {"via", 35, 0},
    {"www-authenticate", 36, 0},
    {"x-old-content-length", 37, 0},
    {"transfer-encoding", 38, 0},
    {"cookie", 39, 0},
    {"set-cookie", 40, 0},
    {"kq-remote-address-ipv6", 41, 1},
    {"kq-user-l", 42, 1},
    {"content-md5", 43, 0},
    {"allow", 44, 0},
    {"content-range", 45, 0},
    {"public", 46, 0},
    {"proxy-authenticate", 47, 0},
    {"upgrade", 48, 0},
    {nullptr, 0, 0},
};

ZUTF8String* http_header_lc_names[HTTP_HDR_COUNT];

namespace {

constexpr uint32_t kNoMemory = 0x38cf0096;
constexpr uint32_t kBadHeaderKey = 0x38b9a2ee;

constexpr auto makeLower() {
    struct Map {
        unsigned char m[256];
    } map{};
    for (int c = 0; c < 256; ++c) {
        bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE);
        map.m[c] = static_cast<unsigned char>(upper ? c + 0x20 : c);
    }
    return map;
}
constexpr auto kLower = makeLower();

struct NameTables {
    token_table* exact = nullptr;
    token_table* identity = nullptr;
};

void noMemory() {
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR, kNoMemory, "");
}

NameTables buildTables() {
    NameTables t;
    t.exact = token_table_create();
    if (t.exact == nullptr) {
        noMemory();
        return t;
    }
    t.identity = token_table_create2(1);
    if (t.identity == nullptr) {
        noMemory();
        return t;
    }
    for (const http_header_name_entry* e = http_header_name_table; e->name != nullptr; ++e) {
        token_table_add_entry(e->identity ? t.identity : t.exact, e->name, e->index);
        auto* lc = new (std::nothrow) ZUTF8String(e->name);
        if (lc == nullptr) {
            noMemory();
            return t;
        }
        lc->toLowerCase();
        http_header_lc_names[e->index] = lc;
    }
    return t;
}

const NameTables& tables() {
    static const NameTables t = buildTables();
    return t;
}

bool validIndex(uint32_t index) {
    if (index >= 1 && index < HTTP_HDR_COUNT) {
        return true;
    }
    VRWEB_LOG(nsupper_svc_handle, WNS_S_GENERAL, VRW_SVC_ERROR, kBadHeaderKey, "%d",
              static_cast<int>(index));
    return false;
}

bool startsWithLower(const char* value, size_t length, const char* word) {
    size_t n = std::strlen(word);
    if (length < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (kLower.m[static_cast<unsigned char>(value[i])] != static_cast<unsigned char>(word[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

void http_latin1_lower_assign(ZUTF8String& out, const char* text, size_t length) {
    out.assign(text, length);
    char* p = const_cast<char*>(out.c_str());
    for (size_t i = 0; i < length; ++i) {
        p[i] = static_cast<char>(kLower.m[static_cast<unsigned char>(p[i])]);
    }
}

uint32_t http_header_tables_init() {
    const NameTables& t = tables();
    return t.exact != nullptr && t.identity != nullptr ? 0 : kNoMemory;
}

// ---- HTTPHeaderSet ----

HTTPHeaderSet::HTTPHeaderSet() : m_values(), m_others(16, true) {
    tables();
}

HTTPHeaderSet::HTTPHeaderSet(const HTTPHeaderSet& other) : HTTPHeaderSet() {
    copyFrom(&other);
}

HTTPHeaderSet& HTTPHeaderSet::operator=(const HTTPHeaderSet& other) {
    if (this != &other) {
        copyFrom(&other);
    }
    return *this;
}

HTTPHeaderSet::~HTTPHeaderSet() {
    for (ZUTF8String* s : m_values) {
        delete s;
    }
}

uint32_t HTTPHeaderSet::getHeaderIndex(const char* name) {
    return getHeaderIndex(name, name != nullptr ? std::strlen(name) : 0);
}

uint32_t HTTPHeaderSet::getHeaderIndex(const char* name, size_t length) {
    if (name == nullptr || length == 0) {
        return 0;
    }
    const NameTables& t = tables();
    uint64_t index = token_table_locate2(t.exact, name, length);
    if (index == 0) {
        index = token_table_locate2(t.identity, name, length);
    }
    return static_cast<uint32_t>(index);
}

const char* HTTPHeaderSet::get(uint32_t index) const {
    ZUTF8String* s = getZString(index);
    return s != nullptr ? s->c_str() : nullptr;
}

ZUTF8String* HTTPHeaderSet::getZString(uint32_t index) const {
    if (!validIndex(index)) {
        return nullptr;
    }
    return present(index) ? m_values[index] : nullptr;
}

ZUTF8String* HTTPHeaderSet::getOrMake(uint32_t index) {
    if (!validIndex(index)) {
        return nullptr;
    }
    ZUTF8String*& s = m_values[index];
    if (s == nullptr) {
        s = new (std::nothrow) ZUTF8String();
        if (s == nullptr) {
            return nullptr;
        }
    } else if (!present(index)) {
        s->clear();
    }
    m_present |= uint64_t{1} << index;
    return s;
}

void HTTPHeaderSet::put(uint32_t index, const char* value) {
    put(index, value, value != nullptr ? std::strlen(value) : 0);
}

void HTTPHeaderSet::put(uint32_t index, const char* value, size_t length) {
    if (ZUTF8String* s = getOrMake(index)) {
        s->assign(value != nullptr ? value : "", length);
    }
}

void HTTPHeaderSet::put(uint32_t index, const char* first, const char* second) {
    if (ZUTF8String* s = getOrMake(index)) {
        *s = first;
        s->append(second != nullptr ? second : "");
    }
}

void HTTPHeaderSet::put(uint32_t index, uint32_t number) {
    char text[16];
    int n = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
    put(index, text, static_cast<size_t>(n));
}

bool HTTPHeaderSet::stripped(uint32_t index, const char* value, size_t length, uint8_t exempt) const {
    return exempt == 0 && index == HTTP_HDR_WWW_AUTHENTICATE &&
           vx_cfg.server_strip_www_authenticate_headers != 0 &&
           (startsWithLower(value, length, "negotiate") || startsWithLower(value, length, "ntlm"));
}

void HTTPHeaderSet::appendTo(ZUTF8String* s, const char* value, size_t length) {
    if (s == nullptr) {
        return;
    }
    if (s->isEmpty()) {
        s->assign(value, length);
    } else {
        s->append(", ", 2);
        s->append(value, length);
    }
}

void HTTPHeaderSet::append(uint32_t index, const char* value, uint8_t exempt) {
    append(index, value, value != nullptr ? std::strlen(value) : 0, exempt);
}

void HTTPHeaderSet::append(uint32_t index, const char* value, size_t length, uint8_t exempt) {
    if (value == nullptr) {
        value = "";
        length = 0;
    }
    if (stripped(index, value, length, exempt)) {
        return;
    }
    appendTo(getOrMake(index), value, length);
}

void HTTPHeaderSet::remove(uint32_t index) {
    if (validIndex(index)) {
        m_present &= ~(uint64_t{1} << index);
    }
}

ZUTF8String* HTTPHeaderSet::otherOrMake(const char* name, size_t length) {
    http_latin1_lower_assign(m_key, name, length);
    bool made = false;
    ZUTF8String* s = m_others.getOrMake(m_key, &made);
    if (s != nullptr && made) {
        s->clear();
    }
    return s;
}

const char* HTTPHeaderSet::get(const char* name) const {
    ZUTF8String* s = getZString(name);
    return s != nullptr ? s->c_str() : nullptr;
}

ZUTF8String* HTTPHeaderSet::getZString(const char* name) const {
    return getZString(name, name != nullptr ? std::strlen(name) : 0);
}

ZUTF8String* HTTPHeaderSet::getZString(const char* name, size_t length) const {
    uint32_t index = getHeaderIndex(name, length);
    if (index != 0) {
        return present(index) ? m_values[index] : nullptr;
    }
    if (m_others.size() == 0) {
        return nullptr;
    }
    http_latin1_lower_assign(m_key, name != nullptr ? name : "", length);
    return m_others.get(m_key);
}

ZUTF8String* HTTPHeaderSet::getOrMake(const char* name) {
    return getOrMake(name, name != nullptr ? std::strlen(name) : 0);
}

ZUTF8String* HTTPHeaderSet::getOrMake(const char* name, size_t length) {
    uint32_t index = getHeaderIndex(name, length);
    if (index != 0) {
        return getOrMake(index);
    }
    return otherOrMake(name != nullptr ? name : "", length);
}

void HTTPHeaderSet::put(const char* name, const char* value) {
    put(name, name != nullptr ? std::strlen(name) : 0, value, value != nullptr ? std::strlen(value) : 0);
}

void HTTPHeaderSet::put(const char* name, size_t nameLength, const char* value, size_t valueLength) {
    if (ZUTF8String* s = getOrMake(name, nameLength)) {
        s->assign(value != nullptr ? value : "", valueLength);
    }
}

void HTTPHeaderSet::put(const char* name, const char* first, const char* second) {
    if (ZUTF8String* s = getOrMake(name)) {
        *s = first;
        s->append(second != nullptr ? second : "");
    }
}

void HTTPHeaderSet::put(const char* name, uint32_t number) {
    char text[16];
    int n = std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(number));
    put(name, name != nullptr ? std::strlen(name) : 0, text, static_cast<size_t>(n));
}

void HTTPHeaderSet::append(const char* name, const char* value, uint8_t exempt) {
    append(name, name != nullptr ? std::strlen(name) : 0, value,
           value != nullptr ? std::strlen(value) : 0, exempt);
}

void HTTPHeaderSet::append(const char* name, size_t nameLength, const char* value, size_t valueLength,
                           uint8_t exempt) {
    if (value == nullptr) {
        value = "";
        valueLength = 0;
    }
    uint32_t index = getHeaderIndex(name, nameLength);
    if (index != 0) {
        append(index, value, valueLength, exempt);
        return;
    }
    appendTo(otherOrMake(name != nullptr ? name : "", nameLength), value, valueLength);
}

void HTTPHeaderSet::remove(const char* name) {
    size_t length = name != nullptr ? std::strlen(name) : 0;
    uint32_t index = getHeaderIndex(name, length);
    if (index != 0) {
        remove(index);
        return;
    }
    if (m_others.size() != 0) {
        http_latin1_lower_assign(m_key, name != nullptr ? name : "", length);
        m_others.remove(m_key);
    }
}

void HTTPHeaderSet::removeAll() {
    m_present = 0;
    m_others.recycle();
}

void HTTPHeaderSet::copyFrom(const HTTPHeaderSet* other) {
    if (other == this) {
        return;
    }
    removeAll();
    if (other == nullptr) {
        return;
    }
    for (uint32_t i = 1; i < HTTP_HDR_COUNT; ++i) {
        if (other->present(i)) {
            const ZUTF8String* v = other->m_values[i];
            put(i, v->c_str(), v->length());
        }
    }
    for (uint32_t b = 0; b < other->m_others.bucketCount(); ++b) {
        for (auto* n = other->m_others.bucket(b); n != nullptr; n = n->next) {
            bool made = false;
            if (ZUTF8String* s = m_others.getOrMake(n->key, &made)) {
                *s = *n->value;
            }
        }
    }
}

size_t HTTPHeaderSet::getSize() const {
    uint64_t sum = 0;
    for (uint32_t i = 1; i < HTTP_HDR_COUNT; ++i) {
        if (present(i)) {
            sum += static_cast<uint32_t>(http_header_lc_names[i]->length());
            sum += static_cast<uint32_t>(m_values[i]->length());
        }
    }
    for (uint32_t b = 0; b < m_others.bucketCount(); ++b) {
        for (auto* n = m_others.bucket(b); n != nullptr; n = n->next) {
            sum += static_cast<uint32_t>(n->key.length());
            sum += static_cast<uint32_t>(n->value->length());
        }
    }
    return static_cast<size_t>(sum);
}

// ---- HTTPHeaderSetIterator ----

HTTPHeaderSetIterator::HTTPHeaderSetIterator(const HTTPHeaderSet* set) : m_set(set) {}

void HTTPHeaderSetIterator::reset() {
    m_position = 0;
    m_bucket = 0;
    m_node = nullptr;
    m_prev = nullptr;
    m_inSlots = 1;
    m_started = 0;
}

uint8_t HTTPHeaderSetIterator::moveNext() {
    m_started = 1;
    if (m_set == nullptr) {
        return 0;
    }
    while (m_inSlots && m_position + 1 < HTTP_HDR_COUNT) {
        ++m_position;
        if (m_set->present(m_position)) {
            return 1;
        }
    }
    const auto& table = m_set->m_others;
    if (m_inSlots) {
        m_inSlots = 0;
        m_position = HTTP_HDR_COUNT;
        m_bucket = 0;
        m_node = table.bucket(0);
    } else if (m_node != nullptr) {
        m_prev = m_node;
        m_node = m_node->next;
    }
    while (m_node == nullptr && m_bucket + 1 < table.bucketCount()) {
        ++m_bucket;
        m_prev = nullptr;
        m_node = table.bucket(m_bucket);
    }
    return m_node != nullptr ? 1 : 0;
}

const ZUTF8String& HTTPHeaderSetIterator::getHeaderName() const {
    static const ZUTF8String kNone;
    if (m_position >= 1 && m_position < HTTP_HDR_COUNT) {
        return *http_header_lc_names[m_position];
    }
    return m_node != nullptr ? m_node->key : kNone;
}

ZUTF8String* HTTPHeaderSetIterator::getHeaderValuePtr() const {
    if (m_position >= 1 && m_position < HTTP_HDR_COUNT) {
        return m_set->m_values[m_position];
    }
    return m_node != nullptr ? m_node->value : nullptr;
}
