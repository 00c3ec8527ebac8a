// The handlers of release 5.1: module settings that changed their meaning, modules moved to
// another role, authentication library entries in their new form, the credential tag settings
// moved from the runtime's file, and "utf-8" copies of the response pages.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/ksutil/ksutil.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/config_log.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/upgrade/handlers.h"
#include "webplugin/upgrade/stanza_handle.h"

namespace {

// Strictly below: "3.9" and "4.2" are converted, "5.1" itself is not.
bool olderThan51(const GTWString& release) {
    return gtw_compare_release(release.getData(), "5.1") < 0;
}

uint32_t stanzaMissing(gtwStanzaFile* f, const char* stanza) {
    gtw_upgrade_log(GTWUPG_S_STANZA,
                    "QLBCO0234E   The stanza %s in the %s configuration file could not be accessed.",
                    stanza, f->stzPath);
    return f->stzStatus != 0 ? f->stzStatus : GTWUPG_S_MISSING;
}

uint32_t entryFailed(gtwStanzaFile* f, const char* stanza, const char* key) {
    gtw_upgrade_log(GTWUPG_S_ENTRY,
                    "QLBCO0235E   The %s entry of the %s stanza of the %s configuration file could "
                    "not be accessed.",
                    key, stanza, f->stzPath);
    return f->stzStatus;
}

// Sets key to value in [stanza], which must exist: changed when present, else added at its end.
uint32_t setInStanza(gtwStanzaFile* f, const char* stanza, const char* key, const char* value) {
    // A missing stanza is a failure here and is not created. Callers that accept its absence look
    // for it or add it before they call.
    if (!gtwStzMoveStanza(f, stanza)) {
        return stanzaMissing(f, stanza);
    }
    gtw_upgrade_set_entry(f, key, value);
    return f->stzStatus != 0 ? entryFailed(f, stanza, key) : 0;
}

}  // namespace

GTW_UPGRADE_HANDLER(CDSSOTokenUpgradeHandler)

uint32_t GTWCDSSOTokenUpgradeHandler::upgrade(const GTWString& release,
                                              const GTWString& configFile, const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    // Releases between 3.9 and 5.1 skip this entry and get only the use-utf8 settings below.
    if (gtw_release_is(release.getData(), "3.9")) {
        if (uint32_t st = setInStanza(f, "ksweb-plugins", "pre-410-compatible-tokens", "true")) {
            return st;
        }
    }
    // A file without cross-domain single-sign-on settings has none to switch.
    if (gtwStzMoveStanza(f, "cdsso")) {
        if (uint32_t st = setInStanza(f, "cdsso", "use-utf8", "false")) {
            return st;
        }
    } else if (f->stzStatus != 0) {
        return stanzaMissing(f, "cdsso");
    }
    // [modules] is required here: when it is missing or empty the upgrade fails, even though the
    // [cdsso] step above accepts a missing stanza.
    if (!gtwStzMoveStanza(f, "modules") || !gtwStzMoveFirstEntry(f)) {
        return stanzaMissing(f, "modules");
    }
    // Collected before any edit, since setInStanza moves the handle away from [modules] and would
    // break the walk.
    std::vector<std::string> ids;
    while (f->stzKey != nullptr) {
        if (strcmp(f.value(), "ksgtw-ecsso-module") == 0) {
            ids.emplace_back(f->stzKey);
        }
        // A false return means either the end of the stanza or an error; only stzStatus tells them
        // apart.
        if (!gtwStzMoveNextEntry(f)) {
            if (f->stzStatus != 0) {
                return stanzaMissing(f, "modules");
            }
            break;
        }
    }
    for (const std::string& id : ids) {
        // Added when absent, because setInStanza reports a missing stanza as an error.
        if (!gtwStzMoveStanza(f, id.c_str())) {
            f.addStanza(id.c_str());
        }
        if (uint32_t st = setInStanza(f, id.c_str(), "use-utf8", "false")) {
            return st;
        }
    }
    return 0;
}

GTW_UPGRADE_HANDLER(VerifyStepUpUserUpgradeHandler)

uint32_t GTWVerifyStepUpUserUpgradeHandler::upgrade(const GTWString& release,
                                                    const GTWString& configFile,
                                                    const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    // The old behaviour is kept also where the file leaves [module-mgr] to its defaults.
    if (!gtwStzMoveStanza(f, "module-mgr")) {
        f.addStanza("module-mgr");
    }
    return setInStanza(f, "module-mgr", "verify-step-up-user", "false");
}

