#include "reverseproxy/daemon/server/ks_wkq_server.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "reverseproxy/utils/installdir/vrweb_msg.h"
#include "platform/ksutil/pid_file.h"
#include "platform/ksutil/uuid.h"
#include "serviceability/svc/ks_svc.h"
#include "webruntime/webcore/rte_log.h"

namespace {

KSWKQServer* g_active = nullptr;
int g_pid_wait_seconds = 8;

#define KQ_LOG(attr, id, types, ...) \
    vrw_svc_log(VRW_SVC_WKQ, __FILE__, __LINE__, (types), WKQ_S_GENERAL, (attr), (id), ##__VA_ARGS__)
#define WA_LOG(attr, id, types, ...) \
    vrw_svc_log(VRW_SVC_WWA, __FILE__, __LINE__, (types), WWA_S_SERVER, (attr), (id), ##__VA_ARGS__)

// Points standard output and error at the end of the file (made owner and group only): 0, -1
// when the file cannot be opened (errno tells why), -2 when a stream cannot be pointed at it. A
// writer between the two dup2 calls writes to one of the two files, whole.
int attach_output(const char* path) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        return -1;
    }
    fflush(stdout);
    fflush(stderr);
    const bool attached = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
    close(fd);
    return attached ? 0 : -2;
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The signals the signal thread waits for: the stop signals, SIGUSR1 (reopen the logs) and
// SIGUSR2 (taken, so that it does not end the daemon).
sigset_t daemon_signals() {
    sigset_t set = stop_signals();
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

// After the switch from root: the capability to bind ports below 1024 kept (effective and
// permitted), or every capability let go. False when the system refuses.
bool set_capabilities(bool bind) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (bind) {
        data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
        data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].permitted = CAP_TO_MASK(CAP_NET_BIND_SERVICE);
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// Whether the descriptor is open on the file the path names.
bool same_file(int fd, const char* path) {
    struct stat open_file{};
    struct stat named{};
    return path != nullptr && fstat(fd, &open_file) == 0 && stat(path, &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// The size of the file (0 when there is none): where the records of a start-up begin.
off_t file_end(const char* path) {
    struct stat st{};
    return path != nullptr && stat(path, &st) == 0 ? st.st_size : 0;
}

// Copies to standard error the error and fatal records written to the file from offset on: a
// record's header line ("<time> 0x<code> <program> <SEVERITY> ...") and its text line.
void echo_error_records(const char* path, off_t offset) {
    int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        return;
    }
    std::string text;
    char buffer[8192];
    for (off_t at = offset;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    close(fd);
    std::string out;
    bool take_next = false;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + start, end - start);
        start = end;
        if (take_next) {
            out.append(line);
            take_next = false;
            continue;
        }
        // The fourth field of a header is the severity, the second the message's code.
        std::string_view fields[4];
        size_t count = 0;
        for (size_t p = 0; count < 4 && p < line.size();) {
            size_t q = line.find(' ', p);
            q = q == std::string_view::npos ? line.size() : q;
            fields[count++] = line.substr(p, q - p);
            p = q + 1;
        }
        if (count == 4 && fields[1].starts_with("0x") &&
            (fields[3] == "ERROR" || fields[3] == "FATAL")) {
            out.append(line);
            take_next = true;
        }
    }
    if (!out.empty()) {
        (void)!write(STDERR_FILENO, out.data(), out.size());
    }
}

}  // namespace

KSWKQServer::KSWKQServer(const char* name, uint32_t flags) : m_flags(flags), m_name(name) {
    webmsg_init(name);
}

KSWKQServer::~KSWKQServer() {
    if (m_initialised) {
        uint32_t status = 0;
        cleanup(&status);
    }
    stopStartupMonitor();
    if (m_signalThread.joinable()) {
        // Wake the signal thread with a signal only it waits for.
        m_signalThreadEnd = true;
        pthread_kill(m_signalThread.native_handle(), SIGTERM);
        m_signalThread.join();
    }
}

void KSWKQServer::doInit(uint32_t* status) { *status = 0; }
void KSWKQServer::doCleanup(uint32_t* status) { *status = 0; }

void KSWKQServer::becomeBackground(uint32_t* status, const char* outputPath) {
    *status = 0;
    off_t logged = file_end(outputPath);
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        KQ_LOG(VRW_SVC_ERROR, KSWKQ_PIPE_FAILED, "%d", errno);
        *status = KSWKQ_PIPE_FAILED;
        return;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        KQ_LOG(VRW_SVC_ERROR, KSWKQ_FORK_FAILED, "%d", errno);
        *status = KSWKQ_FORK_FAILED;
        close(channel[0]);
        close(channel[1]);
        return;
    }
    if (child > 0) {
        // The parent only waits for the child's word; a stop signal ends the wait.
        close(channel[1]);
        sigset_t set = stop_signals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        int32_t pid = 0;
        ssize_t n;
        do {
            n = read(channel[0], &pid, sizeof pid);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof pid)) {
            _exit(0);
        }
        // The start-up failed: its errors, which went to the server log, reach the terminal
        // (unless the command's standard error is that log: a successor that a daemon in the
        // background started), and its exit status is the command's.
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!same_file(STDERR_FILENO, outputPath)) {
            echo_error_records(outputPath, logged);
        }
        _exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status)
                                                            : KSWKQ_EXIT_FAILED);
    }
    close(channel[0]);
    setsid();
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    m_startupFd = channel[1];
    m_startupMonitor = std::thread([this] { startupMonitor(); });
}

