#include "reverseproxy/daemon/pending/daemon_stand_ins.h"

#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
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
constexpr uint32_t kClusterRestartSubmitted = 0x389831AC;  // NTXAD0428I
constexpr uint32_t kNotInCluster = 0x389831AD;         // NTXAD0429I
constexpr uint32_t kAlreadyCurrent = 0x389831AE;       // NTXAD0430I
constexpr uint32_t kClusterRestarting = 0x389831BB;    // NTXAD0443I
constexpr uint32_t kClusterRestarted = 0x389831BC;     // NTXAD0444I
constexpr uint32_t kRestartNotStarted = 0x38983187;    // NTXAD0391W
constexpr uint32_t kNoThread = 0x38AD51C2;             // NTXIV0450E

extern "C" char** environ;

std::string msg_text(uint32_t code) {
    const char* text = vrweb_builtin_msg_text(code);
    return text != nullptr ? text : "";
}

bool starts_with(const std::string& text, const char* prefix, std::string* rest) {
    size_t n = strlen(prefix);
    if (text.compare(0, n, prefix) != 0) {
        return false;
    }
    *rest = text.substr(n);
    return true;
}

std::mutex g_admin_lock;
VxAdminCluster g_cluster;
bool g_cluster_set = false;

// Starts the successor and leaves it running; the text of the command line for messages.
void start_successor(const std::vector<std::string>& args, const std::string& line) {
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
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
        VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_WARNING, kRestartNotStarted, "%s%d",
                  line.c_str(), rc);
    }
}

}  // namespace

void vx_admin_restart_daemon(const char* configFile, bool foreground) {
    const char* instance = vx_cfg.vexgard_config_instance_name;
    std::vector<std::string> args = {std::string(get_ksweb_install_dir()) + "bin/vexgardd",
                                     "-config", configFile != nullptr ? configFile : "",
                                     "-restart", instance != nullptr ? instance : ""};
    if (foreground) {
        args.emplace_back("-foreground");
    }
    std::string line;
    for (const std::string& a : args) {
        line += (line.empty() ? "" : " ") + (a[0] == '-' ? a : "\"" + a + "\"");
    }
    VRWEB_LOG(adm_svc_handle, WAD_S_GENERAL, VRW_SVC_NOTICE, kRestartSubmitted, "");
    try {
        std::thread([args, line] { start_successor(args, line); }).detach();
    } catch (const std::system_error& e) {
        vrw_svc_log(VRW_SVC_WKQ, __FILE__, __LINE__, "%d", WKQ_S_GENERAL, VRW_SVC_ERROR, kNoThread,
                    e.code().value());
    }
}

uint32_t vx_admin_run_task(const VxAdminCluster& cluster, azn_creds_h_t, const char*,
                           const char* command, azn_attrlist_h_t, azn_attrlist_h_t* output) {
    std::string line = command != nullptr ? command : "";
    std::string arg;
    std::string text;
    uint32_t code = 0;
    if (line == "cluster restart" || line == "cluster restart -ripple") {
        code = cluster.restart(line.size() > strlen("cluster restart"));
        text = msg_text(code == 0 ? kClusterRestartSubmitted : code);
    } else if (line == "cluster status") {
        text = msg_text(cluster.restartInProgress() ? kClusterRestarting : kClusterRestarted);
    } else if (starts_with(line, "cluster notify ", &arg)) {
        code = cluster.notify(arg.c_str());
    } else if (line == "cluster last-modified") {
        uint32_t version = 0;
        code = cluster.lastModified(&version);
        char buffer[32];
        snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(version));
        text = code == 0 ? buffer : msg_text(code);
    } else if (line == "server restart") {
        text = msg_text(kRestartSubmitted);
        if (cluster.restartDaemon) {
            cluster.restartDaemon();
        }
    } else if (starts_with(line, "server restart ", &arg)) {
        // The cluster form, from the master: "server restart <cluster> <version>".
        size_t blank = arg.find(' ');
        uint32_t version = 0;
        bool parsed = blank != std::string::npos &&
                      vrw_util_unmarshal_ulong(arg.c_str() + blank + 1, &version) == 0;
        if (blank == std::string::npos || arg.find(' ', blank + 1) != std::string::npos) {
            code = kInvalidCommand;
            text = msg_text(code);
        } else if (arg.substr(0, blank) != cluster.masterName()) {
            code = kNotInCluster;
            text = msg_text(code);
        } else if (parsed && version == cluster.configVersion()) {
            text = msg_text(kAlreadyCurrent);
        } else if (parsed && (code = cluster.syncWithMaster(version, false)) != 0) {
            text = msg_text(code);
        } else {
            // A version that does not parse restarts without a sync.
            text = msg_text(kRestartSubmitted);
            if (cluster.restartDaemon) {
                cluster.restartDaemon();
            }
        }
    } else if (starts_with(line, "server sync ", &arg) && !arg.empty()) {
        // Copying the named server's configuration and junction database is the
        // administration subsystem's; nothing is copied here.
    } else {
        code = kInvalidCommand;
        text = msg_text(code);
    }
    char errcode[32];
    snprintf(errcode, sizeof errcode, "0x%lx", static_cast<unsigned long>(code));
    azn_attrlist_create(output);
    azn_attrlist_add_entry(*output, "azn_admin_svc_results", text.c_str());
    azn_attrlist_add_entry(*output, "vx-admin-errcode", errcode);
    return 0;
}

