#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/session/vx_cache_entry.h"

namespace {

// A request context on a connection of the given type (1 HTTP, 2 HTTPS over SSL).
struct Context {
    explicit Context(int type, uint32_t flags = 0)
        : connector(nullptr, "", "", AZN_C_INVALID_HANDLE) {
        std::memset(&context, 0, sizeof(context));
        connector.setType(type);
        context.connector = &connector;
        context.flags = flags;
    }
    ~Context() { halloc_free_all(&context); }
    VxNullConnector connector;
    h_s_t context;
};

class RequestHelpersTest : public ::testing::Test {
  protected:
    void SetUp() override { saved = vx_cfg; saved_derived = vx_derived; }
    void TearDown() override {
        vx_cfg = saved;
        vx_derived = saved_derived;
    }
    vx_config_settings saved;
    vx_derived_settings saved_derived;
};

TEST_F(RequestHelpersTest, SessionKeyTypes) {
    struct Case {
        int type;
        uint32_t flags;
        int same, ssl_ids, mpa, require_mpa, header_https, ip_http, ip_https;
        uint32_t want;
    } cases[] = {
        // SSL id alone: ssl-id-sessions on, use-same-session off, mpa off.
        {2, 0, 0, 1, 0, 0, 1, 0, 1, VX_SKT_SSL_ID},
        // With mpa the cookie, header and address are added.
        {2, 0, 0, 1, 1, 0, 1, 0, 1,
         VX_SKT_SSL_ID | VX_SKT_COOKIE | VX_SKT_HTTP_HEADER | VX_SKT_CLIENT_ADDR},
        // HTTPS without SSL ids: the cookie.
        {2, 0, 0, 0, 0, 0, 0, 0, 0, VX_SKT_COOKIE},
        // HTTP always has the cookie; the address only when enabled for HTTP.
        {1, 0, 0, 1, 0, 0, 0, 0, 1, VX_SKT_COOKIE},
        {1, 0, 0, 1, 0, 0, 0, 1, 0, VX_SKT_COOKIE | VX_SKT_CLIENT_ADDR},
        // use-same-session: no SSL id; the address when enabled for either protocol.
        {2, 0, 1, 1, 0, 0, 0, 1, 0, VX_SKT_COOKIE | VX_SKT_CLIENT_ADDR},
        // require-mpa drops the session header.
        {2, 0, 0, 0, 0, 1, 1, 0, 0, VX_SKT_COOKIE},
        // A request over an SSL junction: the BA header; on SSL the id too (with mpa).
        {1, HST_SSL_JUNCTION, 0, 0, 0, 0, 0, 1, 1, VX_SKT_BA_HEADER},
        {2, HST_SSL_JUNCTION, 0, 0, 0, 0, 1, 1, 1, VX_SKT_SSL_ID},
        {2, HST_SSL_JUNCTION, 0, 0, 1, 0, 1, 1, 1, VX_SKT_SSL_ID | VX_SKT_BA_HEADER},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        vx_cfg.session_use_same_session = c.same;
        vx_cfg.session_ssl_id_sessions = c.ssl_ids;
        vx_cfg.mpa_mpa = c.mpa;
        vx_cfg.session_require_mpa = c.require_mpa;
        vx_derived.session_id_from_header_https = c.header_https;
        vx_derived.auth_ipaddr[0] = c.ip_http;
        vx_derived.auth_ipaddr[1] = c.ip_https;
        Context ctx(c.type, c.flags);
        EXPECT_EQ(getSessionKeyTypes(&ctx.context), c.want);
    }
    // The remote cache tracks by the cookie whatever the settings.
    authn_cache_install(nullptr, 1);
    Context ctx(2, HST_SSL_JUNCTION);
    EXPECT_EQ(getSessionKeyTypes(&ctx.context), VX_SKT_COOKIE);
    authn_cache_install(nullptr, 0);
}

TEST_F(RequestHelpersTest, ConnectionKinds) {
    struct Case {
        int type;
        bool ssl;
        int protocol;
    } cases[] = {{1, false, 0}, {2, true, 1}, {3, false, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Context ctx(c.type);
        const AuthnConnection conn = authn_connection(&ctx.context);
        EXPECT_TRUE(conn.connected);
        EXPECT_EQ(conn.ssl, c.ssl);
        EXPECT_EQ(conn.protocol, c.protocol);
    }
    Context none(1);
    none.context.connector = nullptr;
    const AuthnConnection conn = authn_connection(&none.context);
    EXPECT_FALSE(conn.connected);
    EXPECT_FALSE(conn.ssl);
    EXPECT_EQ(conn.protocol, -1);
    EXPECT_FALSE(authn_connection(nullptr).connected);
    // Without a connection no method and no session key but the cookie's (use-same-session).
    vx_derived.auth_forms[0] = vx_derived.auth_forms[1] = 1;
    EXPECT_EQ(getEnabledAuthMethods(&none.context), 0u);
    vx_cfg.session_use_same_session = 1;
    EXPECT_EQ(getSessionKeyTypes(&none.context), VX_SKT_COOKIE);
}

TEST_F(RequestHelpersTest, SslJunctionRequestsUseBasicAuthenticationAlone) {
    vx_derived.auth_forms[0] = vx_derived.auth_forms[1] = 1;
    vx_derived.auth_ba[0] = 1;
    Context jct(1, HST_SSL_JUNCTION);
    EXPECT_EQ(getEnabledAuthMethods(&jct.context), VX_AM_BA);
    EXPECT_EQ(loginPageUsable(&jct.context, VX_AM_FORMS), 0u);
    Context plain(1);
    EXPECT_EQ(getEnabledAuthMethods(&plain.context), VX_AM_FORMS | VX_AM_BA);
    Context ssl(2);
    EXPECT_EQ(getEnabledAuthMethods(&ssl.context), VX_AM_FORMS);
}

TEST_F(RequestHelpersTest, CookieKindsHaveTheirOwnNumbers) {
    // The Authorization-header kinds are apart from the SSL-id and cookie kinds.
    for (int32_t kind = VX_KEY_BA_HEADER; kind <= VX_KEY_BA_HEADER_LAST; ++kind) {
        EXPECT_NE(kind, VX_KEY_SSL_ID);
        EXPECT_NE(kind, VX_KEY_SSL_COOKIE);
        EXPECT_NE(kind, VX_KEY_TCP_COOKIE);
        EXPECT_NE(kind, VX_KEY_CLIENT_ADDR);
    }
    vx_cfg.session_use_same_session = 0;
    Context https(2);
    Context http(1);
    EXPECT_EQ(getClientProtocol(&https.context), VX_KEY_SSL_COOKIE);
    EXPECT_EQ(getClientProtocol(&http.context), VX_KEY_TCP_COOKIE);
    vx_cfg.session_use_same_session = 1;
    EXPECT_EQ(getClientProtocol(&https.context), VX_KEY_TCP_COOKIE);
    EXPECT_EQ(isCookieKey(nullptr), 0u);
}

TEST_F(RequestHelpersTest, StripUrlHost) {
    struct Case {
        int cache_host_header;
        const char* in;
        const char* want;
    } cases[] = {
        {1, "http://host:80/a/b", "/a/b"}, {1, "/a/b", "/a/b"},
        {1, "http://host", "http://host"}, {1, "https://h/", "/"},
        {1, "a/b/c/d", "/d"},              {0, "http://host:80/a/b", "http://host:80/a/b"},
        {1, "", ""},
    };
    for (const Case& c : cases) {
        vx_cfg.server_cache_host_header = c.cache_host_header;
        EXPECT_STREQ(strip_url_host(c.in), c.want) << c.in;
    }
    EXPECT_EQ(strip_url_host(nullptr), nullptr);
}

TEST_F(RequestHelpersTest, BuildMasterLogoutUrl) {
    struct Case {
        int type;
        const char* server;
        const char* https_port;
        const char* target;
        int secret_token;
        const char* index;  // the credential's "tagvalue_session_index", or null
        const char* want;
    } cases[] = {
        {2, "master.example", "443", "/x", 0, nullptr, "https://master.example/qvmslogout"},
        {2, "master.example", "8443", "/x", 0, nullptr,
         "https://master.example:8443/qvmslogout"},
        {1, "master.example", "8443", "/x?filename=bye.html", 0, nullptr,
         "http://master.example/qvmslogout?filename=bye.html"},
        {1, "m", "443", "/x?filename=", 0, nullptr, "http://m/qvmslogout"},
        {1, "m", "443", "/x?filename=f", 1, "idx7", "http://m/qvmslogout?filename=f&token=idx7"},
        {1, "m", "443", "/x", 1, "idx7", "http://m/qvmslogout?token=idx7"},
        {1, "m", "443", "/x", 0, "idx7", "http://m/qvmslogout"},
        {1, nullptr, "443", "/x", 0, nullptr, ""},
        {0, "m", "443", "/x", 0, nullptr, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        vx_cfg.e_community_sso_master_authn_server = const_cast<char*>(c.server);
        vx_cfg.e_community_sso_master_https_port = const_cast<char*>(c.https_port);
        vx_cfg.acnt_mgt_enable_secret_token_validation = c.secret_token;
        Context ctx(c.type);
        if (c.index != nullptr) {
            ASSERT_EQ(azn_creds_create(&ctx.context.client_ident.creds), 0u);
            ASSERT_EQ(azn_creds_set_attr_value_string(ctx.context.client_ident.creds, 0,
                                                      "tagvalue_session_index", c.index),
                      0u);
        }
        HTTPRequest request;
        ASSERT_EQ(request.getUrl().set(c.target), 0u);
        ZUTF8String out("stale");
        buildMasterLogoutUrl(&ctx.context, &request, out);
        EXPECT_STREQ(out.c_str(), c.want);
        azn_creds_delete(&ctx.context.client_ident.creds);
    }
}

TEST_F(RequestHelpersTest, SameAuthenticationLevel) {
    azn_creds_h_t none1 = 0, none2 = 0, one = 0, one2 = 0, two = 0;
    for (azn_creds_h_t* c : {&none1, &none2, &one, &one2, &two}) {
        ASSERT_EQ(azn_creds_create(c), 0u);
    }
    azn_creds_set_attr_value_string(one, 0, "AUTHENTICATION_LEVEL", "1");
    azn_creds_set_attr_value_string(one2, 0, "AUTHENTICATION_LEVEL", "1");
    azn_creds_set_attr_value_string(two, 0, "AUTHENTICATION_LEVEL", "2");
    EXPECT_EQ(sameAuthenticationLevel(none1, none2), 1u);
    EXPECT_EQ(sameAuthenticationLevel(one, none1), 0u);
    EXPECT_EQ(sameAuthenticationLevel(none1, one), 0u);
    EXPECT_EQ(sameAuthenticationLevel(one, one2), 1u);
    EXPECT_EQ(sameAuthenticationLevel(one, two), 0u);
    EXPECT_EQ(sameAuthenticationLevel(AZN_C_INVALID_HANDLE, none1), 0u);
    for (azn_creds_h_t* c : {&none1, &none2, &one, &one2, &two}) {
        azn_creds_delete(c);
    }
}

TEST_F(RequestHelpersTest, AuthenticateThroughTheLibrary) {
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(nullptr, &st), 0u);
    Context ctx(1);
    ctx.context.user_agent = const_cast<char*>("curl/8");
    kqauthn_info_t info;
    fillAuthnClientInfo(&ctx.context, &info);
    EXPECT_STREQ(info.browser_info, "curl/8");
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    char* user = nullptr;
    EXPECT_EQ(authn_authenticate3("unauthenticated", &info, &creds, &user, &st), 0u);
    EXPECT_EQ(st, 0u);
    EXPECT_NE(creds, AZN_C_INVALID_HANDLE);
    ctx.context.client_ident.creds = creds;
    EXPECT_EQ(isAuthenticated(&ctx.context), 0u);
    std::free(user);
    azn_creds_delete(&creds);
    // Statuses other than the two rewritten ones pass unchanged.
    EXPECT_EQ(authn_authenticate3("no-such", &info, &creds, nullptr, &st),
              KQAUTHN_E_UNKNOWN_METHOD);
    EXPECT_EQ(st, KQAUTHN_E_UNKNOWN_METHOD);
}

TEST_F(RequestHelpersTest, StepUpKeepsTheMethodsOfTheLevels) {
    char tmpl[] = "/tmp/levels_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const char text[] = "[authentication-levels]\nlevel = unauthenticated\nlevel = password\n"
                        "level = token-card\nlevel = ssl\n";
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(tmpl, &st), 0u);
    unlink(tmpl);
    HTTPRequest request;
    ASSERT_EQ(request.getUrl().set("/app"), 0u);
    const uint32_t all = VX_AM_FORMS | VX_AM_TOKEN | VX_AM_CERT | VX_AM_BA;
    struct Case {
        const char* method;
        int higher;
        uint32_t want;
    } cases[] = {
        {"pwd", 0, 0},  // the entry's level 0 is unauthenticated
        {"pwd", 1, VX_AM_FORMS | VX_AM_TOKEN | VX_AM_CERT},
        {"other", 1, all},  // an unknown method changes nothing but the step-up level
    };
    for (const Case& c : cases) {
        vx_cfg.step_up_step_up_at_higher_level = c.higher;
        Context ctx(1);
        ctx.context.step_up = 1;
        uint32_t methods = all;
        restrictStepUpMethods(&ctx.context, &request, c.method, nullptr, &methods);
        EXPECT_EQ(methods, c.want) << c.method << " " << c.higher;
    }
    ASSERT_EQ(kqauthn_init(nullptr, &st), 0u);
}

// The library's status 0x16b48065 and "the module did not run" are rewritten; others and the
// library's own result pass as they are (success: AuthenticateThroughTheLibrary).
TEST_F(RequestHelpersTest, AuthenticateRewritesTheLibraryStatuses) {
    const char* addon = std::getenv("KS_TEST_ADDON");
    ASSERT_NE(addon, nullptr);
    char dir[] = "/tmp/authn3_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string conf = std::string(dir) + "/authn.conf";
    std::ofstream(conf) << "[authentication-mechanisms]\nmy-addon = " << addon << " & -l\n";
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(conf.c_str(), &st), 0u);
    unlink(conf.c_str());
    rmdir(dir);
    struct Case {
        const char* password;
        uint32_t result;  // the library's, unchanged
        uint32_t status;
    } cases[] = {
        {"status:16b48065", 0x16b48065, AUTHN_LIBRARY_REFUSED},
        {"down", KQAUTHN_E_FAILED, AUTHN_MODULE_UNAVAILABLE},
        {"wrong", KQAUTHN_E_FAILED, KQAUTHN_E_FAILED},
        {"status:16b48066", 0x16b48066, 0x16b48066},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        kqauthn_password_data_t pw{"alice", c.password};
        kqauthn_info_t info{};
        info.data = &pw;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        char* user = nullptr;
        st = 1;
        EXPECT_EQ(authn_authenticate3("my-addon", &info, &creds, &user, &st), c.result);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
        std::free(user);
        azn_creds_delete(&creds);
    }
    ASSERT_EQ(kqauthn_init(nullptr, &st), 0u);
}