void KSWKQServer::startupMonitor() {
    std::unique_lock<std::mutex> lock(m_monitorMutex);
    while (!m_runEntered && !m_monitorEnd) {
        m_monitorCondition.wait_for(lock, std::chrono::seconds(1));
    }
    if (m_startupFd < 0) {
        return;
    }
    if (m_runEntered) {
        int32_t pid = static_cast<int32_t>(getpid());
        (void)!write(m_startupFd, &pid, sizeof pid);
    }
    close(m_startupFd);
    m_startupFd = -1;
}

void KSWKQServer::stopStartupMonitor() {
    {
        std::lock_guard<std::mutex> lock(m_monitorMutex);
        m_monitorEnd = true;
    }
    m_monitorCondition.notify_all();
    if (m_startupMonitor.joinable()) {
        m_startupMonitor.join();
    }
}

void KSWKQServer::startAsService(const char*, uint32_t flags) {
    if ((flags & KSWKQ_SERVICE) == 0) {
        return;
    }
    serviceReport("STATUS=starting");
    if ((flags & KSWKQ_EARLY_RUNNING) != 0) {
        // Asks for more start time rather than claiming to run before init has succeeded.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        serviceReport("EXTEND_TIMEOUT_USEC=60000000");
    }
}

void KSWKQServer::report(const char* state) const {
    if ((m_flags & KSWKQ_SERVICE) != 0) {
        serviceReport(state);
    }
}

KSWKQServer* KSWKQServer::active() { return g_active; }
void KSWKQServer::setPidWaitSeconds(int seconds) { g_pid_wait_seconds = seconds; }

void KSWKQServer::getCommandLine(int* argc, char*** argv) const {
    *argc = m_argc;
    *argv = m_argv;
}

void KSWKQServer::signalThread() {
    sigset_t set = daemon_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        if (m_signalThreadEnd) {
            return;
        }
        if (sig == SIGUSR1) {
            std::lock_guard<std::mutex> lock(m_reopenMutex);
            if (m_reopenAllowed) {
                reopenLogs();
            }
        } else if (sig != SIGUSR2) {
            signal();
        }
    }
}

void KSWKQServer::reopenLogs() {
    // The message routes' own files too, when the routing names any.
    ks_svc_reopen_files();
    if (int error = ks_svc_reopen_output(m_outputPath.c_str()); error != 0)
        KQ_LOG(VRW_SVC_ERROR, 0x38AD52F0u, "%s%d", m_outputPath.c_str(), error);  // NTXKQ0752E
}

