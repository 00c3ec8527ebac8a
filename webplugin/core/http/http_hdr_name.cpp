/*
 * Implements header names that compare without regard to case, and defines the shared constants
 * for the well-known ones. A name refers to its text and lazily computes a hash, which compare
 * uses to tell most different names apart before it looks at length and bytes. Hashing and
 * comparing fold through the same lower-case table, so names that differ only in case always get
 * the same hash. Any change of the text has to invalidate or replace the cached hash with it.
 */
#include "webplugin/core/http/http_hdr_name.h"

#include <cstring>

namespace {

constexpr auto makeLower() {
    struct Table {
        unsigned char bytes[256];
    } t{};
    for (int i = 0; i < 256; ++i) {
        t.bytes[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    }
    return t;
}
constexpr auto kLower = makeLower();

}  // namespace

// Filled from a compile-time table, so it is ready before any constructor runs at load time; the
// constants below already hash through it then.
const unsigned char GTWHTTPHdrNameRef::m_lower[256] = {
#define L(i) kLower.bytes[i]
#define L8(i) L(i), L(i + 1), L(i + 2), L(i + 3), L(i + 4), L(i + 5), L(i + 6), L(i + 7)
#define L64(i) L8(i), L8(i + 8), L8(i + 16), L8(i + 24), L8(i + 32), L8(i + 40), L8(i + 48), L8(i + 56)
    L64(0), L64(64), L64(128), L64(192)
#undef L64
#undef L8
#undef L
};

GTWHTTPHdrNameRef::GTWHTTPHdrNameRef(GTWAllocator* allocator)
    : m_ref(allocator, &gtw_strcmp, &gtw_string_hasher), m_hashValid(false), m_hash(0) {}

GTWHTTPHdrNameRef::GTWHTTPHdrNameRef(const GTWStringRefT<char>& name, GTWAllocator* allocator)
    : GTWHTTPHdrNameRef(allocator) {
    m_ref.set(name);
}

GTWHTTPHdrNameRef::GTWHTTPHdrNameRef(const char* literal, int32_t length)
    : GTWHTTPHdrNameRef(static_cast<GTWAllocator*>(nullptr)) {
    m_ref.set(literal, length, true);
    hash();
}

// The hash travels with the text it was computed from, so a copy of a hashed name needs no second
// pass.
GTWHTTPHdrNameRef::GTWHTTPHdrNameRef(const GTWHTTPHdrNameRef& other)
    : m_ref(other.m_ref), m_hashValid(other.m_hashValid), m_hash(other.m_hash) {}

GTWHTTPHdrNameRef& GTWHTTPHdrNameRef::operator=(const GTWHTTPHdrNameRef& other) {
    if (this != &other) {
        m_ref.set(other.m_ref);
        m_hashValid = other.m_hashValid;
        m_hash = other.m_hash;
    }
    return *this;
}

// Goes through the text overload, so even a hash the other name already holds is computed again on
// next use; assignment keeps it.
void GTWHTTPHdrNameRef::set(const GTWHTTPHdrNameRef& other) {
    set(other.m_ref);
}

void GTWHTTPHdrNameRef::set(const GTWStringRefT<char>& name) {
    m_ref.set(name);
    m_hashValid = false;
}

bool GTWHTTPHdrNameRef::setAllocator(GTWAllocator* allocator) {
    if (!m_ref.setAllocator(allocator)) {
        return false;
    }
    // The cached hash stays valid across this call, which relies on the characters staying the
    // same.
    return m_ref.takeCopy();
}

// Writes the mutable cache without a lock, so a name shared between threads must be hashed
// beforehand. "Host" reads only its first byte: 5381 * 33 = 177573, xor 104 ('h') gives 177613. An
// empty name gives 5381.
uint32_t GTWHTTPHdrNameRef::hash() const {
    if (!m_hashValid) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m_ref.getData());
        int32_t n = m_ref.getLen();
        uint32_t h = 5381;
        for (int32_t i = 0; i < n; i += 4) {
            h = (h * 33u) ^ m_lower[p[i]];
        }
        m_hash = h;
        m_hashValid = true;
    }
    return m_hash;
}

