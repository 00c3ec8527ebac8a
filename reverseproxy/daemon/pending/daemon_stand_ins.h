// Stand-ins for start-up and clean-up steps of subsystems not built yet: authentication
// (authn_init, authn_cleanup), junction management (jct_mgmt_init, jct_mgmt_cleanup,
// jct_sso_service_init), the administration service library (webadmin_svc_init,
// webadmin_svc_shutdown) and the request logs (httplog_init, log_cleanup). Each does nothing
// and reports success; the real subsystems replace them.
//
// vx_local_file_call_start stands in for the request road: it reads one request head,
// serves GET and HEAD for files under the document root (the working directory after the
// start-up) and the management pages, and writes one request-log line per request.
#pragma once

#include <cstdint>

struct h_s_t;

void authn_init(uint32_t* status);
void authn_cleanup();
void jct_mgmt_init(uint32_t* status);
void jct_mgmt_cleanup(uint32_t* status);
void jct_sso_service_init(uint32_t* status);
uint32_t webadmin_svc_init();
void webadmin_svc_shutdown();
void httplog_init();
void log_cleanup();

void vx_local_file_call_start(h_s_t* context);
// Stand-in for the request road's internal call handler: for the call's URI, or else each
// [acnt-mgt] single-signoff-uri in order, a GET as the call's user, served like the above;
// the response goes nowhere, the request log gets its line with the user's name.
void vx_internal_call_start(h_s_t* context);

// Stand-in for the request-module manager's loading: opens the library and resolves its four
// entry points (NTXWA2085E, 0x38cf0823 when it cannot be opened; NTXWA2086E, 0x38cf0824 at the
// first missing entry), then releases it again.
uint32_t vx_module_library_check(const char* path);
