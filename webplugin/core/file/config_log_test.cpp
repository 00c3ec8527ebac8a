// Where the configuration code's messages go: standard error before the message start-up,
// the serviceability routing after it, an installed sink always.
#include "webplugin/core/file/config_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/stanza.h"
#include "webplugin/core/file/test_util.h"
#include "webplugin/core/msg/msg_init.h"

namespace {

using gtwtest::CapturedLog;
using gtwtest::TempDir;

// Opens a stanza file, which logs what is wrong with it.
void openAndClose(const std::string& path) {
    uint32_t st = 0;
    gtwStanzaFile* f = gtwStzFileOpen(path.c_str(), GTW_STZ_READ_ONLY, &st);
    if (f != nullptr) {
        gtwStzFileClose(f);
    }
}

TEST(ConfigLog, StandardErrorThenServiceabilityRouting) {
    TempDir dir;
    std::string noBracket = dir.write("a.conf", "[broken\n");
    std::string secret = dir.write("b.conf", "[s]\npassword secretvalue\n");

    // Before the message start-up: standard error, with the caller's text.
    testing::internal::CaptureStderr();
    openAndClose(noBracket);
    std::string early = testing::internal::GetCapturedStderr();
    EXPECT_NE(early.find("QLBIC0200E   There is no terminating bracket on the stanza name: broken"),
              std::string::npos)
        << early;

    ASSERT_EQ(gtwmsg_init("/opt/plugin/bin/kswebgtw", 0), 1);
    std::string log = dir.write("errors.log", "");
    error_status_t st = 1;
    ks_svc_routing(("ERROR:FILE:" + log).c_str(), &st);
    ASSERT_EQ(st, 0u);

    // After it: the routing, by identifier, for both catalogues; the texts that the catalogue
    // takes as wide ("%S") arrive intact, and a secret stays masked.
    testing::internal::CaptureStderr();
    openAndClose(noBracket);
    openAndClose(secret);
    gtwcfg_log(GTWCFG_LOG_CONFIG, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35E1E0E9u,
               "QLBCO0233E   The file %s could not be opened.", "/nowhere/x.conf");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string routed = gtwtest::readFile(log);
    EXPECT_NE(routed.find("0x35F020C8"), std::string::npos) << routed;
    EXPECT_NE(routed.find("There is no terminating bracket on the stanza name: broken."),
              std::string::npos)
        << routed;
    EXPECT_NE(routed.find("on the line 'password ********' in stanza [s]."), std::string::npos)
        << routed;
    EXPECT_EQ(routed.find("secretvalue"), std::string::npos) << routed;
    EXPECT_NE(routed.find("QLBCO0233E"), std::string::npos) << routed;
    EXPECT_NE(routed.find("The file /nowhere/x.conf could not be opened."), std::string::npos)
        << routed;

    // A text that the catalogue does not carry with these arguments cannot be routed by its
    // identifier: it stays on standard error.
    testing::internal::CaptureStderr();
    gtwcfg_log(GTWCFG_LOG_PLUGIN, GTWCFG_SUB_CONFIG, GTWCFG_SEV_ERROR, 0x35F020C1u,
               "Line %d of the file", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Line 7 of the file\n");

    // An installed sink sees every message, the routing none.
    size_t before = gtwtest::readFile(log).size();
    {
        CapturedLog captured;
        openAndClose(noBracket);
        EXPECT_TRUE(captured.has(0x35F020C8u));
    }
    EXPECT_EQ(gtwtest::readFile(log).size(), before);
    gtw_shutdown();
}

}  // namespace
