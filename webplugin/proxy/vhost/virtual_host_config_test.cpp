// A virtual host's settings read from small kswebgtw.conf fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/proxy/vhost/virtual_host_config.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDefaulted = 0x35F020DD;  // QLBIC0221W

// The seven general keys that are warned about when defaulted.
const char kGeneral[] =
    "[ksweb-plugins]\npass-thru-authn-error = no\nsend-p3p-header = no\nipv6-support = yes\n"
    "compat-ipv4-support = no\nlate-lockout-notification = no\n"
    "terminate-on-reauth-lockout = yes\nmax-cached-http-body = 3000\n";

struct Conf {
    explicit Conf(const std::string& text) {
        char tmpl[] = "/tmp/gtw_vhost_XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir / "kswebgtw.conf") << text;
        EXPECT_EQ(mgr.initialize((dir / "kswebgtw.conf").c_str()), 0u);
    }
    ~Conf() { fs::remove_all(dir); }
    int load(GTWVirtualHostConfig& config, const char* name = "www1", int index = 0) {
        return config.initialize(GTWStringRef(name), false, mgr, index);
    }
    fs::path dir;
    GTWConfigMgr mgr;
};

template <class S>
std::string str(const S& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}

TEST(VirtualHostConfig, WithoutAnOwnStanza) {
    GTWMsgCapture messages;
    Conf conf(std::string(kGeneral) + "[acctmgmt]\nlogout-uri = /elsewhere\n");
    GTWVirtualHostConfig config;
    ASSERT_EQ(conf.load(config, "www1", 3), 0);
    EXPECT_EQ(str(config.name()), "www1");
    EXPECT_EQ(str(config.utf8Name()), "www1");
    EXPECT_EQ(str(config.id()), "www1");
    EXPECT_EQ(str(config.branch()), "/KSWebGTW/www1");
    EXPECT_EQ(config.index(), 3);
    EXPECT_TRUE(config.http());
    EXPECT_TRUE(config.https());
    EXPECT_FALSE(config.caseSensitive());
    EXPECT_TRUE(config.windowsFileSystem());
    EXPECT_EQ(str(config.mpaProtectedObject()), "/KSWebGTW");
    EXPECT_EQ(str(config.logoutURI()), "/qvmslogout");
    EXPECT_EQ(str(config.sessionIDCredAttr()), "tagvalue_session_index");
    EXPECT_EQ(config.maxCachedHTTPBody(), 3000u);
    EXPECT_EQ(config.P3PHeaderValue().getLen(), 0);
    EXPECT_EQ(messages.count(kDefaulted), 0u);
}

TEST(VirtualHostConfig, OwnStanzaOverGeneralOne) {
    struct Case {
        const char* own;
        const char* branch;
        bool http;
        bool https;
        bool caseSensitive;
        const char* prefix;
    } cases[] = {
        {"branch = a/b\nprotocols = https\n", "/KSWebGTW/a/b", false, true, false, "gen-"},
        {"branch = /a/b\nprotocols = http\nprotocols = https\n", "/a/b", true, true, false,
         "gen-"},
        {"protocols = both\ncase-sensitive = yes\ntag-value-prefix = own-\n", "/KSWebGTW/www1",
         true, true, true, "own-"},
    };
    for (const Case& c : cases) {
        Conf conf(std::string(kGeneral) + "tag-value-prefix = gen-\n[www1]\n" + c.own);
        GTWVirtualHostConfig config;
        ASSERT_EQ(conf.load(config), 0) << c.own;
        EXPECT_EQ(str(config.branch()), c.branch) << c.own;
        EXPECT_EQ(config.http(), c.http) << c.own;
        EXPECT_EQ(config.https(), c.https) << c.own;
        EXPECT_EQ(config.caseSensitive(), c.caseSensitive) << c.own;
        EXPECT_EQ(str(config.tagValuePrefix()), c.prefix) << c.own;
    }
}

