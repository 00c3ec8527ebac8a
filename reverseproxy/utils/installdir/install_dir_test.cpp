// Message set-up and install directories: every catalogue row under its code, the one-time
// set-up, the directory texts and the end of the process without an install directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/installdir/vrweb_msg.h"

namespace {

// Spells the registry key of install_dir.cpp in capitals and underscores with the value name at
// the end, so the key and this name have to change together.
constexpr char kPathVar[] = "KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_VEXGARD_7_0_0_PATH";

// Shares one message set-up among its tests, since both the set-up and the directory look-up
// happen once per process.
class VrwebMsg : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The variables must be in place before webmsg_init, which triggers the look-up and keeps
        // its result. The path has no trailing slash here, so the tests also see one being added.
        setenv(kPathVar, "/opt/vexgard-test", 1);
        setenv("KS_SVC_ROUTING_FILE", "/dev/null", 1);
        ASSERT_EQ(webmsg_init("vrweb_test"), 1);
    }
};

// One catalogue's expected contents; a message code is base plus the decimal number, for example
// 0x38B9A000 + 450 = 0x38B9A1C2.
struct Listed {
    const char* catalogue;
    uint32_t base;
    const char* prefix;
    const char* numbers;  // the identifiers' numbers and severities, as listed
};

// Every identifier of the three catalogues.
const Listed kListed[] = {
    {"wns", 0x38B9A000, "NTXNS",
     "0150E 0165E 0166E 0301W 0450E 0451E 0452E 0453E 0600E 0601E 0602E 0603E 0750E 0900E "
     "0901E 1050E 1051E 1052W 1053E 1054E 1055E 1056W 1057E-1068E 1069I 1070E 1071E 1072W "
     "1073I 1074E 1075E 1076E 1077W 1078E 1200W 1201E-1208E 1209W 1210E 1211W 1212W "
     "1350W-1354W 1355I 1356W-1368W 1500E 1501E 1502E"},
    {"wad", 0x38983000, "NTXAD",
     "0309E 0311I 0312E 0321I 0328E-0336E 0342E 0343E 0344I 0345E 0362E-0371E 0372W "
     "0373E-0376E 0377I 0384I 0385I 0386E 0387E 0390I 0391W 0394W 0399I 0400I 0401I 0404E "
     "0405E 0406E 0407I 0410I 0411E 0412E 0413E 0414I 0415E-0420E 0421W 0428I 0429I 0430I "
     "0431E-0436E 0437I 0438E-0442E 0443I 0444I 0445E-0449E 0452E-0460E 0600E-0604E 0605W "
     "0606E 0607E 0608I 0609I 0610I 0611E 0612I 0613I 0752E-0755E 0756W 0757W 0782E-0793E "
     "0794I 1050E 1053E-1056E 1057I 1058I 1059E 1060E 1200E-1204E 1206E-1211E"},
    {"wcf", 0x389D5000, "NTXCF", "0450E-0524E 0525W 0526I 0527W 0528W 0529E-0533E"},
};

}  // namespace

