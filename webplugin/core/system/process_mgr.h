// Process manager: runs the program as a daemon that starts child programs and restarts them
// when they end, pausing when one keeps failing quickly. One per process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

class GTWProcessMgr {
  public:
    // Bits of the flags given to runChild.
    static constexpr uint32_t RESTART = 0x1;  // restart the child when it ends
    static constexpr uint32_t REPORT = 0x2;   // log starts, ends, restarts and shutdown

    struct gtw_child_data {
        char* program;
        char* logFile;
        char** argv;  // null-terminated; element 0 is the program name and is not passed on
        pid_t pid;    // 0 while not running
        int pidfd;    // watches the running child, -1 while not running
        bool startFailed;
        uint32_t flags;
        gtw_child_data* next;
    };

    GTWProcessMgr();
    virtual ~GTWProcessMgr();
    GTWProcessMgr(const GTWProcessMgr&) = delete;
    GTWProcessMgr& operator=(const GTWProcessMgr&) = delete;

    // Sends standard output, standard error and every message of severity fatal to notice to
    // the log file. flag is not used on this platform.
    uint32_t daemonize(const char* logFile, int* flag);
    // Records a child and starts it: the program with the arguments argv[1...], as one
    // argument vector (never re-parsed by a shell), in its own process group, in the
    // installation's bin directory.
    uint32_t runChild(const char* childBinary, const char* const* argv, const char* logFile,
                      uint32_t flags);
    // Watches and restarts the children until shutdown; returns 0.
    uint32_t monitorChildren();
    // Ends monitoring; with killChildren the children are sent an interrupt when it ends.
    void shutdown(bool killChildren);

    // A child that exits with one of these statuses (not 0) has met a refusal that a restart
    // would meet again: it is not restarted, and monitoring ends once no child is left to watch.
    void setFinalExits(std::initializer_list<int> statuses) { m_finalExits = statuses; }
    // The status of the child whose end ended monitoring so, else 0.
    int endedByFinalExit() const { return m_endedByFinalExit; }

    // Durations of the restart rule: a child that ends within the window counts as a quick
    // failure; from the fifth in a row the manager pauses 12 pause units. 20 s and 5 s unless
    // changed (tests shorten them).
    void setTiming(std::chrono::milliseconds window, std::chrono::milliseconds pauseUnit);

    // The recorded children. Their pid, pidfd and startFailed change under the manager's lock
    // while monitorChildren runs: read a child's pid through childPid then.
    const gtw_child_data* children() const { return m_children; }
    pid_t childPid(const gtw_child_data* child) const;

  private:
    uint32_t startChild(gtw_child_data* child);
    gtw_child_data* waitForChild();
    void wake();

    gtw_child_data* m_children = nullptr;
    bool m_running = false;
    bool m_killOnShutdown = false;
    mutable std::mutex m_lock;  // guards m_running, m_killOnShutdown and the children's state
    std::condition_variable m_cond;
    int m_wakePipe[2] = {-1, -1};
    std::vector<int> m_finalExits;
    int m_endedByFinalExit = 0;
    std::chrono::milliseconds m_window{20000};
    std::chrono::milliseconds m_pauseUnit{5000};
};
