// Configuration upgrade steps over files of earlier releases, against golden results.
#include "reverseproxy/daemon/init/config_upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/init/config_test_util.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::slurp;
using vrwebtest::TempDir;

const char kTemplate[] =
    "[vexgard-config]\nversion = 7.0.0\n\n"
    "[server]\nhttp = yes\nuse-select = yes\nhttp-method-disabled-local = TRACE,CONNECT\n"
    "http-method-disabled-remote = TRACE\n\n"
    "[logging]\nrequest-log-format = %h %l %u %t \"%r\" %s %b %T\n\n"
    "[interfaces]\n\n"
    "[user-agents]\ndefault = *\n\n"
    "[dsess]\ndsess-enabled = no\n\n"
    "[dsess-cluster]\nresponse-by = 60\nhandle-idle-timeout = 240\n";

class ConfigUpgrade : public testing::Test {
  protected:
    // The shared install directory holds this test's template while it runs.
    void SetUp() override {
        template_ = vxdaemontest::install_root() + "/etc/vexgardd.conf.template";
        saved_ = slurp(template_);
        std::ofstream(template_, std::ios::binary) << kTemplate;
    }
    void TearDown() override { std::ofstream(template_, std::ios::binary) << saved_; }
    std::string upgrade(const std::string& text) {
        std::string path = dir_.write("vexgardd.conf", text);
        KSVXUpgradeManager manager;
        config_register_upgrades(manager);
        uint32_t status = 1;
        manager.upgradeIfNeeded(path.c_str(), status);
        EXPECT_EQ(status, 0u);
        return slurp(path);
    }
    std::string template_;
    std::string saved_;
    TempDir dir_;
};

TEST_F(ConfigUpgrade, From600ThroughMigrationClusterLogFormatStatusAndMethods) {
    std::string out = upgrade(
        "[vexgard-config]\nversion = 6.0.0\n\n"
        "[server]\nhttp = no\nhttp-method-trace-enabled = yes\n\n"
        "[logging]\nabsolute-uri-in-request-log = yes\n\n"
        "[dsess]\ndsess-enabled = yes\ndsess-url = https://ksv:9443/DSess\n"
        "dsess-response-by = 60\ndsess-ksv-handle-pool-size = 10\ndsess-ksv-timeout = 30\n");
    EXPECT_EQ(out,
              "[vexgard-config]\nversion = 7.0.0\norig-version = 6.0.0\n\n"
              "[server]\nhttp = no\nhttp-method-trace-enabled = yes\nhttp-method-disabled-local = CONNECT\n"
              "# Optional entry added by upgrade\n# use-select = yes\n# Optional entry added by upgrade\n"
              "# http-method-disabled-local = TRACE,CONNECT\n# Optional entry added by upgrade\n"
              "# http-method-disabled-remote = TRACE\n\n"
              "[logging]\nabsolute-uri-in-request-log = yes\nrequest-log-format = %h %l %u %t \"%R\" %s %b\n"
              "\n"
              "[dsess]\ndsess-enabled = yes\n# The name of the KSV cluster to which this KSV server belongs.\n"
              "dsess-cluster-name = dsess\n\n"
              "[interfaces]\n# Optional stanza added by upgrade\n# [user-agents]\n\n"
              "[dsess-cluster]\n# server = 9,https://ksv.example.com/DSess/services/DSess\n"
              "# \nresponse-by = 60\nhandle-idle-timeout = 240\n# ssl-keyfile =\n# ssl-keyfile-stash =\n"
              "# ssl-keyfile-label =\n# ssl-valid-server-dn =\n# ssl-fips-enabled =\n\n"
              "[dsess-cluster:dsess]\nserver = https://ksv:9443/DSess\nresponse-by = 60\n"
              "handle-pool-size = 10\ntimeout = 30\nhandle-idle-timeout = 240\n")
        << out;
}

TEST_F(ConfigUpgrade, From611OnlyMigrationStatusAndMethods) {
    std::string out = upgrade(
        "[vexgard-config]\nversion = 6.1.1\n\n[server]\nhttp = yes\nuse-select = no\n"
        "http-method-trace-enabled-remote = yes\n\n[logging]\nrequest-log-format = %h\n");
    EXPECT_NE(out.find("use-select = no\n"), std::string::npos) << out;  // never overwritten
    EXPECT_NE(out.find("http-method-disabled-remote = \n"), std::string::npos) << out;
    EXPECT_NE(out.find("http-method-disabled-local = TRACE,CONNECT\n"), std::string::npos);
    EXPECT_NE(out.find("request-log-format = %h\n"), std::string::npos);  // step 21 skipped
    EXPECT_NE(out.find("orig-version = 6.1.1"), std::string::npos);
    EXPECT_EQ(out.find("dsess-cluster:dsess"), std::string::npos);
    EXPECT_EQ(out.find("status = config"), std::string::npos);
}

TEST_F(ConfigUpgrade, OldReleaseWithoutTerminalGoesOnAndKeepsNoClearPassword) {
    std::string out = upgrade(
        "[vexgard-config]\nversion = 3.8.0\n\n[server]\nhttp = yes\nserver-root = /opt/vx/www-web1\n\n"
        "[ldap]\nbind-pwd = s3cret\n");
    EXPECT_EQ(out.find("ks-user-pwd = s3cret"), std::string::npos)
        << out;
    EXPECT_NE(out.find("instance-name = web1"), std::string::npos) << out;
    EXPECT_NE(out.find("status = config"), std::string::npos);
    EXPECT_NE(out.find("ipv6-support = no"), std::string::npos);
}

}  // namespace
