// The configuration upgrade over an arbitrary kswebgtw.conf and template (the input up to its
// first NUL byte is the file, the rest the template), in a private install root. A file that
// reads as a stanza file before the upgrade still does afterwards, whatever the upgrade returned.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_temp.h"
#include "webplugin/upgrade/upgrade_handler.h"
#include "webplugin/upgrade/upgrade_mgr.h"

namespace {

// Prepares one install tree per process, then for each input writes a configuration and a template
// into it, runs the upgrade and compares the file's stanza status before and after. This root path
// is set by the initializer and read by every run, so the initializer must come first. Environment
// variables point the upgrade's settings and install paths into the tree.
std::string g_root;

// Opening with "wb" truncates, so nothing of the previous input survives. Any failure aborts,
// since a half-written file would make the later comparison meaningless.
void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        abort();
    }
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        abort();
    }
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_root = fuzz_temp_dir("gtwupgfuzz.");
    setenv("KS_SETTINGS_FILE", (g_root + "/none.conf").c_str(), 1);
    setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_PLUG_IN_FOR_WEB_SERVERS_PATH",
           (g_root + "/plugin").c_str(), 1);
    setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_WEB_SECURITY_RUNTIME_PATH",
           (g_root + "/runtime").c_str(), 1);
    setenv("KS_REGISTRY_SOFTWARE_KELVANI_KELVANI_SECURITY_UTILITIES_PATH",
           (g_root + "/runtime").c_str(), 1);
    // Parents stand before their children because mkdir creates one level at a time.
    for (const char* d : {"/plugin", "/plugin/etc", "/plugin/db", "/plugin/nls",
                          "/plugin/nls/html", "/plugin/nls/html/C", "/runtime", "/runtime/etc"}) {
        mkdir((g_root + d).c_str(), 0700);
    }
    static const char page[] = "<html></html>\n";
    writeFile(g_root + "/plugin/nls/html/C/login.html", reinterpret_cast<const uint8_t*>(page),
              sizeof page - 1);
    static const char tags[] = "[ldap-ext-cred-tags]\nmail = tagvalue_mail\n";
    writeFile(g_root + "/runtime/etc/ks.conf", reinterpret_cast<const uint8_t*>(tags),
              sizeof tags - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // "a", NUL, "b" gives the configuration "a" and the template "b". Without a NUL the whole
    // input is the configuration and templ points at the end with size 0, so the template is
    // empty.
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t confSize = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    const uint8_t* templ = nul != nullptr ? nul + 1 : data + size;
    size_t templSize = static_cast<size_t>(data + size - templ);

    std::string conf = g_root + "/plugin/etc/kswebgtw.conf";
    writeFile(conf, data, confSize);
    writeFile(conf + ".template", templ, templSize);
    // Taken before the upgrade because the file is changed in place; input that was no stanza file
    // to begin with proves nothing afterwards.
    bool valid = gtw_stanza_file_status(conf.c_str()) == 0;
    GTWUpgradeMgr().performUpgrade(GTWString(conf.c_str()));
    if (valid && gtw_stanza_file_status(conf.c_str()) != 0) {
        abort();
    }
    // Removed so the next input does not start with this one's leftovers. The configuration itself
    // may stay, as the next write truncates it.
    for (const char* left : {".bck", ".template"}) {
        unlink((conf + left).c_str());
    }
    return 0;
}
