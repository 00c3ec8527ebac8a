// The session entry: which items travel, the credential's round trip through them, the
// concurrent-session policy read from the credential, the session index, and what deleting
// an entry does for an ended session and for a discarded copy.
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "platform/ksira/registry.h"
#include "reverseproxy/daemon/authn/framework/authn_helpers.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/credscache/credscache_test_util.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

constexpr const char kKeyClass[] = "test.primary-list-class";
constexpr const char kKeyInstance[] = "test.primary-list-instance";

std::string attr(azn_creds_h_t c, const char* name) {
    azn_string_t v = nullptr;
    if (azn_creds_get_attr_value_string(c, 0, name, &v) != 0 || v == nullptr) {
        return "(none)";
    }
    std::string s = v;
    azn_release_string(&v);
    return s;
}

azn_creds_h_t makeCreds(const char* principal,
                        std::initializer_list<std::pair<const char*, const char*>> attrs = {}) {
    azn_creds_h_t c = AZN_C_INVALID_HANDLE;
    azn_creds_create(&c);
    azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, principal);
    for (const auto& [name, value] : attrs) {
        azn_creds_set_attr_value_string(c, 0, name, value);
    }
    return c;
}

// data class -> value of a serialised entry.
std::map<std::string, std::string> items(VXCacheEntry* entry) {
    VXSerializedCacheEntry out;
    unsigned long st = 1;
    entry->serializeAll(out, &st);
    EXPECT_EQ(st, 0u);
    std::map<std::string, std::string> m;
    const vr_dsess_data_t* data = out.getAllData();
    for (int32_t i = 0; i < data->count; ++i) {
        m[data->items[i].dataClass] =
            data->items[i].value != nullptr ? data->items[i].value : "(null)";
    }
    return m;
}

int g_signOffs = 0;
void countSignOff(const VXCredsCacheEntry*) { ++g_signOffs; }

class CredsCacheEntry : public credscachetest::PacKeyTest {
  protected:
    void SetUp() override {
        saved_ = vx_cfg;
        vx_cfg.session_replicate_transient_session_state = 1;
        vx_cfg.session_enforce_max_sessions_policy = 1;
        vx_cfg.session_inactive_timeout = 600;
        VXCredsCacheEntry::resetRegistry();
        VXCredsCacheEntry::setOwnerKeyNames(kKeyClass, kKeyInstance);
        unsigned long st = 1;
        VXCredsCacheEntry::setup(&st);
        ASSERT_EQ(st, 0u);
    }
    void TearDown() override {
        VXCredsCacheEntry::setSignOffCall(nullptr);
        VXCredsCacheEntry::resetRegistry();
        VXCredsCacheEntry::setOwnerKeyNames(nullptr, nullptr);
        vx_cfg = saved_;
    }
    VXCredsCacheEntry* newEntry() {
        unsigned long st = 1;
        VXCredsCacheEntry* e = VXCredsCacheEntry::getNewEntry(&st);
        EXPECT_EQ(st, 0u);
        return e;
    }
    vx_config_settings saved_;
};

TEST_F(CredsCacheEntry, NewEntryLeavesTheOwnerItemsOutUntilTheOwnerIsKnown) {
    VXCredsCacheEntry* e = newEntry();
    EXPECT_EQ(e->getLastAccessTime(), e->getCreateTime());
    auto before = items(e);
    for (const char* skipped : {"com.kelvani.vr.qz.user-name", kKeyClass, kKeyInstance}) {
        EXPECT_EQ(before.count(skipped), 0u) << skipped;
    }
    EXPECT_EQ(before["com.kelvani.vr.qz.version"], "0x1");
    EXPECT_EQ(before["com.kelvani.vr.ksv.class"], "com.kelvani.vr.qz");

    // Without a credential the owner stays unknown and the items stay out.
    ZUTF8String owner;
    e->getSessOwner(owner);
    EXPECT_STREQ(owner.c_str(), "");
    EXPECT_EQ(items(e).count("com.kelvani.vr.qz.user-name"), 0u);

    e->setCredsNoCopy(makeCreds("Alice"));
    e->getSessOwner(owner);
    EXPECT_STREQ(owner.c_str(), "alice");
    auto after = items(e);
    EXPECT_EQ(after["com.kelvani.vr.qz.user-name"], "alice");
    EXPECT_EQ(after[kKeyClass], "com.kelvani.vr.qz.user-name");
    EXPECT_EQ(after[kKeyInstance], "ksv");
    delete e;
}

TEST_F(CredsCacheEntry, WithoutPublishedNamesTheKeyItemsNeverTravel) {
    VXCredsCacheEntry::resetRegistry();
    VXCredsCacheEntry::setOwnerKeyNames(nullptr, nullptr);
    unsigned long st = 1;
    VXCredsCacheEntry::setup(&st);
    ASSERT_EQ(st, 0u);
    VXCredsCacheEntry* e = newEntry();
    e->setCredsNoCopy(makeCreds("bob"));
    ZUTF8String owner;
    e->getSessOwner(owner);
    auto m = items(e);
    EXPECT_EQ(m["com.kelvani.vr.qz.user-name"], "bob");
    EXPECT_EQ(m.count(""), 0u);
    delete e;
}

