// Percent decoding, query and form arguments and URL splitting of GTWHTTPParser.
#include <cstring>

#include "serviceability/nqs/nqs.h"
#include "webplugin/core/encoders/uri_encode.h"
#include "webplugin/core/http/http_chars.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/http/http_status.h"
#include "serviceability/base/svc_handles.h"
#include "webplugin/core/trace/trace.h"

namespace {

// Splits URLs, query strings and form bodies that lie under a GTWBufferCursor, and undoes percent
// escapes. Arguments go from parsePostDataSet or parseQueryArgsSet to parsePairs, which takes a
// raw pair from parsePostData, decodes its value and inserts it; parseArgSet inserts values
// undecoded. The functions for a single URL piece take it at the cursor and commit past it, or
// return GTW_S_NOT_AVAILABLE without advancing. They depend on being called in the order of a URL,
// as parseHTTPURL does.
const char* chars(const unsigned char* p) {
    return reinterpret_cast<const char*>(p);
}

// Turns a decoding failure into one status for every cause; the text that tells the causes apart
// goes only to the trace, at level 8. Without a registry or trace the status is still returned.
int badRequest(const char* text) {
    GTWTraceRegistry* registry = GTWTraceRegistry::instance();
    GTWTrace* trace = registry != nullptr ? registry->get("kswebgtw.http") : nullptr;
    if (trace != nullptr && trace->enabled(8)) {
        trace->trace(8, __FILE__, __LINE__, text);
    }
    return GTW_S_HTTP_BAD_REQUEST;
}

// Decodes text into out, writing into out's own buffer (the decoded text is never longer than
// the input). "+" becomes a blank when plusAsBlank. On a bad escape out holds what was decoded
// before it.
int decode(const GTWStringRefT<char>& text, GTWNCPString* out, bool plusAsBlank) {
    const char* s = text.getData();
    int32_t len = text.getLen();
    if (!out->grow(len)) {
        return GTW_S_NO_MEMORY;
    }
    // With nothing to decode the text is copied in one step. A plus counts as something to decode
    // only when it stands for a blank.
    if (std::memchr(s, '%', static_cast<size_t>(len)) == nullptr &&
        (!plusAsBlank || std::memchr(s, '+', static_cast<size_t>(len)) == nullptr)) {
        return out->assign(s, len) ? 0 : static_cast<int>(GTW_S_NO_MEMORY);
    }
    // Taken after grow, since growing may move the buffer. From here on n never passes i, because
    // no escape writes more bytes than it takes up.
    char* o = out->getData();
    int32_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    int32_t i = 0;
    int rc = 0;
    while (i < len) {
        unsigned char b = p[i];
        if (b == '+' && plusAsBlank) {
            o[n++] = ' ';
            ++i;
            continue;
        }
        if (b != '%') {
            o[n++] = static_cast<char>(b);
            ++i;
            continue;
        }
        if (i + 1 >= len) {
            rc = badRequest("Found invalid % sequence - bad request");
            break;
        }
        unsigned char k = p[i + 1];
        if (k == 'u' || k == 'U') {
            int value = 0;
            // Four digits must follow the "%u". A bad digit clears ok and ends the loop, so the
            // value spoiled by -1 is never converted.
            bool ok = len - (i + 2) >= 4;
            for (int j = 0; ok && j < 4; ++j) {
                int h = gtw_hex_value(p[i + 2 + j]);
                ok = h >= 0;
                value = value * 16 + h;
            }
            char mb[8];
            int m = ok && value != 0
                        ? nqs_wctomb(gtwsvc_get_local_code_page(), mb, static_cast<nqs_wchar>(value))
                        : -1;
            // The escape is six bytes long, so a character of more than six bytes in the local
            // code page would break the rule that output never outgrows input. A value of zero
            // also ends up here as -1.
            if (m <= 0 || m > 6) {
                rc = badRequest("Found invalid %uhhhh sequence - bad request");
                break;
            }
            std::memcpy(o + n, mb, static_cast<size_t>(m));
            n += m;
            i += 6;
        } else if (k == '%') {
            o[n++] = '%';
            i += 2;
        } else {
            int hi = gtw_hex_value(k);
            // A missing second digit counts as a bad one, so "%4" at the end of the text is
            // refused. "%2B" gives 2 * 16 + 11 = 43, a plus. "%00" is refused, so an escape cannot
            // put a zero byte into the result.
            int lo = i + 2 < len ? gtw_hex_value(p[i + 2]) : -1;
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
                rc = badRequest("Found invalid %hh sequence - bad request");
                break;
            }
            o[n++] = static_cast<char>(hi * 16 + lo);
            i += 3;
        }
    }
    // Runs on the error path too, so the length matches the bytes written before the bad escape.
    out->setLength(n);
    return rc;
}

}  // namespace

