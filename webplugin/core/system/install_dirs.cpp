#include "webplugin/core/system/install_dirs.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksutil/ksutil.h"
#include "platform/ksutil/settings.h"
#include "serviceability/nqs/nqs.h"

namespace {

pthread_once_t g_once = PTHREAD_ONCE_INIT;
char* g_short[GTW_DB_LAST_ENTRY];
char* g_long[GTW_DB_LAST_ENTRY];
std::string* g_ksPath;

char* dup(const std::string& s) {
    return strdup(s.c_str());
}

void makeDirs(const std::string& path) {
    std::string part;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (!part.empty()) {
                mkdir(part.c_str(), 0755);  // failures are ignored
            }
        }
        if (i < path.size()) {
            part += path[i];
        }
    }
}

std::string nqsDir() {
    std::string p = std::string(KS_DEFAULT_RUNTIME_DIR) + "\\nls\\NQS";
    char* resolved = ks_get_path(p.c_str());
    std::string out = resolved ? resolved : "";
    std::free(resolved);
    return out + GTW_DIR_SEP;
}

// Fills the slots of a table from its root. Slot 2 only when still empty; 5 and 15 are left.
void fillTable(const std::string& root, char** table) {
    static const struct {
        int type;
        const char* sub;
    } slots[] = {{0, "/bin/"},          {1, "/etc/"},         {2, "/log/"},
                 {3, "/bin/"},          {4, "/bin/"},         {6, "/db/"},
                 {7, "/keytab/"},       {8, "/notsupported"}, {9, "/notsupported"},
                 {10, "/notsupported"}, {11, "/plugin/lib/"}, {12, "/nls/msg/"},
                 {13, nullptr},         {14, "/nls/html/"},   {16, "/log/"}};
    for (const auto& s : slots) {
        if (s.type == 2 && table[2] != nullptr) {
            continue;
        }
        std::string text = s.sub ? root + s.sub : nqsDir();
        table[s.type] = dup(text);
        if (table[s.type] == nullptr) {
            return;
        }
    }
}

// The root named by a registry key's "Path", cleaned; false when none is set.
bool readRoot(const char* key, std::string* root) {
    std::string v;
    if (!ks_registry_get_path(key, &v) || v.empty()) {
        return false;
    }
    std::string buf = v;
    gtw_clean_install_path(buf.data());
    buf.resize(std::strlen(buf.c_str()));
    if (buf.empty()) {
        return false;
    }
    *root = buf;
    return true;
}

void initOnce() {
    gtw_build_dir_tables(g_short, g_long);
    std::string root;
    if (!readRoot(GTW_RUNTIME_REGISTRY_KEY, &root)) {
        root = GTW_RUNTIME_DEFAULT_LONG_ROOT;
    }
    g_ksPath = new std::string(root);
}

}  // namespace

void gtw_clean_install_path(char* path, char sep) {
    if (path == nullptr) {
        return;
    }
    std::string s = path;
    size_t b = s.find_first_not_of(" \t");
    s = b == std::string::npos ? std::string() : s.substr(b);
    std::string out;
    for (char c : s) {
        if (c == '/' || c == '\\') {
            c = sep;
        }
        if (c == sep && !out.empty() && out.back() == sep) {
            continue;
        }
        out += c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) {
        out.pop_back();
    }
    if (!out.empty() && out.back() == sep) {
        out.pop_back();
    }
    std::memcpy(path, out.c_str(), out.size() + 1);
}

int gtw_join_existing_path(char** out, const char* directory, const char* name) {
    if (out == nullptr || directory == nullptr || name == nullptr) {
        return 1;
    }
    *out = nullptr;
    std::string candidate = directory;
    if (candidate.empty() || candidate.back() != '/') {
        candidate += '/';
    }
    candidate += name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) != 0) {
        return errno != 0 ? errno : -1;
    }
    *out = dup(candidate);
    return *out ? 0 : 1;
}

