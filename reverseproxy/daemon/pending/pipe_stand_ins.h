// Stand-ins for the content services the junction stage and the response pipe call, not built
// yet; "Content services" deletes this file:
// - HTTP transformation (http_transform_request, http_transform_response): no rule changes a
//   request or a response;
// - the document cache (objcache_is_enabled, cachecheck_handle_request): no cache exists, no
//   request is answered from it;
// - the response pipe's content filters: no response is a compression candidate
//   (compressCheckRequest); the document-cache filter (cache_filter_init) passes every body
//   and stores nothing, and cache_filter_set_key keeps nothing.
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

bool objcache_is_enabled();
// The document cache's request side: may answer the request from the cache (the connection is
// then served-from-cache) and decides whether the response may be stored.
void cachecheck_handle_request(Junction* junction, void* info, HTTPRequest* request,
                               const char* objectName, ClientConnection* connection,
                               HTTPResponse* response, uint32_t popFlags, int interfaceType,
                               uint32_t* status);

// True when the compression filter was added as element (before next); *compressed is shared
// with the document-cache filter.
bool compressCheckRequest(HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* connection, filter_pipe* element, filter_pipe* next,
                          int* compressed, uint32_t* status);
// The document-cache filter as element (before next); *status 0.
void cache_filter_init(filter_pipe* element, filter_pipe* next, bool servedFromCache,
                       int* compressed, uint32_t* status);
// Gives the cache filter's state (filter_pipe_get_context of its element) the key and flags
// under which it stores the response.
void cache_filter_set_key(void* state, const char* key, uint32_t flags);
