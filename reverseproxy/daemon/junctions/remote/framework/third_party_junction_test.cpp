// The web-server junction base: what configure accepts and refuses (Basic-authorization modes,
// flags, single sign-on that is not built, the token key file), the settings it derives and
// writes back, the protected object and path rules, and the header-value encodings.
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/zorbtoken/zorbtoken.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/tcp_junctions.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso_config.h"
#include "reverseproxy/daemon/junctions/sso/zorb/zorb_cache.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

class NamedServer : public JunctionServer {
  public:
    explicit NamedServer(const JunctionServerRecord& r)
        : JunctionServer(r), m_type(r.type), m_host(r.host != nullptr ? r.host : "") {}
    uint32_t getType() const override { return m_type; }
    const char* getHostName() const override { return m_host.c_str(); }
    const char* getVirtualHostName(const HTTPRequest*) const override { return m_host.c_str(); }
    const char* getCookieHostName() const override { return m_host.c_str(); }
    void getScheme(const char** scheme, uint16_t* port) const override {
        *scheme = "http";
        *port = 80;
    }
    uint32_t fillRecord(JunctionServerRecord* record) override {
        record->type = m_type;
        record->host = xstrdup(m_host.c_str());
        return 0;
    }
    uint32_t doSendRequest(HTTPRequest*, HTTPResponse*) override { return 0; }

  private:
    uint32_t m_type;
    std::string m_host;
};

class WebJunction : public ThirdPartyJunction {
  public:
    explicit WebJunction(const char* point) : ThirdPartyJunction(point) {}
    uint32_t getJunctionType() const override { return JCT_TYPE_TCP; }
    uint32_t getProtocols() const override { return JCT_PROTO_HTTP; }
    JunctionServer* createServer(const JunctionServerRecord& r) override {
        return new NamedServer(r);
    }
};

// A definition of /Shop with one server; serverFlags 1 case-insensitive, 2 Windows names.
void define(JunctionDefinition* d, uint32_t flags, uint32_t serverFlags = 0) {
    test_definition(d, "/Shop", JCT_TYPE_TCP, flags);
    d->remote.servers[0].flags = serverFlags;
}

class ThirdPartyJunctionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = vx_cfg;
        vx_cfg.junction_mangle_path_into_cookie_name = 0;
        vx_cfg.zorb_cache_zorb_cache_enabled = 0;
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        jct_logged_reset();
    }
    void TearDown() override {
        vx_cfg = saved;
        if (!dir.empty()) {
            ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    std::string keyFile(const char* password) {
        char tmpl[] = "/tmp/tpj_test.XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string path = dir + "/jct.key";
        EXPECT_EQ(zorb_create_key_file(path.c_str(), password, "example.com"), ZORB_OK);
        return path;
    }
    vx_config_settings saved;
    std::string dir;
};

TEST_F(ThirdPartyJunctionTest, ConfigureRefusals) {
    struct Case {
        const char* what;
        uint32_t flags;
        const char* vyqTarget;
        const char* fssoFile;
        uint32_t status;
    } cases[] = {
        {"mode 1 ignore", 1, nullptr, nullptr, 0},
        {"mode 2 filter", 2, nullptr, nullptr, 0},
        {"mode 4 supply", 4, nullptr, nullptr, 0},
        {"mode 0", 0, nullptr, nullptr, TPJ_S_BAD_PARAMETERS},
        {"mode 3", 3, nullptr, nullptr, TPJ_S_BAD_PARAMETERS},
        {"mode 9", 9, nullptr, nullptr, TPJ_S_BAD_PARAMETERS},
        {"mode 8, global sign-on", 8, "app-target", nullptr, 0},
        {"unreadable forms single-sign-on file", 2, nullptr, "/nonexistent/fsso.conf",
         FSSO_S_CONFIG_ERROR},
        {"federated single sign-on without its stanza", 2 | JCT_NEXOJCTSSO, nullptr, nullptr,
         NEXO_S_CONFIG},
        {"local TCP flag", 2 | JCT_LOCAL_TCP, nullptr, nullptr, TPJ_S_BAD_FLAGS},
        {"top flag bit", 2 | 0x80000000u, nullptr, nullptr, TPJ_S_BAD_FLAGS},
    };
    char dummy[] = "chosen-with-the-back-end";
    vx_cfg.junction_basicauth_dummy_passwd = dummy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JunctionDefinition d;
        define(&d, c.flags);
        d.remote.vyqTarget = c.vyqTarget != nullptr ? xstrdup(c.vyqTarget) : nullptr;
        d.remote.fssoConfigFile = c.fssoFile != nullptr ? xstrdup(c.fssoFile) : nullptr;
        WebJunction j("/Shop");
        EXPECT_EQ(j.configure(d), c.status);
    }
}

