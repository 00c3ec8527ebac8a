// Administration services of the runtime: loaded by absolute path from azn_init_admin_svc values
// and the configuration file's [aznapi-admin-services] stanza, started with the configuration
// file and server name, asked for their tasks in order, handed the tasks they take with the
// requester's credential and locale, and shut down with the runtime.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"

namespace {

std::string texts(azn_attrlist_h_t list, const char* name) {
    std::string all;
    uint32_t n = 0;
    azn_attrlist_name_get_num(list, name, &n);
    for (uint32_t i = 0; i < n; ++i) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(list, name, i, &v) == 0) {
            all += std::string(all.empty() ? "" : "|") + v;
        }
        azn_release_string(&v);
    }
    return all;
}

// What the test service built for the word has recorded so far.
std::string state_of(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) {
        return "<not loaded>";
    }
    auto fn = reinterpret_cast<const char* (*)()>(dlsym(h, "ksazn_test_admin_state"));
    std::string s = fn != nullptr ? fn() : "<no state>";
    dlclose(h);
    return s;
}

class AdminServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ksazn_admin_XXXXXX";
        dir_ = mkdtemp(tmpl);
        cfg_ = dir_ + "/host.conf";
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // The host's configuration file: its server name and the stanza's entries.
    void writeCfg(const std::string& stanza) {
        std::ofstream(cfg_) << "[aznapi-configuration]\nazn-server-name = host-from-file\n"
                            << "[aznapi-admin-services]\n" << stanza;
    }
    azn_status_t start(const std::vector<std::pair<const char*, std::string>>& extra) {
        azn_attrlist_h_t init = 0;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_cfg_file, cfg_.c_str());
        std::string policy = std::string(std::getenv("KS_SOURCE_DIR")) +
                             "/data/security/ks-policy.conf";
        azn_attrlist_add_entry(init, azn_init_policy_file, policy.c_str());
        for (const auto& [name, value] : extra) {
            azn_attrlist_add_entry(init, name, value.c_str());
        }
        azn_status_t st = azn_initialize(init, nullptr);
        azn_attrlist_delete(&init);
        return st;
    }

    std::string dir_;
    std::string cfg_;
};

TEST_F(AdminServiceTest, TasksGoToTheServiceThatTakesThem) {
    writeCfg(std::string("beta-svc = ") + KSAZN_TEST_ADMIN_BETA + " -x\n");
    // The host's own frame and the trace administration are named without a path and not
    // loaded; the alpha service comes first, from the initialisation list.
    ASSERT_EQ(start({{azn_init_admin_svc, "vexgard-admin-svc = vxadmin -pobj /Vexgard/h"},
                     {azn_init_admin_svc, "azn_admin_svc_trace = kstraceadmin & x"},
                     {azn_init_admin_svc, std::string("alpha-svc = ") + KSAZN_TEST_ADMIN_ALPHA +
                                              " one two"}}),
              0u);
    EXPECT_EQ(ksazn_admin_service_count(), 2u);
    EXPECT_EQ(state_of(KSAZN_TEST_ADMIN_ALPHA),
              "initialize alpha-svc one two cfg=" + cfg_ + " server=host-from-file\n");
    EXPECT_EQ(state_of(KSAZN_TEST_ADMIN_BETA),
              "initialize beta-svc -x cfg=" + cfg_ + " server=host-from-file\n");

    azn_attrlist_h_t out = 0;
    azn_attrlist_create(&out);
    EXPECT_EQ(ksazn_admin_get_tasklist(0, "C", out), 0u);
    EXPECT_EQ(texts(out, azn_admin_svc_task), "alpha show|beta show");
    azn_attrlist_delete(&out);

    azn_creds_h_t creds = 0;
    azn_creds_create(&creds);
    azn_creds_set_attr_value_string(creds, 0, azn_cred_principal_name, "sec_master");
    struct Case {
        const char* task;
        uint32_t major;
        const char* results;
    } cases[] = {
        {"alpha show", 0, "alpha sec_master de_DE.UTF-8 alpha show"},
        {"beta \"a b\"", 0, "beta sec_master de_DE.UTF-8 beta \"a b\""},
        {"gamma", KSAZN_ADMIN_NO_SUCH_TASK, ""},
        {"", KSAZN_ADMIN_NO_SUCH_TASK, ""},
    };
    for (const Case& c : cases) {
        azn_attrlist_create(&out);
        azn_status_t st = ksazn_admin_perform_task(creds, "de_DE.UTF-8", c.task, 0, out);
        EXPECT_EQ(azn_error_major(st), c.major) << c.task;
        EXPECT_EQ(texts(out, azn_admin_svc_results), c.results) << c.task;
        azn_ulong_t code = 0;
        EXPECT_EQ(azn_attrlist_get_entry_ulong_value(out, "vx-admin-errcode", 0, &code) == 0,
                  c.major == 0)
            << c.task;
        azn_attrlist_delete(&out);
    }
    azn_creds_delete(&creds);

    EXPECT_EQ(azn_shutdown(), 0u);
    EXPECT_EQ(ksazn_admin_service_count(), 0u);
    EXPECT_NE(state_of(KSAZN_TEST_ADMIN_ALPHA).find("shutdown\n"), std::string::npos);
    EXPECT_NE(state_of(KSAZN_TEST_ADMIN_BETA).find("shutdown\n"), std::string::npos);
    azn_attrlist_create(&out);
    EXPECT_EQ(azn_error_major(ksazn_admin_perform_task(0, "C", "alpha show", 0, out)),
              KSAZN_ADMIN_NO_SUCH_TASK);
    azn_attrlist_delete(&out);
}

