// The IIS 5 and 6 configurator over a metabase file: the filter load order and script map
// lists, the filter, web service extension, wildcard maps and request directories it writes,
// and an unconfiguration that leaves the file as it was or reports what it could not remove.
#include <sys/stat.h>

#include <algorithm>

#include "webplugin/config/iis_isapi_config.h"
#include "webplugin/config/testing_io.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/system/install_dirs.h"

namespace {

using gtwcfg_test::readFile;
using gtwcfg_test::root;
using gtwcfg_test::writeFile;

// Values in the forms the configurator writes, so that taking everything back gives the same
// bytes.
const char kSample[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<metabase>\n"
    "  <node class=\"IIsComputer\" name=\"LocalHost\">\n"
    "    <node class=\"IIsWebService\" name=\"W3SVC\">\n"
    "      <property name=\"ScriptMaps\" type=\"list\"><item value=\".asp,/lib/asp.so,5,GET\"/><item value=\"*,&quot;/opt/other/wild.so&quot;,0,All\"/></property>\n"
    "      <property name=\"WebSvcExtRestrictionList\" type=\"list\"><item value=\"0,*.exe,1,,All Unknown CGI Extensions\"/></property>\n"
    "      <property name=\"ApplicationDependencies\" type=\"list\"><item value=\"Active Server Pages;ASP\"/></property>\n"
    "      <node class=\"IIsApplicationPools\" name=\"AppPools\">\n"
    "        <node class=\"IIsApplicationPool\" name=\"DefaultAppPool\">\n"
    "          <property name=\"WAMUserName\" type=\"string\" value=\"nobody\"/>\n"
    "        </node>\n"
    "      </node>\n"
    "      <node class=\"IIsFilters\" name=\"Filters\">\n"
    "        <property name=\"FilterLoadOrder\" type=\"string\" value=\"sspifilt,Compression\"/>\n"
    "        <node class=\"IIsFilter\" name=\"sspifilt\">\n"
    "          <property name=\"FilterPath\" type=\"string\" value=\"/lib/sspifilt.so\"/>\n"
    "        </node>\n"
    "      </node>\n"
    "      <node class=\"IIsWebServer\" name=\"1\">\n"
    "        <property name=\"ServerComment\" type=\"string\" value=\"Default Web Site\"/>\n"
    "        <node class=\"IIsWebVirtualDir\" name=\"Root\">\n"
    "          <property name=\"Path\" type=\"string\" value=\"/srv/www\"/>\n"
    "          <property name=\"ScriptMaps\" type=\"list\"><item value=\".asp,/lib/asp.so,5,GET\"/></property>\n"
    "          <node class=\"IIsWebVirtualDir\" name=\"app\">\n"
    "            <property name=\"Path\" type=\"string\" value=\"/srv/app\"/>\n"
    "            <property name=\"ScriptMaps\" type=\"list\"/>\n"
    "          </node>\n"
    "        </node>\n"
    "      </node>\n"
    "      <node class=\"IIsWebServer\" name=\"2\">\n"
    "        <property name=\"ServerComment\" type=\"string\" value=\"shop.example\"/>\n"
    "        <node class=\"IIsWebVirtualDir\" name=\"Root\">\n"
    "          <property name=\"Path\" type=\"string\" value=\"/srv/shop\"/>\n"
    "          <property name=\"ScriptMaps\" type=\"list\"><item value=\".pl,/lib/perl.so,1,GET\"/></property>\n"
    "        </node>\n"
    "      </node>\n"
    "    </node>\n"
    "  </node>\n"
    "</metabase>\n";

std::string text(const GTWSysWString& s) { return gtwcfg_utf8(s); }

std::vector<std::string> listOf(const char* path, const char16_t* name) {
    uint32_t st = 0;
    GTWADObject object(ks_utf8_to_utf16(path).c_str(), st);
    std::vector<std::string> out;
    if (st != 0)
        return {"<no object " + std::string(path) + ">"};
    GTWList<GTWSysWString> list;
    if (object.getProperty(GTWSysWStringRef(name), list) != 0)
        return {"<no list>"};
    for (auto it = list.begin(); !it.atEnd(); ++it)
        out.push_back(text(**it));
    return out;
}

std::string stringOf(const char* path, const char16_t* name) {
    uint32_t st = 0;
    GTWADObject object(ks_utf8_to_utf16(path).c_str(), st);
    GTWSysWString value;
    if (st != 0 || object.getPropertyAsString(GTWSysWStringRef(name), value) != 0)
        return "<none>";
    return text(value);
}

bool exists(const char* path) {
    uint32_t st = 0;
    GTWADObject object(ks_utf8_to_utf16(path).c_str(), st);
    return st == 0;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

TEST(IISISAPILists, FilterLoadOrder) {
    const struct {
        const char *before, *added, *removed;
    } cases[] = {
        {"", "KSWebGTW", ""},
        {"   ", "KSWebGTW", ""},
        {"sspifilt, Compression", "sspifilt,Compression,KSWebGTW", "sspifilt,Compression"},
        {"a,kswebgtw,b", "a,KSWebGTW,b", "a,b"},
        {"KSWebGTW", "KSWebGTW", ""},
        {"sspifilt,KSWebGTW,Compression", "sspifilt,KSWebGTW,Compression", "sspifilt,Compression"},
        // Blanks after an item belong to it; an empty item stays one when adding.
        {"a ,,b", "a ,,b,KSWebGTW", "a ,,b"},
        {"KSWebGTW ", "KSWebGTW ,KSWebGTW", "KSWebGTW "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gtwcfg_filter_order_add(c.before), c.added) << "'" << c.before << "'";
        EXPECT_EQ(gtwcfg_filter_order_remove(c.before), c.removed) << "'" << c.before << "'";
    }
}

TEST(IISISAPILists, WildcardMaps) {
    const std::u16string file = u"ksgtw-iis6.so", path = u"/opt/ks/plugin/lib/ksgtw-iis6.so";
    const std::u16string ours = u"*,\"/opt/ks/plugin/lib/ksgtw-iis6.so\",0,All";
    const struct {
        std::vector<std::u16string> before, added, removed;
    } cases[] = {
        {{}, {ours}, {}},
        // Two earlier entries in other directories: one left, at the first one's place.
        {{u"*,\"/old/ksgtw-iis6.so\",0,All", u".asp,asp.so,5,GET", u"*,\"/older/ksgtw-iis6.so\",0,GET"},
         {ours, u".asp,asp.so,5,GET"},
         {u".asp,asp.so,5,GET"}},
        // Another module's wildcard map stays, ours comes after it.
        {{u"*,\"/opt/other/wild.so\",0,All"}, {u"*,\"/opt/other/wild.so\",0,All", ours}, {u"*,\"/opt/other/wild.so\",0,All"}},
        // The module file in other letter case, or not as a wildcard entry, is not ours.
        {{u"*,\"/x/KSGTW-IIS6.so\",0,All", u".gtw,/x/ksgtw-iis6.so,0,All"},
         {u"*,\"/x/KSGTW-IIS6.so\",0,All", u".gtw,/x/ksgtw-iis6.so,0,All", ours},
         {u"*,\"/x/KSGTW-IIS6.so\",0,All", u".gtw,/x/ksgtw-iis6.so,0,All"}},
    };
    for (const auto& c : cases) {
        std::vector<std::u16string> maps = c.before;
        gtwcfg_add_wildcard_map(maps, path, file);
        EXPECT_EQ(maps, c.added);
        gtwcfg_add_wildcard_map(maps, path, file);
        EXPECT_EQ(maps, c.added) << "a second run";
        maps = c.before;
        gtwcfg_remove_wildcard_maps(maps, file);
        EXPECT_EQ(maps, c.removed);
    }
}

TEST(IISISAPILists, AdminBasePaths) {
    const std::u16string keys(u"/LM/W3SVC/1/ROOT/\0lm/W3SVC/1/ROOT/app\0/LMX/W3SVC\0//\0/W3SVC/LM/\0", 52);
    std::vector<std::u16string> paths;
    gtwcfg_admin_paths(keys.data(), keys.size(), paths);
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"IIS://LocalHost/W3SVC/1/ROOT", u"IIS://LocalHost/W3SVC/1/ROOT/app"}));
    // A list without its final empty key ends at the buffer's end.
    paths.clear();
    const std::u16string open(u"/LM/W3SVC/2/");
    gtwcfg_admin_paths(open.data(), open.size(), paths);
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"IIS://LocalHost/W3SVC/2"}));
}

