// The program with dialogs on the console program's main road (the authorization server
// registered, its service started through the supervisor): answered through the scripted back
// end, and as ksgtwcfg itself with its pages driven in headless chromium, it writes the same
// kswebgtw.conf as ksgtwcfg-cl answered on its terminal; the dialogs also unconfigure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "platform/mfc/scripted.h"
#include "platform/svcmgr/svcmgr.h"
#include "tests/fixtures/process_util.h"
#include "webplugin/config/console_road.h"
#include "webplugin/config/windows_io.h"

namespace {

using namespace gtwcfg_test;

const char kTemplate[] =
    "[ksweb-plugins]\nlog-file = msg__kswebgtw.log\n[gtwconfig]\nversion = 7.0.0.2\n";

// Sealed values differ from run to run: their form stays, their text not.
std::string comparable(const std::string& conf) {
    return std::regex_replace(conf, std::regex("\\{ksobf\\}[^\n]*"), "{ksobf}@SEALED@");
}

class DialogRoad : public ::testing::Test {
  protected:
    // The engine run in this process finds the runtime (whose ks.conf names the login's
    // domain) when its root is set before the install root's directories are first looked
    // up; the programs find the road's own.
    static void SetUpTestSuite() { s_runtime = useOwnRuntimeRoot(); }
    static void TearDownTestSuite() { std::system(("rm -rf '" + s_runtime + "'").c_str()); }
    static inline std::string s_runtime;

    void SetUp() override {
        resetRoot(true);
        m_road = std::make_unique<ConsoleRoad>(SVCMGR_TEST_SERVICE);
        writeFile(confPath() + ".template", kTemplate);
    }

    // kswebgtw.conf as the console program writes it on its main road; the machine is
    // unconfigured again afterwards.
    std::string consoleConfiguration() {
        ProgramRun configured = m_road->run("-action config", m_road->configAnswers());
        EXPECT_EQ(configured.exitCode, 0) << configured.out;
        std::string conf = readFile(confPath());
        unconfigure();
        return conf;
    }
    void unconfigure() {
        ProgramRun r = m_road->run("-action unconfig -interactive no" + m_road->credentials(), "");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_FALSE(exists(confPath()));
        std::remove((confPath() + ".bak").c_str());
    }

