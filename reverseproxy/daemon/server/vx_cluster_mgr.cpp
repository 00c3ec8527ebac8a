#include "reverseproxy/daemon/server/vx_cluster_mgr.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "webruntime/ksadminapi/ksmgrapi.h"
#include "platform/ksz/zstanza_file_properties.h"
#include "reverseproxy/daemon/server/vexgard_mgr.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/marshal.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/stanza.h"

namespace {

#define AD_LOG(attr, id, types, ...) \
    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, (attr), (id), (types), ##__VA_ARGS__)
#define KQ_LOG(id, types, ...)                                                                 \
    vrw_svc_log(VRW_SVC_WKQ, __FILE__, __LINE__, (types), WKQ_S_GENERAL, VRW_SVC_ERROR, (id), \
                ##__VA_ARGS__)

// Messages of the administration catalogue.
constexpr uint32_t kNoPassword = 0x38983194;        // NTXAD0404E
constexpr uint32_t kNoClusterPassword = 0x389831AF;  // NTXAD0431E
constexpr uint32_t kTaskFailed = 0x389831B0;        // NTXAD0432E
constexpr uint32_t kNoContext = 0x389831B2;         // NTXAD0434E
constexpr uint32_t kUnexpectedResult = 0x389831B4;  // NTXAD0436E
constexpr uint32_t kSameVersion = 0x389831B5;       // NTXAD0437I
constexpr uint32_t kSyncFailed = 0x389831B6;        // NTXAD0438E
constexpr uint32_t kRestartFailed = 0x389831B7;     // NTXAD0439E
constexpr uint32_t kRestartFailedStatus = 0x389831B8;  // NTXAD0440E
constexpr uint32_t kRestartRunning = 0x389831B9;    // NTXAD0441E
constexpr uint32_t kNoRestart = 0x389831BA;         // NTXAD0442E
constexpr uint32_t kResponseText = 0x389831BD;      // NTXAD0445E
constexpr uint32_t kNotReady = 0x389831BF;          // NTXAD0447E
// Messages of the runtime catalogue.
constexpr uint32_t kCannotOpen = 0x38AD509A;     // NTXKQ0154E
constexpr uint32_t kItemMissing = 0x38AD509C;    // NTXKQ0156E
constexpr uint32_t kStanzaError = 0x38AD50C5;    // NTXKQ0197E
constexpr uint32_t kUnexpected = 0x38AD50C8;     // NTXKQ0200E
constexpr uint32_t kAznFailed = 0x38AD50C9;      // NTXKQ0201E

constexpr const char* kVersionComment =
    "# The current configuration version.  This value should NOT be modified.";

std::string text_of(const char* text) { return text != nullptr ? text : ""; }

// Every message of a response joined into one text.
std::string response_text(kqadmin_response resp) {
    std::string text;
    for (uint32_t i = 0; i < kqadmin_response_getcount(resp); ++i) {
        const char* m = kqadmin_response_getmessage(resp, i);
        if (m != nullptr) {
            text += (text.empty() ? "" : " ") + std::string(m);
        }
    }
    return text;
}

void free_lines(uint32_t count, char** lines) {
    for (uint32_t i = 0; i < count && lines != nullptr; ++i) {
        kqadmin_free(lines[i]);
    }
    kqadmin_free(lines);
}

uint32_t newer(uint32_t version, const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        version = std::max(version, static_cast<uint32_t>(st.st_mtime));
    }
    return version;
}

}  // namespace

VxClusterMgr::VxClusterMgr() : m_localTask(webadmin_svc_run_task) { m_restarted.reserve(148); }

VxClusterMgr::~VxClusterMgr() {
    shutdown();
    free(m_masterName);
}

