// vexgardd: the reverse-proxy daemon. Runs one instance from its configuration file:
//
//   vexgardd -config <instance file> [-foreground] [-restart <instance-name>]
//   vexgardd -help
//
// Without -foreground the daemon forks into the background once its request module is loaded,
// with standard output and error going to the server log; the command returns when the
// daemon has started (exit status 0) or its start-up failed (1, its error messages printed on
// the command's standard error as well). -foreground keeps the daemon
// in the command's process and its output on the terminal. -restart stops the daemon that holds
// the instance's PID file with SIGTERM and takes over once it has let go of the file; when the
// name is not the instance file's, or no daemon holds the file, it stops nothing, says so and
// exits 1.
// Started by a service manager (NOTIFY_SOCKET set), the daemon reports its state to it. Exit
// status of a foreground daemon: 0 after a clean stop, 1 when the start-up fails. -help (or
// --help) prints the usage on standard output (exit 0); an unknown option, or an option without its value,
// prints it on standard error (exit 2).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksutil/pid_file.h"
#include "reverseproxy/daemon/server/ks_wkq_server.h"
#include "reverseproxy/daemon/server/vexgard_mgr.h"
#include "reverseproxy/daemon/init/config_items.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

constexpr char kUsage[] =
    "usage: vexgardd -config <instance file> [-foreground] [-restart <instance-name>]\n"
    "       vexgardd -help\n"
    "  -config <file>          the instance's configuration file\n"
    "  -foreground             stay in this process, output on the terminal\n"
    "  -restart <instance>     stop the instance's running daemon and take over from it\n"
    "  -help                   print this text\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

// -restart: stops the daemon that holds the instance's PID file (SIGTERM) and waits for it to
// end, at most twenty seconds: it lets go of its ports and the file once its requests in
// progress have ended (at most ten). False, with its message, when nothing was stopped: the
// name is not the file's instance, or no daemon holds the PID file (a file left by a crash
// names a process that ended, whose number another process may hold by now).
bool stop_running_daemon(const char* config, const char* instance) {
    char* name = config_get_instance_name(config);
    std::string own = name != nullptr ? name : "";
    free(name);
    if (own != instance) {
        fprintf(stderr,
                "vexgardd: %s is the instance file of '%s', not '%s': nothing was stopped\n",
                config, own.c_str(), instance);
        return false;
    }
    char* path = config_get_pid_file(config);
    std::string pid_file = path != nullptr ? path : "";
    free(path);
    pid_t holder = 0;
    int pidfd = ks_pid_file_signal(pid_file.c_str(), SIGTERM, &holder);
    if (pidfd < 0) {
        if (holder != 0) {
            fprintf(stderr, "vexgardd: the process holding %s (PID %d) could not be stopped: %s\n",
                    pid_file.c_str(), static_cast<int>(holder), strerror(errno));
        } else {
            fprintf(stderr,
                    "vexgardd: no daemon of instance '%s' runs (none holds %s): nothing was "
                    "stopped\n",
                    instance, pid_file.c_str());
        }
        return false;
    }
    pollfd ended{pidfd, POLLIN, 0};
    while (poll(&ended, 1, 20 * 1000) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return true;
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
    // The start-up changes into the document root: keep the file's absolute path.
    char* absolute = realpath(config, nullptr);
    if (absolute == nullptr) {
        fprintf(stderr, "vexgardd: cannot open the configuration file %s: %s\n", config,
                strerror(errno));
        return 1;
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
        if (restart != nullptr && !stop_running_daemon(config, restart)) {
            return 1;
        }
        daemon.init(argc, argv, &status);
        if (status == 0) {
            daemon.run(&status);
        } else {
            exit_status = 1;
        }
        uint32_t cleanup_status = 0;
        daemon.cleanup(&cleanup_status);
        if (exit_status == 0 && cleanup_status != 0) {
            exit_status = 1;
        }
    }
    return exit_status;
}
