// The failover cookie glue: a cookie issued by one instance logs the user in on another that
// shares the key file; failover-auth decides per protocol; the session id in the credential
// must name the session of the request's session cookie.
#include "reverseproxy/daemon/authn/modules/failover/authn_failover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "reverseproxy/daemon/credscache/credscache_test_util.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/cdsso/cdsso_key.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/webcore/config_iface.h"

namespace {

std::string attr(azn_creds_h_t c, const char* name) {
    azn_string_t v = nullptr;
    if (azn_creds_get_attr_value_string(c, 0, name, &v) != 0 || v == nullptr) {
        return "(none)";
    }
    std::string s = v;
    azn_release_string(&v);
    return s;
}

// A request context on a connection of the given type (1 HTTP, 2 HTTPS).
struct Context {
    explicit Context(int type) : connector(nullptr, "", "", AZN_C_INVALID_HANDLE) {
        std::memset(&context, 0, sizeof(context));
        connector.setType(type);
        context.connector = &connector;
    }
    ~Context() { halloc_free_all(&context); }
    VxNullConnector connector;
    h_s_t context;
};

class FailoverGlue : public credscachetest::PacKeyTest {
  protected:
    void SetUp() override {
        saved = vx_cfg;
        savedDerived = vx_derived;
        char tmpl[] = "/tmp/vx_failover_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp = tmpl;
        std::ofstream(tmp + "/registry.conf") << "[user:alice]\n";
        setenv("KS_KSIRA_REGISTRY_FILE", (tmp + "/registry.conf").c_str(), 1);
        CDSSODesKey key(defaultHasher());
        ASSERT_EQ(key.generateRandom(), 0);
        keyFile = tmp + "/failover.key";
        ASSERT_EQ(key.writeToFile(keyFile.c_str()), 0);
        std::ofstream(tmp + "/failover.conf")
            << "[failover]\nfailover-cookies-keyfile = " << keyFile
            << "\nfailover-cookie-lifetime = 60\nfailover-update-cookie = 0\n"
               "enable-failover-cookie-for-domain = no\n"
               "failover-require-lifetime-timestamp-validation = no\n"
               "failover-require-activity-timestamp-validation = no\nuse-utf8 = YES\n"
               "[failover-add-attributes]\nsession-activity-timestamp = add\n"
               "AZN_CRED_AUTH_METHOD = add\ntagvalue_* = add\n"
               "[failover-restore-attributes]\ntagvalue_* = preserve\n";
        instance();
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        vx_cfg.session_temp_session_max_lifetime = 0;
        vx_cfg.session_use_same_session = 0;
        vx_cfg.server_web_host_name = nullptr;
        vx_cfg.failover_reissue_missing_failover_cookie = 1;
        vx_cfg.session_ssl_session_cookie_name = const_cast<char*>("KS-S-SESSION-ID");
        vx_cfg.session_tcp_session_cookie_name = const_cast<char*>("KS-H-SESSION-ID");
        ASSERT_EQ(authn_cache_init(), 0u);
    }
    void TearDown() override {
        authn_cache_shutdown();
        VXCredsCacheEntry::resetRegistry();
        vrw_release_failover_handle(&vx_failover_handle);
        cdsso_keytab_remove(VRW_FAILOVER_KEY_NAME);
        vx_cfg = saved;
        vx_derived = savedDerived;
        ASSERT_EQ(std::system(("rm -rf '" + tmp + "'").c_str()), 0);
    }
    // A fresh handle over the key file, as another instance of the group would make it.
    void instance() {
        vrw_release_failover_handle(&vx_failover_handle);
        cdsso_keytab_remove(VRW_FAILOVER_KEY_NAME);
        ASSERT_EQ(vrw_initialize_failover_handle((tmp + "/failover.conf").c_str(),
                                                 &ksw_stanza_config_interface, "failover",
                                                 nullptr, &vx_failover_handle),
                  0u);
    }
    VXCredsCacheEntry* aliceEntry() {
        unsigned long st = 1;
        VXCredsCacheEntry* e = VXCredsCacheEntry::getNewEntry(&st);
        azn_creds_h_t c = AZN_C_INVALID_HANDLE;
        azn_creds_create(&c);
        azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, "alice");
        azn_creds_set_attr_value_string(c, 0, azn_cred_auth_method, "password");
        azn_creds_set_attr_value_string(c, 0, "tagvalue_mail", "alice@example.com");
        e->setCredsNoCopy(c);
        return e;
    }
    vx_config_settings saved;
    vx_derived_settings savedDerived;
    std::string tmp;
    std::string keyFile;
};