uint32_t VxClusterMgr::initialize(const char* configFile) {
    if (m_ready != 0) {
        return 0;
    }
    m_lock.lock();
    m_ripple = m_stop = m_running = 0;
    m_restarted.clear();
    m_lock.unlock();
    m_configFile = text_of(configFile);

    int error = 0;
    stzFile* h = stzFileOpen(m_configFile.c_str(), STZ_READ, &error);
    if (h == nullptr) {
        KQ_LOG(kCannotOpen, "%s%d", m_configFile.c_str(), error);
        return VX_CLUSTER_NO_CONFIG_FILE;
    }
    m_configured = stzMoveEntry(h, "cluster", "is-master") == 1 ? 1 : 0;
    stzFileClose(h);
    if (m_configured == 0) {
        m_ready = 1;
        return 0;
    }

    bool isMaster = false;
    free(m_masterName);
    m_masterName = nullptr;
    int16_t maxWait = 30;
    int32_t version = 0;
    config_item items[] = {
        {CONFIG_ITEM_BOOL, "cluster", "is-master", &isMaster, 1, 0},
        {CONFIG_ITEM_STRING_OR_NULL, "cluster", "master-name", &m_masterName, 1, 0},
        {CONFIG_ITEM_INT16, "cluster", "max-wait-time", &maxWait, 0, 0},
        {CONFIG_ITEM_INT32, "cluster", "config-version", &version, 1, 0},
    };
    if (!config_item_load(m_configFile.c_str(), items, 4)) {
        return VX_CLUSTER_BAD_CONFIG;
    }
    m_isMaster = isMaster ? 1 : 0;
    m_maxWaitTime = static_cast<uint16_t>(maxWait);
    m_configVersion = static_cast<uint32_t>(version);
    if (m_isMaster == 0 && m_masterName == nullptr) {
        KQ_LOG(kItemMissing, "%s%s", "cluster", "master-name");
        config_log_item_place(m_configFile.c_str(), "cluster", "master-name", nullptr,
                              VRW_SVC_ERROR);
        config_mark_refused();
        return VX_CLUSTER_BAD_CONFIG;
    }

    // The server's own names, its administrative identity and its junction database.
    char* texts[6] = {};
    config_item own[] = {
        {CONFIG_ITEM_STRING_OR_NULL, "aznapi-configuration", "azn-server-name", &texts[0], 1, 0},
        {CONFIG_ITEM_STRING_OR_NULL, "aznapi-configuration", "ks-user-name", &texts[1], 1, 0},
        {CONFIG_ITEM_STRING_OR_NULL, "manager", "management-domain", &texts[2], 1, 0},
        {CONFIG_ITEM_STRING_OR_NULL, "junction", "junction-db", &texts[3], 1, 0},
        {CONFIG_ITEM_STRING_OR_NULL, "server", "server-root", &texts[4], 1, 0},
    };
    config_item_load(m_configFile.c_str(), own, 5);
    m_ownName = text_of(texts[0]);
    m_adminUser = text_of(texts[1]);
    // The registry's own domain when none is configured.
    m_adminDomain = texts[2] != nullptr ? texts[2] : "Default";
    m_junctionDb = text_of(texts[3]);
    if (!m_junctionDb.empty() && m_junctionDb[0] != '/' && texts[4] != nullptr) {
        m_junctionDb = std::string(texts[4]) + "/" + m_junctionDb;
    }
    for (char* t : texts) {
        free(t);
    }

    uint32_t status = loadAdminCredentials();
    if (status == 0) {
        m_ready = 1;
    }
    return status;
}

uint32_t VxClusterMgr::loadAdminCredentials() {
    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    if (kqadmin_context_createlocal("", "", "", "local", &ctx, &resp) != KQADMIN_SUCCESS) {
        AD_LOG(VRW_SVC_ERROR, kSyncFailed, "");
        AD_LOG(VRW_SVC_ERROR, kNoClusterPassword, "");
        for (uint32_t i = 0; i < kqadmin_response_getcount(resp); ++i) {
            AD_LOG(VRW_SVC_ERROR, kResponseText, "%s",
                   text_of(kqadmin_response_getmessage(resp, i)).c_str());
        }
        kqadmin_free(resp);
        kqadmin_free(ctx);
        return VX_CLUSTER_NO_CREDENTIALS;
    }
    kqadmin_free(resp);
    const char* stanza = vx_registry_adapter.in_use != 0 ? "kobr-registry" : "ldap";
    uint32_t count = 0;
    char** values = nullptr;
    int ok = kqadmin_cfg_getvalue(ctx, m_configFile.c_str(), stanza, "bind-pwd", &count, &values,
                                  nullptr);
    uint32_t status = 0;
    if (ok != KQADMIN_SUCCESS || count != 1) {
        AD_LOG(VRW_SVC_ERROR, kSyncFailed, "");
        AD_LOG(VRW_SVC_ERROR, kNoPassword, "");
        status = VX_CLUSTER_NO_PASSWORD;
    } else {
        m_adminPassword = values[0];
    }
    free_lines(count, values);
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
    return status;
}

