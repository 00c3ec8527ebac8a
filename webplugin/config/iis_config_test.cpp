// The IIS 7 configurator over the stand-in host's metabase with its appcmd: versions and
// installation, site discovery, the module's install and removal (the metabase as it was),
// appcmd failures, the server account and the log directory.
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/iis7/site_file.h"
#include "platform/svcmgr/svcmgr.h"
#include "webplugin/config/iis_config.h"
#include "webplugin/config/testing_io.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/system/install_dirs.h"

namespace {

// The process's code set is the C locale's (set before the messages start), so that a site
// name with "é" has no local form.
const bool kCLocale = setenv("LC_ALL", "C", 1) == 0;

using gtwcfg_test::readFile;
using gtwcfg_test::root;
using gtwcfg_test::writeFile;

// Sites 2 and 3 share a name that the C locale cannot show, so one text covers both the leaving
// out and the single warning; 1 and 4 are the sites discovery keeps. The module StaticFile shows
// that an install adds to the list. The install test compares the file with this text byte for
// byte after the removal, so its layout has to be the one the host's tool writes.
const char kMetabase[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<metabase>\n"
    "  <node class=\"IIsComputer\" name=\"LocalHost\">\n"
    "    <node class=\"IIsWebService\" name=\"W3SVC\">\n"
    "      <node class=\"IIsApplicationPools\" name=\"AppPools\">\n"
    "        <node class=\"IIsApplicationPool\" name=\"DefaultAppPool\">\n"
    "          <property name=\"WAMUserName\" type=\"string\" value=\"nobody\"/>\n"
    "        </node>\n"
    "      </node>\n"
    "      <node class=\"IIsWebServer\" name=\"1\">\n"
    "        <property name=\"ServerComment\" type=\"string\" value=\"Default Web Site\"/>\n"
    "        <node class=\"IIsWebVirtualDir\" name=\"Root\">\n"
    "          <property name=\"Path\" type=\"string\" value=\"/srv/www\"/>\n"
    "        </node>\n"
    "      </node>\n"
    "      <node class=\"IIsWebServer\" name=\"2\">\n"
    "        <property name=\"ServerComment\" type=\"string\" value=\"Caf\xc3\xa9\"/>\n"
    "      </node>\n"
    "      <node class=\"IIsWebServer\" name=\"3\">\n"
    "        <property name=\"ServerComment\" type=\"string\" value=\"Caf\xc3\xa9\"/>\n"
    "      </node>\n"
    "      <node class=\"IIsWebServer\" name=\"4\">\n"
    "        <property name=\"ServerComment\" type=\"string\" value=\"shop.example\"/>\n"
    "      </node>\n"
    "    </node>\n"
    "    <node class=\"IIsGlobalModules\" name=\"GlobalModules\">\n"
    "      <node class=\"IIsGlobalModule\" name=\"StaticFile\">\n"
    "        <property name=\"Image\" type=\"string\" value=\"/lib/static.so\"/>\n"
    "      </node>\n"
    "    </node>\n"
    "  </node>\n"
    "</metabase>\n";

// Gives each test a fresh root with its own metabase, an appcmd that records its calls, and a
// configurator whose messages can be read back.
class IISModuleConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kCLocale);
        gtwcfg_test::resetRoot(true);
        writeFile(gtwcfg_test::confPath(), "");
        metabase = root() + "/etc/sites.xml";
        calls = root() + "/appcmd.calls";
        writeFile(metabase, kMetabase);
        // Points the metabase classes and the host's tool at this test's file, so that a change
        // made by appcmd can be read back from it.
        setenv("KS_IIS_SITE_FILE", metabase.c_str(), 1);
        // appcmd as the configurator runs it: each call recorded, then the host's tool.
        wrapper = root() + "/appcmd.sh";
        // Each call appends its arguments as one line, which the tests compare as text. exec then
        // passes on the same arguments, still separate, and the tool's exit code becomes the
        // script's.
        useAppcmd("printf '%s\\n' \"$*\" >>'" + calls + "'\nexec '" APPCMD "' \"$@\"\n");
        // Starting without a record lets a test take a missing file as proof that appcmd did not
        // run.
        std::remove(calls.c_str());
        adsi_set_windows_version(6, 1);
        config.setIO(&io);
    }
    // The environment belongs to the process, so a variable left set would point later tests at
    // this script.
    void TearDown() override { unsetenv("KS_IIS_APPCMD"); }
    // Rewrites the script and sets the variable again, so a test can swap in another appcmd
    // midway. The execute bit is needed because the file is started as a program.
    void useAppcmd(const std::string& body) {
        writeFile(wrapper, "#!/bin/sh\n" + body);
        chmod(wrapper.c_str(), 0700);
        setenv("KS_IIS_APPCMD", wrapper.c_str(), 1);
    }
    // Parses the file anew at each call, so a test sees what appcmd wrote and not what the
    // configurator holds.
    IISStandinConfig sites() {
        IISStandinConfig c;
        std::string error;
        EXPECT_TRUE(iis_standin_read_sites(readFile(metabase), &c, &error)) << error;
        return c;
    }

    // The test root comes first: the configurator's construction already reads the paths.
    std::string rootDir = root();
    std::string metabase, calls, wrapper;
    // Members are destroyed in reverse order of declaration, so io outlives config, which was
    // given its address.
    gtwcfg_test::RecordingIO io;
    GTWIISModuleConfig config;
};

