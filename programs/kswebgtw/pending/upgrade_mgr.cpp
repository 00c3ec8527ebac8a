#include "programs/kswebgtw/pending/upgrade_mgr.h"

#include <algorithm>
#include <cstring>

#include "webplugin/core/file/stanza.h"
#include "webplugin/core/msg/status.h"

uint32_t GTWUpgradeMgr::recordedRelease(const char* configFile, std::string* release) {
    release->clear();
    uint32_t st = 0;
    gtwStanzaFile* f = gtwStzFileOpen(configFile, GTW_STZ_READ_ONLY, &st);
    if (f == nullptr)
        return st != 0 ? st : GTW_STZ_S_OPEN_FAILED;
    if (gtwStzMoveEntry(f, "gtwconfig", "version") && f->stzValue != nullptr)
        *release = f->stzValue;
    st = f->stzStatus == GTW_STZ_S_NOT_PRESENT ? 0 : f->stzStatus;
    gtwStzFileClose(f);
    if (st == 0 && release->empty())
        *release = "3.9.0.0";
    return st;
}

uint32_t GTWUpgradeMgr::performUpgrade(const GTWString& configFile) {
    std::string release;
    if (uint32_t st = recordedRelease(configFile.getData(), &release))
        return st;
    // Byte by byte over the current release and its terminator: "7.0" and "10.0.0.0" are older.
    char recorded[sizeof kCurrentRelease] = {};
    memcpy(recorded, release.c_str(), std::min(release.size() + 1, sizeof recorded));
    if (memcmp(recorded, kCurrentRelease, sizeof kCurrentRelease) >= 0)
        return 0;
    return GTW_S_NOT_SUPPORTED;
}