TEST(IISISAPILists, RequestUriNames) {
    const struct {
        const char* given;
        bool valid;
        const char* name;
    } cases[] = {{"/abc/", true, "abc"}, {"abc", true, "abc"}, {"a/b", false, "a/b"}, {"///", false, ""}, {"", false, ""}};
    for (const auto& c : cases) {
        std::string name = c.given;
        EXPECT_EQ(GTWIISISAPIConfig::validateRequestUri(name), c.valid) << c.given;
        EXPECT_EQ(name, c.name) << c.given;
    }
}

TEST(IISISAPIFactory, IIS5And6TakeTheISAPIConfigurator) {
    const struct {
        DWORD major, minor;
        bool isapi;
    } cases[] = {{5, 0, true}, {5, 1, true}, {5, 2, true}, {6, 0, false}, {10, 0, false}};
    GTWWebServerFactory factory;
    for (const auto& c : cases) {
        adsi_set_windows_version(c.major, c.minor);
        std::unique_ptr<GTWWebServerConfig> config(factory.create(GTW_WS_IIS));
        EXPECT_EQ(dynamic_cast<GTWIISISAPIConfig*>(config.get()) != nullptr, c.isapi) << c.major << "." << c.minor;
        EXPECT_EQ(dynamic_cast<GTWIISModuleConfig*>(config.get()) != nullptr, !c.isapi) << c.major << "." << c.minor;
    }
    adsi_set_windows_version(6, 1);
}

class IISISAPIConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gtwcfg_test::resetRoot(true);
        writeFile(gtwcfg_test::confPath(), "");
        metabase = root() + "/etc/sites.xml";
        writeFile(metabase, kSample);
        setenv("KS_IIS_SITE_FILE", metabase.c_str(), 1);
        adsi_set_windows_version(5, 2);
        GTWConfig::setInteractive(false);
    }
    void TearDown() override { adsi_set_windows_version(6, 1); }

    // A configurator as the engine drives it: options, then the configured state.
    std::unique_ptr<GTWIISISAPIConfig> make(bool configuring, bool first, const std::vector<std::string>& options) {
        auto config = std::make_unique<GTWIISISAPIConfig>();
        config->setIO(&io);
        gtwcfg_test::Args args(options);
        GTWCmdLine cmdLine;
        EXPECT_EQ(cmdLine.initialize(args.argc(), args.argv.data()), 0u);
        EXPECT_EQ(config->processOptions(configuring, first, cmdLine), 0u);
        EXPECT_EQ(cmdLine.invalidOptions().entries(), 0u);
        EXPECT_EQ(config->requestInformation(configuring, first), 0u);
        return config;
    }

    const std::string& installRoot = root();  // before the interaction object looks up directories
    std::string metabase;
    gtwcfg_test::RecordingIO io;
};

