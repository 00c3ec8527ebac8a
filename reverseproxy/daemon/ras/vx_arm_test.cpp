/*
 * Runs VxArm against an ARM library that records its calls, and checks loading at start-up, nested
 * transactions, correlator headers, the report switch and failed starts. ArmRun fills in the
 * configuration, names the record file, calls VxArm::init and keeps its messages, then undoes this
 * in its destructor. A test takes a zeroed record through the start and stop calls, and summary
 * turns the recorded calls into text to compare. Configuration, environment and ARM state belong
 * to the whole process, so an ArmRun has to exist before a test's first VxArm call.
 */
#include "reverseproxy/daemon/ras/vx_arm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

// The recorded calls of one run, summarised by python3's json reader: one line per
// transaction start ("start <kind> <handle> <parent> <values> <uri> <user>") and stop
// ("stop <handle> <status>").
std::string summary(const std::string& file) {
    // An event without a parent field shows its parent_hex instead. A start with no values leaves
    // two spaces in a row, so spacing in the expected text matters. The last word of a start line
    // is True when the event carries an arrival time.
    std::string cmd =
        "python3 -c 'import json,sys\n"
        "for l in open(sys.argv[1]):\n"
        " e=json.loads(l)\n"
        " if e[\"call\"]==\"start_transaction\": print(\"start\",e[\"kind\"],e[\"handle\"],"
        "e.get(\"parent\",e.get(\"parent_hex\")),\",\".join(e.get(\"values\",[])),e.get(\"uri\"),"
        "e.get(\"user\"),\"arrival\" in e)\n"
        " elif e[\"call\"]==\"stop_transaction\": print(\"stop\",e[\"handle\"],e[\"status\"])\n"
        " elif e[\"call\"]==\"register_transaction\": print(\"register\",e[\"name\"],"
        "\",\".join(e.get(\"identity\",[])))' " +
        file;
    return vrwebtest::run(cmd);
}

// Keeps ARM set up for one scope with the library and report switch the test picks. The log member
// holds only what init wrote to standard error; later messages have to be captured by the test
// itself.
struct ArmRun {
    std::string file;
    ArmRun(const char* library, int report) {
        char tmpl[] = "/tmp/vx_arm_XXXXXX";
        // mkstemp creates the file, and only its name is needed from here on, so the descriptor is
        // closed at once.
        int fd = mkstemp(tmpl);
        close(fd);
        file = tmpl;
        // Set ahead of init, so that the name is in place by the time the library is loaded.
        setenv("KS_ARM4_RECORD", file.c_str(), 1);
        vx_cfg.arm_enable = 0;
        vx_cfg.arm_enable_arm = 1;  // either switch turns ARM on
        vx_cfg.arm_report_transactions = report;
        vx_cfg.arm_accept_correlators = 1;
        vx_cfg.arm_library = const_cast<char*>(library);
        testing::internal::CaptureStderr();
        VxArm::init();
        log = testing::internal::GetCapturedStderr();
    }
    ~ArmRun() {
        // Cleanup runs first, while the record file and its variable still exist, because it still
        // stops and unregisters the application.
        VxArm::cleanup();
        unlink(file.c_str());
        unsetenv("KS_ARM4_RECORD");
    }
    std::string log;
};

// Zeroes the whole record, where VxArm::clear resets only the flags, so no leftover stack bytes
// can pass for an active flag or a handle.
VxArm fresh() {
    VxArm r;
    std::memset(&r, 0, sizeof r);
    return r;
}

}  // namespace

