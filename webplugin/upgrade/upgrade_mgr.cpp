/*
 * Runs the upgrade as a chain of steps that each return a status, where the first nonzero one ends
 * the run and goes back to the caller. Built-in handlers come from a fixed table of getter
 * functions, and others from a list that registration fills. That list and its marker are static,
 * so all manager objects share them. The release read at the start is handed unchanged to every
 * handler, whatever earlier handlers have done to the file.
 */
#include "webplugin/upgrade/upgrade_mgr.h"

#include <cstdio>
#include <new>
#include <string>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/upgrade/handlers.h"
#include "webplugin/upgrade/stanza_handle.h"
#include "webplugin/upgrade/upgrade_handler.h"

// Both statics start from constants, so they are set before any constructor runs. A handler that
// registers itself from a static object's constructor therefore finds them ready.
GTWList<GTWUpgradeHandler>* GTWUpgradeMgr::m_registeredUpgradeHandlers = nullptr;
long GTWUpgradeMgr::m_initialized = 0;

namespace {

// Value of m_initialized once the handler list exists; with any other value the list pointer must
// not be used.
constexpr long kInitialized = 0x45124578;
constexpr uint32_t kUpgrading = 0x35F0203Fu;
constexpr char kPolicyDatabase[] = "kswebgtw.db";

GTWUpgradeMgr::AfterHandlerHook g_afterHandler = nullptr;

// The handlers in the order they run: not by release (place 4, of 4.2, follows handlers of 5.1,
// and place 24, of 3.9, comes last).
using HandlerGetter = GTWUpgradeHandler* (*)();
// Entries are functions, so a handler is obtained only when its place is asked for. Reordering
// entries changes both the order of the edits and the place numbers passed to the hook.
constexpr HandlerGetter kHandlers[] = {
    gtwPostURIUpgradeHandler,                  // 1
    gtwCDSSOTokenUpgradeHandler,               // 2
    gtwVerifyStepUpUserUpgradeHandler,         // 3
    gtwCDSSOCDASReplacementUpgradeHandler,     // 4
    gtwBodyCachingUpgradeHandler,              // 5
    gtwTokenCDASUpgradeHandler,                // 6
    gtwTagValueUpgradeHandler,                 // 7
    gtwCertSSLCDASUpgradeHandler,              // 8
    gtwHTTPRequestCDASUpgradeHandler,          // 9
    gtwFailoverCookieConfigUpgradeHandler,     // 10
    gtwUTF8UpgradeHandler,                     // 11
    gtwStartupUpgradeHandler,                  // 12
    gtwWebLogUserUpgradeHandler,               // 13
    gtwErrorPageMapUpgradeHandler,             // 14
    gtwIPV6UpgradeHandler,                     // 15
    gtwManagedCookieUpgradeHandler,            // 16
    gtwLateLockoutNotificationUpgradeHandler,  // 17
    gtwSessionIDCredAttrUpgradeHandler,        // 18
    gtwHTTPHdrSessionUpgradeHandler,           // 19
    gtwHTMLFilesUpgradeHandler,                // 20
    gtweCSSOUnauthDataUpgradeHandler,          // 21
    gtwExtAuthIntUpgradeHandler,               // 22
    gtwDSessClusterUpgradeHandler,             // 23
    gtwMapBAUsersToAnonymousUpgradeHandler,    // 24
};

}  // namespace

int gtw_upgrade_handler_count() {
    return static_cast<int>(sizeof kHandlers / sizeof kHandlers[0]);
}

// Places count from 1: place 24 reads kHandlers[23], while 0 and 25 give null.
GTWUpgradeHandler* gtw_upgrade_handler(int place) {
    return place >= 1 && place <= gtw_upgrade_handler_count() ? kHandlers[place - 1]() : nullptr;
}

void GTWUpgradeMgr::setAfterHandlerHook(AfterHandlerHook hook) {
    g_afterHandler = hook;
}

// The first registration creates the list. Nothing here takes a handler out again, and
// performUpgrade calls through the stored pointers, so a handler must outlive every later upgrade.
uint32_t GTWUpgradeMgr::registerUpgradeHandler(GTWUpgradeHandler* handler) {
    if (m_initialized != kInitialized) {
        auto* list = new GTWList<GTWUpgradeHandler>(false);
        if (list == nullptr) {
            return GTWUPG_S_NO_MEMORY;
        }
        m_registeredUpgradeHandlers = list;
        m_initialized = kInitialized;
    }
    return m_registeredUpgradeHandlers->append(handler) == 0 ? 0 : GTWUPG_S_NO_MEMORY;
}

uint32_t GTWUpgradeMgr::recordedRelease(const char* configFile, GTWString* release) {
    *release = GTWString("");
    GTWUpgradeStanzaFile f;
    // On this path the caller's release has already been reset to an empty string.
    if (uint32_t st = f.open(configFile, GTW_STZ_READ_ONLY)) {
        return st;
    }
    if (gtwStzMoveEntry(f, "gtwconfig", "version")) {
        *release = GTWString(f.value());
    }
    // A missing entry is a normal result, not an error; other stanza statuses are passed on.
    uint32_t st = f->stzStatus == GTW_STZ_S_NOT_PRESENT ? 0 : f->stzStatus;
    // Covers an entry with an empty value as well as a missing one.
    if (st == 0 && release->getLen() == 0) {
        *release = GTWString("3.9.0.0");
    }
    return st;
}

