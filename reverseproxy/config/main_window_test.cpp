/*
 * Checks the instance list, the conditions for Configure and Unconfigure, and the causes a ping
 * reports, all on files in a temporary directory. The fixture fills etc with instance files for
 * the different outcomes of readInstanceTable. A ScriptedBackend plays the user: it is loaded with
 * the texts to expect and the buttons to press, and its problems() and shown() tell afterwards
 * whether the dialogs came as scripted. The engine's callbacks are lambdas or left empty, so no
 * real configuration or removal runs.
 */
#include "reverseproxy/config/main_window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/mfc/scripted.h"
#include "reverseproxy/config/instance_service.h"

namespace fs = std::filesystem;

namespace {

// Creates the parent directories, so a caller can name etc/ or sbin/ under an empty root. The
// stream is closed when the statement ends; a script still open for writing could not be executed.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Has no azn-app-host entry, so unconfigure() has to fall back on the local host name for such a
// file.
std::string instanceFile(const std::string& status, const std::string& name) {
    return "# an instance\n[vexgard-config]\nstatus = " + status + "\ninstance-name = " + name +
           "\n[ssl]\nssl-local-domain = Default\n";
}

class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/vrwebcfg-window-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        root = t;
        values.installDir = root;
        // With one directory for both roles, the ks.conf of the ping test lies beside the instance
        // files; its name does not match their pattern.
        values.runtimeDir = root;
        const std::string etc = root + "/etc/";
        // The eight files give three rows (web1, web2, half) and two broken entries (broken,
        // noname). gone and odd are dropped for their status, and the template is not matched by
        // name although its content would be valid.
        writeFile(etc + "vexgardd-web1.conf", instanceFile("config", "web1"));
        writeFile(etc + "vexgardd-web2.conf", instanceFile("config", "web2"));
        writeFile(etc + "vexgardd-half.conf", instanceFile("partial", "half"));
        writeFile(etc + "vexgardd-gone.conf", instanceFile("unconfig", "gone"));
        writeFile(etc + "vexgardd-odd.conf", instanceFile("maybe", "odd"));
        writeFile(etc + "vexgardd-broken.conf", "[vexgard-config]\ninstance-name = broken\n");
        writeFile(etc + "vexgardd-noname.conf", "[vexgard-config]\nstatus = config\n");
        writeFile(etc + "vexgardd.conf.template", instanceFile("config", "template"));
        fs::create_directories(root + "/log");
    }
    void TearDown() override { fs::remove_all(root); }

    std::string root;
    vrwebcfg::CfgValues values;
};