// Handles count up from 1 in start order: web 1, authentication 2, junctions 3 and 4, ICAP 5,
// empty request 6. Transactions 2 to 5 have parent 1, while 1 and 6 have no parent and show 0.
TEST(VxArmTest, OneRequestsTransactionsNestByCorrelator) {
    ArmRun run(KS_ARM4_LIBRARY, 1);
    EXPECT_NE(run.log.find("ARM support detected and initialized successfully."),
              std::string::npos)
        << run.log;
    VxArm r = fresh();
    arm_arrival_time_t t = 0;
    ASSERT_TRUE(VxArm::getArrivalTime(&t));
    VxArm::setArrivalTime(&r, true, t);
    EXPECT_TRUE(VxArm::hasArrivalTime(&r));
    VxArm::startWebRequest(&r, true, "www.example.com", "/app/x", nullptr);
    ASSERT_TRUE(VxArm::isWebRequestActive(&r));
    VxArm::getAuthArrivalTime(&r);
    // Authentication has no stop call: this one call accounts for both the start of 2 and the line
    // "stop 2 0".
    VxArm::startAuthenticate(&r, true, true, "alice", "www.example.com", "/app/x");
    VxArm::startJunctionRequest(&r, "/app", false, false, "alice", "back:8080", "/x");
    // Starting a junction request while another is active ends the earlier one as failed, hence
    // "stop 3 2" ahead of the start of 4. The null user is recorded as None although the first
    // call named alice.
    VxArm::startJunctionRequest(&r, "/app", true, false, nullptr, "back:8443", "/y");
    // The correlator is 11 bytes, so 22 digits: two bytes of length (000B), one marker byte (52)
    // and eight bytes of handle.
    char* corr = VxArm::getJunctionCorrelator(&r);
    ASSERT_NE(corr, nullptr);
    // Length 11, the marker 'R' (0x52), then the junction transaction's handle 4.
    EXPECT_STREQ(corr, "000B520000000000000004");
    free(corr);
    VxArm::stopJunctionRequest(&r, ARM_STATUS_GOOD);
    EXPECT_FALSE(VxArm::isJunctionRequestActive(&r));
    VxArm::startICAPRequest(&r, "icap1", "REQMOD", "icap://scan/req");
    VxArm::stopICAPRequest(&r, ARM_STATUS_FAILED);
    VxArm::stopWebRequest(&r);
    EXPECT_FALSE(VxArm::isWebRequestActive(&r));
    // A connection that brought no request.
    VxArm e = fresh();
    // The arrival time is all this record is given, so its start line has no URI and no user but
    // still ends in True.
    VxArm::setArrivalTime(&e, true, t);
    VxArm::startEmptyRequest(&e);
    VxArm::stopWebRequest(&e);

    // Comparing the whole text also checks the order of calls and that the six kinds are
    // registered before the first start.
    EXPECT_EQ(summary(run.file),
              "register WebRequest \n"
              "register Authenticate \n"
              "register JunctionRequest JunctionName\n"
              "register JunctionPing \n"
              "register EmptyRequest \n"
              "register ICAPRequest ICAPResourceName,ICAPMethod\n"
              "start WebRequest 1 0  HTTPS://www.example.com/app/x None True\n"
              "start Authenticate 2 1  HTTPS://www.example.com/app/x alice True\n"
              "stop 2 0\n"
              "start JunctionRequest 3 1 /app HTTP://back:8080/x alice False\n"
              "stop 3 2\n"
              "start JunctionRequest 4 1 /app HTTPS://back:8443/y None False\n"
              "stop 4 0\n"
              "start ICAPRequest 5 1 icap1,REQMOD icap://scan/req None False\n"
              "stop 5 2\n"
              "stop 1 0\n"
              "start EmptyRequest 6 0  None None True\n"
              "stop 6 0\n");
}

// Two digits make a byte, so 1024 digits fill the 512 bytes a correlator holds and 1026 are one
// byte too many. "0A" is valid hex but shorter than the four digits required.
TEST(VxArmTest, CorrelatorHeaderDecoding) {
    struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"0A1b", true},  {"0A1", false},         {"0A", false},
        {"0G1b", false}, {"0A 1b", false},       {std::string(1024, 'f'), true},
        {std::string(1026, 'f'), false},
    };
    for (auto& c : cases) {
        arm_correlator_t out;
        // The 0x55 filling shows that a refusal still clears the output: "0A 1b" begins with a
        // good byte, yet byte 0 must read 0 and not 0x0A or 0x55.
        std::memset(&out, 0x55, sizeof out);
        EXPECT_EQ(arm_correlator_decode(c.text.c_str(), &out), c.valid) << c.text;
        if (!c.valid) {
            EXPECT_EQ(out.opaque[0], 0) << c.text;
        }
    }
    arm_correlator_t out;
    ASSERT_TRUE(arm_correlator_decode("0A1b", &out));
    EXPECT_EQ(out.opaque[0], 0x0A);
    EXPECT_EQ(out.opaque[1], 0x1B);
    for (int i = 2; i < ARM_CORR_MAX_LENGTH; ++i) {
        ASSERT_EQ(out.opaque[i], 0) << i;
    }

    // A valid header becomes the web transaction's parent; an invalid one is logged and left.
    ArmRun run(KS_ARM4_LIBRARY, 1);
    for (const char* header : {"0A1b", "0A1"}) {
        VxArm r = fresh();
        VxArm::setArrivalTime(&r, true, 1);
        testing::internal::CaptureStderr();
        VxArm::startWebRequest(&r, false, nullptr, "/p", header);
        std::string log = testing::internal::GetCapturedStderr();
        VxArm::stopWebRequest(&r);
        // Both sides are booleans, so this demands the message for the bad header and its absence
        // for the good one.
        EXPECT_EQ(log.find("An invalid correlator string was passed to Vexgard: '0A1'.") !=
                      std::string::npos,
                  std::strcmp(header, "0A1") == 0)
            << log;
    }
    std::string s = summary(run.file);
    EXPECT_NE(s.find("start WebRequest 1 0A1B  HTTP:///p None True"), std::string::npos) << s;
    EXPECT_NE(s.find("start WebRequest 2 0  HTTP:///p None True"), std::string::npos) << s;
}

