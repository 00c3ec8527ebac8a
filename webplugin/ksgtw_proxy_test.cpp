// The authorization server's library and the web runtime, linked as a program links them:
// both reach the one serviceability library, so one routing serves the messages of both.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/read_file_test_util.h"
#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"

// The runtime's side, in a file of its own: the runtime's message header and the plug-in's
// both declare an init_nlspath of their own.
bool runtime_start_messages();
void runtime_log_error(const char* text, unsigned long code);

namespace {

// The file of the loaded object that defines name.
std::string definer(const char* name) {
    void* p = dlsym(RTLD_DEFAULT, name);
    Dl_info info{};
    if (p == nullptr || dladdr(p, &info) == 0 || info.dli_fname == nullptr) {
        return "";
    }
    return std::filesystem::path(info.dli_fname).filename().string();
}

TEST(KsgtwProxyShared, OneServiceabilityRoutingForProxyAndRuntime) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(::testing::TempDir()) / ("proxyshared" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string log = (dir / "errors.log").string();

    // The proxy registers the plug-in's tables, the runtime its five components.
    ASSERT_EQ(gtwmsg_init("/opt/plugin/bin/kswebgtw", 0), 1);
    ASSERT_NE(gtwmsg_pic_handle, nullptr);
    ASSERT_TRUE(runtime_start_messages());

    // One routing, set once, receives a message of each.
    error_status_t st = 1;
    ks_svc_routing(("ERROR:FILE:" + log).c_str(), &st);
    ASSERT_EQ(st, 0u);
    GTW_MSG_LOG(GTW_SVC_PROCESS_MGR, GTW_SEV_ERROR, GTW_S_CHILD_START_SYS, "\"/bin/x\"", "gone", 2);
    runtime_log_error("wxyz", 0x1234);
    std::string written = gtwtest::readFile(log);
    EXPECT_NE(written.find("QLBIC0464E"), std::string::npos) << written;
    EXPECT_NE(written.find("NTXKQ0152E"), std::string::npos) << written;
    EXPECT_NE(written.find("wxyz"), std::string::npos) << written;

    // The shared state lives in the outside layers' libraries, each name defined once.
    EXPECT_EQ(definer("ks_svc_routing"), "libkssvcutl.so");
    EXPECT_EQ(definer("gtw_vsnprintf"), "libkssvcutl.so");
    EXPECT_EQ(definer("nqs_mbstowcs"), "libkelsec_msg.so");
    EXPECT_EQ(definer("kswrte_msg_init"), "libvrwebrte.so");
    EXPECT_EQ(definer("ksgtw_proxy_version"), "libksgtw-proxy.so");
    gtw_shutdown();
    fs::remove_all(dir);
}

}  // namespace
