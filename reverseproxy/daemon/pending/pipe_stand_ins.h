// Stand-ins for the content services the junction stage and the response pipe call, not built
// yet; "Content services" deletes this file:
// - HTTP transformation (http_transform_request, http_transform_response): no rule changes a
//   request or a response;
#pragma once

#include <cstdint>

class ClientConnection;
class HTTPRequest;
class HTTPResponse;
struct filter_pipe;
class Junction;
struct h_s_t;


// Applies the named rule ("Request=..." / "Response=..."); 0, 0x3898319e when the request rule
// produced the response, or a failure. The request side sets context flags 0x1000 / 0x2000 when
// it changed the "host" header / the URI.
uint32_t http_transform_request(h_s_t* context, const char* rule, HTTPRequest* request,
                                HTTPResponse* response);
uint32_t http_transform_response(h_s_t* context, const char* rule, HTTPRequest* request,
                                 HTTPResponse* response);
