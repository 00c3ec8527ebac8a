// Login challenges, step-up pages, the post-login redirect, the logout response and set_creds
// over a local session cache.
#include "reverseproxy/daemon/authn/framework/authn_prompts.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_creds.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/session/vx_cache_entry.h"

namespace {

struct Context {
    explicit Context(int type = 1) : connector(nullptr, "", "", AZN_C_INVALID_HANDLE) {
        std::memset(&context, 0, sizeof(context));
        connector.setType(type);
        context.connector = &connector;
        context.client_ident.protocol = type == 2 ? CLIENT_IDENT_HTTPS : CLIENT_IDENT_HTTP;
        context.client_ident.creds = AZN_C_INVALID_HANDLE;
        context.client_ident.session_creds = AZN_C_INVALID_HANDLE;
    }
    ~Context() {
        client_ident_cleanup(&context.client_ident);
        halloc_free_all(&context);
    }
    VxNullConnector connector;
    h_s_t context;
};

std::string body(HTTPResponse& response) {
    std::string out;
    char buffer[512];
    uint64_t n = 0;
    while (response.getMessageBody().doRead(buffer, sizeof buffer, &n) == 0 && n > 0) {
        out.append(buffer, n);
    }
    return out;
}

std::string header(HTTPResponse& response, const char* name) {
    const char* v = response.getHeaders().get(name);
    return v != nullptr ? v : "";
}

// A new cookie session's key for the context in *key, and in *creds a credential of alice.
void aliceSession(h_s_t* context, VXCacheKey** key, azn_creds_h_t* creds) {
    unsigned long st = 0;
    newCookieSessionKey(context, key, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(azn_creds_create(creds), 0u);
    azn_creds_set_attr_value_string(*creds, 0, azn_cred_principal_name, "alice");
}

// A local session cache, page files that say their names, and the settings restored after.
class PromptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = vx_cfg;
        savedDerived = vx_derived;
        char tmpl[] = "/tmp/authn_prompts_XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_EQ(mkdir((dir + "/C").c_str(), 0700), 0);
        for (const char* page : {"login", "token-login", "stepup-login", "logout",
                                 "cert-stepup-http"}) {
            std::ofstream(dir + "/C/" + page + ".html") << page;
        }
        vx_cfg.acnt_mgt_mgt_pages_root = dir.data();
        vx_cfg.content_error_dir = const_cast<char*>(KS_ERROR_PAGES_DIR);
        files[0] = "login.html", files[1] = "token-login.html", files[2] = "stepup-login.html";
        files[3] = "logout.html", files[4] = "cert-stepup-http.html";
        vx_cfg.acnt_mgt_login = files[0].data();
        vx_cfg.acnt_mgt_token_login = files[1].data();
        vx_cfg.acnt_mgt_stepup_login = files[2].data();
        vx_cfg.acnt_mgt_logout = files[3].data();
        vx_cfg.acnt_mgt_cert_stepup_http = files[4].data();
        vx_cfg.ba_basic_auth_realm = realm;
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        vx_cfg.session_temp_session_max_lifetime = 0;
        vx_cfg.server_web_host_name = nullptr;
        ASSERT_EQ(authn_cache_init(), 0u);
    }
    void TearDown() override {
        release();
        authn_cache_shutdown();
        VXCredsCacheEntry::resetRegistry();
        vx_cfg = saved;
        vx_derived = savedDerived;
        vx_cfg.authentication_levels.entries = nullptr;
        vx_cfg.authentication_levels.count = 0;
        map_auth_levels();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void release() {
        if (entry != nullptr) {
            unsigned long st = 0;
            authn_cache_remove_entry(entry, static_cast<creds_cache_destroy_reason_t>(4), &st);
            entry = nullptr;
        }
        delete key;
        key = nullptr;
    }
    // Levels: 0 unauthenticated, 1 password, 2 token-card.
    void levels() {
        static char n[] = "level", v0[] = "unauthenticated", v1[] = "password", v2[] = "token-card";
        static config_stanza_entry entries[] = {{n, v0, 5, 15}, {n, v1, 5, 8}, {n, v2, 5, 10}};
        vx_cfg.authentication_levels.entries = entries;
        vx_cfg.authentication_levels.count = 3;
        map_auth_levels();
    }
    vx_config_settings saved;
    vx_derived_settings savedDerived;
    std::string dir;
    std::string files[5];
    char realm[8] = "Vexgard";
    VXCacheKey* key = nullptr;
    VXCredsCacheEntry* entry = nullptr;
};

// An unauthenticated client refused access: a login page or an HTTP challenge, by mechanism.
TEST_F(PromptTest, ChallengeByMechanism) {
    struct Case {
        int type;
        uint32_t mask;
        int baFirst;
        uint32_t typeUsed;
        uint32_t http;
        const char* page;
        const char* authenticate;
        uint32_t replay;
    } cases[] = {
        {1, VX_AM_FORMS, 0, 0, 200, "login", "", 1},
        {1, VX_AM_FORMS, 0, VX_AM_FORMS, 200, "login", "", 0},  // a form login: no replay
        {2, VX_AM_BA, 0, 0, 401, "", "Basic realm=\"Vexgard\"", 0},
        {2, VX_AM_BA | VX_AM_SPNEGO, 0, 0, 401, "", "Negotiate, Basic realm=\"Vexgard\"", 0},
        {1, VX_AM_FORMS | VX_AM_BA, 1, 0, 401, "", "Basic realm=\"Vexgard\"", 0},
        {1, VX_AM_FORMS | VX_AM_SPNEGO, 0, 0, 401, "login", "Negotiate", 1},
        {1, VX_AM_TOKEN | VX_AM_FORMS, 0, 0, 200, "token-login", "", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        vx_cfg.server_send_header_ba_first = c.baFirst;
        Context ctx(c.type);
        HTTPRequest request;
        ASSERT_EQ(request.getUrl().set("/private/page.html"), 0u);
        HTTPResponse response;
        unsigned long st = AUTHN_FORBIDDEN;
        uint32_t replay = send_login_challenge(&ctx.context, &request, &response, nullptr, &key,
                                               &entry, VX_SKT_COOKIE, c.mask, c.typeUsed, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(replay, c.replay);
        EXPECT_EQ(response.getStatusCode(), c.http);
        if (*c.page != '\0') {
            EXPECT_EQ(body(response), c.page);
            ASSERT_NE(entry, nullptr);
            ZUTF8String url;
            entry->getOrigUrl(url);
            EXPECT_STREQ(url.c_str(), "/private/page.html");
        }
        EXPECT_EQ(header(response, "www-authenticate"), c.authenticate);
        release();
    }
}

TEST_F(PromptTest, RefusalsThatStand) {
    // An authenticated user refused: the 403 stands, nothing is sent.
    Context ctx(1);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_create(&creds), 0u);
    azn_creds_set_attr_value_string(creds, 0, azn_cred_mech_id, "LDAP");
    uint32_t ist = 0;
    client_ident_set_creds(&ctx.context.client_ident, creds, "alice", &ist);
    HTTPRequest request;
    ASSERT_EQ(request.getUrl().set("/private/"), 0u);
    HTTPResponse response;
    unsigned long st = AUTHN_FORBIDDEN;
    EXPECT_EQ(send_login_challenge(&ctx.context, &request, &response, nullptr, &key, &entry,
                                   VX_SKT_COOKIE, VX_AM_FORMS, 0, &st),
              0u);
    EXPECT_EQ(st, AUTHN_FORBIDDEN);
    EXPECT_EQ(response.getStatusCode(), 0u);
    EXPECT_EQ(entry, nullptr);
    // ... unless it is a reauthentication.
    st = AUTHN_REAUTH_REQUIRED;
    send_login_challenge(&ctx.context, &request, &response, nullptr, &key, &entry, VX_SKT_COOKIE,
                         VX_AM_FORMS, 0, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(body(response), "login");
    release();
    // No way to keep a session for the prompt: 0x38cf0140.
    Context anon(1);
    HTTPResponse none;
    st = AUTHN_FORBIDDEN;
    send_login_challenge(&anon.context, &request, &none, nullptr, &key, &entry, 0, VX_AM_FORMS, 0,
                         &st);
    EXPECT_EQ(st, AUTHN_NO_SESSION_TYPE);
    EXPECT_EQ(none.getStatusCode(), 500u);
    EXPECT_EQ(entry, nullptr);
}

TEST_F(PromptTest, StepUp) {
    HTTPRequest request;
    ASSERT_EQ(request.getUrl().set("/private/stepup.html"), 0u);
    {
        // Without a level table a step-up is a refusal.
        Context ctx(1);
        ctx.context.authn_level = 2;
        HTTPResponse response;
        unsigned long st = 0;
        handle_stepup_required(&ctx.context, &request, &response, nullptr, &key, &entry,
                               VX_SKT_COOKIE, VX_AM_TOKEN, &st);
        EXPECT_EQ(response.getStatusCode(), 0u);
        EXPECT_EQ(st, AUTHN_FORBIDDEN);
        EXPECT_EQ(entry, nullptr);
    }
    release();
    levels();
    struct Case {
        uint16_t level;
        uint32_t mask;
        unsigned long status;
        const char* page;
    } cases[] = {
        {2, VX_AM_TOKEN, 0, "stepup-login"},
        {1, VX_AM_FORMS, 0, "stepup-login"},
        {2, VX_AM_FORMS, AUTHN_FORBIDDEN, ""},  // token cards are not enabled
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        Context ctx(1);
        ctx.context.authn_level = c.level;
        HTTPResponse response;
        unsigned long st = 0;
        handle_stepup_required(&ctx.context, &request, &response, nullptr, &key, &entry,
                               VX_SKT_COOKIE, c.mask, &st);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(body(response), c.page);
        if (c.status == 0) {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->getStepUp(), 1u);
            EXPECT_EQ(entry->getStepUpLevel(), c.level);
            EXPECT_EQ(ctx.context.authn_level, 0);
        }
        release();
    }
}

TEST_F(PromptTest, RedirectAfterLogin) {
    vx_cfg.server_redirect_using_relative = 1;
    struct Case {
        const char* url;
        bool expand;
        const char* location;
    } cases[] = {
        {"/qvmslogin.form", false, "/"},
        {"/qvmspasswd.form", false, "/qvmspasswd.form"},
        {"/app?user=%USERNAME%", true, "/app?user=al%20ice"},
        {"/app?user=%USERNAME%", false, "/app?user=%USERNAME%"},
        {"/sale/50%off", true, "/sale/50%off"},
        {"/a%PROTOCOL%b%%", true, "/ahttpb%%"},
        {"/h?%HTTPHDR{x-app}%&%HTTPHDR{none}%", true, "/h?v1&Unknown"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        Context ctx(1);
        static char user[] = "al ice";
        ctx.context.user_name = user;
        HTTPRequest request;
        request.getHeaders().put("x-app", "v1");
        ASSERT_EQ(request.getUrl().set("/qvmslogin.form"), 0u);
        HTTPResponse response;
        unsigned long st = 1;
        redirect_after_login(&ctx.context, &request, &response, nullptr, nullptr, nullptr, c.url,
                             c.expand, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(header(response, "location"), c.location);
    }
}

// Every macro of a redirect target goes into the URL encoded, also the session's level, which
// an EAI application may name with any text: it adds no argument and no other path.
TEST_F(PromptTest, RedirectAfterLoginEncodesTheSessionsValues) {
    vx_cfg.server_redirect_using_relative = 1;
    Context ctx(1);
    HTTPRequest request;
    ASSERT_EQ(request.getUrl().set("/qvmslogin.form"), 0u);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    ASSERT_NO_FATAL_FAILURE(aliceSession(&ctx.context, &key, &creds));
    unsigned long st = 0;
    azn_creds_set_attr_value_string(creds, 0, "AUTHENTICATION_LEVEL", "1&next=/x#y z");
    azn_creds_set_attr_value_string(creds, 0, "dept", "r&d/1");
    azn_creds_h_t used = set_creds(&ctx.context, &request, key, &entry, creds, "alice",
                                   VX_AM_EAI, VX_AM_EAI, nullptr, nullptr, 0, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(entry, nullptr);
    HTTPResponse response;
    st = 1;
    redirect_after_login(&ctx.context, &request, &response, nullptr, key, entry,
                         "/app?level=%AUTHNLEVEL%&dept=%CREDATTR{dept}%&p=%PROTOCOL%", true, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(header(response, "location"), "/app?level=1%26next%3D%2Fx%23y%20z&dept=r%26d%2F1&p=http");
    azn_creds_delete(&used);
}

TEST_F(PromptTest, LogoutClearsTheCookies) {
    vx_derived.auth_failover[0] = 1;
    vx_derived.auth_ecsso[0] = 1;
    vx_cfg.session_logout_remove_cookie = 1;
    Context ctx(1);
    ctx.context.ecsso_master = 1;
    HTTPRequest request;
    ASSERT_EQ(request.getUrl().set("/qvmslogout"), 0u);
    HTTPResponse response;
    unsigned long st = 0;
    newCookieSessionKey(&ctx.context, &key, &st);
    ASSERT_EQ(st, 0u);
    send_logout_response(&ctx.context, &request, &response, nullptr, key, true, nullptr);
    EXPECT_EQ(body(response), "logout");
    Cookie* ksId = response.getCookies().getByName("KS-ID");
    Cookie* ksEcc = response.getCookies().getByName("KS-ECC");
    ASSERT_NE(ksId, nullptr);
    ASSERT_NE(ksEcc, nullptr);
    EXPECT_STREQ(ksId->value.c_str(), "");
    EXPECT_STREQ(ksId->path.c_str(), "/");
    EXPECT_FALSE(ksId->expires.isEmpty());
    EXPECT_EQ(ksEcc->secure, 0);  // an HTTP connection
    ASSERT_NE(ctx.context.session_cookie, nullptr);
    EXPECT_STREQ(ctx.context.session_cookie, "");  // the session cookie is deleted
}

// set_creds stores the login on the session; over the session limit the entry is marked and
// the credential still comes back; an EAI lifetime becomes the entry's.
TEST_F(PromptTest, SetCreds) {
    Context ctx(1);
    HTTPRequest request;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    ASSERT_NO_FATAL_FAILURE(aliceSession(&ctx.context, &key, &creds));
    unsigned long st = 0;
    azn_creds_set_attr_value_string(creds, 0, "vr_eai_xattr_session_lifetime", "3600");
    std::optional<int64_t> lifetime;
    azn_creds_h_t used = set_creds(&ctx.context, &request, key, &entry, creds, "alice",
                                   VX_AM_EAI, VX_AM_EAI, nullptr, &lifetime, 0, &st);
    EXPECT_EQ(st, 0u);
    ASSERT_NE(used, AZN_C_INVALID_HANDLE);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(key->getSessionCacheId(), 1);  // the "auth" partition
    EXPECT_EQ(entry->getCredsNoCopy(), creds);
    EXPECT_EQ(entry->getAuthTypeUsed(), VX_AM_EAI);
    bool own = false;
    EXPECT_EQ(entry->getLifetimeTimeout(&own), 3600);
    EXPECT_TRUE(own);
    ASSERT_TRUE(lifetime.has_value());
    EXPECT_EQ(*lifetime, 3600);
    azn_string_t v = nullptr;
    ASSERT_EQ(azn_creds_get_attr_value_string(used, 0, "tagvalue_login_user_name", &v), 0u);
    EXPECT_STREQ(v, "alice");
    azn_release_string(&v);
    azn_creds_delete(&used);
}

// A user over the session limit (prompted displacement): the login's credential still comes
// back with status 0, and its entry is marked too-many-sessions.
TEST_F(PromptTest, SetCredsOverTheSessionLimit) {
    authn_cache_shutdown();
    VXCredsCacheEntry::resetRegistry();
    vx_cfg.session_enforce_local_max_sessions_policy = 1;
    vx_cfg.session_enforce_max_sessions_policy = 1;
    vx_cfg.session_prompt_for_displacement = 1;
    ASSERT_EQ(authn_cache_init(), 0u);
    VXCacheKey* keys[2] = {};
    VXCredsCacheEntry* entries[2] = {};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Context ctx(1);
        HTTPRequest request;
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        ASSERT_NO_FATAL_FAILURE(aliceSession(&ctx.context, &keys[i], &creds));
        unsigned long st = 0;
        azn_creds_set_attr_value_string(creds, 0, "tagvalue_max_concurrent_web_sessions", "1");
        azn_creds_h_t used = set_creds(&ctx.context, &request, keys[i], &entries[i], creds,
                                       "alice", VX_AM_FORMS, VX_AM_FORMS, nullptr, nullptr, 0,
                                       &st);
        EXPECT_EQ(st, 0u);
        EXPECT_NE(used, AZN_C_INVALID_HANDLE);
        ASSERT_NE(entries[i], nullptr);
        EXPECT_EQ(entries[i]->getTooManySessions(), i == 0 ? 0u : 1u);
        azn_creds_delete(&used);
    }
    for (int i = 0; i < 2; ++i) {
        unsigned long st = 0;
        authn_cache_remove_entry(entries[i], static_cast<creds_cache_destroy_reason_t>(4), &st);
        delete keys[i];
    }
}

// A session tied to SSL session A whose next request comes on SSL session B is tied to B.
TEST_F(PromptTest, TrackSslId) {
    Context ctx(2);
    ctx.connector.setType(2);
    unsigned char a[] = "0a0b", b[] = "0c0d";
    unsigned long st = 0;
    VXCredsCacheEntry* e = VXCredsCacheEntry::getNewEntry(&st);
    ctx.context.ssl_session_id = a;
    ctx.context.ssl_session_id_length = 4;
    track_ssl_id(&ctx.context, VX_SKT_COOKIE, e);
    EXPECT_STREQ(e->getSslIdNoCopy(), "0a0b");
    ctx.context.ssl_session_id = b;
    track_ssl_id(&ctx.context, VX_SKT_SSL_ID | VX_SKT_COOKIE, e);  // the id is the key itself
    EXPECT_STREQ(e->getSslIdNoCopy(), "0a0b");
    track_ssl_id(&ctx.context, VX_SKT_COOKIE, e);
    EXPECT_STREQ(e->getSslIdNoCopy(), "0c0d");
    VXCredsCacheEntry::deleteCopy(e);
}

}  // namespace
