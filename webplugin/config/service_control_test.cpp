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

#include "platform/svcmgr/svcmgr.h"
#include "webplugin/config/config_main.h"
#include "webplugin/config/testing_io.h"

namespace {

using namespace gtwcfg_test;

// The demo layout, made once before the first directory lookup of the process.
struct Layout {
    std::string root;
    std::string channel;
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
        GTWConfigMain::initMessages("ksgtwcfg-cl");
    }
    ~Layout() {
        std::system(("rm -f /dev/shm/ksgtw.*':" + channel + ":'*").c_str());
        std::system(("rm -rf '" + root + "'").c_str());
    }
    // The names in /dev/shm of the channel's objects.
    std::vector<std::string> objects() const {
        std::vector<std::string> names;
        DIR* d = opendir("/dev/shm");
        if (d == nullptr) {
            return names;
        }
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.find(":" + channel + ":") != std::string::npos) {
                names.push_back(n);
            }
        }
        closedir(d);
        return names;
    }
};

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
        layout();
        m_services = std::make_unique<svcmgr::ServiceManager>(gtwcfg_services_dir(), KS_SVCSUP);
    }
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
    ASSERT_EQ(engine.controlServer(1, io), 0u) << io.allText() << join(io.errors);
    svcmgr::Status status;
    ASSERT_EQ(m_services->queryStatus("KSWebGTW", &status), 0);
    EXPECT_EQ(status.state, svcmgr::kRunning);
    std::string log = readFile(layout().root + "/log/msg__kswebgtw.log");
    EXPECT_NE(log.find("serving on " + layout().channel), std::string::npos) << log;
    EXPECT_FALSE(layout().objects().empty());

    // A restart: the same service, stopped and started again.
    ASSERT_EQ(engine.controlServer(2, io), 0u) << io.allText();
    ASSERT_EQ(m_services->queryStatus("KSWebGTW", &status), 0);
    EXPECT_EQ(status.state, svcmgr::kRunning);

    ASSERT_EQ(engine.controlServer(0, io), 0u) << io.allText();
    svcmgr::State state = svcmgr::kRunning;
    ASSERT_EQ(m_services->queryState("KSWebGTW", &state), 0);
    EXPECT_EQ(state, svcmgr::kStopped);
    ASSERT_EQ(m_services->queryStatus("KSWebGTW", &status), 0);
    EXPECT_TRUE(WIFEXITED(status.exitStatus) && WEXITSTATUS(status.exitStatus) == 0)
        << status.exitStatus;
    // Only the channel's semaphore-set registry stays, for a plug-in still attached to tell
    // that the server restarted; no worker segment, semaphore or notification socket.
    std::vector<std::string> left = layout().objects();
    for (const std::string& n : left) {
        EXPECT_NE(n.find(":MGR"), std::string::npos) << join(left);
    }
    EXPECT_FALSE(exists(gtwcfg_services_dir() + "/KSWebGTW.notify"));
    EXPECT_TRUE(io.errors.empty()) << join(io.errors);
}

TEST_F(ServiceControl, ProgramThatEndsAtOnceLeavesTheServiceStoppedWithItsStatus) {
    std::string log = layout().root + "/log/msg__kswebgtw.log";
    // The server's log, as the configuration names it (the demo's file does not).
    std::string conf = layout().root + "/etc/kswebgtw.conf";
    std::string original = readFile(conf);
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
    EXPECT_EQ(io.errors.back(), "QLBIC0999E   the channel is in use");
    svcmgr::Status status;
    ASSERT_EQ(m_services->queryStatus("KSWebGTW", &status), 0);
    EXPECT_EQ(status.state, svcmgr::kStopped);
    EXPECT_TRUE(WIFEXITED(status.exitStatus) && WEXITSTATUS(status.exitStatus) == 3)
        << status.exitStatus;
    EXPECT_EQ(status.restarts, 0);
    writeFile(conf, original);
}

// A first configuration's file, the shipped template, is one the server starts on.
TEST_F(ServiceControl, TheTemplateIsAConfigurationTheServerStartsOn) {
    std::string conf = layout().root + "/etc/kswebgtw.conf";
    std::string original = readFile(conf);
    std::string text = readFile(std::string(KS_SOURCE_DIR) + "/data/kswebgtw/kswebgtw.conf.template");
    ASSERT_NE(text.find("id = proxy.sm\n"), std::string::npos);
    text.replace(text.find("id = proxy.sm\n"), 14, "id = " + layout().channel + "\n");
    text += "\n[module-mgr]\npath = " + std::string(KS_BINARY_DIR) +
            "/webplugin/proxy/module/modules/ba\n";
    writeFile(conf, text);
    ASSERT_EQ(m_services->create(server({KSWEBGTW})), 0);
    RecordingIO io;
    GTWConfigMain engine;
    engine.setServiceManager(m_services.get());
    engine.setServiceWait(60000, 20);
    EXPECT_EQ(engine.controlServer(1, io), 0u) << io.allText() << join(io.errors);
    EXPECT_EQ(engine.controlServer(0, io), 0u) << io.allText();
    writeFile(conf, original);
}

}  // namespace
