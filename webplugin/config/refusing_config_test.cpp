// The configurators of the kinds these programs never offer (QDM, Apache, iPlanet): what each
// operation answers and shows, and that none of them changes a web-server file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "webplugin/config/apache_config.h"
#include "webplugin/config/iplanet_config.h"
#include "webplugin/config/testing_io.h"

namespace {

using namespace gtwcfg_test;

constexpr uint32_t kNone = 0;  // no message shown

// One operation of a configurator. It runs through the base-class reference, so one table of calls
// serves every kind, and the name goes into the failure trace.
struct Call {
    const char* name;
    std::function<uint32_t(GTWWebServerConfig&)> run;
};

struct Answer {
    uint32_t status;
    uint32_t shown;
};

// The copy of the system's apache2 configuration stays byte-equal to a second copy.
class ServerFiles {
  public:
    // Makes two copies under a private directory: live and pristine. The shell chain stops at its
    // first failing step, so m_present is true only when /etc/apache2 exists and both copies
    // succeeded.
    ServerFiles() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/gtwcfg-refusing.XXXXXX";
        m_dir = mkdtemp(tmpl);
        m_present = std::system(("test -d /etc/apache2 && cp -a /etc/apache2 '" + m_dir +
                                 "/live' && cp -a /etc/apache2 '" + m_dir + "/pristine'")
                                    .c_str()) == 0;
    }
    ~ServerFiles() {
        if (std::system(("rm -rf '" + m_dir + "'").c_str()) != 0) {
        }
    }
    // diff exits with 0 only when the trees match. Symbolic links are compared as links, so a
    // retargeted or dangling link is judged by its own target text. Without copies there is
    // nothing to compare and the answer is true.
    bool unchanged() const {
        return !m_present ||
               std::system(("diff -r --no-dereference '" + m_dir + "/live' '" + m_dir +
                            "/pristine' >/dev/null")
                               .c_str()) == 0;
    }

  private:
    std::string m_dir;
    bool m_present = false;
};

TEST(RefusingConfigurators, AnswersOfEveryOperation) {
    const uint32_t qdmNo = GTWCFG_S_QDM_NOT_SUPPORTED, qdmMsg = GTWCFG_MSG_QDM_NOT_SUPPORTED;
    const uint32_t sunNo = GTWCFG_S_IPLANET_NOT_SUPPORTED, sunMsg = GTWCFG_MSG_IPLANET_NOT_SUPPORTED;
    const uint32_t unsupported = GTWCFG_S_NOT_SUPPORTED;
    // The three getters capture this string by reference. Checking it after each call shows that
    // an operation leaves its output argument alone, even when it answers 0.
    std::string out = "untouched";
    // The order of this table is the index into Kind::answers, so entry 4, getServerUser, is
    // judged by answers[4] of each kind.
    const Call calls[] = {
        {"configure", [](GTWWebServerConfig& c) { return c.configure(true); }},
        {"restartWebServer", [](GTWWebServerConfig& c) { return c.restartWebServer(); }},
        {"requestInformation", [](GTWWebServerConfig& c) { return c.requestInformation(true, true); }},
        {"unconfigure", [](GTWWebServerConfig& c) { return c.unconfigure(true); }},
        {"getServerUser", [&](GTWWebServerConfig& c) { return c.getServerUser("a", out); }},
        {"getDocumentRoot", [&](GTWWebServerConfig& c) { return c.getDocumentRoot("a", out); }},
        {"getQueryContentsProgram", [&](GTWWebServerConfig& c) { return c.getQueryContentsProgram(out); }},
        {"discoverServers", [](GTWWebServerConfig& c) { return c.discoverServers(); }},
    };
    struct Kind {
        const char* type;
        std::function<GTWWebServerConfig*()> make;
        // The loop below runs to the size of calls, so this bound has to grow with that table. An
        // answer left out of an initializer would silently become {0, kNone}, a success without a
        // message.
        Answer answers[8];
    };
    // The kinds differ in places. For getServerUser qdm answers 0 and shows nothing, while apache
    // refuses with the QDM status and message. iplanet refuses restartWebServer with the general
    // status and no message, but its other operations with its own status and message.
    const Kind kinds[] = {
        {"qdm", [] { return new GTWApacheQDMConfig; },
         {{unsupported, kNone}, {unsupported, kNone}, {qdmNo, qdmMsg}, {unsupported, kNone},
          {0, kNone}, {qdmNo, qdmMsg}, {unsupported, kNone}, {qdmNo, qdmMsg}}},
        {"apache", [] { return new GTWApacheSSLConfig; },
         {{unsupported, kNone}, {unsupported, kNone}, {qdmNo, qdmMsg}, {unsupported, kNone},
          {qdmNo, qdmMsg}, {qdmNo, qdmMsg}, {unsupported, kNone}, {qdmNo, qdmMsg}}},
        {"iplanet", [] { return new GTWiPlanetConfig; },
         {{sunNo, sunMsg}, {unsupported, kNone}, {sunNo, sunMsg}, {sunNo, sunMsg},
          {sunNo, sunMsg}, {sunNo, sunMsg}, {sunNo, sunMsg}, {sunNo, sunMsg}}},
    };
    ServerFiles files;
    for (const auto& kind : kinds) {
        std::unique_ptr<GTWWebServerConfig> config(kind.make());
        EXPECT_EQ(config->getTypeName(), kind.type);
        RecordingIO io;
        config->setIO(&io);
        for (size_t i = 0; i < std::size(calls); ++i) {
            SCOPED_TRACE(std::string(kind.type) + " " + calls[i].name);
            // Clearing the ids ties the next comparison to this one operation. The comparison is
            // of whole vectors, so a second message or a repeated one fails as well as a wrong
            // one.
            io.ids.clear();
            EXPECT_EQ(calls[i].run(*config), kind.answers[i].status);
            EXPECT_EQ(io.ids, kind.answers[i].shown == kNone
                                  ? std::vector<uint32_t>{}
                                  : std::vector<uint32_t>{kind.answers[i].shown});
            EXPECT_EQ(out, "untouched");
            EXPECT_TRUE(files.unchanged());
        }
    }
}

