// vexgardd: the reverse-proxy daemon. Runs one instance from its configuration file:
//
//   vexgardd -config <instance file> [-foreground] [-restart <instance-name>]
//   vexgardd -help
//
// Without -foreground the daemon forks into the background once its request module is loaded,
// with standard output and error going to the server log; the command returns when the
// daemon has started (exit status 0) or its start-up failed (1, its error messages printed on
// the command's standard error as well). -foreground keeps the daemon
// in the command's process and its output on the terminal. -restart stops the daemon recorded
// in the instance's PID file with SIGTERM and takes over once it has let go of the file.
// Started by a service manager (NOTIFY_SOCKET set), the daemon reports its state to it. Exit
// status of a foreground daemon: 0 after a clean stop, 1 when the start-up fails. -help prints
// the usage on standard output (exit 0); an unknown option, or an option without its value,
// prints it on standard error (exit 2).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The PID file the instance file names, read without loading the whole configuration.
std::string pid_file_of(const char* config) {
    std::string path;
    FILE* f = fopen(config, "r");
    if (f == nullptr) {
        return path;
    }
    char line[4096];
    bool in_server = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        std::string text = line;
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos || text[start] == '#') {
            continue;
        }
        text = text.substr(start);
        if (text[0] == '[') {
            in_server = text == "[server]";
            continue;
        }
        size_t eq = text.find('=');
        if (in_server && eq != std::string::npos) {
            std::string key = text.substr(0, eq);
            key.erase(key.find_last_not_of(" \t") + 1);
            if (key == "unix-pid-file") {
                path = text.substr(text.find_first_not_of(" \t", eq + 1) == std::string::npos
                                       ? text.size()
                                       : text.find_first_not_of(" \t", eq + 1));
            }
        }
    }
    fclose(f);
    return path;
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
        } else if (strcmp(argv[i], "-help") == 0) {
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
    if (restart != nullptr) {
        std::string pid_file = pid_file_of(config);
        pid_t old = pid_file.empty() ? 0 : ks_pid_file_read(pid_file.c_str());
        // The old daemon lets go of its ports and PID file as it stops, once its requests in
        // progress have ended (at most ten seconds): wait up to twice that before binding.
        if (old > 0 && old != getpid() && kill(old, SIGTERM) == 0) {
            for (int i = 0; i < 200 && kill(old, 0) == 0; ++i) {
                usleep(100 * 1000);
            }
        }
    }
    uint32_t status = 0;
    int exit_status = 0;
    {
        uint32_t flags = foreground ? 0u : static_cast<uint32_t>(KSWKQ_DETACHED);
        if (getenv("NOTIFY_SOCKET") != nullptr) {
            flags |= KSWKQ_SERVICE;
        }
        KSWKQServer::startAsService("vexgardd", flags);
        VexgardMgr daemon(flags, config);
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
