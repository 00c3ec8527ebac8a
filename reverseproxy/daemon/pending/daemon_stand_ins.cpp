#include "reverseproxy/daemon/pending/daemon_stand_ins.h"

void authn_init(uint32_t* status) { *status = 0; }
void authn_cleanup() {}
void jct_mgmt_init(uint32_t* status) { *status = 0; }
void jct_mgmt_cleanup(uint32_t* status) { *status = 0; }
void jct_sso_service_init(uint32_t* status) { *status = 0; }
uint32_t webadmin_svc_init() { return 0; }
void webadmin_svc_shutdown() {}