TEST(RefusingConfigurators, OptionsInstallDirectoryAndQuestions) {
    ServerFiles files;
    struct Case {
        const char* type;
        std::function<GTWWebServerConfig*()> make;
        uint32_t unread;  // options left unmarked
        std::vector<uint32_t> needsShows;
    };
    // The command line below carries three options. qdm and apache mark none of them, which leaves
    // 3; iplanet reads all three, which leaves 0. The later checks use unread != 0 to tell the two
    // behaviours apart.
    const Case cases[] = {
        {"qdm", [] { return new GTWApacheQDMConfig; }, 3, {}},
        {"apache", [] { return new GTWApacheSSLConfig; }, 3, {}},
        {"iplanet", [] { return new GTWiPlanetConfig; }, 0,
         {GTWCFG_MSG_IPLANET_NOT_SUPPORTED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Args args({"-web_directory", "/srv/web", "-iis_filter", "no", "-vhosts", "a,b"});
        GTWCmdLine cmdLine;
        ASSERT_EQ(cmdLine.initialize(args.argc(), args.argv.data()), 0u);
        std::unique_ptr<GTWWebServerConfig> config(c.make());
        RecordingIO io;
        config->setIO(&io);
        // Options that a kind does not read are no error here: the call answers 0 and they only
        // remain in the list of invalid options.
        ASSERT_EQ(config->processOptions(true, true, cmdLine), 0u);
        EXPECT_EQ(cmdLine.invalidOptions().entries(), c.unread);
        EXPECT_EQ(config->selectedHosts().empty(), c.unread != 0);
        io.ids.clear();
        config->clearInstallDir();
        // For iplanet the directory taken from -web_directory survives clearInstallDir, which
        // shows the refusal message instead. The other kinds never took the option, so theirs is
        // empty.
        EXPECT_EQ(config->installDir(), c.unread != 0 ? "" : "/srv/web");
        EXPECT_EQ(io.ids, c.needsShows);
        // The second round shows that asking changes nothing: the answer is still true, and
        // iplanet shows its message again.
        for (int call = 0; call < 2; ++call) {
            io.ids.clear();
            EXPECT_TRUE(config->needsInformation(true, true));
            EXPECT_EQ(io.ids, c.needsShows);
        }
        EXPECT_TRUE(files.unchanged());
    }
    // An installation directory known from an earlier run stays.
    struct QDMWithDir : GTWApacheQDMConfig {
        // A derived type can set the inherited m_installDir directly, which stands for a directory
        // that did not come from the command line.
        QDMWithDir() { m_installDir = "/srv/qdm"; }
    } qdm;
    struct SSLWithDir : GTWApacheSSLConfig {
        SSLWithDir() { m_installDir = "/srv/apache"; }
    } ssl;
    qdm.clearInstallDir();
    ssl.clearInstallDir();
    EXPECT_EQ(qdm.installDir(), "/srv/qdm");
    EXPECT_EQ(ssl.installDir(), "/srv/apache");
    EXPECT_EQ(qdm.configDirectoryPrompt(), GTWCFG_MSG_QDM_CONFIG_DIR);
    EXPECT_EQ(ssl.configDirectoryPrompt(), GTWCFG_MSG_APACHE_CONFIG_DIR);
    EXPECT_FALSE(qdm.isVersionSupported());
    EXPECT_FALSE(ssl.isVersionSupported());
    // The two Apache kinds part here as well: qdm answers 0 to an update, while the SSL kind
    // refuses it.
    EXPECT_EQ(qdm.updateConfiguration(), 0u);
    EXPECT_EQ(ssl.updateConfiguration(), GTWCFG_S_QDM_NOT_SUPPORTED);
    EXPECT_EQ(qdm.verifyConfiguration(), GTWCFG_S_NOT_SUPPORTED);
}

// The web configuration of a run that chose one of these kinds gets as far as the page, which
// refuses.
TEST(RefusingConfigurators, ChosenKindStopsAtThePage) {
    // Only the availability check is replaced, so every kind can be chosen whatever is installed
    // on the machine, and the configurators still come from the base factory.
    struct Avail : GTWWebServerFactory {
        bool isAvailable(GTWWebServerKind) override { return true; }
    } factory;
    struct Case {
        const char* option;
        uint32_t status;
        uint32_t shown;
    };
    const Case cases[] = {
        {"apache", GTWCFG_S_QDM_NOT_SUPPORTED, GTWCFG_MSG_QDM_NOT_SUPPORTED},
        {"qdm", GTWCFG_S_QDM_NOT_SUPPORTED, GTWCFG_MSG_QDM_NOT_SUPPORTED},
        {"sunone", GTWCFG_S_IPLANET_NOT_SUPPORTED, GTWCFG_MSG_IPLANET_NOT_SUPPORTED},
    };
    ServerFiles files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        resetRoot(false);
        // The factory is held as a static pointer to an object local to this test, so it is set
        // back to nullptr at the end of each round.
        GTWWebConfig::setFactory(&factory);
        GTWConfig::resetStatics();
        GTWConfig::setInteractive(true);
        RecordingIO io;
        Args args({"-web_server", c.option});
        GTWCmdLine cmdLine;
        ASSERT_EQ(cmdLine.initialize(args.argc(), args.argv.data()), 0u);
        {
            GTWWebConfig web;
            web.setIO(&io);
            // Choosing the kind succeeds, a configurator exists and it wants information. The
            // refusal comes only from requestInformation, whose status is that of the chosen kind.
            ASSERT_EQ(web.processOptions(true, true, cmdLine), 0u) << io.allText();
            ASSERT_NE(web.configurator(), nullptr);
            ASSERT_TRUE(web.needsInformation(true, true));
            EXPECT_EQ(web.requestInformation(true, true), c.status) << io.allText();
            // Only the last message is compared, so others may be shown before the refusal.
            EXPECT_EQ(io.ids.back(), c.shown);
        }
        // The check follows the inner block, so it also covers whatever the destruction of the web
        // configuration does.
        EXPECT_TRUE(files.unchanged());
        GTWWebConfig::setFactory(nullptr);
        GTWConfig::resetStatics();
    }
}

}  // namespace
