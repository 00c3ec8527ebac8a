// Header names of the plug-in side. GTWHTTPHdrNameRef refers to header-name text it does not
// own and keys every header table: its hash folds case and reads every fourth character, and
// it is cached in the name. The exported gtw_hdr_* constants are hashed when the library is
// loaded, so threads only ever read them.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/multi_hashtable.h"

class GTWHTTPHdrNameRef {
  public:
    using unit_type = char;

    GTW_ALLOCATOR_AWARE_OPERATORS

    explicit GTWHTTPHdrNameRef(GTWAllocator* allocator = nullptr);
    GTWHTTPHdrNameRef(const GTWStringRefT<char>& name, GTWAllocator* allocator = nullptr);
    // A constant name over a literal: measured and hashed at once.
    GTWHTTPHdrNameRef(const char* literal, int32_t length);
    GTWHTTPHdrNameRef(const GTWHTTPHdrNameRef& other);
    GTWHTTPHdrNameRef& operator=(const GTWHTTPHdrNameRef& other);

    // Refers to the other name's text; the cached hash is forgotten.
    void set(const GTWHTTPHdrNameRef& other);
    void set(const GTWStringRefT<char>& name);

    int32_t getLen() const { return m_ref.getLen(); }
    const char* getData() const { return m_ref.getData(); }
    const char* getNullTermData() { return m_ref.getNullTermData(); }
    const GTWStringRefT<char>& getRef() const { return m_ref; }
    operator const GTWStringRefT<char>&() const { return m_ref; }  // NOLINT
    bool setAllocator(GTWAllocator* allocator);

    uint32_t hash() const;
    // 0 when both name the same header (case folded), -1 otherwise: an equality test.
    int compare(const GTWHTTPHdrNameRef& other) const;

    // The case-folding table: A-Z to a-z, every other byte to itself.
    static const unsigned char m_lower[256];

  private:
    GTWStringRefT<char> m_ref;
    mutable bool m_hashValid;
    mutable uint32_t m_hash;
};

// The header table of a request or response: every occurrence of a name, in arrival order per
// name, referring into the parsed text.
using GTWHTTPHeaderTable = GTWMultiHashTable<GTWHTTPHdrNameRef, GTWNCPStringRef, 17>;

extern const GTWHTTPHdrNameRef gtw_hdr_accept;
extern const GTWHTTPHdrNameRef gtw_hdr_accept_charset;
extern const GTWHTTPHdrNameRef gtw_hdr_accept_encoding;
extern const GTWHTTPHdrNameRef gtw_hdr_accept_language;
extern const GTWHTTPHdrNameRef gtw_hdr_accept_ranges;
extern const GTWHTTPHdrNameRef gtw_hdr_age;
extern const GTWHTTPHdrNameRef gtw_hdr_allow;
extern const GTWHTTPHdrNameRef gtw_hdr_authorization;
extern const GTWHTTPHdrNameRef gtw_hdr_cache_control;
extern const GTWHTTPHdrNameRef gtw_hdr_connection;
extern const GTWHTTPHdrNameRef gtw_hdr_content_encoding;
extern const GTWHTTPHdrNameRef gtw_hdr_content_language;
extern const GTWHTTPHdrNameRef gtw_hdr_content_length;
extern const GTWHTTPHdrNameRef gtw_hdr_content_location;
extern const GTWHTTPHdrNameRef gtw_hdr_content_md5;
extern const GTWHTTPHdrNameRef gtw_hdr_content_range;
extern const GTWHTTPHdrNameRef gtw_hdr_content_type;
extern const GTWHTTPHdrNameRef gtw_hdr_cookie;
extern const GTWHTTPHdrNameRef gtw_hdr_date;
extern const GTWHTTPHdrNameRef gtw_hdr_etag;
extern const GTWHTTPHdrNameRef gtw_hdr_expect;
extern const GTWHTTPHdrNameRef gtw_hdr_expires;
extern const GTWHTTPHdrNameRef gtw_hdr_from;
extern const GTWHTTPHdrNameRef gtw_hdr_host;
extern const GTWHTTPHdrNameRef gtw_hdr_if_match;
extern const GTWHTTPHdrNameRef gtw_hdr_if_modified_since;
extern const GTWHTTPHdrNameRef gtw_hdr_if_none_match;
extern const GTWHTTPHdrNameRef gtw_hdr_if_range;
extern const GTWHTTPHdrNameRef gtw_hdr_if_unmodified_since;
extern const GTWHTTPHdrNameRef gtw_hdr_keep_alive;
extern const GTWHTTPHdrNameRef gtw_hdr_last_modified;
extern const GTWHTTPHdrNameRef gtw_hdr_location;
extern const GTWHTTPHdrNameRef gtw_hdr_max_forwards;
extern const GTWHTTPHdrNameRef gtw_hdr_no_cache;
extern const GTWHTTPHdrNameRef gtw_hdr_pragma;
extern const GTWHTTPHdrNameRef gtw_hdr_proxy_authenticate;
extern const GTWHTTPHdrNameRef gtw_hdr_proxy_authorization;
extern const GTWHTTPHdrNameRef gtw_hdr_range;
extern const GTWHTTPHdrNameRef gtw_hdr_referer;
extern const GTWHTTPHdrNameRef gtw_hdr_retry_after;
extern const GTWHTTPHdrNameRef gtw_hdr_server;
extern const GTWHTTPHdrNameRef gtw_hdr_set_cookie;
extern const GTWHTTPHdrNameRef gtw_hdr_te;
extern const GTWHTTPHdrNameRef gtw_hdr_trailer;
extern const GTWHTTPHdrNameRef gtw_hdr_transfer_encoding;
extern const GTWHTTPHdrNameRef gtw_hdr_translate;
extern const GTWHTTPHdrNameRef gtw_hdr_upgrade;
extern const GTWHTTPHdrNameRef gtw_hdr_user_agent;
extern const GTWHTTPHdrNameRef gtw_hdr_vary;
extern const GTWHTTPHdrNameRef gtw_hdr_via;
extern const GTWHTTPHdrNameRef gtw_hdr_warning;
extern const GTWHTTPHdrNameRef gtw_hdr_www_authenticate;

// Header values.
extern const char gtw_val_form_data[];  // "application/x-www-form-urlencoded"
// Values of the Connection header that the multi-leg logins answer with: the web server
// closes the connection after "close" and keeps it for the next leg after "keep-alive".
inline constexpr char gtw_val_conn_close[] = "close";
inline constexpr char gtw_val_conn_keep_alive[] = "keep-alive";
// Separators of query and form arguments: between a name and its value, and between two
// arguments.
inline constexpr char gtw_str_equals[] = "=";
inline constexpr char gtw_str_ampersand[] = "&";
