// The handlers of releases 3.9 and 4.2: the intercepted-forms directive out of the web server's
// httpd.conf, basic-authentication modules that strip the header for anonymous users, and the
// cross-domain single-sign-on entry replaced by the token libraries.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "webplugin/core/file/line_file_editor.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/upgrade/handlers.h"
#include "webplugin/upgrade/stanza_handle.h"

namespace {

// Matched as a case-sensitive substring anywhere in a line, so a commented-out line that names the
// directive is dropped too.
constexpr char kDirective[] = "KSWebGTWInterceptedForms";

// A lookup can fail with stzStatus 0, when the stanza is simply not there. GTWUPG_S_MISSING stands
// in then, so the caller still gets a failure to return.
uint32_t stanzaMissing(gtwStanzaFile* f, const char* stanza) {
    gtw_upgrade_log(GTWUPG_S_STANZA,
                    "QLBCO0234E   The stanza %s in the %s configuration file could not be accessed.",
                    stanza, f->stzPath);
    return f->stzStatus != 0 ? f->stzStatus : GTWUPG_S_MISSING;
}

uint32_t entryMissing(gtwStanzaFile* f, const char* stanza, const char* key) {
    gtw_upgrade_log(GTWUPG_S_ENTRY,
                    "QLBCO0235E   The %s entry of the %s stanza of the %s configuration file could "
                    "not be accessed.",
                    key, stanza, f->stzPath);
    return f->stzStatus != 0 ? f->stzStatus : GTWUPG_S_MISSING;
}

// The value of [stanza] key: false with the failure logged when the stanza or entry is missing.
bool requiredValue(gtwStanzaFile* f, const char* stanza, const char* key, std::string* out,
                   uint32_t* st) {
    // The entry lookup takes no stanza name: it searches where the handle stands, so the stanza
    // move has to come first.
    if (!gtwStzMoveStanza(f, stanza)) {
        *st = stanzaMissing(f, stanza);
        return false;
    }
    if (!gtwStzMoveEntryInStanza(f, key)) {
        *st = entryMissing(f, stanza, key);
        return false;
    }
    *out = f->stzValue != nullptr ? f->stzValue : "";
    return true;
}

// Drops every line of httpd.conf that names the directive: the lines are found whole, however
// long, and deleted through the line editor by the pieces it reads them in; the previous file
// stays as "<file>.gtw".
uint32_t dropDirective(const std::string& httpd) {
    // Read before anything is changed, so that the last step can put the same properties on the
    // rewritten file.
    gtw_file_properties props{};
    if (uint32_t st = gtw_get_file_properties(httpd.c_str(), &props)) {
        return st;
    }
    FILE* in = fopen(httpd.c_str(), "re");
    if (in == nullptr) {
        return GTWUPG_S_SYSTEM;
    }
    GTWLineFileEditor editor;
    // Source and target are the same path, so write() replaces httpd.conf itself.
    uint32_t st = editor.setFiles(httpd.c_str(), httpd.c_str());
    char piece[256];  // the editor's piece size
    // number counts pieces, not lines, and first is the piece where the current line began. fgets
    // returns up to 255 characters, so a 600-character line at the top of the file arrives as 255,
    // 255 and 90: pieces 1 to 3 are deleted together and the next line starts at first = 4.
    int32_t number = 0, first = 1;
    std::string line;
    bool any = false;
    // Decides on the whole joined line, so the directive is found even when its name is split
    // across two pieces. Once st holds an error no further change is queued.
    auto endLine = [&]() {
        if (st == 0 && line.find(kDirective) != std::string::npos) {
            any = true;
            for (int32_t n = first; n <= number && st == 0; ++n) {
                st = editor.addChange(n, nullptr, editor.deletions());
            }
        }
        line.clear();
        first = number + 1;
    };
    while (st == 0 && fgets(piece, sizeof piece, in) != nullptr) {
        ++number;
        line += piece;
        // A piece without a newline is the front or middle of a long line, so it is only collected
        // here.
        if (!line.empty() && line.back() == '\n') {
            endLine();
        }
    }
    // The last line of the file may have no newline and is still waiting here.
    if (!line.empty()) {
        endLine();
    }
    // Must be read before fclose, after which the stream can no longer be asked. Without it a read
    // error would look like the end of the file.
    bool readError = ferror(in) != 0;
    fclose(in);
    if (st != 0) {
        return st;
    }
    if (readError) {
        return GTWUPG_S_SYSTEM;
    }
    // Without a match neither file is touched. A second run therefore does not replace the saved
    // ".gtw" copy by the already edited file.
    if (!any) {
        return 0;
    }
    // Saved before the write: if the copy fails, httpd.conf has not been changed yet.
    std::string saved = httpd + ".gtw";
    if ((st = gtw_file_copy(httpd.c_str(), saved.c_str())) != 0) {
        return st;
    }
    if ((st = editor.write()) != 0) {
        return st;
    }
    return gtw_set_file_properties(httpd.c_str(), &props);
}

}  // namespace

GTW_UPGRADE_HANDLER(PostURIUpgradeHandler)