uint32_t GTWUpgradeMgr::loadVersion(const GTWString& configFile, GTWString* release) {
    return recordedRelease(configFile.getData(), release);
}

uint32_t GTWUpgradeMgr::saveVersion(const GTWString& configFile, const GTWString& release) {
    const char* file = configFile.getData();
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(file, GTW_STZ_UPDATE)) {
        return st;
    }
    f.addStanza("gtwconfig");
    if (f->stzStatus != 0) {
        // The log gets the code of the step that failed, but the caller gets GTWUPG_S_MISSING for
        // either step.
        gtw_upgrade_log(GTWUPG_S_STANZA,
                        "QLBCO0234E   The stanza %s in the %s configuration file could not be "
                        "accessed.",
                        "gtwconfig", file);
        return GTWUPG_S_MISSING;
    }
    gtw_upgrade_set_entry(f, "version", release.getData());
    if (f->stzStatus != 0) {
        gtw_upgrade_log(GTWUPG_S_ENTRY,
                        "QLBCO0235E   The %s entry of the %s stanza of the %s configuration file "
                        "could not be accessed.",
                        "version", "gtwconfig", file);
        return GTWUPG_S_MISSING;
    }
    return 0;
}

uint32_t GTWUpgradeMgr::removePolicyDatabase() {
    const char* dir = gtw_get_path(GTW_DB_DIR);
    if (dir == nullptr) {
        return 0;  // no database directory, so no database
    }
    // Joined without a separator, so the directory must end with its own.
    std::string path = std::string(dir) + kPolicyDatabase;
    // An absent file counts as success, which lets a rerun pass after an earlier run has removed
    // it.
    return gtw_file_exists(path.c_str()) ? gtw_file_remove(path.c_str()) : 0;
}

// The copy to go back to is the file before the upgrade from this release. A copy that records
// the same release is kept: it is from a run that failed, after which the file is half
// upgraded. Any other copy is from an older upgrade and gives way to the file as it is now.
uint32_t GTWUpgradeMgr::takeBackup(const GTWString& configFile, const GTWString& release) {
    std::string backup = std::string(configFile.getData()) + ".bck";
    if (gtw_file_exists(backup.c_str())) {
        GTWString kept("");
        if (recordedRelease(backup.c_str(), &kept) == 0 &&
            gtw_compare_release(kept.getData(), release.getData()) == 0) {
            return 0;
        }
    }
    return gtw_file_copy(configFile.getData(), backup.c_str());
}

uint32_t GTWUpgradeMgr::performUpgrade(const GTWString& configFile) {
    GTWString release("");
    if (uint32_t st = loadVersion(configFile, &release)) {
        return st;
    }
    if (gtw_compare_release(release.getData(), kCurrentRelease) >= 0) {
        return 0;
    }
    // A negative result means the message was not printed, so the built-in English text takes its
    // place.
    if (ks_printf_utf8(kUpgrading, release.getData(), kCurrentRelease) < 0) {
        printf("QLBIC0063I   Upgrading configuration from version %s to version %s.",
               release.getData(), kCurrentRelease);
    }
    printf("\n");
    fflush(stdout);
    if (uint32_t st = removePolicyDatabase()) {
        return st;
    }
    // Must come before the merge, the first step that changes the configuration file.
    if (uint32_t st = takeBackup(configFile, release)) {
        return st;
    }
    std::string templ = std::string(configFile.getData()) + ".template";
    GTWConfigFileUpgradeHandler merger;
    if (uint32_t st = merger.mergeTemplate(configFile, GTWString(templ.c_str()))) {
        return st;
    }
    // The template records the current release; until every handler has run the file keeps
    // the old one, so that a failed run is repeated whole.
    if (uint32_t st = saveVersion(configFile, release)) {
        return st;
    }
    GTWString tmpl(templ.c_str());
    int place = 0;
    for (int i = 1; i <= gtw_upgrade_handler_count(); ++i) {
        ++place;
        // The loop bounds keep i within the table, so the getter's null result cannot occur here.
        if (uint32_t st = gtw_upgrade_handler(i)->upgrade(release, configFile, tmpl)) {
            return st;
        }
        // Runs after the handler's edits are done, so a status from the hook leaves them in the
        // file.
        if (g_afterHandler != nullptr) {
            if (uint32_t st = g_afterHandler(place)) {
                return st;
            }
        }
    }
    // Without any registration the list pointer is still null, and this check keeps the loop from
    // using it.
    if (m_initialized == kInitialized) {
        for (auto it = m_registeredUpgradeHandlers->begin(); !it.atEnd(); ++it) {
            // Numbering continues after the table, so the first registered handler is place 25;
            // the hook is not called for these.
            ++place;
            if (uint32_t st = (*it)->upgrade(release, configFile, tmpl)) {
                return st;
            }
        }
    }
    // Reached only when every handler returned 0. From then on the comparison at the top ends
    // later runs at once.
    return saveVersion(configFile, GTWString(kCurrentRelease));
}
