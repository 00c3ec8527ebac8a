/*
 * Keeps services as files in one directory: for each name a .service file with the configuration,
 * a .status file, a .lock file and, during a run, a .notify socket. ServiceManager edits and
 * queries these files, and its start spawns a program that ends up in supervise, where a
 * Supervisor runs the service until it ends. The two sides share no memory and meet in the files,
 * a ready pipe and SIGTERM. The lock decides whether a run goes on, so a status left behind
 * without a lock holder reads as stopped.
 */
#include "platform/svcmgr/svcmgr.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace svcmgr {

namespace {

// Monotonic, so that setting the wall clock neither shortens nor stretches a deadline. The values
// are only good for comparing with each other.
int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The configuration holds one key per line, so a break inside a value would read back as a further
// key.
bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The whole file, or errno.
int readWhole(const std::string& path, std::string* text, struct stat* st) {
    // O_NOFOLLOW makes a symbolic link in the file's place fail to open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno;
    }
    // Asked of the open descriptor, so that owner and mode belong to the very file whose text is
    // read.
    if (st != nullptr && fstat(fd, st) != 0) {
        // Saved first because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return e;
    }
    text->clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) {
            break;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

// Writes the text to a new owner-only file beside path and renames it over path, so that a
// reader sees the old or the new text, never a part.
int writeWhole(const std::string& path, const std::string& text) {
    // The same directory means the same file system, which rename needs. mkostemp creates the file
    // with mode 0600, as readConfig demands of a control file, and puts the final name into tmp.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int err = 0;
    // A write may take only part of the text, so done moves on by what was accepted. An
    // interrupted write leaves err at zero and is tried again.
    for (size_t done = 0; done < text.size() && err == 0;) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno != EINTR) {
            err = errno;
        } else if (w > 0) {
            done += static_cast<size_t>(w);
        }
    }
    // Some write errors show up only at close; they have to stop the rename, or a damaged text
    // would replace a good one.
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(tmp.c_str());
    }
    return err;
}

// The file is this user's and nobody else may change it.
bool ownerOnly(const struct stat& st) {
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Writes what parseConfig reads. Arguments and restart delays are repeated keys, and the order of
// their lines is the order of the lists.
std::string formatConfig(const ServiceConfig& c) {
    std::ostringstream out;
    out << "name=" << c.name << "\n";
    out << "display-name=" << c.displayName << "\n";
    if (!c.description.empty()) {
        out << "description=" << c.description << "\n";
    }
    out << "start-type="
        << (c.startType == kDisabled ? "disabled" : c.startType == kDemandStart ? "demand" : "auto")
        << "\n";
    for (const std::string& a : c.argv) {
        out << "arg=" << a << "\n";
    }
    for (int d : c.restartDelaysMs) {
        out << "restart-ms=" << d << "\n";
    }
    out << "reset-after-s=" << c.resetAfterS << "\n";
    out << "stop-timeout-s=" << c.stopTimeoutS << "\n";
    return out.str();
}

// Accepts a whole decimal number from -1 to 100000000 and leaves *v alone otherwise. The upper
// bound keeps the value within int; callers that cannot use -1 test for it themselves.
bool toInt(const std::string& s, int* v) {
    if (s.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success.
    errno = 0;
    long n = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || n < -1 || n > 100000000L) {
        return false;
    }
    *v = static_cast<int>(n);
    return true;
}

// Strict on purpose of the later start: an unknown key or a bad number rejects the whole text. *c
// is reset at once, so after an error it holds a partial result.
int parseConfig(const std::string& text, ServiceConfig* c) {
    *c = ServiceConfig{};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        // Split at the first equals sign, so values may contain more: "arg=--mode=fast" gives the
        // value "--mode=fast".
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            return EINVAL;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        int n = 0;
        if (key == "name") {
            c->name = value;
        } else if (key == "display-name") {
            c->displayName = value;
        } else if (key == "description") {
            c->description = value;
        } else if (key == "start-type") {
            c->startType = value == "disabled" ? kDisabled
                           : value == "demand" ? kDemandStart
                                               : kAutoStart;
        } else if (key == "arg") {
            c->argv.push_back(value);
        } else if (key == "restart-ms" && toInt(value, &n) && n >= 0) {
            c->restartDelaysMs.push_back(n);
        } else if (key == "reset-after-s" && toInt(value, &n) && n >= 0) {
            c->resetAfterS = n;
        } else if (key == "stop-timeout-s" && toInt(value, &n) && n >= 0) {
            c->stopTimeoutS = n;
        } else {
            return EINVAL;
        }
    }
    // The program must be an absolute path, since it is spawned without a search through PATH.
    if (!validName(c->name) || c->argv.empty() || c->argv[0].empty() || c->argv[0][0] != '/') {
        return EINVAL;
    }
    return 0;
}