TEST_F(IISISAPIConfigTest, ConfiguresIIS6AndTakesEverythingBack) {
    const std::string module = std::string(gtw_get_long_path(GTW_PLUGIN_LIB_DIR)) + "ksgtw-iis6.so";
    const std::string ours = "*,\"" + module + "\",0,All";
    for (bool first : {true, false}) {
        SCOPED_TRACE(first ? "first configuration" : "a second run");
        auto config = make(true, first, {"-vhosts", "Default Web Site"});
        EXPECT_EQ(config->pluginFile(), "ksgtw-iis6.so");
        ASSERT_EQ(config->configure(first), 0u) << io.allText();
        EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/Filters", u"FilterLoadOrder"), "sspifilt,Compression,KSWebGTW");
        EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/Filters/KSWebGTW", u"FilterPath"), module);
        EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/Filters/KSWebGTW", u"FilterEnabled"), "TRUE");
        EXPECT_EQ(listOf("IIS://LocalHost/W3SVC", u"ScriptMaps"),
                  (std::vector<std::string>{".asp,/lib/asp.so,5,GET", "*,\"/opt/other/wild.so\",0,All", ours}));
        EXPECT_EQ(listOf("IIS://LocalHost/W3SVC/1/Root", u"ScriptMaps"),
                  (std::vector<std::string>{".asp,/lib/asp.so,5,GET", ours}));
        EXPECT_EQ(listOf("IIS://LocalHost/W3SVC/1/Root/app", u"ScriptMaps"), (std::vector<std::string>{ours}));
        // The site not chosen keeps its maps.
        EXPECT_EQ(listOf("IIS://LocalHost/W3SVC/2/Root", u"ScriptMaps"), (std::vector<std::string>{".pl,/lib/perl.so,1,GET"}));
        EXPECT_EQ(listOf("IIS://LocalHost/W3SVC", u"WebSvcExtRestrictionList"),
                  (std::vector<std::string>{"0,*.exe,1,,All Unknown CGI Extensions",
                                            "1," + module + ",1,KSWebGTW,Security Sentrix Plug-in for Web Servers 7.0.0"}));
        EXPECT_EQ(listOf("IIS://LocalHost/W3SVC", u"ApplicationDependencies"),
                  (std::vector<std::string>{"Active Server Pages;ASP", "Security Sentrix Plug-in for Web Servers 7.0.0;KSWebGTW"}));
        EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/1/Root/KSWebGTWRequest", u"AccessFlags"), "516");
        EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/1/Root/KSWebGTWRequest/CertRequest", u"AccessSSLFlags"), "40");
        EXPECT_TRUE(exists("IIS://LocalHost/W3SVC/1/Root/KSWebGTWRequest/WebServerAuth"));
        EXPECT_FALSE(exists("IIS://LocalHost/W3SVC/2/Root/KSWebGTWRequest"));
    }
    EXPECT_EQ(io.count(0x35F02037), 0u) << io.allText();

    auto config = make(false, false, {});
    ASSERT_EQ(config->unconfigure(true), 0u) << io.allText();
    EXPECT_EQ(readFile(metabase), kSample);
}

TEST_F(IISISAPIConfigTest, UnconfiguringOneOfTwoSitesLeavesTheOtherAndTheFilter) {
    // An existing server-authentication directory gets the plug-in's flags; blanks in the
    // load order go.
    writeFile(metabase,
              replaced(replaced(kSample, "sspifilt,Compression", "sspifilt, Compression"),
                       "          <property name=\"ScriptMaps\" type=\"list\"><item value=\".pl,/lib/perl.so,1,GET\"/></property>\n",
                       "          <property name=\"ScriptMaps\" type=\"list\"><item value=\".pl,/lib/perl.so,1,GET\"/></property>\n"
                       "          <node class=\"IIsWebVirtualDir\" name=\"KSWebGTWRequest\">\n"
                       "            <property name=\"Path\" type=\"string\" value=\"/old\"/>\n"
                       "            <node class=\"IIsWebVirtualDir\" name=\"WebServerAuth\">\n"
                       "              <property name=\"Path\" type=\"string\" value=\"/old\"/>\n"
                       "              <property name=\"AuthFlags\" type=\"i4\" value=\"5\"/>\n"
                       "            </node>\n"
                       "          </node>\n"));
    ASSERT_EQ(make(true, true, {"-vhosts", "Default Web Site,shop.example"})->configure(true), 0u) << io.allText();
    EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/Filters", u"FilterLoadOrder"), "sspifilt,Compression,KSWebGTW");
    EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/2/Root/KSWebGTWRequest/WebServerAuth", u"AuthFlags"), "4");
    const auto shopMaps = listOf("IIS://LocalHost/W3SVC/2/Root", u"ScriptMaps");
    ASSERT_EQ(shopMaps.size(), 2u);

    // The engine records the configured hosts; take back one of them.
    writeFile(gtwcfg_test::confPath(),
              "[ksweb-plugins]\nvirtual-host = Default Web Site\nvirtual-host = shop.example\n");
    ASSERT_EQ(make(false, false, {"-vhosts", "Default Web Site"})->unconfigure(false), 0u) << io.allText();
    EXPECT_FALSE(exists("IIS://LocalHost/W3SVC/1/Root/KSWebGTWRequest"));
    EXPECT_EQ(listOf("IIS://LocalHost/W3SVC/1/Root", u"ScriptMaps"), (std::vector<std::string>{".asp,/lib/asp.so,5,GET"}));
    EXPECT_EQ(listOf("IIS://LocalHost/W3SVC/1/Root/app", u"ScriptMaps"), (std::vector<std::string>{}));
    EXPECT_TRUE(exists("IIS://LocalHost/W3SVC/2/Root/KSWebGTWRequest/CertRequest"));
    EXPECT_EQ(listOf("IIS://LocalHost/W3SVC/2/Root", u"ScriptMaps"), shopMaps);
    EXPECT_EQ(listOf("IIS://LocalHost/W3SVC", u"ScriptMaps").size(), 3u);
    EXPECT_TRUE(exists("IIS://LocalHost/W3SVC/Filters/KSWebGTW"));
    EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/Filters", u"FilterLoadOrder"), "sspifilt,Compression,KSWebGTW");

    writeFile(gtwcfg_test::confPath(), "[ksweb-plugins]\nvirtual-host = shop.example\n");
    ASSERT_EQ(make(false, false, {"-vhosts", "shop.example"})->unconfigure(true), 0u) << io.allText();
    EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/Filters", u"FilterLoadOrder"), "sspifilt,Compression");
    EXPECT_FALSE(exists("IIS://LocalHost/W3SVC/Filters/KSWebGTW"));
    EXPECT_FALSE(exists("IIS://LocalHost/W3SVC/2/Root/KSWebGTWRequest"));
}

