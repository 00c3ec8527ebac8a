/*
 * Validates numeric addresses, host names and ports by scanning their text, and resolves host
 * names through getaddrinfo. The checks do no lookups; they return 1 or 0 and trace the reason for
 * a refusal. For names and ports, the null-terminated forms measure the text and hand over to the
 * length forms, which hold the rules. Resolution clears its outputs first and allocates the
 * caller's copies only once a name has been found, so a failed lookup leaves null pointers and a
 * nonzero status.
 */
#include "webruntime/webcore/inet_check.h"

#include <netdb.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/sock_error.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kResolveFailedMsg = 0x38ad5426;  // NTXKQ1062E
constexpr uint32_t kResolveFailed = 0x38ad5427;     // NTXKQ1063E
constexpr int kCheckLevel = 4;

// Formats only when the socket component's debug level is at least the given level, so disabled
// tracing costs no vsnprintf. Text beyond 511 characters is cut off.
__attribute__((format(printf, 2, 3))) void trace(int level, const char* fmt, ...) {
    if (vrw_svc_debug_level(VRW_SVC_WKQ, WKQ_S_SOCKET) < level) {
        return;
    }
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    vrw_svc_debug(VRW_SVC_WKQ, __FILE__, __LINE__, WKQ_S_SOCKET, level, line);
}

// Lets %p print a character's byte value. Going through unsigned char keeps bytes above 0x7f from
// being sign-extended.
void* as_ptr(char c) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<unsigned char>(c)));
}

bool is_hex(char c) {
    return isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The bytes a host name takes as they stand: ASCII letters and digits and "-._~!$&'()*+,;=".
struct HostNameBytes {
    // Indexed by unsigned byte value. Bytes not set below stay false, among them '%', which the
    // host name check handles itself.
    bool plain[256] = {};
    constexpr HostNameBytes() {
        for (int c = '0'; c <= '9'; ++c) {
            plain[c] = true;
        }
        for (int c = 'a'; c <= 'z'; ++c) {
            plain[c] = true;
            plain[c - 'a' + 'A'] = true;
        }
        for (const char* c = "-._~!$&'()*+,;="; *c != '\0'; ++c) {
            plain[static_cast<unsigned char>(*c)] = true;
        }
    }
};
constexpr HostNameBytes kHostNameBytes;

}  // namespace

