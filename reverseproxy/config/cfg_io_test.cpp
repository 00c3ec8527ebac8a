/*
 * Checks what the configuration program's messages leave in a real log file, in a scripted user
 * interface and on the standard streams. The fixture gives each test its own temporary directory
 * and a backend loaded with OK presses, so boxes are answered without a user. The log is read back
 * only after the writing objects have gone out of scope.
 */
#include "reverseproxy/config/cfg_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/mfc/scripted.h"

namespace fs = std::filesystem;

namespace {

class CfgIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vrwebcfg-io-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/msg__vrweb_config.log";
        // No test here opens more than two boxes, so three presses are enough.
        ASSERT_EQ(ui.load("press ok\npress ok\npress ok\n"), "");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string logText() {
        std::ifstream in(log, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir, log;
    mfc::ScriptedBackend ui;
};

TEST_F(CfgIoTest, WithoutItsDirectoryTheLogIsReportedOnceAndSkipped) {
    testing::internal::CaptureStdout();
    {
        vrwebcfg::WebConfigWindowsIO io(dir + "/missing/msg__vrweb_config.log", ui);
        EXPECT_FALSE(io.hasLog());
        io.trace("%s", "lost");
        io.showAndLogMessage(0x389D512C, "web1");
    }
    std::string out = testing::internal::GetCapturedStdout();
    // Comparing the whole output proves the single report: the two later calls that would log add
    // nothing. Code 2 is ENOENT, because the parent directory does not exist.
    EXPECT_EQ(out, "NTXCF0453E   The file '" + dir +
                       "/missing/msg__vrweb_config.log' could not be opened.  Error code: 2\n");
    ASSERT_EQ(ui.shown().size(), 1u) << "the box still shows";
    EXPECT_EQ(ui.shown()[0].dialog.text, "Configuring Vexgard instance 'web1'...");
}

TEST_F(CfgIoTest, LinesAreAppendedAndArgumentsWrittenUnchanged) {
    {
        vrwebcfg::WebConfigWindowsIO io(log, ui);
        // The percent sequences are argument text; formatting the result a second time would try
        // to expand them.
        io.trace("%s", "100%d done %s");
        io.logMessage(0x389D51C9, "we%sb%n");
        io.showAndLogMessage(0x389D51DB, "C:/www docs");
        io.showMessage(0x389D512D, "web1");
    }
    {
        // A second object on the same path must keep the three lines already there.
        vrwebcfg::WebConfigWindowsIO again(log, ui);
        again.logMessage(0x38CFC529, "80a");
    }
    EXPECT_EQ(logText(),
              "100%d done %s\n"
              "NTXCF0457E   The instance name 'we%sb%n' is already in use.\n"
              "NTXCF0475E   The specified document root directory 'C:/www docs' does not exist.\n"
              "NTXWM1321E   Invalid port 80a\n");
    // Four calls but two boxes: trace and logMessage only log, while showMessage leaves no line in
    // the log.
    ASSERT_EQ(ui.shown().size(), 2u);
    EXPECT_EQ(ui.shown()[1].dialog.text,
              "The Vexgard instance 'web1' has been successfully configured.");
}

TEST_F(CfgIoTest, AnErrorShowsABoxAndIsRoutedNotLogged) {
    testing::internal::CaptureStderr();
    vrwebcfg::showError(ui, 0x389D51CF, "%d", 636);
    std::string routed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ui.shown().size(), 1u);
    EXPECT_EQ(ui.shown()[0].dialog.icon, mfc::Dialog::Icon::Error);
    EXPECT_EQ(ui.shown()[0].dialog.text,
              "NTXCF0463E   The LDAP server could not be contacted through SSL on port 636.");
    EXPECT_NE(routed.find("NTXCF0463E"), std::string::npos) << routed;
}

}  // namespace
