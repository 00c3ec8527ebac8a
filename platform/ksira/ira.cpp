// The ira_* calls over the process's registry.
#include "platform/ksira/ksira.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "platform/ksutil/stanza_line.h"

struct ira_entry_s {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
    std::vector<std::vector<const char*>> views;  // null-terminated arrays per attribute
};

namespace {

std::mutex g_options_lock;
std::string g_options[3] = {"", "Default", "Default"};

struct Handle {
    int mode;
    int tries = 0;
};

// A user through one of the registry's look-ups.
uint32_t find_user(uint32_t (ksreg::Registry::*lookup)(std::string_view, ksreg::User*),
                   const char* key, ksreg::User* user) {
    uint32_t st = 0;
    ksreg::Registry* reg = ksreg::registry(&st);
    return reg == nullptr ? st : (reg->*lookup)(key, user);
}

}  // namespace

extern "C" {

int ira_enabled(void) {
    // Answers from the configuration: a registry that is configured but cannot be used (a
    // directory that cannot be reached, a registry file that cannot be read) is still
    // enabled, so the checks that depend on it (time of day) fail closed. A file registry is
    // configured when the settings name its file or the default file is there.
    std::string type;
    if (ks_settings_get("ksira", "type", &type) && ks_lower_ascii(type) == "ldap") {
        return 0;
    }
    uint32_t st = 0;
    if (ksreg::registry(&st) != nullptr) {
        return 0;
    }
    std::string path;
    if (ks_settings_get("ksira", "registry-file", &path)) {
        return 0;
    }
    struct stat sb;
    if (::stat((ks_install_root() + "/etc/ks-registry.conf").c_str(), &sb) == 0 || errno != ENOENT) {
        return 0;
    }
    return static_cast<int>(st != 0 ? st : 1);
}

uint32_t ira_set_option(int option, const char* value) {
    if ((option != 1 && option != 2) || value == nullptr) {
        return ksreg::REG_UNWILLING;
    }
    std::lock_guard g(g_options_lock);
    g_options[option] = value;
    return 0;
}

const char* ira_get_option(int option) {
    std::lock_guard g(g_options_lock);
    return option == 1 || option == 2 ? g_options[option].c_str() : nullptr;
}

uint32_t ira_get_dn_utf8(uint32_t, const char* user, char** dn) {
    if (user == nullptr || dn == nullptr) {
        return ksreg::REG_UNWILLING;
    }
    ksreg::User u;
    if (uint32_t st = find_user(&ksreg::Registry::find_user, user, &u); st != 0) {
        return st;
    }
    *dn = strdup(u.dn.c_str());
    return *dn != nullptr ? 0 : ksreg::REG_NO_MEMORY;
}

uint32_t ira_get_user_attrs(const char* dn, const char* const* names, ira_entry** entry) {
    if (dn == nullptr || entry == nullptr) {
        return ksreg::REG_UNWILLING;
    }
    ksreg::User u;
    if (uint32_t st = find_user(&ksreg::Registry::find_user_by_dn, dn, &u); st != 0) {
        return st;
    }
    auto* e = new ira_entry_s;
    e->dn = u.dn;
    for (const auto& [name, values] : u.attrs) {
        bool wanted = names == nullptr;
        for (const char* const* n = names; n != nullptr && *n != nullptr; ++n) {
            wanted = wanted || strcasecmp(*n, name.c_str()) == 0;
        }
        if (wanted) {
            e->attrs.emplace_back(name, values);
        }
    }
    for (const auto& [name, values] : e->attrs) {
        std::vector<const char*> v;
        for (const auto& s : values) {
            v.push_back(s.c_str());
        }
        v.push_back(nullptr);
        e->views.push_back(std::move(v));
    }
    *entry = e;
    return 0;
}

const char* const* ira_get_attr_values(ira_entry* entry, const char* name) {
    if (entry == nullptr || name == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < entry->attrs.size(); ++i) {
        if (strcasecmp(entry->attrs[i].first.c_str(), name) == 0) {
            return entry->views[i].data();
        }
    }
    return nullptr;
}

const char* ira_get_attr_first_value(ira_entry* entry, const char* name) {
    const char* const* v = ira_get_attr_values(entry, name);
    return v != nullptr ? v[0] : nullptr;
}

const char* ira_get_entry_dn(ira_entry* entry) { return entry != nullptr ? entry->dn.c_str() : nullptr; }

void ira_free_entry2(ira_entry* entry) { delete entry; }

uint32_t ira_search_noquote(const char* base, int scope, const char* filter,
                            const char* const* attrs, int limit, ira_search_result** result) {
    if (base == nullptr || filter == nullptr || result == nullptr) {
        return ksreg::REG_UNWILLING;
    }
    *result = nullptr;
    uint32_t st = 0;
    ksreg::Registry* reg = ksreg::registry(&st);
    if (reg == nullptr) {
        return st;
    }
    std::vector<std::string> names;
    for (const char* const* a = attrs; a != nullptr && *a != nullptr; ++a) {
        names.emplace_back(*a);
    }
    std::vector<ksreg::Registry::Entry> found;
    if (st = reg->search(base, scope, filter, names, limit, &found); st != 0) {
        return st;
    }
    auto* out = new ira_search_result{static_cast<uint32_t>(found.size()), nullptr};
    out->entries = new ira_entry*[found.size() + 1]();
    for (size_t i = 0; i < found.size(); ++i) {
        auto* e = new ira_entry_s;
        e->dn = std::move(found[i].dn);
        e->attrs = std::move(found[i].attrs);
        for (const auto& [name, values] : e->attrs) {
            std::vector<const char*> v;
            for (const auto& s : values) {
                v.push_back(s.c_str());
            }
            v.push_back(nullptr);
            e->views.push_back(std::move(v));
        }
        out->entries[i] = e;
    }
    *result = out;
    return 0;
}

void ira_free_entries(ira_search_result* result) {
    if (result == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < result->count; ++i) {
        delete result->entries[i];
    }
    delete[] result->entries;
    delete result;
}

uint32_t ira_policy_check_tod(const char* user) {
    ksreg::User u;
    // A registry name (distinguished name) names the user too, as in a credential's identity.
    if (user == nullptr ||
        (find_user(&ksreg::Registry::find_user, user, &u) != 0 &&
         (std::strchr(user, '=') == nullptr ||
          find_user(&ksreg::Registry::find_user_by_dn, user, &u) != 0))) {
        return IRA_E_TOD_DENIED;
    }
    return !u.access_times || ks_time_window_contains(*u.access_times, time(nullptr))
               ? 1
               : IRA_E_TOD_DENIED;
}

ira_group* ira_dn_to_group2(const char*, const char* dn, uint32_t* status, void*) {
    uint32_t st = 0;
    ksreg::Registry* reg = ksreg::registry(&st);
    ksreg::Group g;
    if (reg != nullptr && dn != nullptr) {
        st = reg->find_group_by_dn(dn, &g);
    } else if (dn == nullptr) {
        st = ksreg::REG_UNWILLING;
    }
    if (st == ksreg::REG_NO_SUCH_OBJECT) {
        st = IRA_E_GROUP_NOT_FOUND;
    }
    if (status != nullptr) {
        *status = st;
    }
    if (st != 0) {
        return nullptr;
    }
    auto* out = static_cast<ira_group*>(std::calloc(1, sizeof(ira_group)));
    if (out != nullptr) {
        out->name = strdup(g.name.c_str());
        out->dn = strdup(g.dn.c_str());
        out->uuid = strdup(g.uuid.c_str());
    }
    return out;
}

void ira_free_group(ira_group* group) {
    if (group != nullptr) {
        std::free(group->name);
        std::free(group->dn);
        std::free(group->uuid);
        std::free(group);
    }
}

uint32_t ira_handle_get(int mode, void** context, void** handle) {
    if (context == nullptr || handle == nullptr) {
        return ksreg::REG_UNWILLING;
    }
    uint32_t st = 0;
    ksreg::Registry* reg = ksreg::registry(&st);
    if (reg == nullptr) {
        return st;
    }
    if (st = reg->probe(); st != 0) {
        return st;
    }
    *context = new Handle{mode};
    *handle = *context;
    return 0;
}

int ira_handle_retry(void* context, void*, uint32_t* status) {
    auto* h = static_cast<Handle*>(context);
    if (status == nullptr) {
        return 0;
    }
    if (h == nullptr) {
        return 0;
    }
    uint32_t st = 0;
    ksreg::Registry* reg = ksreg::registry(&st);
    if (reg != nullptr && (st = reg->probe()) == 0) {
        *status = 0;
        h->tries = 0;
        return 0;
    }
    *status = st;
    return ++h->tries < 3 ? 1 : 0;
}

uint32_t ira_handle_release(void* context, void*) {
    delete static_cast<Handle*>(context);
    return 0;
}

uint32_t ira_handle_register_logger_fn(ira_logger_fn) { return 0; }
uint32_t ira_enable_no_user_policy(int) { return 0; }
uint32_t ira_enable_usergroup_same_suffix(int) { return 0; }

}  // extern "C"
