// URL building, request-path normalisation and absolute URLs of GTWHTTP.
#include <cstring>

#include "serviceability/nqs/nqs.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_chars.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/http/http_status.h"
#include "webplugin/core/msg/msg_log.h"
#include "serviceability/base/svc_handles.h"

// Builds URLs from their parts, resolves a relative URL against a base URL, and reduces request
// paths to a normal form. URL building runs in two passes over one UrlParts: planUrl checks the
// parts, settles which optional pieces are written and sums the length, then writeUrl copies into
// room of that size, so the two must agree on the pieces. buildAbsoluteURL splits its base with
// GTWHTTPParser and goes through the same builder. processURI works segment by segment and appends
// to what its output already holds.
bool gtw_http_has_line_break(const char* text, int32_t length) {
    return gtw_http::lineBreakAt(reinterpret_cast<const unsigned char*>(text), 0, length) < length;
}

namespace {

// The pointers refer to the caller's strings, so the struct must not outlive the call that made
// it. The flags and the length mean nothing until planUrl has returned true.
struct UrlParts {
    const GTWStringRefT<char>* scheme;
    const GTWStringRefT<char>* host;
    const GTWStringRefT<char>* port;
    const GTWStringRefT<char>* path;
    const GTWStringRefT<char>* query;
    bool writePort;
    bool bracketHost;
    bool writeQuery;
    int64_t length;
};

// Decides what the URL holds and its length; false when a part carries a line break.
bool planUrl(UrlParts& u) {
    // A line break in a part could begin a new header line once the URL is sent in an HTTP header,
    // so the parts are checked before anything is written.
    const GTWStringRefT<char>* all[] = {u.scheme, u.host, u.port, u.path, u.query};
    for (const GTWStringRefT<char>* part : all) {
        if (gtw_http_has_line_break(*part)) {
            return false;
        }
    }
    const char* s = u.scheme->getData();
    int32_t sn = u.scheme->getLen();
    // Any scheme other than http, compared without case, gets 443 here, so port 80 is dropped for
    // "HTTP" but written for "HTTPS".
    const char* defaultPort = gtw_http::asciiNCaseEquals(s, sn, "http", 4) ? "80" : "443";
    int32_t pn = u.port->getLen();
    u.writePort = pn > 0 && !(pn == static_cast<int32_t>(std::strlen(defaultPort)) &&
                              std::memcmp(u.port->getData(), defaultPort, static_cast<size_t>(pn)) == 0);
    // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart
    // from the port: "::1" is written as "[::1]".
    u.bracketHost = std::memchr(u.host->getData(), ':', static_cast<size_t>(u.host->getLen())) != nullptr;
    u.writeQuery = u.query->getLen() > 0;
    // The 3 is for "://". With http, h, 8080, /a and x=1 the sum is 4 + 3 + 1 + 5 + 2 + 4 = 19.
    // Adding in 64 bits keeps long parts from overflowing.
    u.length = static_cast<int64_t>(sn) + 3 + u.host->getLen() + (u.bracketHost ? 2 : 0) +
               (u.writePort ? 1 + pn : 0) + u.path->getLen() +
               (u.writeQuery ? 1 + u.query->getLen() : 0);
    // Staying below INT32_MAX leaves the length plus its closing NUL within 32 bits.
    return u.length < INT32_MAX;
}

// Needs a plan from planUrl and length + 1 bytes at p, because a NUL follows the text. The pieces
// must match the sum in planUrl one for one.
char* writeUrl(const UrlParts& u, char* p) {
    auto put = [&p](const char* text, int32_t n) {
        std::memcpy(p, text, static_cast<size_t>(n));
        p += n;
    };
    put(u.scheme->getData(), u.scheme->getLen());
    put("://", 3);
    if (u.bracketHost) {
        *p++ = '[';
    }
    put(u.host->getData(), u.host->getLen());
    if (u.bracketHost) {
        *p++ = ']';
    }
    if (u.writePort) {
        *p++ = ':';
        put(u.port->getData(), u.port->getLen());
    }
    put(u.path->getData(), u.path->getLen());
    if (u.writeQuery) {
        *p++ = '?';
        put(u.query->getData(), u.query->getLen());
    }
    *p = '\0';
    return p;
}

bool buildInto(UrlParts& u, GTWStringT<char>* out) {
    // Both checks come before the first write, so a refused part leaves the old content of out in
    // place. On success the text is written from the start and replaces that content.
    if (!planUrl(u) || !out->grow(static_cast<int32_t>(u.length))) {
        return false;
    }
    writeUrl(u, out->getData());
    out->setLength(static_cast<int32_t>(u.length));
    return true;
}

bool isSeparator(unsigned char b, bool windows) {
    return b == '/' || (windows && b == '\\');
}

// Windows ignores trailing dots and blanks of a name and reads "name::$DATA" as the file.
void trimWindowsName(const char* s, int32_t& n) {
    // Loops because one ending can hide another: "file.asp::$data." loses the dot, then the stream
    // suffix. "." and ".." are left whole so that processURI still sees them as dot segments.
    for (;;) {
        if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) {
            return;
        }
        if (n > 0 && (s[n - 1] == '.' || s[n - 1] == ' ')) {
            --n;
        } else if (n >= 7 && gtw_http::asciiNCaseEquals(s + n - 7, 7, "::$DATA", 7)) {
            n -= 7;
        } else {
            return;
        }
    }
}

