#include "reverseproxy/daemon/junctions/sso/forms/fsso_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class FssoConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/fsso_config_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string write(const std::string& body) {
        const std::string path = m_dir + "/fsso.conf";
        std::ofstream(path) << body;
        return path;
    }

    std::string m_dir;
};

const char* kPage =
    "[forms-sso-login-pages]\n"
    "login-page-stanza = app\n"
    "[app]\n"
    "login-page = /Portal/Login*\n"
    "login-form-action = *login.do\n"
    "vyq-resource = app\n"
    "argument-stanza = app-args\n"
    "[app-args]\n"
    "user = vyq:username\n"
    "pass = VYQ:Password\n"
    "dept = cred:tagvalue_dept\n"
    "mode = string:a:b\n"
    "empty = string:\n";

TEST_F(FssoConfigTest, ReadsPagesAndArguments) {
    // A second page listed later: the first listed wins for a URL both match.
    std::string body = std::string("[forms-sso-login-pages]\nlogin-page-stanza = app\n"
                                   "login-page-stanza = second\n") +
                       std::string(kPage).substr(strlen("[forms-sso-login-pages]\n"
                                                        "login-page-stanza = app\n"));
    const std::string file = write(body + "[second]\nlogin-page = /portal/*\nlogin-form-action = *\n"
                        "vyq-resource = other\nargument-stanza = none\n"
                        "add-charset-utf8-to-encoding = FALSE\n[none]\n");
    FssoConfig config;
    std::string errors;
    uint32_t status = 1;
    config.readConfigFile(file.c_str(), false, &errors, &status);
    ASSERT_EQ(status, 0u) << errors;
    ASSERT_EQ(config.getLoginPages().size(), 2u);
    const FssoLoginPage* page = config.getLoginPage("/portal/login.jsp?x=1");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->getLoginPagePattern(), "/portal/login*");  // lower-cased
    EXPECT_EQ(page->getVyqResource(), "app");
    EXPECT_TRUE(page->getAddCharset());
    EXPECT_TRUE(page->matchesAction("/app/login.do"));
    EXPECT_FALSE(page->matchesAction(nullptr));
    const auto& args = page->getArgs();
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0]->getKind(), FssoAuthnArg::VYQ);
    EXPECT_EQ(args[0]->getVyqItem(), 0);
    EXPECT_EQ(args[1]->getKind(), FssoAuthnArg::VYQ);
    EXPECT_EQ(args[1]->getVyqItem(), 1);
    EXPECT_EQ(args[2]->getKind(), FssoAuthnArg::CRED);
    EXPECT_EQ(args[2]->getAttrName(), "tagvalue_dept");
    EXPECT_EQ(args[3]->getLiteral(), "a:b");
    EXPECT_EQ(args[4]->getKind(), FssoAuthnArg::STRING);
    EXPECT_EQ(args[4]->getLiteral(), "");
    EXPECT_EQ(args[4]->getFieldName(), "empty");
    const FssoLoginPage* second = config.getLoginPage("/portal/home");
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->getAddCharset());
    EXPECT_TRUE(second->getArgs().empty());
    EXPECT_EQ(config.getLoginPage("/other"), nullptr);
}

TEST_F(FssoConfigTest, CaseSensitivePatternKept) {
    FssoConfig config;
    std::string errors;
    uint32_t status = 1;
    config.readConfigFile(write(kPage).c_str(), true, &errors, &status);
    ASSERT_EQ(status, 0u) << errors;
    EXPECT_EQ(config.getLoginPages()[0]->getLoginPagePattern(), "/Portal/Login*");
    EXPECT_EQ(config.getLoginPage("/portal/login"), nullptr);
}

TEST_F(FssoConfigTest, EmptyPagesStanza) {
    FssoConfig config;
    std::string errors;
    uint32_t status = 1;
    config.readConfigFile(write("[forms-sso-login-pages]\n").c_str(), false, &errors, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(config.getLoginPage("/x"), nullptr);
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

TEST_F(FssoConfigTest, Errors) {
    const std::string page(kPage);
    struct Case {
        const char* name;
        std::string body;
        uint32_t status;
        const char* text;  // in the error text
    };
    const Case cases[] = {
        {"other case of the entry key",
         replace(page, "login-page-stanza", "Login-Page-Stanza"), FSSO_S_CONFIG_ERROR,
         "NTXWM4025E   Unknown configuration item '[forms-sso-login-pages]Login-Page-Stanza'"},
        {"page without leading slash", replace(page, "/Portal/Login*", "login.jsp"),
         FSSO_S_CONFIG_ERROR, "NTXWA2013E"},
        {"charset value 2",
         replace(page, "argument-stanza = app-args",
                 "add-charset-utf8-to-encoding = 2\nargument-stanza = app-args"),
         FSSO_S_CONFIG_ERROR,
         "NTXWA0306E   Error in configuration file: [app] add-charset-utf8-to-encoding = 2"},
        {"vyq:pass", replace(page, "vyq:username", "vyq:pass"), FSSO_S_CONFIG_ERROR,
         "NTXWA2010E   Forms single-sign-on VYQ argument 'vyq:pass' is not valid."},
        {"no colon", replace(page, "vyq:username", "username"), FSSO_S_CONFIG_ERROR,
         "NTXWA2009E   The forms single-sign-on argument 'username' needs a colon."},
        {"unknown kind", replace(page, "vyq:username", "header:x"), FSSO_S_CONFIG_ERROR,
         "NTXWA2011E   The forms single-sign-on argument 'header:x' is not valid."},
        {"no vyq-resource", replace(page, "vyq-resource = app\n", ""), FSSO_S_CONFIG_ERROR,
         "NTXWA1951E   Configuration item '[app]vyq-resource' is missing"},
        {"missing argument stanza", replace(page, "[app-args]", "[other-args]"),
         FSSO_S_CONFIG_ERROR, "NTXWM4024E   Stanza 'app-args' is missing"},
        {"missing pages stanza", "[app]\nlogin-page = /x\n", FSSO_S_CONFIG_ERROR,
         "NTXWM4024E   Stanza 'forms-sso-login-pages' is missing"},
    };
    for (const Case& c : cases) {
        FssoConfig config;
        std::string errors;
        uint32_t status = 0;
        config.readConfigFile(write(c.body).c_str(), false, &errors, &status);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_NE(errors.find(c.text), std::string::npos) << c.name << ": " << errors;
        EXPECT_EQ(errors.back(), '\n') << c.name;
    }
}

TEST_F(FssoConfigTest, FileErrors) {
    FssoConfig config;
    std::string errors;
    uint32_t status = 0;
    config.readConfigFile(nullptr, false, &errors, &status);
    EXPECT_EQ(status, FSSO_S_BAD_FILE_NAME);
    errors.clear();
    config.readConfigFile((m_dir + "/absent.conf").c_str(), false, &errors, &status);
    EXPECT_EQ(status, FSSO_S_CONFIG_ERROR);
    EXPECT_NE(errors.find("NTXWM4023E"), std::string::npos) << errors;
    EXPECT_NE(errors.find("absent.conf"), std::string::npos) << errors;
}

}  // namespace
