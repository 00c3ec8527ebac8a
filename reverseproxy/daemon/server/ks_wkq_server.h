// KSWKQServer: the process side of a daemon. It owns the one active daemon object of the
// process, the stop request that ends `run` (SIGTERM and SIGINT reach it through a signal
// thread, which also turns SIGUSR1 into `reopenLogs` and takes SIGUSR2 without effect; SIGHUP
// is ignored until the trace library takes it), the service-manager reports (sd_notify when
// NOTIFY_SOCKET is set), the fcntl-locked
// PID file, the detaching fork and its start-up report to the waiting parent, the redirection
// of standard output and error into the server log and the switch to the configured user and
// group. A derived daemon brings its own subsystems up and down in
// `doInit` and `doCleanup`. Driven by the program's main thread: construct, init, run, cleanup.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

// Start flags.
enum : uint32_t {
    KSWKQ_SERVICE = 0x1,        // report to the service manager (NOTIFY_SOCKET)
    KSWKQ_DETACHED = 0x2,       // fork into the background; output goes to the server log
    KSWKQ_EARLY_RUNNING = 0x4,  // a second after startAsService, ask for more start time
};

// Exit statuses of the daemon, and of the command that starts it in the background: the
// instance file refused (what a restart cannot mend), a usage error, and every other failure
// of the start or the stop (a port another process holds, a key, file or back end that cannot
// be used: a later start may succeed).
inline constexpr int KSWKQ_EXIT_REFUSED = 1;
inline constexpr int KSWKQ_EXIT_USAGE = 2;
inline constexpr int KSWKQ_EXIT_FAILED = 3;

// Statuses.
inline constexpr uint32_t KSWKQ_PID_FILE_BUSY = 0x38ad50a1;      // NTXKQ0161E
inline constexpr uint32_t KSWKQ_REDIRECT_FAILED = 0x38ad50a3;    // NTXKQ0163E
inline constexpr uint32_t KSWKQ_PID_UNLINK_FAILED = 0x38ad52ee;  // NTXKQ0750E
inline constexpr uint32_t KSWKQ_SET_ID_FAILED = 0x38ad50a6;      // NTXKQ0166E
inline constexpr uint32_t KSWKQ_PIPE_FAILED = 0x38ad50af;        // NTXKQ0175E
inline constexpr uint32_t KSWKQ_FORK_FAILED = 0x38ad50b0;        // NTXKQ0176E

class KSWKQServer {
  public:
    KSWKQServer(const char* name, uint32_t flags);
    virtual ~KSWKQServer();
    KSWKQServer(const KSWKQServer&) = delete;
    KSWKQServer& operator=(const KSWKQServer&) = delete;

    virtual void doInit(uint32_t* status);
    virtual void doCleanup(uint32_t* status);
    virtual void cleanup(uint32_t* status);
    // Log rotation (SIGUSR1, from run until cleanup): opens the file that standard output and
    // error were redirected to afresh. A derived daemon adds its own logs.
    virtual void reopenLogs();

    void init(int argc, char** argv, uint32_t* status);
    void run(uint32_t* status);
    // Requests the stop; latched, so a request before run ends run at once.
    void signal();
    bool isTerminating() const { return m_terminating; }
    void getCommandLine(int* argc, char*** argv) const;
    static KSWKQServer* active();

    static constexpr const char* cKQName = "KQServer";

    // The seconds createPIDFile waits for a running daemon to let go of the file (8).
    static void setPidWaitSeconds(int seconds);

    // Before init: with KSWKQ_SERVICE tells the service manager the daemon is starting; with
    // KSWKQ_EARLY_RUNNING as well, a second later asks it to extend the start time-out.
    static void startAsService(const char* name, uint32_t flags);

  protected:
    // Fails at once with NTXKQ0161E, naming the running daemon, while another process holds
    // the PID file's lock: the start-up's first check, before it binds or writes a file. The
    // daemon that a restart replaces (replaced) may hold it.
    void checkPIDFile(const char* path, uint32_t* status, pid_t replaced = 0);
    // Locks the PID file and writes this process's id into it, waiting for a daemon that
    // holds it to let go (at most the pause of setPidWaitSeconds).
    void createPIDFile(const char* path, uint32_t* status);
    void redirectOutput(const char* path, uint32_t* status);
    // Forks: the parent waits until the child's run has begun and exits 0 (with the child's
    // exit status when the child's start-up ended first, after copying to its standard error
    // the error and fatal records that the child wrote to outputPath, the file its output goes
    // to, since the fork, unless its standard error is that file); the child goes on in a
    // session of its own, standard input on /dev/null.
    void becomeBackground(uint32_t* status, const char* outputPath = nullptr);
    // Started as root: switches to the user and group (either may be empty), giving them the
    // redirected output. With keepBindPrivilege, binding ports below 1024 stays allowed until
    // dropBindPrivilege (a restart binds the ports of the daemon it replaces once that has
    // ended). Otherwise 0.
    void setUnixID(const char* user, const char* group, uint32_t* status,
                   bool keepBindPrivilege = false);
    void dropBindPrivilege();
    // Raises the open-file limit to at least count (up to the hard limit; more as root).
    static void raiseFileLimit(int32_t count);
    // Tells the service manager (NOTIFY_SOCKET) a state line such as "READY=1".
    static void serviceReport(const char* state);

  private:
    void signalThread();
    void startSignalThread();
    // Waits until run is entered, then writes the process id (4 bytes) to the start-up
    // descriptor and closes it; when the daemon ends first it closes it unwritten.
    void startupMonitor();
    void stopStartupMonitor();
    void report(const char* state) const;

    bool m_initialised = false;
    uint32_t m_flags;
    bool m_started = false;
    bool m_runEntered = false;
    std::string m_name;
    std::string m_outputPath;
    bool m_pidFileOpen = false;
    std::string m_pidFilePath;
    std::condition_variable m_stopCondition;
    std::mutex m_stopMutex;
    bool m_stopRequested = false;
    int m_pidFile = -1;
    bool m_terminating = false;
    char** m_argv = nullptr;
    int m_argc = 0;
    std::thread m_signalThread;
    bool m_signalsBlocked = false;
    bool m_bindPrivilegeKept = false;
    // Held by a reopen of the logs; from cleanup on there is none.
    std::mutex m_reopenMutex;
    bool m_reopenAllowed = false;
    std::atomic<bool> m_signalThreadEnd{false};
    int m_startupFd = -1;
    std::thread m_startupMonitor;
    std::mutex m_monitorMutex;
    std::condition_variable m_monitorCondition;
    bool m_monitorEnd = false;
};