TEST(U32HolderTest, HashCompareClone) {
    U32Holder a(7), b(9), big(0x80000001u);
    EXPECT_EQ(a.hash(), 7u);
    EXPECT_EQ(a.compare(b), -2);
    EXPECT_EQ(b.compare(a), 2);
    EXPECT_EQ(a.compare(U32Holder(7)), 0);
    // The difference is taken as a signed 32-bit number: 0 - 0x80000001 wraps to 0x7fffffff.
    EXPECT_EQ(U32Holder(0).compare(big), 0x7fffffff);
    std::unique_ptr<ZObject> copy(big.clone());
    ASSERT_NE(copy, nullptr);
    auto* held = dynamic_cast<U32Holder*>(copy.get());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->getValue(), 0x80000001u);
    EXPECT_EQ(copy->compare(big), 0);
    // Equality is the object base's: the same holder only.
    EXPECT_TRUE(a.equals(a));
    EXPECT_FALSE(copy->equals(big));
    // Another class orders by address, never as a value.
    ZUTF8String text("x");
    EXPECT_EQ(a.compare(text), a.ZObject::compare(text));
}

TEST_F(RequestHelpersTest, ClientCertInfoNeedsAnSslConnection) {
    for (int type : {1, 2}) {
        Context ctx(type);  // the null connector is no SSL connection
        vx_client_cert_info info{reinterpret_cast<trv_cert_data_elem*>(1), 5};
        int32_t present = 1;
        EXPECT_EQ(getClientCertInfo(&ctx.context, &info, &present), 0u);
        EXPECT_EQ(info.elements, nullptr);
        EXPECT_EQ(info.count, 0);
        EXPECT_EQ(present, 0);
    }
}

