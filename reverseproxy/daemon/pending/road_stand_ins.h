// Stand-ins for what the request road calls in subsystems that are not built yet; each names
// the issue that deletes it:
// - write_template_file (the management pages, "Reverse-proxy content filtering and
//   transformation"): the page's [acnt-mgt] template file from the "C" language directory of
//   mgt-pages-root, as it is (no macros), status 200; 500 with the fallback page when it
//   cannot be read;
// - VxAuthnEcsso ("Reverse-proxy authentication and authorization"): startup_stand_ins.h;
// - http_error (the response pipe and pages, "Reverse-proxy content filtering and
//   transformation"): fills the response with the HTTP status of the status's page and a
//   short text body, by the message-code table (0x38cf041a to 0x38cf0433: 200 ... 504, so
//   0x38cf0421 302 with the response's Location kept and 0x38cf0425 401 with its
//   WWW-Authenticate kept; 0x38cf0467 413; 500 for statuses without a row);
// - process_junction (the junctions, "Reverse-proxy junctions"; its serving part "Response
//   pipe and pages"): first asks authorizeRequest for the read action on the root junction's
//   object of the decoded path (/Vexgard/<server-name>/<path>; not for the server's own
//   requests) and returns a denial's status without answering (the caller answers it); then
//   answers as the default local junction does (a GET or HEAD gets the file under [content]
//   doc-root at the decoded path, for a directory its [content] directory-index file, a path
//   without the trailing "/" first redirected to the one with it; 404 otherwise) and records
//   what it was sent, as a back end would see it, for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct h_s_t;
class ClientConnection;
class MacroList;
class HTTPRequest;
class HTTPResponse;
class Junction;

// One request as process_junction received it.
struct vx_junction_call {
    std::string method;
    std::string uri;        // the decoded request URI
    std::string user;       // the context's user name
    std::string principal;  // the client identity's credential's principal ("" for none)
    std::string junction;   // the junction point
    bool internal;          // the request was the server's own (flag 0x400)
};

uint32_t process_junction(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          ClientConnection* holder);
// The calls process_junction received so far, oldest first.
std::vector<vx_junction_call> vx_junction_calls();
void vx_junction_calls_clear();
// A test's function that process_junction runs first, on the request's thread (null: none).
void vx_junction_set_probe(void (*probe)(h_s_t* context));

// Writes management page `page` (0 logout ... 13 certificate failure ... 22) with status 200;
// 0x38CF042F when its template could not be read (the fallback page, status 500).
uint32_t write_template_file(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                             ClientConnection* connection, uint32_t page, uint32_t code,
                             MacroList* macros);
void http_error(h_s_t* context, HTTPRequest* request, HTTPResponse* response, uint32_t status);
// For the management-pages stand-in (authn_pages_stand_ins.h): the file `name` under
// [acnt-mgt] mgt-pages-root as it is (false when there is none), a 302 to location, a 404.
bool answer_mgmt_pages_file(HTTPResponse* response, const std::string& name);
void answer_found(HTTPResponse* response, const char* location);
void answer_not_found(HTTPResponse* response);
// The HTTP status http_error gives a status code.
int http_error_status(uint32_t status);