// Leaves a plus alone: "a+b%20c" becomes "a+b c", where decodeFormValue gives "a b c".
int GTWHTTPParser::decodeURI(const Ref& text, GTWNCPString* out) {
    return decode(text, out, false);
}

int GTWHTTPParser::decodeFormValue(const Ref& text, GTWNCPString* out) {
    return decode(text, out, true);
}

// Reads one raw pair and leaves the cursor on whatever ended the value, such as the "&". No name
// at the cursor gives GTW_S_NOT_AVAILABLE, which parsePairs takes as the normal end. Once a name
// is read, a missing "=" is an error, and by then the cursor has already moved past the name.
int GTWHTTPParser::parsePostData(GTWBufferCursor& cursor, Ref* name, Ref* value) {
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    int32_t n = 0;
    while (n < len && gtw_http::kFormName[d[n]]) {
        ++n;
    }
    if (n == 0) {
        return GTW_S_NOT_AVAILABLE;
    }
    name->set(chars(d), n);
    cursor.advance(n);
    cursor.commit();
    if (cursor.getLen() <= 0) {
        return GTW_S_HTTP_UNEXPECTED_END;
    }
    if (cursor[0] != '=') {
        return GTW_S_HTTP_BAD_POST_DATA;
    }
    cursor.advance(1);
    cursor.commit();
    d = cursor.getData();
    len = cursor.getLen();
    n = 0;
    // A control byte or 0x7F ends the value as "&" does, so a line break after a form body does
    // not become part of it. An empty value, as in "a=&b=2", is valid and has length 0.
    while (n < len && d[n] != '&' && d[n] >= 0x20 && d[n] != 0x7F) {
        ++n;
    }
    value->set(chars(d), n);
    if (n > 0) {
        cursor.advance(n);
        cursor.commit();
    }
    return 0;
}

namespace {

// Reads name=value pairs into the table, values decoded ("+" as a blank) into the table's
// copies; white space before each pair is skipped for form bodies.
template <class Table>
int parsePairs(GTWBufferCursor& cursor, Table* table, bool skipWhite) {
    // One buffer serves all pairs and is overwritten by each, so the table must hold its own copy
    // of a value. Names are inserted as they stand, undecoded.
    GTWNCPString decoded(table->getAllocator());
    for (;;) {
        if (skipWhite) {
            GTWHTTPParser::wasteWhiteSpace(cursor);
            cursor.commit();
        }
        GTWStringRef name;
        GTWNCPStringRef raw;
        int rc = GTWHTTPParser::parsePostData(cursor, &name, &raw);
        if (rc == static_cast<int>(GTW_S_NOT_AVAILABLE)) {
            return 0;
        }
        if (rc == 0) {
            rc = GTWHTTPParser::decodeFormValue(raw, &decoded);
        }
        if (rc == 0) {
            rc = static_cast<int>(table->insert(name, GTWNCPStringRef(decoded)));
        }
        if (rc != 0) {
            return rc;
        }
        // Steps over the separator so that the next round starts on a name. After the last pair
        // nothing is left, parsePostData finds no name, and the function returns 0.
        if (cursor[0] == '&' && cursor.getLen() > 0) {
            cursor.advance(1);
            cursor.commit();
        }
    }
}

}  // namespace