TEST_F(AdminServiceTest, TheHostsServerNameWinsOverTheFile) {
    writeCfg("");
    ASSERT_EQ(start({{azn_server_name, "host-given"},
                     {azn_init_admin_svc, std::string("a = ") + KSAZN_TEST_ADMIN_ALPHA}}),
              0u);
    std::string state = state_of(KSAZN_TEST_ADMIN_ALPHA);
    EXPECT_NE(state.rfind("initialize a cfg=" + cfg_ + " server=host-given\n"), std::string::npos)
        << state;
    EXPECT_EQ(azn_shutdown(), 0u);
}

// A service that cannot be loaded or started stops the runtime's start, and stops the services
// started before it; the next start without it starts clean.
TEST_F(AdminServiceTest, RefusedServicesStopTheStart) {
    struct Case {
        std::string line;
        uint64_t status;
    } cases[] = {
        {"rel = lib/ksazn-test-admin-alpha.so", azn_util_errcode(1, KSAZN_E_ADMIN_SVC)},
        {"bare = ksazn-test-admin-alpha.so", azn_util_errcode(1, KSAZN_E_ADMIN_SVC)},
        {"missing = /nonexistent/admin.so", azn_util_errcode(1, KSAZN_E_ADMIN_SVC)},
        {std::string("no-exports = ") + KSAZN_SHARED_LIBRARY,
         azn_util_errcode(1, KSAZN_E_ADMIN_SVC)},
        {std::string("no-equals ") + KSAZN_TEST_ADMIN_BETA, azn_util_errcode(1, KSAZN_E_ADMIN_SVC)},
        {std::string("fails = ") + KSAZN_TEST_ADMIN_BETA + " fail", azn_util_errcode(1, 0x77)},
    };
    for (const Case& c : cases) {
        writeCfg("");
        std::string before = state_of(KSAZN_TEST_ADMIN_ALPHA);
        EXPECT_EQ(start({{azn_init_admin_svc, std::string("first = ") + KSAZN_TEST_ADMIN_ALPHA},
                         {azn_init_admin_svc, c.line}}),
                  c.status)
            << c.line;
        EXPECT_EQ(ksazn_admin_service_count(), 0u) << c.line;
        // The service started before the refused one was shut down again.
        std::string after = state_of(KSAZN_TEST_ADMIN_ALPHA).substr(before.size());
        EXPECT_NE(after.find("shutdown\n"), std::string::npos) << c.line << ": " << after;
        EXPECT_EQ(azn_shutdown(), azn_util_errcode(AZN_S_API_UNINITIALIZED, 0)) << c.line;
    }
    writeCfg("");
    ASSERT_EQ(start({{azn_init_admin_svc, std::string("first = ") + KSAZN_TEST_ADMIN_ALPHA}}), 0u);
    EXPECT_EQ(ksazn_admin_service_count(), 1u);
    EXPECT_EQ(azn_shutdown(), 0u);
}

}  // namespace
