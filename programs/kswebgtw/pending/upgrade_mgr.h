// Stand-in for the configuration upgrade manager of ksgtw-proxy (GTWUpgradeMgr) until the
// configuration upgrade, its template merge and its handlers are built. It reads the release
// recorded in the file's [gtwconfig] as the manager does and answers 0 for a file of the
// current release; an older file is left as it is and the upgrade reported as not supported.
#pragma once

#include <cstdint>
#include <string>

#include "webplugin/core/buffers/string.h"

class GTWUpgradeMgr {
  public:
    // 0 when the file's release is not older than the current one; 0x35F02001 when it is
    // (nothing changes); the open status when the file cannot be read.
    uint32_t performUpgrade(const GTWString& configFile);

    // The release the file records ("3.9.0.0" when it records none) and the current one.
    static uint32_t recordedRelease(const char* configFile, std::string* release);
    static constexpr const char kCurrentRelease[] = "7.0.0.2";
};
