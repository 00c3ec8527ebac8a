/*
 * Checks the directory tables that gtw_build_dir_tables fills, the cleaning of install paths, and
 * the cached accessors. The fixture gives each test a fresh temporary root, names a settings file
 * that does not exist there, and passes the roots through environment variables. A changed
 * variable counts only after ks_settings_reload, so setRoots must run before a Tables is built.
 * The accessor test stands outside the fixture and reads whatever settings the process has.
 */
#include "webplugin/core/system/install_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/ksutil/settings.h"

namespace {

// Owns the strings of both tables: the destructor frees each slot, and a null slot is harmless to
// free. Do not copy one, since two copies would free the same pointers.
struct Tables {
    char* s[GTW_DB_LAST_ENTRY];
    char* l[GTW_DB_LAST_ENTRY];
    Tables() { gtw_build_dir_tables(s, l); }
    ~Tables() {
        for (int i = 0; i < GTW_DB_LAST_ENTRY; ++i) {
            std::free(s[i]);
            std::free(l[i]);
        }
    }
    // A null slot becomes readable text, because building a std::string from null is undefined.
    static std::string text(const char* p) { return p ? p : "(none)"; }
};

class InstallDirs : public ::testing::Test {
  protected:
    std::string root;
    std::string pluginVar =
        ks_settings_env_name("registry", std::string(GTW_PLUGIN_REGISTRY_KEY) + "\\Path");
    std::string runtimeVar =
        ks_settings_env_name("registry", std::string(GTW_RUNTIME_REGISTRY_KEY) + "\\Path");
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
        char tmpl[] = "/tmp/gtwdirs.XXXXXX";
        root = mkdtemp(tmpl);
        setenv("KS_SETTINGS_FILE", (root + "/none.conf").c_str(), 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        ks_settings_reload();
    }
    void TearDown() override {
        unsetenv(pluginVar.c_str());
        unsetenv(runtimeVar.c_str());
        unsetenv("LC_ALL");
        unsetenv("KS_SETTINGS_FILE");
        // Reloaded once the variables are gone, so that this test's roots do not carry over into
        // the next test.
        ks_settings_reload();
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    void setRoots(const std::string& plugin, const std::string& runtime) {
        setenv(pluginVar.c_str(), plugin.c_str(), 1);
        setenv(runtimeVar.c_str(), runtime.c_str(), 1);
        ks_settings_reload();
    }
};

TEST(InstallDirsClean, PathsAreCleaned) {
    struct Case {
        const char* in;
        char sep;
        const char* out;
    } cases[] = {
        {"C:/Program Files//Kelvani/KSWebGTW/ ", '\\', "C:\\Program Files\\Kelvani\\KSWebGTW"},
        {" \t/opt//kswebsec\\\\gtw/\t", '/', "/opt/kswebsec/gtw"},
        {"relative/dir", '/', "relative/dir"},
        {"", '/', ""},
    };
    for (const auto& c : cases) {
        // The cleaning works in place and may shorten the text without changing buf.size(), hence
        // the comparison up to the terminator.
        std::string buf = c.in;
        gtw_clean_install_path(buf.data(), c.sep);
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
}

TEST_F(InstallDirs, TablesFromTheSettings) {
    // The doubled trailing slash and the leading space must both vanish: the expected texts below
    // have neither.
    setRoots(root + "/gtw//", " " + root + "/rte");
    Tables t;
    std::string r = root + "/gtw";
    // type is the index into both tables. Slot 8 is the one here without a closing separator, and
    // slot 15 alone hangs under the runtime root.
    struct Slot {
        int type;
        std::string text;
    } slots[] = {{0, r + "/bin/"},         {1, r + "/etc/"},      {2, r + "/log/"},
                 {6, r + "/db/"},          {7, r + "/keytab/"},   {8, r + "/notsupported"},
                 {11, r + "/plugin/lib/"}, {12, r + "/nls/msg/"}, {14, r + "/nls/html/"},
                 {15, root + "/rte/bin/"}, {16, r + "/log/"}};
    for (const auto& s : slots) {
        EXPECT_EQ(Tables::text(t.s[s.type]), s.text) << s.type;
        EXPECT_EQ(Tables::text(t.l[s.type]), s.text) << s.type;
    }
    EXPECT_EQ(t.l[5], nullptr);
    // No locale directory and no "C" directory: slot 14 and one more separator.
    EXPECT_EQ(Tables::text(t.s[5]), r + "/nls/html//");
    ASSERT_NE(t.s[13], nullptr);
    EXPECT_EQ(std::string(t.s[13]).back(), '/');
}

TEST_F(InstallDirs, DefaultRootsWithoutTheRegistryValue) {
    // An empty value counts as no value. The s table then has the short "progra~1" form and the l
    // table the long one.
    setRoots("", "");
    Tables t;
    EXPECT_EQ(Tables::text(t.s[1]), "c:/progra~1/Kelvani/KSWebGTW/etc/");
    EXPECT_EQ(Tables::text(t.l[1]), "c:/Program Files/Kelvani/KSWebGTW/etc/");
    EXPECT_EQ(Tables::text(t.s[15]), "c:/progra~1/Kelvani/ZOZurOVU/bin/");
    EXPECT_EQ(Tables::text(t.l[15]), "c:/Program Files/Kelvani/ZOZurOVU/bin/");
}

TEST_F(InstallDirs, LocaleDirectoryOfTheHtmlPages) {
    setRoots(root, root);
    std::string html = root + "/nls/html";
    ASSERT_EQ(std::system(("mkdir -p '" + html + "/fr' '" + html + "/C'").c_str()), 0);
    setenv("LC_ALL", "fr_CA.UTF-8", 1);  // no fr_CA directory: its language's is taken
    {
        Tables t;
        EXPECT_EQ(Tables::text(t.s[5]), html + "/fr/");
    }
    setenv("LC_ALL", "de_DE", 1);  // nothing for German: the "C" directory
    {
        Tables t;
        EXPECT_EQ(Tables::text(t.s[5]), html + "/C/");
    }
    // LC_ALL is still de_DE, so the new directory must now win over "C": each build looks at the
    // disk again.
    ASSERT_EQ(std::system(("mkdir -p '" + html + "/de_DE'").c_str()), 0);
    {
        Tables t;
        EXPECT_EQ(Tables::text(t.s[5]), html + "/de_DE/");
    }
}

TEST(InstallDirsAccessors, OnceOnlyAndTypeChecked) {
    const char* etc = gtw_get_path(GTW_ETC_DIR);
    ASSERT_NE(etc, nullptr);
    // This compares addresses, not text: the second call must return the very same string.
    EXPECT_EQ(gtw_get_path(GTW_ETC_DIR), etc);
    EXPECT_NE(gtw_get_long_path(GTW_ETC_DIR), nullptr);
    EXPECT_NE(gtw_get_ks_path(), nullptr);
    // Valid types run from 0 to GTW_DB_LAST_ENTRY - 1, so this is the first one too high; -1 below
    // is the first one too low.
    EXPECT_DEATH(gtw_get_path(GTW_DB_LAST_ENTRY), "dirType");
    EXPECT_DEATH(gtw_get_long_path(-1), "dirType");
}

}  // namespace
