// Error pages and redirects: a message code becomes its HTTP status, reason phrase and the
// error page template named after the code (38cf0428.html), with the headers of a locally
// generated response; or, with the local response redirect on, a redirect to the configured
// handler. Also the trailing-slash redirect and the "server"/"date" stamp.
#pragma once

#include <cstdint>

struct h_s_t;
class ClientConnection;
class HTTPHeaderSet;
class HTTPRequest;
class HTTPResponse;
class MacroList;

// The HTTP status a message code stands for (500 for codes without a row).
uint32_t http_status_of_message(uint32_t code);
// The same, as the road asks for it.
inline int http_error_status(uint32_t code) {
    return static_cast<int>(http_status_of_message(code));
}
// The reason phrase of an HTTP status, or null.
const char* http_reason_phrase(uint32_t status);
// "%8.8lx.html" of the code, kept for the process.
const char* error_template_file_name(uint32_t code);
// Status line and headers of a locally generated response.
void finish_local_response(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                           ClientConnection* connection, uint32_t code);
// The error page of the code from [content] error-dir, once per request.
void http_error_plus_local(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                           ClientConnection* connection, uint32_t code, MacroList* macros);
// The error page, or the local response redirect when it is on.
void http_error_plus(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                     ClientConnection* connection, uint32_t code, MacroList* macros);
void http_error(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                ClientConnection* connection, uint32_t code);
// The stages before the junction have no client connection.
inline void http_error(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                       uint32_t code) {
    http_error(context, request, response, nullptr, code);
}
// The trailing-slash redirect to path (0x38cf0420 permanent, 0x38cf0421 temporary); the caller
// sends the response.
uint32_t send_redirect(h_s_t* context, bool https, uint32_t code, const char* path,
                       HTTPRequest* request, HTTPResponse* response);
// "server" (unless suppressed) and "date".
uint32_t set_server_headers(HTTPHeaderSet* headers);
// The host a Location may name: the request's Host header when it passes the Host check,
// else the server host name.
const char* template_location_host(HTTPRequest* request);