uint32_t VxClusterMgr::restart(bool ripple) {
    if (m_ready == 0) {
        AD_LOG(VRW_SVC_ERROR, kNotReady, "");
        return VX_CLUSTER_NOT_READY;
    }
    if (m_isMaster == 0) {
        AD_LOG(VRW_SVC_ERROR, kRestartFailed, "");
        return VX_CLUSTER_NOT_MASTER;
    }
    m_lock.lock();
    if (m_running != 0) {
        m_lock.unlock();
        AD_LOG(VRW_SVC_ERROR, kRestartRunning, "");
        return VX_CLUSTER_RESTART_RUNNING;
    }
    m_running = 1;
    m_ripple = ripple ? 1 : 0;
    m_stop = 0;
    if (!start()) {
        m_running = 0;
        m_lock.unlock();
        AD_LOG(VRW_SVC_ERROR, kRestartFailed, "");
        return VX_CLUSTER_NOT_MASTER;
    }
    m_lock.unlock();
    return 0;
}

bool VxClusterMgr::isRestartInProgress() {
    m_lock.lock();
    bool busy = m_ready == 0 || m_running != 0;
    m_lock.unlock();
    return busy;
}

uint32_t VxClusterMgr::notify(const char* server) {
    if (m_ready == 0) {
        AD_LOG(VRW_SVC_ERROR, kNotReady, "");
        return VX_CLUSTER_NOT_READY;
    }
    m_lock.lock();
    if (m_running != 0 && server != nullptr) {
        m_restarted[server] = true;
        m_lock.broadcast();
    }
    m_lock.unlock();
    return 0;
}

uint32_t VxClusterMgr::getLastModified(uint32_t* version) {
    if (m_ready == 0) {
        AD_LOG(VRW_SVC_ERROR, kNotReady, "");
        return VX_CLUSTER_NOT_READY;
    }
    *version = 0;
    if (DIR* d = m_junctionDb.empty() ? nullptr : opendir(m_junctionDb.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string path = m_junctionDb + "/" + e->d_name;
            if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".xml") == 0) {
                *version = newer(*version, path);
            }
        }
        closedir(d);
    }
    *version = newer(*version, m_configFile);
    return 0;
}

uint32_t VxClusterMgr::createAdminContext(kqadmin_context* ctx) {
    kqadmin_response resp = nullptr;
    *ctx = nullptr;
    if (kqadmin_context_createdefault2(m_adminUser.c_str(), m_adminPassword.c_str(),
                                       m_adminDomain.c_str(), ctx, &resp) != KQADMIN_SUCCESS) {
        AD_LOG(VRW_SVC_ERROR, kSyncFailed, "");
        AD_LOG(VRW_SVC_ERROR, kNoContext, "%s%s", m_adminUser.c_str(),
               response_text(resp).c_str());
        kqadmin_free(resp);
        kqadmin_free(*ctx);
        *ctx = nullptr;
        return VX_CLUSTER_NO_CONTEXT;
    }
    kqadmin_free(resp);
    return 0;
}

namespace {

void delete_context(kqadmin_context ctx) {
    if (ctx != nullptr) {
        kqadmin_context_delete(ctx, nullptr);
        kqadmin_free(ctx);
    }
}

}  // namespace

