// The main window of the instance configuration program: the instances of this host with their
// state, and Configure (the wizard, then the configuration run), Unconfigure (the
// administrator's login, then the removal), Show log, Refresh, Help and Close.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/mfc/backend.h"
#include "reverseproxy/config/cfg_common.h"
#include "reverseproxy/config/instance_run.h"
#include "reverseproxy/config/wizard.h"

namespace vrwebcfg {

// The states the list shows.
enum InstanceState { kStarted = 1, kStopped = 2, kConfigError = 3 };
const char* stateText(InstanceState state);

struct InstanceRow {
    InstanceState state = kStopped;
    std::string name;
};

struct InstanceTable {
    std::vector<InstanceRow> rows;  // in listing order
    // Files whose status or instance name could not be read, each with the message that says
    // so; they are left out of the list.
    std::vector<std::string> broken;
};
// The instances of <install>/etc/vexgardd-*.conf: "config" as started or stopped, "partial"
// as a configuration error; "unconfig" and other statuses are left out.
InstanceTable readInstanceTable(const std::string& install,
                                const std::function<bool(const std::string&)>& isRunning);

// The answer of a ping of the policy server: reached, or the message that says why not with
// the file it names (none for a policy server that does not answer).
struct PolicyServerPing {
    bool reached = false;
    uint32_t message = 0;
    std::string file;
};

// The ping of the policy server: brxsslcfg -ping with [manager] master-host and master-port of
// the runtime file (<runtime>/etc/ks.conf). A missing file, a file without those entries and a
// missing ping program are told apart from a ping that gets no answer (a program that cannot
// start, or another exit than 0).
PolicyServerPing pingPolicyServer(const std::string& runtimeDir);

// What the window runs; the program gives the real runs, tests may give others.
struct MainWindowEngine {
    std::function<bool(RunEnv&, const CfgValues&)> configInstance;
    std::function<bool(RunEnv&, const CfgValues&)> unconfigInstance;
    // Whether the instance's service runs.
    std::function<bool(const std::string&)> isServiceRunning;
    // Whether the policy server answers, and why not.
    std::function<PolicyServerPing()> pingPolicyServer;
};

class MainWindow {
  public:
    // Button and control ids of the window.
    enum : int {
        kList = 1005,
        kConfigure = 1007,
        kUnconfigure = 1008,
        kShowLog = 1009,
        kRefresh = 1010,
        kClose = 1022,
    };

    MainWindow(mfc::Backend& ui, CfgValues& values, MainWindowEngine engine, WizardPaths paths,
               std::function<RunEnv(WebConfigIO&)> makeEnv);

    // Shows the window until it is closed.
    void run();
    void refresh();
    const InstanceTable& table() const { return m_table; }
    // The window's dialog for the table as it stands.
    mfc::Dialog dialog() const;

    void configure();
    // Removes the instance of the selected row; none: only the refresh.
    void unconfigure(const std::string& instance);
    void showLog();

  private:
    // The policy server answers; otherwise the cause is shown.
    bool policyServerAnswers();
    mfc::Backend& m_ui;
    CfgValues& m_values;
    MainWindowEngine m_engine;
    WizardPaths m_paths;
    std::function<RunEnv(WebConfigIO&)> m_makeEnv;
    InstanceTable m_table;
};

}  // namespace vrwebcfg
