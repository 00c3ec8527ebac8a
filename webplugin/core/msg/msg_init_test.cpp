#include "webplugin/core/msg/msg_init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "webplugin/core/file/read_file_test_util.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"

namespace {

// Start-up registers the tables once, extends the search path, and from then on the plug-in's
// messages come out with their identifiers, from the catalogues or the built-in tables.
TEST(MsgInit, StartUpAndMessages) {
    setenv("NLSPATH", "", 1);
    ASSERT_EQ(gtwmsg_init("/opt/plugin/bin/kswebgtw", 0), 1);
    std::string nlspath = getenv("NLSPATH");
    EXPECT_NE(nlspath.find("/nls/msg/%L/%N;"), std::string::npos) << nlspath;
    EXPECT_EQ(nlspath.back(), ';');  // the empty old value follows the last separator
    EXPECT_STREQ(ks_svc_get_progname(), "kswebgtw");
    ASSERT_NE(gtwmsg_pic_handle, nullptr);
    ASSERT_NE(gtwmsg_pco_handle, nullptr);

    EXPECT_EQ(gtwmsg_init("/other/name", 1), 1);  // once only
    EXPECT_EQ(init_nlspath(), 0);
    EXPECT_EQ(nlspath, getenv("NLSPATH"));  // the directory is there already

    error_status_t st = 1;
    char* t = ks_msg_get_msg_utf8(GTW_S_NO_MEMORY, &st);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "QLBIC0012E   Memory could not be allocated.");
    ks_free(t);
    t = ks_msg_get_msg_utf8(0x35E1E001u, &st);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(strncmp(t, "QLBCO0001I   ", 13), 0);
    ks_free(t);

    int frees = -1;
    uint32_t status = 1;
    char* c = gtwmsg_get_utf8_locale_msg(GTW_S_NO_MEMORY, "C", &frees, &status);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(frees, 0);
    EXPECT_STREQ(c, "QLBIC0012E   Memory could not be allocated.");
    char* e = gtwmsg_get_utf8_locale_msg(GTW_S_FILE_OPEN, "en_US", &frees, &status);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(frees, 1);
    EXPECT_STREQ(e, "QLBIC0004E   Could not open the requested file.");
    ks_free(e);
    EXPECT_EQ(gtwmsg_get_utf8_locale_msg(0x35F02009u, "C", &frees, &status), nullptr);

    char* f = gtwmsg_utf8_locale_sprintf(GTW_S_SYS_ROUTINE, "C", "open", "gone", 2);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f,
                 "QLBIC0055E   The open system routine failed: system error: gone (system "
                 "error code: 2).");
    gtwmsg_free(f);

    // A catalogue of a locale wins over the built-in text.
    namespace fs = std::filesystem;
    fs::path dir = fs::path(::testing::TempDir()) / ("gtwcat" + std::to_string(getpid()));
    fs::create_directories(dir / "de_DE");
    std::ofstream(dir / "src.msg") << "$set 1\n12 QLBIC0012E   Speicher fehlt.\n";
    std::string catc =
        std::string(getenv("KS_SOURCE_DIR")) + "/serviceability/nqs/tools/nqs_catc.py";
    ASSERT_EQ(system(("python3 " + catc + " " + (dir / "src.msg").string() + " " +
                      (dir / "de_DE" / "kspic.cat").string())
                         .c_str()),
              0);
    setenv("NLSPATH", ((dir / "%L/%N;").string() + nlspath).c_str(), 1);
    char* de = gtwmsg_get_utf8_locale_msg(GTW_S_NO_MEMORY, "de_DE", &frees, &status);
    ASSERT_NE(de, nullptr);
    EXPECT_STREQ(de, "QLBIC0012E   Speicher fehlt.");
    EXPECT_EQ(frees, 1);
    ks_free(de);

    // Logged messages now go through the serviceability routing.
    std::string log = (dir / "errors.log").string();
    ks_svc_routing(("ERROR:FILE:" + log).c_str(), &st);
    ASSERT_EQ(st, 0u);
    GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_ERROR, GTW_S_CHILD_START_SYS, "\"/bin/x\"", "gone", 2);
    std::string written = gtwtest::readFile(log);
    EXPECT_NE(written.find("QLBIC0464E"), std::string::npos) << written;
    // A message's text argument is written escaped, its quotes too.
    EXPECT_NE(written.find("Unable to start the \\x22/bin/x\\x22 child process"), std::string::npos)
        << written;
    fs::remove_all(dir);

    // The trace registry makes one component per plug-in sub-component, writing through the
    // serviceability debug output.
    GTWTraceRegistry::initialize();
    for (const char* name : {"kswebgtw.general", "kswebgtw.processmgr", "kswebgtw.hpt"}) {
        GTWTrace* t = GTWTraceRegistry::instance()->get(name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_NE(dynamic_cast<GTWSvcLog*>(t->getLog()), nullptr) << name;
    }
    GTWTraceRegistry::shutdown();
    gtw_shutdown();
}

}  // namespace