uint32_t VxClusterMgr::performServerTask(kqadmin_context ctx, const char* server,
                                         const char* command, uint32_t* count, char*** lines) {
    uint32_t n = 0;
    char** got = nullptr;
    kqadmin_response resp = nullptr;
    int ok = kqadmin_server_performtask(ctx, server, command, nullptr, nullptr, &n, &got, &resp);
    uint32_t status = 0;
    if (ok != KQADMIN_SUCCESS) {
        std::string text;
        for (uint32_t i = 0; i < n; ++i) {
            text += (text.empty() ? "" : " ") + std::string(got[i]);
        }
        std::string messages = response_text(resp);
        text += (text.empty() || messages.empty() ? "" : " ") + messages;
        AD_LOG(VRW_SVC_ERROR, kTaskFailed, "%s%s%s", command, server, text.c_str());
        status = VX_CLUSTER_TASK_FAILED;
    }
    kqadmin_free(resp);
    if (status == 0 && count != nullptr && lines != nullptr) {
        *count = n;
        *lines = got;
    } else {
        free_lines(n, got);
    }
    return status;
}

uint32_t VxClusterMgr::getOwnCredentials(azn_creds_h_t* creds) {
    *creds = 0;
    const char* failed = "azn_creds_create";
    azn_status_t st = azn_creds_create(creds);
    if (st == 0) {
        // The trusted look-up of the administrative identity by name.
        azn_authdefault2_t record{};
        record.user = m_adminUser.c_str();
        azn_buffer_desc info{sizeof record, &record};
        azn_creds_delete(creds);
        failed = "azn_id_get_creds2";
        st = azn_id_get_creds2(nullptr, nullptr, &info, creds);
    }
    if (st != 0) {
        AD_LOG(VRW_SVC_ERROR, kSyncFailed, "");
        KQ_LOG(kAznFailed, "%s%lx", failed, static_cast<unsigned long>(st));
        azn_creds_delete(creds);
        return VX_CLUSTER_NO_OWN_CREDS;
    }
    return 0;
}

uint32_t VxClusterMgr::runLocalTask(azn_creds_h_t creds, const char* command) {
    azn_attrlist_h_t input = 0;
    azn_attrlist_h_t output = 0;
    azn_attrlist_create(&input);
    const char* locale = setlocale(LC_MESSAGES, nullptr);
    uint32_t st = m_localTask(creds, locale != nullptr ? locale : "C", command, input, &output);
    bool ok = false;
    std::string results = "NULL";
    if (output != 0) {
        uint32_t n = 0;
        azn_string_t value = nullptr;
        if (azn_attrlist_name_get_num(output, "vx-admin-errcode", &n) == 0 && n > 0) {
            unsigned long code = 0;
            ok = azn_attrlist_get_entry_string_value(output, "vx-admin-errcode", 0, &value) != 0 ||
                 value == nullptr || *value == '\0' ||
                 (sscanf(value, "0x%lx", &code) == 1 && code == 0);
            azn_release_string(&value);
        }
        if (azn_attrlist_get_entry_string_value(output, "azn_admin_svc_results", 0, &value) == 0 &&
            value != nullptr) {
            results = value;
        }
        azn_release_string(&value);
    }
    azn_attrlist_delete(&input);
    azn_attrlist_delete(&output);
    if (st != 0 || !ok) {
        AD_LOG(VRW_SVC_ERROR, kSyncFailed, "");
        AD_LOG(VRW_SVC_ERROR, kTaskFailed, "%s%s%s", command, "local", results.c_str());
        return VX_CLUSTER_LOCAL_TASK_FAILED;
    }
    return 0;
}