std::string formatStatus(const Status& s) {
    std::ostringstream out;
    // The exit value is the raw status from waitpid, not an exit code: a program that ends with 3
    // is stored as 768.
    out << "state=" << static_cast<int>(s.state) << "\npid=" << s.pid
        << "\nsupervisor=" << s.supervisor << "\nexit=" << s.exitStatus
        << "\nrestarts=" << s.restarts << "\n";
    return out.str();
}

// Unlike the configuration, lines that cannot be read are skipped and their fields keep the
// defaults, so an empty text gives a default status.
void parseStatus(const std::string& text, Status* s) {
    *s = Status{};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        int n = 0;
        if (!toInt(line.substr(eq + 1), &n)) {
            continue;
        }
        // The range is checked before the cast, so that no number outside the states gets into the
        // enumeration.
        if (key == "state" && n >= static_cast<int>(kStopped) && n <= static_cast<int>(kPaused)) {
            s->state = static_cast<State>(n);
        } else if (key == "pid") {
            s->pid = n;
        } else if (key == "supervisor") {
            s->supervisor = n;
        } else if (key == "exit") {
            s->exitStatus = n;
        } else if (key == "restarts") {
            s->restarts = n;
        }
    }
}

// True while a supervisor holds the service's lock.
bool supervised(const std::string& lockPath) {
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    // A shared attempt conflicts with the supervisor's exclusive lock but not with other queries.
    // Closing the descriptor gives the trial lock back.
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace

// Names become file names in the services directory. Without slashes and a leading dot they can
// neither leave it nor be "." or "..": "ntp-1.2" passes, "a/b" and ".x" do not.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') {
        return false;
    }
    for (char ch : name) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  ch == '-' || ch == '_' || ch == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

ServiceManager::ServiceManager(std::string dir, std::string supervisor)
    : m_dir(std::move(dir)), m_supervisor(std::move(supervisor)) {
    // "/srv/x//" becomes "/srv/x", while a lone "/" stays.
    while (m_dir.size() > 1 && m_dir.back() == '/') {
        m_dir.pop_back();
    }
}

std::string ServiceManager::path(const std::string& name, const char* suffix) const {
    return m_dir + "/" + name + suffix;
}

int ServiceManager::open() {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link to a directory ends as ENOTDIR.
    if (lstat(m_dir.c_str(), &st) != 0) {
        // No directory yet: no service, nothing unsafe.
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
    }
    return ownerOnly(st) ? 0 : EACCES;
}