// There is no built-in password for supply mode: without [junction] basicauth-dummy-passwd a
// supply junction does not start, and the message names the entry; the other modes need none.
TEST_F(ThirdPartyJunctionTest, SupplyModeNeedsTheDummyPassword) {
    char empty[] = "";
    for (char* missing : {static_cast<char*>(nullptr), empty}) {
        vx_cfg.junction_basicauth_dummy_passwd = missing;
        for (uint32_t mode : {1u, 2u, 4u}) {
            SCOPED_TRACE(mode);
            JunctionDefinition d;
            define(&d, mode);
            WebJunction j("/Shop");
            testing::internal::CaptureStderr();
            EXPECT_EQ(j.configure(d), mode == 4 ? static_cast<uint32_t>(JCT_S_CONFIG_LOAD) : 0u);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(err.find("NTXKQ0156E   Configuration item missing (junction, "
                               "basicauth-dummy-passwd)") != std::string::npos,
                      mode == 4)
                << err;
        }
    }
}

TEST_F(ThirdPartyJunctionTest, DerivedSettingsAreWrittenBack) {
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t encoding;
        int mangle;
        uint32_t wantEncoding;
        bool wantPathInName;
    } cases[] = {
        {"no encoding given: lcp_bin", 2, 0, 0, TPJ_ENC_LCP_BIN, false},
        {"utf8_uri given", 2 | JCT_REQUESTENCODING, TPJ_ENC_UTF8_URI, 0, TPJ_ENC_UTF8_URI, false},
        {"utf8_bin given", 2 | JCT_REQUESTENCODING, TPJ_ENC_UTF8_BIN, 0, TPJ_ENC_UTF8_BIN, false},
        {"path mangled into cookie names", 2, 0, 1, TPJ_ENC_LCP_BIN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vx_cfg.junction_mangle_path_into_cookie_name = c.mangle;
        JunctionDefinition d;
        define(&d, c.flags);
        d.remote.requestEncoding = c.encoding;
        d.remote.mutualAuthData = xstrdup("user\npass");
        WebJunction j("/Shop");
        ASSERT_EQ(j.configure(d), 0u);
        EXPECT_EQ(j.getRequestEncoding(), c.wantEncoding);
        EXPECT_NE(j.getFlags() & JCT_REQUESTENCODING, 0u);
        EXPECT_EQ((j.getFlags() & JCT_COOKIENAMEINCLUDEPATH) != 0, c.wantPathInName);

        JunctionDefinition back;
        ASSERT_EQ(j.getDefinition(&back), 0u);
        EXPECT_EQ(back.remote.serverType, JCT_TYPE_TCP);
        EXPECT_EQ(back.remote.flags, j.getFlags());
        EXPECT_EQ(back.remote.requestEncoding, c.wantEncoding);
        EXPECT_STREQ(back.remote.mutualAuthData, "user\npass");
        EXPECT_EQ(back.remote.vyqTarget, nullptr);  // empty texts are not written
        EXPECT_EQ(back.remote.zorbKeyFile, nullptr);
        EXPECT_EQ(back.remote.serverCount, 1);
    }
}

