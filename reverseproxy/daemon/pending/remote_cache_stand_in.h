// Stand-in for the remote session cache ("Reverse-proxy session cache II", which deletes this
// file): VXRemoteCache::setup refuses, naming [session] dsess-enabled, so a daemon configured
// for the session management server does not start; makeRemoteCache makes nothing;
// VXRemoteCacheKey::setSoleKeyType does nothing.
#pragma once

#include <cstdint>

#include "reverseproxy/session/vx_cache.h"

struct VXRemoteCacheConfig {
    int32_t maxFlushInterval = 0;
    int32_t lifetime = 0;
    int32_t inactivity = 0;
    int32_t reauthExtendLifetime = 0;
    int32_t reauthResetLifetime = 0;
    int32_t maxEntries = 0;
    const char* replicaName = nullptr;
    const char* const* replicaSets = nullptr;
    const char* configFile = nullptr;
    VXCacheEntryFactory* factory = nullptr;
    const VXSessionDataRegistry* registry = nullptr;
    const char* const* partitionNames = nullptr;
};

class VXRemoteCache {
  public:
    static void setup(unsigned long* status);
    static VXCache* makeRemoteCache(const VXRemoteCacheConfig& config, unsigned long* status);
};

class VXRemoteCacheKey {
  public:
    static void setSoleKeyType(int32_t type);
};