// One client walking the certificate prompt pages on one session of a local session cache.
class CertPromptTest : public RequestHelpersTest {
  protected:
    void SetUp() override {
        RequestHelpersTest::SetUp();
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        vx_cfg.session_temp_session_max_lifetime = 0;
        vx_cfg.server_web_host_name = nullptr;
        ASSERT_EQ(authn_cache_init(), 0u);
        callback_cache_create();
        std::memcpy(sid, "0a1b2c", 6);
    }
    void TearDown() override {
        if (entry != nullptr) {
            unsigned long st = 0;
            authn_cache_remove_entry(entry, static_cast<creds_cache_destroy_reason_t>(4), &st);
        }
        delete key;
        callback_cache_destroy();
        authn_cache_shutdown();
        VXCredsCacheEntry::resetRegistry();
        RequestHelpersTest::TearDown();
    }
    struct Answer {
        unsigned long status;
        uint32_t kind;
        std::string redirect;  // "" for none
        bool callback;         // the session id went into the call-back cache
        uint32_t flags;
    };
    Answer visit(const char* path, const char* method = nullptr) {
        Context ctx(2, HST_KEEP_ALIVE);
        ctx.context.ssl_session_id = sid;
        ctx.context.ssl_session_id_length = 6;
        HTTPRequest request;
        EXPECT_EQ(request.getUrl().set(path), 0u);
        HTTPResponse response;
        Answer a{99, 0, "", false, 0};
        handleCertPrompt(&ctx.context, &request, &response, VX_SKT_COOKIE, method, &entry, &key,
                         &a.kind, &a.status);
        const char* location = response.getHeaders().get("location");
        a.redirect = location != nullptr ? location : "";
        a.callback = callback_cache_remove("0a1b2c", 6) == 1;
        a.flags = ctx.context.flags;
        return a;
    }
    void expectNext(const Answer& a, const char* next) {
        EXPECT_EQ(a.status, 0u);
        EXPECT_EQ(a.kind, 0u);
        EXPECT_EQ(a.redirect, next);
        EXPECT_TRUE(a.callback);
        EXPECT_EQ(a.flags, static_cast<uint32_t>(HST_READ_BODY));
    }
    void expectFailed(const Answer& a) {
        EXPECT_EQ(a.status, VX_CERT_PROMPT_FAILED);
        EXPECT_EQ(a.kind, VX_CERT_PROMPT_RESPONSE_KIND);
        EXPECT_EQ(a.redirect, "");
        EXPECT_FALSE(a.callback);
    }
    unsigned char sid[7] = {};
    VXCredsCacheEntry* entry = nullptr;
    VXCacheKey* key = nullptr;
};

