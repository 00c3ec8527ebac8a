/*
 * Lists the Vexgard instances found in the installation's etc directory and runs a modal loop from
 * which they are configured or removed. Each round of run() builds a new dialog from m_table and
 * acts on the button's id, so a change on disk shows only after refresh(). Configure and
 * Unconfigure first ask the policy server through the engine, then fill the shared m_values, which
 * the wizard or the login page completes, and pass it to an engine callback with a RunEnv made for
 * that run. The table is read again after a run, whatever its result.
 */
#include "reverseproxy/config/main_window.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "reverseproxy/config/cfg_io.h"

namespace vrwebcfg {

namespace {

// The codes rise in step with the message numbers, which allows a check of a new one: 0495 - 0468
// is 27, and so is 0x51EF - 0x51D4.
constexpr uint32_t kValueMissing = 0x389D51EF;    // NTXCF0495E
constexpr uint32_t kNoPolicyServer = 0x389D51D4;  // NTXCF0468E
constexpr uint32_t kNoRuntimeConf = 0x389D5309;   // NTXCF0777E
constexpr uint32_t kNoPolicyServerNamed = 0x389D530A;  // NTXCF0778E
constexpr uint32_t kNoPingProgram = 0x389D530B;   // NTXCF0779E
constexpr uint32_t kNotConfigured = 0x389D51D9;   // NTXCF0473E

constexpr unsigned kPingSeconds = 60;
// The log page shows the end of a long log.
constexpr std::size_t kLogShown = 64 * 1024;

const char kTitle[] = "Security Sentrix Vexgard Configuration";

// stat follows symbolic links, so a link to a regular file counts; a missing file and a failed
// stat both give false.
bool isFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The return after the switch serves a value outside the enumeration. Without a default label, a
// compiler that warns about switches can point out a state added later.
const char* stateText(InstanceState state) {
    switch (state) {
        case kStarted:
            return "Started";
        case kStopped:
            return "Stopped";
        case kConfigError:
            return "Configuration error";
    }
    return "";
}

// An etc directory that cannot be opened gives an empty table, not an error. The rows keep the
// order of readdir, which is not sorted.
InstanceTable readInstanceTable(const std::string& install,
                                const std::function<bool(const std::string&)>& isRunning) {
    InstanceTable t;
    const std::string etc = install + "/etc";
    DIR* d = opendir(etc.c_str());
    if (d == nullptr)
        return t;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        // vexgardd-web1.conf matches; vexgardd.conf.template does not, as it lacks the hyphen and
        // has another ending.
        if (fnmatch("vexgardd-*.conf", e->d_name, FNM_PERIOD) == 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : names) {
        const std::string file = etc + "/" + name;
        if (!isFile(file))
            continue;
        CfgRead status = getCfgValue(file, "vexgard-config", "status");
        CfgRead instance = getCfgValue(file, "vexgard-config", "instance-name");
        // Both entries are read before either is judged. If both fail, the message names status,
        // so a file adds at most one line to broken.
        if (status.status != CfgRead::Found || instance.status != CfgRead::Found) {
            // Reported (getCfgValue routed it) and left out; the others are still listed.
            const char* key = status.status != CfgRead::Found ? "status" : "instance-name";
            t.broken.push_back(formatMessage(kValueMissing, "vexgard-config", key, file.c_str()));
            continue;
        }
        InstanceRow row;
        // The name is taken from the entry, not from the file name. unconfigure() later derives
        // the file's path from it, so the two have to agree.
        row.name = instance.value;
        if (status.value == "config") {
            // An empty isRunning counts as not running, so a window without that callback shows
            // its configured instances as stopped.
            row.state = isRunning && isRunning(row.name) ? kStarted : kStopped;
        } else if (status.value == "partial") {
            row.state = kConfigError;
        } else {
            continue;
        }
        t.rows.push_back(std::move(row));
    }
    return t;
}

// The checks run from the file to its entries to the program, and the first that fails returns.
// Only the last outcome, a ping without an answer, leaves file empty; policyServerAnswers() tells
// the cases apart by that.
PolicyServerPing pingPolicyServer(const std::string& runtimeDir) {
    PolicyServerPing r;
    const std::string runtimeConf = runtimeDir + "/etc/ks.conf";
    if (!isFile(runtimeConf)) {
        r.message = kNoRuntimeConf;
        r.file = runtimeConf;
        return r;
    }
    CfgRead host = getCfgValue(runtimeConf, "manager", "master-host");
    CfgRead port = getCfgValue(runtimeConf, "manager", "master-port");
    if (host.status != CfgRead::Found || port.status != CfgRead::Found) {
        r.message = kNoPolicyServerNamed;
        r.file = runtimeConf;
        return r;
    }
    const std::string program = runtimeDir + "/sbin/brxsslcfg";
    // A directory can pass X_OK too, so the file type is tested as well.
    if (!isFile(program) || access(program.c_str(), X_OK) != 0) {
        r.message = kNoPingProgram;
        r.file = program;
        return r;
    }
    int code = 0;
    // code starts at 0, which alone would look like success; it therefore counts only when
    // runCommand itself returns true.
    r.reached =
        runCommand({program, "-ping", "-h", host.value, "-p", port.value}, kPingSeconds, &code) &&
        code == 0;
    if (!r.reached)
        r.message = kNoPolicyServer;
    return r;
}

// Without an engine callback ping keeps its defaults, not reached and message 0, so the box shows
// kNoPolicyServer and neither task starts.
bool MainWindow::policyServerAnswers() {
    PolicyServerPing ping;
    if (m_engine.pingPolicyServer)
        ping = m_engine.pingPolicyServer();
    if (ping.reached)
        return true;
    if (ping.file.empty())
        showError(m_ui, ping.message != 0 ? ping.message : kNoPolicyServer, "");
    else
        showError(m_ui, ping.message, "%s", ping.file.c_str());
    return false;
}

// The callbacks must be set in engine before this call, since refresh() already uses
// isServiceRunning here. ui and values are kept as references and must outlive the window.
MainWindow::MainWindow(mfc::Backend& ui, CfgValues& values, MainWindowEngine engine,
                       WizardPaths paths, std::function<RunEnv(WebConfigIO&)> makeEnv)
    : m_ui(ui),
      m_values(values),
      m_engine(std::move(engine)),
      m_paths(std::move(paths)),
      m_makeEnv(std::move(makeEnv)) {
    refresh();
}

void MainWindow::refresh() {
    m_table = readInstanceTable(m_values.installDir, m_engine.isServiceRunning);
}

mfc::Dialog MainWindow::dialog() const {
    mfc::Dialog d;
    d.title = kTitle;
    d.text = "Configuration tasks and status information for Vexgard instances.";
    mfc::Control list;
    list.kind = mfc::ControlKind::List;
    list.id = std::to_string(kList);
    list.label = "Vexgard Instance \xe2\x80\x94 Status";
    // Item i of the list is row i of m_table; run() turns the selection back into a name by that
    // index.
    for (const InstanceRow& r : m_table.rows)
        list.addItem(r.name + " \xe2\x80\x94 " + stateText(r.state));
    d.add(list);
    for (std::size_t i = 0; i < m_table.broken.size(); ++i) {
        mfc::Control l;
        l.id = "broken" + std::to_string(i);
        l.label = m_table.broken[i];
        d.add(l);
    }
    // Texts without the desktop's mnemonic marks, which a page does not use.
    d.addButton(kConfigure, "Configure...");
    d.addButton(kUnconfigure, "Unconfigure...");
    // Applies to the button added last, so it has to stay directly behind the Unconfigure line.
    d.buttons.back().needsSelection = list.id;
    d.addButton(kShowLog, "Show log...");
    d.addButton(kRefresh, "Refresh");
    d.addButton(kClose, "Close");
    d.help =
        "The list shows the Vexgard instances of this host and their state: Started (the "
        "instance runs), Stopped (it is configured but does not run) or Configuration error (its "
        "configuration failed part way; unconfigure it and configure it again).\n"
        "Configure... creates a new instance through a series of pages; every configured "
        "instance must run before a new one is configured.\n"
        "Unconfigure... removes the selected instance after an administrator's login.\n"
        "Show log... shows the configuration log. Refresh reads the instances again.";
    return d;
}

void MainWindow::run() {
    while (true) {
        mfc::Dialog d = dialog();
        int r = m_ui.runModal(d);
        switch (r) {
            case kConfigure:
                configure();
                break;
            case kUnconfigure: {
                const mfc::Control* list = d.control(std::to_string(kList));
                std::string name;
                // m_table has not changed since dialog() built the list, so the indexes still fit.
                // With several rows selected the last one wins; with none the name stays empty and
                // unconfigure() only refreshes.
                for (std::size_t i = 0; list != nullptr && i < list->items.size(); ++i) {
                    if (i < list->selected.size() && list->selected[i] && i < m_table.rows.size())
                        name = m_table.rows[i].name;
                }
                unconfigure(name);
                break;
            }
            case kShowLog:
                showLog();
                break;
            case kRefresh:
                refresh();
                break;
            default:  // Close, or the window cancelled
                return;
        }
    }
}

void MainWindow::configure() {
    if (!policyServerAnswers())
        return;
    {
        WebConfigWindowsIO io(Layout{m_values.installDir, ""}.configLog(), m_ui);
        // m_values is shared by all runs, so answers of an earlier one must go before the wizard
        // starts. installDir has to survive the reset, because refresh() reads it afterwards.
        m_values.reset();
        Wizard wizard(m_ui, m_values, m_paths);
        if (wizard.run()) {
            m_ui.progress("Security Sentrix Vexgard Configuration Progress: Configuring and "
                          "starting Vexgard server...");
            RunEnv env = m_makeEnv(io);
            bool ok = m_engine.configInstance(env, m_values);
            m_ui.progress("");
            if (!ok)
                io.showMessage(kNotConfigured, m_values.instance.c_str());
        }
    }
    refresh();
}

void MainWindow::unconfigure(const std::string& instance) {
    if (instance.empty()) {
        refresh();
        return;
    }
    if (!policyServerAnswers())
        return;
    {
        WebConfigWindowsIO io(Layout{m_values.installDir, ""}.configLog(), m_ui);
        m_values.reset();
        m_values.instance = instance;
        const std::string conf = Layout{m_values.installDir, instance}.confFile();
        // Read before the login page and the removal, while the instance's file still holds its
        // entries.
        CfgRead host = getCfgValue(conf, "aznapi-configuration", "azn-app-host");
        m_values.hostName = host.status == CfgRead::Found ? host.value : localHostName();
        // Without a local domain of its own the instance was registered in the default one.
        CfgRead domain = getCfgValue(conf, "ssl", "ssl-local-domain");
        m_values.domain = domain.status == CfgRead::Found ? domain.value : "Default";
        // A refused login shows the page again, and any result but kPageOk ends the loop without a
        // removal. After an accepted login the removal runs once and the break leaves the loop.
        while (showRemovalAdminPage(m_ui, m_values) == kPageOk) {
            if (!validateAdmin(m_ui, m_values.domain, resolveSystemId(m_values.adminId),
                               m_values.adminPwd))
                continue;
            m_ui.progress(
                "Security Sentrix Vexgard Removing Configuration Progress: Stopping Vexgard "
                "server and removing configuration...");
            RunEnv env = m_makeEnv(io);
            m_engine.unconfigInstance(env, m_values);
            m_ui.progress("");
            break;
        }
    }
    refresh();
}

void MainWindow::showLog() {
    const std::string file = Layout{m_values.installDir, ""}.configLog();
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // A missing log and an empty one both leave log empty and get the same text in the dialog.
    if (in)
        text << in.rdbuf();
    std::string log = text.str();
    // Cuts by bytes, so the first line shown may be incomplete. A log of 70000 bytes loses its
    // first 4464 and keeps 65536 behind the dots.
    if (log.size() > kLogShown)
        log = "...\n" + log.substr(log.size() - kLogShown);
    mfc::Dialog d;
    d.title = file;
    d.text = log.empty() ? "(The configuration log is empty.)" : log;
    d.addButton(mfc::kOk, "Close");
    m_ui.runModal(d);
}

}  // namespace vrwebcfg