void KSWKQServer::init(int argc, char** argv, uint32_t* status) {
    *status = 0;
    if (m_initialised) {
        return;
    }
    m_initialised = true;
    m_argc = argc;
    m_argv = argv;
    webmsg_init(m_name.c_str());
    // SIGTERM and SIGINT become stop requests on one thread, started by run (after a detaching
    // fork), which also takes SIGUSR1 and SIGUSR2; until then they stay pending. Every thread
    // made from here on inherits the blocked mask. A broken client connection must not end
    // the process, nor a SIGHUP before the trace library takes it (ks_trace_init).
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    if (!m_signalsBlocked) {
        sigset_t set = daemon_signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        m_signalsBlocked = true;
    }
    g_active = this;
    doInit(status);
    if (*status != 0) {
        char state[64];
        snprintf(state, sizeof state, "STATUS=start-up failed (0x%x)", *status);
        report(state);
        return;
    }
    ks_uuid_t uuid;
    uint32_t st = 0;
    ks_uuid_create(&uuid, &st);
    *status = st;
    m_started = true;
}

void KSWKQServer::startSignalThread() {
    if (m_signalsBlocked && !m_signalThread.joinable()) {
        m_signalThread = std::thread([this] { signalThread(); });
    }
}

void KSWKQServer::run(uint32_t*) {
    {
        std::lock_guard<std::mutex> lock(m_reopenMutex);
        m_reopenAllowed = true;
    }
    startSignalThread();
    {
        std::lock_guard<std::mutex> lock(m_monitorMutex);
        m_runEntered = true;
    }
    m_monitorCondition.notify_all();
    // Start-up has ended with "Server ready": only now is the daemon running.
    report("READY=1");
    std::unique_lock<std::mutex> lock(m_stopMutex);
    m_stopCondition.wait(lock, [this] { return m_stopRequested; });
    m_terminating = true;
}

void KSWKQServer::signal() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stopRequested = true;
    m_stopCondition.notify_all();
}

void KSWKQServer::cleanup(uint32_t* status) {
    *status = 0;
    if (!m_initialised) {
        return;
    }
    report("STOPPING=1");
    {
        // The logs' owners go from here on.
        std::lock_guard<std::mutex> lock(m_reopenMutex);
        m_reopenAllowed = false;
    }
    m_initialised = false;
    m_started = false;
    uint32_t local = 0;
    doCleanup(&local);
    g_active = nullptr;
    if (local != 0) {
        *status = local;
    }
    if (m_pidFileOpen) {
        // Unlinked while still locked, so a new daemon never locks a file about to vanish; a
        // file that has taken its place is another's and stays.
        if (ks_pid_file_is(m_pidFile, m_pidFilePath.c_str()) &&
            unlink(m_pidFilePath.c_str()) != 0) {
            KQ_LOG(VRW_SVC_ERROR, KSWKQ_PID_UNLINK_FAILED, "%s%d", m_pidFilePath.c_str(), errno);
            *status = KSWKQ_PID_UNLINK_FAILED;
        }
        close(m_pidFile);
        m_pidFile = -1;
        m_pidFileOpen = false;
    }
    // Only now, with the clean-up done and the PID file gone, has the daemon stopped.
    report("STATUS=stopped");
    stopStartupMonitor();
}

void KSWKQServer::checkPIDFile(const char* path, uint32_t* status, pid_t replaced) {
    *status = 0;
    pid_t holder = ks_pid_file_holder(path);
    if (holder != 0 && holder != replaced) {
        KQ_LOG(VRW_SVC_ERROR, KSWKQ_PID_FILE_BUSY, "%d", static_cast<int>(holder));
        *status = KSWKQ_PID_FILE_BUSY;
    }
}

