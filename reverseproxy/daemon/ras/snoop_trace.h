// The daemon's trace set-up and snoop dumps. web_trace_init makes the runtime's trace handles
// at start-up. The snoop dumps write the head of every HTTP message crossing the daemon, as it
// goes on the wire, to the debug trace component "ksweb.debug" at level 2, with the values of
// authorization, proxy-authorization, cookie and set-cookie lines (and password fields)
// masked by "*". Bodies are never dumped. When the component's level is below 2 a dump costs
// one level check.
#pragma once

#include <cstdint>

#include "platform/vraudutl/trace.h"
#include "webruntime/webcore/vrwtrace.h"

class HTTPRequest;
class HTTPResponse;

// The debug component; registered on first use when the request-log set-up has not set it.
extern ks_trace_component_public* g_vx_debug_trace;
ks_trace_component_public* vx_debug_trace_component();

// The handles web_trace_init made: sub-component 6 (also the SSL connection's toolkit trace)
// and sub-component 19 (authentication).
extern vrwtrace_s_t* g_vx_ssl_trace;
extern vrwtrace_s_t* g_vx_authn_trace;
void web_trace_init();

// A text to the debug component at level 2 when its level is above 1. Null text or a negative
// length does nothing; length 0 means up to the terminating NUL.
void debug_log_text(const char* text, int32_t length);

void snoop_client_request(HTTPRequest* request);
void snoop_jct_request(HTTPRequest* request);
void snoop_client_response(HTTPResponse* response);
void snoop_jct_response(HTTPResponse* response);
