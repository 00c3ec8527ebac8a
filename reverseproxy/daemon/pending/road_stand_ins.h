// Stand-ins for what the request road calls in subsystems that are not built yet; each names
// the issue that deletes it:
// - authAndProcess (authentication and authorization, "Reverse-proxy authentication and
//   authorization"): stores the unauthenticated credential. As nobody has a session yet,
//   "/qvmslogout" (any case, any suffix) with [acnt-mgt] allow-unauthenticated-logout gets the
//   logout page, and on SSL a new handshake (trvResetSession); "/qvmscertpromptinit" on an
//   interface that accepts client certificates prompt_as_needed puts the SSL session id into
//   the certificate call-back cache, resets the session (its next handshake asks for a
//   certificate) and redirects to "/qvmscertpromptstage1"; another management request gets
//   the file of its last path segment from [acnt-mgt] mgt-pages-root. A GET or HEAD is
//   answered as the default local junction will: the file under [content] doc-root at the
//   decoded path, for a directory its [content] directory-index file (a path without the
//   trailing "/" is first redirected to the one with it); 404 otherwise;
// - write_template_file (the management pages, "Reverse-proxy content filtering and
//   transformation"): the page's [acnt-mgt] template file from the "C" language directory of
//   mgt-pages-root, as it is (no macros), status 200; 500 with the fallback page when it
//   cannot be read;
// - get_unauth_cred (same issue): a copy of the worker thread's unauthenticated credential;
//   use_unauth_cred stores that credential itself as the request's, lent read-only (no copy
//   per request; client_ident_own_creds copies it for a caller that would change it);
// - verifyHostHeader, verifyUserAgent, verifyVersion, makeSessionCookie and VxAuthnEcsso (same
//   issue): an HTTP/1.1 request needs a Host header, and one given must be made of host-name
//   bytes; no user agent is restricted and the parser's versions all pass; no session cookie
//   (VxAuthnEcsso: startup_stand_ins.h);
// - readPostArgs (same issue): reads a form body through HTTPParser::parsePostArgsSet;
// - http_error (the response pipe and pages, "Reverse-proxy content filtering and
//   transformation"): fills the response with the HTTP status of the status's page and a
//   short text body (500 for statuses without one);
// - vx_response_holder (same issue): the response holder, with the policy flags the road reads
//   and the junction of an internal call;
// - process_junction (the junctions, "Reverse-proxy junctions"): answers as the default local
//   junction does (as authAndProcess answers a GET)
//   and records what it was sent, as a back end would see it, for the tests.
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

struct vx_response_holder {
    uint32_t pop_flags;  // 0x20: the protected object asks for no HTTP audit
    Junction* junction;  // the junction the request goes to, or null
};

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
                          vx_response_holder* holder);
// The calls process_junction received so far, oldest first.
std::vector<vx_junction_call> vx_junction_calls();
void vx_junction_calls_clear();

uint32_t authAndProcess(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                        vx_response_holder* holder, uint32_t* retry, uint32_t* status);
// Writes management page `page` (0 logout ... 13 certificate failure ... 22) with status 200;
// 0x38CF042F when its template could not be read (the fallback page, status 500).
uint32_t write_template_file(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                             ClientConnection* connection, uint32_t page, uint32_t code,
                             MacroList* macros);
uint32_t readPostArgs(h_s_t* context, HTTPRequest* request);
// A new credential (the caller owns it), or AZN_C_INVALID_HANDLE.
uint64_t get_unauth_cred();
// The worker thread's unauthenticated credential as the request credential ("unauthenticated"),
// shared; false when the thread has none.
bool use_unauth_cred(h_s_t* context);
void http_error(h_s_t* context, HTTPRequest* request, HTTPResponse* response, uint32_t status);
// The HTTP status http_error gives a status code.
int http_error_status(uint32_t status);

class Cookie;

uint32_t verifyHostHeader(HTTPRequest* request, uint32_t* status);
uint32_t verifyUserAgent(h_s_t* context, HTTPRequest* request, uint32_t* status);
uint32_t verifyVersion(h_s_t* context, HTTPRequest* request, uint32_t* status);
// A new session cookie for the response (the caller owns it), or null.
Cookie* makeSessionCookie(h_s_t* context);

