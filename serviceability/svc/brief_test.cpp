/*
 * Checks how brief mode changes written records by routing output to files in a temporary
 * directory and reading them back. Debug records in a text file shrink to the bare message, while
 * severity messages and XML records keep their full form. The last test covers environment
 * references inside route paths, both set and unset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_test_util.h"

using namespace svc_test;

namespace {

// SVC_BRIEF is read once when the library starts.
const bool kEnv = [] {
    setenv("SVC_BRIEF", "1", 1);
    setenv("SVC_NOXPGCAT", "1", 1);
    // The last test replaces this value, so a path lookup made only at startup would miss its
    // directory.
    setenv("KS_BRIEF_TEST_DIR", "/tmp", 1);
    return true;
}();

TEST(Brief, DebugRecordsLoseTheirHeaderMessagesKeepIt) {
    register_table();
    TempDir dir;
    std::string f = dir.file("brief.log");
    dce_svc_handle_t h = make_component("brf");
    error_status_t st;
    ks_svc_debug_routing(("brf:*.5:TEXTFILE:" + f + ":-").c_str(), &st);
    ASSERT_EQ(st, 0u);
    routing("ERROR:TEXTFILE:" + f + ":-");
    ks_svc__debug(h, 0, 3, "plain %s", "line");
    // Attribute 0x20 holds severity 2, ERROR, so this record follows the debug line into the same
    // file.
    ks_svc_printf_withfile(h, "b.c", 5, "", 0, 0x20, 0x35F0200C);
    auto ls = lines(read_file(f));
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(ls[0], "plain line");
    EXPECT_THAT(ls[1], ::testing::HasSubstr(" 0x35F0200C PID#"));
}

TEST(Brief, XmlRecordsStayWhole) {
    TempDir dir;
    std::string f = dir.file("brief.xml");
    dce_svc_handle_t h = make_component("brx");
    error_status_t st;
    ks_svc_debug_routing(("brx:*.5:XMLFILE:" + f + ":-").c_str(), &st);
    ks_svc__debug(h, 0, 3, "xml line");
    std::string body = read_file(f);
    EXPECT_THAT(body, ::testing::StartsWith("<Trace Level=\"MIN\">\n <Time Millis="));
    EXPECT_THAT(body, ::testing::HasSubstr("<![CDATA[xml line ]]></LogText>\n</Trace>\n"));
}

TEST(Brief, EnvironmentReferencesInRoutes) {
    register_table();
    TempDir dir;
    setenv("KS_BRIEF_TEST_DIR", dir.path().c_str(), 1);
    dce_svc_handle_t h = make_component("bre");
    routing("WARNING:TEXTFILE:%KS_BRIEF_TEST_DIR%/w.log:-");
    ks_svc_printf_withfile(h, "b.c", 5, "", 0, 0x30, 0x35F0200C);
    EXPECT_TRUE(exists(dir.file("w.log")));
    // An unset name stays as written.
    routing("WARNING:TEXTFILE:" + dir.path() + "/%KS_NOT_SET_ANYWHERE%.log:-");
    ks_svc_printf_withfile(h, "b.c", 5, "", 0, 0x30, 0x35F0200C);
    EXPECT_TRUE(exists(dir.file("%KS_NOT_SET_ANYWHERE%.log")));
    // The WARNING route outlasts this test, so it is moved off the path inside dir.
    routing("WARNING:STDERR:-");
}

}  // namespace
