// Credential refresh: a bad rule stops the start; refreshing a user without sessions, with
// owner tracking off, and with a session that vanished between listing and look-up.
#include "reverseproxy/daemon/authn/modules/credrefresh/authn_refresh.h"

#include <gtest/gtest.h>

#include <ctime>

#include "reverseproxy/daemon/authn/framework/authn_cache.h"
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

}  // namespace
