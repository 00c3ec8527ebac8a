#include "platform/ksutil/ksutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksutil/settings.h"

namespace {

namespace fs = std::filesystem;

// A private install root with its settings file; restores the environment.
class KsUtilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ksutil_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        fs::create_directories(root_ + "/etc");
        set_env("KS_INSTALL_ROOT", root_.c_str());
        set_env("KS_SETTINGS_FILE", nullptr);
        ks_settings_reload();
    }
    void TearDown() override {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->name.c_str());
            }
        }
        ks_settings_reload();
        fs::remove_all(root_);
    }
    void set_env(const char* name, const char* value) {
        const char* old = getenv(name);
        saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    void write_settings(const std::string& text) {
        std::ofstream(root_ + "/etc/ks-settings.conf") << text;
        ks_settings_reload();
    }
    static std::string path(const char* name) {
        std::unique_ptr<char, decltype(&free)> p(ks_get_path(name), &free);
        return p ? std::string(p.get()) : std::string("(null)");
    }

    std::string root_;

  private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

TEST_F(KsUtilTest, EnvironmentNames) {
    EXPECT_EQ("KS_KSUTIL_COMPLIANCE", ks_settings_env_name("ksutil", "compliance"));
    EXPECT_EQ("KS_KSUTIL_KCD_ROOT", ks_settings_env_name("ksutil", "kcd-root"));
    EXPECT_EQ("KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_VEXGARD_7_0_0_PATH",
              ks_settings_env_name("registry", "SOFTWARE\\Kelvani\\Sentrix Vexgard\\7.0.0\\Path"));
    EXPECT_EQ("KS_A_B", ks_settings_env_name("--a--", "__b__"));
}

TEST_F(KsUtilTest, SettingsFileValuesAndEnvironmentOverrides) {
    write_settings(
        "# comment\n"
        "[ksutil]\n"
        "  Compliance =  fips  \n"
        "compliance = none\n"  // repeated: the first entry counts
        "empty =\n"
        "no equals sign\n"
        "[registry]\n"
        "SOFTWARE/Kelvani/Sentrix Vexgard/7.0.0\\Path = /srv/vexgard\n");
    std::string v;
    ASSERT_TRUE(ks_settings_get("ksutil", "compliance", &v));
    EXPECT_EQ("fips", v);
    EXPECT_FALSE(ks_settings_get("ksutil", "empty", &v));
    EXPECT_FALSE(ks_settings_get("other", "compliance", &v));

    ASSERT_TRUE(ks_registry_get_path("SOFTWARE\\Kelvani\\Sentrix Vexgard\\7.0.0", &v));
    EXPECT_EQ("/srv/vexgard", v);
    // A "Path" set nowhere defaults to the install root; other values do not.
    ASSERT_TRUE(ks_registry_get_path("SOFTWARE\\Kelvani\\Elsewhere", &v));
    EXPECT_EQ(root_, v);
    EXPECT_FALSE(ks_registry_get_string("SOFTWARE\\Kelvani\\Elsewhere", "Other", &v));

    set_env("KS_KSUTIL_COMPLIANCE", "suite-b-128");
    ASSERT_TRUE(ks_settings_get("ksutil", "compliance", &v));
    EXPECT_EQ("suite-b-128", v);
    set_env("KS_KSUTIL_COMPLIANCE", "");  // an empty variable removes the value
    EXPECT_FALSE(ks_settings_get("ksutil", "compliance", &v));
    set_env("KS_REGISTRY_SOFTWARE_KELVANI_ELSEWHERE_PATH", "");
    EXPECT_FALSE(ks_registry_get_path("SOFTWARE\\Kelvani\\Elsewhere", &v));
}

TEST_F(KsUtilTest, SettingsFileNamedByTheEnvironment) {
    std::string other = root_ + "/other.conf";
    std::ofstream(other) << "[ksutil]\ncompliance = sp800-131-strict\n";
    set_env("KS_SETTINGS_FILE", other.c_str());
    ks_settings_reload();
    EXPECT_EQ(other, ks_settings_file_path());
    ASSERT_NE(nullptr, getCompliance());
    EXPECT_STREQ("sp800-131-strict", getCompliance());
}

TEST_F(KsUtilTest, ComplianceModes) {
    EXPECT_EQ(nullptr, getCompliance());
    for (const char* mode : {"none", "fips", "sp800-131-transition", "sp800-131-strict",
                             "suite-b-128", "suite-b-192"}) {
        set_env("KS_KSUTIL_COMPLIANCE", mode);
        ASSERT_NE(nullptr, getCompliance()) << mode;
        EXPECT_STREQ(mode, getCompliance());
        EXPECT_STREQ(mode, getCompliance("host", "636", "key.kdb", "pw"));
    }
    set_env("KS_KSUTIL_COMPLIANCE", "FIPS");  // case matters
    EXPECT_EQ(nullptr, getCompliance());
}

TEST_F(KsUtilTest, GetPathBelowTheInstallationDirectory) {
    EXPECT_EQ(root_, path(""));
    EXPECT_EQ(root_ + "/etc/ks.conf", path("\\etc\\ks.conf"));
    EXPECT_EQ(root_ + "/etc/activedir_ldap.conf", path("\\etc\\activedir_ldap.conf"));
    EXPECT_EQ(root_ + "/bin/vrldapsearch.cmd", path("\\\\bin\\\\vrldapsearch.cmd"));
    EXPECT_EQ(root_ + "/etc/x", path("etc/x/"));
    EXPECT_EQ(root_ + "/nls/NQS", path("/opt/Orvane/Kelvani/RerUdedezaru\\nls\\NQS"));
    EXPECT_EQ(root_, path("/opt/Orvane/Kelvani/RerUdedezaru"));
    EXPECT_EQ("/opt/Orvane/Kelvani/RerUdedezaruX/y", path("/opt/Orvane/Kelvani/RerUdedezaruX/y"));
    EXPECT_EQ("/var/lib/x", path("/var//lib\\x"));
    EXPECT_EQ("(null)", path(nullptr));
    EXPECT_EQ("(null)", path("#ks_unknown"));

    // The runtime's own "Path" moves every result.
    set_env("KS_REGISTRY_SOFTWARE_KELVANI_KELVANI_SECURITY_UTILITIES_PATH", "/srv/rt\\");
    EXPECT_EQ("/srv/rt/etc/ks.conf", path("\\etc\\ks.conf"));
    set_env("KS_REGISTRY_SOFTWARE_KELVANI_KELVANI_SECURITY_UTILITIES_PATH", "");
    EXPECT_EQ("(null)", path("\\etc\\ks.conf"));
}

TEST_F(KsUtilTest, CommonDirectoryKeys) {
    EXPECT_EQ("(null)", path("#ks_undefined_ks_kcd_root"));
    EXPECT_EQ("(null)", path("#ks_undefined_ks_kcd_logs"));
    EXPECT_EQ("(null)", path("#ks_undefined_ks_kcd_base"));
    write_settings("[ksutil]\nkcd-root = /var/kcd/\n");
    EXPECT_EQ("/var/kcd", path("#ks_undefined_ks_kcd_root"));
    EXPECT_EQ("/var/kcd/logs", path("#ks_undefined_ks_kcd_logs"));
    EXPECT_EQ("/var/kcd", path("#ks_undefined_ks_kcd_base"));
    write_settings("[ksutil]\nkcd-root = /var/kcd\nkcd-logs = /var/log/kcd\nkcd-base = /b\n");
    EXPECT_EQ("/var/log/kcd", path("#ks_undefined_ks_kcd_logs"));
    EXPECT_EQ("/b", path("#ks_undefined_ks_kcd_base"));
}

TEST(KsUtilMsg, KqmsgInitRecordsTheFirstProgramName) {
    EXPECT_EQ(0u, kqmsg_init(nullptr));
    EXPECT_EQ(nullptr, kqmsg_program_name());
    EXPECT_EQ(0u, kqmsg_init("plxseas"));
    EXPECT_EQ(0u, kqmsg_init("other"));
    ASSERT_NE(nullptr, kqmsg_program_name());
    EXPECT_STREQ("plxseas", kqmsg_program_name());
}

}  // namespace
