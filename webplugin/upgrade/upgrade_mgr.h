// GTWUpgradeMgr: brings a plug-in configuration file of an older release to the current one in
// place. It reads the release the file records, removes the authorization server's policy
// database, merges the template beside the file, runs the release handlers in their fixed
// order and records the current release once every step has succeeded; a failed run leaves the
// old release recorded, so the next run repeats every step. "<file>.bck" holds the file as it
// was before the upgrade from the release it records.
#pragma once

#include <cstdint>

#include "webplugin/core/buffers/string.h"
#include "webplugin/core/list/list.h"

class GTWUpgradeHandler;

class GTWUpgradeMgr {
  public:
    static constexpr const char kCurrentRelease[] = "7.0.0.2";

    // 0 when the file is current or has been upgraded; else the failing step's status.
    uint32_t performUpgrade(const GTWString& configFile);

    // Adds a handler that runs after the built-in ones, in registration order.
    static uint32_t registerUpgradeHandler(GTWUpgradeHandler* handler);

    // The release the file records ("3.9.0.0" when none): 0 or the open status.
    static uint32_t recordedRelease(const char* configFile, GTWString* release);

    // Tests: called after each handler with its place (1 and up); a nonzero result fails the
    // run with that status, as a handler failing after its edits would.
    using AfterHandlerHook = uint32_t (*)(int place);
    static void setAfterHandlerHook(AfterHandlerHook hook);

  private:
    uint32_t loadVersion(const GTWString& configFile, GTWString* release);
    uint32_t saveVersion(const GTWString& configFile, const GTWString& release);
    uint32_t removePolicyDatabase();
    uint32_t takeBackup(const GTWString& configFile, const GTWString& release);

    static GTWList<GTWUpgradeHandler>* m_registeredUpgradeHandlers;
    static long m_initialized;
};
