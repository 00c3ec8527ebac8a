/*
 * Compares release numbers, merges a template into a configuration file, and gives the upgrade
 * handlers their shared ways to read, set, move and delete entries for the global stanza and for
 * each virtual host. The merge works on a model in memory and checks with the stanza reader before
 * and after writing; the other helpers edit through a stanza handle. Such a handle has one current
 * stanza and entry, which nearly every call moves, so code must position it again before it
 * inserts. Failures travel as a status, either returned or left in the handle's stzStatus for the
 * caller to test.
 */
#include "webplugin/upgrade/upgrade_handler.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "webplugin/core/file/config_file.h"
#include "webplugin/core/file/config_log.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/upgrade/stanza_handle.h"
#include "webplugin/upgrade/upgrade_mgr.h"

// ---- Releases ----

namespace {

// The next dotted field as a number (saturating); non-digits end the field.
unsigned long nextField(const char*& p) {
    // The pointer is moved past the field and its dot. At the end of the string it stays put and
    // the result is 0, so a short release reads as if padded with zeros.
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') {
        // Once the value is above 100000000 further digits are dropped, which keeps it at or below
        // 1000000009 and so within 32 bits.
        v = v > 100000000ul ? v : v * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
    }
    while (*p != '\0' && *p != '.') {
        ++p;
    }
    if (*p == '.') {
        ++p;
    }
    return v;
}

}  // namespace

