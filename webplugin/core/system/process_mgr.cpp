/*
 * Starts child programs with posix_spawn, watches them through pidfds and starts them again when
 * they end. runChild copies its arguments into a record, links it into m_children and calls
 * startChild; monitorChildren then loops over waitForChild, reaping, logging, pausing and
 * restarting. shutdown, called from another thread, clears m_running under m_lock and wakes the
 * loop from either of its two waits, poll or the condition variable. Records live until the
 * destructor, so pointers to them stay valid outside the lock.
 */
#include "webplugin/core/system/process_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/system/sys_error.h"

extern char** environ;

namespace {

GTWProcessMgr* theProcessMgr = nullptr;

// Used only for the number in the log message, 12 * 5 = 60 seconds. The real pause is 12 *
// m_pauseUnit, so a new default there needs the same change here.
constexpr long kPauseSeconds = 5;
constexpr int kQuickFailures = 5;

// The descriptor becomes readable when the process ends, which lets poll wait for many children
// and the wake pipe together. A failure gives -1, the same value as for no descriptor.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

char* copyText(const char* s) {
    return s ? strdup(s) : nullptr;
}

// Also takes a half-built record from runChild: the calloc'd argv is null after the last copied
// entry, so the loop stops there, and pidfd is already -1.
void freeChild(GTWProcessMgr::gtw_child_data* c) {
    if (c == nullptr)
        return;
    free(c->program);
    free(c->logFile);
    if (c->argv) {
        for (char** a = c->argv; *a; ++a)
            free(*a);
        free(c->argv);
    }
    if (c->pidfd >= 0)
        close(c->pidfd);
    free(c);
}

void applyRouting(const std::string& spec) {
    error_status_t st = 0;
    ks_svc_routing(spec.c_str(), &st);
}

// The routing reads "%ld" in a file target as the process id: a "%" of the path is doubled so
// that the path is taken as it is.
std::string literalPath(const char* path) {
    // For example "/logs/a%ld.log" becomes "/logs/a%%ld.log".
    std::string out;
    for (const char* p = path; *p; ++p) {
        out += *p;
        if (*p == '%')
            out += '%';
    }
    return out;
}

}  // namespace

GTWProcessMgr::GTWProcessMgr() {
    if (theProcessMgr != nullptr) {
        gtw_assert_fail(__FILE__, __LINE__, "theProcessMgr == NULL");
    }
    theProcessMgr = this;
    // Non-blocking at both ends: waitForChild can drain the pipe until it is empty, and wake
    // cannot hang on a full one.
    if (pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wakePipe[0] = m_wakePipe[1] = -1;
    }
}

GTWProcessMgr::~GTWProcessMgr() {
    bool running;
    {
        // The flag is copied and the lock released first, because shutdown takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> g(m_lock);
        running = m_running;
    }
    if (running) {
        shutdown(true);
    }
    // Freeing a record closes its pidfd but neither signals nor reaps the child.
    while (m_children) {
        gtw_child_data* next = m_children->next;
        freeChild(m_children);
        m_children = next;
    }
    if (m_wakePipe[0] >= 0)
        close(m_wakePipe[0]);
    if (m_wakePipe[1] >= 0)
        close(m_wakePipe[1]);
    theProcessMgr = nullptr;
}

void GTWProcessMgr::setTiming(std::chrono::milliseconds window,
                              std::chrono::milliseconds pauseUnit) {
    // Written without the lock, so call this before monitorChildren runs.
    m_window = window;
    m_pauseUnit = pauseUnit;
}

uint32_t GTWProcessMgr::daemonize(const char* logFile, int*) {
    if (logFile == nullptr) {
        gtw_assert_fail(__FILE__, __LINE__, "logFile");
    }
    // Text still buffered belongs to the old target and must leave before the descriptor is
    // replaced.
    fflush(stderr);
    // The log is owner and group only, whatever the umask.
    const int fd = ::open(logFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
        // Saved first, because close may change errno.
        int e = errno;
        if (fd >= 0)
            ::close(fd);
        GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_ERROR, GTW_S_PM_STDERR, logFile,
                    gtw_sys_error_utf8_string(e), e);
        return GTW_S_SYSTEM_API;
    }
    fflush(stdout);
    if (dup2(fd, STDOUT_FILENO) < 0) {
        int e = errno;
        ::close(fd);
        GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_ERROR, GTW_S_PM_STDOUT, logFile,
                    gtw_sys_error_utf8_string(e), e);
        return GTW_S_SYSTEM_API;
    }
    ::close(fd);
    // Both streams append to one file; without buffers their output lands there in the order it
    // was written.
    setvbuf(stderr, nullptr, _IONBF, 0);
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Only FATAL names the file, and the next three severities follow it.
    applyRouting("FATAL:FILE:" + literalPath(logFile));
    applyRouting("ERROR:GOESTO:FATAL");
    applyRouting("WARNING:GOESTO:FATAL");
    applyRouting("NOTICE:GOESTO:FATAL");
    applyRouting("NOTICE_VERBOSE:DISCARD:-");
    return GTW_S_OK;
}