// The list through the instance services of the installation: web1's service runs under the
// supervisor, web2 has none.
TEST_F(MainWindowTest, TheListShowsEachInstancesStateAndReportsBrokenFiles) {
    svcmgr::ServiceManager services(vrwebcfg::servicesDir(root), KS_SVCSUP);
    svcmgr::ServiceConfig config;
    // The service is found again by its name, so the name comes from the same module as the lookup
    // and is not spelled out here.
    config.name = vrwebcfg::instanceServiceName("web1");
    config.displayName = "Security Sentrix Vexgard-web1";
    config.argv = {SVCMGR_TEST_SERVICE, "ready"};
    ASSERT_EQ(services.create(config), 0);
    ASSERT_EQ(services.start(config.name), 0);
    svcmgr::State state = svcmgr::kStopped;
    // A successful start() does not yet mean that the service runs, so its state is polled, for at
    // most about 600 times 50 ms, or 30 seconds.
    for (int i = 0; i < 600 && state != svcmgr::kRunning; ++i) {
        ASSERT_EQ(services.queryState(config.name, &state), 0);
        if (state != svcmgr::kRunning)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(state, svcmgr::kRunning);

    mfc::ScriptedBackend ui;
    vrwebcfg::WebConfigWindowsIO io(root + "/log/msg__vrweb_config.log", ui);
    vrwebcfg::InstanceService service(io, ui, services);
    vrwebcfg::InstanceTable t = vrwebcfg::readInstanceTable(
        root, [&](const std::string& i) { return service.isServiceRunning(i); });
    // The table has been read by now, so the service can go. Stopping it ahead of the checks keeps
    // a failed ASSERT, which leaves the test at once, from skipping the stop.
    services.stop(config.name);

    // A map, because the rows come in directory order, which is not fixed.
    std::map<std::string, std::string> listed;
    for (const vrwebcfg::InstanceRow& r : t.rows)
        listed[r.name] = vrwebcfg::stateText(r.state);
    const std::map<std::string, std::string> expected = {
        {"web1", "Started"}, {"web2", "Stopped"}, {"half", "Configuration error"}};
    EXPECT_EQ(listed, expected);
    ASSERT_EQ(t.broken.size(), 2u);
    // Joined for the same reason: either file may come first.
    std::string broken = t.broken[0] + "\n" + t.broken[1];
    EXPECT_NE(broken.find("NTXCF0495E   The configuration value of an entry [vexgard-config] "
                          "'status' could not be retrieved from the configuration file '" +
                          root + "/etc/vexgardd-broken.conf'."),
              std::string::npos)
        << broken;
    EXPECT_NE(broken.find("'instance-name'"), std::string::npos) << broken;

    // The window's page holds the same.
    vrwebcfg::MainWindow window(ui, values, {nullptr, nullptr, nullptr, nullptr}, {},
                                [&](vrwebcfg::WebConfigIO& w) {
                                    return vrwebcfg::RunEnv{w, ui, services, ""};
                                });
    // This window has no isServiceRunning callback, so web1 counts as stopped here. The checks
    // below therefore look at the number of rows, the text of half and the broken file, not at
    // web1's state.
    mfc::Dialog d = window.dialog();
    // The text form of MainWindow::kList, which dialog() uses as the id of the list.
    const mfc::Control* list = d.control("1005");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->items.size(), 3u);
    const std::string page = mfc::renderPage(d, "/t/answer", 1, "", "");
    EXPECT_NE(page.find("half \xe2\x80\x94 Configuration error"), std::string::npos);
    EXPECT_EQ(page.find("gone"), std::string::npos);
    EXPECT_NE(page.find("vexgardd-broken.conf"), std::string::npos);
}

// Configure and Unconfigure stop at a policy server that does not answer; Unconfigure without
// a row only refreshes; the removal page comes back after a refused login and Cancel leaves
// the instance as it was.
TEST_F(MainWindowTest, TheButtonsRunOnlyWhatTheirChecksAllow) {
    svcmgr::ServiceManager services(vrwebcfg::servicesDir(root), KS_SVCSUP);
    int configured = 0, removed = 0;
    // The lambda holds a reference to this variable, so changing it later also affects the copy of
    // the engine inside the window.
    bool answers = false;
    vrwebcfg::MainWindowEngine engine;
    engine.configInstance = [&](vrwebcfg::RunEnv&, const vrwebcfg::CfgValues&) {
        ++configured;
        return true;
    };
    engine.unconfigInstance = [&](vrwebcfg::RunEnv&, const vrwebcfg::CfgValues&) {
        ++removed;
        return true;
    };
    engine.isServiceRunning = [](const std::string&) { return false; };
    // Sets neither message nor file, so a ping that is not reached makes the window fall back on
    // NTXCF0468E.
    engine.pingPolicyServer = [&] {
        vrwebcfg::PolicyServerPing ping;
        ping.reached = answers;
        return ping;
    };
    mfc::ScriptedBackend ui;
    // The first two lines serve configure() and the first unconfigure(). In the third step one ok
    // submits the page and the next closes the error box; then the page returns and is left with
    // back. An empty result of load means that the script was accepted.
    ASSERT_EQ(ui.load("expect NTXCF0468E\npress ok\n"
                      "expect NTXCF0468E\npress ok\n"
                      "expect Administrator Identification\nset 1060 nobody\nset 1062 wrong\n"
                      "press ok\npress ok\n"
                      "expect Administrator Identification\npress back\n"),
              "");
    vrwebcfg::MainWindow window(ui, values, engine, {}, [&](vrwebcfg::WebConfigIO& w) {
        return vrwebcfg::RunEnv{w, ui, services, ""};
    });
    // The calls have to keep the order of the script.
    window.configure();
    window.unconfigure("web2");
    window.unconfigure("");  // no row selected: nothing is shown
    answers = true;
    window.unconfigure("web2");
    EXPECT_EQ(configured, 0);
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(ui.problems().empty()) << ui.problems().front();
    // One box for each of the first two calls, none for the empty name, and three dialogs for the
    // last call: page, error box, page.
    ASSERT_EQ(ui.shown().size(), 5u);
    // The refused login's box, between the two showings of the page.
    EXPECT_EQ(ui.shown()[3].dialog.icon, mfc::Dialog::Icon::Error);
    // unconfigure() sets the instance and the host name before it shows the page, so both remain
    // after the page is left.
    EXPECT_EQ(values.instance, "web2");
    EXPECT_EQ(values.hostName.empty(), false);
    EXPECT_EQ(window.table().rows.size(), 3u);
}

