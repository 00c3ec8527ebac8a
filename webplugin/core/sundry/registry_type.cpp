#include "webplugin/core/sundry/registry_type.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/config_log.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/domain_names.h"

namespace {

constexpr uint32_t kGroupNotFound = 0x14C01423;

// Written by whichever thread determines them first; atomics so that concurrent first
// determinations do not race.
std::atomic<int> g_kind{2};
std::atomic<int> g_flavour{2};
kobr_handle_t g_handle = nullptr;
pthread_once_t g_adapterOnce = PTHREAD_ONCE_INIT;

// The catalogue text of a status (free()), or null.
char* statusText(uint32_t status) {
    error_status_t st = 0;
    return ks_msg_get_msg(status, &st);
}

void initAdapter() {
    std::string path;
    if (!gtw_plugin_config_path(&path)) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F0200C);
        return;
    }
    kobr_handle_t handle = nullptr;
    uint32_t status = kobr_initialize(path.c_str(), &handle);
    if (status != 0) {
        char* text = statusText(status);
        gtwcfg_log(GTWCFG_LOG_CONFIG, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35E1E199,
                   "The KOBR initialization was not successful: %s (%#x).\n",
                   text != nullptr ? text : "unrecognized error", status);
        std::free(text);
        handle = nullptr;
    }
    g_handle = handle;
}

void logGroupNotLocated(const char* group, const char* domain, uint32_t status) {
    char* text = statusText(status);
    GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F023FC, group != nullptr ? group : "",
                domain != nullptr ? domain : "", text != nullptr ? text : "unrecognized error",
                status);
    std::free(text);
}

}  // namespace

extern "C" {

int gtw_determine_registry_type(void) {
    int kind = g_kind.load(std::memory_order_acquire);
    if (kind != 2) {
        return kind;
    }
    if (kobr_is_registry() == 1) {
        kind = 1;
    } else if (ira_enabled() == 0) {
        kind = 0;
    }
    if (kind != 2) {
        g_kind.store(kind, std::memory_order_release);
    }
    return kind;
}

int gtw_registry_init(void) {
    if (gtw_determine_registry_type() == 0) {
        ira_set_option(1, gtw_get_vr_domain_name());
        ira_set_option(2, gtw_get_vr_management_domain_name());
    }
    return 0;
}

kobr_handle_t gtw_kobr_handle(void) {
    if (gtw_determine_registry_type() != 1) {
        return nullptr;
    }
    pthread_once(&g_adapterOnce, initAdapter);
    return g_handle;
}

int gtw_determine_kobr_registry_type(void) {
    if (gtw_determine_registry_type() != 1) {
        return 2;
    }
    int flavour = g_flavour.load(std::memory_order_acquire);
    if (flavour != 2) {
        return flavour;
    }
    pthread_once(&g_adapterOnce, initAdapter);
    const char* type = kobr_registry_type(g_handle);
    if (type == nullptr) {
        return 2;
    }
    if (std::strcmp(type, "active_directory") == 0 ||
        std::strcmp(type, "active_directory_ldap") == 0) {
        flavour = 0;
    } else if (std::strcmp(type, "Ravelle") == 0 || std::strcmp(type, "ravelle") == 0) {
        flavour = 1;
    } else {
        return 2;
    }
    g_flavour.store(flavour, std::memory_order_release);
    return flavour;
}

int gtw_kobr_check_multidomain(char** text) {
    char* answer = nullptr;
    int rc = kobr_check_multidomain(nullptr, &answer);
    if (text != nullptr) {
        *text = answer;
    } else {
        std::free(answer);
    }
    return rc;
}

ira_group* gtw_ira_lookup_group_by_dn(const char* domain, const char* dn, void*, void* arg) {
    uint32_t status = 0;
    ira_group* group = ira_dn_to_group2(domain, dn, &status, arg);
    if ((status == 0 && group != nullptr) || status == kGroupNotFound) {
        return group;
    }
    logGroupNotLocated(dn, domain, status);
    return nullptr;
}

char* gtw_kobr_lookup_group_by_uuid(const char* domain, const char* uuid) {
    kobr_handle_t handle = gtw_kobr_handle();
    if (handle == nullptr) {
        return nullptr;
    }
    kobr_group_t* group = kobr_alloc_group();
    if (group == nullptr) {
        return nullptr;
    }
    char* result = nullptr;
    group->uuid = kobr_strdup(uuid);
    if (group->uuid != nullptr) {
        uint32_t status = kobr_get_group_by_uuid(handle, group);
        if (status == 0) {
            result = gtw_strdup(group->name != nullptr ? group->name : "");
        } else if (status != kGroupNotFound) {
            logGroupNotLocated(uuid, domain, status);
        }
    }
    kobr_free_group(group);
    return result;
}
}
