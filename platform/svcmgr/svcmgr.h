// The service-manager half of administration: services, their state, and their stop and start.
//
// Manager is the interface the configuration programs drive. ServiceManager is the real one: a
// service is an owner-only control file "<name>.service" in a services directory under the
// install root (name, display name, description, program and argument vector, start type,
// failure actions).
// A start runs the program under a supervisor (the program ks-svcsup) that keeps the state in
// "<name>.status", holds "<name>.lock" for as long as it lives, and hears the program's
// readiness (READY=1) and its stopping (STOPPING=1) on its own notification socket
// "<name>.notify", passed as NOTIFY_SOCKET to the program and its children (heard from this
// user's processes and from the program, also once it has left root for an account of its
// own; others may write to it and pass through the directory, not list it). A stop sends the
// supervisor SIGTERM, which it passes on to the program. When a program that had reported
// ready ends unasked, the failure actions restart it. FakeManager answers from a script
// (states in turn, refusals) so that callers can be tested without running services.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace svcmgr {

enum State : uint32_t {
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4,
    kContinuePending = 5,
    kPausePending = 6,
    kPaused = 7,
};

// Every operation answers 0 or an errno value.
class Manager {
  public:
    virtual ~Manager() = default;
    // The manager itself can be used.
    virtual int open() = 0;
    // The service exists and may be controlled (ENOENT when there is none).
    virtual int openService(const std::string& name) = 0;
    virtual int queryState(const std::string& name, State* state) = 0;
    // Sends the stop control; returns once it is taken up (stop pending or stopped), without
    // waiting for the end.
    virtual int stop(const std::string& name) = 0;
    // Starts the service without arguments; does not wait for it to be ready. A service just
    // recorded stopped is started once its old supervisor has gone.
    virtual int start(const std::string& name) = 0;
    // A file that a start of the service needs and that is missing or cannot be run (the
    // supervisor, the service's program), for the message of a failed start; empty when there
    // is none.
    virtual std::string missingForStart(const std::string&) { return {}; }
};

enum StartType { kAutoStart = 2, kDemandStart = 3, kDisabled = 4 };

struct ServiceConfig {
    std::string name;
    std::string displayName;
    // What the service does, in one line.
    std::string description;
    // The program (an absolute path) and its arguments.
    std::vector<std::string> argv;
    StartType startType = kAutoStart;
    // Failure actions: after the n-th failure in a row the n-th delay (the last one repeats)
    // before the program is started again; empty: a failure leaves the service stopped.
    std::vector<int> restartDelaysMs;
    // A run this long without a failure starts the count again; 0: never.
    int resetAfterS = 0;
    // How long a stop waits for the program before it is killed.
    int stopTimeoutS = 30;
};

// What the status file says of the last or current run.
struct Status {
    State state = kStopped;
    int pid = 0;          // the program's process while it runs
    int supervisor = 0;   // the supervisor's process
    int exitStatus = -1;  // wait status of the last run that ended; -1 none yet
    int restarts = 0;     // restarts by the failure actions in this supervisor's life
};

class ServiceManager : public Manager {
  public:
    // dir: the services directory (made owner-only when create makes it); supervisor: the path
    // of ks-svcsup.
    ServiceManager(std::string dir, std::string supervisor);

    int open() override;
    int openService(const std::string& name) override;
    int queryState(const std::string& name, State* state) override;
    int stop(const std::string& name) override;
    int start(const std::string& name) override;
    std::string missingForStart(const std::string& name) override;

    // Writes the control file (EEXIST when the service exists, EINVAL for a bad name, a
    // relative program or a line feed in a value).
    int create(const ServiceConfig& config);
    // Replaces the control file of an existing service.
    int change(const ServiceConfig& config);
    // Removes the control file and the status; EBUSY while the service runs (a service just
    // recorded stopped is waited for, up to two seconds, until its supervisor has let go).
    int remove(const std::string& name);
    // Reads a control file; EACCES when another user owns it or others may change it.
    int readConfig(const std::string& name, ServiceConfig* config);
    // The status of the current run, or of the last one while none runs.
    int queryStatus(const std::string& name, Status* status);

    const std::string& directory() const { return m_dir; }

  private:
    std::string path(const std::string& name, const char* suffix) const;
    // No supervisor holds the service, once one that recorded it stopped has gone.
    bool supervisorGone(const std::string& name);
    int write(const ServiceConfig& config, bool replace);

    std::string m_dir;
    std::string m_supervisor;
};

// The supervisor's body (ks-svcsup <dir> <name> <ready-fd>): runs the service until it is
// stopped or fails for good; the exit code is 0 after a stop.
int supervise(const std::string& dir, const std::string& name, int readyFd);

// A valid service name: letters, digits, '-', '_' and '.', not starting with '.'.
bool validName(const std::string& name);

class FakeManager : public Manager {
  public:
    struct Script {
        int openError = 0;
        int openServiceError = 0;
        int queryError = 0;
        int stopError = 0;
        int startError = 0;
        // Answers of successive queries; the last one repeats.
        std::vector<State> states{kStopped};
        // Answers after a stop or a start; empty: the script's states go on.
        std::vector<State> afterStop{};
        std::vector<State> afterStart{};
    };
    explicit FakeManager(Script script) : m_script(std::move(script)) {}

    int open() override { return m_script.openError; }
    int openService(const std::string&) override { return m_script.openServiceError; }
    int queryState(const std::string&, State* state) override {
        m_calls.push_back("query");
        if (m_script.queryError != 0) {
            return m_script.queryError;
        }
        *state = m_script.states.front();
        if (m_script.states.size() > 1) {
            m_script.states.erase(m_script.states.begin());
        }
        return 0;
    }
    int stop(const std::string&) override {
        m_calls.push_back("stop");
        if (m_script.stopError == 0 && !m_script.afterStop.empty()) {
            m_script.states = m_script.afterStop;
        }
        return m_script.stopError;
    }
    int start(const std::string&) override {
        m_calls.push_back("start");
        if (m_script.startError == 0 && !m_script.afterStart.empty()) {
            m_script.states = m_script.afterStart;
        }
        return m_script.startError;
    }
    // The controls in order, queries left out.
    std::vector<std::string> controls() const {
        std::vector<std::string> out;
        for (const std::string& c : m_calls) {
            if (c != "query") {
                out.push_back(c);
            }
        }
        return out;
    }
    size_t queries() const {
        size_t n = 0;
        for (const std::string& c : m_calls) {
            n += c == "query" ? 1 : 0;
        }
        return n;
    }

  private:
    Script m_script;
    std::vector<std::string> m_calls;
};

}  // namespace svcmgr