GTW_UPGRADE_HANDLER(BodyCachingUpgradeHandler)

uint32_t GTWBodyCachingUpgradeHandler::upgrade(const GTWString& release,
                                               const GTWString& configFile, const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    // Each row is moved from post-authzn to pre-authzn. The forms module is the one row that
    // passes false for removeOld.
    static const struct {
        const char* library;
        bool removeOld;
    } moves[] = {{"ksgtw-acct-mgmt-module", true},
                 {"ksgtw-forms-module", false},
                 {"ksgtw-token-module", true},
                 {"ksgtw-ecsso-module", true},
                 {"ksgtw-loginredirect-module", true}};
    for (const auto& m : moves) {
        // The first failure ends the loop with its status; rows converted before it are not rolled
        // back here.
        if (uint32_t st = convertModuleType(configFile, GTWString(m.library), "post-authzn",
                                            "pre-authzn", m.removeOld)) {
            return st;
        }
    }
    return 0;
}

GTW_UPGRADE_HANDLER(TokenCDASUpgradeHandler)

uint32_t GTWTokenCDASUpgradeHandler::upgrade(const GTWString& release,
                                             const GTWString& configFile, const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    // An absent or empty entry means no token library is configured, so there is no argument to
    // add.
    if (!gtwStzMoveEntry(f, "authentication-mechanisms", "token-cdas") || *f.value() == '\0') {
        return 0;
    }
    std::string v = f.value();
    if (v.find("NO_NEW_PIN") != std::string::npos) {
        return 0;  // an earlier run gave it the argument
    }
    // The arguments follow an '&' after the library, and it is added only when there is none yet:
    // "token.so" becomes "token.so & NO_NEW_PIN", and "token.so & -x" becomes "token.so & -x
    // NO_NEW_PIN".
    if (v.find('&') == std::string::npos) {
        v += " &";
    }
    v += " NO_NEW_PIN";
    gtwStzChangeValue(f, v.c_str());
    return f->stzStatus != 0 ? entryFailed(f, "authentication-mechanisms", "token-cdas") : 0;
}

namespace {

// Replaces the default library of [authentication-mechanisms] key by the runtime's new one.
uint32_t replaceDefaultLibrary(const GTWString& configFile, const char* key, const char* oldName,
                               const char* newName) {
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    // Nothing is configured for this mechanism, so there is no library to replace.
    if (!gtwStzMoveEntry(f, "authentication-mechanisms", key) || *f.value() == '\0') {
        return 0;
    }
    const char* bin = gtw_get_path(GTW_DLL_DIR);
    const char* runtimeBin = gtw_get_path(GTW_RUNTIME_BIN_DIR);
    std::string old = std::string(bin != nullptr ? bin : "") + oldName;
    std::string value = f.value();
    // Only the exact default path with either suffix is replaced; a library in another directory,
    // or one followed by arguments, stays. The new value no longer matches, so a second run
    // changes nothing.
    if (value != old + ".dll" && value != old + ".so") {
        return 0;
    }
    // The new library comes from the runtime's directory, while the old one was looked for in the
    // plug-in's. Both paths are joined without a separator, so the directories have to end in a
    // slash.
    std::string replacement = std::string(runtimeBin != nullptr ? runtimeBin : "") + newName + ".so";
    gtwStzChangeValue(f, replacement.c_str());
    if (f->stzStatus != 0) {
        gtw_upgrade_log(GTWUPG_S_OPEN, "QLBCO0233E   The file %s could not be opened.",
                        configFile.getData());
        return GTWUPG_S_MISSING;
    }
    return 0;
}

}  // namespace

GTW_UPGRADE_HANDLER(CertSSLCDASUpgradeHandler)

uint32_t GTWCertSSLCDASUpgradeHandler::upgrade(const GTWString& release,
                                               const GTWString& configFile, const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    // For cert-ssl, "ksgtw-ssl-cdas.dll" or "ksgtw-ssl-cdas.so" in the plug-in's library directory
    // becomes "certgate.so" in the runtime's.
    return replaceDefaultLibrary(configFile, "cert-ssl", "ksgtw-ssl-cdas", "certgate");
}

GTW_UPGRADE_HANDLER(HTTPRequestCDASUpgradeHandler)

uint32_t GTWHTTPRequestCDASUpgradeHandler::upgrade(const GTWString& release,
                                                   const GTWString& configFile, const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    return replaceDefaultLibrary(configFile, "http-request", "ksgtw-http-cdas", "hdrgate");
}

