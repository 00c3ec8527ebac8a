// GTWHTTP: the static HTTP tables and URL helpers of the plug-in side. It owns the method table,
// the reason phrases, URL building, the normalisation of request paths into the form that
// access decisions and the back end agree on, and making URLs absolute. Nothing here keeps
// state; results are references to the static tables or text written into the caller's string.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/http/http_hdr_name.h"

enum GTWHTTPMethod : int {
    GTW_HTTP_UNRECOGNIZED = -1,
    GTW_HTTP_OPTIONS = 0,
    GTW_HTTP_GET = 1,
    GTW_HTTP_HEAD = 2,
    GTW_HTTP_POST = 3,
    GTW_HTTP_PUT = 4,
    GTW_HTTP_TRACE = 5,
    GTW_HTTP_PROPFIND = 6,
    GTW_HTTP_PROPPATCH = 7,
    GTW_HTTP_MKCOL = 8,
    GTW_HTTP_COPY = 9,
    GTW_HTTP_MOVE = 10,
};

class GTWHTTP {
  public:
    // The method of an exact (case-sensitive) method name, or GTW_HTTP_UNRECOGNIZED.
    static GTWHTTPMethod getMethod(const GTWStringRef& text, GTWHTTPMethod* out = nullptr);
    // Refers out to the method's name ("unrecognized" for -1).
    static void getMethodName(GTWHTTPMethod method, GTWStringRef* out);
    // Refers out to the reason phrase of a status code; unknown codes fall back as
    // documented with the table.
    static void getReason(int code, GTWStringRef* out);

    // scheme "://" host [":" port] path ["?" query]. The port is left out when it is the
    // scheme's default; a host holding ':' is bracketed. Parts holding CR, LF or NUL are
    // refused: null or false, nothing written.
    static char* buildUrl(const GTWStringRef& scheme, const GTWStringRef& host,
                          const GTWStringRef& port, const GTWStringRef& path,
                          const GTWStringRef& query, GTWAllocator* allocator);
    static bool buildUrl(const GTWStringRef& scheme, const GTWStringRef& host,
                         const GTWStringRef& port, const GTWStringRef& path,
                         const GTWStringRef& query, GTWString* out);
    static bool buildUrl(const GTWLCPStringRef& scheme, const GTWLCPStringRef& host,
                         const GTWLCPStringRef& port, const GTWLCPStringRef& path,
                         const GTWLCPStringRef& query, GTWLCPString* out);

    // Appends the normalised form of a request path to out: repeated separators collapsed,
    // "." and ".." resolved (a climb above the root, or a NUL, is refused with
    // GTW_S_ACCESS_DENIED), leading blanks of segments dropped and, unless caseSensitive,
    // lower-cased. With windowsFileSystem "\" separates segments too, trailing dots and
    // blanks and "::$DATA" stream suffixes are dropped and short (8.3) names are refused.
    static int processURI(bool caseSensitive, bool windowsFileSystem, const GTWStringRef& uri,
                          GTWString* out);

    // True for a URL that starts with "http://" or "https://", in any case.
    static bool isAbsoluteURL(const GTWStringRef& url);
    // url made absolute against base (an http or https URL): replaces out's text.
    static int buildAbsoluteURL(const GTWStringRef& base, const GTWStringRef& url,
                                GTWString* out);
};

// True when the text holds a CR, LF or NUL byte, which no built header text may carry.
bool gtw_http_has_line_break(const char* text, int32_t length);
inline bool gtw_http_has_line_break(const GTWStringRefT<char>& text) {
    return gtw_http_has_line_break(text.getData(), text.getLen());
}

// A Content-Length value: plain decimal digits (no sign, blank or other byte) that fit 32 bits.
bool gtw_http_plain_decimal(const GTWStringRefT<char>& text, unsigned int* out);
