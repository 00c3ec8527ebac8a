// Policy domain names from a sample ks.conf, the authorization server's name from a sample
// kswebgtw.conf (install roots pointed at a temporary directory before the first look-up),
// and canonical host names against the system resolver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/ksutil/settings.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/system/install_dirs.h"

namespace {

class DomainNames : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_domains_XXXXXX";
        root = mkdtemp(tmpl);
        mkdir((root + "/plugin").c_str(), 0700);
        mkdir((root + "/plugin/etc").c_str(), 0700);
        mkdir((root + "/runtime").c_str(), 0700);
        mkdir((root + "/runtime/etc").c_str(), 0700);
        // No management stanza: that name keeps its default.
        std::ofstream(root + "/runtime/etc/ks.conf")
            << "[ssl]\nssl-keyfile = /x/y.kdb\nssl-local-domain = Sales Domain\n"
            << "[other]\nmanagement-domain = not this one\n";
        std::ofstream(root + "/plugin/etc/kswebgtw.conf")
            << "[aznapi-configuration]\nazn-server-name =\n";
        setenv("KS_SETTINGS_FILE", (root + "/none.conf").c_str(), 1);
        setenv(ks_settings_env_name("registry", std::string(GTW_PLUGIN_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               (root + "/plugin").c_str(), 1);
        setenv(ks_settings_env_name("registry", std::string(GTW_RUNTIME_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               (root + "/runtime").c_str(), 1);
        ks_settings_reload();
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    static std::string root;
};
std::string DomainNames::root;

TEST_F(DomainNames, ReadOnceFromTheConfigurationFiles) {
    GTWMsgCapture log;
    EXPECT_STREQ(gtw_get_vr_domain_name(), "Sales Domain");
    EXPECT_STREQ(gtw_get_vr_management_domain_name(), "unknown domain");
    // An entry without a value is an empty name, not a missing one.
    ASSERT_NE(gtw_get_azn_server_name(), nullptr);
    EXPECT_STREQ(gtw_get_azn_server_name(), "");
    EXPECT_TRUE(log.messages().empty());

    // Later changes to the files are not seen: the values are the process's.
    std::ofstream(root + "/runtime/etc/ks.conf") << "[ssl]\nssl-local-domain = Other\n";
    EXPECT_STREQ(gtw_get_vr_domain_name(), "Sales Domain");
}

std::string shell(const char* command) {
    std::string out;
    FILE* p = popen(command, "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    pclose(p);
    return out;
}

TEST(ResolveServerName, AgreesWithTheSystemResolver) {
    // getent prints the canonical name as the third field of its first line.
    std::string line = shell("getent ahosts localhost | head -n 1");
    char address[128] = "", kind[32] = "", name[256] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "%127s %31s %255s", address, kind, name), 3) << line;
    GTWLCPString out;
    EXPECT_EQ(gtw_resolve_server_name("localhost", out), 0);
    EXPECT_EQ(std::string(out.getData(), out.getLen()), name);

    GTWLCPString none;
    EXPECT_EQ(gtw_resolve_server_name("no-such-host.invalid", none), 0x35F0242B);
    EXPECT_EQ(none.getLen(), 0);
}

}  // namespace
