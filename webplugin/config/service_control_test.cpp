// The authorization server controlled through the real service layer: kswebgtw in a private
// install root (scripts/demo-plugin-layout.sh), run by the supervisor as the service KSWebGTW.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "platform/svcmgr/svcmgr.h"
#include "webplugin/config/config_main.h"
#include "webplugin/config/testing_io.h"
#include "webplugin/core/system/install_dirs.h"

namespace {

using namespace gtwcfg_test;

// The demo layout, made once before the first directory lookup of the process.
struct Layout {
    std::string root;
    // The process id in the name keeps the shared objects of test processes running at the same
    // time apart.
    std::string channel;
    // Builds the layout, points the environment at it, and only then reloads the settings and
    // loads the messages. The steps use EXPECT because a fatal gtest assertion cannot return from
    // a constructor.
    Layout() {
        char tmpl[] = "/tmp/gtwcfgsvc.XXXXXX";
        root = mkdtemp(tmpl);
        channel = "cfgsvc." + std::to_string(getpid());
        std::string cmd = std::string(KS_SOURCE_DIR) + "/scripts/demo-plugin-layout.sh '" + root +
                          "' '" + KS_BINARY_DIR + "' '" + channel + "' >/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_PLUG_IN_FOR_WEB_SERVERS_PATH", root.c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (root + "/etc/registry.conf").c_str(), 1);
        setenv("KS_KSAUTHZN_POLICY_FILE", (root + "/etc/policy.conf").c_str(), 1);
        // The runtime's ks.conf names the policy domain that a configuration logs in to.
        std::string runtime = root + "/runtime";
        EXPECT_EQ(std::system(("mkdir -p '" + runtime + "/etc'").c_str()), 0);
        writeFile(runtime + "/etc/ks.conf", "[ssl]\nssl-local-domain = Default\n");
        // The variable name is derived from the registry key by the settings library, so the
        // runtime path is overridden under the name that the library itself looks up.
        setenv(ks_settings_env_name("registry", std::string(GTW_RUNTIME_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               runtime.c_str(), 1);
        ks_settings_reload();
        GTWConfigMain::initMessages("ksgtwcfg-cl");
    }
    // Runs when the process exits normally, as the object is a function static. In the first
    // command the asterisks stand outside the quotes so that the shell expands them, while the
    // channel is quoted and taken literally.
    ~Layout() {
        std::system(("rm -f /dev/shm/ksgtw.*':" + channel + ":'*").c_str());
        std::system(("rm -rf '" + root + "'").c_str());
    }
    // The names in /dev/shm of the channel's objects.
    std::vector<std::string> objects() const {
        std::vector<std::string> names;
        // If the directory cannot be opened the list is empty, the same answer as when no object
        // exists.
        DIR* d = opendir("/dev/shm");
        if (d == nullptr) {
            return names;
        }
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The colon on both sides makes the match exact: ':cfgsvc.12:' is not found in a name
            // that holds ':cfgsvc.123:'.
            if (n.find(":" + channel + ":") != std::string::npos) {
                names.push_back(n);
            }
        }
        closedir(d);
        return names;
    }
};

// The first call builds the layout and later calls return the same one. All tests of the process
// therefore share its files, and a test that rewrites kswebgtw.conf has to put the old text back.
Layout& layout() {
    static Layout l;
    return l;
}

std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) {
        out += s + " ";
    }
    return out;
}

