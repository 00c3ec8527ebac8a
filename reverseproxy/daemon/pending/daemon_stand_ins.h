// Stand-ins for start-up and clean-up steps of subsystems not built yet: authentication
// (authn_init, authn_cleanup), junction management (jct_mgmt_init, jct_mgmt_cleanup,
// jct_sso_service_init) and the administration service library (webadmin_svc_init,
// webadmin_svc_shutdown). Each does nothing and reports success; the real subsystems replace
// them.
#pragma once

#include <cstdint>

void authn_init(uint32_t* status);
void authn_cleanup();
void jct_mgmt_init(uint32_t* status);
void jct_mgmt_cleanup(uint32_t* status);
void jct_sso_service_init(uint32_t* status);
uint32_t webadmin_svc_init();
void webadmin_svc_shutdown();
