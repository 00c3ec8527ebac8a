// Stand-ins for the junction tables service's neighbours that are not built yet:
// sso_service_init / sso_service_shutdown and the look-up of a user's resource credential
// (sso_service_get_resource_cred) of the global sign-on store, which deletes this file. The
// first two answer 0; the look-up answers 0x38cf0259 (no store and no registry).
#pragma once

#include <cstdint>

uint32_t sso_service_init();
uint32_t sso_service_shutdown();

// The user name and password (new heap texts) that the user's stored credential for the
// resource holds; kind 1 the user itself, 2 the stored credential. 0 or a failure.
uint32_t sso_service_get_resource_cred(const char* user, const char* resource, int kind,
                                       char** userName, char** password);
