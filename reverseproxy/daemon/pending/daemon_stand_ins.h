// Stand-ins for start-up and clean-up steps of subsystems not built yet: the administration
// service library (webadmin_svc_init, webadmin_svc_shutdown). Each does nothing and reports
// success; the real subsystem replaces them. The administration service's task entry (webadmin_svc_run_task) stands in with the
// cluster's command lines only, and serves them to other servers (VxAdminTaskServer); "server
// restart" starts the successor process for real.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"

namespace ksadmin {
class TaskListener;
}

// Starts serving the daemon's tasks (VxAdminTaskServer, for [aznapi-configuration]
// azn-server-name) when the daemon is in a cluster (webadmin_svc_set_cluster was called).
uint32_t webadmin_svc_init();
// Stops serving them; the cluster set is forgotten.
void webadmin_svc_shutdown();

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

// Whether the credential may administer this server: the permission "s" on the server's object
// root "/Vexgard/" followed by [server] server-name.
bool vx_admin_access_allowed(azn_creds_h_t creds);

// Runs one administration command line for the cluster; the output list (*output, new) gets
// "azn_admin_svc_results" (the text the command answers) and "vx-admin-errcode" ("0x%lx", 0
// on success). The lines: "cluster restart" [-ripple], "cluster status", "cluster notify
// <server>", "cluster last-modified", "server restart" (answers NTXAD0390I and calls
// restartDaemon), "server restart <cluster> <version>" (NTXAD0429I, also as the code, when the
// cluster is not this member's master; NTXAD0430I when the version is its own; else a sync
// with that version and a restart; a version that is no number restarts without a sync), and "server sync <server>" (copying the master's configuration is not built:
// answers success). Other lines fail with NTXAD0309E's code. The credential is not checked
// here (webadmin_svc_run_task checks it).
uint32_t vx_admin_run_task(const VxAdminCluster& cluster, azn_creds_h_t creds, const char* locale,
                           const char* command, azn_attrlist_h_t input, azn_attrlist_h_t* output);
// The same for the daemon's own cluster (webadmin_svc_set_cluster), once the credential has
// passed vx_admin_access_allowed (otherwise the answer is NTXWA1203E with the code 2); without
// a cluster, every line fails.
uint32_t webadmin_svc_run_task(azn_creds_h_t creds, const char* locale, const char* command,
                               azn_attrlist_h_t input, azn_attrlist_h_t* output);
void webadmin_svc_set_cluster(VxAdminCluster cluster);

// Serves the tasks that other servers run on this one: a listener of the policy
// administration API's server registry whose command lines go to a task runner with a
// credential of the sending administrator.
class VxAdminTaskServer {
  public:
    using Runner = std::function<uint32_t(azn_creds_h_t creds, const char* locale,
                                          const char* command, azn_attrlist_h_t input,
                                          azn_attrlist_h_t* output)>;
    VxAdminTaskServer();
    ~VxAdminTaskServer();
    // 0, or 0x38983135 (NTXAD0309E) with *error when the server cannot be registered.
    uint32_t start(const char* server, Runner runner, std::string* error);
    void stop();

  private:
    std::unique_ptr<ksadmin::TaskListener> m_listener;
};
