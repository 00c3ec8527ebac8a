#include "platform/ksutil/ksutil.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ksutil/settings.h"

namespace {

const char* const kComplianceModes[] = {
    "none", "fips", "sp800-131-transition", "sp800-131-strict", "suite-b-128", "suite-b-192",
};

char* heap_copy(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, s.c_str(), s.size() + 1);
    }
    return p;
}

// "\" becomes "/" and runs of separators become one; a trailing one goes.
std::string clean(std::string_view path) {
    std::string out;
    for (char c : path) {
        if (c == '\\') {
            c = '/';
        }
        if (c == '/' && !out.empty() && out.back() == '/') {
            continue;
        }
        out.push_back(c);
    }
    if (out.size() > 1 && out.back() == '/') {
        out.pop_back();
    }
    return out;
}

std::string join(const std::string& dir, std::string_view rest) {
    std::string r = clean(rest);
    size_t b = r.find_first_not_of('/');
    if (b == std::string::npos) {
        return dir;
    }
    return dir + "/" + r.substr(b);
}

std::mutex g_program_mutex;
std::string* g_program_name = nullptr;  // kept until exit

}  // namespace

const char* getCompliance() {
    std::string mode;
    if (!ks_settings_get("ksutil", "compliance", &mode)) {
        return nullptr;
    }
    for (const char* m : kComplianceModes) {
        if (mode == m) {
            return m;
        }
    }
    return nullptr;
}

const char* getCompliance(const char*, const char*, const char*, const char*) {
    return getCompliance();
}

char* ks_get_path(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    std::string_view n(name);
    if (n.starts_with("#")) {
        std::string root;
        bool have_root = ks_settings_get("ksutil", "kcd-root", &root);
        std::string v;
        if (n == "#ks_undefined_ks_kcd_root") {
            return have_root ? heap_copy(clean(root)) : nullptr;
        }
        if (n == "#ks_undefined_ks_kcd_logs") {
            if (ks_settings_get("ksutil", "kcd-logs", &v)) {
                return heap_copy(clean(v));
            }
            return have_root ? heap_copy(join(clean(root), "logs")) : nullptr;
        }
        if (n == "#ks_undefined_ks_kcd_base") {
            if (ks_settings_get("ksutil", "kcd-base", &v)) {
                return heap_copy(clean(v));
            }
            return have_root ? heap_copy(clean(root)) : nullptr;
        }
        return nullptr;
    }
    std::string dir;
    if (!ks_registry_get_path(KS_UTILITIES_REGISTRY_KEY, &dir) || dir.empty()) {
        return nullptr;
    }
    dir = clean(dir);
    std::string cleaned = clean(n);
    std::string_view def = KS_DEFAULT_RUNTIME_DIR;
    if (cleaned == def) {
        return heap_copy(dir);
    }
    if (cleaned.starts_with(def) && cleaned[def.size()] == '/') {
        return heap_copy(join(dir, std::string_view(cleaned).substr(def.size())));
    }
    if (n.starts_with("/")) {
        return heap_copy(cleaned);
    }
    return heap_copy(join(dir, cleaned));
}

uint32_t kqmsg_init(const char* program_name) {
    if (program_name == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_program_mutex);
    if (g_program_name == nullptr) {
        g_program_name = new std::string(program_name);
    }
    return 0;
}

const char* kqmsg_program_name() {
    std::lock_guard<std::mutex> lock(g_program_mutex);
    return g_program_name == nullptr ? nullptr : g_program_name->c_str();
}

namespace {
std::mutex g_domain_lock;
std::string& domain_config_file() {
    static auto* file = new std::string;
    return *file;
}
thread_local std::string t_config_file;
}  // namespace

MrDomainMan* MrDomainMan::hey() {
    static MrDomainMan* domain = new MrDomainMan;
    return domain;
}

const char* MrDomainMan::getConfigFile() const {
    std::lock_guard<std::mutex> g(g_domain_lock);
    t_config_file = domain_config_file();
    return t_config_file.c_str();
}

void MrDomainMan::setConfigFile(const char* path) {
    std::lock_guard<std::mutex> g(g_domain_lock);
    domain_config_file() = path != nullptr ? path : "";
}
