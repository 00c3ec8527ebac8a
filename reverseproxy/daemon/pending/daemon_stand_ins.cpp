#include "reverseproxy/daemon/pending/daemon_stand_ins.h"

#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "webruntime/ksadminapi/server_task.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "webruntime/webcore/marshal.h"
#include "webruntime/webcore/rte_log.h"


namespace {

constexpr uint32_t kAdminNotInitialised = 0x38983135;  // NTXAD0309E
constexpr uint32_t kInvalidCommand = 0x38983141;       // NTXAD0321I
constexpr uint32_t kRestartSubmitted = 0x38983186;     // NTXAD0390I
constexpr uint32_t kClusterRestartSubmitted = 0x389831AC;  // NTXAD0428I
constexpr uint32_t kNotInCluster = 0x389831AD;         // NTXAD0429I
constexpr uint32_t kAlreadyCurrent = 0x389831AE;       // NTXAD0430I
constexpr uint32_t kClusterRestarting = 0x389831BB;    // NTXAD0443I
constexpr uint32_t kClusterRestarted = 0x389831BC;     // NTXAD0444I
constexpr uint32_t kRestartNotStarted = 0x38983187;    // NTXAD0391W
constexpr uint32_t kNoThread = 0x38AD51C2;             // NTXIV0450E
constexpr uint32_t kPermissionDenied = 0x38CF04B3;     // NTXWA1203E
constexpr uint32_t kDeniedStatus = 2;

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
VxAdminTaskServer g_task_server;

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

bool vx_admin_access_allowed(azn_creds_h_t creds) {
    if (creds == 0) {
        return false;
    }
    const char* server = vx_cfg.server_server_name;
    std::string object = std::string("/Vexgard/") + (server != nullptr ? server : "");
    int32_t permission = AZN_C_NOT_PERMITTED;
    azn_status_t st = azn_decision_access_allowed(creds, object.c_str(), "s", &permission);
    return st == 0 && permission == AZN_C_PERMITTED;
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

uint32_t webadmin_svc_run_task(azn_creds_h_t creds, const char* locale, const char* command,
                               azn_attrlist_h_t input, azn_attrlist_h_t* output) {
    VxAdminCluster cluster;
    {
        std::lock_guard<std::mutex> g(g_admin_lock);
        if (!g_cluster_set) {
            *output = 0;
            return kAdminNotInitialised;
        }
        cluster = g_cluster;
    }
    if (!vx_admin_access_allowed(creds)) {
        azn_attrlist_create(output);
        std::string denied = msg_text(kPermissionDenied) + "\n";
        azn_attrlist_add_entry(*output, "azn_admin_svc_results", denied.c_str());
        char errcode[32];
        snprintf(errcode, sizeof errcode, "0x%lx", static_cast<unsigned long>(kDeniedStatus));
        azn_attrlist_add_entry(*output, "vx-admin-errcode", errcode);
        return 0;
    }
    return vx_admin_run_task(cluster, creds, locale, command, input, output);
}

void webadmin_svc_set_cluster(VxAdminCluster cluster) {
    std::lock_guard<std::mutex> g(g_admin_lock);
    g_cluster = std::move(cluster);
    g_cluster_set = true;
}

uint32_t webadmin_svc_init() {
    {
        std::lock_guard<std::mutex> g(g_admin_lock);
        if (!g_cluster_set) {
            return 0;
        }
    }
    const char* server = vx_cfg.aznapi_configuration_azn_server_name;
    std::string error;
    uint32_t status = g_task_server.start(server != nullptr ? server : "", webadmin_svc_run_task,
                                          &error);
    if (status != 0) {
        fprintf(stderr, "%s: %s\n", msg_text(status).c_str(), error.c_str());
    }
    return status;
}

void webadmin_svc_shutdown() {
    g_task_server.stop();
    std::lock_guard<std::mutex> g(g_admin_lock);
    g_cluster = VxAdminCluster();
    g_cluster_set = false;
}

VxAdminTaskServer::VxAdminTaskServer() = default;

VxAdminTaskServer::~VxAdminTaskServer() { stop(); }

uint32_t VxAdminTaskServer::start(const char* server, Runner runner, std::string* error) {
    stop();
    auto handler = [runner](const std::string& user, const std::string& command) {
        ksadmin::TaskResult result;
        azn_creds_h_t creds = 0;
        azn_authdefault2_t record{};
        record.user = user.c_str();
        azn_buffer_desc info{sizeof record, &record};
        azn_attrlist_h_t input = 0;
        azn_attrlist_h_t output = 0;
        azn_attrlist_create(&input);
        uint32_t st = azn_id_get_creds2(nullptr, nullptr, &info, &creds);
        if (st == 0) {
            st = runner(creds, "C", command.c_str(), input, &output);
        }
        std::string text;
        unsigned long code = st;
        azn_string_t value = nullptr;
        if (output != 0 &&
            azn_attrlist_get_entry_string_value(output, "vx-admin-errcode", 0, &value) == 0 &&
            value != nullptr && st == 0) {
            code = strtoul(value, nullptr, 16);
        }
        azn_release_string(&value);
        if (output != 0 &&
            azn_attrlist_get_entry_string_value(output, "azn_admin_svc_results", 0, &value) == 0 &&
            value != nullptr) {
            text = value;
        }
        azn_release_string(&value);
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            result.lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        result.ok = code == 0;
        result.code = static_cast<uint32_t>(code);
        if (!result.ok) {
            result.message = msg_text(result.code);
        }
        azn_attrlist_delete(&input);
        azn_attrlist_delete(&output);
        azn_creds_delete(&creds);
        return result;
    };
    m_listener = ksadmin::TaskListener::start(server != nullptr ? server : "", handler, error);
    return m_listener != nullptr ? 0 : kAdminNotInitialised;
}

void VxAdminTaskServer::stop() {
    if (m_listener != nullptr) {
        m_listener->stop();
        m_listener.reset();
    }
}