TEST_F(CredsCacheEntry, ItemsCarryTheSessionToAnotherEntry) {
    VXCredsCacheEntry* a = newEntry();
    a->setCredsNoCopy(makeCreds("carol", {{"AUTHENTICATION_LEVEL", "2"}}));
    a->setAuthTypeUsed(2);
    a->setOrigUrl("/app/start?x=1");
    a->setLastStatus(0x132120cc);
    a->setLifetimeTimeout(1700000000, true);
    auto* request = new HTTPRequest();
    request->setMethod("POST");
    ASSERT_EQ(request->getUrl().set("/app/form"), 0u);
    request->getHeaders().append("authorization", "Basic Y2Fyb2w6c2VjcmV0", 0);
    request->getHeaders().append("x-kept", "yes", 0);
    a->setReqCacheRequestNoCopy(request);
    a->setReqCacheBodyNoCopy(new BufferInStream("a=1&b=2", 7, false));

    VXSerializedCacheEntry out;
    unsigned long st = 1;
    a->serializeAll(out, &st);
    ASSERT_EQ(st, 0u);
    VXCredsCacheEntry* b = newEntry();
    b->deserialize(out.getAllData(), &st);
    ASSERT_EQ(st, 0u);

    ASSERT_EQ(b->hasCreds(), 1u);
    EXPECT_EQ(attr(b->getCredsNoCopy(), azn_cred_principal_name), "carol");
    EXPECT_EQ(attr(b->getCredsNoCopy(), "AUTHENTICATION_LEVEL"), "2");
    ZUTF8String index;
    a->getSessIndex(index);
    EXPECT_FALSE(index.isEmpty());
    EXPECT_EQ(attr(b->getCredsNoCopy(), "tagvalue_session_index"), index.c_str());
    EXPECT_EQ(b->getAuthTypeUsed(), 2u);
    ZUTF8String url;
    b->getOrigUrl(url);
    EXPECT_STREQ(url.c_str(), "/app/start?x=1");
    EXPECT_EQ(b->canUseCred(), 0u);
    bool own = false;
    EXPECT_EQ(b->getLifetimeTimeout(&own), 1700000000);
    EXPECT_TRUE(own);
    ASSERT_EQ(b->hasReqCacheRequest(), 1u);
    EXPECT_STREQ(b->getReqCacheRequest()->getMethod().c_str(), "POST");
    EXPECT_STREQ(b->getReqCacheRequest()->getHeaders().get("x-kept"), "yes");
    EXPECT_EQ(b->getReqCacheRequest()->getHeaders().get("authorization"), nullptr);
    EXPECT_EQ(b->getReqCacheBodyLen(), 7u);
    delete a;
    delete b;
}

TEST_F(CredsCacheEntry, MaxSessionPolicyFromTheCredential) {
    struct Case {
        const char* value;  // null: no attribute
        int32_t policy;
    };
    const Case cases[] = {
        {"3", 3},           {azn_policy_displace, -1}, {azn_policy_unlimited, 0},
        {azn_policy_unset, 0}, {"0", 0},               {"5x", 0},
        {"-2", 0},          {"", 0},                   {" 4", 0},
        {"99999999999", 0}, {nullptr, 0},
    };
    for (const Case& c : cases) {
        VXCredsCacheEntry* e = newEntry();
        EXPECT_EQ(e->getMaxSessionPolicy(), 0) << "no credential";
        azn_creds_h_t creds = c.value != nullptr
                                  ? makeCreds("dave", {{"tagvalue_max_concurrent_web_sessions",
                                                        c.value}})
                                  : makeCreds("dave");
        e->setCredsNoCopy(creds);
        EXPECT_EQ(e->getMaxSessionPolicy(), c.policy) << (c.value ? c.value : "(none)");
        // Read once: a later credential does not change it.
        e->setCredsNoCopy(makeCreds("dave", {{"tagvalue_max_concurrent_web_sessions", "7"}}));
        EXPECT_EQ(e->getMaxSessionPolicy(), c.policy);
        delete e;
    }
    vx_cfg.session_enforce_max_sessions_policy = 0;
    VXCredsCacheEntry* e = newEntry();
    e->setCredsNoCopy(makeCreds("dave", {{"tagvalue_max_concurrent_web_sessions", "3"}}));
    EXPECT_EQ(e->getMaxSessionPolicy(), 0);
    e->setMaxSessionPolicy(5);
    EXPECT_EQ(e->getMaxSessionPolicy(), 5);
    delete e;
}