GTW_UPGRADE_HANDLER(FailoverCookieConfigUpgradeHandler)

uint32_t GTWFailoverCookieConfigUpgradeHandler::upgrade(const GTWString& release,
                                                        const GTWString& configFile,
                                                        const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE, true)) {
        return st;
    }
    // The stanza names are copied first: the edits below move the handle and would disturb a walk
    // over the stanzas.
    std::vector<std::string> names;
    gtwStzMoveFirstStanza(f);
    while (f->stzStatus == 0 && f->stzStanza != nullptr) {
        // The 9 compared characters include the colon, so "failover" and "failover:a" match while
        // "failover-x" does not.
        if (strcmp(f->stzStanza, "failover") == 0 || strncmp(f->stzStanza, "failover:", 9) == 0) {
            names.emplace_back(f->stzStanza);
        }
        if (!gtwStzMoveNextStanza(f)) {
            break;
        }
    }
    for (const std::string& n : names) {
        // A stanza without the old entry, or with an empty one, is left as it is. That also covers
        // stanzas an earlier run has converted.
        if (!gtwStzMoveEntry(f, n.c_str(), "failover-cookies-lifetime") || *f.value() == '\0') {
            continue;
        }
        // Copied because the calls below move the handle off this entry before the value is
        // written again.
        std::string v = f.value();
        // Clears an entry that already has the new name, so the insert below cannot leave two of
        // them; the value of the old name wins. Absence is normal, so the result is not used.
        gtwStzDeleteEntry(f, n.c_str(), "failover-cookie-lifetime");
        // The delete may have moved the handle. It has to stand in this stanza again, because the
        // insert names no stanza.
        if (!gtwStzMoveEntry(f, n.c_str(), "failover-cookies-lifetime")) {
            return f->stzStatus != 0 ? f->stzStatus : GTWUPG_S_MISSING;
        }
        gtwStzInsertEntry(f, "failover-cookie-lifetime", v.c_str());
        if (f->stzStatus != 0) {
            return entryFailed(f, n.c_str(), "failover-cookie-lifetime");
        }
        // Removed last, so that until the new entry is in place the old one still holds the value.
        if (!gtwStzDeleteEntry(f, n.c_str(), "failover-cookies-lifetime")) {
            return entryFailed(f, n.c_str(), "failover-cookies-lifetime");
        }
    }
    return 0;
}

GTW_UPGRADE_HANDLER(UTF8UpgradeHandler)

uint32_t GTWUTF8UpgradeHandler::upgrade(const GTWString& release, const GTWString& configFile,
                                        const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    // Every one of these gets use-utf8 = false. CDSSOTokenUpgradeHandler sets the same value for
    // ksgtw-ecsso-module, so the two agree in either order.
    static const char* const libraries[] = {
        "ksgtw-ba-module",        "ksgtw-failovercookie-module", "ksgtw-forms-module",
        "ksgtw-tag-value-module", "ksgtw-kq-headers-module",     "ksgtw-cdsso-module",
        "ksgtw-ecsso-module"};
    for (const char* library : libraries) {
        if (uint32_t st = updateModule(configFile, library, "use-utf8", "false")) {
            return st;
        }
    }
    // The tag-value module needs a second setting besides the use-utf8 it got in the loop.
    return updateModule(configFile, "ksgtw-tag-value-module", "use-uri-encoding", "false");
}

GTW_UPGRADE_HANDLER(StartupUpgradeHandler)

uint32_t GTWStartupUpgradeHandler::upgrade(const GTWString&, const GTWString&, const GTWString&) {
    return 0;
}

// ---- Tag/value settings ----