TEST_F(ThirdPartyJunctionTest, KeyFileCodesBecomeStatusesAndTheRestStillConfigures) {
    const std::string path = keyFile("pw-1");
    struct Case {
        const char* what;
        std::string file;
        const char* password;
        uint32_t status;
    } cases[] = {
        {"good", path, "pw-1", 0},
        {"wrong password", path, "pw-2", TPJ_S_ZORB_PASSWORD},
        {"missing file", dir + "/none.key", "pw-1", TPJ_S_ZORB_OPEN},
        {"not a key file", "/etc/hostname", "pw-1", TPJ_S_ZORB_PARSE},
    };
    vx_cfg.zorb_cache_zorb_cache_enabled = 1;
    vx_cfg.zorb_cache_zorb_cache_entry_lifetime = 60;
    vx_cfg.zorb_cache_zorb_cache_entry_idle_timeout = 0;
    vx_cfg.zorb_cache_zorb_cache_size = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        jct_logged_reset();
        JunctionDefinition d;
        define(&d, 2 | JCT_ZORBKEYFILE);
        d.remote.zorbKeyFile = xstrdup(c.file.c_str());
        d.remote.zorbKeyFilePassword = xstrdup(c.password);
        WebJunction j("/Shop");
        EXPECT_EQ(j.configure(d), c.status);
        EXPECT_EQ(j.getZorbKeys() != nullptr, c.status == 0);
        EXPECT_EQ(jct_logged_count(TPJ_S_FUNCTION_FAILED), c.status == 0 ? 0 : 1);
        // The cache and the encoding are set up also after a failed read.
        ASSERT_NE(j.getTokenCache(), nullptr);
        EXPECT_EQ(j.getTokenCacheMutex(), &j.getTokenCache()->mutex);
        EXPECT_EQ(j.getTokenCache()->lifetime, 60u);
        EXPECT_EQ(j.getRequestEncoding(), TPJ_ENC_LCP_BIN);
        if (c.status == 0) {
            char* token = nullptr;
            EXPECT_EQ(zorb_token_encode2(j.getZorbKeys(), "cn=alice", 120, &token), ZORB_OK);
            EXPECT_NE(token, nullptr);
            zorb_free(token);
            std::lock_guard<std::mutex> hold(*j.getTokenCacheMutex());
            EXPECT_TRUE(zorb_cache_put(j.getTokenCache(), "cn=alice", "t"));  // freed with j
        }
    }
    EXPECT_EQ(tpj_zorb_status(ZORB_E_VERSION), TPJ_S_ZORB_VERSION);
    EXPECT_EQ(tpj_zorb_status(ZORB_E_MEMORY), TPJ_S_NO_MEMORY);
    EXPECT_EQ(tpj_zorb_status(ZORB_E_UTF8), TPJ_S_ZORB_TEXT);
    EXPECT_EQ(tpj_zorb_status(ZORB_E_REALM), TPJ_S_ZORB_PARSE);
}

TEST_F(ThirdPartyJunctionTest, ProtectedObjectAndPermissions) {
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t serverFlags;
        const char* method;
        const char* path;
        const char* object;  // the point keeps its case
        const char* permissions;
        const char* canonical;  // all lower-cased
    } cases[] = {
        {"case-insensitive PUT", 2, 1, "put", "/Shop/Cart/Item", "/Shop/cart/item", "m",
         "/shop/cart/item"},
        {"case-insensitive DELETE", 2, 1, "DELETE", "/Shop/A", "/Shop/a", "d", "/shop/a"},
        {"case-sensitive GET", 2, 0, "GET", "/Shop/Cart", "/Shop/Cart", "r", "/Shop/Cart"},
        {"KQSSL directory", 2 | JCT_KQSSL, 0, "GET", "/Shop/dir/", "/Shop/dir/index.html", "r",
         "/Shop/dir/"},
        // The object is that of the decoded path, which found the junction: an escaped letter
        // or slash names the same object.
        {"an escaped letter of the point", 2, 0, "GET", "/Sh%6fp/Cart", "/Shop/Cart", "r",
         "/Sh%6fp/Cart"},
        {"an escaped slash before the point", 2, 1, "GET", "/%2FShop/Cart", "/Shop/cart", "r",
         "/%2fshop/cart"},
        {"an escaped letter below the point", 2, 1, "GET", "/Shop/C%61rt", "/Shop/cart", "r",
         "/shop/c%61rt"},
    };
    vx_cfg.content_directory_index = const_cast<char*>("index.html");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JunctionDefinition d;
        define(&d, c.flags, c.serverFlags);
        WebJunction j("/Shop");
        ASSERT_EQ(j.configure(d), 0u);
        EXPECT_EQ(j.isCaseSensitive(), c.serverFlags == 0);
        HTTPRequest request;
        request.setMethod(c.method);
        request.getUrl().set(c.path);
        std::string object;
        std::string permissions;
        ASSERT_EQ(j.getProtectedObject(nullptr, &request, &object, &permissions), 0u);
        EXPECT_EQ(object, c.object);
        EXPECT_EQ(permissions, c.permissions);
        std::string canonical;
        ASSERT_EQ(j.canonicalizePath(c.path, &canonical), 0u);
        EXPECT_EQ(canonical, c.canonical);
    }
}

TEST_F(ThirdPartyJunctionTest, WindowsFileNameRulesRefuseShortNamesBeforeAuthorization) {
    JunctionDefinition d;
    define(&d, 2, 2);
    WebJunction j("/Shop");
    ASSERT_EQ(j.configure(d), 0u);
    ASSERT_TRUE(j.hasWindowsFileNames());
    HTTPRequest request;
    request.setMethod("GET");
    request.getUrl().set("/Shop/PROGRA~1/secret.txt");
    void* info = reinterpret_cast<void*>(1);
    EXPECT_EQ(j.getResourceInfo(&request, &info), JCT_S_INVALID_URL);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(jct_logged_count(TPJ_S_WIN32_URL), 1);
    std::string out;
    EXPECT_EQ(j.canonicalizePath("/Shop/PROGRA~1/secret.txt", &out), JCT_S_INVALID_URL);

    request.getUrl().set("/Shop/docs/readme.txt");
    EXPECT_EQ(j.getResourceInfo(&request, &info), 0u);
}