TEST_F(CredsCacheEntry, SessionIndexIsKeptAcrossCredentials) {
    for (int secretTokens : {0, 1}) {
        vx_cfg.acnt_mgt_enable_secret_token_validation = secretTokens;
        VXCredsCacheEntry* e = newEntry();
        e->setCredsNoCopy(makeCreds("erin"));
        ZUTF8String index;
        e->getSessIndex(index);
        ASSERT_FALSE(index.isEmpty());
        EXPECT_EQ(attr(e->getCredsNoCopy(), "tagvalue_session_index"), index.c_str());
        e->setCredsNoCopy(makeCreds("erin"));
        EXPECT_EQ(attr(e->getCredsNoCopy(), "tagvalue_session_index"), index.c_str());
        // A credential that brings its own index sets the entry's.
        e->setCredsNoCopy(makeCreds("erin", {{"tagvalue_session_index", "given"}}));
        e->getSessIndex(index);
        EXPECT_STREQ(index.c_str(), "given");
        delete e;
    }
}

TEST_F(CredsCacheEntry, AttributesAndSharedObjectsAcrossReauthentication) {
    VXCredsCacheEntry* e = newEntry();
    e->setSessionAttribute("color", "red", false);
    e->setSessionAttribute("color", "blue", false);
    EXPECT_STREQ(e->getSessionAttribute("color"), "blue");
    e->setCredsNoCopy(makeCreds("frank"));
    EXPECT_EQ(attr(e->getCredsNoCopy(), "color"), "blue");

    VXCookieJar* jar = e->getCookieJar();
    VXJunctionSessionInfoRef info{};
    e->setJunctionSessInfo(info);
    VXJunctionSessionInfo* before = info.get();
    vx_cfg.server_clear_cached_sso_tokens_on_reauth = 0;
    vx_cfg.server_clear_cookie_jar_on_reauth = 0;
    e->setCredsNoCopy(makeCreds("frank"));
    EXPECT_EQ(e->getCookieJar(), jar);
    VXJunctionSessionInfoRef same{};
    e->setJunctionSessInfo(same);
    EXPECT_EQ(same.get(), before);
    vx_cfg.server_clear_cached_sso_tokens_on_reauth = 1;
    vx_cfg.server_clear_cookie_jar_on_reauth = 1;
    e->setCredsNoCopy(makeCreds("frank"));
    VXJunctionSessionInfoRef fresh{};
    e->setJunctionSessInfo(fresh);
    EXPECT_NE(fresh.get(), before);
    delete e;
    // The holders outlive the entry.
    EXPECT_NE(info.get(), nullptr);
    info.reset();
    same.reset();
    fresh.reset();
}

TEST_F(CredsCacheEntry, OnlyAnEndedSessionSignsOff) {
    static const char* uris[] = {"/a/logout", "/b/logout", nullptr};
    VXCredsCacheEntry::setSignOffCall(countSignOff);
    struct Case {
        const char* name;
        char** uris;
        bool copy;
        int signOffs;
    };
    const Case cases[] = {
        {"ended", const_cast<char**>(uris), false, 1},
        {"discarded copy", const_cast<char**>(uris), true, 0},
        {"no sign-off URIs", nullptr, false, 0},
    };
    for (const Case& c : cases) {
        vx_cfg.acnt_mgt_single_signoff_uri = c.uris;
        g_signOffs = 0;
        VXCredsCacheEntry* e = newEntry();
        e->setCredsNoCopy(makeCreds("gina"));
        if (c.copy) {
            VXCredsCacheEntry::deleteCopy(e);
        } else {
            delete e;
        }
        EXPECT_EQ(g_signOffs, c.signOffs) << c.name;
    }
}

}  // namespace

namespace {

// The two group tests are asked of the credential once and forgotten with it. The privileged
// groups are the registry's: here a registry file that knows both.
TEST_F(CredsCacheEntry, GroupTestsFollowTheCredential) {
    char tmpl[] = "/tmp/creds_groups_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string registry = std::string(tmpl) + "/registry.conf";
    std::ofstream(registry) << "[group:quorvd-servers]\ndn = cn=quorvd-servers,o=example\n"
                            << "[group:su-admins]\ndn = cn=su-admins,o=example\n";
    setenv("KS_KSIRA_REGISTRY_FILE", registry.c_str(), 1);
    ksreg::reset_registry();
    auth_checkperms_init();
    VXCredsCacheEntry* e = newEntry();
    EXPECT_EQ(e->getCanDelegate(), 0u);
    EXPECT_EQ(e->getIsSuAdmin(), 0u);
    e->setCredsNoCopy(makeCreds("alice", {{azn_cred_groups, "Quorvd-Servers"}}));
    EXPECT_EQ(e->getCanDelegate(), 1u);
    EXPECT_EQ(e->getIsSuAdmin(), 0u);
    e->setCredsNoCopy(makeCreds("alice", {{azn_cred_groups, "su-admins"}}));
    EXPECT_EQ(e->getCanDelegate(), 0u);
    EXPECT_EQ(e->getIsSuAdmin(), 1u);
    e->setCredsNoCopy(makeCreds("bob", {{azn_cred_groups, "su-admins-2"}}));
    EXPECT_EQ(e->getIsSuAdmin(), 0u);
    VXCredsCacheEntry::deleteCopy(e);
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    ksreg::reset_registry();
    auth_checkperms_init();
    std::remove(registry.c_str());
    rmdir(tmpl);
}

}  // namespace