namespace {

// The id under which every failure of the handler is logged; the status returned is
// GTWUPG_S_TAG_VALUE.
constexpr uint32_t kTagValueMessage = 0x35F0246Cu;
constexpr char kTagStanza[] = "ldap-ext-cred-tags";

std::string statusText(uint32_t st) {
    // Starts empty, so a lookup that writes no text yields an empty string and not stray bytes.
    char text[512] = "";
    int rc = 0;
    ks_error_inq_text_utf8_n(st, text, sizeof text, &rc);
    return text;
}

// Logs the one failure message of the tag/value handler and returns its status.
uint32_t tagValueFailed(const std::string& text, uint32_t st) {
    // st shows up only in the logged text. The caller gets the same status for every cause, so the
    // log is where to tell them apart.
    gtwcfg_log_withfile(__FILE__, __LINE__, 0, 4, 0x20, kTagValueMessage,
                        "QLBIC1132E   The existing tag/value configuration could not be migrated: "
                        "error: %s (error code: %#x)",
                        text.c_str(), st);
    return GTWUPG_S_TAG_VALUE;
}

uint32_t fileInvalid(gtwStanzaFile* f, uint32_t st) {
    // Two codes end up in the log: the handle's status inside the QLBIC1123E text, and st in the
    // message wrapped around it.
    uint32_t handleStatus = f->stzStatus;
    char text[1024];
    snprintf(text, sizeof text,
             "QLBIC1123E   The '%s' configuration file is not valid: error: %s (error code: %#x).",
             f->stzPath, statusText(handleStatus).c_str(), handleStatus);
    return tagValueFailed(text, st);
}

uint32_t openFailed(const char* path) {
    char text[1024];
    snprintf(text, sizeof text, "QLBCO0233E   The file %s could not be opened.", path);
    // Logs a fixed code for a failed open; the status that open returned is not passed on.
    return tagValueFailed(text, GTW_STZ_S_OPEN_FAILED);
}

}  // namespace

GTW_UPGRADE_HANDLER(TagValueUpgradeHandler)

uint32_t GTWTagValueUpgradeHandler::upgrade(const GTWString& release, const GTWString& configFile,
                                            const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    char* runtimeConf = ks_get_path("\\etc\\ks.conf");
    // Null means the runtime's path could not be found, and without it there is no file to read
    // tags from.
    if (runtimeConf == nullptr) {
        return tagValueFailed(statusText(GTWUPG_S_NO_RUNTIME), GTWUPG_S_NO_RUNTIME);
    }
    std::string p = runtimeConf;
    // The caller owns the returned path, so it is released once p holds a copy.
    free(runtimeConf);
    GTWUpgradeStanzaFile in;
    // Opened read-only: the tags are copied, and ks.conf keeps its own.
    if (in.open(p.c_str(), GTW_STZ_READ_ONLY, true) != 0) {
        return openFailed(p.c_str());
    }
    // Checked before anything is written, so a malformed ks.conf stops the upgrade while the
    // plug-in's file is still untouched.
    if (!gtwStzValidate(in)) {
        return fileInvalid(in, GTWUPG_S_NOT_AVAILABLE);
    }
    std::vector<std::pair<std::string, std::string>> tags;
    // No stanza or an empty one means there is nothing to migrate. The handler then succeeds
    // without writing tag-value-prefix either.
    if (!gtwStzMoveStanza(in, kTagStanza) || !gtwStzMoveFirstEntry(in) || in->stzKey == nullptr) {
        return in->stzStatus != 0 ? fileInvalid(in, GTWUPG_S_NOT_AVAILABLE) : 0;
    }
    while (in->stzKey != nullptr) {
        tags.emplace_back(in->stzKey, in.value());
        if (!gtwStzMoveNextEntry(in)) {
            if (in->stzStatus != 0) {
                return fileInvalid(in, GTWUPG_S_NOT_AVAILABLE);
            }
            break;
        }
    }
    GTWUpgradeStanzaFile out;
    if (out.open(configFile.getData(), GTW_STZ_UPDATE, true) != 0) {
        return openFailed(configFile.getData());
    }
    // Each runtime tag must be present with the same value, and further tags are allowed. With a=1
    // and b=2 in ks.conf, a stanza holding a=1, b=2, c=3 passes, while one without b or with b=9
    // is refused with QLBIC1133E and not overwritten.
    if (gtwStzMoveStanza(out, kTagStanza)) {
        // Done already when the stanza holds the runtime's tags (an earlier run stopped later).
        for (const auto& [key, value] : tags) {
            if (!gtwStzMoveEntry(out, kTagStanza, key.c_str()) || value != out.value()) {
                char text[1024];
                snprintf(text, sizeof text,
                         "QLBIC1133E   The stanza '%s' already exists in the configuration file "
                         "'%s'.",
                         kTagStanza, configFile.getData());
                return tagValueFailed(text, GTWUPG_S_TAG_VALUE);
            }
        }
    } else {
        out.addStanza(kTagStanza);
        for (const auto& [key, value] : tags) {
            // After a first failure the remaining tags are skipped, so stzStatus still holds the
            // code of that failure for the check below.
            if (out->stzStatus == 0) {
                gtw_upgrade_set_entry(out, key.c_str(), value.c_str());
            }
        }
        if (out->stzStatus != 0) {
            return fileInvalid(out, GTWUPG_S_NOT_AVAILABLE);
        }
    }
    // Reached whether the tags were written now or found in place, so a run that stopped after the
    // tags is completed by the next one.
    if (!gtwStzMoveStanza(out, "ksweb-plugins")) {
        out.addStanza("ksweb-plugins");
    }
    if (out->stzStatus == 0) {
        gtw_upgrade_set_entry(out, "tag-value-prefix", "tagvalue_");
    }
    if (out->stzStatus != 0) {
        return fileInvalid(out, GTWUPG_S_NOT_AVAILABLE);
    }
    // Closed first, because the check below opens the file by its path and must see what was
    // written.
    out.close();
    // The written file must still read as a whole stanza file.
    try {
        // Built only for its constructor, which reads the file and reports a problem by throwing;
        // the object itself is not used.
        ZStanzaFileProperties_7_0_0 check(configFile.getData());
    } catch (const ZException_7_0_0& e) {
        char text[1024];
        snprintf(text, sizeof text, "%s could not be read back (%s:%d)", configFile.getData(),
                 e.getSourceFile(), e.getSourceLine());
        return tagValueFailed(text, GTWUPG_S_TAG_VALUE);
    }
    return 0;
}