    std::unique_ptr<ConsoleRoad> m_road;
};

TEST_F(DialogRoad, TheDialogsWriteWhatTheConsoleWrites) {
    const std::string console = consoleConfiguration();
    ASSERT_NE(console.find("virtual-host = Default Web Site"), std::string::npos) << console;

    svcmgr::ServiceManager services(gtwcfg_services_dir(), m_road->bin + "/ks-svcsup");
    auto run = [&](mfc::ScriptedBackend& b, std::vector<std::string> args) {
        uint32_t st;
        {
            GTWConfigWindowsIO io(b);
            GTWConfigMain engine;
            engine.setServiceManager(&services);
            Args a(std::move(args));
            st = engine.run(io, a.argc(), a.argv.data());
        }
        std::string shown;
        for (const auto& d : b.shown()) {
            shown += "[" + d.dialog.text + "]\n";
        }
        EXPECT_TRUE(b.problems().empty()) << b.problems().front() << "\n" << shown;
        return st;
    };
    // The same answers: the site, the proposed host name, the administrator, the port; the
    // administrator's dialog first goes back to the host name.
    mfc::ScriptedBackend configure;
    ASSERT_EQ(configure.load("expect virtual hosts that are to be protected\n"
                             "choose 1004 Default Web Site\npress ok\n"
                             "expect hostname\npress ok\n"
                             "expect user name and password\npress wizard-back\n"
                             "expect hostname\npress ok\n"
                             "expect user name and password\nset 1027 " + m_road->adminId +
                                 "\nset 1028 " + m_road->password + "\n"
                             "press ok\n"
                             "expect authorization database updates\npress ok\n"
                             "expect QLBCO0153I\npress ok\n"),
              "");
    EXPECT_EQ(run(configure, {"-action", "config"}), 0u);
    const std::string dialogs = readFile(confPath());
    EXPECT_EQ(comparable(dialogs), comparable(console));
    // The host name went back and forth unchanged.
    EXPECT_EQ(configure.shown().at(3).dialog.control("1000")->value,
              configure.shown().at(1).dialog.control("1000")->value);

    // The complete unconfiguration through the dialogs: the site, the administrator, keep
    // the policy data.
    mfc::ScriptedBackend unconfigure;
    ASSERT_EQ(unconfigure.load("expect virtual hosts that are to be unprotected\n"
                               "choose 1004 Default Web Site\npress ok\n"
                               "expect user name and password\nset 1027 " + m_road->adminId +
                                 "\nset 1028 " + m_road->password + "\n"
                               "press ok\n"
                               "expect Remove associated information\nchoose 1021 No\npress ok\n"
                               "expect QLBCO0154I\npress ok\n"),
              "");
    EXPECT_EQ(run(unconfigure, {"-action", "unconfig"}), 0u);
    EXPECT_FALSE(exists(confPath()));
    EXPECT_EQ(services.openService("KSWebGTW"), ENOENT);
}

// ksgtwcfg itself: its address printed once, each page answered in chromium (a screenshot of
// each), "Next >" following the virtual-host list's selection.
TEST_F(DialogRoad, ChromiumAnswersTheProgramsPages) {
    if (access("/usr/bin/chromium", X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    const std::string console = consoleConfiguration();

    const std::string out = root() + "/ksgtwcfg.out";
    pid_t program = kstest::spawn({m_road->bin + "/ksgtwcfg", "-action", "config"}, out);
    ASSERT_GT(program, 0);
    std::string address;
    const std::regex announce("Open (http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{48}/) in a browser");
    for (int i = 0; i < 600 && address.empty(); ++i) {
        std::smatch m;
        std::string text = readFile(out);
        if (std::regex_search(text, m, announce)) {
            address = m[1];
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_FALSE(address.empty()) << readFile(out);

    const std::string list = "document.getElementById('1004')";
    const std::string pick = "const l=" + list +
                             ";for(const o of l.options)o.selected=o.text===%s;"
                             "l.dispatchEvent(new Event('change'));";
    auto choose = [&](const std::string& text) {
        return std::regex_replace(pick, std::regex("%s"), text);
    };
    const std::string next = "document.getElementById('b1').disabled";
    const std::string steps =
        "[{\"name\":\"virtual-hosts\",\"wait\":\"Specify the virtual hosts that are to be "
        "protected\",\"checks\":[\"" +
        next + "\",{\"do\":\"" + choose("'Default Web Site'") + "\",\"expect\":\"!" + next +
        "\"},{\"do\":\"" + choose("''") + "\",\"expect\":\"" + next + "\"},{\"do\":\"" +
        choose("'Default Web Site'") + "\",\"expect\":\"!" + next +
        "\"}],\"do\":\"document.getElementById('b1').click()\"},"
        "{\"name\":\"host-name\",\"wait\":\"Specify the hostname to use for this server.\","
        "\"checks\":[\"document.getElementById('1000').value.length>0\","
        "\"!document.getElementById('b1063').disabled\"],"
        "\"do\":\"document.getElementById('b1').click()\"},"
        "{\"name\":\"administrator-back\",\"wait\":\"Specify the user name and password\","
        "\"checks\":[\"document.getElementById('1028').type==='password'\"],"
        "\"do\":\"document.getElementById('b1063').click()\"},"
        "{\"name\":\"host-name-again\",\"wait\":\"Specify the hostname to use for this server.\","
        "\"do\":\"document.getElementById('b1').click()\"},"
        "{\"name\":\"administrator\",\"wait\":\"Specify the user name and password\","
        "\"do\":\"document.getElementById('1027').value='" + m_road->adminId + "';"
        "document.getElementById('1028').value='" + m_road->password + "';"
        "document.getElementById('b1').click()\"},"
        "{\"name\":\"port\",\"wait\":\"Specify the port to listen on\","
        "\"checks\":[\"document.getElementById('1000').value==='7237'\"],"
        "\"do\":\"document.getElementById('b1').click()\"},"
        "{\"name\":\"result\",\"wait\":\"QLBCO0153I\","
        "\"do\":\"document.getElementById('b1').click()\"}]";
    const std::string stepsFile = root() + "/steps.json";
    writeFile(stepsFile, steps);
    const std::string driverOut = root() + "/driver.out";
    pid_t driver = kstest::spawn(
        {"/usr/bin/python3", PAGE_DRIVER, address, stepsFile, std::string(SHOT_DIR)}, driverOut);
    ASSERT_GT(driver, 0);
    int st = 0;
    waitpid(driver, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << readFile(driverOut);

    // The program ends once its last box is answered.
    int programStatus = -1;
    for (int i = 0; i < 1200; ++i) {
        if (waitpid(program, &programStatus, WNOHANG) == program) {
            program = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (program > 0) {
        kstest::stop_process(&program);
        ADD_FAILURE() << "ksgtwcfg did not end\n" << readFile(out);
    } else {
        EXPECT_TRUE(WIFEXITED(programStatus) && WEXITSTATUS(programStatus) == 0) << readFile(out);
    }
    std::string text = readFile(out);
    EXPECT_EQ(text.find("http://"), text.rfind("http://")) << "the address is printed once";
    EXPECT_EQ(text.find(m_road->password), std::string::npos);
    EXPECT_EQ(readFile(logDir() + "msg__ksgtwcfg_utf8.log").find(m_road->password),
              std::string::npos);
    EXPECT_EQ(comparable(readFile(confPath())), comparable(console));
    unconfigure();
}

}  // namespace
