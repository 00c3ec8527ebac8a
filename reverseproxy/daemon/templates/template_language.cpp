// The language directory of a template root: by the browser's Accept-Language (by its weights),
// else the default language chosen at start-up. Only "C", ll and ll_CC names are joined to a
// root, so that a header value never names a path.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/templates/template_page.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "serviceability/nqs/nqs.h"
#include "webruntime/webcore/accept_list.h"

namespace {

std::string g_default_language;
// Counts the choices of the default language: a thread's kept answer is of one choice.
std::atomic<unsigned> g_choice{0};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool language_name_ok(const char* name) {
    size_t n = strlen(name);
    if (n == 1) {
        return name[0] == 'C';
    }
    if (n == 2) {
        return is_lower(name[0]) && is_lower(name[1]);
    }
    return n == 5 && is_lower(name[0]) && is_lower(name[1]) && name[2] == '_' &&
           is_upper(name[3]) && is_upper(name[4]);
}

bool stat_is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether path is a directory. Every page asks for its language directory: the answer for a
// path is kept for up to a second, so that a language directory added or removed is seen
// within one. At most kKnownDirectories paths are kept (Accept-Language chooses among them).
bool is_directory(const std::string& path) {
    constexpr size_t kKnownDirectories = 256;
    struct known {
        bool directory;
        time_t checked;
    };
    static std::mutex lock;
    static std::unordered_map<std::string, known> paths;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    {
        std::lock_guard g(lock);
        auto it = paths.find(path);
        if (it != paths.end() && it->second.checked == now.tv_sec) {
            return it->second.directory;
        }
    }
    bool directory = stat_is_directory(path);
    std::lock_guard g(lock);
    if (paths.size() >= kKnownDirectories) {
        paths.clear();
    }
    paths[path] = known{directory, now.tv_sec};
    return directory;
}

std::string with_slash(const char* root) {
    std::string r = root != nullptr ? root : "";
    if (r.empty() || r.back() != '/') {
        r += '/';
    }
    return r;
}

}  // namespace

namespace {

std::string language_dir(const char* acceptLanguage, const char* root);

}  // namespace

// The thread keeps its last answer for the rest of its second: within a second the directories'
// answers are the kept ones anyway.
std::string template_language_dir(const char* acceptLanguage, const char* root) {
    struct last_answer {
        time_t second = -1;
        unsigned choice = 0;
        std::string accept;
        std::string root;
        std::string dir;
    };
    thread_local last_answer last_of_thread KS_STARTUP_TLS;
    last_answer& last = *thread_object(&last_of_thread);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const char* accept = acceptLanguage != nullptr ? acceptLanguage : "";
    const char* base = root != nullptr ? root : "";
    const unsigned choice = g_choice.load(std::memory_order_acquire);
    if (last.second == now.tv_sec && last.choice == choice && last.accept == accept &&
        last.root == base) {
        return last.dir;
    }
    last.dir = language_dir(acceptLanguage, root);
    last.second = now.tv_sec;
    last.choice = choice;
    last.accept = accept;
    last.root = base;
    return last.dir;
}

namespace {

std::string language_dir(const char* acceptLanguage, const char* root) {
    std::string base = with_slash(root);
    // The languages the browser accepts, the most wanted first; one it refuses (q=0) is none.
    for (std::string_view accepted :
         accept_list_preferred(acceptLanguage != nullptr ? acceptLanguage : "")) {
        std::string entry(accepted);
        char name[32] = {};
        if (nqs_canonical_loc(entry.c_str(), name, sizeof name) != 0 || !language_name_ok(name)) {
            continue;
        }
        if (is_directory(base + name)) {
            return base + name + "/";
        }
        if (strncmp(name, "en", 2) == 0) {
            return base + "C/";
        }
        if (strlen(name) == 5 && is_directory(base + std::string(name, 2))) {
            return base + std::string(name, 2) + "/";
        }
    }
    if (!g_default_language.empty() && is_directory(base + g_default_language)) {
        return base + g_default_language + "/";
    }
    return base + "C/";
}

}  // namespace

const std::string& template_default_language() {
    return g_default_language;
}

void templates_init() {
    const char* value = getenv("LC_ALL");
    if (value == nullptr || *value == '\0') {
        value = getenv("LC_MESSAGES");
    }
    char os[32] = {};
    if (value == nullptr || *value == '\0') {
        value = nqs_os_lang_name(os, sizeof os) == 0 && os[0] != '\0' ? os : "C";
    }
    std::string dir = with_slash(vx_cfg.content_error_dir);
    char name[32] = {};
    g_choice.fetch_add(1, std::memory_order_release);
    g_default_language.clear();
    if (nqs_canonical_loc(value, name, sizeof name) == 0 && language_name_ok(name) &&
        stat_is_directory(dir + name)) {
        g_default_language = name;
        return;
    }
    std::string two(value, strnlen(value, 2));
    if (two.size() == 2 && language_name_ok(two.c_str()) && stat_is_directory(dir + two)) {
        g_default_language = two;
        return;
    }
    if (nqs_canonical_lang(value, name, sizeof name) == 0 && language_name_ok(name) &&
        stat_is_directory(dir + name)) {
        g_default_language = name;
        return;
    }
    if (stat_is_directory(dir + "C")) {
        g_default_language = "C";
    }
}