// ---- Response pages ----

GTW_UPGRADE_HANDLER(HTMLFilesUpgradeHandler)

uint32_t GTWHTMLFilesUpgradeHandler::upgrade(const GTWString& release, const GTWString&,
                                             const GTWString&) {
    if (!olderThan51(release)) {
        return 0;
    }
    const char* pages = gtw_get_path(GTW_HTML_DIR);
    std::string h = pages != nullptr ? pages : "";
    // The names below are appended directly to h, so it has to end in a slash.
    if (!h.empty() && h.back() != '/') {
        h += '/';
    }
    gtw_dir_listing* top = nullptr;
    if (uint32_t st = gtw_opendir(h.c_str(), &top)) {
        // Saved at once, since the logging calls may change errno.
        int e = errno;
        gtw_upgrade_log(0x35E1E0E7,
                        "QLBCO0231E   The directory %s does not exist or is not accessible: error: "
                        "%s (error code: %#x).",
                        h.c_str(), strerror(e), static_cast<unsigned>(e));
        return st;
    }
    // The names are copied and the listing closed before any directory is created or file copied.
    std::vector<std::string> languages;
    while (const char* e = gtw_readdir(top)) {
        languages.emplace_back(e);
    }
    gtw_closedir(top);
    for (const std::string& lang : languages) {
        std::string d = h + lang;
        // Plain files beside the language directories are passed over.
        if (!gtw_directory_exists(d.c_str())) {
            continue;
        }
        std::string u = d + "/utf-8";
        int err = 0;
        // An existing utf-8 directory is reused. A failed create is logged but does not end the
        // run here; the copies into that directory then fail and return their own status.
        if (!gtw_directory_exists(u.c_str()) && gtw_create_directory(u.c_str(), &err) != 0) {
            gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F023C6,
                       "QLBIC0966E   The directory %s could not be created: system error: %s "
                       "(system error code: %d).",
                       u.c_str(), strerror(err), err);
        }
        gtw_dir_listing* files = nullptr;
        if (gtw_opendir(d.c_str(), &files) != 0) {
            continue;
        }
        std::vector<std::string> names;
        while (const char* n = gtw_readdir(files)) {
            names.emplace_back(n);
        }
        gtw_closedir(files);
        for (const std::string& n : names) {
            std::string from = d + "/" + n;
            // Skips subdirectories, among them the utf-8 directory just created, so it is not
            // taken for a page to copy.
            if (gtw_directory_exists(from.c_str())) {
                continue;
            }
            // With h "/pages/", language "C" and page "login.html", "/pages/C/login.html" is
            // copied to "/pages/C/utf-8/login.html".
            std::string to = u + "/" + n;
            if (uint32_t st = gtw_file_copy(from.c_str(), to.c_str())) {
                gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, 0x35F023C5,
                           "QLBIC0965E   The file %s could not be copied to the new file %s: error: "
                           "%s (error code: %#x).",
                           from.c_str(), to.c_str(), statusText(st).c_str(), st);
                // One failed copy ends the whole run, with the remaining languages not done; the
                // copies made so far stay.
                return st;
            }
        }
    }
    return 0;
}
