// The daemon object in process: the process layer's life cycle, the authentication-level
// check, and internal calls through a running daemon on a laid-out instance.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/http/server/request_road.h"
#include "reverseproxy/daemon/pending/creds_cache_entry_stand_in.h"
#include "reverseproxy/daemon/pending/jct_admin_stand_ins.h"
#include "reverseproxy/daemon/pending/junction_stand_ins.h"
#include "reverseproxy/daemon/pending/road_stand_ins.h"
#include "reverseproxy/daemon/server/vexgard_mgr.h"
#include "tests/fixtures/process_util.h"

namespace {

class Counting : public KSWKQServer {
  public:
    Counting() : KSWKQServer("vexgardd", 0) {}
    ~Counting() override {
        uint32_t status = 0;
        cleanup(&status);
    }
    void doInit(uint32_t* status) override {
        ++inits;
        *status = fail;
    }
    void doCleanup(uint32_t* status) override {
        ++cleanups;
        *status = 0;
    }
    int inits = 0;
    int cleanups = 0;
    uint32_t fail = 0;
};

TEST(KSWKQServer, LifeCycle) {
    Counting never;
    uint32_t status = 7;
    never.cleanup(&status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(never.cleanups, 0);

    Counting d;
    char* argv[] = {const_cast<char*>("vexgardd"), nullptr};
    d.init(1, argv, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(KSWKQServer::active(), &d);
    d.init(1, argv, &status);
    EXPECT_EQ(d.inits, 1);
    // A stop asked for before run is latched: run returns at once.
    d.signal();
    d.run(&status);
    EXPECT_TRUE(d.isTerminating());
    d.cleanup(&status);
    EXPECT_EQ(d.cleanups, 1);
    EXPECT_EQ(KSWKQServer::active(), nullptr);

    // A failed start-up still cleans up what it began.
    Counting failing;
    failing.fail = 0x38b9a096;
    failing.init(1, argv, &status);
    EXPECT_EQ(status, 0x38b9a096u);
    failing.cleanup(&status);
    EXPECT_EQ(failing.cleanups, 1);
}

TEST(VexgardMgr, AuthenticationLevels) {
    struct Case {
        std::vector<const char*> levels;
        uint32_t status;
        int32_t in_force;
    };
    const Case cases[] = {
        {{"unauthenticated", "password"}, 0, 1},
        {{"unauthenticated", "password", "certificate", "zorb"}, 0, 1},
        {{"unauthenticated"}, VX_TOO_FEW_LEVELS, 0},
        {{}, VX_TOO_FEW_LEVELS, 0},
        {{"password", "unauthenticated"}, 0, 0},
        {{"unauthenticated", "Password"}, VX_INVALID_LEVEL_METHOD, 0},
        {{"unauthenticated", "password", "telepathy"}, VX_INVALID_LEVEL_METHOD, 0},
    };
    VexgardMgr mgr(0, "/nonexistent.conf");
    for (const Case& c : cases) {
        std::vector<config_stanza_entry> entries;
        for (const char* v : c.levels) {
            entries.push_back({const_cast<char*>("level"), const_cast<char*>(v), 5,
                               static_cast<uint32_t>(strlen(v))});
        }
        vx_cfg.authentication_levels = {nullptr, static_cast<uint32_t>(entries.size()),
                                        entries.empty() ? nullptr : entries.data(),
                                        entries.empty() ? nullptr : entries.data() + entries.size()};
        uint32_t status = 1;
        mgr.doInitial(&status);
        EXPECT_EQ(status, c.status) << c.levels.size();
        EXPECT_EQ(vx_authn_levels_in_force, c.in_force) << c.levels.size();
    }
    vx_cfg.authentication_levels = {};
}

// "GET <uri> as <user>/<principal> on <junction>" for each internal call the junction saw.
std::vector<std::string> junction_calls() {
    std::vector<std::string> seen;
    for (const vx_junction_call& c : vx_junction_calls()) {
        seen.push_back(c.method + " " + c.uri + " as " + c.user + "/" + c.principal + " on " +
                       c.junction + (c.internal ? "" : " (not internal)"));
    }
    return seen;
}

std::vector<std::string> wait_calls(size_t n) {
    for (int i = 0; i < 200 && vx_junction_calls().size() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return junction_calls();
}

TEST(VexgardMgr, EndedSessionCallsEachSingleSignOffUriAsItsUser) {
    char tmpl[] = "/tmp/vexgard_mgr_test_XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string cmd = std::string(KS_SOURCE_DIR) + "/scripts/vexgard_layout.sh '" + root +
                      "' " + std::to_string(kstest::free_port()) + " 0 '" + KS_BUILD_DIR + "' && sed -i 's|^\\[acnt-mgt\\]$|&\\n" +
                      "single-signoff-uri = /page-1k.html\\nsingle-signoff-uri = /app/logout|' '" +
                      root + "/etc/vexgardd-default.conf'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    setenv("KS_INSTALL_ROOT", root.c_str(), 1);
    Junction local;
    local.type = 3;
    local.junction_point = "/";
    Junction app;
    app.type = 2;
    app.junction_point = "/app";
    jct_stand_in_mount(&local);
    jct_stand_in_mount(&app);
    vx_junction_calls_clear();
    {
        VexgardMgr daemon(0, (root + "/etc/vexgardd-default.conf").c_str());
        char* argv[] = {const_cast<char*>("vexgardd"), nullptr};
        uint32_t status = 1;
        daemon.init(1, argv, &status);
        ASSERT_EQ(status, 0u);
        VxHTTPCallMgr* calls = VexgardMgr::active()->HTTPCallMgr();

        azn_creds_h_t creds = 0;
        azn_creds_create(&creds);
        azn_creds_set_attr_value_string(creds, 0, azn_cred_principal_name, "alice");
        VXCredsCacheEntry alice("alice", creds);
        VXCredsCacheEntry nobody("", creds);
        // The server's messages go to standard error here.
        std::string err_file = root + "/stderr.txt";
        int saved = dup(2);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        auto wait_message = [&](const char* id) {
            for (int i = 0; i < 200 && kstest::slurp(err_file).find(id) == std::string::npos;
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return kstest::slurp(err_file);
        };
        // Two configured URIs: two GETs as alice, in order, each to its junction; the one the
        // back end does not have is logged with its status.
        calls->makeCall(&alice, nullptr, internal_call_start);
        EXPECT_EQ(wait_calls(2), (std::vector<std::string>{
                                     "GET /page-1k.html as alice/alice on /",
                                     "GET /app/logout as alice/alice on /app"}));
        EXPECT_NE(wait_message("NTXNS1076E").find(
                      "attempt to /app/logout for user 'alice' failed because the configured "
                      "single sign-off resource returned a response with the HTTP status code "
                      "404."),
                  std::string::npos)
            << kstest::slurp(err_file);
        // A session without a user name makes no call; a given URI is the only one called.
        vx_junction_calls_clear();
        calls->makeCall(&nobody, nullptr, internal_call_start);
        calls->makeCall(&alice, "/index.html", internal_call_start);
        EXPECT_EQ(wait_calls(1),
                  (std::vector<std::string>{"GET /index.html as alice/alice on /"}));
        // A URI no junction serves ends the call with NTXNS1074E.
        jct_stand_in_mount(nullptr);
        jct_stand_in_mount(&app);
        vx_junction_calls_clear();
        calls->makeCall(&alice, nullptr, internal_call_start);
        EXPECT_NE(wait_message("NTXNS1074E").find("for the user 'alice' failed"),
                  std::string::npos)
            << kstest::slurp(err_file);
        dup2(saved, 2);
        close(saved);
        close(err);
        EXPECT_TRUE(junction_calls().empty()) << junction_calls()[0];
        // After shutdown no call is made.
        jct_stand_in_mount(&local);
        calls->shutdown();
        calls->makeCall(&alice, nullptr, internal_call_start);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(junction_calls().empty()) << junction_calls()[0];
        azn_creds_delete(&creds);
        daemon.signal();
        daemon.run(&status);
        daemon.cleanup(&status);
        EXPECT_EQ(status, 0u);
    }
    jct_stand_in_mount(nullptr);
    struct stat st{};
    EXPECT_NE(stat((root + "/log/vexgardd-default.pid").c_str(), &st), 0);
    kstest::remove_dir(root);
}

}  // namespace
