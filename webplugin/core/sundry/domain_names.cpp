#include "webplugin/core/sundry/domain_names.h"

#include <netdb.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "serviceability/base/svc_handles.h"

namespace {

constexpr char kUnknownDomain[] = "unknown domain";

const char* g_localDomain = kUnknownDomain;
const char* g_managementDomain = kUnknownDomain;
char* g_aznServerName = nullptr;
pthread_once_t g_domainOnce = PTHREAD_ONCE_INIT;
pthread_once_t g_serverOnce = PTHREAD_ONCE_INIT;

// The value of stanza/key converted from the local code page to UTF-8, or null.
const char* readDomain(gtwStanzaFile* file, const char* stanza, const char* key) {
    if (!gtwStzMoveEntry(file, stanza, key)) {
        return nullptr;
    }
    const char* value = file->stzValue != nullptr ? file->stzValue : "";
    return nqs_tou_alloc(gtwsvc_get_local_code_page(), value, -1, nullptr);
}

void initDomainNames() {
    const char* root = gtw_get_ks_path();
    if (root == nullptr) {
        return;
    }
    std::string path;
    try {
        path = std::string(root) + "/etc/ks.conf";
    } catch (...) {
        return;
    }
    // A missing file keeps the defaults without a message.
    if (!gtw_file_exists(path.c_str())) {
        return;
    }
    uint32_t status = 0;
    gtwStanzaFile* file = gtwStzFileOpen(path.c_str(), 1, &status);
    if (file == nullptr) {
        return;
    }
    if (const char* local = readDomain(file, "ssl", "ssl-local-domain")) {
        g_localDomain = local;
    }
    if (const char* mgmt = readDomain(file, "management", "management-domain")) {
        g_managementDomain = mgmt;
    }
    gtwStzFileClose(file);
}

void initServerName() {
    std::string path;
    if (!gtw_plugin_config_path(&path)) {
        GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, 0x35F0200C);
        return;
    }
    uint32_t status = 0;
    gtwStanzaFile* file = gtwStzFileOpen(path.c_str(), 1, &status);
    if (file == nullptr) {
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, 0x35F020C1, path.c_str(),
                    gtw_status_text(status).c_str(), status);
        return;
    }
    if (!gtwStzMoveEntry(file, "aznapi-configuration", "azn-server-name")) {
        GTW_MSG_LOG(GTW_SVC_CONFIG_MGR, GTW_SEV_ERROR, 0x35F020D3, "aznapi-configuration",
                    path.c_str(), "azn-server-name");
    } else {
        g_aznServerName = strdup(file->stzValue != nullptr ? file->stzValue : "");
    }
    gtwStzFileClose(file);
}

}  // namespace

bool gtw_plugin_config_path(std::string* path) {
    const char* etc = gtw_get_path(1);
    try {
        *path = std::string(etc != nullptr ? etc : "") + "kswebgtw.conf";
    } catch (...) {
        return false;
    }
    return true;
}

const char* gtw_get_vr_domain_name() {
    pthread_once(&g_domainOnce, initDomainNames);
    GTW_ASSERT(g_localDomain != nullptr);
    return g_localDomain;
}

const char* gtw_get_vr_management_domain_name() {
    pthread_once(&g_domainOnce, initDomainNames);
    GTW_ASSERT(g_managementDomain != nullptr);
    return g_managementDomain;
}

const char* gtw_get_azn_server_name() {
    pthread_once(&g_serverOnce, initServerName);
    return g_aznServerName;
}

int gtw_resolve_server_name(const char* hostName, GTWLCPString& output) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    int rc = 0x35F0242B;
    if (getaddrinfo(hostName, nullptr, &hints, &result) == 0 && result != nullptr &&
        result->ai_canonname != nullptr) {
        rc = output.assign(result->ai_canonname) ? 0 : 0x35F0200C;
    }
    if (result != nullptr) {
        freeaddrinfo(result);
    }
    return rc;
}
