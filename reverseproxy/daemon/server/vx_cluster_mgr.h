// VxClusterMgr: the server's part in a configuration cluster. One master holds the reference
// configuration and junction database; each member compares its configuration version with
// the master's at start-up (and when the master asks it to restart), pulls the master's
// configuration with the local command "server sync <master>" when they differ, records the
// new version and restarts itself. On the master, a cluster restart runs on a thread of its
// own: it asks every other reverse-proxy server in turn to restart, waits for each (or for
// all) to report back with "cluster notify <name>", then restarts the master itself.
// Servers talk through the policy administration API's server tasks, as the server's own
// administrative identity.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "webruntime/ksadminapi/ksadminapi.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksz/zthread.h"
#include "reverseproxy/daemon/admin/admin_svc.h"
#include "reverseproxy/daemon/admin/ops_cmds.h"

// Statuses of the cluster manager.
inline constexpr uint32_t VX_CLUSTER_NO_CONFIG_FILE = 0x38cfc193;
inline constexpr uint32_t VX_CLUSTER_BAD_CONFIG = 0x38ad50a6;       // NTXKQ0166E
inline constexpr uint32_t VX_CLUSTER_NO_CREDENTIALS = 0x389831af;   // NTXAD0431E
inline constexpr uint32_t VX_CLUSTER_NO_PASSWORD = 0x38983194;      // NTXAD0404E
inline constexpr uint32_t VX_CLUSTER_TASK_FAILED = 0x389831b1;
inline constexpr uint32_t VX_CLUSTER_NO_CONTEXT = 0x389831b3;
inline constexpr uint32_t VX_CLUSTER_LOCAL_TASK_FAILED = 0x389831b6;
inline constexpr uint32_t VX_CLUSTER_NOT_MASTER = 0x389831b7;        // NTXAD0439E
inline constexpr uint32_t VX_CLUSTER_RESTART_RUNNING = 0x389831b9;   // NTXAD0441E
inline constexpr uint32_t VX_CLUSTER_NOT_READY = 0x389831bf;         // NTXAD0447E
inline constexpr uint32_t VX_CLUSTER_NO_OWN_CREDS = 0x38ad50ca;

// The administration service's task entry as the cluster manager calls it.
using VxLocalTaskRunner =
    std::function<uint32_t(azn_creds_h_t creds, const char* locale, const char* command,
                           azn_attrlist_h_t input, azn_attrlist_h_t* output)>;

class VxClusterMgr : public ZThread {
  public:
    VxClusterMgr();
    ~VxClusterMgr() override;

    // Reads the cluster settings of the configuration file and the administrative
    // credentials; 0 also when the server is not in a cluster.
    uint32_t initialize(const char* configFile);
    // Starts a cluster restart on the master (ripple: one member at a time).
    uint32_t restart(bool ripple);
    bool isRestartInProgress();
    // A member reports back after its restart.
    uint32_t notify(const char* server);
    // The configuration version: the newest modification time of the configuration file and
    // of the junction database's ".xml" files.
    uint32_t getLastModified(uint32_t* version);
    // On a member: brings the configuration up to the master's version (0: ask the master)
    // and, when restart is set and it changed, restarts the server.
    uint32_t syncWithMaster(uint32_t masterVersion, bool restart);
    // Stops a running cluster restart and waits for its thread.
    uint32_t shutdown();

    bool isConfigured() const { return m_configured != 0; }
    bool isMaster() const { return m_isMaster != 0; }
    const char* getMasterName() const { return m_masterName != nullptr ? m_masterName : ""; }
    uint32_t getConfigVersion() const { return m_configVersion; }
    const std::string& getOwnName() const { return m_ownName; }

    // The cluster operations for the administration commands.
    VxAdminCluster adminCommands();
    // Where local command lines go (the administration service's task entry by default).
    void setLocalTaskRunner(VxLocalTaskRunner runner) { m_localTask = std::move(runner); }

  protected:
    // The cluster restart (master).
    void run() override;

  private:
    uint32_t loadAdminCredentials();
    uint32_t createAdminContext(kqadmin_context* ctx);
    uint32_t performServerTask(kqadmin_context ctx, const char* server, const char* command,
                               uint32_t* count, char*** lines);
    uint32_t getOwnCredentials(azn_creds_h_t* creds);
    uint32_t runLocalTask(azn_creds_h_t creds, const char* command);
    uint32_t setConfigVersion(uint32_t version);
    uint32_t admin_server_list(kqadmin_context ctx, std::vector<std::string>* list);
    // The restart thread's work, with the lock held; false when it ended because of stop.
    bool restartMembers();

    uint8_t m_ripple = 0;
    // Read by the administration commands' threads while shutdown clears it.
    std::atomic<uint8_t> m_ready{0};
    uint8_t m_configured = 0;
    uint8_t m_isMaster = 0;
    char* m_masterName = nullptr;
    uint16_t m_maxWaitTime = 30;
    uint32_t m_configVersion = 0;
    std::string m_ownName;
    std::string m_adminUser;
    std::string m_adminPassword;
    std::string m_adminDomain;
    uint8_t m_running = 0;
    uint8_t m_stop = 0;
    ZCondition m_lock;
    // Members asked to restart: false until they report back.
    std::unordered_map<std::string, bool> m_restarted;

    std::string m_configFile;
    std::string m_junctionDb;
    VxLocalTaskRunner m_localTask;
};