uint32_t GTWProcessMgr::runChild(const char* childBinary, const char* const* argv,
                                 const char* logFile, uint32_t flags) {
    if (childBinary == nullptr)
        gtw_assert_fail(__FILE__, __LINE__, "childBinary");
    if (argv == nullptr)
        gtw_assert_fail(__FILE__, __LINE__, "argv");
    if (logFile == nullptr)
        gtw_assert_fail(__FILE__, __LINE__, "logFile");
    auto* c = static_cast<gtw_child_data*>(calloc(1, sizeof(gtw_child_data)));
    if (c == nullptr)
        return GTW_S_NO_MEMORY;
    // calloc leaves 0 here, which is a valid descriptor that freeChild would close.
    c->pidfd = -1;
    c->flags = flags;
    c->program = copyText(childBinary);
    c->logFile = copyText(logFile);
    size_t n = 0;
    while (argv[n])
        ++n;
    // The extra zeroed element is the terminator that freeChild and startChild rely on.
    c->argv = static_cast<char**>(calloc(n + 1, sizeof(char*)));
    bool ok = c->program && c->logFile && c->argv;
    for (size_t i = 0; ok && i < n; ++i) {
        c->argv[i] = copyText(argv[i]);
        ok = c->argv[i] != nullptr;
    }
    if (!ok) {
        freeChild(c);
        return GTW_S_NO_MEMORY;
    }
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Linked before the start, so a child whose first start fails stays recorded, and with
        // RESTART monitorChildren tries it again even though the caller gets an error status.
        c->next = m_children;
        m_children = c;
    }
    if (flags & REPORT) {
        GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_NOTICE, GTW_S_PM_STARTING, c->program);
    }
    return startChild(c);
}

uint32_t GTWProcessMgr::startChild(gtw_child_data* c) {
    // The child gets exactly the recorded vector: its program path first, then argv[1...].
    std::vector<char*> args;
    // With program "/opt/p" and argv {"p", "-a", "b"} the child gets {"/opt/p", "-a", "b"}. The
    // test of argv[0] covers an empty vector, where argv + 1 would lie past the terminator.
    args.push_back(c->program);
    for (char** a = c->argv[0] ? c->argv + 1 : c->argv; *a; ++a)
        args.push_back(*a);
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked, whatever the calling thread blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // Group 0 makes the child the leader of a new group whose id is its own pid. The kill(-pid) in
    // monitorChildren depends on this.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* bin = gtw_get_path(GTW_BIN_DIR);
    // A failing directory change would make the whole spawn fail, so it is added only for an
    // existing directory. It takes effect before the program is executed, so a relative program
    // path is looked up from there.
    if (bin != nullptr && gtw_directory_exists(bin)) {
        posix_spawn_file_actions_addchdir_np(&actions, bin);
    }
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    int err = posix_spawn(&pid, c->program, &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        // Each argument is quoted, so that one containing spaces can be told from two.
        std::string line;
        for (char** a = args.data(); *a; ++a) {
            line += (a == args.data() ? "\"" : " \"");
            line += *a;
            line += "\"";
        }
        GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_ERROR, GTW_S_CHILD_START_SYS, line.c_str(),
                    gtw_sys_error_utf8_string(err), err);
        std::lock_guard<std::mutex> g(m_lock);
        // With RESTART set, this flag makes waitForChild hand the child back at once for another
        // attempt.
        c->startFailed = true;
        return GTW_S_CHILD_START;
    }
    // An ended child keeps its pid until it is reaped, so the pidfd still reaches the right
    // process if the child has already finished. Nothing else in the process may reap these
    // children.
    int pidfd = pidfdOpen(pid);
    std::lock_guard<std::mutex> g(m_lock);
    c->pid = pid;
    c->pidfd = pidfd;
    c->startFailed = false;
    return GTW_S_OK;
}

pid_t GTWProcessMgr::childPid(const gtw_child_data* child) const {
    std::lock_guard<std::mutex> g(m_lock);
    return child->pid;
}

// Blocks until a watched child ends (reaped, pid 0 again), a failed start is due for another
// attempt, or shutdown wakes the manager. Null when woken without a child.
GTWProcessMgr::gtw_child_data* GTWProcessMgr::waitForChild() {
    for (;;) {
        // who[i] belongs to fds[i]. The wake pipe is added last and has no partner in who.
        std::vector<pollfd> fds;
        std::vector<gtw_child_data*> who;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_running)
                return nullptr;
            for (gtw_child_data* c = m_children; c; c = c->next) {
                if (c->startFailed && (c->flags & RESTART))
                    return c;
                if (c->pid > 0 && c->pidfd >= 0) {
                    fds.push_back({c->pidfd, POLLIN, 0});
                    who.push_back(c);
                }
            }
        }
        fds.push_back({m_wakePipe[0], POLLIN, 0});
        // With no child to watch and no pipe, poll would wait forever.
        if (fds.size() == 1 && m_wakePipe[0] < 0)
            return nullptr;
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        // Shutdown goes before ended children. The pipe is emptied so that an old byte does not
        // end a later wait.
        if (fds.back().revents) {
            char buf[64];
            while (read(m_wakePipe[0], buf, sizeof buf) > 0) {
            }
            return nullptr;
        }
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents) {
                // The child has ended but is not yet reaped; monitorChildren calls waitpid and
                // clears pid and pidfd.
                return who[i];
            }
        }
    }
}