// Walks the text one segment at a time, checking length and characters, and judges the number of
// separators at the end. An IPv6 text may finish with a dotted IPv4 part, which is checked by a
// recursive call with the IPv4 family.
extern "C" int isIpAddress2(int family, const char* text) {
    if (text == nullptr) {
        trace(kCheckLevel, "isIpAddress2: input node is NULL\n");
        return 0;
    }
    size_t maxlen;
    char sep;
    int maxseg;
    bool v6;
    if (family == KSW_AF_INET) {
        maxlen = 21, sep = '.', maxseg = 3, v6 = false;
    } else if (family == KSW_AF_INET6) {
        maxlen = 64, sep = ':', maxseg = 4, v6 = true;
    } else {
        trace(kCheckLevel, "isIpAddress2: invalid family (%d)\n", family);
        return 0;
    }
    size_t len = strlen(text);
    if (len > maxlen) {
        trace(kCheckLevel, "isIpAddress2: input node len (%d) > %d\n", static_cast<int>(len),
              static_cast<int>(maxlen));
        return 0;
    }
    const char* dc = strstr(text, "::");
    long dcoff = dc != nullptr ? dc - text : -1;
    if (dc != nullptr) {
        // Searching from dc + 1 also finds an overlapping pair, so ":::" is refused just like
        // "1::2::3".
        const char* second = strstr(dc + 1, "::");
        if (second != nullptr) {
            trace(kCheckLevel, "isIpAddress2: 2nd occurrence of :: at offset (%d)\n",
                  static_cast<int>(second - text));
            return 0;
        }
    }
    int separators = 0;
    size_t pos = 0;
    for (;;) {
        const char* seg = text + pos;
        if (v6 && strchr(seg, ':') == nullptr && separators >= 2 && strchr(seg, '.') != nullptr) {
            if (!isIpAddress2(KSW_AF_INET, seg)) {
                trace(kCheckLevel, "isIpAddress2: Invalid embedded ipv4 address (%s)\n", seg);
                return 0;
            }
            break;
        }
        const char* end = strchr(seg, sep);
        size_t seglen = end != nullptr ? static_cast<size_t>(end - seg) : strlen(seg);
        if (seglen == 0 || seglen > static_cast<size_t>(maxseg)) {
            long start = static_cast<long>(pos);
            // Empty segments are accepted only at the "::" itself. In "1::" it sits at offset 1
            // and the empty segments start at 2 and 3; in "::1" it sits at 0 and they start at 0
            // and 1. A segment that is too long fails wherever it stands.
            bool at_gap = v6 && dc != nullptr && seglen == 0 &&
                          (start == dcoff || start == dcoff + 1 || start == dcoff + 2);
            if (!at_gap) {
                trace(kCheckLevel, "isIpAddress2: seg length out of range (%d)>%d or <1\n",
                      static_cast<int>(seglen), maxseg);
                return 0;
            }
        }
        int value = 0;
        for (size_t i = 0; i < seglen; ++i) {
            char c = seg[i];
            if (v6 ? !is_hex(c) : !is_digit(c)) {
                trace(kCheckLevel,
                      v6 ? "isIpAddress2: char %d (%p) is not a hex digit\n"
                         : "isIpAddress2: char %d (%p) is not a digit\n",
                      static_cast<int>(pos + i), as_ptr(c));
                return 0;
            }
            // Only the IPv4 range test uses this value. The length check has already limited the
            // segment to three or four characters, so it cannot overflow.
            value = value * 10 + (c - '0');
        }
        if (!v6 && value > 255) {
            trace(kCheckLevel, "isIpAddress2: seg value out of range (%d)>255\n", value);
            return 0;
        }
        if (end == nullptr) {
            break;
        }
        ++separators;
        pos += seglen + 1;
    }
    if (!v6) {
        if (separators != 3) {
            trace(kCheckLevel, "isIpAddress2: Invalid dot count: %d != 3\n", separators);
            return 0;
        }
        return 1;
    }
    // The "::" replaces a run of groups, so the colon count may vary: "::" alone has 2. Without
    // it, eight groups need exactly 7 colons.
    if (dc != nullptr) {
        if (separators < 2 || separators > 7) {
            trace(kCheckLevel, "isIpAddress2: Invalid colon count: %d not betw 2&7\n", separators);
            return 0;
        }
    } else if (separators != 7) {
        trace(kCheckLevel, "isIpAddress2: Invalid colon count: %d != 7\n", separators);
        return 0;
    }
    return 1;
}

extern "C" int isHostName(const char* text) {
    if (text == nullptr) {
        trace(kCheckLevel, "isHostName: host is NULL\n");
        return 0;
    }
    return isHostNameLength(text, strlen(text));
}

// Reads only the first len bytes, so the text needs no terminator at that point.
extern "C" int isHostNameLength(const char* text, size_t len) {
    if (len < 1 || len > 255) {
        trace(kCheckLevel, "isHostName: host length out of range (%d) >%d or <1\n",
              static_cast<int>(len), 255);
        return 0;
    }
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (kHostNameBytes.plain[c]) {
            continue;
        }
        if (c == '%') {
            // Both hex digits must lie within len. For "a%2" with len 3 the '%' is at 1, and 1 + 2
            // is not below 3, so it is refused; "a%20" with len 4 passes.
            if (i + 2 >= len || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) {
                trace(kCheckLevel, "isHostName: invalid pct-encoding at offset (%d)\n",
                      static_cast<int>(i));
                return 0;
            }
            i += 2;
            continue;
        }
        trace(kCheckLevel, "isHostName: invalid char (%p) at offset (%d)\n", as_ptr(text[i]),
              static_cast<int>(i));
        return 0;
    }
    return 1;
}

extern "C" int isPort(const char* text) {
    if (text == nullptr) {
        trace(kCheckLevel, "isPort: port is NULL\n");
        return 0;
    }
    return isPortLength(text, strlen(text));
}

extern "C" int isPortLength(const char* text, size_t len) {
    // At most five digits keep the value at or below 99999, so it fits an int before the range
    // test. Leading zeros count towards the length: "00080" passes as 80.
    if (len < 1 || len > 5) {
        trace(kCheckLevel, "isPort: port string length out of range (%d)>%d or <1\n",
              static_cast<int>(len), 5);
        return 0;
    }
    int value = 0;
    for (size_t i = 0; i < len; ++i) {
        if (!is_digit(text[i])) {
            trace(kCheckLevel, "isPort: non-numeric char at offset %d (%p)\n", static_cast<int>(i),
                  as_ptr(text[i]));
            return 0;
        }
        value = value * 10 + (text[i] - '0');
    }
    if (value < 1 || value > 65535) {
        trace(kCheckLevel, "isPort: port(%d) > max (%d) or < 0\n", value, 65535);
        return 0;
    }
    return 1;
}

