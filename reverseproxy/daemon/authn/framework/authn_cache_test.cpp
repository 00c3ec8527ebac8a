// The cache facade over the real local cache (unknown keys, a stored session found again), over
// the remote cache on the session management server, and over a cache that fails with a
// chosen status (which failures pass through), and the shared cookies' instance key.
#include "reverseproxy/daemon/authn/framework/authn_cache.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_dsess_test_env.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/session/vx_local_cache_key.h"
#include "webruntime/webcore/vrw_icc.h"

namespace {

// Every operation fails with the chosen status.
class FailingCache : public VXCache {
  public:
    explicit FailingCache(unsigned long st) : m_st(st) {}
    // Takes ownership even though the add fails: the entry is deleted here, so a caller that
    // touched or deleted it after the failed status would be using freed memory.
    void addEntry(VXCacheKey&, VXCacheEntry* e, int64_t, unsigned long* s) override {
        delete e;
        *s = m_st;
    }
    // Clears the output as well as setting the status, so the caller's pointer holds no leftover
    // value after the failure.
    void findEntry(VXCacheKey&, ExtendTimer, VXCacheEntry** e, unsigned long* s) override {
        *e = nullptr;
        *s = m_st;
    }
    // Leaves the caller's pointer alone, so the entry passed in can still be used after the
    // failure.
    void maintainSessionPolicy(VXCacheEntry**, unsigned long* s) override { *s = m_st; }
    // Unlike addEntry, this does not free the entry. The failure test relies on that when it reads
    // the destroy reason afterwards and then deletes the entry itself.
    void removeEntry(VXCacheEntry*, unsigned long* s) override { *s = m_st; }
    void removeEntriesByKey(ZArrayList&, unsigned long* s) override { *s = m_st; }
    void pushEntry(VXCacheEntry*, VXCacheEntry*, unsigned long* s) override { *s = m_st; }
    void popEntry(VXCacheEntry*, VXCacheEntry** r, unsigned long* s) override {
        *r = nullptr;
        *s = m_st;
    }
    void renameEntry(VXCacheEntry*, VXCacheKey&, unsigned long* s) override { *s = m_st; }
    void reactivateEntry(VXCacheEntry*, unsigned long* s) override { *s = m_st; }
    void setEntryInactivityTimeout(VXCacheEntry*, unsigned long* s) override { *s = m_st; }
    void unlockEntry(VXCacheEntry*, VXCacheKey**, unsigned long* s) override { *s = m_st; }
    void getSessionList(const char*, ZArrayList&, unsigned long* s) override { *s = m_st; }
    void flushLocalCache(unsigned long* s) override { *s = m_st; }
    VXCacheKey* getNewKey(const char*, unsigned long* s) override {
        *s = m_st;
        return nullptr;
    }
    void registerAuthFailure(const char*, const char*, const char*, unsigned long* s) override {
        *s = m_st;
    }

  private:
    unsigned long m_st;
};

// Gives each test a local cache configuration with no temporary sessions and no shared cookies. No
// cache is built here: a test adjusts vx_cfg first and then builds or installs one, because the
// settings are read when the caches are made.
class AuthnCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // vx_cfg is global to the process, so it is saved before the first change and put back in
        // TearDown; otherwise one test's settings would leak into the next.
        saved_ = vx_cfg;
        vx_cfg.session_timeout = 3600;
        vx_cfg.session_inactive_timeout = 600;
        vx_cfg.session_max_entries = 100;
        vx_cfg.session_dsess_enabled = 0;
        vx_cfg.session_temp_session_max_lifetime = 0;
        vx_cfg.session_shared_domain_cookie = 0;
    }
    void TearDown() override {
        // The cache goes first, while the entry registry and the test's settings are still in
        // place; the settings are restored last.
        authn_cache_shutdown();
        VXCredsCacheEntry::resetRegistry();
        vx_cfg = saved_;
    }
    vx_config_settings saved_;
};

