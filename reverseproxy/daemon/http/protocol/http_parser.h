// HTTPParser reads HTTP/1.x message heads from a byte stream into the messages of
// http_message.h: request line or status line, header block, the cookies of Cookie and
// Set-Cookie lines, and the body set-up (content length or chunked transfer). It serves the
// browser's request, back-end responses, the output of CGI programs (header block only) and,
// through the ICAP subclass, ICAP responses; it also reads form-encoded bodies and hands JSON
// bodies to the JSON reader. A parser is made on the caller's stack for one message and walks
// the stream's own buffered blocks (zero-copy), one character at a time with one character of
// put-back; header lines, the request line and the status line that lie wholly in a block are
// taken in one scan of the block (16 bytes at a time) and stored from there without an
// intermediate copy, and only the other lines go through the character readers. When a public operation ends it gives
// back what it did not consume, so the body or the next request starts right after the head. A character limit given at construction is the
// only bound; callers tell "limit reached" from other failures by consumed >= maxChars.
//
// Browser requests are framed one way or refused with VX_HTTP_BAD_REQUEST: only CR LF ends a
// line; no control byte in the request line; no folded line; no blank or tab before a header's
// colon and no empty name; at most one Content-Length line, plain digits; Transfer-Encoding
// exactly "chunked" and never with Content-Length. Responses and CGI output keep the lenient
// line ends (LF, CR LF, CR CR LF); a folded line joins its header with one blank; every
// interim 1xx response but 101 is skipped; a Transfer-Encoding removes Content-Length, a final
// chunked coding is decoded and taken out of the list (the other codings stay), a list without
// a final chunked makes the body run to the end of the connection, and chunked twice fails the
// response; an unusable Content-Length fails the response.
//
// The virtual operations keep their slot order (subclasses rely on it): parseResponse,
// nextChar, putBackChar, readHTTPVersion. The destructor is not virtual: a parser is destroyed
// through its own type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/json_reader.h"
#include "reverseproxy/datastreams/byte_stream.h"

// Statuses of the parser (catalogue message numbers).
inline constexpr uint32_t VX_HTTP_BAD_REQUEST = 0x38CF0424;            // "Bad Request"
inline constexpr uint32_t VX_HTTP_BAD_STATUS_CODE = 0x38CF043A;        // NTXWA1082E
inline constexpr uint32_t VX_HTTP_BAD_STATUS_LINE = 0x38CF043B;        // NTXWA1083E
inline constexpr uint32_t VX_HTTP_BAD_HEADERS = 0x38CF043C;            // NTXWA1084E
inline constexpr uint32_t VX_HTTP_BAD_REQUEST_LINE = 0x38CF043E;       // NTXWA1086E
inline constexpr uint32_t VX_HTTP_ILLEGAL_BYTES = 0x38CF045B;          // NTXWA1115E
inline constexpr uint32_t VX_HTTP_BAD_CONTENT_LENGTH = 0x38CF045D;     // NTXWA1117E
inline constexpr uint32_t VX_HTTP_BAD_POST_DATA = 0x38CF0460;          // NTXWA1120E
inline constexpr uint32_t VX_HTTP_POST_READ_FAILED = 0x38CF0461;       // NTXWA1121E

class HTTPParser {
  public:
    explicit HTTPParser(uint64_t maxChars);
    HTTPParser(const HTTPParser&) = delete;
    HTTPParser& operator=(const HTTPParser&) = delete;
    ~HTTPParser();  // NOLINT: destroyed through its own type only

    // Status line, header block and body set-up of a response, skipping interim responses.
    virtual uint32_t parseResponse(InByteStream* stream, HTTPMessage* response,
                                   uint8_t deleteStream);
    // 1 when a current character is available.
    virtual uint8_t nextChar();
    // The current character is delivered again by the next nextChar.
    virtual void putBackChar();
    // Reads the protocol version token into text; 1 when it begins with "HTTP/".
    virtual uint8_t readHTTPVersion();

    // Request line, header block and body set-up. 0, VX_HTTP_BAD_REQUEST for a refused head,
    // VX_HTTP_BAD_REQUEST_LINE when the input ended before any byte of a request.
    uint32_t parseRequest(InByteStream* stream, HTTPRequest* request, uint8_t deleteStream);
    uint32_t parseStatusLine(InByteStream* stream, HTTPMessage* response);
    // A header block up to and including its blank line (CGI output, ICAP). isRequest selects
    // the request rules (cookies, strict framing of lines).
    uint32_t parseHeaderSet(InByteStream* stream, HTTPMessage* message, uint8_t isRequest);
    // A form-encoded body into set; 0 or VX_HTTP_BAD_REQUEST.
    uint32_t parsePostArgsSet(InByteStream* stream, uint32_t decodeMode, uint8_t partial,
                              uint8_t allowMalformed, HTTPPostArgsSet* set);
    // *out becomes the tree of the text (null when it does not parse); returns 0.
    uint32_t parseJSONRequest(const char* text, size_t length, JSONOBJECT** out);

    uint64_t consumed = 0;
    uint64_t maxChars;

