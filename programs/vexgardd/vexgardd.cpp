// vexgardd: the reverse-proxy daemon. Runs one instance from its configuration file:
//
//   vexgardd -config <instance file> [-foreground] [-restart <instance-name>]
//   vexgardd -help
//
// Without -foreground the daemon forks into the background once its request module is loaded,
// with standard output and error going to the server log; the command returns when the
// daemon has started (exit status 0) or its start-up failed (the daemon's status, its error
// messages printed on the command's standard error as well). -foreground keeps the daemon in
// the command's process and its output on the terminal. -restart takes over from the daemon
// that holds the instance's PID file: the new daemon reads and checks its whole file, binds
// the ports that the running one does not hold and sets up everything else while that one
// still serves; only then is the running daemon told to stop (SIGTERM), and once it has let go
// of its ports and the PID file the new one binds them and serves. A start that fails before
// leaves the running daemon serving and says so. When the name is not the instance file's, or
// no daemon holds the file, it stops nothing, says so and exits 2.
// Started by a service manager (NOTIFY_SOCKET set), the daemon reports its state to it.
// Exit status: 0 after a clean stop (in the background: the daemon has started); 1 when the
// instance file is refused (a value, an entry or a stanza that its checks refuse, named with
// the file and the line: a restart cannot mend it); 2 for a usage error; 3 when the start or
// the stop fails otherwise (a port another process holds, a key, file or back end that cannot
// be used: a later start may succeed). -help (or --help) prints the usage on standard output
// (exit 0); an unknown option, or an option without its value, prints it on standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksutil/pid_file.h"
#include "reverseproxy/daemon/http/server/port_holder.h"
#include "reverseproxy/daemon/server/ks_wkq_server.h"
#include "reverseproxy/daemon/server/vexgard_mgr.h"
#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "serviceability/svc/ks_svc.h"

namespace {

constexpr char kUsage[] =
    "usage: vexgardd -config <instance file> [-foreground] [-restart <instance-name>]\n"
    "       vexgardd -help\n"
    "  -config <file>          the instance's configuration file\n"
    "  -foreground             stay in this process, output on the terminal\n"
    "  -restart <instance>     take over from the instance's running daemon, which serves\n"
    "                          until this one's start has checked its file and set up\n"
    "  -help                   print this text\n"
    "exit status: 0 stopped cleanly (in the background: started), 1 the instance file is\n"
    "refused, 2 a usage error, 3 the start or the stop failed otherwise (a port another\n"
    "process holds, a key, file or back end that cannot be used)\n";

int usage() {
    fputs(kUsage, stderr);
    return KSWKQ_EXIT_USAGE;
}

// -restart: the daemon that holds the instance's PID file, pinned (a pidfd, so that the stop
// the take-over sends reaches that process and no other); -1 with its message when there is
// none to take over from: the name is not the file's instance, or no daemon holds the PID file
// (a file left by a crash names a process that ended, whose number another process may hold
// by now).
int running_daemon(const char* config, const char* instance, pid_t* holder) {
    char* name = config_get_instance_name(config);
    std::string own = name != nullptr ? name : "";
    free(name);
    if (own != instance) {
        fprintf(stderr,
                "vexgardd: %s is the instance file of '%s', not '%s': nothing was stopped\n",
                config, own.c_str(), instance);
        return -1;
    }
    char* path = config_get_pid_file(config);
    std::string pid_file = path != nullptr ? path : "";
    free(path);
    int pidfd = ks_pid_file_pin(pid_file.c_str(), holder);
    if (pidfd < 0) {
        if (*holder != 0) {
            fprintf(stderr, "vexgardd: the process holding %s (PID %d) cannot be taken over from: %s\n",
                    pid_file.c_str(), static_cast<int>(*holder), strerror(errno));
        } else {
            fprintf(stderr,
                    "vexgardd: no daemon of instance '%s' runs (none holds %s): nothing was "
                    "stopped\n",
                    instance, pid_file.c_str());
        }
    }
    return pidfd;
}

}  // namespace

int main(int argc, char** argv) {
    const char* config = nullptr;
    const char* restart = nullptr;
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-config") == 0 && i + 1 < argc) {
            config = argv[++i];
        } else if (strcmp(argv[i], "-restart") == 0 && i + 1 < argc) {
            restart = argv[++i];
        } else if (strcmp(argv[i], "-foreground") == 0) {
            foreground = true;
        } else if (strcmp(argv[i], "-help") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else {
            return usage();
        }
    }
    if (config == nullptr) {
        return usage();
    }
    // A failure of the start that is not the file's (a fatal message outside the checks of
    // the file, which set 1 again) ends the process with 3.
    ks_svc_set_exit_status(KSWKQ_EXIT_FAILED);
    // What a daemon tells the successor it starts is for that successor alone.
    const char* told = getenv(VX_LISTENING_VARIABLE);
    std::string listening = told != nullptr ? told : "";
    unsetenv(VX_LISTENING_VARIABLE);
    // The start-up changes into the document root: keep the file's absolute path.
    char* absolute = realpath(config, nullptr);
    if (absolute == nullptr) {
        fprintf(stderr, "vexgardd: cannot open the configuration file %s: %s\n", config,
                strerror(errno));
        return KSWKQ_EXIT_REFUSED;
    }
    std::string config_path = absolute;
    free(absolute);
    config = config_path.c_str();
    uint32_t status = 0;
    int exit_status = 0;
    {
        uint32_t flags = foreground ? 0u : static_cast<uint32_t>(KSWKQ_DETACHED);
        if (getenv("NOTIFY_SOCKET") != nullptr) {
            flags |= KSWKQ_SERVICE;
        }
        KSWKQServer::startAsService("vexgardd", flags);
        VexgardMgr daemon(flags, config);
        if (restart != nullptr) {
            pid_t holder = 0;
            int pidfd = running_daemon(config, restart, &holder);
            if (pidfd < 0) {
                return KSWKQ_EXIT_USAGE;
            }
            daemon.takeOverFrom(holder, pidfd, listening.c_str());
        }
        daemon.init(argc, argv, &status);
        if (status == 0) {
            daemon.run(&status);
        } else {
            // 1 when a check of the file refused it (ks_svc_set_exit_status), 3 otherwise.
            exit_status = ks_svc_exit_status();
        }
        uint32_t cleanup_status = 0;
        daemon.cleanup(&cleanup_status);
        if (exit_status == 0 && cleanup_status != 0) {
            exit_status = KSWKQ_EXIT_FAILED;
        }
    }
    return exit_status;
}