uint32_t GTWPostURIUpgradeHandler::upgrade(const GTWString& release, const GTWString& configFile,
                                        const GTWString&) {
    if (!gtw_release_is(release.getData(), "3.9")) {
        return 0;
    }
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_READ_ONLY)) {
        return st;
    }
    uint32_t st = 0;
    std::string server, dir;
    if (!requiredValue(f, "ksweb-plugins", "web-server", &server, &st)) {
        return st;
    }
    // Another web-server value means there is no httpd.conf to edit, which counts as success.
    if (server != "qdm") {
        return 0;
    }
    if (!requiredValue(f, "gtwconfig", "install-dir", &dir, &st)) {
        return st;
    }
    // dir is a copy made by requiredValue, so it outlives the handle.
    f.close();
    return dropDirective(dir + "/httpd.conf");
}

GTW_UPGRADE_HANDLER(MapBAUsersToAnonymousUpgradeHandler)

uint32_t GTWMapBAUsersToAnonymousUpgradeHandler::upgrade(const GTWString& release,
                                                      const GTWString& configFile,
                                                      const GTWString&) {
    if (!gtw_release_is(release.getData(), "3.9")) {
        return 0;
    }
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    // A file without [iis] has nothing to map and succeeds; a real access error is logged and
    // reported as GTWUPG_S_MISSING whatever the handle's own status was.
    if (!gtwStzMoveStanza(f, "iis")) {
        return f->stzStatus != 0 ? (stanzaMissing(f, "iis"), GTWUPG_S_MISSING) : 0;
    }
    // stzStatus is 0 when the entry is merely absent, so that case ends as success.
    if (!gtwStzMoveEntryInStanza(f, "map-ba-users-to-anonymous")) {
        return f->stzStatus;
    }
    const char* v = f.value();
    if (strcasecmp(v, "yes") != 0 && strcasecmp(v, "true") != 0) {
        return 0;
    }
    // The ids are gathered first and their stanzas edited afterwards, because the handle has a
    // single position: moving to another stanza inside the walk would lose the place in [modules].
    std::vector<std::string> ids;
    if (!gtwStzMoveStanza(f, "modules")) {
        return f->stzStatus != 0 ? stanzaMissing(f, "modules") : 0;
    }
    if (gtwStzMoveFirstEntry(f)) {
        while (f->stzKey != nullptr) {
            // The key is the module's id and the value its library: "ba = ksgtw-ba-module" puts
            // "ba" in ids, and the loop below then sets strip-hdr in [ba].
            if (strcasecmp(f.value(), "ksgtw-ba-module") == 0) {
                ids.emplace_back(f->stzKey);
            }
            if (!gtwStzMoveNextEntry(f)) {
                break;
            }
        }
    }
    for (const std::string& id : ids) {
        // A module that runs on defaults may have no stanza of its own, so one is added. The entry
        // call below names no stanza and needs the handle to stand on this one.
        if (!gtwStzMoveStanza(f, id.c_str())) {
            if (f->stzStatus != 0) {
                return stanzaMissing(f, id.c_str());
            }
            f.addStanza(id.c_str());
        }
        gtw_upgrade_set_entry(f, "strip-hdr", "ignore");
        if (f->stzStatus != 0) {
            return stanzaMissing(f, id.c_str());
        }
    }
    return 0;
}

GTW_UPGRADE_HANDLER(CDSSOCDASReplacementUpgradeHandler)

uint32_t GTWCDSSOCDASReplacementUpgradeHandler::upgrade(const GTWString& release,
                                                     const GTWString& configFile,
                                                     const GTWString&) {
    if (gtw_compare_release(release.getData(), "4.2") >= 0) {
        return 0;
    }
    GTWUpgradeStanzaFile f;
    if (uint32_t st = f.open(configFile.getData(), GTW_STZ_UPDATE)) {
        return st;
    }
    // The old entry may be absent, so the result is not used; the stanza lookup that follows
    // decides whether to go on.
    gtwStzDeleteEntry(f, "authentication-mechanisms", "cdsso");
    if (!gtwStzMoveStanza(f, "authentication-mechanisms")) {
        if (f->stzStatus == 0) {
            return 0;  // no authentication libraries configured, none to replace
        }
        gtw_upgrade_log(GTWUPG_S_OPEN, "QLBCO0233E   The file %s could not be opened.",
                        configFile.getData());
        return GTWUPG_S_MISSING;
    }
    const char* bin = gtw_get_path(GTW_RUNTIME_BIN_DIR);
    const struct {
        const char* key;
        const char* library;
    } entries[] = {{"sso-create", "ssomint"}, {"sso-consume", "ssoredeem"}};
    for (const auto& e : entries) {
        // An entry that is already there keeps its value, so a library chosen by hand survives and
        // a repeated run adds nothing.
        if (gtwStzMoveEntry(f, "authentication-mechanisms", e.key)) {
            continue;
        }
        // Joined without a separator: the directory has to end in a slash. Without a directory the
        // bare file name, such as "ssomint.so", is written.
        std::string path = std::string(bin != nullptr ? bin : "") + e.library + ".so";
        gtw_upgrade_set_entry(f, e.key, path.c_str());
        if (f->stzStatus != 0) {
            gtw_upgrade_log(GTWUPG_S_OPEN, "QLBCO0233E   The file %s could not be opened.",
                            configFile.getData());
            return GTWUPG_S_MISSING;
        }
    }
    return 0;
}
