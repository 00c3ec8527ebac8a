// The registry adapter calls over the process's registry.
#include "platform/kobr/kobr.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"

struct kobr_handle_s {
    int unused = 0;
};

extern "C" {

int kobr_is_registry(void) {
    std::string v;
    return ks_settings_get("kobr", "is-registry", &v) &&
                   (strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0)
               ? 1
               : 0;
}

uint32_t kobr_initialize(const char*, kobr_handle_t* handle) {
    if (handle == nullptr) {
        return KOBR_E_BAD_ARGUMENT;
    }
    if (ksreg::registry() == nullptr) {
        *handle = nullptr;
        return KOBR_E_INIT;
    }
    *handle = new kobr_handle_s;
    return 0;
}

uint32_t kobr_terminate(kobr_handle_t handle) {
    delete handle;
    return 0;
}

const char* kobr_registry_type(kobr_handle_t) {
    // The registry's type name: [kobr] registry-type, "Stub" when unset.
    static thread_local std::string type;
    if (!ks_settings_get("kobr", "registry-type", &type) || type.empty()) {
        type = "Stub";
    }
    return type.c_str();
}

int kobr_check_multidomain(kobr_handle_t, char** text) {
    if (text != nullptr) {
        *text = strdup("Default");
    }
    return 0;
}

void* kobr_alloc(size_t size) {
    return std::calloc(1, size == 0 ? 1 : size);
}
char* kobr_strdup(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}
void kobr_free(void* p) {
    std::free(p);
}

kobr_group_t* kobr_alloc_group(void) {
    return static_cast<kobr_group_t*>(kobr_alloc(sizeof(kobr_group_t)));
}

void kobr_free_group(kobr_group_t* g) {
    if (g != nullptr) {
        std::free(g->name);
        std::free(g->uuid);
        std::free(g->dn);
        std::free(g->description);
        std::free(g);
    }
}

uint32_t kobr_get_group_by_uuid(kobr_handle_t, kobr_group_t* group) {
    if (group == nullptr || group->uuid == nullptr) {
        return KOBR_E_BAD_ARGUMENT;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return KOBR_E_NO_REGISTRY;
    }
    ksreg::Group g;
    if (reg->find_group_by_uuid(group->uuid, &g) != 0) {
        return KOBR_E_GROUP_NOT_FOUND;
    }
    std::free(group->name);
    std::free(group->dn);
    std::free(group->description);
    group->name = strdup(g.name.c_str());
    group->dn = strdup(g.dn.c_str());
    group->description = strdup(g.description.c_str());
    return 0;
}

kobr_user_t* kobr_alloc_user(const char* name, const char* domain) {
    auto* u = static_cast<kobr_user_t*>(kobr_alloc(sizeof(kobr_user_t)));
    if (u != nullptr) {
        u->name = kobr_strdup(name);
        u->domain = kobr_strdup(domain);
    }
    return u;
}

void kobr_free_user(kobr_user_t* u) {
    if (u != nullptr) {
        std::free(u->name);
        std::free(u->domain);
        std::free(u);
    }
}

kobr_rescreds_t* kobr_alloc_rescreds(void) {
    return static_cast<kobr_rescreds_t*>(kobr_alloc(sizeof(kobr_rescreds_t)));
}

void kobr_free_rescreds(kobr_rescreds_t* c) {
    if (c != nullptr) {
        std::free(c->key);
        std::free(c->id);
        if (c->password != nullptr) {
            explicit_bzero(c->password, std::strlen(c->password));
        }
        std::free(c->password);
        std::free(c);
    }
}

uint32_t kobr_get_rescreds(kobr_handle_t, const kobr_user_t* user, kobr_rescreds_t* creds) {
    if (user == nullptr || user->name == nullptr || creds == nullptr || creds->key == nullptr) {
        return KOBR_E_BAD_ARGUMENT;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return KOBR_E_NO_REGISTRY;
    }
    std::string id;
    std::string pw;
    if (reg->get_rescred(user->name, creds->key, &id, &pw) != 0) {
        return KOBR_E_RESCREDS_NOT_FOUND;
    }
    std::free(creds->id);
    std::free(creds->password);
    creds->id = strdup(id.c_str());
    creds->password = pw.empty() ? nullptr : strdup(pw.c_str());
    explicit_bzero(pw.data(), pw.size());
    return 0;
}

kobr_resgroup_t* kobr_alloc_resgroup(void) {
    return static_cast<kobr_resgroup_t*>(kobr_alloc(sizeof(kobr_resgroup_t)));
}

void kobr_free_resgroup(kobr_resgroup_t* g) {
    if (g != nullptr) {
        std::free(g->name);
        for (uint32_t i = 0; i < g->count; ++i) {
            std::free(g->members[i]);
        }
        std::free(g->members);
        std::free(g);
    }
}

kobr_resgrouplist_t* kobr_alloc_resgrouplist(void) {
    return static_cast<kobr_resgrouplist_t*>(kobr_alloc(sizeof(kobr_resgrouplist_t)));
}

void kobr_free_resgrouplist(kobr_resgrouplist_t* list) {
    if (list != nullptr) {
        for (kobr_resgroup_t* g = list->first; g != nullptr;) {
            kobr_resgroup_t* next = g->next;
            kobr_free_resgroup(g);
            g = next;
        }
        std::free(list);
    }
}

uint32_t kobr_get_resgrouplist(kobr_handle_t, kobr_resgrouplist_t* list) {
    if (list == nullptr) {
        return KOBR_E_BAD_ARGUMENT;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return KOBR_E_NO_REGISTRY;
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    reg->resource_groups(&groups);
    kobr_resgroup_t** tail = &list->first;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    for (const auto& [name, members] : groups) {
        kobr_resgroup_t* g = kobr_alloc_resgroup();
        g->name = strdup(name.c_str());
        g->members = static_cast<char**>(kobr_alloc(sizeof(char*) * (members.size() + 1)));
        for (const auto& m : members) {
            g->members[g->count++] = strdup(m.c_str());
        }
        *tail = g;
        tail = &g->next;
    }
    list->cursor = nullptr;
    return 0;
}

kobr_resgroup_t* kobr_first_resgroup(kobr_resgrouplist_t* list) {
    if (list == nullptr) {
        return nullptr;
    }
    list->cursor = list->first;
    return list->cursor;
}

kobr_resgroup_t* kobr_next_resgroup(kobr_resgrouplist_t* list) {
    if (list == nullptr || list->cursor == nullptr) {
        return nullptr;
    }
    list->cursor = list->cursor->next;
    return list->cursor;
}

uint32_t util_lookup_group_uuid(const char* name, ks_uuid_t* uuid, const char*, kobr_handle_t) {
    if (name == nullptr || uuid == nullptr) {
        return KOBR_E_BAD_ARGUMENT;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return KOBR_E_NO_REGISTRY;
    }
    ksreg::Group g;
    if (reg->find_group(name, &g) != 0 || g.uuid.empty()) {
        return KOBR_E_GROUP_NOT_FOUND;
    }
    uint32_t st = 0;
    ks_uuid_from_string(g.uuid.c_str(), uuid, &st);
    return st;
}

uint32_t util_resolve_systemid(char** name) {
    if (name == nullptr || *name == nullptr || **name == '\0') {
        return KOBR_E_BAD_ARGUMENT;
    }
    ksreg::Registry* reg = ksreg::registry();
    if (reg == nullptr) {
        return KOBR_E_NO_REGISTRY;
    }
    ksreg::Group g;
    if (reg->find_group(*name, &g) != 0 || g.name.empty()) {
        return KOBR_E_GROUP_NOT_FOUND;
    }
    char* resolved = kobr_strdup(g.name.c_str());
    if (resolved == nullptr) {
        return KOBR_E_INIT;
    }
    kobr_free(*name);
    *name = resolved;
    return 0;
}

}  // extern "C"