int gtw_compare_release(const char* a, const char* b) {
    for (int i = 0; i < 4; ++i) {
        unsigned long x = nextField(a), y = nextField(b);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

bool gtw_release_is(const char* release, const char* majorMinor) {
    const char *r = release, *m = majorMinor;
    return nextField(r) == nextField(m) && nextField(r) == nextField(m);
}

void gtw_upgrade_log(uint32_t code, const char* fmt, ...) {
    // The caller's arguments go on as they are: the catalogue text of the code takes them (a
    // text formatted here would be taken for its first argument).
    va_list ap;
    va_start(ap, fmt);
    // The upper 20 bits of the code choose the log: 0x35E1E0E9 masks to 0x35E1E000 and goes to the
    // configuration log, 0x35F023F7 masks to 0x35F02000 and goes to the plug-in log.
    bool config = (code & 0xFFFFF000u) == 0x35E1E000u;
    gtwcfg_vlog_withfile(__FILE__, __LINE__, config ? GTWCFG_LOG_CONFIG : GTWCFG_LOG_PLUGIN,
                         config ? GTWCFG_SUB_CONFIG : GTWCFG_SUB_COMMON, GTWCFG_SEV_ERROR, code,
                         fmt, ap);
    va_end(ap);
}

// ---- Template merge ----

namespace {

void logFileError(const char* file, uint32_t st) {
    // The text starts empty, so the message still has a valid string when the lookup writes
    // nothing.
    char text[512] = "";
    int rc = 0;
    ks_error_inq_text_utf8_n(st, text, sizeof text, &rc);
    gtw_upgrade_log(0x35F023F7, "QLBIC1015E   Could not open file %s: error: %s (error code: %#x).",
                    file, text, st);
}

// Puts "<file>.bck" back as the file in one step (a copy beside it renamed over it), keeping
// the backup.
uint32_t restoreBackup(const char* file) {
    // The backup must already lie beside the file.
    std::string backup = std::string(file) + ".bck";
    // The temporary file is in the same directory because rename replaces a file in one step only
    // within one file system. mkstemp writes the chosen name into this string.
    std::string tmp = std::string(file) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        return GTWUPG_S_SYSTEM;
    }
    // Only the reserved name is needed; the copy opens the file by its path.
    close(fd);
    uint32_t st = gtw_file_copy(backup.c_str(), tmp.c_str());
    if (st == 0 && rename(tmp.c_str(), file) != 0) {
        st = GTWUPG_S_SYSTEM;
    }
    // A failed copy or rename leaves the file itself as it was, and the temporary one is removed.
    if (st != 0) {
        unlink(tmp.c_str());
    }
    return st;
}

}  // namespace

// The walk is the one the server's index makes; gtwStzValidate stops at the first empty stanza.
uint32_t gtw_stanza_file_status(const char* path) {
    uint32_t st = 0;
    gtwStanzaFile* f = gtwStzFileOpen(path, GTW_STZ_READ_ONLY, &st);
    if (f == nullptr) {
        return st != 0 ? st : GTW_STZ_S_OPEN_FAILED;
    }
    gtwStzMoveFirstStanza(f);
    while (f->stzStatus == 0 && f->stzStanza != nullptr) {
        // False with status 0 is a stanza without entries, and the walk goes on to the next one. A
        // nonzero status ends the walk and is what the caller gets.
        if (gtwStzMoveFirstEntry(f)) {
            while (f->stzKey != nullptr && gtwStzMoveNextEntry(f)) {
            }
        }
        if (f->stzStatus != 0 || !gtwStzMoveNextStanza(f)) {
            break;
        }
    }
    st = f->stzStatus;
    gtwStzFileClose(f);
    return st;
}

// Adds what the template has and the configuration lacks, and never changes a value that is there.
// A stanza missing altogether is copied whole; in an existing one only the missing keys are added.
// If both hold the key with different values, the configuration's value stays.
uint32_t GTWConfigFileUpgradeHandler::mergeTemplate(const GTWString& configFile,
                                                    const GTWString& templateFile) {
    const char* f = configFile.getData();
    // The properties are taken before the write so that they can be put back after it, or after a
    // restore, where the file is a new one made by mkstemp.
    gtw_file_properties props{};
    if (uint32_t st = gtw_get_file_properties(f, &props)) {
        logFileError(f, st);
        return st;
    }
    // Both files must read as the server reads them. The model takes lines that the stanza
    // reader refuses (a header without its ']', an entry without '=', text the code page cannot
    // convert); merged in, they would leave a file the server can no longer read.
    for (const char* file : {f, templateFile.getData()}) {
        if (uint32_t st = gtw_stanza_file_status(file)) {
            logFileError(file, st);
            return st;
        }
    }
    GTWConfigFile config;
    if (uint32_t st = config.read(f)) {
        logFileError(f, st);
        return st;
    }
    GTWConfigFile tmpl;
    if (uint32_t st = tmpl.read(templateFile.getData())) {
        logFileError(templateFile.getData(), st);
        return st;
    }
    GTWList<GTWConfigFileStanza>::Iterator ts;
    tmpl.getStanzaIterator(ts);
    for (; !ts.atEnd(); ++ts) {
        const GTWConfigFileStanza* t = *ts;
        if (t->getName().getLen() == 0 || t->getName().getData()[0] != '[') {
            continue;  // lines in front of the first header, which belong to no stanza
        }
        GTWList<GTWConfigFileStanza> matching(false);
        if (uint32_t st = config.findStanzas(t->getName().getData(), matching)) {
            return st;
        }
        if (matching.entries() == 0) {
            if (uint32_t st = config.addStanza(*t)) {
                return st;
            }
            continue;
        }
        for (auto te = t->getEntries().begin(); !te.atEnd(); ++te) {
            const GTWConfigFileEntry* e = *te;
            if (e->getKey().getLen() == 0) {
                // Lines without a key are not merged into a stanza that exists.
                continue;
            }
            bool present = false;
            // The same header may occur more than once. A key found in one of these stanzas counts
            // as present for all of them; a key found in none is added to every one.
            for (auto m = matching.begin(); !present && !m.atEnd(); ++m) {
                GTWList<GTWConfigFileEntry> found(false);
                if (uint32_t st = (*m)->findEntries(e->getKey().getData(), found)) {
                    return st;
                }
                present = found.entries() != 0;
            }
            for (auto m = matching.begin(); !present && !m.atEnd(); ++m) {
                if (uint32_t st = (*m)->addEntry(*e)) {
                    return st;
                }
            }
        }
    }
    // Until here only the model in memory has changed, so the returns above leave the file
    // untouched.
    if (uint32_t st = config.write()) {
        return st;
    }
    // The model writes lines as it read them, which the stanza reader may still take apart
    // differently; a merged file it cannot read is replaced by the file as it was.
    if (uint32_t st = gtw_stanza_file_status(f)) {
        logFileError(f, st);
        // The read error is returned even when the restore succeeds, because the merge has not
        // taken place.
        uint32_t restored = restoreBackup(f);
        if (restored == 0) {
            (void)gtw_set_file_properties(f, &props);
        }
        return st;
    }
    if (uint32_t st = gtw_set_file_properties(f, &props)) {
        logFileError(f, st);
        return st;
    }
    return 0;
}

// ---- Handler base ----

GTWUpgradeHandler::GTWUpgradeHandler() {
    (void)GTWUpgradeMgr::registerUpgradeHandler(this);
}

// Appends the hosts to the list in file order, without clearing it and without removing
// duplicates. The handle is moved, so callers must position it again afterwards. Callers that pass
// false get only the virtual-host entries.
uint32_t GTWUpgradeHandler::listVirtualHosts(gtwStanzaFile* f, bool includeUnprotected,
                                             std::vector<std::string>* hosts) {
    // The stanza must exist and hold at least one entry; otherwise this is logged and is an error,
    // even for a setting that has nothing to do with hosts. A file with the stanza but no hosts
    // gives an empty list and 0.
    if (!gtwStzMoveStanza(f, "ksweb-plugins") || !gtwStzMoveFirstEntry(f) || f->stzKey == nullptr) {
        gtw_upgrade_log(GTWUPG_S_STANZA,
                        "QLBCO0234E   The stanza %s in the %s configuration file could not be "
                        "accessed.",
                        "ksweb-plugins", f->stzPath);
        return f->stzStatus != 0 ? f->stzStatus : GTWUPG_S_MISSING;
    }
    while (f->stzKey != nullptr) {
        if (strcmp(f->stzKey, "virtual-host") == 0 ||
            (includeUnprotected && strcmp(f->stzKey, "unprotected-virtual-host") == 0)) {
            hosts->emplace_back(f->stzValue != nullptr ? f->stzValue : "");
        }
        if (!gtwStzMoveNextEntry(f)) {
            break;
        }
    }
    return 0;
}

namespace {

// The stanza of a setting of S for virtual host V: [V] for "ksweb-plugins", else [S:V].
std::string hostStanza(const char* stanza, const std::string& host) {
    // For host a, ksweb-plugins gives a, and sessions gives sessions:a.
    if (strcmp(stanza, "ksweb-plugins") == 0) {
        return host;
    }
    return std::string(stanza) + ":" + host;
}

}  // namespace

uint32_t GTWUpgradeHandler::getConfigValues(const GTWString& file, const char* stanza,
                                            const char* key, std::string* global,
                                            GTWUpgradeValues* perHost) {
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(file.getData(), GTW_STZ_READ_ONLY)) {
        return st;
    }
    if (global != nullptr) {
        // An absent entry and an empty one both end as an empty string here. In perHost they
        // differ, since a host without the entry is not listed.
        global->clear();
        if (gtwStzMoveEntry(f, stanza, key)) {
            *global = f.value();
        }
    }
    std::vector<std::string> hosts;
    if (uint32_t st = listVirtualHosts(f, true, &hosts)) {
        return st;
    }
    for (const std::string& host : hosts) {
        if (gtwStzMoveEntry(f, hostStanza(stanza, host).c_str(), key)) {
            perHost->emplace_back(host, f.value());
        }
    }
    return 0;
}

