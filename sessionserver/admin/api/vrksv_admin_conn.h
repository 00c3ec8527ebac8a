// Connections of the administration client: VRKSVAdminMgr holds what all connections share
// (server URLs, transport time-out, TLS settings) and the handles made and not yet released;
// a VRKSVAdminHandle is one caller's connection state, its current URL and the stub of its
// last attempt. TLS is required: the manager refuses TLS settings without a key database and
// its stash, and every URL must be https:// unless the caller asked for plain HTTP by giving
// no TLS settings at all.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sessionserver/admin/api/dsess_admin_stub.h"
#include "sessionserver/admin/api/vr_dsess_admin.h"

struct VRKSVAdminMgr;

struct VRKSVAdminHandle {
    // A new stub for the current URL, with the time-out and TLS settings; the previous one is
    // destroyed.
    DSessAdmin* getStub();
    // The next URL after the current one, or null when the list has come round to start (-1
    // before the first call of an operation: the current index).
    const char* nextURL(int* start);
    const char* currentURL() const;
    // Whether the connections of this handle are TLS ones.
    bool secure() const;

    VRKSVAdminMgr* manager = nullptr;
    VRKSVAdminHandle* next = nullptr;
    int currentIndex = 0;
    std::unique_ptr<DSessAdmin> stub;
};

struct VRKSVAdminMgr {
    VRKSVAdminMgr() = default;
    VRKSVAdminMgr(const VRKSVAdminMgr&) = delete;
    VRKSVAdminMgr& operator=(const VRKSVAdminMgr&) = delete;
    ~VRKSVAdminMgr() { shutdown(); }

    // ssl null: plain HTTP, which the caller has allowed. 0, 0x38C5209E for incomplete TLS
    // settings or a plain URL under TLS, 0x38C5212D for no URL, or 0x38C52097.
    uint32_t initialize(uint32_t timeout, const vr_dsess_admin_mv_string_t* urls,
                        const vr_dsess_admin_ssl_config_t* ssl);
    // Destroys every handle; no handle may be in use.
    void shutdown();
    uint32_t createHandle(VRKSVAdminHandle** out);
    // Unlinks and destroys the handle when it is one of this manager's; *handle becomes null.
    void releaseHandle(VRKSVAdminHandle** handle);

    std::vector<std::string> urls;
    uint32_t timeout = 0;
    bool secure = false;
    std::string keyFile, stashFile, label;
    std::vector<std::string> serverDNs;
    bool fips = false;
    bool initialized = false;

    std::mutex lock;  // guards the handle list
    VRKSVAdminHandle* handles = nullptr;
};
