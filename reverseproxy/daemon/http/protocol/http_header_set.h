// The header fields of one HTTP message of the reverse proxy (browser request, back-end request,
// back-end response, response to the browser). Forty-eight well-known headers live in fixed
// slots addressed by their header index, reached by name with one probe of a constant table
// and a case-blind comparison a word at a time; every other header lives in a 16-bucket table
// under its lower-cased name, found by hashing the name as it is folded, without a copy. Each
// header holds one value text: a header given again gets ", " and the new value, and the set
// remembers that it was given more than once. The set owns its value strings; a reused set
// keeps them (and its table nodes) when headers are removed, so filling it again per request
// makes no allocation. A set belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ksz/ksz.h"
#include "reverseproxy/utils/datastructures/hash_table_template.h"

// Header indexes of the well-known headers (1 to 48); 0 is "not well known".
enum : uint32_t {
    HTTP_HDR_ACCEPT = 1,
    HTTP_HDR_ACCEPT_ENCODING = 2,
    HTTP_HDR_ACCEPT_LANGUAGE = 3,
    HTTP_HDR_ACCEPT_RANGES = 4,
    HTTP_HDR_AUTHORIZATION = 5,
    HTTP_HDR_CONNECTION = 6,
    HTTP_HDR_CONTENT_ENCODING = 7,
    HTTP_HDR_CONTENT_LANGUAGE = 8,
    HTTP_HDR_CONTENT_LENGTH = 9,
    HTTP_HDR_CONTENT_LOCATION = 10,
    HTTP_HDR_CONTENT_TYPE = 11,
    HTTP_HDR_DATE = 12,
    HTTP_HDR_ETAG = 13,
    HTTP_HDR_EXPECT = 14,
    HTTP_HDR_HOST = 15,
    HTTP_HDR_IF_MODIFIED_SINCE = 16,
    HTTP_HDR_IF_NONE_MATCH = 17,
    HTTP_HDR_KQ_CREDS = 18,
    HTTP_HDR_KQ_GROUPS = 19,
    HTTP_HDR_KQ_REMOTE_ADDRESS = 20,
    HTTP_HDR_KQ_SSL_JCT = 21,
    HTTP_HDR_KQ_USER = 22,
    HTTP_HDR_KEEP_ALIVE = 23,
    HTTP_HDR_LAST_MODIFIED = 24,
    HTTP_HDR_LOCATION = 25,
    HTTP_HDR_P3P = 26,
    HTTP_HDR_PROXY_CONNECTION = 27,
    HTTP_HDR_REFERER = 28,
    HTTP_HDR_REFRESH = 29,
    HTTP_HDR_SERVER = 30,
    HTTP_HDR_TCN = 31,
    HTTP_HDR_TE = 32,
    HTTP_HDR_USER_AGENT = 33,
    HTTP_HDR_VARY = 34,
    HTTP_HDR_VIA = 35,
    HTTP_HDR_WWW_AUTHENTICATE = 36,
    HTTP_HDR_X_OLD_CONTENT_LENGTH = 37,
    HTTP_HDR_TRANSFER_ENCODING = 38,
    HTTP_HDR_COOKIE = 39,
    HTTP_HDR_SET_COOKIE = 40,
    HTTP_HDR_KQ_REMOTE_ADDRESS_IPV6 = 41,
    HTTP_HDR_KQ_USER_L = 42,
    HTTP_HDR_CONTENT_MD5 = 43,
    HTTP_HDR_ALLOW = 44,
    HTTP_HDR_CONTENT_RANGE = 45,
    HTTP_HDR_PUBLIC = 46,
    HTTP_HDR_PROXY_AUTHENTICATE = 47,
    HTTP_HDR_UPGRADE = 48,
    HTTP_HDR_COUNT = 49,  // slots, slot 0 unused
};

// One row of the well-known header table; the table ends with a null name.
struct http_header_name_entry {
    const char* name;
    uint32_t index;
    uint8_t identity;  // 1: '-' and '_' are interchangeable in the name
};
extern const http_header_name_entry http_header_name_table[];
// The lower-case name of each well-known index (entry 0 null), filled by http_header_tables_init.
extern ZUTF8String* http_header_lc_names[HTTP_HDR_COUNT];

// The start of a head line of each well-known index (entry 0 empty): the lower-case name, a
// colon and a blank.
struct http_header_line_start {
    char text[32];
    uint8_t length;
};
struct http_header_line_start_table {
    http_header_line_start start[HTTP_HDR_COUNT];
};
extern const http_header_line_start_table http_header_line_starts;

// Assigns the bytes to out in place, lower-cased through the Latin-1 map shared by header and
// form-argument names ('A'-'Z' and 0xC0-0xDE except 0xD7 become the byte 0x20 higher).
void http_latin1_lower_assign(ZUTF8String& out, const char* text, size_t length);

// Builds the process-wide name tables (once; later calls return at once); 0 or a status.
uint32_t http_header_tables_init();

