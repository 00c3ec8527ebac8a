/*
 * Reads HTTP/1.x text through a cursor with two positions: the current one, which advance moves,
 * and the committed one, to which reset returns. The lexeme readers consume the longest run of a
 * byte class and commit it, or leave the cursor alone and return GTW_S_NOT_AVAILABLE. The line and
 * header readers chain them, committing after each step, so a failure leaves the cursor behind the
 * last good part. Results point into the input, which is why rebuildHeaderSet must copy the
 * headers into a new block and parse them again to free a table from its old text.
 */
#include "webplugin/core/http/http_parser.h"

#include <cstring>

#include "webplugin/core/encoders/uri_encode.h"
#include "webplugin/core/http/http_chars.h"
#include "webplugin/core/http/http_status.h"

using gtw_http::ByteClass;

namespace {

const char* chars(const unsigned char* p) {
    return reinterpret_cast<const char*>(p);
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// True when a byte of the word is below n (n at most 0x80).
constexpr bool hasByteBelow(uint64_t w, uint64_t n) {
    // The subtraction sets the top bit of a byte that was below n, and ~w removes bytes of 0x80
    // and above, which had it already. A borrow can spoil the bytes above a hit, but only when
    // there is a hit, so the yes or no is exact while the position is not.
    return ((w - kOnes * n) & ~w & kHighs) != 0;
}
// True when a byte of the word equals b.
constexpr bool hasByte(uint64_t w, uint64_t b) {
    // The XOR turns a byte equal to b into zero, and zero is the only value below 1.
    return hasByteBelow(w ^ (kOnes * b), 1);
}

// Word tests of the runs: true only when all eight bytes of the word belong to the class.
// A false answer hands the word to the class table, byte by byte.
struct TableWord {
    const ByteClass& cls;
    unsigned in(uint64_t w, int shift) const { return cls[static_cast<unsigned char>(w >> shift)]; }
    // Combines all eight lookups without branching. The order in which the bytes sit in the word
    // does not matter, since every one of them must pass.
    bool operator()(uint64_t w) const {
        return ((in(w, 0) & in(w, 8)) & (in(w, 16) & in(w, 24)) & (in(w, 32) & in(w, 40)) &
                (in(w, 48) & in(w, 56))) != 0;
    }
};
// Header text: no control byte (a tab goes to the table) and no DEL.
struct TextWord {
    // Bytes from 0x80 up pass this test, so the text class has to contain them too; otherwise the
    // two paths of parseRun would disagree.
    bool operator()(uint64_t w) const { return !hasByteBelow(w, 0x20) && !hasByte(w, 0x7F); }
};
// Cookie values: text without ',' and ';'.
struct CookieValueWord {
    bool operator()(uint64_t w) const {
        return TextWord()(w) && !hasByte(w, ',') && !hasByte(w, ';');
    }
};

// The longest run of the class at the current position; consumed and committed. allIn tests
// eight bytes at a time, the class table the rest.
template <class WordTest>
int parseRun(GTWBufferCursor& c, const ByteClass& cls, WordTest allIn, GTWStringRefT<char>* out) {
    const unsigned char* d = c.getData();
    int32_t len = c.getLen();
    // The first byte decides whether there is a run at all, so a successful run is never empty.
    // Nothing has moved when this returns.
    if (len <= 0 || !cls[d[0]]) {
        return GTW_S_NOT_AVAILABLE;
    }
    int32_t n = 1;
    for (;;) {
        while (n + 8 <= len) {
            uint64_t w;
            // memcpy because d + n need not be aligned for a 64-bit read.
            std::memcpy(&w, d + n, sizeof w);
            if (!allIn(w)) {
                break;
            }
            n += 8;
        }
        // At most a word byte by byte, then words again.
        int32_t stop = n + 8 < len ? n + 8 : len;
        // The table has the last word: a tab makes TextWord refuse its eight bytes, yet the table
        // accepts the tab and the run goes on.
        while (n < stop && cls[d[n]]) {
            ++n;
        }
        // Stopping short of stop means a foreign byte, and reaching len means the end of the data.
        // Otherwise all eight bytes passed and the word test resumes behind them.
        if (n < stop || n >= len) {
            break;
        }
    }
    if (out != nullptr) {
        out->set(chars(d), n);
    }
    c.advance(n);
    c.commit();
    return 0;
}

int parseRun(GTWBufferCursor& c, const ByteClass& cls, GTWStringRefT<char>* out) {
    return parseRun(c, cls, TableWord{cls}, out);
}

// Length of the line terminator at the current position, 0 when there is none.
int32_t terminatorLength(const GTWBufferCursor& c) {
    if (c[0] == '\r' && c[1] == '\n' && c.getLen() >= 2) {
        return 2;
    }
    if (c[0] == '\n' && c.getLen() >= 1) {
        return 1;
    }
    if (c[0] == '\r' && c[1] == '\r' && c[2] == '\n' && c.getLen() >= 3) {
        return 3;
    }
    return 0;
}

// A 29-byte cookie date "Wdy, DD-Mon-YYYY HH:MM:SS GMT", recognised by its punctuation.
bool isCookieDate(const unsigned char* d, int32_t len) {
    // The length is tested first, which keeps the reads up to d[28] inside the data. Letters and
    // digits are not looked at, so a date with a wrong month still matches.
    return len >= 29 && d[3] == ',' && d[4] == ' ' && d[16] == ' ' && d[25] == ' ' &&
           d[7] == '-' && d[11] == '-' && d[19] == ':' && d[22] == ':' && d[26] == 'G' &&
           d[27] == 'M' && d[28] == 'T';
}

}  // namespace

bool GTWHTTPParser::wasteTerminator(GTWBufferCursor& cursor) {
    int32_t n = terminatorLength(cursor);
    if (n == 0) {
        return false;
    }
    cursor.advance(n);
    return true;
}

int GTWHTTPParser::wasteWhiteSpace(GTWBufferCursor& cursor) {
    wasteTerminator(cursor);
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    int32_t n = 0;
    while (n < len && gtw_http::isBlank(d[n])) {
        ++n;
    }
    if (n == 0) {
        cursor.reset();
        return 0;
    }
    cursor.advance(n);
    return n;
}

int GTWHTTPParser::wasteBlanks(GTWBufferCursor& cursor) {
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    int32_t n = 0;
    while (n < len && gtw_http::isBlank(d[n])) {
        ++n;
    }
    cursor.advance(n);
    cursor.commit();
    return n;
}

int GTWHTTPParser::parseToken(GTWBufferCursor& cursor, Ref* out) {
    return parseRun(cursor, gtw_http::kToken, out);
}
int GTWHTTPParser::parseURI(GTWBufferCursor& cursor, Ref* out) {
    return parseRun(cursor, gtw_http::kURI, out);
}
int GTWHTTPParser::parseText(GTWBufferCursor& cursor, Ref* out) {
    return parseRun(cursor, gtw_http::kText, TextWord(), out);
}
int GTWHTTPParser::parseReasonPhrase(GTWBufferCursor& cursor, Ref* out) {
    return parseRun(cursor, gtw_http::kReason, out);
}
int GTWHTTPParser::parseUnquotedCookieValue(GTWBufferCursor& cursor, Ref* out) {
    return parseRun(cursor, gtw_http::kCookieValue, CookieValueWord(), out);
}

int GTWHTTPParser::parseQuotedString(GTWBufferCursor& cursor, Ref* out) {
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    if (len < 1 || d[0] != '"') {
        return GTW_S_NOT_AVAILABLE;
    }
    bool escaped = false;
    for (int32_t i = 1; i < len; ++i) {
        // A backslash toggles the escape, so two in a row cancel out. In "a\"b" the quote at index
        // 3 is escaped and the one at index 5 closes, giving a length of 6 with both quotes
        // included. Unlike the plain runs, out must not be null here.
        unsigned char b = d[i];
        if (b == '\t') {
            escaped = false;
        } else if (b == '"') {
            if (!escaped) {
                out->set(chars(d), i + 1);
                cursor.advance(i + 1);
                cursor.commit();
                return 0;
            }
            escaped = false;
        } else if (b == '\\') {
            // An escape covers the next byte even when it is a control character, except NUL,
            // which falls through to the test below and ends the scan.
            escaped = !escaped;
        } else if (escaped && b != 0) {
            escaped = false;
        } else if (b < 0x20 || b == 0x7F) {
            break;
        }
    }
    return GTW_S_NOT_AVAILABLE;
}

int GTWHTTPParser::parseCookieExpiresParam(GTWBufferCursor& cursor, Ref* out) {
    if (!isCookieDate(cursor.getData(), cursor.getLen())) {
        return GTW_S_NOT_AVAILABLE;
    }
    out->set(chars(cursor.getData()), 29);
    cursor.advance(29);
    cursor.commit();
    return 0;
}

int GTWHTTPParser::parseCookieValue(GTWBufferCursor& cursor, Ref* out) {
    // The order matters: a date has a comma at index 3, where the unquoted reader would stop and
    // return just "Wed". A reader that fails leaves the cursor in place, so the next one starts at
    // the same byte.
    if (parseQuotedString(cursor, out) == 0 || parseCookieExpiresParam(cursor, out) == 0) {
        return 0;
    }
    return parseUnquotedCookieValue(cursor, out);
}

int GTWHTTPParser::parseMethod(GTWBufferCursor& cursor, GTWHTTPMethod* method, Ref* text) {
    GTWStringRef token;
    int rc = parseToken(cursor, &token);
    if (rc != 0) {
        return rc;
    }
    // Set before the lookup, so the caller gets the text of an unknown method as well. The token
    // is already committed by then.
    if (text != nullptr) {
        text->set(token);
    }
    GTWHTTPMethod m = GTWHTTP::getMethod(token);
    if (method != nullptr) {
        *method = m;
    }
    return m == GTW_HTTP_UNRECOGNIZED ? static_cast<int>(GTW_S_HTTP_METHOD_UNKNOWN) : 0;
}

int GTWHTTPParser::parseVersion(GTWBufferCursor& cursor, Ref* out) {
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    // Case counts, and at least one byte must follow the slash.
    if (len < 6 || std::memcmp(d, "HTTP/", 5) != 0) {
        return GTW_S_HTTP_BAD_VERSION;
    }
    int32_t i = 5;
    // Digits before the dot may be missing while one after it is required: "HTTP/.9" is accepted,
    // "HTTP/1." is not.
    while (i < len && gtw_http::isDigit(d[i])) {
        ++i;
    }
    if (i >= len || d[i] != '.') {
        return GTW_S_HTTP_BAD_VERSION;
    }
    ++i;
    int32_t minor = i;
    while (i < len && gtw_http::isDigit(d[i])) {
        ++i;
    }
    if (i == minor) {
        return GTW_S_HTTP_BAD_VERSION;
    }
    out->set(chars(d), i);
    cursor.advance(i);
    cursor.commit();
    return 0;
}

int GTWHTTPParser::parseStatusCode(GTWBufferCursor& cursor, Ref* out) {
    int rc = parseToken(cursor, out);
    if (rc != 0) {
        return rc;
    }
    const char* p = out->getData();
    // The length comes first, so the three reads stay inside the token. A bad token such as "2000"
    // is still in out and consumed, which lets parseStatusLine read on.
    if (out->getLen() != 3 || !gtw_http::isDigit(p[0]) || !gtw_http::isDigit(p[1]) ||
        !gtw_http::isDigit(p[2])) {
        return GTW_S_HTTP_BAD_STATUS_CODE;
    }
    return 0;
}

int GTWHTTPParser::parseRequestLine(GTWBufferCursor& cursor, GTWHTTPMethod* method,
                                    Ref* methodText, Ref* uri, Ref* version) {
    wasteWhiteSpace(cursor);
    // An unknown method does not stop the reading. Its code is kept and returned at the end if the
    // rest of the line is well formed; a later error takes its place.
    int remembered = parseMethod(cursor, method, methodText);
    if (remembered != 0 && remembered != static_cast<int>(GTW_S_HTTP_METHOD_UNKNOWN)) {
        return remembered;
    }
    // White space may include one line end, but only with a blank behind it. "GET\r\n /a"
    // therefore goes on, while "GET /a\r\n" fails at the same check before the version.
    if (wasteWhiteSpace(cursor) == 0) {
        return GTW_S_HTTP_BAD_URI;
    }
    cursor.commit();
    int rc = parseURI(cursor, uri);
    if (rc != 0) {
        return rc;
    }
    if (wasteWhiteSpace(cursor) == 0) {
        return GTW_S_HTTP_NO_VERSION;
    }
    cursor.commit();
    rc = parseVersion(cursor, version);
    if (rc != 0) {
        return rc;
    }
    if (!wasteTerminator(cursor)) {
        return GTW_S_HTTP_LINE_UNTERMINATED;
    }
    cursor.commit();
    return remembered;
}

int GTWHTTPParser::parseStatusLine(GTWBufferCursor& cursor, Ref* version, Ref* code,
                                   Ref* reason) {
    wasteWhiteSpace(cursor);
    int rc = parseVersion(cursor, version);
    if (rc != 0) {
        return rc;
    }
    if (wasteWhiteSpace(cursor) == 0) {
        return GTW_S_HTTP_NO_VERSION;
    }
    cursor.commit();
    int remembered = parseStatusCode(cursor, code);
    // Same scheme as in parseRequestLine: a malformed code is reported only once the whole line
    // has been read.
    if (remembered != 0 && remembered != static_cast<int>(GTW_S_HTTP_BAD_STATUS_CODE)) {
        return remembered;
    }
    if (wasteWhiteSpace(cursor) == 0) {
        return GTW_S_HTTP_NO_REASON;
    }
    cursor.commit();
    rc = parseReasonPhrase(cursor, reason);
    if (rc != 0) {
        return rc;
    }
    if (!wasteTerminator(cursor)) {
        return GTW_S_HTTP_STATUS_UNTERMINATED;
    }
    cursor.commit();
    return remembered;
}

int GTWHTTPParser::parseHeader(GTWBufferCursor& cursor, Ref* name, Ref* value) {
    int rc = parseToken(cursor, name);
    if (rc != 0) {
        return rc;
    }
    // Running out of data and meeting another byte than the colon get different codes: "Name"
    // against "Name value".
    if (cursor.getLen() <= 0) {
        return GTW_S_HTTP_UNEXPECTED_END;
    }
    if (cursor[0] != ':') {
        return GTW_S_HTTP_HEADER_NO_COLON;
    }
    cursor.advance(1);
    // The commit must come before the white space is skipped. For "Name:\r\n" no blank follows the
    // line end, so wasteWhiteSpace resets to the commit, which has to lie behind the colon.
    cursor.commit();
    wasteWhiteSpace(cursor);
    // An empty value commits nothing by itself, so the skipped blanks are committed here.
    cursor.commit();
    if (parseText(cursor, value) != 0) {
        // A missing value is no error; it becomes an empty text at the current position.
        value->set(chars(cursor.getData()), 0);
    }
    return 0;
}

int GTWHTTPParser::parseHeaderSet(GTWBufferCursor& cursor, GTWHTTPHeaderTable* table) {
    for (;;) {
        // Blanks only: a line terminator here would be the empty line that ends the headers,
        // and what follows it is the body.
        wasteBlanks(cursor);
        GTWStringRefT<char> name(nullptr, &gtw_strcmp, &gtw_string_hasher);
        GTWStringRefT<char> value(nullptr, &gtw_strcmp, &gtw_string_hasher);
        int rc = parseHeader(cursor, &name, &value);
        // parseHeader returns this code only when no name starts here, as at the empty line or the
        // end of the data. Success therefore does not mean that everything was read, and callers
        // who need that check what is left.
        if (rc == static_cast<int>(GTW_S_NOT_AVAILABLE)) {
            return 0;
        }
        if (rc != 0) {
            return rc;
        }
        // Inserting comes before the check of the line end, so the table keeps the header of an
        // unterminated line although the call fails.
        uint32_t irc = table->insert(name, value);
        if (irc != 0) {
            return static_cast<int>(irc);
        }
        if (!wasteTerminator(cursor)) {
            return GTW_S_HTTP_HEADER_UNTERMINATED;
        }
        cursor.commit();
    }
}

int GTWHTTPParser::rebuildHeaderSet(GTWHTTPHeaderTable* table, GTWAllocator* allocator,
                                    char** out) {
    uint64_t total = 0;
    const GTWHTTPHdrNameRef* key = nullptr;
    const GTWNCPStringRef* value = nullptr;
    for (auto it = table->iterate(); it.next(key, value);) {
        // Name, colon and blank, value, CR LF: "Host: h" adds 4 + 2 + 1 + 2 = 9 bytes. The second
        // pass writes exactly this sum, so both must count alike.
        total += static_cast<uint64_t>(key->getLen()) + 2 + static_cast<uint64_t>(value->getLen()) + 2;
    }
    if (total == 0) {
        *out = nullptr;
        return 0;
    }
    // A cursor's length is an int32_t, so a larger block could not be parsed again.
    if (total > INT32_MAX) {
        return GTW_S_NO_MEMORY;
    }
    char* block = static_cast<char*>(GTWAllocator::allocate(allocator, total));
    if (block == nullptr) {
        return GTW_S_NO_MEMORY;
    }
    char* p = block;
    for (auto it = table->iterate(); it.next(key, value);) {
        std::memcpy(p, key->getData(), static_cast<size_t>(key->getLen()));
        p += key->getLen();
        *p++ = ':';
        *p++ = ' ';
        std::memcpy(p, value->getData(), static_cast<size_t>(value->getLen()));
        p += value->getLen();
        *p++ = '\r';
        *p++ = '\n';
    }
    // Only now may the table be cleared, because its entries led to the old text while the block
    // was being filled. Errors before this point leave the table as it was; a later one leaves it
    // empty.
    table->clear();
    GTWBufferCursor cursor;
    cursor.set(reinterpret_cast<const unsigned char*>(block), static_cast<int32_t>(total));
    // The block has no empty line at its end, so a complete parse uses up every byte. Anything
    // left means that it stopped early.
    if (parseHeaderSet(cursor, table) != 0 || cursor.getLen() != 0) {
        // Entries that the failed parse added refer into the block.
        table->clear();
        GTWAllocator::deallocate(allocator, block);
        return GTW_S_INTERNAL_CONFIG;
    }
    *out = block;
    return 0;
}

int GTWHTTPParser::parseChunk(GTWBufferCursor& cursor, Ref* out) {
    const unsigned char* d = cursor.getData();
    int32_t len = cursor.getLen();
    // Hexadecimal digits only: no sign, blank or "0x", and no size beyond what a buffer holds.
    int32_t i = 0;
    uint64_t size = 0;
    while (i < len && gtw_http::kHex[d[i]]) {
        size = size * 16 + static_cast<uint64_t>(gtw_hex_value(d[i]));
        // Tested after every digit: size is at most INT32_MAX before the multiplication, so 64
        // bits cannot overflow however many digits come.
        if (size > static_cast<uint64_t>(INT32_MAX)) {
            return GTW_S_NOT_AVAILABLE;
        }
        ++i;
    }
    if (i == 0 || (i < len && d[i] != '\r' && d[i] != ';' && !gtw_http::isBlank(d[i]))) {
        return GTW_S_NOT_AVAILABLE;
    }
    // Chunk extensions run to the CR LF.
    for (;;) {
        // Guards the read of d[i + 1]. Incomplete and malformed chunks give the same code, and the
        // cursor does not move for either.
        if (len - i < 2) {
            return GTW_S_NOT_AVAILABLE;
        }
        if (d[i] == '\r' && d[i + 1] == '\n') {
            break;
        }
        ++i;
    }
    i += 2;
    if (len - i < 1) {
        return GTW_S_NOT_AVAILABLE;
    }
    if (size > 0) {
        // Compared in 64 bits, since size + 2 would overflow 32 bits for 7FFFFFFF. With "1a;ext=1"
        // the data starts at 10, and 26 + 2 bytes must follow.
        if (static_cast<uint64_t>(len - i) < size + 2) {
            return GTW_S_NOT_AVAILABLE;
        }
        int32_t n = static_cast<int32_t>(size);
        if (d[i + n] != '\r' || d[i + n + 1] != '\n') {
            return GTW_S_NOT_AVAILABLE;
        }
        out->set(chars(d + i), n);
        i += n + 2;
    } else {
        // The last chunk ends after its size line; the CR LF behind it, or any trailer, stays for
        // the caller.
        out->set(chars(d + i), 0);
    }
    cursor.advance(i);
    cursor.commit();
    return 0;
}
