/*
 * Builds percent-encoded copies of texts and takes URLs apart. The exported encoders end in one
 * loop, encode, either directly or through a sibling; it gets a table of the bytes to escape,
 * worked out at compile time, and flags for '%' and the blank. uri_get_buf supplies its output
 * buffer, sized for the worst case. uri_explode cuts host and path into separate allocations and
 * sends its failures through one lambda that releases them.
 */
#include "reverseproxy/daemon/http/urls/uri_encode.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/http/urls/url_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

using escape_set = std::array<bool, 256>;

// Controls, the blank and 0x7F-0xFF, with the extra bytes of the set.
constexpr escape_set controls_and(const char* extra) {
    escape_set set{};
    for (int b = 0; b < 256; ++b) {
        set[b] = b <= 0x20 || b >= 0x7F;
    }
    for (const char* p = extra; *p != '\0'; ++p) {
        set[static_cast<unsigned char>(*p)] = true;
    }
    return set;
}

// Every byte but letters, digits and the kept ones.
constexpr escape_set all_but(const char* kept) {
    escape_set set{};
    for (int b = 0; b < 256; ++b) {
        bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        set[b] = !alnum;
    }
    for (const char* p = kept; *p != '\0'; ++p) {
        set[static_cast<unsigned char>(*p)] = false;
    }
    return set;
}

// '%' is not in this set: uri_encode_string passes kPercentPairs, and that branch of encode
// settles '%' before the set is looked at.
constexpr escape_set kLocation = controls_and("\"#&:;<=>?@\\");
constexpr escape_set kCookie = controls_and("\"%(),/:;<=>?@[\\]{}");
// '+' is not among the kept bytes, so one in the text becomes %2B and cannot be mistaken for the
// '+' that kBlankPlus writes for a blank.
constexpr escape_set kQuery = all_but("*-._");
constexpr escape_set kQueryKeepAt = all_but("*-._@");
// '%' passes here, so escapes already in the text survive: "%20" stays "%20", while kHeader turns
// it into "%2520".
constexpr escape_set kLinkLocation = controls_and("");
constexpr escape_set kHeader = controls_and("%");

// How the encoder treats '%' and the blank beyond its set.
enum encode_flags : unsigned {
    kPercentPairs = 1,  // "%%" is copied; a lone '%' is escaped
    kBlankPlus = 2,     // the blank becomes '+'
};

// No input byte may yield more than three output bytes: that is the room uri_get_buf allocates.
// extra can only add a byte to those escaped, and with kPercentPairs it does not stop "%%" from
// being copied.
char* encode(const char* text, const escape_set& set, unsigned flags, char extra = 0) {
    if (text == nullptr) {
        return nullptr;
    }
    char* out = uri_get_buf(text);
    char* o = out;
    for (const char* p = text; *p != '\0'; ++p) {
        auto b = static_cast<unsigned char>(*p);
        if ((flags & kPercentPairs) != 0 && b == '%') {
            // At the last character p[1] is the terminating NUL, so the look ahead stays inside
            // the text. Pairs are taken from the left: "%%%" becomes "%%%25". A '%' without a
            // partner leaves the whole if chain and is escaped below, whatever the set holds.
            if (p[1] == '%') {
                *o++ = '%';
                *o++ = '%';
                ++p;
                continue;
            }
        } else if ((flags & kBlankPlus) != 0 && b == ' ') {
            *o++ = '+';
            continue;
        } else if (!set[b] && (extra == 0 || b != static_cast<unsigned char>(extra))) {
            *o++ = static_cast<char>(b);
            continue;
        }
        *o++ = '%';
        *o++ = kHex[b >> 4];
        *o++ = kHex[b & 0x0F];
    }
    *o = '\0';
    return out;
}

}  // namespace

extern "C" char* uri_get_buf(const char* text) {
    vxurl::url_trace_scope trace("uri_get_buf");
    if (text == nullptr) {
        return nullptr;
    }
    return static_cast<char*>(xmalloc(3 * static_cast<uint64_t>(strlen(text)) + 1));
}

extern "C" char* uri_encode_string(const char* text, char extra) {
    vxurl::url_trace_scope trace("uri_encode_string");
    return encode(text, kLocation, kPercentPairs, extra);
}

extern "C" char* uri_encode_location(const char* text) {
    vxurl::url_trace_scope trace("uri_encode_location");
    return uri_encode_string(text, 0);
}

extern "C" char* uri_encode_cookie_string(const char* text) {
    vxurl::url_trace_scope trace("uri_encode_cookie_string");
    return encode(text, kCookie, 0);
}

extern "C" char* uri_encode_RCF2068_location(const char* text) {
    vxurl::url_trace_scope trace("uri_encode_RCF2068_location");
    return uri_encode_cookie_string(text);
}