TEST_F(CertPromptTest, ThreeTriesThenFailure) {
    vx_cfg.certificate_disable_cert_login_page = 1;
    vx_cfg.certificate_cert_prompt_max_tries = 3;
    expectNext(visit("/qvmscertpromptinit"), "/qvmscertpromptstagen");
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(key, nullptr);
    ZUTF8String url;
    entry->getOrigUrl(url);
    EXPECT_STREQ(url.c_str(), "/qvmscertpromptinit");
    EXPECT_EQ(entry->getCertStatus(), VX_CERT_PROMPTING);
    for (int tries = 2; tries <= 4; ++tries) {
        SCOPED_TRACE(tries);
        expectNext(visit("/qvmscertpromptstagen"), "/qvmscertpromptstagen");
        EXPECT_EQ(entry->getCertPromptNumTries(), tries);
    }
    expectFailed(visit("/qvmscertpromptstagen"));
}

TEST_F(CertPromptTest, TwoStagesFromTheLoginForm) {
    vx_cfg.certificate_disable_cert_login_page = 0;
    vx_cfg.certificate_cert_prompt_max_tries = 2;
    // Without disable-cert-login-page the init page starts nothing; the form with "cert" does.
    Answer a = visit("/qvmscertpromptinit");
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.redirect, "");
    EXPECT_EQ(entry, nullptr);
    a = visit("/qvmslogin.form", "pwd");
    EXPECT_EQ(a.redirect, "");
    EXPECT_EQ(entry, nullptr);
    expectNext(visit("/qvmslogin.form", "cert"), "/qvmscertpromptstage1");
    expectNext(visit("/qvmscertpromptstage1"), "/qvmscertpromptstage2");
    expectFailed(visit("/qvmscertpromptstage2"));
    EXPECT_EQ(entry->getCertStatus(), VX_CERT_NO_PROMPT);
}

