/*
 * Turns down remote caching: setup logs an error and reports it through the status, and
 * makeRemoteCache pairs its null result with VXSES_CREATE_FAILED, so a caller can test either.
 */
#include "reverseproxy/daemon/pending/remote_cache_stand_in.h"

#include "reverseproxy/session/vx_session_log.h"

void VXRemoteCache::setup(unsigned long* status) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_GENERAL, VRW_SVC_ERROR, VXSES_CONFIG_ERROR, "%s",
            "[session] dsess-enabled: the session management server is not supported");
    *status = VXSES_CONFIG_ERROR;
}

VXCache* VXRemoteCache::makeRemoteCache(const VXRemoteCacheConfig&, unsigned long* status) {
    *status = VXSES_CREATE_FAILED;
    return nullptr;
}

void VXRemoteCacheKey::setSoleKeyType(int32_t) {}