// Whether s holds exactly the n bytes at text (not null). A setter that finds the text it is
// given already in place leaves it there: a reused message mostly gets the version, method
// and many header values it had (a connection's requests, a back end's answers), and the look
// costs less than the copy. Texts of up to sixteen bytes are compared as overlapping words.
inline bool http_same_text(const ZUTF8String& s, const char* text, size_t n) {
    if (s.length() != n) {
        return false;
    }
    const char* p = s.c_str();
    if (n > 16) {
        return std::memcmp(p, text, n) == 0;
    }
    if (n >= 8) {
        uint64_t a[2];
        uint64_t b[2];
        std::memcpy(&a[0], p, 8);
        std::memcpy(&a[1], p + n - 8, 8);
        std::memcpy(&b[0], text, 8);
        std::memcpy(&b[1], text + n - 8, 8);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
    }
    if (n >= 4) {
        uint32_t a[2];
        uint32_t b[2];
        std::memcpy(&a[0], p, 4);
        std::memcpy(&a[1], p + n - 4, 4);
        std::memcpy(&b[0], text, 4);
        std::memcpy(&b[1], text + n - 4, 4);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
    }
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != text[i]) {
            return false;
        }
    }
    return true;
}

class HTTPHeaderSetIterator;

class HTTPHeaderSet {
  public:
    HTTPHeaderSet();
    HTTPHeaderSet(const HTTPHeaderSet& other);
    HTTPHeaderSet& operator=(const HTTPHeaderSet& other);
    ~HTTPHeaderSet();

    // The index of a well-known name in any case, 0 for any other name.
    static uint32_t getHeaderIndex(const char* name);
    static uint32_t getHeaderIndex(const char* name, size_t length);

    // By index (1 to 48; any other index is logged as invalid and changes nothing).
    const char* get(uint32_t index) const {
        ZUTF8String* s = getZString(index);
        return s != nullptr ? s->c_str() : nullptr;
    }
    ZUTF8String* getZString(uint32_t index) const {
        if (index - 1 < HTTP_HDR_COUNT - 1) {
            return present(index) ? m_values[index] : nullptr;
        }
        return invalidIndex(index);
    }
    void put(uint32_t index, const char* value) {
        put(index, value, value != nullptr ? std::strlen(value) : 0);
    }
    // A slot's kept string takes the value inline (unless it holds it already); the first
    // value of a slot, or an invalid index, goes out of line.
    void put(uint32_t index, const char* value, size_t length) {
        ZUTF8String* s = index - 1 < HTTP_HDR_COUNT - 1 ? m_values[index] : nullptr;
        if (s == nullptr) {
            putMade(index, value, length);
            return;
        }
        if (value == nullptr) {
            value = "";
        }
        if (!http_same_text(*s, value, length)) {
            s->assign(value, length);
        }
        m_present |= uint64_t{1} << index;
        m_repeated &= ~(uint64_t{1} << index);
    }
    void put(uint32_t index, const char* first, const char* second);
    void put(uint32_t index, uint32_t number);
    // Adds a value: an empty header takes it, a filled one gets ", " and the value. With the
    // exempt flag 0 and [server] strip-www-authenticate-headers on, www-authenticate values
    // beginning with "negotiate" or "ntlm" (any case) are dropped.
    void append(uint32_t index, const char* value, uint8_t exempt) {
        append(index, value, value != nullptr ? std::strlen(value) : 0, exempt);
    }
    void append(uint32_t index, const char* value, size_t length, uint8_t exempt);
    // append(index, value, length, 0) for a well-known index (1 to 48) and a value that is not
    // null (the parser's call), the common case inline: the kept string of a slot not yet
    // filled for this message takes the value, unless it holds it already. www-authenticate,
    // whose values may be stripped, goes the long way.
    [[gnu::always_inline]] void appendKnown(uint32_t index, const char* value, size_t length) {
        ZUTF8String* s = m_values[index];
        if (present(index) || s == nullptr || index == HTTP_HDR_WWW_AUTHENTICATE) {
            append(index, value, length, 0);
            return;
        }
        if (!http_same_text(*s, value, length)) {
            s->assign(value, length);
        }
        m_present |= uint64_t{1} << index;
    }
    void remove(uint32_t index) {
        if (index - 1 < HTTP_HDR_COUNT - 1) {
            m_present &= ~(uint64_t{1} << index);
            m_repeated &= ~(uint64_t{1} << index);
            return;
        }
        invalidIndex(index);
    }
    // The header of slot from, when present, becomes slot to's (whatever to held goes) and
    // from is absent: put(to, get(from)) and remove(from) without copying the value. An
    // absent from, or an invalid index, changes nothing.
    void moveValue(uint32_t from, uint32_t to);

