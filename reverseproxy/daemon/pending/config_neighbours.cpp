// Stand-ins for the configuration load's neighbours that are not built yet (see the header).
#include "reverseproxy/daemon/pending/config_neighbours.h"

#include <cstring>

#include "platform/vraudutl/trace.h"

uint32_t vrw_initialize_failover_handle2(const char*, const void*, const char*, int, int) {
    return 0;
}

