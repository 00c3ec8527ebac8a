// Stand-ins for the junction tables service's neighbours that are not built yet:
// initJunctionSSL / shutdownJunctionSSL, the junction SSL environment of "Remote junctions end
// to end" (which deletes these two), here straight over the landed SSLConnection::initSSL and
// shutdownSSL (skipped while no key database is there); and sso_service_init / sso_service_shutdown of "Single sign-on to back ends"
// (which deletes this file), answering 0.
#pragma once

#include <cstdint>

struct SSLSettings;

uint32_t initJunctionSSL(const SSLSettings& settings);
uint32_t shutdownJunctionSSL();
uint32_t sso_service_init();
uint32_t sso_service_shutdown();
