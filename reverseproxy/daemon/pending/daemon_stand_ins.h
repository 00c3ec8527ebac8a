// Stand-ins on the administration frame for commands of subsystems not built yet: the
// cluster's command lines ("cluster restart" [-ripple], "cluster status", "cluster notify",
// "cluster last-modified", both "server restart" forms, "server sync") as least commands
// over the daemon's cluster manager. "server restart" starts the successor process for real.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

class CommandHandler;

// The cluster operations that the cluster command lines call: the daemon's cluster manager
// (VxClusterMgr::adminCommands).
struct VxAdminCluster {
    std::function<uint32_t(bool ripple)> restart;
    std::function<bool()> restartInProgress;
    std::function<uint32_t(const char* server)> notify;
    std::function<uint32_t(uint32_t* version)> lastModified;
    std::function<uint32_t(uint32_t version, bool restart)> syncWithMaster;
    std::function<std::string()> masterName;
    std::function<uint32_t()> configVersion;
    // Starts the process that takes over from this daemon; unset: the daemon goes on.
    std::function<void()> restartDaemon;
};

// "server restart": on a thread of its own, starts <install dir>/bin/vexgardd with -config and
// the configuration file, -restart and [vexgard-config] instance-name (and -foreground when
// foreground is set); the new process stops this one and takes over. It gets standard input,
// output and error and no other descriptor, default signal handling and an empty signal mask.
// Logs NTXAD0390I, or NTXAD0391W with the command line and the error when the program cannot
// be started.
void vx_admin_restart_daemon(const char* configFile, bool foreground);

// Runs one administration command line for the cluster; the output list (*output, new) gets
// "azn_admin_svc_results" (the text the command answers) and "vx-admin-errcode" ("0x%lx", 0
// on success). The lines: "cluster restart" [-ripple], "cluster status", "cluster notify
// <server>", "cluster last-modified", "server restart" (answers NTXAD0390I and calls
// restartDaemon), "server restart <cluster> <version>" (NTXAD0429I, also as the code, when the
// cluster is not this member's master; NTXAD0430I when the version is its own; else a sync
// with that version and a restart; a version that is no number restarts without a sync), and
// "server sync <server>" (copying the master's configuration is not built: answers success).
// Other lines fail with NTXAD0321I's code. The credential is not checked
// here (the frame's access check does).
uint32_t vx_admin_run_task(const VxAdminCluster& cluster, azn_creds_h_t creds, const char* locale,
                           const char* command, azn_attrlist_h_t input, azn_attrlist_h_t* output);
// The daemon's own cluster (VxClusterMgr::adminCommands); forgotten by
// vx_admin_forget_cluster.
void webadmin_svc_set_cluster(VxAdminCluster cluster);
void vx_admin_forget_cluster();

// Registers the cluster's command lines with the handler when the daemon is in a cluster
// (webadmin_svc_set_cluster was called), else none; 0. Each runs its line through
// vx_admin_run_task; its text becomes the command's output and its code the status.
uint32_t vx_admin_register_cluster_cmds(CommandHandler* handler);