class ServiceControl : public ::testing::Test {
  protected:
    void SetUp() override {
        // The layout has to exist before the services directory is looked up on the next line,
        // because its constructor sets the paths in the environment.
        layout();
        m_services = std::make_unique<svcmgr::ServiceManager>(gtwcfg_services_dir(), KS_SVCSUP);
    }
    // gtest calls this after a failed ASSERT too, so a server left running by a broken test is
    // still stopped. The state is polled for up to 20 seconds before the service is removed; a
    // query that fails, as for a service that was never created, ends the wait at once.
    void TearDown() override {
        m_services->stop("KSWebGTW");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        svcmgr::State s = svcmgr::kRunning;
        while (m_services->queryState("KSWebGTW", &s) == 0 && s != svcmgr::kStopped &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_services->remove("KSWebGTW");
    }
    // Builds the service definition around a given command line. The restart delay of 500 and the
    // reset time of 20 are the values that the last test expects a first configuration to write,
    // so both run under the same failure action.
    svcmgr::ServiceConfig server(std::vector<std::string> argv) {
        svcmgr::ServiceConfig c;
        c.name = "KSWebGTW";
        c.displayName = "Sentrix Plug-in for Web Servers authorization server";
        c.argv = std::move(argv);
        c.restartDelaysMs = {500};
        c.resetAfterS = 20;
        return c;
    }
    std::unique_ptr<svcmgr::ServiceManager> m_services;
};

TEST_F(ServiceControl, KswebgtwRunsOnceReadyAndStopsWithoutItsWorkerObjects) {
    ASSERT_EQ(m_services->create(server({KSWEBGTW})), 0);
    RecordingIO io;
    GTWConfigMain engine;
    engine.setServiceManager(m_services.get());
    engine.setServiceWait(60000, 20);
    // The first argument selects the operation: 1 starts, 2 restarts and 0 stops, as the states
    // checked after each call show.
    ASSERT_EQ(engine.controlServer(1, io), 0u) << io.allText() << join(io.errors);
    svcmgr::Status status;
    ASSERT_EQ(m_services->queryStatus("KSWebGTW", &status), 0);
    EXPECT_EQ(status.state, svcmgr::kRunning);
    std::string log = readFile(layout().root + "/log/msg__kswebgtw.log");
    // The line in the log proves that the server came up on this test's channel and not on another
    // one.
    EXPECT_NE(log.find("serving on " + layout().channel), std::string::npos) << log;
    // Objects must exist while the server runs; otherwise the check after the stop would pass
    // without having shown any cleanup.
    EXPECT_FALSE(layout().objects().empty());

    // A restart: the same service, stopped and started again.
    ASSERT_EQ(engine.controlServer(2, io), 0u) << io.allText();
    ASSERT_EQ(m_services->queryStatus("KSWebGTW", &status), 0);
    EXPECT_EQ(status.state, svcmgr::kRunning);

    ASSERT_EQ(engine.controlServer(0, io), 0u) << io.allText();
    // Starting from kRunning means that a query which left the variable alone could not pass for a
    // stopped service.
    svcmgr::State state = svcmgr::kRunning;
    ASSERT_EQ(m_services->queryState("KSWebGTW", &state), 0);
    EXPECT_EQ(state, svcmgr::kStopped);
    ASSERT_EQ(m_services->queryStatus("KSWebGTW", &status), 0);
    // The exit code has meaning only if WIFEXITED holds, so that is tested first. A server ended
    // by a signal fails here although its state is also stopped.
    EXPECT_TRUE(WIFEXITED(status.exitStatus) && WEXITSTATUS(status.exitStatus) == 0)
        << status.exitStatus;
    // Only the channel's semaphore-set registry stays, for a plug-in still attached to tell
    // that the server restarted; no worker segment, semaphore or notification socket.
    std::vector<std::string> left = layout().objects();
    for (const std::string& n : left) {
        EXPECT_NE(n.find(":MGR"), std::string::npos) << join(left);
    }
    EXPECT_FALSE(exists(gtwcfg_services_dir() + "/KSWebGTW.notify"));
    // The same RecordingIO served the start, the restart and the stop, so this covers errors from
    // all three.
    EXPECT_TRUE(io.errors.empty()) << join(io.errors);
}

TEST_F(ServiceControl, ProgramThatEndsAtOnceLeavesTheServiceStoppedWithItsStatus) {
    std::string log = layout().root + "/log/msg__kswebgtw.log";
    // The server's log, as the configuration names it (the demo's file does not).
    std::string conf = layout().root + "/etc/kswebgtw.conf";
    std::string original = readFile(conf);
    // The section goes in front of the demo text, which is kept for the restore at the end. The
    // file name is relative and denotes the file in the layout's log directory that the shell
    // command below appends to.
    writeFile(conf, "[ksweb-plugins]\nlog-file = msg__kswebgtw.log\n" + original);
    ASSERT_EQ(m_services->create(server({"/bin/sh", "-c",
                                         "echo 'QLBIC0999E   the channel is in use' >> '" + log +
                                             "'; exit 3"})),
              0);
    RecordingIO io;
    GTWConfigMain engine;
    engine.setServiceManager(m_services.get());
    engine.setServiceWait(20000, 20);
    EXPECT_EQ(engine.controlServer(1, io), 0x35E1E04Bu) << io.allText();
    EXPECT_TRUE(io.shown(0x35E1E188u)) << io.allText();
    ASSERT_FALSE(io.errors.empty());
    // The shell's output is redirected to the log, so this text can only have reached the errors
    // by the engine reading that file.
    EXPECT_EQ(io.errors.back(), "QLBIC0999E   the channel is in use");
    svcmgr::Status status;
    ASSERT_EQ(m_services->queryStatus("KSWebGTW", &status), 0);
    EXPECT_EQ(status.state, svcmgr::kStopped);
    EXPECT_TRUE(WIFEXITED(status.exitStatus) && WEXITSTATUS(status.exitStatus) == 3)
        << status.exitStatus;
    // The definition has a restart delay, yet an exit during the start is not followed by another
    // attempt: the service stays stopped with status 3.
    EXPECT_EQ(status.restarts, 0);
    writeFile(conf, original);
}

// A first configuration's file, the shipped template, is one the server starts on.
TEST_F(ServiceControl, TheTemplateIsAConfigurationTheServerStartsOn) {
    std::string conf = layout().root + "/etc/kswebgtw.conf";
    std::string original = readFile(conf);
    std::string text = readFile(std::string(KS_SOURCE_DIR) + "/data/kswebgtw/kswebgtw.conf.template");
    ASSERT_NE(text.find("id = proxy.sm\n"), std::string::npos);
    // The 14 characters are 'id = ' (5), 'proxy.sm' (8) and the newline (1). A changed search text
    // needs a changed length, or part of the neighbouring line is lost or left over.
    text.replace(text.find("id = proxy.sm\n"), 14, "id = " + layout().channel + "\n");
    // The added section points the module search at the build tree, where this test's modules are.
    text += "\n[module-mgr]\npath = " + std::string(KS_BINARY_DIR) +
            "/webplugin/proxy/module/modules/ba\n";
    writeFile(conf, text);
    ASSERT_EQ(m_services->create(server({KSWEBGTW})), 0);
    RecordingIO io;
    GTWConfigMain engine;
    engine.setServiceManager(m_services.get());
    engine.setServiceWait(60000, 20);
    // Being EXPECT, a failed start still lets the test go on to the stop and to the restore of the
    // shared file.
    EXPECT_EQ(engine.controlServer(1, io), 0u) << io.allText() << join(io.errors);
    EXPECT_EQ(engine.controlServer(0, io), 0u) << io.allText();
    writeFile(conf, original);
}

// A first configuration writes the control file of bin/kswebgtw; the service layer starts the
// server on the kswebgtw.conf that it wrote (on this test's channel) and it reaches running;
// killed, the layer starts it again after the failure action's delay.
TEST_F(ServiceControl, FirstConfigurationMakesAServiceTheLayerRunsAndRestarts) {
    const std::string& root = layout().root;
    const std::string conf = root + "/etc/kswebgtw.conf";
    const std::string demo = readFile(conf);
    // The policy server's registry and policy: the administrator sec in kq-admin.
    const std::string registry = root + "/etc/cfg-registry.conf";
    const std::string policy = root + "/etc/cfg-policy.conf";
    // The hashed password is that of the admin.pw file written below, which the configuration gets
    // through -admin_pwd. The group kq-admin ties this user to the entry on /Management in the
    // policy.
    writeFile(registry, "[user:sec]\npassword = " + ksreg::hash_password("adm-pw", 1000) +
                            "\ngroup = kq-admin\n[group:kq-admin]\ndn = cn=kq-admin,o=example\n"
                            "[group:SecurityGroup]\n");
    writeFile(policy,
              "[action-groups]\nprimary = TrmxldcsbvagWBRNMp\n[acl:default-root]\nany-other = T\n"
              "[acl:default-management]\ngroup:kq-admin = Tmdbsv\n[object:/]\nacl = default-root\n"
              "[object:/Management]\nacl = default-management\n");
    const std::string pw = root + "/admin.pw";
    writeFile(pw, "adm-pw\n");
    chmod(pw.c_str(), 0600);
    const std::string key = root + "/obf.key";
    writeFile(key, std::string(64, 'd') + "\n");
    chmod(key.c_str(), 0600);
    // These two variables replace the values set by the layout and are set back at the end of the
    // test. The reload and the registry reset follow the changes, so that data from the demo files
    // is not used further.
    setenv("KS_KSIRA_REGISTRY_FILE", registry.c_str(), 1);
    setenv("KS_KSAUTHZN_POLICY_FILE", policy.c_str(), 1);
    setenv("KS_KSADMINAPI_SERVER_DIR", (root + "/servers").c_str(), 1);
    setenv("KS_KSZ_OBFUSCATION_KEY_FILE", key.c_str(), 1);
    ks_settings_reload();
    ksreg::reset_registry();
    // The link gives the private root a bin/kswebgtw that leads to the built server. The service
    // definition is later expected to name this path.
    EXPECT_EQ(std::system(("mkdir -p '" + root + "/bin' '" + root + "/keytab' && ln -sf '" +
                           KSWEBGTW + "' '" + root + "/bin/kswebgtw'")
                              .c_str()),
              0);
    // A first configuration: no kswebgtw.conf, the shipped template beside it.
    unlink(conf.c_str());
    writeFile(conf + ".template",
              readFile(std::string(KS_SOURCE_DIR) + "/data/kswebgtw/kswebgtw.conf.template") +
                  "\n[module-mgr]\npath = " + KS_BINARY_DIR +
                  "/webplugin/proxy/module/modules/ba," + KS_BINARY_DIR +
                  "/webplugin/proxy/module/modules/unauth\n");

    {
        StubScript script;
        StubFactory factory(script);
        GTWWebConfig::setFactory(&factory);
        // The engine's own start is left to the test, which moves the server to its channel.
        svcmgr::FakeManager::Script fake;
        // The fake manager reports running after a start, so the engine finishes with 0 although
        // no server process was launched.
        fake.afterStart = {svcmgr::kRunning};
        svcmgr::FakeManager started(fake);
        GTWConfigMain engine;
        engine.setServiceManager(&started);
        Args args({"-action", "config", "-interactive", "no", "-admin_id", "sec", "-admin_pwd", pw,
                   "-host", "web1.example", "-auth_port", "7237", "-vhosts", "b"});
        RecordingIO io;
        EXPECT_EQ(engine.run(io, args.argc(), args.argv.data()), 0u) << io.allText();
        GTWWebConfig::setFactory(nullptr);
    }
    svcmgr::ServiceConfig made;
    // Read through the real manager and not the fake one, which shows that the configuration put
    // its definition into the services directory itself.
    ASSERT_EQ(m_services->readConfig("KSWebGTW", &made), 0);
    EXPECT_EQ(made.argv, std::vector<std::string>{root + "/bin/kswebgtw"});
    EXPECT_EQ(made.startType, svcmgr::kAutoStart);
    EXPECT_EQ(made.restartDelaysMs, std::vector<int>{500});
    EXPECT_EQ(made.resetAfterS, 20);
    std::string written = readFile(conf);
    // The section header is part of the search text, so only the id in [proxy-if] is changed, not
    // an equal line elsewhere. The file is written back before the start so that the server comes
    // up on the test's channel.
    const std::string proxyIf = "[proxy-if]\nid = proxy.sm\n";
    ASSERT_NE(written.find(proxyIf), std::string::npos) << written;
    written.replace(written.find(proxyIf), proxyIf.size(),
                    "[proxy-if]\nid = " + layout().channel + "\n");
    writeFile(conf, written);

    // Polls every 50 milliseconds for up to 60 seconds. The state alone is not enough after a
    // kill, as it may still describe the dead process, so the pid must also differ from otherThan.
    // On a timeout the caller prints what the last query left in status.
    auto waitRunning = [&](int otherThan, svcmgr::Status* status) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_services->queryStatus("KSWebGTW", status) == 0 &&
                status->state == svcmgr::kRunning && status->pid != otherThan) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_EQ(m_services->start("KSWebGTW"), 0);
    svcmgr::Status first;
    ASSERT_TRUE(waitRunning(0, &first))
        << first.state << " " << readFile(root + "/log/msg__kswebgtw.log");
    // kill with 0 or a negative number addresses a process group or more, possibly this test
    // itself, so the pid is checked before the signal is sent.
    ASSERT_GT(first.pid, 0);
    ASSERT_EQ(kill(first.pid, SIGKILL), 0);
    svcmgr::Status again;
    ASSERT_TRUE(waitRunning(first.pid, &again))
        << again.state << " " << readFile(root + "/log/msg__kswebgtw.log");
    EXPECT_EQ(again.restarts, 1);
    // The service is running again, but exitStatus still describes the process that ended before,
    // here by SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(again.exitStatus) && WTERMSIG(again.exitStatus) == SIGKILL)
        << again.exitStatus;

    // The demo configuration, both variables and the registry go back to the layout's state, since
    // other tests of the process use the same layout.
    writeFile(conf, demo);
    setenv("KS_KSIRA_REGISTRY_FILE", (root + "/etc/registry.conf").c_str(), 1);
    setenv("KS_KSAUTHZN_POLICY_FILE", (root + "/etc/policy.conf").c_str(), 1);
    ksreg::reset_registry();
}

}  // namespace