extern "C" char* uri_encode_query(const char* text, int plus) {
    vxurl::url_trace_scope trace("uri_encode_query");
    // The setting is read on each call, so a change applies from the next encoding on.
    const escape_set& set = vx_cfg.server_uri_encode_all_fsso_args != 0 ? kQuery : kQueryKeepAt;
    return encode(text, set, plus != 0 ? static_cast<unsigned>(kBlankPlus) : 0u);
}

extern "C" char* uri_encode_form_arg(const char* text) {
    vxurl::url_trace_scope trace("uri_encode_form_arg");
    return uri_encode_query(text, 1);
}

extern "C" char* uri_encode_redirect_query(const char* text) {
    vxurl::url_trace_scope trace("uri_encode_redirect_query");
    return uri_encode_query(text, 0);
}

extern "C" char* uri_encode_link_location(const char* text) {
    vxurl::url_trace_scope trace("uri_encode_link_location");
    return encode(text, kLinkLocation, 0);
}

extern "C" char* uri_encode_link_query(const char* text) {
    vxurl::url_trace_scope trace("uri_encode_link_query");
    static constexpr escape_set kBlankTab = [] {
        escape_set set{};
        set[' '] = true;
        set['\t'] = true;
        return set;
    }();
    return encode(text, kBlankTab, 0);
}

extern "C" char* uri_encode_header(const char* text) {
    vxurl::url_trace_scope trace("uri_encode_header");
    return encode(text, kHeader, 0);
}

extern "C" int uri_is_partial(const char* uri) {
    vxurl::url_trace_scope trace("uri_is_partial");
    if (uri == nullptr) {
        return 1;
    }
    for (const char* p = uri; *p != '\0'; ++p) {
        if (*p == ':') {
            return 0;
        }
        if (*p == '/') {
            return 1;
        }
    }
    return 1;
}

extern "C" char* str_span_dup(const char* start, const char* end) {
    vxurl::url_trace_scope trace("str_span_dup");
    // end must not lie before start, or the difference wraps to a huge size. Equal pointers give
    // an empty text.
    size_t length = static_cast<size_t>(end - start);
    auto* out = static_cast<char*>(xmalloc(length + 1));
    memcpy(out, start, length);
    out[length] = '\0';
    return out;
}

extern "C" int uri_explode(const char* uri, int* is_full, int* is_http, char** host,
                           uint16_t* port, char** path) {
    // Entry and exit are traced by hand because the exit carries a status, 0 for success and 1 for
    // failure, the reverse of the return value. A new return must go through fail or call
    // url_trace_exit itself.
    vxurl::url_trace_entry("uri_explode");
    *host = nullptr;
    *path = nullptr;
    auto fail = [&](const char* reason) {
        vxurl::url_trace_detail("%s", reason);
        free(*host);
        free(*path);
        *host = nullptr;
        *path = nullptr;
        vxurl::url_trace_exit("uri_explode", 1);
        return 0;
    };
    if (uri == nullptr) {
        return fail("URI is NULL\n");
    }
    const char* rest = nullptr;
    if (strncasecmp(uri, "http://", 7) == 0) {
        *is_full = 1;
        *is_http = 1;
        *port = 80;
        rest = uri + 7;
    } else if (strncasecmp(uri, "https://", 8) == 0) {
        *is_full = 1;
        *is_http = 0;
        *port = 443;
        rest = uri + 8;
    } else {
        *is_full = 0;
    }
    if (rest != nullptr) {
        const char* slash = strchr(rest, '/');
        if (slash == nullptr) {
            return fail("No trailing slash.\n");
        }
        const char* colon = static_cast<const char*>(memchr(rest, ':', slash - rest));
        const char* host_end = colon != nullptr ? colon : slash;
        if (colon != nullptr) {
            uint32_t value = 0;
            const char* p = colon + 1;
            // The test on value stops the loop long before 32 bits overflow: the most it can reach
            // is 65535 * 10 + 9 = 655359.
            while (p < slash && *p >= '0' && *p <= '9' && value <= 65535) {
                value = value * 10 + static_cast<uint32_t>(*p - '0');
                ++p;
            }
            // Refuses, in this order, a stop before the slash ("80x"), no digits at all ("h:/"),
            // and the values 0 and 65536 or more. port is written only after this, so a bad one
            // leaves the default.
            if (p != slash || p == colon + 1 || value < 1 || value > 65535) {
                return fail("Bad port in URI\n");
            }
            *port = static_cast<uint16_t>(value);
        }
        if (host_end == rest) {
            return fail("hostname is NULL\n");
        }
        *host = str_span_dup(rest, host_end);
        *path = xstrdup(slash);
    } else {
        *path = xstrdup(uri);
    }
    // Only an empty partial URI can have an empty path; that of a full URL starts with its slash.
    if (**path == '\0') {
        return fail("path is NULL\n");
    }
    vxurl::url_trace_detail("uri_explode: full %d host %s port %u path %s", *is_full,
                            *host != nullptr ? *host : "(null)",
                            static_cast<unsigned>(*is_full != 0 ? *port : 0), *path);
    vxurl::url_trace_exit("uri_explode", 0);
    return 1;
}