TEST(VirtualHostConfig, SevenWarningsForMissingGeneralKeys) {
    GTWMsgCapture messages;
    Conf conf("[www1]\nid = site7\n");
    GTWVirtualHostConfig config;
    ASSERT_EQ(conf.load(config), 0);
    EXPECT_EQ(str(config.id()), "site7");
    EXPECT_EQ(messages.count(kDefaulted), 7u);
    const std::vector<GTWCapturedMsg> all = messages.messages();
    ASSERT_EQ(all.size(), 7u);
    const GTWCapturedMsg* m = &all[6];
    EXPECT_NE(m->text.find("max-cached-http-body in stanza [ksweb-plugins] in kswebgtw.conf: "
                           "defaulting to '3000'"),
              std::string::npos)
        << m->text;
    // A host that sets them itself is not warned about.
    GTWMsgCapture quiet;
    Conf own(
        "[www1]\npass-thru-authn-error = no\nsend-p3p-header = no\nipv6-support = yes\n"
        "compat-ipv4-support = no\nlate-lockout-notification = no\n"
        "terminate-on-reauth-lockout = yes\nmax-cached-http-body = 10\n");
    GTWVirtualHostConfig config2;
    ASSERT_EQ(own.load(config2), 0);
    EXPECT_EQ(config2.maxCachedHTTPBody(), 10u);
    EXPECT_EQ(quiet.count(kDefaulted), 0u);
}

TEST(VirtualHostConfig, QualifiedStanzaServesItsHostOnly) {
    Conf conf(std::string(kGeneral) + "[sessions:www1]\nreauth-grace-period = 30\n");
    GTWVirtualHostConfig one;
    GTWVirtualHostConfig two;
    ASSERT_EQ(conf.load(one, "www1", 0), 0);
    ASSERT_EQ(conf.load(two, "www2", 1), 0);
    EXPECT_EQ(one.reauthGracePeriod(), 30);
    EXPECT_EQ(two.reauthGracePeriod(), 0);
}

TEST(VirtualHostConfig, P3PHeaderOnTheFirstCookieOnly) {
    Conf conf(std::string(kGeneral) +
              "[www1]\nsend-p3p-header = yes\n[p3p-header]\naccess = nonident\n");
    GTWVirtualHostConfig config;
    ASSERT_EQ(conf.load(config), 0);
    EXPECT_EQ(str(config.P3PHeaderValue()), "CP=\"NOI\"");
    // A copy refers to its own text.
    GTWVirtualHostConfig copy(config);
    EXPECT_NE(copy.P3PHeaderValue().getData(), config.P3PHeaderValue().getData());
    EXPECT_EQ(str(copy.P3PHeaderValue()), "CP=\"NOI\"");

    gtw_web_test::Txn txn("GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
    txn.response->setVirtualHostConfig(&copy);
    ASSERT_EQ(txn.response->setCookie("a", "1", "/", nullptr, nullptr, nullptr, 0, true, 0), 0u);
    ASSERT_EQ(txn.response->setCookie("b", "2", "/", nullptr, nullptr, nullptr, 0, true, 0), 0u);
    int p3p = 0;
    for (const gtw_web_test::Cmd& c : txn.commands())
        p3p += c.a == "P3P" && c.b == "CP=\"NOI\"";
    EXPECT_EQ(p3p, 1);
}

TEST(VirtualHostConfig, RejectedValues) {
    struct Case {
        const char* text;
        uint32_t message;
    } cases[] = {
        {"[www1]\nsend-p3p-header = yes\n[p3p-header]\npurpose = current:always\n", 0x35F0246A},
        {"[www1]\nwindows-file-system = maybe\n", 0},
        {"[ksweb-plugins]\nwindows-file-system = maybe\n", 0},
    };
    for (const Case& c : cases) {
        GTWMsgCapture messages;
        Conf conf(c.text);
        GTWVirtualHostConfig config;
        EXPECT_EQ(conf.load(config), 0x35F020DC) << c.text;
        if (c.message != 0) {
            EXPECT_EQ(messages.count(c.message), 1u) << c.text;
        }
    }
}

}  // namespace
