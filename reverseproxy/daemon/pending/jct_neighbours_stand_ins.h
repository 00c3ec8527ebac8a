// Stand-ins for the junction tables service's neighbours that are not built yet:
// sso_service_init / sso_service_shutdown and the forms single sign-on entry points
// (fsso_is_fsso_request, fsso_handle_request, fsso_release_context) of "Single sign-on to back
// ends" (which deletes this file): the first two answer 0; no request is a forms single
// sign-on one.
#pragma once

#include <cstdint>

class ClientConnection;
class HTTPRequest;
class HTTPResponse;
class Junction;
struct h_s_t;

uint32_t sso_service_init();
uint32_t sso_service_shutdown();

// The forms single sign-on context of the request on the junction (*context), or null; 0 or a
// failure.
uint32_t fsso_is_fsso_request(Junction* junction, HTTPRequest* request, void** context);
// Serves a forms single sign-on request (never reached here: there is no context).
void fsso_handle_request(h_s_t* context, void* fsso, Junction* junction,
                         ClientConnection* connection, HTTPRequest* request,
                         HTTPResponse* response, uint32_t* status);
void fsso_release_context(void* fsso);