TEST_F(IISISAPIConfigTest, IIS5GetsTheFilterOnly) {
    adsi_set_windows_version(5, 1);
    auto config = make(true, true, {"-vhosts", "Default Web Site", "-iis_filter", "no"});
    EXPECT_EQ(config->pluginFile(), "ksgtw-iis.so");
    ASSERT_EQ(config->configure(true), 0u) << io.allText();
    EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/Filters/KSWebGTW", u"FilterPath"),
              std::string(gtw_get_long_path(GTW_PLUGIN_LIB_DIR)) + "ksgtw-iis.so");
    EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/Filters/KSWebGTW", u"FilterEnabled"), "FALSE");
    EXPECT_EQ(stringOf("IIS://LocalHost/W3SVC/Filters/KSWebGTW", u"FilterEnableCache"), "<none>");
    EXPECT_EQ(listOf("IIS://LocalHost/W3SVC", u"ScriptMaps").size(), 2u);
    EXPECT_EQ(listOf("IIS://LocalHost/W3SVC", u"WebSvcExtRestrictionList").size(), 1u);
    EXPECT_FALSE(exists("IIS://LocalHost/W3SVC/1/Root/KSWebGTWRequest"));
    ASSERT_EQ(make(false, false, {})->unconfigure(true), 0u) << io.allText();
    EXPECT_EQ(readFile(metabase), kSample);
}

TEST_F(IISISAPIConfigTest, RequestDirectoryNameFromTheOptionAndTheConfigurationFile) {
    auto config = make(true, true, {"-vhosts", "Default Web Site", "-iis_ext_request_uri", "/abc/"});
    EXPECT_EQ(config->extRequestUri(), "abc");
    ASSERT_EQ(config->configure(true), 0u) << io.allText();
    EXPECT_NE(readFile(gtwcfg_test::confPath()).find("extension-request-uri = abc"), std::string::npos)
        << readFile(gtwcfg_test::confPath());
    // The sites still get the default name.
    EXPECT_TRUE(exists("IIS://LocalHost/W3SVC/1/Root/KSWebGTWRequest"));
    EXPECT_EQ(make(true, true, {"-iis_ext_request_uri", "a/b"})->extRequestUri(), "abc");  // from the file
    EXPECT_EQ(make(false, false, {})->extRequestUri(), "abc");

    // A directory of the recorded name goes with the default one.
    uint32_t st = 0;
    GTWADObject rootDir(u"IIS://LocalHost/W3SVC/1/Root", st);
    ASSERT_EQ(st, 0u);
    GTWADObject* abc = nullptr;
    ASSERT_EQ(rootDir.createChild(GTWSysWStringRef(u"IIsWebVirtualDir"), GTWSysWStringRef(u"abc"), abc), 0u);
    ASSERT_EQ(abc->setProperty(GTWSysWStringRef(u"Path"), GTWSysWStringRef(u"/srv/abc")), 0u);
    ASSERT_EQ(abc->commit(), 0u);
    delete abc;
    ASSERT_EQ(make(false, false, {})->unconfigure(true), 0u) << io.allText();
    EXPECT_FALSE(exists("IIS://LocalHost/W3SVC/1/Root/abc"));
    EXPECT_EQ(readFile(metabase), kSample);

    // With the default name a first configuration removes what is recorded.
    writeFile(gtwcfg_test::confPath(), "[iis]\nextension-request-uri = /\nextension-request-uri = x/y\n");
    ASSERT_EQ(make(true, true, {"-iis_ext_request_uri", "KSWebGTWRequest"})->configure(true), 0u);
    EXPECT_EQ(readFile(gtwcfg_test::confPath()).find("extension-request-uri"), std::string::npos);
}

