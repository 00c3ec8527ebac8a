/*
 * Answers the sign-on calls with fixed statuses; the credential look-up leaves both output
 * pointers unwritten.
 */
#include "reverseproxy/daemon/pending/jct_neighbours_stand_ins.h"

uint32_t sso_service_init() { return 0; }

uint32_t sso_service_shutdown() { return 0; }

uint32_t sso_service_get_resource_cred(const char*, const char*, int, char**, char**) {
    return 0x38cf0259;  // NTXWA0601E: no credential store
}