void webadmin_svc_set_cluster(VxAdminCluster cluster) {
    std::lock_guard<std::mutex> g(g_admin_lock);
    g_cluster = std::move(cluster);
    g_cluster_set = true;
}

void vx_admin_forget_cluster() {
    std::lock_guard<std::mutex> g(g_admin_lock);
    g_cluster = VxAdminCluster();
    g_cluster_set = false;
}

namespace {

// One cluster command line: the line rebuilt from the matched words (and -ripple / -status of
// "cluster restart"), run by vx_admin_run_task over the cluster the registration saw.
class ClusterLineCmd : public KSWServerCommand {
  public:
    ClusterLineCmd(const KSWCommandParser* parser, KSWTokenList args, KSWFoundOptionList opts,
                   std::shared_ptr<const VxAdminCluster> cluster)
        : KSWServerCommand(parser, std::move(args), std::move(opts)),
          m_cluster(std::move(cluster)) {}
    uint32_t execute(azn_creds_h_t creds, const char* locale, azn_attrlist_h_t input,
                     expbuf* out, azn_attrlist_h_t) override {
        std::string line;
        for (const KSWToken& t : arguments) {
            line += (line.empty() ? "" : " ") + t.text();
        }
        if (line == "cluster restart") {
            if (opt_find_option(options, "-status", nullptr)) {
                line = "cluster status";
            } else if (opt_find_option(options, "-ripple", nullptr)) {
                line += " -ripple";
            }
        }
        azn_attrlist_h_t answer = 0;
        vx_admin_run_task(*m_cluster, creds, locale, line.c_str(), input, &answer);
        azn_string_t value = nullptr;
        uint32_t code = 0;
        if (azn_attrlist_get_entry_string_value(answer, "vx-admin-errcode", 0, &value) == 0 &&
            value != nullptr) {
            code = static_cast<uint32_t>(strtoul(value, nullptr, 16));
        }
        azn_release_string(&value);
        if (azn_attrlist_get_entry_string_value(answer, azn_admin_svc_results, 0, &value) == 0 &&
            value != nullptr) {
            cmd_append_string(value, out);
        }
        azn_release_string(&value);
        azn_attrlist_delete(&answer);
        return code;
    }

  private:
    std::shared_ptr<const VxAdminCluster> m_cluster;
};

class ClusterLineCmdFactory : public CommandFactory {
  public:
    explicit ClusterLineCmdFactory(std::shared_ptr<const VxAdminCluster> cluster)
        : m_cluster(std::move(cluster)) {}
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList args,
                                       KSWFoundOptionList opts) override {
        return std::make_unique<ClusterLineCmd>(parser, std::move(args), std::move(opts),
                                                m_cluster);
    }

  private:
    std::shared_ptr<const VxAdminCluster> m_cluster;
};

}  // namespace

uint32_t vx_admin_register_cluster_cmds(CommandHandler* handler) {
    std::shared_ptr<const VxAdminCluster> cluster;
    {
        std::lock_guard<std::mutex> g(g_admin_lock);
        if (!g_cluster_set) {
            return 0;
        }
        cluster = std::make_shared<const VxAdminCluster>(g_cluster);
    }
    // Syntax and whether it is hidden, in the order of the full command set.
    static const struct {
        const char* syntax;
        bool hidden;
    } kLines[] = {
        {"server restart", false},
        {"server restart <cluster-name> <last-modified>", true},
        {"server sync <azn-server-name>", false},
        {"cluster restart [-ripple] [-status]", false},
        {"cluster status", true},
        {"cluster notify <server>", true},
        {"cluster last-modified", true},
    };
    for (const auto& l : kLines) {
        handler->addParser(std::make_unique<KSWStdCmdParser>(
            l.syntax, 0, 0, std::make_unique<ClusterLineCmdFactory>(cluster), l.hidden));
    }
    return 0;
}