char* gtw_find_locale_dir(const char* directory) {
    if (directory == nullptr) {
        return nullptr;
    }
    char name[33] = "";
    const char* env = std::getenv("LC_ALL");
    if (env == nullptr || *env == '\0') {
        env = std::getenv("LC_MESSAGES");
    }
    if (env != nullptr && *env != '\0') {
        std::strncpy(name, env, 32);
    } else if (nqs_os_lang_name(name, 32) != 0 || name[0] == '\0') {
        std::strcpy(name, "C");
    }
    char* found = nullptr;
    char canonical[33] = "";
    if (nqs_canonical_loc(name, canonical, 32) == 0 && canonical[0] != '\0') {
        if (gtw_join_existing_path(&found, directory, canonical) == 0) {
            return found;
        }
        std::string two(canonical, std::min<size_t>(2, std::strlen(canonical)));
        if (gtw_join_existing_path(&found, directory, two.c_str()) == 0) {
            return found;
        }
    }
    char lang[33] = "";
    if (nqs_canonical_lang(name, lang, 32) == 0 && lang[0] != '\0' &&
        gtw_join_existing_path(&found, directory, lang) == 0) {
        return found;
    }
    if (gtw_join_existing_path(&found, directory, "C") == 0) {
        return found;
    }
    return strdup(directory);
}

void gtw_build_dir_tables(char** shortTable, char** longTable) {
    for (int i = 0; i < GTW_DB_LAST_ENTRY; ++i) {
        shortTable[i] = nullptr;
        longTable[i] = nullptr;
    }
    // The common log directory, when the common directory is configured.
    char* kcdRoot = ks_get_path("#ks_undefined_ks_kcd_root");
    if (kcdRoot != nullptr) {
        char* logs = ks_get_path("#ks_undefined_ks_kcd_logs");
        if (logs != nullptr) {
            shortTable[2] = dup(std::string(logs) + GTW_DIR_SEP);
            if (shortTable[2] == nullptr) {
                shortTable[2] = strdup(logs);
            }
        }
        char* base = ks_get_path("#ks_undefined_ks_kcd_base");
        if (base != nullptr) {
            makeDirs(base);
        }
        if (shortTable[2] != nullptr) {
            makeDirs(shortTable[2]);
        }
        std::free(base);
        std::free(logs);
        std::free(kcdRoot);
    }
    // The short and long forms of a path are the same on this system.
    std::string root;
    std::string shortRoot = GTW_PLUGIN_DEFAULT_SHORT_ROOT;
    std::string longRoot = GTW_PLUGIN_DEFAULT_LONG_ROOT;
    if (readRoot(GTW_PLUGIN_REGISTRY_KEY, &root)) {
        shortRoot = longRoot = root;
    }
    fillTable(shortRoot, shortTable);
    fillTable(longRoot, longTable);
    std::string rtShort = GTW_RUNTIME_DEFAULT_SHORT_ROOT;
    std::string rtLong = GTW_RUNTIME_DEFAULT_LONG_ROOT;
    if (readRoot(GTW_RUNTIME_REGISTRY_KEY, &root)) {
        rtShort = rtLong = root;
    }
    shortTable[15] = dup(rtShort + "/bin/");
    longTable[15] = dup(rtLong + "/bin/");
    if (shortTable[14] != nullptr) {
        char* locale = gtw_find_locale_dir(shortTable[14]);
        if (locale != nullptr) {
            shortTable[5] = dup(std::string(locale) + GTW_DIR_SEP);
            std::free(locale);
        }
    }
}

void gtw_init_dir_tables() {
    pthread_once(&g_once, initOnce);
}

const char* gtw_get_path(int dirType) {
    GTW_ASSERT(dirType >= 0 && dirType < GTW_DB_LAST_ENTRY);
    gtw_init_dir_tables();
    return g_short[dirType];
}

const char* gtw_get_long_path(int dirType) {
    GTW_ASSERT(dirType >= 0 && dirType < GTW_DB_LAST_ENTRY);
    gtw_init_dir_tables();
    return g_long[dirType];
}

const char* gtw_get_ks_path() {
    gtw_init_dir_tables();
    return g_ksPath->c_str();
}

const char* gtw_get_ks_short_path() {
    return gtw_get_ks_path();
}