// Both ways of failing to load, a missing function (code 3) and a missing file (code 2), leave ARM
// disabled: "arm on" is refused and no arrival time is taken.
TEST(VxArmTest, LibraryMissingAFunctionIsRefused) {
    ArmRun run(KS_ARM4_PARTIAL, 1);
    EXPECT_NE(run.log.find("ARM library is missing function 'arm_get_correlator_length': error "
                           "code 3"),
              std::string::npos)
        << run.log;
    EXPECT_EQ(VxArm::on(), VX_ARM_DISABLED);
    arm_arrival_time_t t;
    EXPECT_FALSE(VxArm::getArrivalTime(&t));

    ArmRun missing("/nonexistent/libarm4.so", 1);
    EXPECT_NE(missing.log.find("Failed to load ARM library '/nonexistent/libarm4.so': error code 2"),
              std::string::npos)
        << missing.log;
    EXPECT_EQ(VxArm::on(), VX_ARM_DISABLED);
}

TEST(VxArmTest, RelativeLibraryIsTakenAgainstServerRoot) {
    std::string full = KS_ARM4_LIBRARY;
    // The directory part of the library's path serves as server root: "/a/b/libarm4.so" would give
    // "/a/b". The string must outlive the inner run, as the configuration only points into it.
    std::string root = full.substr(0, full.rfind('/'));
    vx_cfg.server_server_root = root.data();
    {
        ArmRun run("libarm4.so", 1);
        EXPECT_NE(run.log.find("ARM support detected and initialized successfully."),
                  std::string::npos)
            << run.log;
    }
    // Without a server root the name is not looked up along a search path.
    vx_cfg.server_server_root = nullptr;
    ArmRun bare("libarm4.so", 1);
    EXPECT_NE(bare.log.find("Failed to load ARM library 'libarm4.so': error code 1"),
              std::string::npos)
        << bare.log;
    EXPECT_EQ(VxArm::on(), VX_ARM_DISABLED);
}

// With reporting off the library is still loaded, so "arm on" succeeds here where a failed load
// answers VX_ARM_DISABLED. Repeating either switch reports that it is already in that state.
TEST(VxArmTest, ReportSwitchAndNoTransactionsWhileOff) {
    ArmRun run(KS_ARM4_LIBRARY, 0);
    arm_arrival_time_t t = 0;
    EXPECT_FALSE(VxArm::getArrivalTime(&t));
    VxArm r = fresh();
    VxArm::setArrivalTime(&r, true, 5);
    VxArm::startWebRequest(&r, false, "h", "/", nullptr);
    // The start left the flag unset, so the request code sees nothing to stop even though an
    // arrival time was stored.
    EXPECT_FALSE(VxArm::isWebRequestActive(&r));
    VxArm::startJunctionRequest(&r, "/j", false, true, nullptr, nullptr, "/f");
    EXPECT_FALSE(VxArm::isJunctionRequestActive(&r));
    EXPECT_EQ(summary(run.file).find("start"), std::string::npos);

    EXPECT_EQ(VxArm::off(), VX_ARM_ALREADY_OFF);
    EXPECT_EQ(VxArm::on(), 0u);
    EXPECT_EQ(VxArm::on(), VX_ARM_ALREADY_ON);
    EXPECT_TRUE(VxArm::getArrivalTime(&t));
    EXPECT_EQ(VxArm::off(), 0u);
}

TEST(VxArmTest, FailedStartLeavesTheTransactionUnreported) {
    // The value names both a call and a transaction kind, so the web transaction below still
    // starts and only the junction start fails.
    setenv("KS_ARM4_FAIL", "start_transaction:JunctionRequest", 1);
    ArmRun run(KS_ARM4_LIBRARY, 1);
    VxArm r = fresh();
    VxArm::setArrivalTime(&r, true, 1);
    VxArm::startWebRequest(&r, false, "h", "/", nullptr);
    testing::internal::CaptureStderr();
    VxArm::startJunctionRequest(&r, "/j", false, false, nullptr, "s", "/u");
    std::string log = testing::internal::GetCapturedStderr();
    unsetenv("KS_ARM4_FAIL");
    EXPECT_NE(log.find("Failed to start ARM transaction 'JunctionRequest': error code -1: error "
                       "message 'recorded failure -1'."),
              std::string::npos)
        << log;
    // A failed start must leave no trace in the record: no active flag and no correlator to send
    // on. The surrounding web transaction is unaffected and still needs its stop.
    EXPECT_FALSE(VxArm::isJunctionRequestActive(&r));
    EXPECT_EQ(VxArm::getJunctionCorrelator(&r), nullptr);
    EXPECT_TRUE(VxArm::isWebRequestActive(&r));
    VxArm::stopWebRequest(&r);
}
