// The response writer: builds a response's pipe (client element, chunking, document cache,
// compression, HTML rewriting, in that order outward from the client), writes the response
// through it with HTTPWriter::writeResponse, tells the body's stream whether the write
// succeeded, and closes the pipe. The request's ClientConnection decides which elements the
// response gets. Everything here belongs to the worker thread serving the request.
#pragma once

#include <cstdint>

struct h_s_t;
class ClientConnection;
class HTTPRequest;
class HTTPResponse;

// Writes response to the context's client stream through a new pipe; 0 or the failure.
// *bodyBytes (when given) becomes the body bytes the pipe took. *refused: a filter refused the
// head (a head that cannot be framed for this client) before anything reached the client, so
// the caller may still answer with an error page. The request road's cookies and headers are
// added before (send_response).
uint32_t write_response_pipe(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                             ClientConnection* connection, uint64_t* bodyBytes, bool* refused);