namespace {

void readValues(gtwStanzaFile* f, const char* stanza, const char* key,
                std::vector<std::string>* out) {
    if (!gtwStzMoveEntry(f, stanza, key)) {
        return;
    }
    // The first entry is already current when the loop starts, so it is taken before the handle
    // moves on to the next one with the same key.
    do {
        out->emplace_back(f->stzValue != nullptr ? f->stzValue : "");
    } while (gtwStzIterateEntryInStanza(f, key));
}

}  // namespace

uint32_t GTWUpgradeHandler::getConfigMultiValues(const GTWString& file, const char* stanza,
                                                 const char* key, std::vector<std::string>* global,
                                                 GTWUpgradeMultiValues* perHost) {
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(file.getData(), GTW_STZ_READ_ONLY)) {
        return st;
    }
    if (global != nullptr) {
        global->clear();
        readValues(f, stanza, key, global);
    }
    std::vector<std::string> hosts;
    if (uint32_t st = listVirtualHosts(f, true, &hosts)) {
        return st;
    }
    for (const std::string& host : hosts) {
        std::vector<std::string> values;
        readValues(f, hostStanza(stanza, host).c_str(), key, &values);
        // Only hosts with at least one value are listed, so callers can write for each listed host
        // without testing for an empty list.
        if (!values.empty()) {
            perHost->emplace_back(host, std::move(values));
        }
    }
    return 0;
}

