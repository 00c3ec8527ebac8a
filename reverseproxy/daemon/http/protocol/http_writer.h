// HTTPWriter turns the messages of http_message.h into HTTP/1.x wire text on an output byte
// stream: requests to back-end servers (request line, headers, one Cookie line, body) and
// responses to the browser (status line, headers, one Set-Cookie line per cookie, body). The
// head writers also serve the snoop dumps, stored requests and the ICAP client, which derives
// from this class and replaces writeHeaders. The writer holds no data; every operation
// returns 0 or the first failing stream write's status and then stops. A header or cookie
// whose name or value holds CR, LF or NUL is left out (with a trace line), so no message text
// can add lines to a head.
//
// The two framing rules that shape every response also live here: whether a response has a
// body at all, and whether the connection stays open after it.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/datastreams/byte_stream.h"

class HTTPHeaderSetIterator;

class HTTPWriter {
  public:
    HTTPWriter() = default;
    virtual ~HTTPWriter() = default;
    virtual uint32_t writeHeaders(HTTPMessage* message, OutByteStream* out);

    uint32_t writeRequest(HTTPRequest* request, OutByteStream* out);
    // out must be the response pipe's head stream (ClientOutputStream). *bodyBytes (when given)
    // becomes the number of body bytes out took, whatever frames the body (a length, chunks,
    // the close) and also when a write fails part way; the head is not counted.
    uint32_t writeResponse(HTTPResponse* response, OutByteStream* out,
                           uint64_t* bodyBytes = nullptr);
    uint32_t writeRequestHead(HTTPRequest* request, OutByteStream* out);
    uint32_t writeResponseHead(HTTPResponse* response, OutByteStream* out);
    uint32_t writeHeader(HTTPHeaderSetIterator* it, OutByteStream* out);
    uint32_t writeStatusLine(HTTPResponse* response, OutByteStream* out);
    uint32_t writeCookie(uint8_t first, uint8_t setCookieForm, Cookie* cookie, OutByteStream* out);
    uint32_t writeRequestCookies(HTTPRequest* request, OutByteStream* out);
    uint32_t writeResponseCookies(HTTPResponse* response, OutByteStream* out);
};

// The protocol rules of a request for its response.
// 0 when the status is 100-199, 204, 205 or 304, or the method is HEAD (any case); else 1.
uint8_t responseHasBody(const HTTPRequest* request, const HTTPResponse* response);
// Keep-alive or close for the response, setting its "connection" or "transfer-encoding"
// header. chunked (may be null: chunked transfer is then no option) is cleared and set to 1
// when the response is to go chunked (chunked then ends the codings of a Transfer-Encoding the
// response already has; codings that name chunked before another one end at the close
// instead). close is in and out: 1 on entry forces a close (the body keeps its
// framing: a body of unknown length still goes chunked to an HTTP/1.1 client); on return it
// says whether the connection closes after the response.
void setResponseConnection(HTTPRequest* request, HTTPResponse* response, uint8_t* chunked,
                           uint8_t* close);