TEST_F(ThirdPartyJunctionTest, HeaderValueEncodings) {
    struct Case {
        uint32_t encoding;
        const char* in;
        const char* out;  // null: none
    } cases[] = {
        {TPJ_ENC_UTF8_BIN, "J\xc3\xbcrgen M%", "J\xc3\xbcrgen M%"},
        {TPJ_ENC_UTF8_URI, "J\xc3\xbcrgen M%", "J%C3%BCrgen%20M%25"},
        {TPJ_ENC_LCP_BIN, "alice smith", "alice smith"},
        {TPJ_ENC_LCP_URI, "alice smith", "alice%20smith"},
        {7, "alice", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        JunctionDefinition d;
        define(&d, 2 | JCT_REQUESTENCODING);
        d.remote.requestEncoding = c.encoding;
        WebJunction j("/Shop");
        ASSERT_EQ(j.configure(d), 0u);
        for (char* coded : {j.encodeHeaderValue(c.in),
                            ThirdPartyJunction::encodeHeaderValue(&j, c.in)}) {
            if (c.out == nullptr) {
                EXPECT_EQ(coded, nullptr);
            } else {
                EXPECT_STREQ(coded, c.out);
            }
            std::free(coded);
        }
        EXPECT_EQ(j.encodeHeaderValue(nullptr), nullptr);
    }
    // Another kind of junction: a plain copy; the test hook fails one junction's encoding.
    auto local = test_junction("/", JCT_TYPE_LOCAL, 0);
    char* copy = ThirdPartyJunction::encodeHeaderValue(local.get(), "a b");
    EXPECT_STREQ(copy, "a b");
    std::free(copy);
    ThirdPartyJunction::failEncodingFor(local.get());
    EXPECT_EQ(ThirdPartyJunction::encodeHeaderValue(local.get(), "a b"), nullptr);
    ThirdPartyJunction::failEncodingFor(nullptr);
}

TEST_F(ThirdPartyJunctionTest, PreservedCookieNamesAndClientMappedJunctions) {
    config_stanza_entry entries[] = {
        {const_cast<char*>("name"), const_cast<char*>("JSESSIONID"), 4, 10},
        {const_cast<char*>("name"), const_cast<char*>("Keep"), 4, 4},
    };
    vx_cfg.preserve_cookie_names.count = 2;
    vx_cfg.preserve_cookie_names.entries = entries;
    vx_cfg.preserve_cookie_names.end = entries + 2;
    struct Case {
        uint32_t flags;
        const char* cookie;
        bool preserved;
    } cases[] = {
        {2, "JSESSIONID", true},
        {2, "Keep", true},
        {2, "keep", false},  // case-sensitive
        {2, "", false},
        {2, "other", false},
        {2 | JCT_PRESERVECOOKIENAMES, "other", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        JunctionDefinition d;
        define(&d, c.flags);
        WebJunction j("/Shop");
        ASSERT_EQ(j.configure(d), 0u);
        Cookie cookie;
        cookie.name = c.cookie;
        EXPECT_EQ(j.preservesCookieName(cookie), c.preserved);
    }

    JunctionDefinition d;
    define(&d, 2);
    WebJunction plain("/Shop");
    ASSERT_EQ(plain.configure(d), 0u);
    EXPECT_FALSE(plain.isClientMappedJunction());
    define(&d, 2 | JCT_SCRIPTCOOKIE);
    WebJunction script("/Shop");
    ASSERT_EQ(script.configure(d), 0u);
    EXPECT_TRUE(script.isClientMappedJunction());
}

}  // namespace

namespace {

TEST(RemoteKindFactories, EachKindMakesItsOwnJunction) {
    CompoundJunctionFactory factory;
    jct_add_remote_factories(&factory);
    for (uint32_t type : {JCT_TYPE_TCP, JCT_TYPE_SSL, JCT_TYPE_TCPPROXY, JCT_TYPE_SSLPROXY,
                          JCT_TYPE_MUTUAL}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(factory.handlesType(type));
        std::unique_ptr<Junction> j(factory.create("/app", type));
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->getJunctionType(), type);
        EXPECT_NE(dynamic_cast<ThirdPartyJunction*>(j.get()), nullptr);
    }
    EXPECT_FALSE(factory.handlesType(JCT_TYPE_LOCAL));
}

}  // namespace
