// The document cache's request side, called by junction dispatch after authorization and
// before the request is forwarded: it decides whether the request may use or fill the cache,
// removes every cached variant of a URL on PUT, POST and DELETE, and answers fresh copies
// (304 when the client's copy is not modified). URL keys are the scheme (or the virtual host
// junction's label), the object name and the request's Host: pages rewritten for one Host are
// never served for another.
#pragma once

#include <cstdint>
#include <string>

class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class Junction;

// interfaceType 1: HTTP, else HTTPS. popFlags: the request's protected-object-policy flags.
void cachecheck_handle_request(Junction* junction, void* info, HTTPRequest* request,
                               const char* objectName, ClientConnection* connection,
                               HTTPResponse* response, uint32_t popFlags, int interfaceType,
                               uint32_t* status);

// The URL key; false when the Host header holds characters no host name has (such a
// request is not cached).
bool cachecheck_url_key(Junction* junction, const char* objectName, const char* host,
                        int interfaceType, std::string* key);
