// The release handlers of the upgrade, one getter per handler; the manager runs them in the
// order of its table (upgrade_mgr.cpp).
#pragma once

#include "webplugin/upgrade/upgrade_handler.h"

// Releases 3.9 and 4.2.
GTWUpgradeHandler* gtwPostURIUpgradeHandler();
GTWUpgradeHandler* gtwCDSSOCDASReplacementUpgradeHandler();
GTWUpgradeHandler* gtwMapBAUsersToAnonymousUpgradeHandler();
// Release 5.1.
GTWUpgradeHandler* gtwCDSSOTokenUpgradeHandler();
GTWUpgradeHandler* gtwVerifyStepUpUserUpgradeHandler();
// Hands each library to convertModuleType with the path of the configuration file and keeps no
// stanza file open itself.
GTWUpgradeHandler* gtwBodyCachingUpgradeHandler();
GTWUpgradeHandler* gtwTokenCDASUpgradeHandler();
// Reads the runtime's ks.conf as well as the plug-in's file and copies the tags from the first
// into the second.
GTWUpgradeHandler* gtwTagValueUpgradeHandler();
// Shares replaceDefaultLibrary with the http-request handler below: an entry that names something
// other than the old default library stays as it is.
GTWUpgradeHandler* gtwCertSSLCDASUpgradeHandler();
GTWUpgradeHandler* gtwHTTPRequestCDASUpgradeHandler();
// Renames failover-cookies-lifetime to failover-cookie-lifetime in each failover stanza and keeps
// the value.
GTWUpgradeHandler* gtwFailoverCookieConfigUpgradeHandler();
GTWUpgradeHandler* gtwUTF8UpgradeHandler();
// Returns 0 without looking at its arguments, so running it changes nothing.
GTWUpgradeHandler* gtwStartupUpgradeHandler();
// Ignores both file arguments: it works on the page directories on disk.
GTWUpgradeHandler* gtwHTMLFilesUpgradeHandler();
// Releases 6.0 and 6.1.
GTWUpgradeHandler* gtwWebLogUserUpgradeHandler();
GTWUpgradeHandler* gtwErrorPageMapUpgradeHandler();
GTWUpgradeHandler* gtwIPV6UpgradeHandler();
GTWUpgradeHandler* gtwManagedCookieUpgradeHandler();
GTWUpgradeHandler* gtwLateLockoutNotificationUpgradeHandler();
GTWUpgradeHandler* gtwSessionIDCredAttrUpgradeHandler();
GTWUpgradeHandler* gtwHTTPHdrSessionUpgradeHandler();
GTWUpgradeHandler* gtweCSSOUnauthDataUpgradeHandler();
GTWUpgradeHandler* gtwExtAuthIntUpgradeHandler();
GTWUpgradeHandler* gtwDSessClusterUpgradeHandler();

// Upgrade handlers of the manager's table: built on first use, never registered.
#define GTW_UPGRADE_HANDLER(Name)                                                         \
    class GTW##Name final : public GTWUpgradeHandler {                                         \
      public:                                                                             \
        GTW##Name() : GTWUpgradeHandler(NoRegistration{}) {}                                   \
        uint32_t upgrade(const GTWString& release, const GTWString& configFile,           \
                         const GTWString& templateFile) override;                         \
    };                                                                                    \
    GTWUpgradeHandler* gtw##Name() {                                                      \
        static GTW##Name handler;                                                              \
        return &handler;                                                                  \
    }