int GTWHTTPHdrNameRef::compare(const GTWHTTPHdrNameRef& other) const {
    if (hash() != other.hash()) {
        return -1;
    }
    // Equal hashes prove little: "Via" and "Vary" both hash just the 'v' and are told apart here,
    // while "If-Match" and "If-Range" agree in length too and need the byte loop.
    int32_t n = getLen();
    if (n != other.getLen()) {
        return -1;
    }
    // Two empty names skip both memcmp and the loop and count as equal.
    const unsigned char* a = reinterpret_cast<const unsigned char*>(getData());
    const unsigned char* b = reinterpret_cast<const unsigned char*>(other.getData());
    // Most names come as the constants spell them: equal bytes need no folding.
    if (n > 0 && std::memcmp(a, b, static_cast<size_t>(n)) == 0) {
        return 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i] && m_lower[a[i]] != m_lower[b[i]]) {
            return -1;
        }
    }
    return 0;
}

// sizeof counts the terminating zero, hence the - 1; text must be a literal, not a pointer. The
// extern declarations in the header give these const objects external linkage.
#define GTW_HDR(var, text) const GTWHTTPHdrNameRef var(text, sizeof(text) - 1);
GTW_HDR(gtw_hdr_accept, "Accept")
GTW_HDR(gtw_hdr_accept_charset, "Accept-Charset")
GTW_HDR(gtw_hdr_accept_encoding, "Accept-Encoding")
GTW_HDR(gtw_hdr_accept_language, "Accept-Language")
GTW_HDR(gtw_hdr_accept_ranges, "Accept-Ranges")
GTW_HDR(gtw_hdr_age, "Age")
GTW_HDR(gtw_hdr_allow, "Allow")
GTW_HDR(gtw_hdr_authorization, "Authorization")
GTW_HDR(gtw_hdr_cache_control, "Cache-Control")
GTW_HDR(gtw_hdr_connection, "Connection")
GTW_HDR(gtw_hdr_content_encoding, "Content-Encoding")
GTW_HDR(gtw_hdr_content_language, "Content-Language")
GTW_HDR(gtw_hdr_content_length, "Content-Length")
GTW_HDR(gtw_hdr_content_location, "Content-Location")
GTW_HDR(gtw_hdr_content_md5, "Content-MD5")
GTW_HDR(gtw_hdr_content_range, "Content-Range")
GTW_HDR(gtw_hdr_content_type, "Content-Type")
GTW_HDR(gtw_hdr_cookie, "Cookie")
GTW_HDR(gtw_hdr_date, "Date")
GTW_HDR(gtw_hdr_etag, "ETag")
GTW_HDR(gtw_hdr_expect, "Expect")
GTW_HDR(gtw_hdr_expires, "Expires")
GTW_HDR(gtw_hdr_from, "From")
GTW_HDR(gtw_hdr_host, "Host")
GTW_HDR(gtw_hdr_if_match, "If-Match")
GTW_HDR(gtw_hdr_if_modified_since, "If-Modified-Since")
GTW_HDR(gtw_hdr_if_none_match, "If-None-Match")
GTW_HDR(gtw_hdr_if_range, "If-Range")
GTW_HDR(gtw_hdr_if_unmodified_since, "If-Unmodified-Since")
GTW_HDR(gtw_hdr_keep_alive, "Keep-Alive")
GTW_HDR(gtw_hdr_last_modified, "Last-Modified")
GTW_HDR(gtw_hdr_location, "Location")
GTW_HDR(gtw_hdr_max_forwards, "Max-Forwards")
GTW_HDR(gtw_hdr_no_cache, "No-Cache")
GTW_HDR(gtw_hdr_pragma, "Pragma")
GTW_HDR(gtw_hdr_proxy_authenticate, "Proxy-Authenticate")
GTW_HDR(gtw_hdr_proxy_authorization, "Proxy-Authorization")
GTW_HDR(gtw_hdr_range, "Range")
GTW_HDR(gtw_hdr_referer, "Referer")
GTW_HDR(gtw_hdr_retry_after, "Retry-After")
GTW_HDR(gtw_hdr_server, "Server")
GTW_HDR(gtw_hdr_set_cookie, "Set-Cookie")
GTW_HDR(gtw_hdr_te, "TE")
GTW_HDR(gtw_hdr_trailer, "Trailer")
GTW_HDR(gtw_hdr_transfer_encoding, "Transfer-Encoding")
GTW_HDR(gtw_hdr_translate, "Translate")
GTW_HDR(gtw_hdr_upgrade, "Upgrade")
GTW_HDR(gtw_hdr_user_agent, "User-Agent")
GTW_HDR(gtw_hdr_vary, "Vary")
GTW_HDR(gtw_hdr_via, "Via")
GTW_HDR(gtw_hdr_warning, "Warning")
GTW_HDR(gtw_hdr_www_authenticate, "WWW-authenticate")
#undef GTW_HDR

const char gtw_val_form_data[] = "application/x-www-form-urlencoded";
