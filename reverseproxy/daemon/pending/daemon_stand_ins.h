// Stand-ins on the administration frame for the server's own command lines, not built yet:
// both "server restart" forms and "server sync", as least commands over the daemon's cluster
// manager, and the hidden "cluster status" that the daemon's tests still ask (the restart
// state, as "cluster restart -status" reports it). "server restart" starts the successor
// process for real.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "reverseproxy/daemon/admin/ops_cmds.h"

class CommandHandler;

// "server restart": on a thread of its own, starts <install dir>/bin/vexgardd with -config and
// the configuration file, -restart and [vexgard-config] instance-name (and -foreground when
// foreground is set); the new process stops this one and takes over. It gets standard input,
// output and error and no other descriptor, default signal handling and an empty signal mask.
// Logs NTXAD0390I, or NTXAD0391W with the command line and the error when the program cannot
// be started.
void vx_admin_restart_daemon(const char* configFile, bool foreground);

// One server line; its text through *text, its status returned. "cluster status", "server
// restart" (answers
// NTXAD0390I and calls restartDaemon), "server restart <cluster> <version>" (NTXAD0429I, also
// as the code, when the cluster is not this member's master; NTXAD0430I when the version is
// its own; else a sync with that version and a restart; a version that is no number restarts
// without a sync), and "server sync <server>" (copying the master's configuration is not
// built: answers success). Other lines fail with NTXAD0321I's code.
uint32_t vx_admin_server_line(const VxAdminCluster& cluster, const std::string& line,
                              std::string* text);

// Registers the four lines over the cluster; each runs through vx_admin_server_line.
void vx_admin_add_server_parsers(CommandHandler* handler,
                                 std::shared_ptr<const VxAdminCluster> cluster);
