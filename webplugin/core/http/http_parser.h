// GTWHTTPParser: the plug-in side's reader of raw HTTP/1.x text (request and status lines,
// header sets, chunks, cookie lexemes), of query and form arguments, of percent escapes and of
// URLs. It keeps no state and copies nothing: every result refers into the bytes under the
// caller's cursor, which must outlive it. Operations read at the cursor's current position and
// commit what they consumed; a failed composite operation leaves the commit at its last
// successful step.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/buffer.h"
#include "webplugin/core/buffers/string.h"
#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_hdr_name.h"
#include "webplugin/core/list/multi_hashtable.h"

// Query arguments and form fields in arrival order; the names refer into the parsed text, the
// values are decoded copies.
using GTWArgTable = GTWMultiHashTable<GTWStringRef, GTWString, 1>;
using GTWPostArgTable = GTWMultiHashTable<GTWStringRef, GTWNCPString, 1>;

class GTWHTTPParser {
  public:
    using Ref = GTWStringRefT<char>;

    // Skips one CR LF, LF or CR CR LF at the current position; does not commit.
    static bool wasteTerminator(GTWBufferCursor& cursor);
    // Skips an optional line terminator and the blanks and tabs after it; returns their
    // number, or 0 (cursor reset to its commit) when no blank follows. Does not commit.
    static int wasteWhiteSpace(GTWBufferCursor& cursor);
    // Skips blanks and tabs only, never a line terminator; returns their number. Commits.
    static int wasteBlanks(GTWBufferCursor& cursor);

    static int parseToken(GTWBufferCursor& cursor, Ref* out);
    static int parseURI(GTWBufferCursor& cursor, Ref* out);
    static int parseText(GTWBufferCursor& cursor, Ref* out);
    static int parseReasonPhrase(GTWBufferCursor& cursor, Ref* out);
    static int parseUnquotedCookieValue(GTWBufferCursor& cursor, Ref* out);
    static int parseQuotedString(GTWBufferCursor& cursor, Ref* out);
    static int parseCookieValue(GTWBufferCursor& cursor, Ref* out);
    static int parseCookieExpiresParam(GTWBufferCursor& cursor, Ref* out);

    static int parseMethod(GTWBufferCursor& cursor, GTWHTTPMethod* method, Ref* text);
    static int parseVersion(GTWBufferCursor& cursor, Ref* out);
    static int parseStatusCode(GTWBufferCursor& cursor, Ref* out);
    // 0, or GTW_S_HTTP_METHOD_UNKNOWN for a well-formed line with another method.
    static int parseRequestLine(GTWBufferCursor& cursor, GTWHTTPMethod* method, Ref* methodText,
                                Ref* uri, Ref* version);
    static int parseStatusLine(GTWBufferCursor& cursor, Ref* version, Ref* code, Ref* reason);
    static int parseHeader(GTWBufferCursor& cursor, Ref* name, Ref* value);
    // Every header up to the empty line, which stays unconsumed.
    static int parseHeaderSet(GTWBufferCursor& cursor, GTWHTTPHeaderTable* table);
    // Writes the table's headers into one new block from the allocator and re-parses the
    // table over it; the caller frees *out with the same allocator.
    static int rebuildHeaderSet(GTWHTTPHeaderTable* table, GTWAllocator* allocator, char** out);
    // One chunk of a chunked body: its data, empty for the last chunk.
    static int parseChunk(GTWBufferCursor& cursor, Ref* out);

    // Percent-decodes text into out (replacing its text); "+" stays.
    static int decodeURI(const Ref& text, GTWNCPString* out);
    // One name=value pair of form data; the value is the raw text ("+" not yet decoded).
    static int parsePostData(GTWBufferCursor& cursor, Ref* name, Ref* value);
    // Every pair of a form body, values decoded ("+" as a blank) into the table's copies.
    static int parsePostDataSet(GTWBufferCursor& cursor, GTWPostArgTable* table);
    // Every pair after the first "?" of the text, values decoded ("+" as a blank).
    static int parseQueryArgsSet(const GTWStringRef& uri, GTWArgTable* table);
    // Every name=value pair, raw: names run to their "=", "&" included.
    static int parseArgSet(GTWBufferCursor& cursor, GTWArgTable* table);

    static int parseHTTPURL(GTWBufferCursor& cursor, Ref* scheme, Ref* host, Ref* port,
                            Ref* path, Ref* query);
    static int parseURLScheme(GTWBufferCursor& cursor, Ref* out);
    static int parseURLHost(GTWBufferCursor& cursor, Ref* out);
    static int parseURLPort(GTWBufferCursor& cursor, Ref* out);
    static int parseURLLocation(GTWBufferCursor& cursor, Ref* out);
    static int parseURLQuery(GTWBufferCursor& cursor, Ref* out);

    // Percent-decoding with "+" taken as a blank, as form and query data want it.
    static int decodeFormValue(const Ref& text, GTWNCPString* out);
};

// The skips run between every two lexemes: inline, and a byte that starts neither a terminator
// nor a blank answers at once.
inline bool GTWHTTPParser::wasteTerminator(GTWBufferCursor& cursor) {
    unsigned char b = cursor[0];
    if (b != '\r' && b != '\n') {
        return false;
    }
    int32_t n = 0;
    if (b == '\n') {
        n = 1;
    } else if (cursor[1] == '\n') {
        n = 2;
    } else if (cursor[1] == '\r' && cursor[2] == '\n') {
        n = 3;
    }
    if (n == 0) {
        return false;
    }
    cursor.advance(n);
    return true;
}

inline int GTWHTTPParser::wasteWhiteSpace(GTWBufferCursor& cursor) {
    wasteTerminator(cursor);
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    int32_t n = 0;
    while (n < len && (d[n] == ' ' || d[n] == '\t')) {
        ++n;
    }
    if (n == 0) {
        cursor.reset();
        return 0;
    }
    cursor.advance(n);
    return n;
}