TEST_F(IISISAPIConfigTest, UnconfigureRunsEveryStepAndReportsTheFirstFailure) {
    ASSERT_EQ(make(true, true, {"-vhosts", "Default Web Site"})->configure(true), 0u) << io.allText();
    // A key whose script maps cannot be read as a list.
    const std::string module = std::string(gtw_get_long_path(GTW_PLUGIN_LIB_DIR)) + "ksgtw-iis6.so";
    writeFile(metabase, replaced(readFile(metabase),
                                 "            <property name=\"ScriptMaps\" type=\"list\"><item value=\"*,&quot;" +
                                     module + "&quot;,0,All\"/></property>\n",
                                 "            <property name=\"ScriptMaps\" type=\"i4\" value=\"7\"/>\n"));
    io.ids.clear();
    const uint32_t st = make(false, false, {})->unconfigure(true);
    EXPECT_NE(st, 0u);
    EXPECT_TRUE(io.shown(0x35F02037)) << io.allText();
    // The later steps still ran.
    EXPECT_FALSE(exists("IIS://LocalHost/W3SVC/Filters/KSWebGTW"));
    EXPECT_FALSE(exists("IIS://LocalHost/W3SVC/1/Root/KSWebGTWRequest"));
}

TEST_F(IISISAPIConfigTest, ScriptMapPathsBeyondTheFirstBuffer) {
    // Forty keys of 30 characters and more: beyond the first buffer of 1000.
    std::string dirs;
    std::vector<std::u16string> want{u"IIS://LocalHost/W3SVC/1/Root"};
    for (int i = 0; i < 40; ++i) {
        const std::string name = "application-directory-" + std::to_string(100 + i);
        dirs += "          <node class=\"IIsWebVirtualDir\" name=\"" + name +
                "\">\n            <property name=\"Path\" type=\"string\" value=\"/srv\"/>\n"
                "            <property name=\"ScriptMaps\" type=\"list\"/>\n          </node>\n";
        want.push_back(ks_utf8_to_utf16("IIS://LocalHost/W3SVC/1/Root/" + name));
    }
    want.push_back(u"IIS://LocalHost/W3SVC/1/Root/app");
    writeFile(metabase, replaced(kSample, "          <node class=\"IIsWebVirtualDir\" name=\"app\">\n",
                                 dirs + "          <node class=\"IIsWebVirtualDir\" name=\"app\">\n"));
    auto config = make(true, true, {"-vhosts", "Default Web Site"});
    uint32_t st = 0;
    GTWADObject site(u"IIS://LocalHost/W3SVC/1", st);
    ASSERT_EQ(st, 0u);
    std::vector<std::u16string> paths{u"kept"};
    ASSERT_EQ(config->findScriptMapPaths(site, paths), 0u);
    ASSERT_EQ(paths.size(), want.size() + 1);
    EXPECT_EQ(paths.front(), u"kept");
    std::vector<std::u16string> found(paths.begin() + 1, paths.end());
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);

    GTWADObject plain(u"IIS://LocalHost/W3SVC/2/Root", st);
    ASSERT_EQ(st, 0u);
    paths.clear();
    ASSERT_EQ(config->findScriptMapPaths(plain, paths), 0u);
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"IIS://LocalHost/W3SVC/2/Root"}));
}

}  // namespace