// An 8.3 short name: the part before the first '.' ends in '~' and one or more digits.
bool isShortName(const char* s, int32_t n) {
    int32_t end = 0;
    while (end < n && s[end] != '.') {
        ++end;
    }
    // For "NAME~12.TXT" end is 7, the digits take i back to 5, and s[4] is '~', so it matches.
    // "a~b.txt" has no digit before the dot and does not.
    int32_t i = end;
    while (i > 0 && gtw_http::isDigit(static_cast<unsigned char>(s[i - 1]))) {
        --i;
    }
    return i < end && i > 0 && s[i - 1] == '~';
}

// Appends the segment lower-cased character by character through the text library.
int appendLowered(const char* s, int32_t n, GTWString* out) {
    char run[256];
    int32_t r = 0;
    int32_t i = 0;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            run[r++] = static_cast<char>(gtw_http::asciiLower(b));
            ++i;
            // ASCII is gathered and appended in blocks: 300 letters go out as 256 here and 44
            // after the loop.
            if (r == static_cast<int32_t>(sizeof run)) {
                if (!out->append(run, r)) {
                    return GTW_S_NO_MEMORY;
                }
                r = 0;
            }
            continue;
        }
        // The waiting ASCII must go out before the converted character, or the order of the text
        // would change.
        if (r > 0 && !out->append(run, r)) {
            return GTW_S_NO_MEMORY;
        }
        r = 0;
        nqs_wchar wc = 0;
        int used = nqs_mbtowc(gtwsvc_get_utf8_code_page(), &wc, s + i, static_cast<size_t>(n - i));
        if (used <= 0) {
            // The segment ends at n and not at a NUL, so it is put into a string of its own for
            // the message.
            GTWString segment(s, n);
            GTW_MSG_LOG(0, GTW_SEV_ERROR, GTW_S_MB_TO_WC_MSG, segment.getData());
            return GTW_S_MB_TO_WC;
        }
        nqs_wchar lower = nqs_towlower(gtwsvc_get_locale(), wc);
        char mb[8];
        int made = nqs_wctomb(gtwsvc_get_utf8_code_page(), mb, lower);
        if (made <= 0) {
            nqs_wchar wide[2] = {lower, 0};
            GTW_MSG_LOG(0, GTW_SEV_ERROR, GTW_S_WC_TO_MB_MSG, wide);
            return GTW_S_WC_TO_MB;
        }
        if (!out->append(mb, made)) {
            return GTW_S_NO_MEMORY;
        }
        i += used;
    }
    if (r > 0 && !out->append(run, r)) {
        return GTW_S_NO_MEMORY;
    }
    return 0;
}

}  // namespace