// Every use of a configuration passes through here, the supervisor's included, so the checks on
// name, owner and mode hold for all of them.
int ServiceManager::readConfig(const std::string& name, ServiceConfig* config) {
    if (!validName(name)) {
        return EINVAL;
    }
    std::string text;
    struct stat st {};
    if (int e = readWhole(path(name, ".service"), &text, &st); e != 0) {
        return e;
    }
    // The control file names a program this user's supervisor runs: only the user may
    // have written it.
    if (!ownerOnly(st) || (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return EACCES;
    }
    if (int e = parseConfig(text, config); e != 0) {
        return e;
    }
    // The name inside must match the file's own, so a control file copied under another name is
    // rejected.
    return config->name == name ? 0 : EINVAL;
}

// Only tests that the configuration can be read; no handle or lock remains afterwards.
int ServiceManager::openService(const std::string& name) {
    ServiceConfig config;
    return readConfig(name, &config);
}

// Refuses whatever parseConfig would not read back the same way, before anything on disk is
// touched.
int ServiceManager::write(const ServiceConfig& config, bool replace) {
    if (!validName(config.name) || config.argv.empty() || config.argv[0].empty() ||
        config.argv[0][0] != '/' || hasLineBreak(config.displayName) ||
        hasLineBreak(config.description)) {
        return EINVAL;
    }
    for (const std::string& a : config.argv) {
        if (hasLineBreak(a)) {
            return EINVAL;
        }
    }
    if (mkdir(m_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return errno;
    }
    // mkdir also accepts a directory that was there before, so its type, owner and mode are
    // checked here.
    if (int e = open(); e != 0) {
        return e;
    }
    std::string file = path(config.name, ".service");
    bool exists = access(file.c_str(), F_OK) == 0;
    // For create, an existing file gives EEXIST; for change, a missing one gives ENOENT.
    if (exists != replace) {
        return replace ? ENOENT : EEXIST;
    }
    return writeWhole(file, formatConfig(config));
}

int ServiceManager::create(const ServiceConfig& config) { return write(config, false); }

// A running supervisor read its configuration once at the start, so a change takes effect with the
// next start and not with an automatic restart.
int ServiceManager::change(const ServiceConfig& config) { return write(config, true); }

// A supervisor that has recorded the service stopped lets go of the lock a moment later: it
// is waited for, up to two seconds. A service in any other state keeps its supervisor.
bool ServiceManager::supervisorGone(const std::string& name) {
    for (int tries = 0; supervised(path(name, ".lock")); ++tries) {
        State state = kStopped;
        // 100 waits of 20 ms make the two seconds. Any state but stopped, or a state that cannot
        // be read, ends the wait at once.
        if (tries == 100 || queryState(name, &state) != 0 || state != kStopped) {
            return false;
        }
        usleep(20 * 1000);
    }
    return true;
}

int ServiceManager::remove(const std::string& name) {
    if (!validName(name)) {
        return EINVAL;
    }
    if (!supervisorGone(name)) {
        return EBUSY;
    }
    // The control file is what makes the service exist, so its removal decides the result. The
    // other two may never have been created, and their errors are ignored.
    if (::unlink(path(name, ".service").c_str()) != 0) {
        return errno;
    }
    ::unlink(path(name, ".status").c_str());
    ::unlink(path(name, ".lock").c_str());
    return 0;
}

int ServiceManager::queryStatus(const std::string& name, Status* status) {
    if (!validName(name)) {
        return EINVAL;
    }
    std::string text;
    int e = readWhole(path(name, ".status"), &text, nullptr);
    // A service that has never run has no status file; the empty text then gives the defaults.
    if (e != 0 && e != ENOENT) {
        return e;
    }
    parseStatus(text, status);
    if (!supervised(path(name, ".lock"))) {
        // No supervisor: whatever the file says of a run, none goes on.
        status->state = kStopped;
        // The exit status and the restart count stay, as they describe the last run even after it
        // ended.
        status->pid = 0;
        status->supervisor = 0;
    }
    return 0;
}

// Needs a readable configuration as well, so an unknown service gives an error here, while
// queryStatus alone would call it stopped.
int ServiceManager::queryState(const std::string& name, State* state) {
    ServiceConfig config;
    if (int e = readConfig(name, &config); e != 0) {
        return e;
    }
    Status s;
    if (int e = queryStatus(name, &s); e != 0) {
        return e;
    }
    *state = s.state;
    return 0;
}

int ServiceManager::stop(const std::string& name) {
    Status s;
    if (int e = queryStatus(name, &s); e != 0) {
        return e;
    }
    // The number is about to go to kill, where 0 or a negative value would address a whole process
    // group or more.
    if (s.state == kStopped || s.supervisor <= 0) {
        return ESRCH;
    }
    // The supervisor gets the signal, not the program: it passes SIGTERM on, watches the time
    // limit and knows not to restart.
    if (kill(s.supervisor, SIGTERM) != 0) {
        return errno;
    }
    // The control counts once the supervisor has taken it up, as a stop pending state or the
    // end, so that a query right after it does not see the run as it was.
    int64_t deadline = nowMs() + 5000;
    // Success means the stop was taken up. The program may still be running, in the stop pending
    // state.
    while (nowMs() < deadline) {
        if (queryStatus(name, &s) != 0 || s.state == kStopPending || s.state == kStopped) {
            return 0;
        }
        usleep(5000);
    }
    return ETIMEDOUT;
}

// Names the first file that start could not execute, the supervisor before the program. A
// configuration that cannot be read is left for start to report.
std::string ServiceManager::missingForStart(const std::string& name) {
    if (access(m_supervisor.c_str(), X_OK) != 0) {
        return m_supervisor;
    }
    ServiceConfig config;
    if (readConfig(name, &config) == 0 && access(config.argv[0].c_str(), X_OK) != 0) {
        return config.argv[0];
    }
    return {};
}

// Success means that the program was spawned, not that it has reported ready; the service is then
// still in the start pending state.
int ServiceManager::start(const std::string& name) {
    ServiceConfig config;
    if (int e = readConfig(name, &config); e != 0) {
        return e;
    }
    if (config.startType == kDisabled) {
        return EPERM;
    }
    // A restart comes right after the stop was recorded, while the old supervisor may still be
    // on its way out.
    if (!supervisorGone(name)) {
        return EALREADY;
    }
    // The supervisor tells through the pipe that it holds the lock and listens; it detaches
    // itself, so the caller waits only for the first process.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return errno;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The supervisor outlives the caller, so it must not hold on to the caller's terminal or
    // pipes.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The write end stays open in the supervisor as descriptor 3.
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // Mask and ignored signals are inherited across exec. Were SIGCHLD ignored, for example, the
    // supervisor's children would vanish without leaving an exit status.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string fd = "3";
    const char* args[] = {m_supervisor.c_str(), m_dir.c_str(), name.c_str(), fd.c_str(), nullptr};
    pid_t pid = 0;
    int e = posix_spawn(&pid, m_supervisor.c_str(), &actions, &attr, const_cast<char**>(args),
                        environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(ready[1]);
    if (e != 0) {
        ::close(ready[0]);
        return e;
    }
    int wstatus = 0;
    // Collects the first process, which exits right after its fork, so that no zombie stays with
    // the caller.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // One byte once the supervisor runs the program; end of file when it gave up.
    char byte = 0;
    ssize_t n;
    // End of file comes only when no write end is open any more, which is why the parent has
    // closed its own copy.
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    // The bytes come from tell in Supervisor::run: '0' for a spawned program, 'B' for a lock held
    // elsewhere, 'X' for a program that could not be spawned. 'E' and end of file fall through to
    // ECHILD.
    if (n == 1 && byte == '0') {
        return 0;
    }
    if (n == 1 && byte == 'B') {
        return EALREADY;
    }
    if (n == 1 && byte == 'X') {
        return ENOEXEC;
    }
    return ECHILD;
}

// ---------------------------------------------------------------------------------------
// The supervisor.

namespace {

// Carries one supervised service from start to end in a single thread. Its poll loop in run is
// where signals, notifications and deadlines meet, so the members need no locking.
class Supervisor {
  public:
    Supervisor(const std::string& dir, const std::string& name)
        : m_dir(dir), m_name(name), m_manager(dir, "") {}

    int run(int readyFd);

  private:
    std::string path(const char* suffix) const { return m_dir + "/" + m_name + suffix; }
    // Saves the whole of m_status, so the other fields must be set before the call, as
    // spawnProgram does with the pid.
    void setState(State s) {
        m_status.state = s;
        writeWhole(path(".status"), formatStatus(m_status));
    }
    bool spawnProgram();
    void readNotifications();
    void cleanUp() { ::unlink(path(".notify").c_str()); }

    std::string m_dir;
    std::string m_name;
    ServiceManager m_manager;
    ServiceConfig m_config;
    Status m_status;
    int m_notify = -1;
    // Zero while no program runs, as between an exit and the restart.
    pid_t m_child = 0;
    // Set by the first stop signal and not cleared again; it rules out further restarts.
    bool m_stopping = false;
    // Belongs to the current run of the program: each spawn clears it, READY=1 sets it, and
    // without it an exit is final.
    bool m_wasReady = false;
    // Picks the next restart delay; it goes back to zero after a run of at least resetAfterS
    // seconds.
    int m_failures = 0;
    int64_t m_lastStart = 0;
};

// Starts the program for the first run and for each restart. On failure the members still describe
// the previous state, and the caller has to end the supervision.
bool Supervisor::spawnProgram() {
    std::vector<char*> argv;
    for (std::string& a : m_config.argv) {
        // The pointers lead into the strings of m_config, which stay in place until the spawn is
        // done.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string notify = "NOTIFY_SOCKET=" + path(".notify");
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited entry is left out so that the program finds only its own socket. The 14
        // characters include the equals sign, which keeps longer variable names apart.
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) {
            env.push_back(*e);
        }
    }
    env.push_back(notify.data());
    env.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // run has blocked SIGTERM, SIGINT and SIGCHLD. The program would inherit that and never notice
    // the SIGTERM that asks it to stop.
    posix_spawnattr_setsigmask(&attr, &none);
    // Its own process group, so that a stop that runs out of time can end its children too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int e = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), env.data());
    posix_spawnattr_destroy(&attr);
    if (e != 0) {
        return false;
    }
    m_child = pid;
    m_wasReady = false;
    m_lastStart = nowMs();
    m_status.pid = pid;
    setState(kStartPending);
    return true;
}

// Takes all waiting datagrams and returns when recvmsg has no more. A message can change the state
// only while a program runs.
void Supervisor::readNotifications() {
    for (;;) {
        char buf[4096];
        char control[CMSG_SPACE(sizeof(ucred))];
        // One byte is held back for the terminator written at buf[n].
        iovec iov{buf, sizeof buf - 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Descriptors that come along are marked close-on-exec until they are closed below.
        ssize_t n = recvmsg(m_notify, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            return;
        }
        // Only this user's processes (or the system's) speak for the service, and the program
        // itself, which may have left root for an account of its own.
        bool trusted = false;
        // The kernel adds the sender's credentials because run sets SO_PASSCRED; a message without
        // them is dropped.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred{};
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                trusted = cred.uid == geteuid() || cred.uid == 0 ||
                          (m_child != 0 && cred.pid == m_child);
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // Descriptors are not asked for: close whatever came.
                size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    ::close(fd);
                }
            }
        }
        if (!trusted || m_child == 0) {
            continue;
        }
        buf[n] = '\0';
        std::istringstream lines(std::string(buf, static_cast<size_t>(n)));
        std::string line;
        while (std::getline(lines, line)) {
            // Counts only during the start, so a late READY=1 cannot turn a stop pending back into
            // running.
            if (line == "READY=1" && m_status.state == kStartPending && !m_stopping) {
                m_wasReady = true;
                setState(kRunning);
            } else if (line == "STOPPING=1" && m_status.state != kStopped) {
                // m_stopping stays as it is: a program that announces its own end may still be
                // restarted.
                setState(kStopPending);
            }
        }
    }
}

int Supervisor::run(int readyFd) {
    // Sends at most one byte: the descriptor is closed and set to -1, so later calls do nothing.
    auto tell = [&](char c) {
        if (readyFd >= 0) {
            (void)::write(readyFd, &c, 1);
            ::close(readyFd);
            readyFd = -1;
        }
    };
    if (m_manager.readConfig(m_name, &m_config) != 0) {
        tell('E');
        return 2;
    }
    // The lock lives as long as this process: whoever can take it knows no run goes on.
    int lock = ::open(path(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        tell('E');
        return 2;
    }
    // The lock is taken before the socket and the status are touched, so a second supervisor
    // leaves those of the first alone.
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        tell('B');
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGCHLD);
    // signalfd delivers only signals that are blocked; unblocked, SIGTERM would end the supervisor
    // and leave the program behind.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int sfd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    std::string socketPath = path(".notify");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminator is copied too, so the path must be shorter than sun_path, not equal to it.
    if (sfd < 0 || socketPath.size() >= sizeof address.sun_path) {
        tell('E');
        return 2;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    m_notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    ::unlink(socketPath.c_str());
    // A socket file left by an earlier run would make bind fail, hence the unlink before this.
    if (m_notify < 0 || setsockopt(m_notify, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(m_notify, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        tell('E');
        return 2;
    }
    // A program that leaves root for an account of its own (a server once it has bound its
    // ports) reports to it too: anyone may write to it, as to the service manager's (only the
    // program and this user's processes are heard), and reach it through the directory, whose
    // files are owner-only and which others cannot list.
    chmod(socketPath.c_str(), 0666);
    struct stat dir {};
    if (stat(m_dir.c_str(), &dir) == 0 && (dir.st_mode & 0111) != 0111)
        chmod(m_dir.c_str(), (dir.st_mode & 07777) | 0111);
    m_status = Status{};
    m_status.supervisor = getpid();
    {
        std::string old;
        Status last;
        if (readWhole(path(".status"), &old, nullptr) == 0) {
            parseStatus(old, &last);
            // Only the last exit status is carried over, so that it can be queried during the new
            // run; the restart count begins at zero.
            m_status.exitStatus = last.exitStatus;
        }
    }
    if (!spawnProgram()) {
        m_status.pid = 0;
        cleanUp();
        // The stopped state is on disk before the starter hears of the failure.
        setState(kStopped);
        tell('X');
        return 1;
    }
    tell('0');

    // Both deadlines are nowMs values, and -1 means none. restartAt is set while no program runs,
    // killAt while one is being stopped.
    int64_t restartAt = -1;
    int64_t killAt = -1;
    for (;;) {
        int timeout = -1;
        int64_t now = nowMs();
        int64_t next = restartAt >= 0 ? restartAt : killAt;
        if (restartAt >= 0 && killAt >= 0) {
            next = std::min(restartAt, killAt);
        }
        if (next >= 0) {
            // With a restart due at 5000 and the clock at 4200, poll waits 800 ms. A deadline
            // already past gives 0, and none at all leaves -1, an endless wait.
            timeout = next > now ? static_cast<int>(next - now) : 0;
        }
        pollfd fds[2] = {{sfd, POLLIN, 0}, {m_notify, POLLIN, 0}};
        int r = poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) {
            break;
        }
        // Read before the exits below, so a READY=1 that arrived together with the program's end
        // still counts for the restart.
        if (fds[1].revents & POLLIN) {
            readNotifications();
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    // Nothing to signal between two runs: dropping the restart is enough, and the
                    // loop ends further down.
                    if (m_child == 0) {
                        m_stopping = true;
                        restartAt = -1;
                        break;
                    }
                    // A repeated stop signal changes nothing, in particular it does not push the
                    // kill deadline back.
                    if (!m_stopping) {
                        m_stopping = true;
                        setState(kStopPending);
                        kill(m_child, SIGTERM);
                        killAt = nowMs() + static_cast<int64_t>(m_config.stopTimeoutS) * 1000;
                    }
                }
            }
            int wstatus = 0;
            pid_t done;
            // Several exits can merge into one SIGCHLD, so children are collected until none is
            // left.
            while ((done = waitpid(-1, &wstatus, WNOHANG)) > 0) {
                if (done != m_child) {
                    continue;
                }
                m_child = 0;
                m_status.pid = 0;
                m_status.exitStatus = wstatus;
                killAt = -1;
                // What the program left in its group goes with it.
                kill(-done, SIGKILL);
                // Leaving without a restart time makes the test below end the supervision. That
                // holds for a requested stop, a program that never reported ready and a service
                // without delays.
                if (m_stopping || !m_wasReady || m_config.restartDelaysMs.empty()) {
                    break;
                }
                if (m_config.resetAfterS > 0 &&
                    nowMs() - m_lastStart >= static_cast<int64_t>(m_config.resetAfterS) * 1000) {
                    m_failures = 0;
                }
                // The last delay repeats: with 1000 and 5000, the first failure waits 1000 ms, the
                // second and all later ones 5000 ms.
                size_t i = std::min(static_cast<size_t>(m_failures),
                                    m_config.restartDelaysMs.size() - 1);
                ++m_failures;
                restartAt = nowMs() + m_config.restartDelaysMs[i];
                setState(kStartPending);
            }
        }
        now = nowMs();
        // The negative number addresses the program's group; the second signal reaches the program
        // itself should it have left that group. The exit then arrives as SIGCHLD.
        if (killAt >= 0 && now >= killAt && m_child != 0) {
            kill(-m_child, SIGKILL);
            kill(m_child, SIGKILL);
            killAt = -1;
        }
        if (m_child == 0 && restartAt < 0) {
            break;  // stopped, or failed for good
        }
        if (m_child == 0 && m_stopping) {
            break;
        }
        if (restartAt >= 0 && now >= restartAt && m_child == 0) {
            restartAt = -1;
            // Counted before the spawn, because spawnProgram writes the status.
            ++m_status.restarts;
            if (!spawnProgram()) {
                break;
            }
        }
    }
    // The notification socket goes before the status says stopped: whoever sees the service
    // stopped finds nothing of the run left.
    m_status.pid = 0;
    cleanUp();
    // Written while the lock is still held; supervisorGone relies on this order when it waits for
    // a stopped service's lock.
    setState(kStopped);
    bool stopped = m_stopping;
    ::close(lock);
    // 0 for a stop that was asked for, 1 for a service that ended by itself.
    return stopped ? 0 : 1;
}

}  // namespace

int supervise(const std::string& dir, const std::string& name, int readyFd) {
    // Detach: the starter waits only for this first process; the supervisor lives on in a
    // session of its own.
    pid_t pid = fork();
    if (pid < 0) {
        return 2;
    }
    // Closing this copy leaves the supervisor as the one that decides when the starter sees end of
    // file.
    if (pid > 0) {
        ::close(readyFd);
        return 0;
    }
    setsid();
    Supervisor supervisor(dir, name);
    // _exit skips the exit handlers and stdio buffers that the child copied from the first
    // process.
    _exit(supervisor.run(readyFd));
}

}  // namespace svcmgr
