/*
 * Answers setting lookups from the environment and from a settings file held in one process-wide
 * cache. ks_settings_get and ks_registry_get_string both go through lookup, which tries the
 * variable named by ks_settings_env_name and only then the cached entries, loading them on first
 * need. ks_settings_reload drops the cache. The registry form adds a default for "Path" that the
 * plain form lacks.
 */
#include "platform/ksutil/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/ksutil/stanza_line.h"
#include "platform/ksutil/text_file.h"

#ifndef KS_INSTALL_ROOT
// With no root from the build or the environment, ks_settings_file_path is empty unless
// KS_SETTINGS_FILE is set, and "Path" has no default.
#define KS_INSTALL_ROOT ""
#endif

namespace {

struct Entry {
    std::string stanza;
    std::string key;
    std::string value;
};

// The mutex guards both other fields: hold it to read or change them.
struct SettingsFile {
    std::mutex mutex;
    bool loaded = false;
    std::vector<Entry> entries;
};

SettingsFile& settings_file() {
    static SettingsFile* file = new SettingsFile;  // never destroyed: used until exit
    return *file;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string normalise_key(std::string_view key) {
    std::string k(key);
    for (char& c : k) {
        if (c == '/') {
            c = '\\';
        }
    }
    return k;
}

// A missing file means no settings; one that cannot be read otherwise (a directory, no
// permission) is said, since its settings are then missing too.
std::vector<Entry> read_entries(const std::string& path) {
    std::vector<Entry> entries;
    std::string text;
    if (!ks_read_text_file(path, &text)) {
        if (errno != ENOENT) {
            std::fprintf(stderr, "ksutil: the settings file %s cannot be read: %s\n",
                         path.c_str(), std::strerror(errno));
        }
        return entries;
    }
    std::istringstream in(text);
    std::string line;
    // Entries ahead of the first header are filed under the empty stanza name.
    std::string stanza;
    while (std::getline(in, line)) {
        const ks_stanza_line l = ks_parse_stanza_line(line);
        if (l.kind == ks_stanza_line_kind::stanza) {
            stanza = std::string(l.name);
        } else if (l.kind == ks_stanza_line_kind::entry && !l.name.empty()) {
            // Registry keys are stored with "\" only, as ks_registry_get_string converts its key
            // too. In other stanzas "/" and "\" stay different characters.
            std::string k = stanza == "registry" ? normalise_key(l.name) : std::string(l.name);
            entries.push_back({stanza, std::move(k), std::string(l.value)});
        }
    }
    return entries;
}

// A run of other characters is only noted, and its "_" is written when a letter or digit follows.
// So "-a..b-" adds "A_B": the first run finds nothing written yet, and the last has nothing after
// it. Different keys can share a name, as "a.b" and "a-b" do.
void append_mangled(std::string* out, std::string_view part) {
    bool pending = false;
    size_t start = out->size();
    for (char c : part) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            pending = true;
            continue;
        }
        if (pending && out->size() > start) {
            out->push_back('_');
        }
        pending = false;
        out->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
}

}  // namespace

std::string ks_install_root() {
    const char* env = std::getenv("KS_INSTALL_ROOT");
    std::string root = (env != nullptr && *env != '\0') ? env : KS_INSTALL_ROOT;
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

std::string ks_settings_file_path() {
    const char* env = std::getenv("KS_SETTINGS_FILE");
    if (env != nullptr && *env != '\0') {
        return env;
    }
    std::string root = ks_install_root();
    return root.empty() ? std::string() : root + "/etc/ks-settings.conf";
}

std::string ks_settings_env_name(std::string_view stanza, std::string_view key) {
    std::string name = "KS_";
    size_t before = name.size();
    append_mangled(&name, stanza);
    // A stanza without letters or digits adds no separator: an empty stanza with key "a" gives
    // KS_A.
    if (name.size() > before) {
        name.push_back('_');
    }
    append_mangled(&name, key);
    return name;
}

namespace {

// removed and absent both make ks_settings_get false, but removed also keeps
// ks_registry_get_string from falling back to the install root.
enum class Found { value, removed, absent };

// The environment first, then the file; an empty value in either removes it.
Found lookup(std::string_view stanza, std::string_view key, std::string* value) {
    std::string env_name = ks_settings_env_name(stanza, key);
    // The environment is read on every call, so a changed variable counts without a reload.
    if (const char* env = std::getenv(env_name.c_str()); env != nullptr) {
        if (*env == '\0') {
            return Found::removed;
        }
        if (value != nullptr) {
            *value = env;
        }
        return Found::value;
    }
    SettingsFile& file = settings_file();
    // Held while the file is read, so threads that arrive together wait for one load instead of
    // each doing their own.
    std::lock_guard<std::mutex> lock(file.mutex);
    if (!file.loaded) {
        std::string path = ks_settings_file_path();
        if (!path.empty()) {
            file.entries = read_entries(path);
        }
        // Set even when there is no path or the file could not be read, so a failure is neither
        // retried nor reported again until a reload.
        file.loaded = true;
    }
    // The first match decides: an empty first entry removes the value even if a later one repeats
    // the key with text.
    for (const Entry& e : file.entries) {
        if (e.stanza == stanza && equal_nocase(e.key, key)) {
            if (e.value.empty()) {
                return Found::removed;
            }
            if (value != nullptr) {
                *value = e.value;
            }
            return Found::value;
        }
    }
    return Found::absent;
}

}  // namespace

bool ks_settings_get(std::string_view stanza, std::string_view key, std::string* value) {
    return lookup(stanza, key, value) == Found::value;
}

void ks_settings_reload() {
    SettingsFile& file = settings_file();
    std::lock_guard<std::mutex> lock(file.mutex);
    // Nothing is read here; the next lookup that the environment does not answer loads the file.
    file.loaded = false;
    file.entries.clear();
}

bool ks_registry_get_string(std::string_view key, std::string_view value_name, std::string* value) {
    std::string full = normalise_key(key);
    // Trailing separators are dropped before one is added back, so "A/B/" and "Path" look up
    // "A\B\Path".
    while (!full.empty() && full.back() == '\\') {
        full.pop_back();
    }
    full += '\\';
    full += value_name;
    Found found = lookup("registry", full, value);
    if (found != Found::absent) {
        return found == Found::value;
    }
    // Reached only when neither source mentions the value. The default is the same whatever the
    // key is.
    if (!equal_nocase(value_name, "Path")) {
        return false;
    }
    std::string root = ks_install_root();
    if (root.empty()) {
        return false;
    }
    if (value != nullptr) {
        *value = root;
    }
    return true;
}
