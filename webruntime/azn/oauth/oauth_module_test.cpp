// The module's start on configuration files of its own: the keys it needs, the response files
// it reads, and a start whose cache fails that is undone so that a later start works.
#include "webruntime/azn/oauth/oauth_module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "webruntime/webcore/marshal.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a directory of its own under /tmp with three response files, and config() writes
// vexgardd.conf beside them, so the tests share no files and TearDown can remove the whole tree.
class ModuleStart : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/oauth_mod_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        std::ofstream(dir_ / "400.html") << "<html>bad request</html>";
        std::ofstream(dir_ / "401.html") << "<html>who are you</html>";
        std::ofstream(dir_ / "502.html");  // empty
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The configuration with one key replaced ("" value: the key left out).
    std::string config(const std::string& key = "", const std::string& value = "") {
        std::pair<std::string, std::string> keys[] = {
            {"realm-name", "photos"},
            {"bad-request-rsp-file", (dir_ / "400.html").string()},
            {"unauthorized-rsp-file", (dir_ / "401.html").string()},
            {"bad-gateway-rsp-file", (dir_ / "502.html").string()},
            {"cluster-name", "sts"},
            {"apply-ksx-native-policy", "false"},
            {"fed-id-param", "fedid"},
            {"default-fed-id", "https://sp.example.com"},
            {"mode-param", "mode"},
            {"default-mode", "oauth20bearer"},
            {"cache-size", "5"},
        };
        std::ofstream c(dir_ / "vexgardd.conf");
        c << "[oauth-eas]\n";
        for (auto& [k, v] : keys) {
            // With key "" no name matches and the defaults stay. The value "-" drops the line; any
            // other value is written, the empty one too, so {"default-fed-id", ""} gives a line
            // with nothing after the equals sign.
            if (k != key) {
                c << k << " = " << v << "\n";
            } else if (value != "-") {
                c << k << " = " << value << "\n";
            }
        }
        c << "\n[nexo-cluster:sts]\nserver = http://127.0.0.1:9/sts\ntimeout = 2\n";
        return (dir_ / "vexgardd.conf").string();
    }
    fs::path dir_;
};

TEST_F(ModuleStart, RequiredKeysAndTheirValues) {
    int flag = 0;
    // The status for a bad boolean is taken from the function itself. It must not be 0, or the
    // "True" row below would expect a start that works.
    const uint32_t notABool = vrw_util_unmarshal_bool("True", &flag);
    ASSERT_NE(0u, notABool);
    struct Case {
        const char* key;
        const char* value;  // "-": left out
        uint32_t status;
    } cases[] = {
        {"", "", 0},
        {"fed-id-param", "-", 0},
        {"mode-param", "-", 0},
        {"default-fed-id", "", 0x1005b3a6},
        {"default-fed-id", "-", 0x1005b3a6},
        {"realm-name", "-", 0x1005b3a6},
        {"cache-size", "-", 0x1005b3a6},
        {"apply-ksx-native-policy", "True", notABool},
        {"unauthorized-rsp-file", "/nonexistent/401.html", 0x38cfc196},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A new module for each row: the first row starts, and a module that has started would
        // answer 0 for the later rows without reading their files.
        VRWOAuthModule m;
        std::string file = config(c.key, c.value);
        EXPECT_EQ(c.status, m.initialize(file.c_str()));
        EXPECT_EQ(c.status == 0, m.started());
        // In the last row 400.html is readable, so an empty bodies[0] means that a failed start
        // leaves no part of its settings behind.
        if (c.status != 0) {
            EXPECT_TRUE(m.settings().bodies[0].empty());
        }
    }
}

TEST_F(ModuleStart, SettingsBodiesAndChallenges) {
    VRWOAuthModule m;
    std::string file = config();
    ASSERT_EQ(0u, m.initialize(file.c_str()));
    const VRWOAuthSettings& s = m.settings();
    EXPECT_EQ("<html>bad request</html>", s.bodies[0]);
    EXPECT_EQ("<html>who are you</html>", s.bodies[1]);
    EXPECT_EQ("", s.bodies[2]);
    EXPECT_EQ("WWW-Authenticate: OAuth realm=\"photos\"", s.oauthChallenge);
    EXPECT_EQ("WWW-Authenticate: Bearer realm=\"photos\"", s.bearerChallenge);
    EXPECT_FALSE(s.applyNativePolicy);
    // A started module does not read the file again.
    std::ofstream(file) << "[oauth-eas]\n";
    // The file now lacks realm-name, which fails a fresh start with 0x1005b3a6; the 0 shows that
    // the settings already held are kept.
    EXPECT_EQ(0u, m.initialize(file.c_str()));
    m.shutdown();
    EXPECT_FALSE(m.started());
    EXPECT_TRUE(m.settings().bodies[0].empty());
}

// A cache whose monitor thread cannot be made the first time.
class FailingOnce : public VRWOAuthResponseCache {
  protected:
    int createMonitor(pthread_t* thread) override {
        // Like pthread_create, this returns the error number itself. The first call counts 0 and
        // fails; from the second on the real thread is made.
        if (failures_++ == 0) {
            return EAGAIN;
        }
        return VRWOAuthResponseCache::createMonitor(thread);
    }

  private:
    int failures_ = 0;
};

TEST_F(ModuleStart, AFailedCacheStartIsUndoneAndASecondStartWorks) {
    VRWOAuthModule m(std::make_unique<FailingOnce>());
    std::string file = config();
    EXPECT_EQ(0x38cf013au, m.initialize(file.c_str()));
    EXPECT_FALSE(m.started());
    EXPECT_FALSE(m.cache().started());
    int32_t permission = 99;
    azn_attrlist_h_t info = AZN_C_INVALID_HANDLE;
    EXPECT_NE(0u, m.authorize(AZN_C_INVALID_HANDLE, &permission, &info));

    // The same module and the same file as before; only the failure count has moved on, so
    // anything left over from the first start would show here.
    ASSERT_EQ(0u, m.initialize(file.c_str()));
    EXPECT_TRUE(m.started());
    EXPECT_TRUE(m.cache().started());
}

}  // namespace
