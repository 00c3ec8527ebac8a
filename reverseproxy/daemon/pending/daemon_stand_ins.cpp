/*
 * Answers the server administration lines and restarts the daemon by spawning a successor process.
 * Each syntax registered by vx_admin_add_server_parsers carries a factory that builds a
 * ServerLineCmd; its execute rebuilds the line from the matched tokens and passes it to
 * vx_admin_server_line, which yields a text and a code. Restart lines go through the cluster's
 * restartDaemon callback, while vx_admin_restart_daemon does the spawning on a detached thread.
 * The factories and commands share one const VxAdminCluster.
 */
#include "reverseproxy/daemon/pending/daemon_stand_ins.h"

#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/marshal.h"
#include "webruntime/webcore/rte_log.h"


namespace {

constexpr uint32_t kInvalidCommand = 0x38983141;       // NTXAD0321I
constexpr uint32_t kRestartSubmitted = 0x38983186;     // NTXAD0390I
constexpr uint32_t kNotInCluster = 0x389831AD;         // NTXAD0429I
constexpr uint32_t kAlreadyCurrent = 0x389831AE;       // NTXAD0430I
constexpr uint32_t kClusterRestarting = 0x389831BB;    // NTXAD0443I
constexpr uint32_t kClusterRestarted = 0x389831BC;     // NTXAD0444I
constexpr uint32_t kRestartNotStarted = 0x38983187;    // NTXAD0391W
constexpr uint32_t kNoThread = 0x38AD51C2;             // NTXIV0450E

extern "C" char** environ;

// A code without a built-in text gives an empty string, since a std::string must not be built from
// null.
std::string msg_text(uint32_t code) {
    const char* text = vrweb_builtin_msg_text(code);
    return text != nullptr ? text : "";
}

// Writes *rest only on a match: "server sync x" with the prefix "server sync " leaves "x".
bool starts_with(const std::string& text, const char* prefix, std::string* rest) {
    size_t n = strlen(prefix);
    if (text.compare(0, n, prefix) != 0) {
        return false;
    }
    *rest = text.substr(n);
    return true;
}

// Starts the successor and leaves it running; the text of the command line for messages.
void start_successor(const std::vector<std::string>& args, const std::string& line) {
    // The pointers borrow from args, which has to stay unchanged until posix_spawn returns; the
    // closing null marks the end of the list.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Only the standard descriptors go to the new process: an inherited listening socket or
    // PID file lock would keep the old daemon's resources alive past its end.
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    // 3 is the first descriptor after standard input, output and error.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    // The successor starts with no signal blocked and with default actions, whatever the daemon
    // had blocked or ignored. Both settings take effect only through the flags set below.
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawn returns the error number itself and does not report through errno, so rc is what
    // gets logged.
    if (rc != 0) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_WARNING, kRestartNotStarted, "%s%d",
                  line.c_str(), rc);
    }
}

}  // namespace

// Returns without waiting for the successor, so the caller learns of a failure only from the log.
void vx_admin_restart_daemon(const char* configFile, bool foreground) {
    const char* instance = vx_cfg.vexgard_config_instance_name;
    // The install directory has to end in a slash, as "bin/vexgardd" is joined straight on. Null
    // values become empty arguments, so that each option is still followed by a value.
    std::vector<std::string> args = {std::string(get_ksweb_install_dir()) + "bin/vexgardd",
                                     "-config", configFile != nullptr ? configFile : "",
                                     "-restart", instance != nullptr ? instance : ""};
    if (foreground) {
        args.emplace_back("-foreground");
    }
    std::string line;
    for (const std::string& a : args) {
        // Only values are quoted, as in -config "/x.conf", and an empty one shows as "". This text
        // serves the log alone; the spawn uses args.
        line += (line.empty() ? "" : " ") + (a[0] == '-' ? a : "\"" + a + "\"");
    }
    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_NOTICE, kRestartSubmitted, "");
    try {
        // The lambda copies args and line because the detached thread can outlive this call.
        std::thread([args, line] { start_successor(args, line); }).detach();
    } catch (const std::system_error& e) {
        // Reached when no thread could be started; nothing is spawned then, and the running daemon
        // carries on.
        vrw_svc_log(VRW_SVC_WKQ, __FILE__, __LINE__, "%d", WKQ_S_GENERAL, VRW_SVC_ERROR, kNoThread,
                    e.code().value());
    }
}

