/*
 * Tests VxModuleMgr with small libraries built for the purpose, which append their initialise and
 * shutdown calls to a log file. The fixture gives each test its own directory and log name and
 * restores the configuration afterwards, so a test can change the server root freely.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/vx_module_mgr.h"

namespace {

// A file that can't be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ModuleMgrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vxmoduleXXXXXX";
        dir_ = mkdtemp(tmpl);
        log_ = dir_ + "/calls";
        setenv("VXMODULE_TEST_LOG", log_.c_str(), 1);
        saved_ = vx_cfg;
    }
    void TearDown() override {
        vx_cfg = saved_;
        unsetenv("VXMODULE_TEST_LOG");
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;
    std::string log_;
    vx_config_settings saved_;
};

TEST_F(ModuleMgrTest, NoLibraryAnswersZero) {
    VxModuleMgr mgr;
    EXPECT_EQ(mgr.initialize(nullptr, "x.conf", nullptr), 0u);
    EXPECT_EQ(mgr.initialize("", "x.conf", nullptr), 0u);
    EXPECT_FALSE(mgr.isLoaded());
    EXPECT_EQ(mgr.doRequest(nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(mgr.doResponse(nullptr, nullptr, nullptr, nullptr), 0u);
}

TEST_F(ModuleMgrTest, LoadsRelativeToServerRootAndCalls) {
    std::string full = VXMODULE_FULL;
    // Root "/", the joining slash and the relative path give a name with two leading slashes,
    // which Linux resolves to the same file.
    vx_cfg.server_server_root = const_cast<char*>("/");
    std::string relative = full.substr(1);
    VxModuleMgr mgr;
    uint32_t flags = 0;
    ASSERT_EQ(mgr.initialize(relative.c_str(), "/etc/vexgardd.conf", &flags), 0u);
    EXPECT_TRUE(mgr.isLoaded());
    EXPECT_EQ(mgr.doRequest(nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(mgr.doResponse(nullptr, nullptr, nullptr, nullptr), 0u);
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so the counter read is
    // that of the manager's copy. The handle adds a reference, which dlclose must give back before
    // the manager can unload it.
    void* self = dlopen(full.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    auto requests = reinterpret_cast<uint32_t (*)()>(dlsym(self, "vxmodule_test_requests"));
    EXPECT_EQ(requests(), 1u);
    dlclose(self);
    mgr.shutdown();
    EXPECT_FALSE(mgr.isLoaded());
    EXPECT_EQ(read_file(log_), "/etc/vexgardd.conf\nshutdown\n");
}

TEST_F(ModuleMgrTest, RefusedLibraries) {
    VxModuleMgr mgr;
    // A missing entry: refused, and the resolved vxmodule_shutdown still runs.
    testing::internal::CaptureStderr();
    EXPECT_EQ(mgr.initialize(VXMODULE_PARTIAL, "c", nullptr), VX_MODULE_SYMBOL_MISSING);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NTXWA2086E"), std::string::npos) << err;
    EXPECT_NE(err.find("'vxmodule_dorequest'"), std::string::npos) << err;
    EXPECT_FALSE(mgr.isLoaded());
    // The log has no configuration line, because a missing entry is found before
    // vxmodule_initialize would run.
    EXPECT_EQ(read_file(log_), "shutdown\n");
    // No such file.
    testing::internal::CaptureStderr();
    EXPECT_EQ(mgr.initialize("/nonexistent/lib.so", "c", nullptr), VX_MODULE_OPEN_FAILED);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("NTXWA2085E"), std::string::npos) << err;
    // The library's own initialisation fails: its status, and the library is released.
    setenv("VXMODULE_FAIL_INIT", "1", 1);
    // The status comes back unchanged from the library, not as one of the manager's own two codes.
    EXPECT_EQ(mgr.initialize(VXMODULE_FULL, "c", nullptr), 0x38cf0001u);
    unsetenv("VXMODULE_FAIL_INIT");
    EXPECT_FALSE(mgr.isLoaded());
}

}  // namespace