uint32_t GTWUpgradeHandler::deleteConfigEntry(const GTWString& file, const char* stanza,
                                              const char* key) {
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(file.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    std::vector<std::string> hosts;
    if (uint32_t st = listVirtualHosts(f, true, &hosts)) {
        return st;
    }
    std::vector<std::string> stanzas{stanza};
    for (const std::string& host : hosts) {
        stanzas.push_back(hostStanza(stanza, host));
    }
    for (const std::string& s : stanzas) {
        // One call removes one entry, so the loop repeats until none is left in the stanza. It
        // then ends with a failure that may carry the not-present status, which is the normal end;
        // another status is a real error.
        while (gtwStzDeleteEntry(f, s.c_str(), key)) {
        }
        if (f->stzStatus != 0 && f->stzStatus != GTW_STZ_S_NOT_PRESENT) {
            return f->stzStatus;
        }
    }
    return 0;
}

// Hosts are listed first because that moves the handle. A global stanza that is missing is not
// created here, so callers that need it must add it before.
uint32_t GTWUpgradeHandler::updateStanza(gtwStanzaFile* f, const char* stanza, const char* key,
                                         const char* value) {
    std::vector<std::string> hosts;
    if (uint32_t st = listVirtualHosts(f, true, &hosts)) {
        return st;
    }
    if (gtwStzMoveStanza(f, stanza)) {
        gtw_upgrade_set_entry(f, key, value);
        if (f->stzStatus != 0) {
            return f->stzStatus;
        }
    }
    for (const std::string& host : hosts) {
        // The per-host stanza of the setting, and for [ksweb-plugins] also the [ksweb-plugins:V]
        // form older files may hold.
        std::vector<std::string> names{hostStanza(stanza, host)};
        if (strcmp(stanza, "ksweb-plugins") == 0) {
            names.push_back(std::string(stanza) + ":" + host);
        }
        for (const std::string& name : names) {
            // A host's entry is changed only where it exists; no host gets a new one.
            if (gtwStzMoveEntry(f, name.c_str(), key)) {
                gtwStzChangeValue(f, value);
                if (f->stzStatus != 0) {
                    return f->stzStatus;
                }
            }
        }
    }
    return 0;
}

uint32_t GTWUpgradeHandler::updateStanza(const GTWString& file, const char* stanza,
                                         const char* key, const char* value) {
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(file.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    return updateStanza(f, stanza, key, value);
}

namespace {

uint32_t modulesMissing(gtwStanzaFile* f) {
    gtw_upgrade_log(GTWUPG_S_STANZA,
                    "QLBCO0234E   The stanza %s in the %s configuration file could not be accessed.",
                    "modules", f->stzPath);
    return f->stzStatus != 0 ? f->stzStatus : GTWUPG_S_MISSING;
}

// The identifiers of the [modules] entries whose library is `library` (exactly, or in any case).
uint32_t modulesOf(gtwStanzaFile* f, const char* library, bool anyCase,
                   std::vector<std::string>* ids) {
    // As with the host list, a missing or empty [modules] is an error, while a library that no
    // entry names gives an empty list and 0.
    if (!gtwStzMoveStanza(f, "modules") || !gtwStzMoveFirstEntry(f) || f->stzKey == nullptr) {
        return modulesMissing(f);
    }
    while (f->stzKey != nullptr) {
        const char* v = f->stzValue != nullptr ? f->stzValue : "";
        if (anyCase ? strcasecmp(v, library) == 0 : strcmp(v, library) == 0) {
            ids->emplace_back(f->stzKey);
        }
        if (!gtwStzMoveNextEntry(f)) {
            break;
        }
    }
    return 0;
}

// On true the handle stands on the matching entry, which lets the caller delete it at once. False
// means either not found or a failed read, so callers look at stzStatus to tell them apart.
bool hasEntry(gtwStanzaFile* f, const char* stanza, const char* key, const char* value) {
    if (!gtwStzMoveEntry(f, stanza, key)) {
        return false;
    }
    do {
        if (strcmp(f->stzValue != nullptr ? f->stzValue : "", value) == 0) {
            return true;
        }
    } while (gtwStzIterateEntryInStanza(f, key));
    return false;
}

}  // namespace

// For id = library in [modules], each stanza with an entry from = id gets to = id, and loses the
// old entry if removeOld is set. Stanzas that do not name the module under the old role stay as
// they are.
uint32_t GTWUpgradeHandler::convertModuleType(const GTWString& file, const GTWString& library,
                                              const char* from, const char* to, bool removeOld) {
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(file.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    std::vector<std::string> ids;
    if (uint32_t st = modulesOf(f, library.getData(), false, &ids)) {
        return st;
    }
    if (ids.empty() || strcmp(from, to) == 0) {
        return 0;  // not attached, or nothing to convert
    }
    // Only the first identifier with this library is converted.
    const std::string& id = ids.front();
    std::vector<std::string> hosts;
    // False leaves out unprotected hosts, so their stanzas are not converted.
    if (uint32_t st = listVirtualHosts(f, false, &hosts)) {
        return st;
    }
    std::vector<std::string> stanzas{"common-modules"};
    stanzas.insert(stanzas.end(), hosts.begin(), hosts.end());
    for (const std::string& s : stanzas) {
        if (!hasEntry(f, s.c_str(), from, id.c_str())) {
            if (f->stzStatus != 0) {
                gtw_upgrade_log(GTWUPG_S_STANZA,
                                "QLBCO0234E   The stanza %s in the %s configuration file could not "
                                "be accessed.",
                                s.c_str(), f->stzPath);
                return f->stzStatus;
            }
            continue;
        }
        if (removeOld) {
            // Every `from` line naming the module goes.
            while (hasEntry(f, s.c_str(), from, id.c_str())) {
                if (!gtwStzDeleteCurrentEntry(f)) {
                    return f->stzStatus;
                }
            }
        }
        // The check keeps a second run, or a stanza that already has both roles, from getting the
        // entry twice.
        if (!hasEntry(f, s.c_str(), to, id.c_str())) {
            if (f->stzStatus != 0 || !gtwStzMoveStanza(f, s.c_str())) {
                return f->stzStatus != 0 ? f->stzStatus : GTWUPG_S_MISSING;
            }
                    // The entry is appended and not set, because other modules may have the same
                    // role in this stanza and setting the key would overwrite the first of them.
                    gtw_upgrade_append_entry(f, to, id.c_str());
            if (f->stzStatus != 0) {
                return f->stzStatus;
            }
        }
    }
    return 0;
}

// Libraries are compared in any case here, and every matching identifier is updated, unlike in
// convertModuleType.
uint32_t GTWUpgradeHandler::updateModule(const GTWString& file, const char* library,
                                         const char* key, const char* value) {
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(file.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    std::vector<std::string> ids;
    if (uint32_t st = modulesOf(f, library, true, &ids)) {
        return st;
    }
    for (const std::string& id : ids) {
        // A module that left its settings to the defaults keeps the old behaviour too.
        if (!gtwStzMoveStanza(f, id.c_str())) {
            // updateStanza skips a global stanza that is missing, so it has to exist before the
            // call.
            f.addStanza(id.c_str());
        }
        if (uint32_t st = updateStanza(f, id.c_str(), key, value)) {
            return st;
        }
    }
    return 0;
}

uint32_t GTWUpgradeStanzaFile::open(const char* path, int flags, bool quiet) {
    // Reusing the object closes the earlier file first. Path and flags are kept because addStanza
    // has to open the same file again.
    close();
    uint32_t st = 0;
    m_path = path;
    m_flags = flags;
    m_file = gtwStzFileOpen(path, flags, &st);
    if (m_file == nullptr) {
        if (!quiet) {
            gtw_upgrade_log(GTWUPG_S_OPEN, "QLBCO0233E   The file %s could not be opened.", path);
        }
        return st != 0 ? st : GTW_STZ_S_OPEN_FAILED;
    }
    return 0;
}

// Expects the handle on the target stanza and reports through stzStatus.
void gtw_upgrade_append_entry(gtwStanzaFile* f, const char* key, const char* value) {
    if (f->stzStanza == nullptr) {
        gtwStzInsertEntry(f, key, value);  // reports the missing stanza
        return;
    }
    // Holds the offset of the last entry's line once the loop is done, and -1 for a stanza without
    // entries, where the insert uses the position the handle has.
    long behindLast = -1;
    if (gtwStzMoveFirstEntry(f)) {
        while (f->stzKey != nullptr) {
            behindLast = f->stzLineOffset;
            if (!gtwStzMoveNextEntry(f)) {
                break;
            }
        }
    }
    if (f->stzStatus != 0) {
        return;
    }
    if (behindLast >= 0 && f->stzStream != nullptr) {
        // The offset behind the last entry's line.
        char line[GTW_STZ_MAX_LINE + 2];
        // Reading that line once moves the stream to its end, and this offset becomes the handle's
        // position for the insert. Without it the new entry could land behind the blank lines that
        // separate the stanzas.
        if (fseek(f->stzStream, behindLast, SEEK_SET) == 0 &&
            fgets(line, sizeof line, f->stzStream) != nullptr) {
            f->stzLineOffset = static_cast<int32_t>(ftell(f->stzStream));
        }
    }
    gtwStzInsertEntry(f, key, value);
}

void gtw_upgrade_set_entry(gtwStanzaFile* f, const char* key, const char* value) {
    if (f->stzStanza != nullptr && gtwStzMoveEntryInStanza(f, key)) {
        gtwStzChangeValue(f, value);
        return;
    }
    // A failed search must not lead to an insert, which could add a second entry for a key that is
    // there. With no current stanza the status may still be 0, and the append then reports it.
    if (f->stzStatus == 0) {
        gtw_upgrade_append_entry(f, key, value);
    }
}

// The file is closed and opened again when a stanza is added, so a gtwStanzaFile pointer taken
// from this object earlier is no longer valid. Use the object itself after the call.
void GTWUpgradeStanzaFile::addStanza(const char* name) {
    if (m_file == nullptr || gtwStzMoveStanza(m_file, name) || m_file->stzStatus != 0) {
        return;
    }
    std::string header = std::string("[") + name + "]\n";
    // A line break or a ] in the name would end the header early, and a handle opened for reading
    // must not write.
    if (strpbrk(name, "\r\n]") != nullptr || !(m_flags & GTW_STZ_UPDATE)) {
        gtwStzAddStanza(m_file, name);  // refuses it with its status
        return;
    }
    FILE* s = m_file->stzStream;
    fflush(s);
    fseek(s, 0, SEEK_END);
    long end = ftell(s);
    // An empty file counts as ending with a line break, so its first stanza gets no blank lines in
    // front.
    int last = '\n';
    if (end > 0 && fseek(s, end - 1, SEEK_SET) == 0) {
        last = fgetc(s);
    }
    // For a file ending in "a = b" without a line break the text is three line breaks and the
    // header: the first ends the old line, the other two make the empty lines.
    std::string text = (last == '\n' ? "" : "\n") + std::string(end > 0 ? "\n\n" : "") + header;
    close();
    // Start and end are the same offset, so nothing is replaced and the text goes in at the end of
    // the file.
    bool written = gtwStzRewriteFile(m_path.c_str(), end, end, text.c_str()) != 0;
    uint32_t st = open(m_path.c_str(), m_flags);
    if (st == 0 && !written) {
        // The old handle is gone, so the failed write is recorded in the new one, where callers
        // look for it.
        m_file->stzStatus = GTW_STZ_S_UPDATE_FAILED;
    } else if (st == 0) {
        gtwStzMoveStanza(m_file, name);
    }
}