// Exact lines are tried before the prefixes. A refused line or a failed sync returns the code
// whose text is in *text; the other lines return 0, even when the text says the configuration is
// already current. The sync line leaves *text untouched.
uint32_t vx_admin_server_line(const VxAdminCluster& cluster, const std::string& line,
                              std::string* text) {
    std::string arg;
    uint32_t code = 0;
    if (line == "cluster status") {
        *text = msg_text(cluster.restartInProgress() ? kClusterRestarting : kClusterRestarted);
    } else if (line == "server restart") {
        *text = msg_text(kRestartSubmitted);
        if (cluster.restartDaemon) {
            cluster.restartDaemon();
        }
    } else if (starts_with(line, "server restart ", &arg)) {
        // The cluster form, from the master: "server restart <cluster> <version>".
        size_t blank = arg.find(' ');
        uint32_t version = 0;
        // For "c1 1700" the blank is at 2 and "1700" is parsed. Without a blank the && skips the
        // parsing, as blank + 1 would make no sense.
        bool parsed = blank != std::string::npos &&
                      vrw_util_unmarshal_ulong(arg.c_str() + blank + 1, &version) == 0;
        // Exactly two words are accepted: "c1" alone and "c1 17 x" are both invalid commands.
        if (blank == std::string::npos || arg.find(' ', blank + 1) != std::string::npos) {
            code = kInvalidCommand;
            *text = msg_text(code);
        } else if (arg.substr(0, blank) != cluster.masterName()) {
            // The name is checked before the version, so a line for another cluster can start
            // neither a sync nor a restart.
            code = kNotInCluster;
            *text = msg_text(code);
        } else if (parsed && version == cluster.configVersion()) {
            *text = msg_text(kAlreadyCurrent);
        } else if (parsed && (code = cluster.syncWithMaster(version, false)) != 0) {
            *text = msg_text(code);
        } else {
            // A version that does not parse restarts without a sync.
            *text = msg_text(kRestartSubmitted);
            // Code is 0 here. A failed sync was caught by the branch above, which stored its code,
            // so the daemon does not restart after it.
            if (cluster.restartDaemon) {
                cluster.restartDaemon();
            }
        }
    } else if (starts_with(line, "server sync ", &arg) && !arg.empty()) {
        // Copying the named server's configuration and junction database is the
        // administration subsystem's; nothing is copied here.
    } else {
        // "server sync " without a name ends up here too, because of the empty check above.
        code = kInvalidCommand;
        *text = msg_text(code);
    }
    return code;
}

namespace {

// One server line: the line rebuilt from the matched words, run by vx_admin_server_line over
// the cluster the registration saw.
class ServerLineCmd : public KSWServerCommand {
  public:
    ServerLineCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
                  std::shared_ptr<const VxAdminCluster> cluster)
        : KSWServerCommand(parser, std::move(args), std::move(opts)),
          m_cluster(std::move(cluster)) {}
    uint32_t execute(azn_creds_h_t, const char*, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        std::string line;
        // Joining the tokens with single blanks drops the spacing as typed, which the exact
        // comparisons in vx_admin_server_line depend on.
        for (const KSWToken& t : arguments) {
            line += (line.empty() ? "" : " ") + t.text();
        }
        std::string text;
        uint32_t code = vx_admin_server_line(*m_cluster, line, &text);
        // The text goes out on failure as well, next to the returned code.
        cmd_append_string(text.c_str(), out);
        return code;
    }

  private:
    std::shared_ptr<const VxAdminCluster> m_cluster;
};

// Gives each command its own share of the cluster, so a command that is still running keeps it
// alive even if the factory is gone.
class ServerLineCmdFactory : public CommandFactory {
  public:
    explicit ServerLineCmdFactory(std::shared_ptr<const VxAdminCluster> cluster)
        : m_cluster(std::move(cluster)) {}
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList args,
                                       KSWFoundOptionList opts) override {
        return std::make_unique<ServerLineCmd>(parser, std::move(args), std::move(opts),
                                               m_cluster);
    }

  private:
    std::shared_ptr<const VxAdminCluster> m_cluster;
};

}  // namespace

// Keep the syntaxes in step with vx_admin_server_line: a line added only here would parse and then
// be answered as an invalid command.
void vx_admin_add_server_parsers(CommandHandler* handler,
                                 std::shared_ptr<const VxAdminCluster> cluster) {
    static const struct {
        const char* syntax;
        bool hidden;
    } kLines[] = {
        {"server restart", false},
        {"server restart <cluster-name> <last-modified>", true},
        {"server sync <azn-server-name>", false},
        {"cluster status", true},
    };
    // Each parser owns a factory of its own; cluster is copied and not moved, since the next round
    // needs it again.
    for (const auto& l : kLines) {
        handler->addParser(std::make_unique<KSWStdCmdParser>(
            l.syntax, 0, 0, std::make_unique<ServerLineCmdFactory>(cluster), l.hidden));
    }
}