TEST_F(AuthnCache, UnknownKeyIsNoSessionAndAStoredOneIsFound) {
    ASSERT_EQ(authn_cache_init(), 0u);
    EXPECT_EQ(authn_cache_is_remote(), 0u);
    EXPECT_EQ(authn_cache_temp_session_enabled(), 0u);
    // Starts non-zero, so that the check for 0 below proves the call wrote a status.
    unsigned long st = 1;
    VXCacheKey* key = authn_cache_new_key(nullptr, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(key, nullptr);
    // A new session's key: the unauthenticated partition, a random value.
    key->setSessionCacheId(0);
    // The cast is unchecked and holds only because the cache is local, as the
    // authn_cache_is_remote check above established.
    static_cast<VXLocalCacheKey*>(key)->makeRandomKey(&st);
    ASSERT_EQ(st, 0u);
    // An unknown key gives null with status 0, so callers must test the pointer and not the status
    // alone to learn whether there is a session.
    EXPECT_EQ(authn_cache_find_entry(*key, VXCache::NoExtend, &st), nullptr);
    EXPECT_EQ(st, 0u);

    int64_t lifetime = 0;
    // Five seconds in the past, so that the getCreateTime check can tell the time passed in from
    // one taken off the clock during creation.
    const int64_t created = time(nullptr) - 5;
    VXCredsCacheEntry* e = cache_entry_create_and_add(*key, created, &lifetime, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->getCreateTime(), created);
    // Creation hands the entry back held; the hold is ended before the same key is looked up
    // again.
    authn_cache_unlock_entry(e, nullptr, &st);
    EXPECT_EQ(st, 0u);
    VXCredsCacheEntry* found = authn_cache_find_entry(*key, VXCache::NoExtend, &st);
    EXPECT_EQ(st, 0u);
    // The same address is expected: the local cache hands out the stored object itself, not a
    // copy.
    ASSERT_EQ(found, e);
    // found and e are one object, so after the removal neither pointer is used again; only the key
    // is.
    authn_cache_remove_entry(found, CREDS_CACHE_DESTROY_LOGGED_OUT, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(authn_cache_find_entry(*key, VXCache::NoExtend, &st), nullptr);
    EXPECT_EQ(st, 0u);
    // The key stayed the caller's through the add, the finds and the removal, so the test deletes
    // it.
    delete key;
}

TEST_F(AuthnCache, FailuresBecomeTryLaterExceptThoseCallersActOn) {
    unsigned long setup = 1;
    // This test does not call authn_cache_init, so the entry class is set up by hand before the
    // loop makes entries.
    VXCredsCacheEntry::setup(&setup);
    ASSERT_EQ(setup, 0u);
    // One key serves every round, since FailingCache does not look at the keys it is given.
    VXLocalCacheKey key("");
    // cache is the status FailingCache reports; find, newKey, policy and unlock are what the
    // facade must turn it into for that operation. For example, with 0x38b9a41f the find must give
    // T, while the session policy must give 0x38b9a41f itself.
    struct Case {
        unsigned long cache;
        unsigned long find, newKey, policy, unlock, revertSet;
    };
    const unsigned long T = AUTHN_CACHE_TRY_LATER;
    const Case cases[] = {
        // not found: no session for find, a failure elsewhere
        {0x38b9a41c, 0, T, T, T, T},
        // at the session limit: passed by the session policy only
        {0x38b9a41f, T, T, 0x38b9a41f, T, T},
        // unknown replica set: passed by the new key only
        {0x38b9a429, T, 0x38b9a429, T, T, T},
        {0x38b9a41b, T, T, T, T, T},
        {0x38cf0096, T, T, T, T, T},
    };
    for (const Case& c : cases) {
        // Ownership passes to the facade, so the test does not delete the cache; each round puts a
        // new one in place of the last.
        authn_cache_install(new FailingCache(c.cache), 0);
        unsigned long st = 0;
        EXPECT_EQ(authn_cache_find_entry(key, VXCache::ExtendBoth, &st), nullptr);
        EXPECT_EQ(st, c.find) << std::hex << c.cache;
        EXPECT_EQ(authn_cache_new_key("rs", &st), nullptr);
        EXPECT_EQ(st, c.newKey) << std::hex << c.cache;
        unsigned long add = 0;
        // A separate status is used for the add, whose result is T in every row, even for the
        // codes that other operations pass through. The entry made inside is already deleted by
        // FailingCache::addEntry, so null is the only valid return.
        VXCredsCacheEntry* e = cache_entry_create_and_add(key, 0, nullptr, &add);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(add, T) << std::hex << c.cache;
        unsigned long made = 0;
        // Made directly and not through the cache, because the failing cache cannot supply an
        // entry for the calls that need one.
        VXCredsCacheEntry* held = VXCredsCacheEntry::getNewEntry(&made);
        authn_cache_maintain_session_policy(&held, &st);
        EXPECT_EQ(st, c.policy) << std::hex << c.cache;
        // held is used again after this failed unlock, which is sound only because FailingCache
        // leaves the entry alone. With a distributed session, a failed first write would have
        // deleted it.
        authn_cache_unlock_entry(held, nullptr, &st);
        EXPECT_EQ(st, c.unlock) << std::hex << c.cache;
        authn_cache_remove_entry(held, CREDS_CACHE_DESTROY_ADMIN, &st);
        EXPECT_EQ(st, T);
        // The reason is recorded on the entry even though the cache refused the removal.
        EXPECT_EQ(held->getDetailedDestroyReason(), CREDS_CACHE_DESTROY_ADMIN);
        authn_cache_register_auth_failure("rs", "Alice", "bad password", &st);
        EXPECT_EQ(st, T);
        ZArrayList keys;
        authn_cache_get_session_list("Alice", keys, &st);
        EXPECT_EQ(st, c.cache) << "the session list's status passes unchanged";
        // FailingCache neither stored nor freed held, so it is still the test's to delete, once
        // per round.
        VXCredsCacheEntry::deleteCopy(held);
    }
}

// [session] dsess-enabled: sessions on the session management server, in the standard
// junction's replica set. A failed first write removes the session; the releasing form clears
// the caller's pointer so that nothing releases the entry again.
TEST_F(AuthnCache, DistributedSessionsOnTheSessionServer) {
    {
        // Declared before the keys, so that it is destroyed after them when the block ends.
        AuthnDsessEnv env("authn-cache-dsess");
        vx_cfg.session_replicate_transient_session_state = 1;
        ASSERT_TRUE(env.start());
        kstest::DsessServer& peer = env.peer();
        // The replica set is joined once during start, before any session operation.
        EXPECT_EQ(peer.calls("joinReplicaSet"), 1);

        unsigned long st = 1;
        std::unique_ptr<VXCacheKey> key(authn_cache_new_key("rs", &st));
        ASSERT_EQ(st, 0u);
        key->initKey(2, nullptr, 0, &st);
        ASSERT_EQ(st, 0u);
        VXCredsCacheEntry* entry = cache_entry_create_and_add(*key, time(nullptr), nullptr, &st);
        ASSERT_NE(entry, nullptr);
        entry->setLastAccessTime(time(nullptr));
        VXCacheKey* handed = nullptr;
        // The release is what writes the new session to the server, so createSession is counted
        // only after it. It also hands out a key, which the caller owns from then on and must
        // delete.
        authn_cache_release_entry(&entry, &handed, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(entry, nullptr);
        ASSERT_NE(handed, nullptr);
        std::unique_ptr<VXCacheKey> signedKey(handed);
        EXPECT_EQ(peer.calls("createSession"), 1);

        // The cookie of the handed key finds the session again.
        ZUTF8String cookie;
        signedKey->getCookieFromKey(cookie);
        // This key gets nothing from the first one but the cookie text, so a successful find shows
        // that the cookie alone identifies the session.
        std::unique_ptr<VXCacheKey> fromCookie(authn_cache_new_key("rs", &st));
        fromCookie->initKeyFromCookie(cookie.c_str(), &st);
        ASSERT_EQ(st, 0u);
        VXCredsCacheEntry* found = authn_cache_find_entry(*fromCookie, VXCache::NoExtend, &st);
        ASSERT_NE(found, nullptr);
        authn_cache_release_entry(&found, nullptr, &st);
        EXPECT_EQ(st, 0u);

        // The server refuses the first write: the session is gone, the pointer cleared.
        std::unique_ptr<VXCacheKey> other(authn_cache_new_key("rs", &st));
        other->initKey(2, nullptr, 0, &st);
        VXCredsCacheEntry* refused = cache_entry_create_and_add(*other, time(nullptr), nullptr, &st);
        ASSERT_NE(refused, nullptr);
        refused->setLastAccessTime(time(nullptr));
        // Set only now, so that the first session's creation above was accepted and just this one
        // is refused.
        peer.behave("createSession", "result", 0x38c58131);
        authn_cache_release_entry(&refused, nullptr, &st);
        EXPECT_EQ(st, AUTHN_CACHE_TRY_LATER);
        EXPECT_EQ(refused, nullptr);
        // The failed release deleted the entry, so the check goes through the key, which is still
        // valid. The lookup must report no session with status 0, not a failure.
        EXPECT_EQ(authn_cache_find_entry(*other, VXCache::NoExtend, &st), nullptr);
        EXPECT_EQ(st, 0u);
    }
}

// A login gives an anonymous session its user: the write that applies the session policy names
// the user to the server, so that the server counts the user's sessions. bob may have one.
TEST_F(AuthnCache, SessionPolicyNamesTheUserToTheServer) {
    AuthnDsessEnv env("authn-cache-owner");
    // The process id in the name keeps test runs going on at the same time from sharing one file.
    std::string keys = std::filesystem::temp_directory_path() /
                       ("authn-cache-owner-" + std::to_string(getpid()) + ".keys");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before env.start() runs.
    std::ofstream(keys) << "[pac-keys]\nk1 = 00112233445566778899aabbccddeeff\n";
    setenv("KS_KSAUTHZN_PAC_KEY_FILE", keys.c_str(), 1);
    vx_cfg.session_enforce_max_sessions_policy = 1;
    ASSERT_TRUE(env.start());
    azn_creds_h_t bob = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_create(&bob), 0u);
    azn_creds_set_attr_value_string(bob, 0, azn_cred_mech_id, "ksweb_mech");
    azn_creds_set_attr_value_string(bob, 0, azn_cred_principal_name, "Bob");
    // A limit of one: the first round of the loop fits within it and the second goes over.
    azn_creds_set_attr_value_string(bob, 0, "tagvalue_max_concurrent_web_sessions", "1");
    unsigned long results[2] = {1, 1};
    // Taken by reference, so the policy's status lands in the array. Each round makes a separate
    // session with its own key but the same credentials, which gives results of 0 and then
    // 0x38b9a41f.
    for (unsigned long& result : results) {
        unsigned long st = 1;
        std::unique_ptr<VXCacheKey> key(authn_cache_new_key("rs", &st));
        ASSERT_EQ(st, 0u);
        key->initKey(2, nullptr, 0, &st);
        VXCredsCacheEntry* entry = cache_entry_create_and_add(*key, time(nullptr), nullptr, &st);
        ASSERT_NE(entry, nullptr);
        // Must come before the policy call, since the credentials are what give the session its
        // user.
        entry->setCreds(bob);
        authn_cache_maintain_session_policy(&entry, &result);
        // The policy call gets the address of the pointer and so could clear it. Even when the
        // limit is passed the entry must remain, because its hold still has to be ended below.
        ASSERT_NE(entry, nullptr);
        authn_cache_unlock_entry(entry, nullptr, &st);
    }
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], 0x38b9a41fu) << "bob's second session passed his limit";
    auto creations = env.peer().relay().requests("createSession");
    // Two sessions, two requests: the unlock after the policy's write must not create the session
    // a second time.
    ASSERT_EQ(creations.size(), 2u);
    // The principal was set as "Bob" but is expected in lower case in the request. The angle
    // brackets make the match cover the whole element text, not part of a longer name.
    EXPECT_NE(creations[0].body.find(">bob<"), std::string::npos) << creations[0].body;
    azn_creds_delete(&bob);
    unsetenv("KS_KSAUTHZN_PAC_KEY_FILE");
    std::filesystem::remove(keys);
}

