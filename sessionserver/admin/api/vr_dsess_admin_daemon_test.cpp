// The client API against ksksvd over HTTPS (certificates of a CA made here, the administrators
// in a file registry): every operation the daemon serves round-trips, and only an
// administrator of the configured group is served.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "sessionserver/admin/api/vr_dsess_admin.h"
#include "sessionserver/core/svcutl/vrs_svc.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kNotAuthorized = 0x38C5812Fu;

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(1, vrsmsg_init("vr_dsess_admin_daemon_test", 1));
        ASSERT_TRUE(pki_.ok);
        dir_ = fs::path(pki_.dir);
        ASSERT_EQ(0, trv_stash_write_file(pki_.path("keydb.sth").c_str(), ssltest::Pki::kPassword,
                                          pki_.stash_key().c_str()));
        ASSERT_TRUE(pki_.keydb("server.p12", "server", "server"));
        std::ofstream(dir_ / "registry.conf")
            << "[user:sec_master]\npassword = " << ksreg::hash_password("admin-pw", 1000)
            << "\ngroup = ksv-admin\n[user:bob]\npassword = " << ksreg::hash_password("bob-pw", 1000)
            << "\ngroup = staff\n[group:ksv-admin]\n[group:staff]\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (dir_ / "registry.conf").c_str(), 1);
        const fs::path portFile = dir_ / "port";
        std::ofstream(dir_ / "ksksvd.conf")
            << "[ksksvd]\nlisten = 127.0.0.1:0\nport-file = " << portFile.string()
            << "\nssl-keyfile = " << pki_.path("server.p12")
            << "\nssl-keyfile-stash = " << pki_.path("keydb.sth")
            << "\nssl-keyfile-label = server\nrealm = realm-x\nreplica-set = rs1\n"
               "replica-set = rs2\nkey-lifetime = 3600\n";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::string log = (dir_ / "ksksvd.log").string();
            freopen(log.c_str(), "w", stderr);
            std::string conf = (dir_ / "ksksvd.conf").string();
            execl(KSKSVD_PATH, "ksksvd", "-config", conf.c_str(), "-foreground", nullptr);
            _exit(127);
        }
        ASSERT_TRUE(vrwtest::eventually([&] { return fs::exists(portFile); })) << log();
        std::ifstream(portFile) >> port_;
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unsetenv("KS_KSIRA_REGISTRY_FILE");
    }
    std::string log() const {
        std::ifstream in(dir_ / "ksksvd.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ssltest::Pki pki_;
    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST_F(DaemonTest, OperationsRoundTripForAdministratorsOnly) {
    std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/DSess/services/DSessAdmin";
    char* urls[] = {url.data()};
    vr_dsess_admin_mv_string_t list{1, urls};
    std::string dn = pki_.rfc2253("server.pem"), key = pki_.path("keydb.p12"),
                stash = pki_.path("keydb.sth");
    char* dns[] = {dn.data()};
    char label[] = "client";
    vr_dsess_admin_ssl_config_t ssl{{1, dns}, key.data(), stash.data(), label, 0};
    vr_dsess_admin_mgr_t* mgr = nullptr;
    ASSERT_EQ(0u, vr_dsess_admin_initialize(10, &list, &ssl, nullptr, &mgr));
    vr_dsess_admin_handle_t* h = nullptr;
    ASSERT_EQ(0u, vr_dsess_admin_create_handle(mgr, &h));

    vr_dsess_admin_mv_string_t versions{};
    ASSERT_EQ(0u, vr_dsess_admin_get_server_version(h, &versions)) << log();
    ASSERT_EQ(1, versions.count);
    EXPECT_STREQ("6.0.0.0", versions.values[0]);
    vr_dsess_admin_free_t fv{VR_DSESS_ADMIN_FREE_MV_STRING, 0, &versions};
    vr_dsess_admin_free(&fv);

    char user[] = "sec_master", pw[] = "admin-pw";
    vr_dsess_admin_auth_t auth{user, nullptr, nullptr, pw};
    int level = -1;
    ASSERT_EQ(0u, vr_dsess_admin_get_trace_level(h, &auth, &level));
    EXPECT_EQ(0, level);
    ASSERT_EQ(0u, vr_dsess_admin_set_trace_level(h, &auth, 6));
    ASSERT_EQ(0u, vr_dsess_admin_get_trace_level(h, &auth, &level));
    EXPECT_EQ(6, level);

    vr_dsess_admin_key_info_t before{}, rolled{}, after{};
    int realms = 0;
    vr_dsess_admin_realm_info_t* realm = nullptr;
    ASSERT_EQ(0u, vr_dsess_admin_get_cluster_info(h, &auth, &realms, &realm, &before));
    ASSERT_EQ(1, realms);
    EXPECT_STREQ("realm-x", realm[0].realm_name);
    ASSERT_EQ(2, realm[0].replica_sets.count);
    EXPECT_STREQ("rs1", realm[0].replica_sets.values[0]);
    EXPECT_STREQ("rs2", realm[0].replica_sets.values[1]);
    EXPECT_EQ(before.creation_time + 3600, before.expiry_time);
    vr_dsess_admin_free_t fr{VR_DSESS_ADMIN_FREE_REALMS, realms, &realm};
    vr_dsess_admin_free(&fr);
    ASSERT_EQ(0u, vr_dsess_admin_generate_new_key(h, &auth, &rolled));
    EXPECT_STRNE(before.key_id, rolled.key_id);
    // The cluster's current key is the new one.
    ASSERT_EQ(0u, vr_dsess_admin_get_cluster_info(h, &auth, &realms, &realm, &after));
    EXPECT_STREQ(rolled.key_id, after.key_id);
    vr_dsess_admin_free(&fr);
    for (auto* k : {&before, &rolled, &after}) {
        vr_dsess_admin_free_t fk{VR_DSESS_ADMIN_FREE_KEY, 0, k};
        vr_dsess_admin_free(&fk);
    }

    // A wrong password, a user outside the group and no password at all are all refused.
    char wrong[] = "nope", bob[] = "bob", bobPw[] = "bob-pw";
    vr_dsess_admin_auth_t refused[] = {
        {user, nullptr, nullptr, wrong}, {bob, nullptr, nullptr, bobPw}, {user, nullptr, nullptr,
                                                                          nullptr}};
    for (const auto& a : refused) {
        EXPECT_EQ(kNotAuthorized, vr_dsess_admin_set_trace_level(h, &a, 1)) << a.user_name;
    }
    ASSERT_EQ(0u, vr_dsess_admin_get_trace_level(h, &auth, &level));
    EXPECT_EQ(6, level);

    vr_dsess_admin_release_handle(mgr, &h);
    vr_dsess_admin_shutdown(&mgr);
}

}  // namespace
