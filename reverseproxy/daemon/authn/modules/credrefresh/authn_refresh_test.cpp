// Credential refresh: a bad rule stops the start; refreshing a user without sessions and with
// owner tracking off; after a registry group change, every session of the user shows the new
// group.
#include "reverseproxy/daemon/authn/modules/credrefresh/authn_refresh.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/framework/authn_request_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_session_lookup.h"
#include "webruntime/azn/azn_trace.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/session/vx_local_cache_key.h"

namespace {

class Refresh : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = vx_cfg;
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        vx_cfg.session_temp_session_max_lifetime = 0;
        vx_cfg.session_user_session_ids = 1;
    }
    void TearDown() override {
        authn_refresh_cleanup();
        authn_cache_shutdown();
        VXCredsCacheEntry::resetRegistry();
        vx_cfg = saved_;
    }
    vx_config_settings saved_;
};

TEST_F(Refresh, ABadRuleStopsTheStart) {
    char name[] = "tagvalue_*", bad[] = "keep";
    config_stanza_entry entries[] = {{name, bad, 10, 4}};
    vx_cfg.credential_refresh_attributes.entries = entries;
    vx_cfg.credential_refresh_attributes.count = 1;
    vx_cfg.credential_refresh_attributes.end = entries + 1;
    EXPECT_EXIT(
        {
            unsigned long st = 0;
            authn_refresh_init(&st);
        },
        ::testing::ExitedWithCode(1), "NTXWA2037E");
}

TEST_F(Refresh, NoUserNoSessionsNoTracking) {
    unsigned long st = 1;
    authn_refresh_init(&st);
    ASSERT_EQ(st, 0u);
    authn_refresh_user_sessions(nullptr, &st);
    EXPECT_EQ(st, AUTHN_REFRESH_INTERNAL);
    ASSERT_EQ(authn_cache_init(), 0u);
    authn_refresh_user_sessions("alice", &st);
    EXPECT_EQ(st, AUTHN_REFRESH_NOT_LOGGED_IN);
    authn_cache_shutdown();
    vx_cfg.session_user_session_ids = 0;
    vx_cfg.session_enforce_local_max_sessions_policy = 0;
    ASSERT_EQ(authn_cache_init(), 0u);
    authn_refresh_user_sessions("alice", &st);
    EXPECT_EQ(st, AUTHN_REFRESH_NO_IDS);
}

// Two sessions of alice, then her groups change in the registry: a refresh puts the new
// groups into both, and another user's session keeps its own.
TEST_F(Refresh, AGroupChangeReachesEverySessionOfTheUser) {
    char tmpl[] = "/tmp/authn_refresh_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string registry = dir + "/registry.conf";
    auto write_registry = [&](const char* aliceGroup) {
        std::ofstream(registry) << "[user:alice]\ndn = cn=alice,o=example\ngroup = " << aliceGroup
                                << "\n[user:bob]\ndn = cn=bob,o=example\ngroup = staff\n"
                                << "[group:staff]\ndn = cn=staff,o=example\n"
                                << "[group:auditors]\ndn = cn=auditors,o=example\n";
        ksreg::reset_registry();
    };
    std::ofstream(dir + "/pac.keys") << "[pac-keys]\nk1 = " << std::string(64, 'a') << "\n";
    setenv("KS_KSIRA_REGISTRY_FILE", registry.c_str(), 1);
    setenv("KS_KSAUTHZN_PAC_KEY_FILE", (dir + "/pac.keys").c_str(), 1);
    write_registry("staff");
    unsigned long st = 1;
    authn_refresh_init(&st);
    ASSERT_EQ(st, 0u);
    ASSERT_EQ(authn_cache_init(), 0u);

    auto creds_of = [](const char* user) {
        azn_authdefault2_t rec{};
        rec.user = user;
        rec.auth_method = "password";
        azn_buffer_desc info{sizeof rec, &rec};
        azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
        EXPECT_EQ(vrw_azn_id_get_creds2(nullptr, nullptr, &info, &creds), 0u) << user;
        return creds;
    };
    auto groups = [](azn_creds_h_t creds) {
        azn_string_t v = nullptr;
        std::string out = azn_creds_get_attr_value_string(creds, 0, azn_cred_groups, &v) == 0 &&
                                  v != nullptr
                              ? v
                              : "(none)";
        azn_release_string(&v);
        return out;
    };
    std::vector<VXCacheKey*> keys;
    for (const char* user : {"alice", "alice", "bob"}) {
        VXCacheKey* key = authn_cache_new_key(nullptr, &st);
        ASSERT_NE(key, nullptr);
        key->initKey(VX_KEY_TCP_COOKIE, nullptr, 0, &st);
        ASSERT_EQ(st, 0u);
        key->setSessionCacheId(0);
        VXCredsCacheEntry* entry = cache_entry_create_and_add(*key, 0, nullptr, &st);
        ASSERT_NE(entry, nullptr);
        entry->setCredsNoCopy(creds_of(user));
        authn_cache_maintain_session_policy(&entry, &st);
        ASSERT_EQ(st, 0u);
        authn_cache_unlock_entry(entry, nullptr, &st);
        keys.push_back(key);
    }

    write_registry("auditors");
    authn_refresh_user_sessions("alice", &st);
    EXPECT_EQ(st, 0u);
    const char* want[] = {"auditors", "auditors", "staff"};
    for (size_t i = 0; i < keys.size(); ++i) {
        VXCredsCacheEntry* entry = authn_cache_find_entry(*keys[i], VXCache::NoExtend, &st);
        ASSERT_NE(entry, nullptr) << i;
        EXPECT_EQ(groups(entry->getCredsNoCopy()), want[i]) << i;
        authn_cache_unlock_entry(entry, nullptr, &st);
        authn_cache_free_key(&keys[i]);
    }
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    unsetenv("KS_KSAUTHZN_PAC_KEY_FILE");
    ksreg::reset_registry();
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
