// The request road: what a worker thread does with one queue entry of a client connection.
// call_start builds the buffered client stream over the connector, reads and parses one
// request, runs the request checks in their fixed order, hands the request to authentication
// and authorization, writes the response, the request log and the transaction log, and
// releases what the request held. Whether the connection is kept is left to the worker, which
// reads the context's and the connector's flags. Everything lives on the worker's stack.
#pragma once

#include <cstdint>

struct h_s_t;
class HTTPRequest;
class HTTPResponse;
class VxModuleMgr;
class ClientConnection;

// Status of a request that ended without a response (nothing read, or the head too large).
inline constexpr uint32_t VX_REQUEST_NOT_READ = 0x38CF041E;
inline constexpr uint32_t VX_BAD_TRANSFER_ENCODING = 0x38CF0430;
inline constexpr uint32_t VX_CLOCK_FAILED = 0x38CF042F;

void call_start(h_s_t* context);
// The handler of internal calls (a VxNullConnector's entry): for the connector's URI, or else
// each [acnt-mgt] single-signoff-uri in order, a GET with an empty body as the connector's user
// (its credential and cookie jar on the context), run through junction dispatch. Nothing is
// written to a client; failures are logged (NTXNS1074E-1076E) and a URI without a junction ends
// the call.
void internal_call_start(h_s_t* context);
void handle_call(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                 uint32_t* audit_indication, uint32_t* status);
uint32_t check_and_process(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                           ClientConnection* holder, uint32_t* status, uint32_t* retry);
void copeWithPipelining(h_s_t* context, HTTPRequest* request, uint32_t noBody,
                        uint32_t* status);
void check_illegal_url(h_s_t* context, HTTPRequest* request, uint32_t* status);
// Whether text begins with prefix (not empty), in any case: how the road recognises the
// management URLs.
bool road_prefix_nocase(const char* text, const char* prefix);
void send_response(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                   ClientConnection* holder, uint32_t* status);
void add_response_cookies(h_s_t* context, HTTPResponse* response, uint32_t* status);
void call_end_cleanup(h_s_t* context, HTTPResponse* response, HTTPRequest* request);

// Set by the daemon's start-up: the server's fully qualified host name and its part from the
// first "." on (null when none), and the P3P response-header value of [p3p-header] (null: none).
extern const char* vx_host_name;
extern const char* vx_domain_name;
extern char* vx_p3p_header_value;
// Copies the KS-ID, KS-ECC and session cookie values of the request into the arena.
void read_resend_cookies(h_s_t* context, HTTPRequest* request);
// The request-module library that the road calls (null: none); set by the daemon's start-up.
extern VxModuleMgr* vx_request_module;
