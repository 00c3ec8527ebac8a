// Stand-ins for the neighbours the configuration load calls that are not built yet: the cookie
// jar's trace and the failover-cookie handle
// ("Reverse-proxy content filtering and transformation"). Each accepts its input and reports
// success; the real subsystems replace them.
#pragma once

#include <cstdint>
#include <string>

#include "reverseproxy/daemon/ras/httplog_format.h"

#include "webruntime/webcore/config_item.h"

uint32_t vrw_initialize_failover_handle2(const char* path, const void* config_interface,
                                         const char* stanza, int flags, int ip_support_level);