TEST_F(AuthnCache, TemporarySessionCacheOnlyWithALifetime) {
    // Set before authn_cache_init, which decides from this value whether the temporary cache is
    // initialised.
    vx_cfg.session_temp_session_max_lifetime = 30;
    ASSERT_EQ(authn_cache_init(), 0u);
    EXPECT_EQ(authn_cache_temp_session_enabled(), 1u);
    ZUTF8String cookie;
    // Storing a value fills in the cookie, and that cookie must then be recognised by the same
    // cache.
    ASSERT_EQ(authn_cache_temp_session_cache()->setCacheEntry("state", cookie), 0u);
    EXPECT_EQ(authn_cache_temp_session_cache()->checkCookie(cookie.c_str()), 0u);
}

// Shared-domain cookies take their instance part from the configured key only: without one
// the cache is not made, and the message names the entry.
TEST_F(AuthnCache, SharedDomainCookiesNeedTheirKey) {
    // The initialisation lasts beyond one test, so the guard keeps it from being run twice when
    // several tests share the process.
    if (!VRWICC::initialized()) {
        VRWICC::init(false, true);
    }
    vx_cfg.session_shared_domain_cookie = 1;
    char empty[] = "";
    char key[] = "a-key-drawn-at-install";
    // Null and an empty string must both count as missing. The cast gives both list elements the
    // type char*, without which the list's type could not be deduced.
    for (char* missing : {static_cast<char*>(nullptr), empty}) {
        vx_cfg.session_shared_domain_cookie_key = missing;
        // The capture encloses only the init call, so the text searched below is what that call
        // logged.
        testing::internal::CaptureStderr();
        EXPECT_NE(authn_cache_init(), 0u);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("NTXKQ0156E   Configuration item missing (session, "
                           "shared-domain-cookie-key)"),
                  std::string::npos)
            << err;
        // Run after the failed init too, so the second round, and then the init with a real key,
        // start from no cache.
        authn_cache_shutdown();
    }
    vx_cfg.session_shared_domain_cookie_key = key;
    EXPECT_EQ(authn_cache_init(), 0u);
}

TEST_F(AuthnCache, SharedInstanceKeyIsHexOfTheCipherBytes) {
    if (!VRWICC::initialized()) {
        VRWICC::init(false, true);
    }
    ZUTF8String a;
    ZUTF8String b;
    ZUTF8String other;
    // The same name and key are encrypted twice and then the name once under another key, to
    // compare the results below.
    ASSERT_EQ(authn_cache_shared_instance_key("default", "vexgard-shared-cookie-key-0001", a), 0u);
    ASSERT_EQ(authn_cache_shared_instance_key("default", "vexgard-shared-cookie-key-0001", b), 0u);
    ASSERT_EQ(authn_cache_shared_instance_key("default", "another-shared-cookie-key-0002", other),
              0u);
    // Two blocks make 16 bytes, and at two hex digits a byte that is 32 characters.
    std::string text = a.c_str();
    // "default" and its zero byte fill one 8-byte block; the padding adds another.
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    // Equal input must give equal output, with no random part, or instances sharing the key could
    // not arrive at the same cookie key independently.
    EXPECT_STREQ(a.c_str(), b.c_str());
    EXPECT_STRNE(a.c_str(), other.c_str());
}

}  // namespace