  protected:
    void init(InByteStream* in);
    void returnUnusedChars();
    uint8_t extendedNextChar();
    uint8_t skipWhiteSpace(uint8_t requireOne);
    uint8_t skipEndOfLine();
    uint8_t skipHeaderDelim();
    uint8_t readOptionalText();
    uint8_t readStatusCode();
    uint8_t readOptionalToken();
    uint8_t readPostToken();
    uint32_t doParseStatusLine(HTTPMessage* response);
    // *headFollows: the line is refused only for its target, so that the head after it is a
    // request's head, read for the records of the refused request.
    uint32_t doParseRequestLine(HTTPRequest* request, bool* headFollows);
    uint32_t parseFoldedHeader(ZUTF8String* value);
    uint32_t parseHeader(ZUTF8String* name, ZUTF8String* value);
    uint32_t doParseHeaders(HTTPMessage* message, uint8_t isRequest);
    void addHeaderToSet(HTTPMessage* message, const ZUTF8String& name, const ZUTF8String& value,
                        uint8_t isRequest);
    uint32_t doParseResponse(HTTPMessage* response, uint8_t deleteStream);
    uint32_t doParseRequest(HTTPMessage* request, uint8_t deleteStream);
    uint32_t doParsePostArgs(uint32_t decodeMode, uint8_t partial, uint8_t allowMalformed,
                             HTTPPostArgsSet* set);

    InByteStream* stream = nullptr;
    ZUTF8String text;
    uint8_t gotText = 0;
    const char* cur = nullptr;
    uint8_t putBack = 0;
    uint8_t atEnd = 0;
    const char* last = nullptr;
    uint8_t endOfHeaders = 0;
    uint8_t colonSeen = 0;
    uint8_t badChar = 0;
    uint8_t delimColon = 0;
    uint8_t spaceSeen = 0;
    uint8_t folded = 0;
    uint8_t headerPending = 0;
    // Set while a browser request is read: only CR LF ends a line, folds and odd names refuse.
    uint8_t strictLines = 0;
    // Set while a client's request is read: its faults are traced, not logged as errors.
    uint8_t fromClient = 0;
    // A read of the stream failed (atEnd is set too): never taken for the end of a body.
    uint8_t readFailed = 0;
    // Content-Length lines of the current header block, and whether two of them differ.
    uint32_t contentLengthLines = 0;
    uint8_t contentLengthConflict = 0;
    // The trace level, looked at once when a public operation starts.
    int traceLevel = 0;

  private:
    // nextChar without the virtual call.
    bool next() {
        if (putBack != 0) {
            putBack = 0;
            return true;
        }
        if (cur != nullptr && cur < last) {
            ++cur;
            ++consumed;
            return true;
        }
        return extendedNextChar() != 0;
    }
    // The next unread byte in the lent block (the put-back one, else the one after cur), or
    // null when the block holds none.
    const char* nextUnread() const {
        if (putBack != 0) {
            return cur;
        }
        return cur != nullptr && cur < last ? cur + 1 : nullptr;
    }
    // Collects characters of a class into text in runs. 1: stopped at another character (put
    // back); 0: end of input; -1: the limit.
    template <typename Pred>
    int collect(Pred inClass);
    // How a request's body is framed, as checkRequestFraming found it.
    struct RequestFraming {
        bool chunked = false;    // a Transfer-Encoding (then exactly chunked)
        bool hasLength = false;  // a Content-Length, of length
        uint64_t length = 0;
    };
    uint32_t checkRequestFraming(HTTPMessage* request, RequestFraming* framing);

    // A header line read in place from the lent block; name null for the blank line.
    struct HeaderLine {
        const char* name;
        size_t nameLength;
        const char* value;
        size_t valueLength;
        uint32_t index;  // the name's well-known index, 0 for any other name
    };
    // Reads the header line that begins at p in the lent block (end: the block's end) when it
    // lies wholly there and has the usual shape (a token name, ':', white space, text, CR LF,
    // or a bare LF outside requests), or the blank line that ends the block; *lf is then its
    // line feed. The parser's position is not moved: the header loop moves it past a run of
    // such lines at once. False for every other line: the character readers then read it and
    // give it its answer.
    // (Inlined into the header loop, its one caller.)
    [[gnu::always_inline]] inline bool takeHeaderLine(const char* p, const char* end,
                                                      HeaderLine* line, const char** lf) const;
    // Takes the status line of a response when it lies wholly in the lent block and has the
    // usual shape ("HTTP/" version, blank, three digits from 100, optional blank and text, a
    // line end), as the character readers would read it. False, with nothing taken, for every
    // other line: the readers then read it and give it its answer.
    bool takeStatusLine(HTTPResponse* response);
    // Takes the request line when it lies wholly in the lent block and holds no control byte
    // (the character at cur, put back, is its first); it ends before the CR or LF, put back.
    bool takeRequestLine(const char** line, size_t* length);
    // Stores a header whose name has the well-known index (0 for any other name).
    // (Inlined into the header loop.)
    [[gnu::always_inline]] inline void storeHeader(HTTPMessage* message, uint32_t index,
                                                   const char* name, size_t nameLength,
                                                   const char* value, size_t valueLength,
                                                   uint8_t isRequest);
};
