// Registry kind, adapter flavour and group look-ups. The kind is final for a process, so the
// test runs twice: KS_TEST_REGISTRY=adapter makes the registry adapter the user registry,
// KS_TEST_REGISTRY=directory leaves the directory library in use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/ksira/registry.h"
#include "platform/ksutil/settings.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/sundry/domain_names.h"
#include "webplugin/core/sundry/registry_type.h"

namespace {

constexpr char kStaffUuid[] = "0a0b0c0d-2222-4333-8444-555555555555";

class RegistryType : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_registry_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/registry.conf")
            << "[user:alice]\ngroup = staff\n"
            << "[group:staff]\ndn = cn=staff,o=example\nuuid = " << kStaffUuid << "\n";
        setenv("KS_SETTINGS_FILE", (dir + "/none.conf").c_str(), 1);
        setenv("KS_KSIRA_REGISTRY_FILE", (dir + "/registry.conf").c_str(), 1);
        const char* mode = std::getenv("KS_TEST_REGISTRY");
        adapter = mode != nullptr && std::strcmp(mode, "adapter") == 0;
        setenv("KS_KOBR_IS_REGISTRY", adapter ? "yes" : "no", 1);
        setenv("KS_KOBR_REGISTRY_TYPE", "Active_Directory", 1);
        ks_settings_reload();
        ksreg::reset_registry();
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    static std::string dir;
    static bool adapter;
};
std::string RegistryType::dir;
bool RegistryType::adapter = false;

TEST_F(RegistryType, KindFlavourAndGroups) {
    GTWMsgCapture log;
    EXPECT_EQ(gtw_determine_registry_type(), adapter ? 1 : 0);
    EXPECT_EQ(gtw_registry_init(), 0);
    if (adapter) {
        EXPECT_NE(gtw_kobr_handle(), nullptr);
        // Type names compare exactly: another case is not known and is asked again.
        EXPECT_EQ(gtw_determine_kobr_registry_type(), 2);
        setenv("KS_KOBR_REGISTRY_TYPE", "active_directory", 1);
        ks_settings_reload();
        EXPECT_EQ(gtw_determine_kobr_registry_type(), 0);
        // A known flavour is kept for the process.
        setenv("KS_KOBR_REGISTRY_TYPE", "ravelle", 1);
        ks_settings_reload();
        EXPECT_EQ(gtw_determine_kobr_registry_type(), 0);

        char* name = gtw_kobr_lookup_group_by_uuid("Default", kStaffUuid);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, "staff");
        std::free(name);
        EXPECT_EQ(gtw_kobr_lookup_group_by_uuid("Default", "0a0b0c0d-2222-4333-8444-000000000000"),
                  nullptr);
    } else {
        EXPECT_EQ(gtw_kobr_handle(), nullptr);
        EXPECT_EQ(gtw_determine_kobr_registry_type(), 2);
        EXPECT_EQ(gtw_kobr_lookup_group_by_uuid("Default", kStaffUuid), nullptr);
        // The policy domain names went to the directory library.
        EXPECT_STREQ(ira_get_option(1), gtw_get_vr_domain_name());
        EXPECT_STREQ(ira_get_option(2), gtw_get_vr_management_domain_name());
    }
    ira_group* group =
        gtw_ira_lookup_group_by_dn("Default", "cn=staff,o=example", nullptr, nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->name, "staff");
    ira_free_group(group);
    EXPECT_EQ(gtw_ira_lookup_group_by_dn("Default", "cn=nobody,o=example", nullptr, nullptr),
              nullptr);
    // Groups that do not exist are no error.
    EXPECT_TRUE(log.messages().empty());

    char* text = nullptr;
    EXPECT_EQ(gtw_kobr_check_multidomain(&text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Default");
    std::free(text);
    EXPECT_EQ(gtw_kobr_check_multidomain(nullptr), 0);
}

}  // namespace
