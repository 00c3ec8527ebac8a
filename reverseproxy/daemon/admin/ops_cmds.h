// The operational commands of the administration frame: the cluster master's restart and the
// two lines its members send it ("cluster notify", "cluster last-modified"), "dynurl update",
// "cache flush all", the session commands ("terminate session", "terminate all_sessions",
// "refresh all_sessions") and "arm on" / "arm off". Each calls one service and turns its
// status into output text; all need "s" on the daemon's object root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

class CommandHandler;

// The cluster operations of the daemon's cluster manager (VxClusterMgr::adminCommands).
struct VxAdminCluster {
    std::function<uint32_t(bool ripple)> restart;
    std::function<bool()> restartInProgress;
    std::function<uint32_t(const char* server)> notify;
    std::function<uint32_t(uint32_t* version)> lastModified;
    std::function<uint32_t(uint32_t version, bool restart)> syncWithMaster;
    std::function<std::string()> masterName;
    std::function<uint32_t()> configVersion;
    // Whether [cluster] is-master is on; unset: taken as on (the cluster manager then refuses
    // a restart on a member).
    std::function<bool()> isMaster;
    // Starts the process that takes over from this daemon, for the restart lines the cluster
    // manager's own handler runs (vx_admin_run_task); unset: the daemon goes on.
    std::function<void()> restartDaemon;
};

// The daemon's own cluster, kept for the registrations of the next handler start; forgotten
// by vx_admin_forget_cluster.
void webadmin_svc_set_cluster(VxAdminCluster cluster);
void vx_admin_forget_cluster();

// Registration routines of the handler, in the frame's order: "dynurl update"; "cache flush
// all"; "terminate session" (hidden) and "terminate all_sessions"; "refresh all_sessions",
// "arm on" and "arm off"; the cluster commands (restart, then the hidden notify and
// last-modified) only on the cluster master. Each returns 0.
uint32_t registerDynurlCmd(CommandHandler* handler);
uint32_t registerCacheFlushCmd(CommandHandler* handler);
uint32_t registerTerminateCmds(CommandHandler* handler);
uint32_t registerRefreshArmCmds(CommandHandler* handler);
uint32_t registerClusterCmds(CommandHandler* handler);

// The three cluster parsers over that cluster; accessCheck 0 runs them without the frame's
// access check (lines the daemon runs for itself).
void vx_admin_add_cluster_parsers(CommandHandler* handler,
                                  std::shared_ptr<const VxAdminCluster> cluster, int accessCheck);

// The cluster webadmin_svc_set_cluster kept, or null.
std::shared_ptr<const VxAdminCluster> vx_admin_cluster();