uint32_t VxClusterMgr::setConfigVersion(uint32_t version) {
    try {
        ZStanzaFileProperties props;
        props.load(m_configFile.c_str());
        char text[32];
        snprintf(text, sizeof text, "%ld", static_cast<long>(version));
        bool fresh = !props.hasEntry("cluster", "config-version");
        props.setProperty("cluster", "config-version", text);
        if (fresh) {
            props.addEntryComment("cluster", "config-version", kVersionComment);
        }
        props.store(m_configFile.c_str());
    } catch (const ZIOException& e) {
        KQ_LOG(kCannotOpen, "%s%d", m_configFile.c_str(), e.getErrorNumber());
        return VX_CLUSTER_LOCAL_TASK_FAILED;
    } catch (const ZInvalidDataException& e) {
        KQ_LOG(kStanzaError, "%s%d%s", m_configFile.c_str(), e.getLineNumber(), e.getText());
        return VX_CLUSTER_LOCAL_TASK_FAILED;
    } catch (...) {
        KQ_LOG(kUnexpected, "");
        return VX_CLUSTER_LOCAL_TASK_FAILED;
    }
    return 0;
}

uint32_t VxClusterMgr::syncWithMaster(uint32_t masterVersion, bool restart) {
    if (m_ready == 0) {
        AD_LOG(VRW_SVC_ERROR, kNotReady, "");
        return VX_CLUSTER_NOT_READY;
    }
    if (m_configured == 0 || m_isMaster != 0) {
        return 0;
    }
    if (masterVersion == 0) {
        kqadmin_context ctx = nullptr;
        uint32_t status = createAdminContext(&ctx);
        if (status != 0) {
            return status;
        }
        uint32_t count = 0;
        char** lines = nullptr;
        const char* ask = "cluster last-modified";
        status = performServerTask(ctx, m_masterName, ask, &count, &lines);
        if (status != 0) {
            AD_LOG(VRW_SVC_ERROR, kSyncFailed, "");
        } else if (count == 0) {
            AD_LOG(VRW_SVC_ERROR, kSyncFailed, "");
            AD_LOG(VRW_SVC_ERROR, kUnexpectedResult, "%s%s", ask, "NULL");
            status = VX_CLUSTER_TASK_FAILED;
        } else if ((status = vrw_util_unmarshal_ulong(lines[0], &masterVersion)) != 0) {
            AD_LOG(VRW_SVC_ERROR, kSyncFailed, "");
            AD_LOG(VRW_SVC_ERROR, kUnexpectedResult, "%s%s", ask, lines[0]);
        } else if (masterVersion == m_configVersion) {
            AD_LOG(VRW_SVC_NOTICE, kSameVersion, "%lx", static_cast<unsigned long>(masterVersion));
            std::string notice = "cluster notify " + m_ownName;
            status = performServerTask(ctx, m_masterName, notice.c_str(), nullptr, nullptr);
            if (status != 0) {
                AD_LOG(VRW_SVC_ERROR, kSyncFailed, "");
            }
            free_lines(count, lines);
            delete_context(ctx);
            return status;
        }
        free_lines(count, lines);
        delete_context(ctx);
        if (status != 0) {
            return status;
        }
    }
    azn_creds_h_t creds = 0;
    uint32_t status = getOwnCredentials(&creds);
    if (status == 0) {
        std::string sync = std::string("server sync ") + m_masterName;
        status = runLocalTask(creds, sync.c_str());
    }
    if (status == 0) {
        status = setConfigVersion(masterVersion);
    }
    if (status == 0 && restart) {
        status = runLocalTask(creds, "server restart");
    }
    azn_creds_delete(&creds);
    return status;
}

uint32_t VxClusterMgr::shutdown() {
    // The master's name stays until the object goes: an administration command that is
    // still running may be reading it.
    m_ready = 0;
    m_lock.lock();
    if (m_running != 0) {
        m_stop = 1;
        m_lock.broadcast();
        m_lock.unlock();
    } else {
        m_lock.unlock();
    }
    // Also collects a restart thread that has ended by itself.
    join();
    return 0;
}

uint32_t VxClusterMgr::admin_server_list(kqadmin_context ctx, std::vector<std::string>* list) {
    KQCmdResponse response;
    commandProtocol::serverList(ctx, response);
    if (!response.isOk()) {
        AD_LOG(VRW_SVC_ERROR, kResponseText, "%s", response.getMessage().c_str());
        return response.getStatus();
    }
    *list = response.getServers();
    return 0;
}

