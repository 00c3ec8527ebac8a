// The compression filter: gzip-encodes response bodies on their way to the browser.
// compressCheckRequest decides from the request, the response head and the rules of
// compress_config.h whether a response is a candidate and then adds the filter to the pipe;
// the filter's header callback makes the final decision, rewrites the headers and from then on
// writes one gzip member (RFC 1952 header and trailer around zlib's raw deflate data). A
// filter state belongs to the worker thread that writes its response.
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/http/filters/modules/compression/compress_config.h"

class ClientConnection;
class HTTPRequest;
class HTTPResponse;
struct filter_pipe;

enum : uint32_t {
    COMPRESS_S_INIT_FAILED = 0x38b9a258,  // NTXNS0600E
    COMPRESS_S_FAILED = 0x38b9a259,       // NTXNS0601E
    COMPRESS_S_END_FAILED = 0x38b9a25a,   // NTXNS0602E
    COMPRESS_S_ERROR = 0x38b9a25b,        // NTXNS0603E
};

// Whether a request's Accept-Encoding value (null: none) asks for gzip: the request accepts
// gzip and ranks it no lower than identity (by weight, then by the order listed; an identity it
// does not name comes after every coding it accepts).
bool compress_accepted(const char* acceptEncoding);

// True when the response is a candidate and the filter was added as element (before next);
// *compressed is set once the filter compresses the body. *status is 0 (a refusal is no
// error).
bool compressCheckRequest(HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* connection, filter_pipe* element, filter_pipe* next,
                          int* compressed, uint32_t* status);