// The ping says why the policy server could not be asked: the runtime's file that is missing
// or names no policy server, or the ping program that is missing, each named; a ping that
// runs and fails is the policy server that does not answer.
TEST_F(MainWindowTest, PingNamesWhatIsMissing) {
    const std::string conf = root + "/etc/ks.conf";
    const std::string ping = root + "/sbin/brxsslcfg";
    // From case to case the setup gets one step further through the checks of pingPolicyServer, up
    // to a ping that succeeds.
    struct Case {
        const char* name;
        const char* ksConf;  // null: none
        const char* program;  // the ping program's script; null: none
        bool reached;
        uint32_t message;
        std::string file;
    } cases[] = {
        {"no ks.conf", nullptr, "exit 0", false, 0x389D5309u, conf},
        {"no policy server in ks.conf", "[ksrte]\nuser-reg-type = file\n", "exit 0", false,
         0x389D530Au, conf},
        {"no ping program", "[manager]\nmaster-host = localhost\nmaster-port = 7135\n", nullptr,
         false, 0x389D530Bu, ping},
        {"a ping without an answer", "[manager]\nmaster-host = localhost\nmaster-port = 7135\n",
         "exit 1", false, 0x389D51D4u, ""},
        {"the policy server answers", "[manager]\nmaster-host = localhost\nmaster-port = 7135\n",
         "[ \"$*\" = '-ping -h localhost -p 7135' ]", true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go in each round, since a null in the table means absent and the previous
        // case may have left one.
        fs::remove(conf);
        fs::remove(ping);
        if (c.ksConf != nullptr) {
            writeFile(conf, c.ksConf);
        }
        if (c.program != nullptr) {
            // The script's last command decides the exit code. In the final case that is a
            // comparison of the arguments, so reaching the server there also proves the command
            // line, including host and port from ks.conf.
            writeFile(ping, std::string("#!/bin/sh\n") + c.program + "\n");
            // A newly written file has no execute permission, and without it pingPolicyServer
            // would report the program as missing.
            fs::permissions(ping, fs::perms::owner_all);
        }
        vrwebcfg::PolicyServerPing got = vrwebcfg::pingPolicyServer(root);
        EXPECT_EQ(got.reached, c.reached);
        if (!c.reached) {
            EXPECT_EQ(got.message, c.message);
            EXPECT_EQ(got.file, c.file);
        }
    }
    // The window shows the cause.
    fs::remove(conf);
    vrwebcfg::MainWindowEngine engine;
    engine.isServiceRunning = [](const std::string&) { return false; };
    // Uses the real ping, so the cause travels the whole way from the missing file to the box.
    // configInstance stays empty, because configure() has to return before it gets there.
    engine.pingPolicyServer = [&] { return vrwebcfg::pingPolicyServer(root); };
    mfc::ScriptedBackend ui;
    ASSERT_EQ(ui.load("expect NTXCF0777E\npress ok\n"), "");
    svcmgr::ServiceManager services(vrwebcfg::servicesDir(root), KS_SVCSUP);
    vrwebcfg::MainWindow window(ui, values, engine, {}, [&](vrwebcfg::WebConfigIO& w) {
        return vrwebcfg::RunEnv{w, ui, services, ""};
    });
    window.configure();
    EXPECT_TRUE(ui.problems().empty()) << ui.problems().front();
    // A single dialog means that the wizard did not open after the error.
    ASSERT_EQ(ui.shown().size(), 1u);
    EXPECT_NE(ui.shown()[0].dialog.text.find(conf), std::string::npos) << ui.shown()[0].dialog.text;
}

}  // namespace