void VxClusterMgr::run() {
    m_lock.lock();
    restartMembers();
    m_running = 0;
    m_lock.unlock();
}

bool VxClusterMgr::restartMembers() {
    kqadmin_context ctx = nullptr;
    std::vector<std::string> servers;
    uint32_t version = 0;
    char marshalled[512];
    uint32_t size = sizeof marshalled;
    uint32_t status = createAdminContext(&ctx);
    if (status == 0) {
        status = admin_server_list(ctx, &servers);
    }
    if (status == 0 && m_stop == 0) {
        status = getLastModified(&version);
        if (status == 0) {
            status = vrw_util_marshal_ulong(version, &size, marshalled);
        }
    }
    if (status != 0) {
        AD_LOG(VRW_SVC_ERROR, kRestartFailedStatus, "%lx", static_cast<unsigned long>(status));
        delete_context(ctx);
        return true;
    }
    auto stopped = [&] {
        if (m_stop != 0) {
            delete_context(ctx);
        }
        return m_stop != 0;
    };
    if (stopped()) {
        return false;
    }
    for (const std::string& server : servers) {
        if (server == m_ownName || server.find("-vexgardd-") == std::string::npos) {
            continue;
        }
        std::string command = "server restart " + m_ownName + " " + marshalled;
        uint32_t count = 0;
        char** lines = nullptr;
        status = performServerTask(ctx, server.c_str(), command.c_str(), &count, &lines);
        if (stopped()) {
            free_lines(count, lines);
            return false;
        }
        if (status != 0) {
            continue;
        }
        bool stays = false;
        for (uint32_t i = 0; i < count; ++i) {
            stays = stays || strstr(lines[i], "NTXAD0429I") != nullptr ||
                    strstr(lines[i], "NTXAD0430I") != nullptr;
        }
        free_lines(count, lines);
        if (stays) {
            continue;
        }
        if (m_ripple == 0) {
            m_restarted[server] = false;
            continue;
        }
        while (m_restarted.count(server) == 0) {
            bool woken = m_lock.wait(m_maxWaitTime);
            if (stopped()) {
                return false;
            }
            if (!woken && m_restarted.count(server) == 0) {
                AD_LOG(VRW_SVC_ERROR, kNoRestart, "%s", server.c_str());
                break;
            }
        }
    }
    auto missing = [this] {
        std::vector<std::string> names;
        for (const auto& [name, back] : m_restarted) {
            if (!back) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    while (m_ripple == 0 && !missing().empty()) {
        bool woken = m_lock.wait(m_maxWaitTime);
        if (stopped()) {
            return false;
        }
        std::vector<std::string> names = missing();
        if (!woken && !names.empty()) {
            std::string joined;
            for (const std::string& n : names) {
                joined += (joined.empty() ? "" : ",") + n;
            }
            AD_LOG(VRW_SVC_ERROR, kNoRestart, "%s", joined.c_str());
            break;
        }
    }
    m_restarted.clear();
    m_running = 0;
    azn_creds_h_t creds = 0;
    status = getOwnCredentials(&creds);
    if (status == 0) {
        status = runLocalTask(creds, "server restart");
    }
    if (status != 0) {
        AD_LOG(VRW_SVC_ERROR, kRestartFailedStatus, "%lx", static_cast<unsigned long>(status));
    }
    azn_creds_delete(&creds);
    delete_context(ctx);
    return true;
}

VxAdminCluster VxClusterMgr::adminCommands() {
    VxAdminCluster c;
    c.restart = [this](bool ripple) { return restart(ripple); };
    c.restartInProgress = [this] { return isRestartInProgress(); };
    c.notify = [this](const char* server) { return notify(server); };
    c.lastModified = [this](uint32_t* version) { return getLastModified(version); };
    c.syncWithMaster = [this](uint32_t version, bool restart) {
        return syncWithMaster(version, restart);
    };
    c.masterName = [this] { return std::string(getMasterName()); };
    c.configVersion = [this] { return getConfigVersion(); };
    c.isMaster = [this] { return isMaster(); };
    return c;
}