// Returns null both for refused parts and for a failed allocation. The block belongs to the
// caller, who frees it through the same allocator.
char* GTWHTTP::buildUrl(const GTWStringRef& scheme, const GTWStringRef& host,
                        const GTWStringRef& port, const GTWStringRef& path,
                        const GTWStringRef& query, GTWAllocator* allocator) {
    UrlParts u{&scheme, &host, &port, &path, &query, false, false, false, 0};
    if (!planUrl(u)) {
        return nullptr;
    }
    char* block = static_cast<char*>(GTWAllocator::allocate(allocator, static_cast<uint64_t>(u.length) + 1));
    if (block != nullptr) {
        writeUrl(u, block);
    }
    return block;
}

bool GTWHTTP::buildUrl(const GTWStringRef& scheme, const GTWStringRef& host,
                       const GTWStringRef& port, const GTWStringRef& path,
                       const GTWStringRef& query, GTWString* out) {
    UrlParts u{&scheme, &host, &port, &path, &query, false, false, false, 0};
    return buildInto(u, out);
}

bool GTWHTTP::buildUrl(const GTWLCPStringRef& scheme, const GTWLCPStringRef& host,
                       const GTWLCPStringRef& port, const GTWLCPStringRef& path,
                       const GTWLCPStringRef& query, GTWLCPString* out) {
    UrlParts u{&scheme, &host, &port, &path, &query, false, false, false, 0};
    return buildInto(u, out);
}

// Returns 0 or a status. After a failure out may still hold segments appended earlier, so its
// content must not be used then.
int GTWHTTP::processURI(bool caseSensitive, bool windowsFileSystem, const GTWStringRef& uri,
                        GTWString* out) {
    const char* s = uri.getData();
    int32_t len = uri.getLen();
    int32_t base = out->getLen();
    if (static_cast<int64_t>(base) + len >= INT32_MAX || !out->grow(base + len)) {
        return GTW_S_NO_MEMORY;
    }
    // C string functions stop at a NUL, so a path holding one could be read as a shorter path
    // later on.
    if (std::memchr(s, '\0', static_cast<size_t>(len)) != nullptr) {
        return GTW_S_ACCESS_DENIED;
    }
    int32_t root = base;  // where the first segment starts: after the leading "/" if any
    int32_t depth = 0;    // segments in out
    bool trailingSlash = false;
    if (len == 0) {
        return 0;
    }
    int32_t i = 0;
    int index = 0;
    for (;;) {
        int32_t start = i;
        while (i < len && !isSeparator(static_cast<unsigned char>(s[i]), windowsFileSystem)) {
            ++i;
        }
        int32_t end = i;
        bool last = i == len;
        bool separated = !last;
        ++i;  // the separator, when there is one
        while (start < end && s[start] == ' ') {
            ++start;
        }
        const char* seg = s + start;
        int32_t n = end - start;
        if (windowsFileSystem) {
            // Trimming comes before the dot checks below, so that ".. " on Windows is handled as
            // "..".
            trimWindowsName(seg, n);
            if (isShortName(seg, n)) {
                return GTW_S_ACCESS_DENIED;
            }
        }
        // Reset for each segment, so only the last one decides whether the path ends in a slash.
        trailingSlash = false;
        if (index++ == 0 && n == 0) {
            if (separated) {
                // An absolute path.
                if (!out->append('/')) {
                    return GTW_S_NO_MEMORY;
                }
                root = base + 1;
            }
        } else if (n == 0 || (n == 1 && seg[0] == '.')) {
            trailingSlash = last;
        } else if (n == 2 && seg[0] == '.' && seg[1] == '.') {
            // With no segment left to drop, ".." would climb above the start of this path or into
            // the text out held before the call.
            if (depth == 0) {
                return GTW_S_ACCESS_DENIED;
            }
            // Drop the last segment and the separator in front of it.
            int32_t cut = out->getLen();
            // From "/a/b" the cut moves back to just after the second slash and then drops it,
            // giving "/a". It stops at root, so the leading slash stays.
            while (cut > root && out->getData()[cut - 1] != '/') {
                --cut;
            }
            if (cut > root) {
                --cut;
            }
            out->setLength(cut);
            --depth;
            trailingSlash = last;
        } else {
            if (depth > 0 && !out->append('/')) {
                return GTW_S_NO_MEMORY;
            }
            int rc = caseSensitive ? (out->append(seg, n) ? 0 : static_cast<int>(GTW_S_NO_MEMORY))
                                   : appendLowered(seg, n, out);
            if (rc != 0) {
                return rc;
            }
            ++depth;
        }
        if (last) {
            break;
        }
    }
    // At depth 0 an absolute path already ends in its leading slash, so "/a/.." gives "/" and not
    // "//".
    if (trailingSlash && depth > 0 && !out->append('/')) {
        return GTW_S_NO_MEMORY;
    }
    return 0;
}