void KSWKQServer::createPIDFile(const char* path, uint32_t* status) {
    *status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(g_pid_wait_seconds);
    pid_t holder = 0;
    int fd;
    // A daemon that is stopping (the one a restart replaces) holds the lock until it has
    // ended: wait for it to let go, at most the pause.
    while ((fd = ks_pid_file_lock(path, &holder)) < 0 && errno == EAGAIN) {
        if (std::chrono::steady_clock::now() >= deadline) {
            KQ_LOG(VRW_SVC_ERROR, KSWKQ_PID_FILE_BUSY, "%d", static_cast<int>(holder));
            *status = KSWKQ_PID_FILE_BUSY;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd < 0) {
        KQ_LOG(VRW_SVC_ERROR, 0x38AD52F0u, "%s%d", path, errno);  // NTXKQ0752E
        *status = 0x38AD52F0u;
        return;
    }
    m_pidFile = fd;
    m_pidFileOpen = true;
    m_pidFilePath = path;
}

void KSWKQServer::redirectOutput(const char* path, uint32_t* status) {
    *status = 0;
    m_outputPath = path;
    const int error = attach_output(path);
    if (error != 0) {
        KQ_LOG(VRW_SVC_ERROR, KSWKQ_REDIRECT_FAILED, "%d", error);
        *status = KSWKQ_REDIRECT_FAILED;
    }
}

void KSWKQServer::setUnixID(const char* user, const char* group, uint32_t* status,
                            bool keepBindPrivilege) {
    *status = 0;
    if (geteuid() != 0) {
        return;
    }
    gid_t gid = getegid();
    if (group != nullptr && *group != '\0') {
        struct group* g = getgrnam(group);
        if (g == nullptr) {
            WA_LOG(VRW_SVC_ERROR, 0x38CF0131u, "%s%s%ld", "getgrnam", group, 0L);
            *status = KSWKQ_SET_ID_FAILED;
            return;
        }
        gid = g->gr_gid;
    }
    struct passwd* p = nullptr;
    if (user != nullptr && *user != '\0') {
        p = getpwnam(user);
        if (p == nullptr) {
            WA_LOG(VRW_SVC_ERROR, 0x38CF0131u, "%s%s%ld", "getpwnam", user, 0L);
            *status = KSWKQ_SET_ID_FAILED;
            return;
        }
    }
    // The output that the redirection opened as root is the user's to open again at a rotation.
    if (!m_outputPath.empty()) {
        (void)!fchown(STDERR_FILENO, p != nullptr ? p->pw_uid : static_cast<uid_t>(-1), gid);
    }
    const bool keep = keepBindPrivilege && p != nullptr && p->pw_uid != 0;
    if (keep && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
        WA_LOG(VRW_SVC_ERROR, 0x38CF0131u, "%s%s%ld", "prctl", "PR_SET_KEEPCAPS",
               static_cast<long>(errno));
        *status = KSWKQ_SET_ID_FAILED;
        return;
    }
    bool failed = (p != nullptr ? initgroups(p->pw_name, gid) : setgroups(0, nullptr)) != 0 ||
                  setgid(gid) != 0 || (p != nullptr && setuid(p->pw_uid) != 0) ||
                  (keep && !set_capabilities(true));
    if (keep) {
        prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
        m_bindPrivilegeKept = !failed;
    }
    if (failed) {
        WA_LOG(VRW_SVC_ERROR, 0x38CF0131u, "%s%s%ld", "setUnixID", user != nullptr ? user : "",
               static_cast<long>(errno));
        *status = KSWKQ_SET_ID_FAILED;
    }
}

void KSWKQServer::dropBindPrivilege() {
    if (m_bindPrivilegeKept) {
        set_capabilities(false);
        m_bindPrivilegeKept = false;
    }
}

void KSWKQServer::raiseFileLimit(int32_t count) {
    struct rlimit limit{};
    if (count <= 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
        limit.rlim_cur >= static_cast<rlim_t>(count)) {
        return;
    }
    struct rlimit wanted = limit;
    wanted.rlim_cur = static_cast<rlim_t>(count);
    if (wanted.rlim_max < wanted.rlim_cur) {
        wanted.rlim_max = wanted.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
            return;
        }
        wanted.rlim_cur = wanted.rlim_max = limit.rlim_max;
    }
    setrlimit(RLIMIT_NOFILE, &wanted);
}

void KSWKQServer::serviceReport(const char* state) {
    const char* socket_path = getenv("NOTIFY_SOCKET");
    if (socket_path == nullptr || (socket_path[0] != '/' && socket_path[0] != '@')) {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(socket_path);
    if (length >= sizeof address.sun_path) {
        return;
    }
    memcpy(address.sun_path, socket_path, length);
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    (void)sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                 size);
    close(fd);
}