int GTWHTTPParser::parsePostDataSet(GTWBufferCursor& cursor, GTWPostArgTable* table) {
    if (wasteTerminator(cursor)) {
        cursor.commit();
    }
    return parsePairs(cursor, table, true);
}

int GTWHTTPParser::parseQueryArgsSet(const GTWStringRef& uri, GTWArgTable* table) {
    const char* s = uri.getData();
    int32_t len = uri.getLen();
    const void* q = std::memchr(s, '?', static_cast<size_t>(len));
    if (q == nullptr) {
        return 0;
    }
    // For "/curl/path?q=1&r=x+y" the "?" is at index 10, so reading starts at 11 with 9 bytes
    // left. A URI without "?" has returned 0 above, with the table unchanged.
    int32_t start = static_cast<int32_t>(static_cast<const char*>(q) - s) + 1;
    GTWBufferCursor cursor;
    cursor.set(reinterpret_cast<const unsigned char*>(s + start), len - start);
    return parsePairs(cursor, table, false);
}

int GTWHTTPParser::parseArgSet(GTWBufferCursor& cursor, GTWArgTable* table) {
    for (;;) {
        const unsigned char* d = cursor.getData();
        int32_t len = cursor.getLen();
        const void* eq = len > 0 ? std::memchr(d, '=', static_cast<size_t>(len)) : nullptr;
        if (eq == nullptr) {
            return 0;
        }
        int32_t nameLen = static_cast<int32_t>(static_cast<const unsigned char*>(eq) - d);
        int32_t start = nameLen + 1;
        int32_t end = start;
        while (end < len && d[end] != '&') {
            ++end;
        }
        GTWStringRef name(chars(d), nameLen);
        GTWStringRef value(chars(d + start), end - start);
        uint32_t rc = table->insert(name, value);
        if (rc != 0) {
            cursor.reset();
            return static_cast<int>(rc);
        }
        // Skips the "&" when there is one. With "a=1&b=2" the first value ends at 3 and the cursor
        // moves 4, to "b=2"; there the value ends with the text, the cursor moves 3, and the next
        // round finds no "=".
        cursor.advance(end < len ? end + 1 : end);
        cursor.commit();
    }
}

namespace {

// Index of the scheme's colon: the first ':' before any '/', '?' or '#', when "//" and at
// least one more byte follow it; -1 otherwise.
int32_t schemeColon(const unsigned char* d, int32_t len) {
    for (int32_t i = 0; i < len; ++i) {
        unsigned char b = d[i];
        if (b == '/' || b == '?' || b == '#') {
            return -1;
        }
        if (b == ':') {
            return len - i > 3 && d[i + 1] == '/' && d[i + 2] == '/' ? i : -1;
        }
    }
    return -1;
}

}  // namespace

int GTWHTTPParser::parseURLScheme(GTWBufferCursor& cursor, Ref* out) {
    int32_t colon = schemeColon(cursor.getData(), cursor.getLen());
    if (colon < 0) {
        return GTW_S_NOT_AVAILABLE;
    }
    out->set(chars(cursor.getData()), colon);
    // Skips the colon and both slashes, which schemeColon has already verified.
    cursor.advance(colon + 3);
    cursor.commit();
    return 0;
}

int GTWHTTPParser::parseURLHost(GTWBufferCursor& cursor, Ref* out) {
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    if (len <= 0) {
        return GTW_S_NOT_AVAILABLE;
    }
    if (d[0] == '[') {
        int32_t i = 1;
        while (i < len && d[i] != ']') {
            ++i;
        }
        if (i >= len || i == 1) {
            cursor.reset();
            return GTW_S_NOT_AVAILABLE;
        }
        // The brackets are left out of the result but consumed: "[::1]:443" gives "::1" and moves
        // 5 bytes, to ":443". Empty or unclosed brackets are refused above.
        out->set(chars(d + 1), i - 1);
        cursor.advance(i + 1);
        cursor.commit();
        return 0;
    }
    // The host ends the authority's name: a port, a path, a query or a fragment may follow.
    int32_t i = 0;
    while (i < len && d[i] != ':' && d[i] != '/' && d[i] != '?' && d[i] != '#') {
        ++i;
    }
    // The host may be empty with status 0: for "/x" the scan stops at once and the path is still
    // there to read.
    out->set(chars(d), i);
    cursor.advance(i);
    cursor.commit();
    return 0;
}

