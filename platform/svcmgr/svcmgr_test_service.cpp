// The services of the service layer's tests: svcmgr_test_service MODE [ARG]
//   ready         reports READY=1, at SIGTERM reports STOPPING=1 and ends with 0
//   child-ready   a child reports READY=1; the program ends with 0 at SIGTERM
//   leave-root-ready  (run as root) becomes nobody, then as ready
//   exit CODE     ends at once with CODE
//   crash COUNTER reports READY=1, appends a line to COUNTER and ends with 1 soon after
//   stubborn      reports READY=1 and ignores SIGTERM
//   never-ready   waits for SIGTERM without reporting
#include <grp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

void notify(const char* state) {
    const char* path = getenv("NOTIFY_SOCKET");
    if (path == nullptr) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sendto(fd, state, std::strlen(state), 0, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path)));
    close(fd);
}

int waitForTerm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    std::string_view mode = argv[1];
    if (mode == "ready") {
        notify("READY=1");
        waitForTerm();
        notify("STOPPING=1");
        usleep(100000);
        return 0;
    }
    if (mode == "child-ready") {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        pid_t child = fork();
        if (child == 0) {
            notify("STATUS=child\nREADY=1");
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        int sig = 0;
        sigwait(&set, &sig);
        return 0;
    }
    if (mode == "leave-root-ready") {
        // As a server that has bound its ports: the account nobody from here on.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            return 3;
        }
        notify("READY=1");
        waitForTerm();
        return 0;
    }
    if (mode == "exit" && argc == 3) {
        return std::atoi(argv[2]);
    }
    if (mode == "crash" && argc == 3) {
        notify("READY=1");
        if (FILE* f = std::fopen(argv[2], "a")) {
            std::fputs("run\n", f);
            std::fclose(f);
        }
        usleep(100000);
        return 1;
    }
    if (mode == "stubborn") {
        signal(SIGTERM, SIG_IGN);
        notify("READY=1");
        for (;;) {
            pause();
        }
    }
    if (mode == "never-ready") {
        waitForTerm();
        return 0;
    }
    return 2;
}
