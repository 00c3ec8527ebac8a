// Stand-ins for start-up and clean-up steps of subsystems not built yet: authentication
// (authn_init, authn_cleanup), junction management (jct_mgmt_init, jct_mgmt_cleanup,
// jct_sso_service_init) and the administration service library (webadmin_svc_init,
// webadmin_svc_shutdown). Each does nothing and reports success; the real subsystems replace
// them.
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
// Stand-in for the request road's internal call handler (issue of the request road): for the
// call's URI, or else each [acnt-mgt] single-signoff-uri in order, a GET as the call's user of
// a document-root file or a management page; the response goes nowhere, the request log
// ([logging] requests-file, when [logging] requests is on) gets a line with the user's name.
void vx_internal_call_start(h_s_t* context);
