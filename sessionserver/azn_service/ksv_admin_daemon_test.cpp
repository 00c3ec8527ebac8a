// The commands through the plug-in's exports against ksksvd over HTTPS: the client
// configuration is read once at the start and gives each instance its client manager, the
// daemon is reached through the default instance's second URL when its first is down, it takes
// the administrator this host names over its certified connection but no user outside its
// administrators' group, and a start that fails leaves the plug-in uninitialised until a start
// with a good configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "sessionserver/azn_service/ksv_admin_exports.h"
#include "sessionserver/admin/cli/ksv_admin_handle_mgr.h"
#include "tests/fixtures/http_peer_test_util.h"
#include "tests/fixtures/ksksvd_tls.h"

namespace fs = std::filesystem;

namespace {

class AdminDaemon : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The installation root is read once per process: every test of this file uses it.
        root_ = fs::temp_directory_path() / ("ksv_admin_daemon_" + std::to_string(getpid()));
        fs::create_directories(root_ / "etc");
        setenv("KS_INSTALL_ROOT", root_.c_str(), 1);
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }
    void SetUp() override {
        ASSERT_TRUE(daemon_.start()) << daemon_.log();
        azn_creds_create(&creds_);
        azn_creds_set_attr_value_string(creds_, 0, azn_cred_principal_name, "sec_master");
    }
    void TearDown() override { azn_creds_delete(&creds_); }

    // The client configuration: the default instance DSess (the daemon's service path) with a
    // location nobody listens on first, then the daemon; b at the same locations.
    void configure(const std::string& more = "") {
        const int down = gtw_peer_test::probePort();
        const ssltest::Pki& pki = daemon_.pki;
        std::ofstream(root_ / "etc" / "ksksvclicfg.conf")
            << "[ksv]\nlocation = 127.0.0.1:" << down << "\nlocation = 127.0.0.1:" << daemon_.port
            << "\ninstances = DSess, b\ntimeout = 20\nssl-keyfile = " << pki.path("keydb.p12")
            << "\nssl-keyfile-label = client\nserver-dns = " << pki.rfc2253("server.pem") << "\n"
            << more;
    }
    static azn_status_t start() {
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_cfg_file, "/etc/host.conf");
        azn_attrlist_add_entry(init, azn_server_name, "srv-a");
        azn_status_t st = azn_svc_initialize(0, nullptr, init, nullptr);
        azn_attrlist_delete(&init);
        return st;
    }
    // The results entries of a task, its "vx-admin-errcode" (-1: none) and status.
    std::vector<std::string> run(const std::string& task, int64_t* errcode = nullptr,
                                 azn_status_t* status = nullptr) {
        azn_attrlist_h_t out = 0;
        azn_attrlist_create(&out);
        azn_status_t st = azn_admin_perform_task(creds_, "C", task.c_str(), 0, out);
        std::vector<std::string> results;
        uint32_t n = 0;
        azn_attrlist_name_get_num(out, azn_admin_svc_results, &n);
        for (uint32_t i = 0; i < n; ++i) {
            azn_string_t v = nullptr;
            azn_attrlist_get_entry_string_value(out, azn_admin_svc_results, i, &v);
            results.emplace_back(v != nullptr ? v : "");
            azn_release_string(&v);
        }
        azn_ulong_t code = 0;
        if (errcode != nullptr) {
            *errcode =
                azn_attrlist_get_entry_ulong_value(out, "vx-admin-errcode", 0, &code) == 0 ? code : -1;
        }
        if (status != nullptr) {
            *status = st;
        }
        azn_attrlist_delete(&out);
        return results;
    }

    static inline fs::path root_;
    kstest::KsksvdTls daemon_{KSKSVD_PATH};
    azn_creds_h_t creds_ = 0;
};

TEST_F(AdminDaemon, CommandsReachTheDaemonOverTls) {
    configure("ssl-keyfile-stash = " + daemon_.pki.path("keydb.sth") + "\n");
    ASSERT_EQ(azn_util_errcode(0, 0), start());
    // Fourteen commands share one manager; the file was read at the start only.
    EXPECT_EQ(14, KSVAdminHandleMgr::instance().references());
    fs::remove(root_ / "etc" / "ksksvclicfg.conf");
    EXPECT_EQ((std::vector<std::string>{"DSess\nb"}), run("ksv instances list"));

    // The daemon answers through the second URL, for the administrator the host names.
    int64_t code = 0;
    EXPECT_EQ((std::vector<std::string>{"Trace Level: 0"}), run("ksv trace get", &code))
        << daemon_.log();
    EXPECT_EQ((std::vector<std::string>{"0 matching sessions found, 0 sessions returned\n"}),
              run("k session list -realm realm-x * 0", &code));
    // A requester outside the administrators' group is refused.
    azn_creds_set_attr_value_string(creds_, 0, azn_cred_principal_name, "bob");
    EXPECT_EQ((std::vector<std::string>{
                  "HVJSI0303E   The client is not authorized to perform the requested operation."}),
              run("ksv trace get", &code));
    EXPECT_EQ(42, code);
    azn_creds_set_attr_value_string(creds_, 0, azn_cred_principal_name, "sec_master");
    // b's service path is not the daemon's: no server of b answers.
    EXPECT_EQ((std::vector<std::string>{"HVJSC0303E   The administration interface of the session "
                                        "management server could not be accessed."}),
              run("ksv.b trace get", &code));
    EXPECT_EQ(1, code);

    // The last stop shuts the client managers down.
    EXPECT_EQ(azn_util_errcode(0, 0), azn_svc_shutdown(0, nullptr));
    EXPECT_EQ(0, KSVAdminHandleMgr::instance().references());
    EXPECT_TRUE(KSVAdminHandleMgr::instance().instanceNames().empty());
}

TEST_F(AdminDaemon, FailedStartLeavesThePluginUninitialised) {
    configure();  // a key database without its stash
    EXPECT_EQ(azn_util_errcode(1, 0), start());
    EXPECT_EQ(0, KSVAdminHandleMgr::instance().references());
    azn_status_t st = 0;
    EXPECT_TRUE(run("ksv trace get", nullptr, &st).empty());
    EXPECT_EQ(azn_util_errcode(73, 0), st);

    configure("ssl-keyfile-stash = " + daemon_.pki.path("keydb.sth") + "\n");
    ASSERT_EQ(azn_util_errcode(0, 0), start());
    EXPECT_EQ(14, KSVAdminHandleMgr::instance().references());
    EXPECT_EQ((std::vector<std::string>{"Trace Level: 0"}), run("ksv trace get"));
    EXPECT_EQ(azn_util_errcode(0, 0), azn_svc_shutdown(0, nullptr));
    EXPECT_EQ(0, KSVAdminHandleMgr::instance().references());
}

}  // namespace