bool GTWHTTP::isAbsoluteURL(const GTWStringRef& url) {
    const char* s = url.getData();
    int32_t n = url.getLen();
    return (n >= 8 && gtw_http::asciiNCaseCompare(s, "https://", 8) == 0) ||
           (n >= 7 && gtw_http::asciiNCaseCompare(s, "http://", 7) == 0);
}

int GTWHTTP::buildAbsoluteURL(const GTWStringRef& base, const GTWStringRef& url, GTWString* out) {
    if (gtw_http_has_line_break(url)) {
        return GTW_S_SYS_INVALID;
    }
    if (isAbsoluteURL(url)) {
        return out->assign(url) ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
    }
    GTWBufferCursor cursor;
    cursor.set(GTWBuffer(base));
    GTWStringRef scheme;
    GTWStringRef host;
    GTWStringRef port;
    GTWStringRef path;
    GTWStringRef query;
    int rc = GTWHTTPParser::parseHTTPURL(cursor, &scheme, &host, &port, &path, &query);
    if (rc != 0) {
        return rc;
    }
    if (scheme.getLen() == 0) {
        // Only an http or https base can anchor a URL.
        return GTW_S_NOT_AVAILABLE;
    }
    GTWStringRef empty;
    // buildUrl would refuse these too, but its false is reported below as lack of memory. The base
    // query is not checked because it is not written.
    if (gtw_http_has_line_break(scheme) || gtw_http_has_line_break(host) ||
        gtw_http_has_line_break(port) || gtw_http_has_line_break(path)) {
        return GTW_S_SYS_INVALID;
    }
    if (url.getLen() > 0 && url.getData()[0] == '/') {
        return buildUrl(scheme, host, port, url, empty, out) ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
    }
    GTWStringRef dir("/", 1, true);
    const void* slash = nullptr;
    for (int32_t k = path.getLen(); k > 0; --k) {
        if (path.getData()[k - 1] == '/') {
            slash = path.getData() + k - 1;
            break;
        }
    }
    if (slash != nullptr) {
        dir.set(path.getData(), static_cast<int32_t>(static_cast<const char*>(slash) - path.getData()) + 1);
    }
    if (!buildUrl(scheme, host, port, dir, empty, out) || !out->append(url)) {
        return GTW_S_NO_MEMORY;
    }
    return 0;
}

// Accepts digits alone, with no sign or blank, and writes out only on success.
bool gtw_http_plain_decimal(const GTWStringRefT<char>& text, unsigned int* out) {
    int32_t n = text.getLen();
    if (n < 1)
        return false;
    uint64_t v = 0;
    for (int32_t i = 0; i < n; ++i) {
        char c = text.getData()[i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot wrap. 4294967295 passes and 4294967296 is refused.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    *out = static_cast<unsigned int>(v);
    return true;
}
