// The chunking filter: the response pipe's element next to the client. From the final response
// head it settles whether the client connection stays open (HTTPRequest rules of
// setResponseConnection) and, for a body of unknown length, frames it in HTTP/1.1 chunked
// coding (with [server] chunk-responses) in chunks of at least 5120 bytes, or lets the
// connection close after it. It keeps the response body length in the request context.
// A response whose head cannot be framed for the client fails the header pass before anything
// is written: an invalid content-length (0x38cf07ac), and transfer codings other than chunked
// towards a client that is not HTTP/1.1 (0x38cf0431, the writer answers 502).
#pragma once

#include <cstdint>

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"

struct h_s_t;
class HTTPRequest;

constexpr uint32_t CONN_FILTER_BAD_CONTENT_LENGTH = 0x38cf07ac;  // NTXWA1964E
constexpr uint32_t CONN_FILTER_CHUNK_SIZE = 5120;

// Adds the filter as element (before next) with common_filter_add; *status 0.
void conn_filter_init(filter_pipe* element, filter_pipe* next, h_s_t* context,
                      HTTPRequest* request, uint32_t* status);