TEST_F(FailoverGlue, CookieOfOneInstanceLogsInOnAnotherAndOnlyOnTheConfiguredProtocol) {
    // failover-auth = https: none over HTTP, one over HTTPS.
    vx_derived.auth_failover[0] = 0;
    vx_derived.auth_failover[1] = 1;
    VXCredsCacheEntry* entry = aliceEntry();
    HTTPRequest request;
    {
        Context http(1);
        unsigned long st = 1;
        authn_failover_create(&http.context, &request, entry, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(http.context.ks_id, nullptr);
    }
    Context https(2);
    unsigned long st = 1;
    authn_failover_create(&https.context, &request, entry, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(https.context.ks_id, nullptr);
    std::string cookie = https.context.ks_id;
    EXPECT_NE(cookie.rfind("KS-ID=", 0), 0u);  // the prefix is dropped
    ZUTF8String cached;
    entry->getCachedFailoverCookieId(cached);
    EXPECT_EQ(cookie, cached.c_str());

    // Instance B, same key file: the cookie gives alice's credential and her method.
    instance();
    Context b(2);
    char* method = nullptr;
    int64_t created = -1;
    int64_t lifetime = -1;
    azn_creds_h_t creds = authn_failover_authenticate(&b.context, &request, cookie.c_str(),
                                                      &method, &created, &lifetime, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(creds, AZN_C_INVALID_HANDLE);
    EXPECT_EQ(attr(creds, azn_cred_principal_name), "alice");
    EXPECT_EQ(attr(creds, "tagvalue_mail"), "alice@example.com");
    EXPECT_STREQ(method, "failover-password");
    free(method);
    azn_creds_delete(&creds);

    // The request's cookie is refreshed into a new pending cookie that B accepts too; an empty
    // one is not refreshed.
    Cookie* c = Cookie::make();
    c->name = "KS-ID";
    c->value = cookie.c_str();
    uint8_t replaced = 0;
    request.getCookies().put(c, CookieSet::replaceByName, &replaced);
    Context refresh(2);
    authn_failover_update(&refresh.context, &request, entry, &st);
    EXPECT_EQ(st, 0u);
    ASSERT_NE(refresh.context.ks_id, nullptr);
    const std::string renewed = refresh.context.ks_id;
    EXPECT_NE(renewed.rfind("KS-ID=", 0), 0u);
    entry->getCachedFailoverCookieId(cached);
    EXPECT_EQ(renewed, cached.c_str());
    creds = authn_failover_authenticate(&b.context, &request, refresh.context.ks_id, &method,
                                        &created, &lifetime, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_NE(creds, AZN_C_INVALID_HANDLE);
    free(method);
    azn_creds_delete(&creds);
    HTTPRequest empty;
    Cookie* e = Cookie::make();
    e->name = "KS-ID";
    uint8_t r2 = 0;
    empty.getCookies().put(e, CookieSet::replaceByName, &r2);
    Context none(2);
    authn_failover_update(&none.context, &empty, entry, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(none.context.ks_id, nullptr);

    // A damaged cookie logs nobody in.
    std::string damaged = cookie;
    damaged[damaged.size() - 1] = damaged.back() == '0' ? '1' : '0';
    creds = authn_failover_authenticate(&b.context, &request, damaged.c_str(), &method, &created,
                                        &lifetime, &st);
    EXPECT_NE(st, 0u);
    EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
    delete entry;
}

TEST_F(FailoverGlue, SessionIdInTheCredentialMustNameTheSessionOfTheCookie) {
    vx_derived.auth_failover[0] = vx_derived.auth_failover[1] = 1;
    Context ctx(2);
    VXCacheKey* a = nullptr;
    VXCacheKey* b = nullptr;
    unsigned long st = 1;
    newCookieSessionKey(&ctx.context, &a, &st);
    ASSERT_EQ(st, 0u);
    newCookieSessionKey(&ctx.context, &b, &st);
    ASSERT_EQ(st, 0u);
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    azn_creds_create(&creds);
    azn_creds_h_t bare = AZN_C_INVALID_HANDLE;
    azn_creds_create(&bare);
    authn_failover_save_session_id(&ctx.context, a, &creds, &st);
    ASSERT_EQ(st, 0u);
    ZUTF8String textA;
    ZUTF8String textB;
    a->getCookieFromKey(textA);
    b->getCookieFromKey(textB);
    EXPECT_EQ(attr(creds, kFailoverSessionIdAttr), textA.c_str());

    struct Case {
        const char* cookie;  // the request's session cookie, null for none
        azn_creds_h_t creds;
        unsigned long status;
        bool key;
    } const cases[] = {
        {textA.c_str(), creds, 0, true},
        {textB.c_str(), creds, 0x38cf0967, false},
        {nullptr, creds, 0x38cf0462, false},
        {textA.c_str(), bare, 0x38cf0966, false},
    };
    for (const Case& c : cases) {
        HTTPRequest request;
        if (c.cookie != nullptr) {
            Cookie* k = Cookie::make();
            k->name = vx_cfg.session_ssl_session_cookie_name;
            k->value = c.cookie;
            uint8_t replaced = 0;
            request.getCookies().put(k, CookieSet::replaceByName, &replaced);
        }
        VXCacheKey* key = reinterpret_cast<VXCacheKey*>(1);
        unsigned long s = 1;
        authn_failover_extract_session_id(&ctx.context, c.creds, &request, &key, &s);
        EXPECT_EQ(s, c.status) << (c.cookie ? c.cookie : "-");
        EXPECT_EQ(key != nullptr, c.key);
        if (key != nullptr) {
            EXPECT_TRUE(key->equals(*a));
            delete key;
        }
    }
    azn_creds_delete(&creds);
    azn_creds_delete(&bare);
    delete a;
    delete b;
}

}  // namespace
