// The server's own restart and synchronisation commands.
//
// "server restart" starts a successor process for the same instance, which takes over from
// the running daemon. A cluster member also takes "server restart <cluster> <version>" from
// its master: it restarts only when the version differs from its own, after copying the
// master's configuration.
//
// "server sync <server>" copies the junction database and the configuration archive of
// another server of the same registry: it exports both on that server, fetches the files with
// "file cat ... -encode" (a few segments at a time), imports them here with "jdb import" and
// "cfgdb import", and removes the transfer files on both sides whatever happened. One
// synchronisation runs at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/admin/ops_cmds.h"

class CommandHandler;

// What the daemon hands the server commands before the handler starts: how to start its
// successor (unset: "server restart" answers but nothing restarts) and whether the user
// registry is reached through the registry adapter (the sync password is then [kobr-registry]
// bind-pwd, else [ldap] bind-pwd).
struct VxAdminServer {
    std::function<void()> restartDaemon;
    bool registryAdapter = false;
};
void webadmin_svc_set_server(VxAdminServer server);

// On a thread of its own, starts <install dir>/bin/vexgardd with -config and the
// configuration file, -restart and [vexgard-config] instance-name (and -foreground when
// foreground is set); the new process stops this one and takes over. It gets standard input,
// output and error and no other descriptor, default signal handling, an empty signal mask and
// this process's environment with the entry ("NAME=value") in place of one of its name.
// Logs NTXAD0391W with the command line and the error when the program cannot be started,
// and NTXAD0932E with its exit status when it ends failing, this daemon still serving.
void vx_admin_restart_daemon(const char* configFile, bool foreground, const std::string& entry);

// Registers "server restart", its cluster form (only on a member that is not its cluster's
// master) and "server sync"; 0. The sync's settings and password are read here, once: no
// password entry is a notice (NTXAD0404E), one that cannot be read an error.
uint32_t registerServerCmds(CommandHandler* handler);

// The two restart lines over the cluster with that restart, without the sync; accessCheck 0
// runs them without the frame's access check.
void vx_admin_add_restart_parsers(CommandHandler* handler,
                                  std::shared_ptr<const VxAdminCluster> cluster,
                                  std::function<void()> restart, int accessCheck);

// Runs one cluster or restart line over that cluster without the access check (the lines a
// cluster member and its master send each other, and those it runs for itself): the output
// list (*output, new) gets "azn_admin_svc_results" and "vx-admin-errcode" ("0x%lx" of the
// command's status). The restart is the cluster's restartDaemon. Always 0.
uint32_t vx_admin_run_task(const VxAdminCluster& cluster, azn_creds_h_t creds, const char* locale,
                           const char* command, azn_attrlist_h_t input, azn_attrlist_h_t* output);

// One answer of a remote "file cat <name> <offset>:d:: -encode": true with the decoded bytes
// (empty at the end of the file, *end set) or false for an answer the fetch cannot use: not
// exactly one line, a line that is neither "d::<base64>" nor the end-of-file text, or text
// that is no base64.
bool server_sync_segment(const std::vector<std::string>& lines, std::string* bytes, bool* end);

// How a fetch in segments ended: the whole file stored, an answer the fetch cannot use (its
// lines kept), answers that contradict each other (data after the end, a segment longer than
// the first), or a store that failed (its errno).
struct SyncFetchResult {
    enum Kind { kDone, kBadAnswer, kInconsistent, kStoreFailed } kind = kDone;
    std::vector<std::string> lines;
    int error = 0;
};

// Copies a remote file segment by segment with up to `workers` requests at a time: ask(offset,
// lines) gets the other server's answer for the segment at that byte offset, store(offset,
// bytes) writes a segment's bytes there (false with errno set when it cannot). Both are called
// from several threads at once. The first answer gives the segment length; a shorter segment,
// or the end-of-file answer, ends the file, and every segment before it is stored when the
// fetch is done.
SyncFetchResult server_sync_fetch(
    const std::function<void(long long, std::vector<std::string>*)>& ask,
    const std::function<bool(long long, const std::string&)>& store, unsigned workers);