TEST_F(VrwebMsg, EveryListedIdentifierIsFoundUnderItsCode) {
    // Expected identifiers per catalogue, in the order of kListed. For "wcf" the ranges give 75
    // (0450 to 0524), four single entries and 5 (0529 to 0533), which makes 84.
    const uint32_t counts[] = {79, 143, 84};
    for (size_t k = 0; k < 3; ++k) {
        const Listed& l = kListed[k];
        uint32_t seen = 0;
        const char* p = l.numbers;
        while (*p != '\0') {
            int first = 0;
            int last = 0;
            char sev = 0;
            char sev2 = 0;
            int used = 0;
            // A range such as "1057E-1068E" yields four conversions, as %n is not counted, and
            // sets used to 11. A single entry stops at the missing '-' after two conversions and
            // leaves used at 0.
            if (std::sscanf(p, "%4d%c-%4d%c%n", &first, &sev, &last, &sev2, &used) == 4) {
            } else {
                // Scans the single entry again so that used becomes 5, and makes it a range of one
                // by setting last to first. A malformed list stops the test here instead of
                // looping without progress.
                ASSERT_EQ(std::sscanf(p, "%4d%c%n", &first, &sev, &used), 2) << p;
                last = first;
            }
            // The whole range takes the severity letter of its first entry; sev2 is only parsed.
            for (int n = first; n <= last; ++n, ++seen) {
                char ident[16];
                // Builds the start every text must have, such as "NTXNS0450E" and three spaces: 13
                // characters and the terminator, which fit the 16 bytes.
                std::snprintf(ident, sizeof ident, "%s%04d%c   ", l.prefix, n, sev);
                error_status_t st = 0;
                const char* text = ks_msg_get_default_msg(l.base + n, &st);
                ASSERT_EQ(st, 0u) << ident;
                ASSERT_NE(text, nullptr);
                EXPECT_EQ(std::strncmp(text, ident, std::strlen(ident)), 0) << text;
            }
            p += used;
            while (*p == ' ') {
                ++p;
            }
        }
        // Catches entries dropped from or added to the list above, which the look-ups alone would
        // not notice.
        EXPECT_EQ(seen, counts[k]) << l.catalogue;
    }
    error_status_t st = 0;
    EXPECT_STREQ(ks_msg_get_default_msg(0x38B9A1C2, &st),
                 "NTXNS0450E   The pattern '%s' is not a valid MIME type matching pattern.");
    EXPECT_STREQ(ks_msg_get_default_msg(0x38B9A70A, &st), "ksweb.wns.mimetype");
    // 90 is the 79 listed identifiers plus 11, the number of named rows in nsupper_svc_table.
    EXPECT_EQ(nsupper_svc_g_table_size, 90u);
    EXPECT_GE(adm_svc_g_table_size, 249u);  // the start-up's 249 and the administration's own
    // The 221 of the start-up, the configuration program's three on files its ping lacks and
    // its NTXCF0780E on an account that cannot be given an instance's files.
    EXPECT_EQ(vrweb_cfg_svc_g_table_size, 225u);
}

TEST_F(VrwebMsg, SecondSetUpRegistersNothing) {
    // The fixture has already run the set-up, so non-null handles show that registration took
    // place, and unchanged ones after the second call show that it was not repeated.
    dce_svc_handle_t before[] = {nsupper_svc_handle, adm_svc_handle, vrweb_cfg_svc_handle};
    ASSERT_NE(before[0], nullptr);
    ASSERT_NE(before[1], nullptr);
    ASSERT_NE(before[2], nullptr);
    EXPECT_EQ(webmsg_init("again"), 1);
    EXPECT_EQ(nsupper_svc_handle, before[0]);
    EXPECT_EQ(adm_svc_handle, before[1]);
    EXPECT_EQ(vrweb_cfg_svc_handle, before[2]);
    // The exported directory keeps its trailing slash; only the routing path is built from a
    // stripped copy.
    EXPECT_STREQ(std::getenv("KSWEBDIR"), "/opt/vexgard-test/");
}

TEST_F(VrwebMsg, ProgressLinesUseTheCatalogueText) {
    ::testing::internal::CaptureStderr();
    // 0x260 is 608, so this code selects NTXAD0608I. The comparison covers the inserted argument
    // and the single newline at the end.
    vrweb_print_msg_line(0x38983260, "/etc/x.conf.bak");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "NTXAD0608I   A backup copy of the configuration file has been saved using the file "
              "name '/etc/x.conf.bak'.\n");
}

TEST_F(VrwebMsg, DirectoriesAreTheInstallDirectory) {
    EXPECT_STREQ(get_ksweb_install_dir(), "/opt/vexgard-test/");
    EXPECT_EQ(get_ksweb_data_dir(), nullptr);
    set_ksweb_instance_dir("/somewhere/else");
    // Compares pointers, not texts: both calls return the one stored string, and the setter before
    // them has no effect.
    EXPECT_EQ(get_ksweb_instance_dir(), get_ksweb_install_dir());
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the parent has not yet
// used up the once-control that a forked child inherits. The empty path is set in the child only
// and leaves the other tests' environment alone.
TEST(VrwebInstallDirDeathTest, MissingInstallDirectoryEndsTheProcess) {
    // The look-up happens once per process; the death test's child makes it afresh.
    EXPECT_EXIT(
        {
            setenv(kPathVar, "", 1);
            get_ksweb_install_dir();
        },
        ::testing::ExitedWithCode(1), "Could not determine KSWeb installation directory, aborting");
}