TEST(IISConfigBase, VersionsAndInstallation) {
    // The rows 5.1 and 5.2 sit on either side of the limit that the minor number draws, and 10.0
    // shows that later major numbers stay at 7.
    const struct {
        DWORD major, minor;
        int version;
    } cases[] = {{4, 0, 0}, {5, 0, 5}, {5, 1, 5}, {5, 2, 6}, {6, 0, 7}, {10, 0, 7}};
    for (const auto& c : cases) {
        adsi_set_windows_version(c.major, c.minor);
        EXPECT_EQ(GTWIISConfig::getIISVersion(), c.version) << c.major << "." << c.minor;
    }
    // The version is a setting of the process and not of an object, so the loop's last value is
    // replaced by the one the fixture uses.
    adsi_set_windows_version(6, 1);
    gtwcfg_test::resetRoot(false);
    EXPECT_FALSE(GTWIISConfig::isInstalled());
    gtwcfg_test::resetRoot(true);
    EXPECT_TRUE(GTWIISConfig::isInstalled());
}

TEST_F(IISModuleConfigTest, DiscoversSitesAndNamesUnrepresentableOnesOnce) {
    ASSERT_EQ(config.discoverServers(), 0u);
    std::vector<std::string> names;
    // The node names tell which sites were kept; the comments could not, as sites 2 and 3 have the
    // same one.
    for (const auto& s : config.siteObjects()) {
        GTWSysWString n;
        s->getName(n);
        names.push_back(ks_utf16_to_utf8(std::u16string(n.getData(), static_cast<size_t>(n.getLen()))));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"1", "4"}));
    ASSERT_EQ(io.count(0x35E1E1C6), 1u);
    const std::string warned = io.allText();
    // The first and the last match at the same place mean a single occurrence. Both would also
    // agree if there were no match, which the next check rules out.
    EXPECT_EQ(warned.find("Caf\xc3\xa9\n"), warned.rfind("Caf\xc3\xa9\n"));  // once
    EXPECT_NE(warned.find("Caf\xc3\xa9\n"), std::string::npos);

    // A computer node without W3SVC makes the binding of the web service fail, so no site search
    // takes place.
    writeFile(metabase, "<metabase><node class=\"IIsComputer\" name=\"LocalHost\"/></metabase>");
    GTWIISModuleConfig noIIS;
    noIIS.setIO(&io);
    EXPECT_EQ(noIIS.discoverServers(), 0x35F02032u);
    EXPECT_TRUE(io.shown(0x35E1E1C9));
}

TEST_F(IISModuleConfigTest, InstallsAndRemovesTheModuleLeavingTheMetabaseAsItWas) {
    // Discovery fills in the plug-in path that configure() passes on as the image, so it has to
    // run first.
    ASSERT_EQ(config.discoverServers(), 0u);
    const std::string module = std::string(gtw_get_long_path(GTW_PLUGIN_LIB_DIR)) + "ksgtw-iis7.so";
    ASSERT_EQ(config.configure(true), 0u);
    EXPECT_EQ(readFile(calls), "install module /name:KSX_IIS /image:" + module + " /add:true\n");
    EXPECT_EQ(sites().modules, (std::vector<std::string>{"/lib/static.so", module}));
    EXPECT_EQ(config.restartWebServer(), 0u);

    // A reconfiguration runs no appcmd and leaves a restart to the user.
    std::remove(calls.c_str());
    // A new object stands for a later run of the program: it has to discover again, and its
    // restart flag is back at false.
    GTWIISModuleConfig again;
    again.setIO(&io);
    ASSERT_EQ(again.discoverServers(), 0u);
    ASSERT_EQ(again.configure(false), 0u);
    EXPECT_FALSE(gtwcfg_test::exists(calls));
    EXPECT_EQ(again.restartWebServer(), 0x35F02001u);
    ASSERT_EQ(again.unconfigure(false), 0u);
    EXPECT_FALSE(gtwcfg_test::exists(calls));

    ASSERT_EQ(config.unconfigure(true), 0u);
    EXPECT_EQ(readFile(calls), "delete module KSX_IIS\nuninstall module KSX_IIS\n");
    EXPECT_EQ(readFile(metabase), kMetabase);
}