TEST_F(CertPromptTest, FailuresAndUnrelatedPaths) {
    vx_cfg.certificate_disable_cert_login_page = 1;
    vx_cfg.certificate_cert_prompt_max_tries = 3;
    // Stages without a session fail; other paths are left alone.
    expectFailed(visit("/qvmscertpromptstage1"));
    expectFailed(visit("/qvmscertpromptstagen"));
    Answer a = visit("/app/page");
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.kind, 0u);
    EXPECT_EQ(a.flags, static_cast<uint32_t>(HST_KEEP_ALIVE));
    // A session that cannot be made (no session cache): its status, nothing else.
    authn_cache_shutdown();
    a = visit("/qvmscertpromptinit");
    EXPECT_EQ(a.status, AUTHN_CACHE_TRY_LATER);
    EXPECT_EQ(a.kind, 0u);
    EXPECT_EQ(a.redirect, "");
    EXPECT_EQ(entry, nullptr);
    ASSERT_EQ(authn_cache_init(), 0u);
    // A client whose certificate login succeeded is not prompted again.
    expectNext(visit("/qvmscertpromptinit"), "/qvmscertpromptstagen");
    entry->setCertStatus(VX_CERT_LOGIN_DONE);
    expectFailed(visit("/qvmscertpromptstagen"));
}

}  // namespace
