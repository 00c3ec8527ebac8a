/*
 * Supplies the part shared by cache implementations: trace setup, the failure test for statuses,
 * and a forward to the partitioned engine.
 */
#include "reverseproxy/session/vx_cache.h"

#include "reverseproxy/session/vx_session_log.h"

// Reads the trace handle as it is now, which is null until setup has run.
VXCache::VXCache() : m_partitions(vx_session_trace()) {}

void VXCache::setup(unsigned long* status) {
    vx_session_trace_setup();
    *status = 0;
}

unsigned int VXCache::fatalError(unsigned long status) {
    return status != 0 && status != VXSES_LOGGED_IN ? 1 : 0;
}

int32_t VXCache::revertInactivityTime(VXCacheKey& key) {
    return static_cast<int32_t>(m_partitions.revertInactivityTime(key));
}
