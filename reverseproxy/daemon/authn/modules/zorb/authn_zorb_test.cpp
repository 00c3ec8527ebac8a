// The ZORB cookie: a login with another mechanism always gets a new cookie, update-cookie
// decides between a new, a resent and no cookie, a resent cookie goes through the response's
// cookies, a session without a lifetime end gets a cookie that lives its inactivity time-out,
// and the start-up refuses missing settings and a wrong password.
#include "reverseproxy/daemon/authn/modules/zorb/authn_zorb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "reverseproxy/daemon/credscache/credscache_test_util.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

constexpr uint32_t kForms = 0x2;
constexpr uint32_t kZorbLogin = 0x800;

// Each test starts with a real key file in its own temporary directory, a started ZORB mechanism
// and one session entry for alice. The settings are process-wide, so they are saved and put back
// around it.
class ZorbCookie : public credscachetest::PacKeyTest {
  protected:
    void SetUp() override {
        saved = vx_cfg;
        savedDerived = vx_derived;
        char tmpl[] = "/tmp/vx_zorb_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp = tmpl;
        keyfile = tmp + "/zorb.key";
        ASSERT_EQ(zorb_create_key_file(keyfile.c_str(), "key-pw", "example.com"), ZORB_OK);
        vx_derived.auth_zorb[0] = vx_derived.auth_zorb[1] = 1;
        // The settings hold a bare pointer into the member string, so keyfile must not be changed
        // while a test runs.
        vx_cfg.zorb_keyfile = const_cast<char*>(keyfile.c_str());
        vx_cfg.zorb_keyfile_password = const_cast<char*>("key-pw");
        vx_cfg.zorb_keyfile_password_protected = nullptr;
        vx_cfg.zorb_cookie_name = const_cast<char*>("ZORB-TOKEN");
        vx_cfg.zorb_cookie_domain = nullptr;
        vx_cfg.zorb_use_full_dn = 1;
        vx_cfg.zorb_update_cookie = -1;
        vx_cfg.session_resend_vexgard_cookies = 0;
        vx_cfg.session_inactive_timeout = 600;
        VXCredsCacheEntry::resetRegistry();
        // Status variables start at 1 so that a call which forgets to set its status fails the
        // check that follows.
        unsigned long st = 1;
        VXCredsCacheEntry::setup(&st);
        ASSERT_EQ(st, 0u);
        st = 1;
        // Has to follow the settings above, which it reads, including the key file made a few
        // lines earlier.
        authn_zorb_init(&st);
        ASSERT_EQ(st, 0u);
        // A zeroed context has no connector, so secure_request answers false and the cookies of
        // these tests carry no secure attribute.
        std::memset(&context, 0, sizeof(context));
        st = 1;
        entry = VXCredsCacheEntry::getNewEntry(&st);
        ASSERT_NE(entry, nullptr);
        azn_creds_h_t c = AZN_C_INVALID_HANDLE;
        azn_creds_create(&c);
        azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, "alice");
        // With zorb_use_full_dn set to 1 this is the text that ends up in the token, not the
        // principal name "alice".
        azn_creds_set_attr_value_string(c, 0, azn_cred_registry_id, "cn=alice,o=example");
        entry->setCredsNoCopy(c);
    }
    void TearDown() override {
        // The entry goes before the registry is reset, and the settings are restored last, after
        // authn_zorb_shutdown has dropped the key set.
        delete entry;
        VXCredsCacheEntry::resetRegistry();
        authn_zorb_shutdown();
        halloc_free_all(&context);
        vx_cfg = saved;
        vx_derived = savedDerived;
        ASSERT_EQ(std::system(("rm -rf '" + tmp + "'").c_str()), 0);
    }
    // One request: the browser sends `sent` as its ZORB cookie (none when null); the cookie
    // the response carries, "" when none.
    std::string request(uint32_t typeUsed, const char* sent, unsigned long* status) {
        HTTPRequest req;
        HTTPResponse rsp;
        if (sent != nullptr) {
            Cookie* c = Cookie::make();
            c->name = "ZORB-TOKEN";
            c->value = sent;
            uint8_t replaced = 0;
            req.getCookies().put(c, CookieSet::replaceByName, &replaced);
        }
        authn_zorb_create(&context, entry, typeUsed, &req, &rsp, status);
        // The cookie must travel in the response's cookie set; a set-cookie header written
        // directly would show up here.
        EXPECT_EQ(rsp.getHeaders().get("set-cookie"), nullptr);
        Cookie* c = rsp.getCookies().getByName("ZORB-TOKEN");
        return c != nullptr ? std::string(c->value.c_str()) : std::string();
    }
    // The user and the expiry of a token.
    std::string open(const std::string& token, int64_t* expiry) {
        // Reads the key file afresh rather than using vx_zorb_keys, so a token passes only if it
        // can be decoded with the keys stored on disk.
        zorb_keys_t* keys = nullptr;
        EXPECT_EQ(zorb_read_key_file(keyfile.c_str(), "key-pw", &keys), ZORB_OK);
        char* user = nullptr;
        EXPECT_EQ(zorb_token_decode2(keys, token.c_str(), token.size(), &user, nullptr, expiry),
                  ZORB_OK);
        std::string u = user != nullptr ? user : "";
        zorb_free(user);
        zorb_delete_keys(keys);
        return u;
    }
    vx_config_settings saved;
    vx_derived_settings savedDerived;
    std::string tmp;
    std::string keyfile;
    h_s_t context;
    VXCredsCacheEntry* entry = nullptr;
};