int GTWHTTPParser::parseURLPort(GTWBufferCursor& cursor, Ref* out) {
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    if (len < 2 || d[0] != ':' || !gtw_http::isDigit(d[1])) {
        return GTW_S_NOT_AVAILABLE;
    }
    int32_t i = 1;
    while (i < len && gtw_http::isDigit(d[i])) {
        ++i;
    }
    // The port ends the authority: a path, a query, a fragment or the end of the text follows.
    if (i < len && d[i] != '/' && d[i] != '?' && d[i] != '#') {
        return GTW_S_NOT_AVAILABLE;
    }
    // Digits only, without the colon, and as text: no numeric range is checked. ":8080/x" gives
    // "8080" and moves 5 bytes.
    out->set(chars(d + 1), i - 1);
    cursor.advance(i);
    cursor.commit();
    return 0;
}

int GTWHTTPParser::parseURLLocation(GTWBufferCursor& cursor, Ref* out) {
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    if (len <= 0 || d[0] != '/') {
        return GTW_S_NOT_AVAILABLE;
    }
    // The path ends at a query or a fragment.
    int32_t i = 1;
    while (i < len && d[i] != '?' && d[i] != '#') {
        ++i;
    }
    // The leading slash stays in the path, whereas parseURLQuery drops its "?". A lone "?"
    // therefore gives an empty query with status 0.
    out->set(chars(d), i);
    cursor.advance(i);
    cursor.commit();
    return 0;
}

int GTWHTTPParser::parseURLQuery(GTWBufferCursor& cursor, Ref* out) {
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    if (len <= 0 || d[0] != '?') {
        return GTW_S_NOT_AVAILABLE;
    }
    // The query ends at a fragment, which is left unread.
    int32_t i = 1;
    while (i < len && d[i] != '#') {
        ++i;
    }
    out->set(chars(d + 1), i - 1);
    cursor.advance(i);
    cursor.commit();
    return 0;
}

int GTWHTTPParser::parseHTTPURL(GTWBufferCursor& cursor, Ref* scheme, Ref* host, Ref* port,
                                Ref* path, Ref* query) {
    // A scheme is optional, but one other than http or https ends the parse with the remaining
    // outputs not set. In "h:80/x" the colon is not followed by "//", so there is no scheme and
    // the text splits into host h, port 80 and path /x.
    if (parseURLScheme(cursor, scheme) == 0) {
        const char* s = scheme->getData();
        int32_t n = scheme->getLen();
        if (!gtw_http::asciiNCaseEquals(s, n, "http", 4) &&
            !gtw_http::asciiNCaseEquals(s, n, "https", 5)) {
            return GTW_S_NOT_AVAILABLE;
        }
    } else {
        scheme->set(chars(cursor.getData()), 0);
    }
    if (parseURLHost(cursor, host) != 0) {
        // A piece that is not there becomes an empty ref at the current position, so a caller's
        // reused ref cannot keep an old value. Its absence is not an error, and the next piece is
        // tried at the same place.
        host->set(chars(cursor.getData()), 0);
    }
    if (parseURLPort(cursor, port) != 0) {
        port->set(chars(cursor.getData()), 0);
    }
    if (parseURLLocation(cursor, path) != 0) {
        path->set(chars(cursor.getData()), 0);
    }
    if (parseURLQuery(cursor, query) != 0) {
        query->set(chars(cursor.getData()), 0);
    }
    return 0;
}