namespace {

// The callers' flag values are fixed by the header and need not match the platform's, so each bit
// is mapped by name. Unknown bits are dropped.
int linux_ni_flags(int flags) {
    int f = 0;
    if ((flags & KSW_NI_NOFQDN) != 0) {
        f |= NI_NOFQDN;
    }
    if ((flags & KSW_NI_NUMERICHOST) != 0) {
        f |= NI_NUMERICHOST;
    }
    if ((flags & KSW_NI_NAMEREQD) != 0) {
        f |= NI_NAMEREQD;
    }
    if ((flags & KSW_NI_NUMERICSERV) != 0) {
        f |= NI_NUMERICSERV;
    }
    if ((flags & KSW_NI_DGRAM) != 0) {
        f |= NI_DGRAM;
    }
    return f;
}

void log_failure(const char* host, int code, const char* text) {
    VRW_LOG(VRW_SVC_WKQ, WKQ_S_SOCKET, VRW_SVC_ERROR, kResolveFailedMsg, "%s%d%s",
            host != nullptr ? host : "(null)", code, text != nullptr ? text : "");
}

}  // namespace

// canon and status must not be null; addr and len may be. The flags take effect only when host is
// an IPv6 literal, as only that case calls getnameinfo.
extern "C" void vrwinet_gethostbyname3(const char* host, char** canon, sockaddr** addr,
                                       uint32_t* len, int flags, uint32_t* status) {
    *status = kResolveFailed;
    *canon = nullptr;
    if (addr != nullptr) {
        *addr = nullptr;
    }
    if (len != nullptr) {
        *len = 0;
    }
    trace(2, "vrwinet_gethostbyname2 ENTRY: hostname=%s\n", host != nullptr ? host : "(null)");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* results = nullptr;
    trace(4, "vrwinet_gethostbyname2 calling getaddrinfo\n");
    // A null host skips the lookup and follows the same failure path as an unknown name.
    int rc = host != nullptr ? getaddrinfo(host, nullptr, &hints, &results) : EAI_NONAME;
    const char* name = nullptr;
    // Declared at this level because name may point into it until the copy is made.
    char buffer[1025];
    // A lookup that succeeds without a canonical name also counts as a failure, logged with code 0
    // and an empty text.
    if (rc != 0 || results == nullptr || results->ai_canonname == nullptr) {
        log_failure(host, rc, rc != 0 ? gai_strerror(rc) : "");
    } else if (results->ai_family != AF_INET && results->ai_family != AF_INET6) {
        log_failure(host, KSW_SOCK_EAFNOSUPPORT, strerror(EAFNOSUPPORT));
    } else if (results->ai_family == AF_INET6 && strchr(host, ':') != nullptr) {
        trace(4, "vrwinet_gethostbyname2 calling getnameinfo\n");
        int nrc = getnameinfo(results->ai_addr, results->ai_addrlen, buffer, sizeof buffer, nullptr,
                              0, linux_ni_flags(flags));
        if (nrc != 0) {
            log_failure(host, nrc, gai_strerror(nrc));
        } else {
            name = buffer;
        }
    } else {
        name = results->ai_canonname;
    }
    if (name != nullptr) {
        *canon = xstrdup(name);
        if (addr != nullptr && len != nullptr) {
            *addr = static_cast<sockaddr*>(malloc(results->ai_addrlen));
            if (*addr != nullptr) {
                memcpy(*addr, results->ai_addr, results->ai_addrlen);
                *len = results->ai_addrlen;
            }
        }
        *status = 0;
    }
    // Freed only after the copies are made, since name and the socket address may point into this
    // list.
    if (results != nullptr) {
        freeaddrinfo(results);
    }
    trace(2, "vrwinet_gethostbyname2 EXIT: canonhost=%s, rc=0x%08lx\n",
          *canon != nullptr ? *canon : "(null)", static_cast<unsigned long>(*status));
}

extern "C" void vrwinet_gethostbyname2(const char* host, char** canon, sockaddr** addr,
                                       uint32_t* len, uint32_t* status) {
    // With this flag getnameinfo fails for an address that has no name instead of returning its
    // numeric form.
    vrwinet_gethostbyname3(host, canon, addr, len, KSW_NI_NAMEREQD, status);
}
