// The program's log routing, in a process of its own: it sets up the message catalogues.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/mfc/scripted.h"
#include "reverseproxy/config/cfg_common.h"
#include "reverseproxy/config/cfg_io.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"

namespace fs = std::filesystem;

namespace {

// Gives an empty string when the file cannot be opened, so a log that was never made fails the
// searches below.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CfgRoutingTest, RoutedMessagesReachTheLogAndStandardOutputNotABox) {
    char tmpl[] = "/tmp/vrwebcfg-route-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    fs::create_directories(root + "/log");
    fs::create_directories(root + "/etc");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // getCfgValue reads it. The key is present with nothing after the equals sign, which is
    // expected to count as Missing.
    std::ofstream(root + "/etc/vexgardd-web1.conf") << "[vexgard-config]\nstatus =\n";
    // Both variables are set before webmsg_init and setLogRouting, so they are in place for
    // anything those calls read from the environment.
    setenv("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_VEXGARD_7_0_0_PATH", root.c_str(), 1);
    setenv("KS_SVC_ROUTING_FILE", "/dev/null", 1);
    ASSERT_EQ(webmsg_init("vrwebcfgwin"), 1);
    const std::string log = vrwebcfg::Layout{root, "web1"}.configLog();
    ASSERT_TRUE(vrwebcfg::setLogRouting(log));

    mfc::ScriptedBackend ui;
    ASSERT_EQ(ui.load("press ok\n"), "");
    testing::internal::CaptureStdout();
    // getCfgValue reports the missing value itself as well as returning the status, and that
    // report must not open a box.
    vrwebcfg::CfgRead r =
        vrwebcfg::getCfgValue(root + "/etc/vexgardd-web1.conf", "vexgard-config", "status");
    vrwebcfg::showError(ui, 0x389D51CF, "%d", 636);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, vrwebcfg::CfgRead::Missing);
    const std::string missing =
        "NTXCF0495E   The configuration value of an entry [vexgard-config] 'status' could not be "
        "retrieved";
    const std::string noSsl =
        "NTXCF0463E   The LDAP server could not be contacted through SSL on port 636.";
    EXPECT_NE(out.find(missing), std::string::npos) << out;
    EXPECT_NE(out.find(noSsl), std::string::npos) << out;
    // Read while the routing is still in force, so both messages must already have been written
    // out when their calls returned.
    std::string text = slurp(log);
    EXPECT_NE(text.find(missing), std::string::npos) << text;
    EXPECT_NE(text.find(noSsl), std::string::npos) << text;
    ASSERT_EQ(ui.shown().size(), 1u) << "only the error box shows";
    EXPECT_EQ(ui.shown()[0].dialog.text, noSsl);
    fs::remove_all(root);
}

}  // namespace
