// KSWKQServer: the process side of a daemon. It owns the one active daemon object of the
// process, the stop request that ends `run` (SIGTERM and SIGINT reach it through a signal
// thread), the service-manager reports (sd_notify when NOTIFY_SOCKET is set), the fcntl-locked
// PID file, the redirection of standard output and error into the server log and the switch
// to the configured user and group. A derived daemon brings its own subsystems up and down in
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
    KSWKQ_SERVICE = 0x1,        // report to the service manager
    KSWKQ_DETACHED = 0x2,       // standard output and error go to the server log
    KSWKQ_EARLY_RUNNING = 0x4,  // report running before init (kept for the flag's meaning)
};

// Statuses.
inline constexpr uint32_t KSWKQ_PID_FILE_BUSY = 0x38ad50a1;      // NTXKQ0161E
inline constexpr uint32_t KSWKQ_REDIRECT_FAILED = 0x38ad50a3;    // NTXKQ0163E
inline constexpr uint32_t KSWKQ_PID_UNLINK_FAILED = 0x38ad52ee;  // NTXKQ0750E
inline constexpr uint32_t KSWKQ_SET_ID_FAILED = 0x38ad50a6;      // NTXKQ0166E

class KSWKQServer {
  public:
    KSWKQServer(const char* name, uint32_t flags);
    virtual ~KSWKQServer();
    KSWKQServer(const KSWKQServer&) = delete;
    KSWKQServer& operator=(const KSWKQServer&) = delete;

    virtual void doInit(uint32_t* status);
    virtual void doCleanup(uint32_t* status);
    virtual void cleanup(uint32_t* status);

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

  protected:
    void createPIDFile(const char* path, uint32_t* status);
    void redirectOutput(const char* path, uint32_t* status);
    void becomeBackground(uint32_t* status);
    // Started as root: switches to the user and group (either may be empty). Otherwise 0.
    void setUnixID(const char* user, const char* group, uint32_t* status);
    // Raises the open-file limit to at least count (up to the hard limit; more as root).
    static void raiseFileLimit(int32_t count);
    // Tells the service manager (NOTIFY_SOCKET) a state line such as "READY=1".
    static void serviceReport(const char* state);

  private:
    void signalThread();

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
    std::atomic<bool> m_signalThreadEnd{false};
};

// The process id recorded in a PID file, or 0.
pid_t ks_pid_file_read(const char* path);