TEST_F(ZorbCookie, ALoginGetsACookieThatLivesAtLeastTheInactivityTimeOut) {
    // The entry has no lifetime end: the time to live is the inactivity time-out, never
    // negative.
    ASSERT_LE(entry->getLifetimeTimeout(), 0);
    // The forms login differs from the ZORB type, so the second round gets a new cookie although
    // the browser already sent one.
    for (const char* sent : {static_cast<const char*>(nullptr), "an-old-token"}) {
        unsigned long st = 1;
        // Taken before the request, while the upper bound is read after it, so a clock that ticks
        // in between does not break the test.
        const int64_t before = std::time(nullptr);
        std::string token = request(kForms, sent, &st);
        EXPECT_EQ(st, 0u);
        ASSERT_FALSE(token.empty());
        int64_t expiry = 0;
        EXPECT_EQ(open(token, &expiry), "cn=alice,o=example");
        EXPECT_GE(expiry, before + 600);
        EXPECT_LE(expiry, std::time(nullptr) + 600);
    }
    EXPECT_EQ(zorb_seconds_to_live(0, 600, -1, 1000), 600u);
    EXPECT_EQ(zorb_seconds_to_live(1300, 600, -1, 1000), 300u);
    EXPECT_EQ(zorb_seconds_to_live(900, 600, -1, 1000), 1u);  // lifetime already over
    // With update 300 the lifetime end of 1300 plays no part; the inactivity time-out of 0 is
    // raised to the minimum of 1.
    EXPECT_EQ(zorb_seconds_to_live(1300, 0, 300, 1000), 1u);
}

TEST_F(ZorbCookie, UpdateCookieDecidesBetweenNewResentAndNone) {
    // One row per path through zorb_cookie_needed. The last row has resend off and still wants
    // "cached", because update 0 resends without looking at that setting.
    struct Case {
        int32_t update;
        int resend;
        int64_t age;      // seconds since the entry's cookie was made
        uint32_t type;    // how this request was authenticated
        const char* want;  // "new", "cached" or "none"
    } const cases[] = {
        {-1, 0, 10, kZorbLogin, "none"},
        {-1, 0, 10, 0, "none"},
        {-1, 1, 10, 0, "cached"},
        {300, 0, 301, 0, "new"},
        {300, 0, 10, 0, "none"},
        {300, 1, 10, 0, "cached"},
        {300, 0, 10, kForms, "new"},  // a new login always gets a new cookie
        {0, 0, 1, 0, "new"},
        {0, 0, -5, 0, "cached"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        vx_cfg.zorb_update_cookie = c.update;
        vx_cfg.session_resend_vexgard_cookies = c.resend;
        const int64_t now = std::time(nullptr);
        // An age of 301 with update 300 puts the renewal one second in the past, hence "new". The
        // age of -5 sets the stamp five seconds ahead, so a tick of the clock cannot turn the last
        // row into a new cookie.
        entry->setZorbTimestamp(now - c.age);
        // Stored in the same form as zorb_create_cookie caches it, attributes included; after
        // parsing, the value alone is compared with "cached-token".
        entry->setCachedZorbCookieId("ZORB-TOKEN=cached-token; Path=/; HttpOnly");
        unsigned long st = 1;
        // A cookie is sent in all rows, since without one the answer would be "new" whatever the
        // settings are.
        std::string got = request(c.type, "browser-token", &st);
        EXPECT_EQ(st, 0u);
        if (std::strcmp(c.want, "none") == 0) {
            EXPECT_EQ(got, "");
        } else if (std::strcmp(c.want, "cached") == 0) {
            EXPECT_EQ(got, "cached-token");
        } else {
            ASSERT_NE(got, "");
            EXPECT_NE(got, "cached-token");
            int64_t expiry = 0;
            EXPECT_EQ(open(got, &expiry), "cn=alice,o=example");
            // Creation writes the time stamp only when update-cookie is not negative.
            if (c.update >= 0) {
                EXPECT_GE(entry->getZorbTimestamp(), now);
            }
        }
    }
}

TEST_F(ZorbCookie, StartUpRefusesMissingSettingsAndAWrongPassword) {
    // A keyfile of "k" stands for the fixture's real key file, whose path is not known when the
    // table is built. The first three rows are refused before the key file is opened, the last two
    // by the attempt to read it.
    struct Case {
        const char* keyfile;
        const char* password;
        const char* cookie;
        unsigned long want;
    } const cases[] = {
        {nullptr, "key-pw", "ZORB-TOKEN", 0x38cf0157},
        {"k", nullptr, "ZORB-TOKEN", 0x38cf0157},
        {"k", "key-pw", nullptr, 0x38cf0157},
        {"k", "wrong", "ZORB-TOKEN", 0x38cf07d1},
        {"/nonexistent/zorb.key", "key-pw", "ZORB-TOKEN", 0x38cf07ce},
    };
    for (const Case& c : cases) {
        vx_cfg.zorb_keyfile = const_cast<char*>(
            c.keyfile == nullptr ? nullptr
            : std::strcmp(c.keyfile, "k") == 0 ? keyfile.c_str()
                                                : c.keyfile);
        vx_cfg.zorb_keyfile_password = const_cast<char*>(c.password);
        vx_cfg.zorb_cookie_name = const_cast<char*>(c.cookie);
        unsigned long st = 0;
        authn_zorb_init(&st);
        EXPECT_EQ(st, c.want) << (c.keyfile ? c.keyfile : "-");
    }
    // Off for both protocols: nothing is read.
    vx_derived.auth_zorb[0] = vx_derived.auth_zorb[1] = 0;
    // The settings still name the nonexistent key file of the last row, so a status of 0 shows
    // that the switch is looked at before the file.
    unsigned long st = 1;
    authn_zorb_init(&st);
    EXPECT_EQ(st, 0u);
}

}  // namespace