    // By name, in any case: a well-known name goes to its slot, any other to the table.
    const char* get(const char* name) const;
    ZUTF8String* getZString(const char* name) const;
    ZUTF8String* getZString(const char* name, size_t length) const;
    void put(const char* name, const char* value);
    void put(const char* name, size_t nameLength, const char* value, size_t valueLength);
    void put(const char* name, const char* first, const char* second);
    void put(const char* name, uint32_t number);
    void append(const char* name, const char* value, uint8_t exempt);
    void append(const char* name, size_t nameLength, const char* value, size_t valueLength,
                uint8_t exempt);
    void remove(const char* name);
    // Whether the header of that name (any case) was given more than once since it was last
    // put: its value then holds the values joined with ", ". A value set with put, or a header
    // removed, is no longer repeated.
    bool repeated(const char* name) const;
    // append by name for a name that getHeaderIndex answers 0 for (no exempt: only the
    // www-authenticate slot strips values); the parser's look-up is not repeated.
    void appendOther(const char* name, size_t nameLength, const char* value, size_t valueLength);

    // Removes every header (the strings and nodes are kept for reuse).
    void removeAll();
    // Makes this set an independent copy of other.
    void copyFrom(const HTTPHeaderSet* other) { copyFrom(other, 0); }
    // The same without the well-known headers whose indexes are bits of skip (bit i: index
    // i): absent from the copy, for a copy that removes or sets them anyway.
    void copyFrom(const HTTPHeaderSet* other, uint64_t skip);
    // Sum over the present headers of the lower-case name's length plus the value's length.
    size_t getSize() const;

    // For writers, in the iterator's order: the present well-known indexes as bits (bit i:
    // index i), the value of a present one, and each other header (its lower-case name and
    // value) in bucket order.
    uint64_t presentIndexes() const { return m_present; }
    const ZUTF8String& presentValue(uint32_t index) const { return *m_values[index]; }
    template <typename F>
    uint32_t forEachOther(F&& f) const {
        if (m_others.size() == 0) {
            return 0;
        }
        for (uint32_t b = 0; b < m_others.bucketCount(); ++b) {
            for (auto* n = m_others.bucket(b); n != nullptr; n = n->next) {
                if (uint32_t st = f(n->key, *n->value)) {
                    return st;
                }
            }
        }
        return 0;
    }

  protected:
    ZUTF8String* getOrMake(uint32_t index);
    ZUTF8String* getOrMake(const char* name);
    ZUTF8String* getOrMake(const char* name, size_t length);

  private:
    friend class HTTPHeaderSetIterator;
    using OtherTable = hashTable<ZUTF8String, ZUTF8String>;

    bool present(uint32_t index) const { return (m_present >> index) & 1u; }
    // put for a slot without a kept string (made here) or an invalid index (logged).
    void putMade(uint32_t index, const char* value, size_t length);
    // Logs an index outside 1 to 48; null.
    static ZUTF8String* invalidIndex(uint32_t index);
    bool stripped(uint32_t index, const char* value, size_t length, uint8_t exempt) const;
    void appendTo(ZUTF8String* s, const char* value, size_t length);
    ZUTF8String* otherOrMake(const char* name, size_t length, bool* made = nullptr);
    // The repeated mark of a header of that name goes (of another header: by its name).
    void forgetRepeated(const char* name, size_t length);
    void forgetRepeatedOther(const char* name, size_t length);

    ZUTF8String* m_values[HTTP_HDR_COUNT];  // kept while absent; presence is m_present
    uint64_t m_present = 0;                 // bit i: slot i holds a header
    uint64_t m_repeated = 0;                // bit i: slot i's header was given more than once
    OtherTable m_others;
    std::vector<std::string> m_repeatedOthers;  // lower-case names of repeated other headers
};

class HTTPHeaderSetIterator {
  public:
    explicit HTTPHeaderSetIterator(const HTTPHeaderSet* set);
    HTTPHeaderSetIterator(const HTTPHeaderSetIterator&) = default;
    HTTPHeaderSetIterator& operator=(const HTTPHeaderSetIterator&) = default;

    // Well-known headers first in index order, then the others in bucket order; 0 at the end.
    uint8_t moveNext();
    uint32_t getHeaderIndex() const { return m_position < HTTP_HDR_COUNT ? m_position : 0; }
    const ZUTF8String& getHeaderName() const {
        static const ZUTF8String kNone;
        if (m_position >= 1 && m_position < HTTP_HDR_COUNT) {
            return *http_header_lc_names[m_position];
        }
        return m_node != nullptr ? m_node->key : kNone;
    }
    const ZUTF8String& getHeaderValue() const { return *getHeaderValuePtr(); }
    ZUTF8String* getHeaderValuePtr() const {
        if (m_position >= 1 && m_position < HTTP_HDR_COUNT) {
            return m_set->m_values[m_position];
        }
        return m_node != nullptr ? m_node->value : nullptr;
    }
    void reset();

  private:
    uint32_t m_position = 0;  // 0 before, 1-48 a slot, 49 in the other headers
    const HTTPHeaderSet* m_set;
    uint32_t m_bucket = 0;
    HTTPHeaderSet::OtherTable::Node* m_node = nullptr;
    HTTPHeaderSet::OtherTable::Node* m_prev = nullptr;
    uint8_t m_inSlots = 1;
    uint8_t m_started = 0;
};