TEST_F(IISModuleConfigTest, AFailingAppcmdFailsTheStepWithItsOutput) {
    ASSERT_EQ(config.discoverServers(), 0u);
    // This script never reaches the host's tool, which is why the metabase is expected unchanged
    // below.
    useAppcmd("echo 'ERROR ( message:no such module )'\nexit 1\n");
    EXPECT_EQ(config.configure(true), 0x35F0205Fu);
    ASSERT_TRUE(io.shown(0x35F0205F));
    EXPECT_NE(io.allText().find("ERROR ( message:no such module )"), std::string::npos) << io.allText();
    EXPECT_EQ(readFile(metabase), kMetabase);

    useAppcmd("exit 0\n");
    setenv("KS_IIS_APPCMD", (root() + "/no-such-appcmd").c_str(), 1);
    EXPECT_NE(config.unconfigure(true), 0u);
    // A missing program may be noticed when it is started or through the exit code of the child,
    // so either message will do. The count has to exceed 1 because configure() above already gave
    // this message once.
    EXPECT_TRUE(io.shown(0x35F023ED) || io.count(0x35F0205F) > 1);
}

TEST_F(IISModuleConfigTest, ServerUserIsTheAdministrationServiceAccount) {
    std::string user;
    // No control file exists yet. The failure is not remembered, so the same object finds the
    // account once the service has been created below.
    EXPECT_EQ(config.getServerUser("", user), 0x35E1E183u);
    EXPECT_TRUE(io.shown(0x35E1E1CE));
    EXPECT_NE(io.allText().find("The IISADMIN service is not defined: its control file " +
                                gtwcfg_services_dir() + "/IISADMIN.service does not exist."),
              std::string::npos)
        << io.allText();
    svcmgr::ServiceManager services(gtwcfg_services_dir(), "");
    svcmgr::ServiceConfig admin;
    admin.name = "IISADMIN";
    admin.argv = {"/bin/true"};
    ASSERT_EQ(services.create(admin), 0);
    ASSERT_EQ(config.getServerUser("", user), 0u);
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(user, pw->pw_name);
    ASSERT_EQ(services.remove("IISADMIN"), 0);
    user.clear();
    EXPECT_EQ(config.getServerUser("", user), 0u);  // read once, then kept
    EXPECT_EQ(user, pw->pw_name);
    // docRoot starts with a text so that its clearing can be seen.
    std::string docRoot = "x", program;
    EXPECT_EQ(config.getDocumentRoot("any", docRoot), 0u);
    EXPECT_EQ(docRoot, "");
    ASSERT_EQ(config.getQueryContentsProgram(program), 0u);
    EXPECT_EQ(program, std::string(gtw_get_long_path(GTW_BIN_DIR)) + "ksgtw-iis-ls");
}

TEST_F(IISModuleConfigTest, WorkersWithoutAnAccountHereAreNamedAsTheCause) {
    // The only worker account is replaced by a name the system does not know, so nobody is left to
    // be granted access. configure(false) runs no appcmd, which leaves the log directory as the
    // step under test.
    std::string text = kMetabase;
    const std::string worker = "value=\"nobody\"";
    text.replace(text.find(worker), worker.size(), "value=\"no-such-worker\"");
    writeFile(metabase, text);
    EXPECT_EQ(config.configure(false), 0x35F02002u);
    ASSERT_TRUE(io.shown(0x35F02037));
    EXPECT_NE(io.allText().find("no WAMUserName of the application pools"), std::string::npos) << io.allText();
}

TEST_F(IISModuleConfigTest, LogDirectoryGrantsTheWorkersWithTheStickyBit) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the worker account nobody is needed";
    ASSERT_EQ(config.configure(false), 0u);
    std::string dir = gtw_get_path(GTW_LOG_DIR);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The sticky bit lets a worker delete or rename only its own files in a directory that several
    // accounts may write to.
    EXPECT_NE(st.st_mode & S_ISVTX, 0u);
    acl_t acl = acl_get_file(dir.c_str(), ACL_TYPE_ACCESS);
    // The text form has one line per entry, so a search for the entry is enough. Both the text and
    // the list are released with acl_free().
    char* text = acl_to_text(acl, nullptr);
    EXPECT_NE(std::string(text).find("user:nobody:rwx"), std::string::npos) << text;
    acl_free(text);
    acl_free(acl);
}

}  // namespace