void GTWProcessMgr::wake() {
    if (m_wakePipe[1] >= 0) {
        char b = 1;
        // The result does not matter: a full pipe is already readable and wakes the poll just as
        // well.
        ssize_t r = write(m_wakePipe[1], &b, 1);
        (void)r;
    }
}

uint32_t GTWProcessMgr::monitorChildren() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_running = true;
    }
    // Counts quick failures in a row over all children together, not for each one.
    int quick = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_running)
                break;
        }
        // The time is taken from the start of this wait. A retry after a failed start returns
        // immediately and so counts as quick.
        auto started = std::chrono::steady_clock::now();
        gtw_child_data* c = waitForChild();
        if (c == nullptr)
            continue;
        int refused = 0;
        if (!c->startFailed) {
            int status = 0;
            int code = -1;
            if (waitpid(c->pid, &status, 0) == c->pid) {
                // Exit status 3 gives 3, and an end by signal 9 gives 128 + 9 = 137. -1 means that
                // the status could not be learned.
                code = WIFEXITED(status) ? WEXITSTATUS(status)
                                         : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
            }
            {
                std::lock_guard<std::mutex> g(m_lock);
                close(c->pidfd);
                c->pidfd = -1;
                c->pid = 0;
                // 0 and -1 can never be final. Signal ends take part through their 128 + n value,
                // so 143 in the list also matches a child ended by SIGTERM (15).
                if (code > 0 && std::find(m_finalExits.begin(), m_finalExits.end(), code) !=
                                    m_finalExits.end()) {
                    refused = code;
                    c->flags &= ~RESTART;
                }
            }
            if (c->flags & REPORT) {
                if (code == 0) {
                    GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_NOTICE, GTW_S_PM_CLEAN, c->program);
                } else {
                    GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_ERROR, GTW_S_PM_ABNORMAL, c->program);
                }
            }
        }
        if (refused != 0) {
            // Monitoring goes on while another child runs or may still be restarted; otherwise
            // this refusal ends it and its status is kept for endedByFinalExit.
            bool left = false;
            {
                std::lock_guard<std::mutex> g(m_lock);
                for (gtw_child_data* o = m_children; o; o = o->next)
                    left = left || o->pid > 0 || (o->flags & RESTART);
                if (!left)
                    m_running = false;
            }
            if (!left) {
                m_endedByFinalExit = refused;
                break;
            }
            continue;
        }
        if (std::chrono::steady_clock::now() - started < m_window) {
            // With the 20 s window, a wait of 3 s adds one and a wait of 25 s resets the count. It
            // is held at 5, so each further quick failure pauses again.
            if (++quick >= kQuickFailures) {
                quick = kQuickFailures;
                GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_WARNING, GTW_S_PM_TOO_RAPID, c->program,
                            12 * kPauseSeconds);
                fflush(stdout);
                std::unique_lock<std::mutex> g(m_lock);
                // The wait releases the lock, so shutdown can clear m_running and end the pause
                // early.
                m_cond.wait_for(g, 12 * m_pauseUnit, [this] { return !m_running; });
            }
        } else {
            quick = 0;
        }
        bool running;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Read again because shutdown may have come during the pause; no child may be started
            // after it.
            running = m_running;
        }
        if ((c->flags & RESTART) && running) {
            if (c->flags & REPORT) {
                GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_NOTICE, GTW_S_PM_RESTARTING, c->program);
            }
            uint32_t st = startChild(c);
            if (st != 0 && (c->flags & REPORT)) {
                const char* text = gtwmsg_builtin_text(st);
                GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_ERROR, GTW_S_PM_NOT_STARTED, c->program,
                            text ? text : "", st);
            }
        }
        fflush(stdout);
        fflush(stderr);
    }
    bool kill;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The local name hides the kill function, hence ::kill below.
        kill = m_killOnShutdown;
    }
    if (kill) {
        // The children are signalled but not waited for, so they may still be running when this
        // returns. Clearing RESTART keeps them from being started again.
        for (gtw_child_data* c = m_children; c; c = c->next) {
            if (c->flags & REPORT) {
                GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_NOTICE, GTW_S_PM_SHUTDOWN, c->program);
            }
            c->flags &= ~RESTART;
            // The interrupt goes to the child's own process group, never to the manager's.
            if (c->pid > 0) {
                ::kill(-c->pid, SIGINT);
            }
        }
    }
    return GTW_S_OK;
}

void GTWProcessMgr::shutdown(bool killChildren) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // m_running is set only by monitorChildren, so without monitoring nothing happens and
        // killChildren is not stored.
        if (!m_running)
            return;
        m_killOnShutdown = killChildren;
        m_running = false;
    }
    // The monitor may be in the restart pause or in poll; the first call ends the one, wake the
    // other. Both come after m_running is cleared, so the woken thread sees the change.
    m_cond.notify_all();
    wake();
}
