// The local session cache: add, find, unlock with the new key, push and pop, rename, and the
// per-user session lists with the maximum-sessions policy.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reverseproxy/session/test_entry.h"
#include "reverseproxy/session/vx_local_cache.h"
#include "reverseproxy/session/vx_local_cache_key.h"

namespace {

// Runs VXLocalCache with TestEntry sessions from adding to destruction. addEntry and findEntry
// return a session held, and the tests end the hold with unlockEntry or removeEntry. Each
// destroyed entry adds its name and a ";" to the fixture's m_deleted, which shows which sessions
// went, in what order and at which call. Partitions are numbered by their place in this null-ended
// list, so the default partition 1 of the key helper is "auth".
const char* const kNames[] = {"unauth", "auth", nullptr};

class LocalCache : public ::testing::Test {
  protected:
    // A second call in one test builds the new cache before reset destroys the old one. A failed
    // ASSERT here leaves only this helper, not the test that called it.
    void make(int track, int enforce) {
        VXLocalCacheConfig config;
        config.partitionNames = kNames;
        config.trackOwners = track;
        config.enforceLocalMaxSessions = enforce;
        unsigned long st = 1;
        m_cache.reset(VXLocalCache::makeLocalCache(config, &st));
        ASSERT_EQ(st, 0u);
        ASSERT_NE(m_cache, nullptr);
    }
    // The caller keeps the key: addEntry gets a reference, and the tests go on using the same
    // object for later look-ups.
    std::unique_ptr<VXLocalCacheKey> key(const char* text, int32_t partition = 1) {
        auto k = std::make_unique<VXLocalCacheKey>("");
        unsigned long st = 0;
        k->initKey(2, reinterpret_cast<const unsigned char*>(text),
                   static_cast<int32_t>(strlen(text)), &st);
        k->setSessionCacheId(partition);
        return k;
    }
    // Returns a plain pointer because addEntry takes the entry over, even when it fails. The entry
    // points into the fixture's registry and m_deleted, so both must outlive it.
    TestEntry* entry(const char* name, const char* owner = "", int32_t policy = 0) {
        auto* e = new TestEntry(&m_registry, name);
        e->m_deleted = &m_deleted;
        e->m_owner = owner;
        e->m_policy = policy;
        return e;
    }
    // Adds a session, applies the policy and unlocks it; the policy status.
    unsigned long login(const char* text, const char* owner, int32_t policy) {
        auto k = key(text);
        unsigned long st = 0;
        VXCacheEntry* e = entry(text, owner, policy);
        m_cache->addEntry(*k, e, 0, &st);
        EXPECT_EQ(st, 0u);
        unsigned long policy_status = 0;
        // Takes the address of the pointer, so the call can change which entry the caller holds;
        // the unlock below uses whatever is left in it.
        m_cache->maintainSessionPolicy(&e, &policy_status);
        // Needed before the result is judged, since sessions displaced by the policy go only at
        // the unlock.
        m_cache->unlockEntry(e, nullptr, &st);
        return policy_status;
    }
    // Joins the texts of the user's session keys, each followed by ";". On failure the list stays
    // empty and the result is "", so callers tell the cases apart by the status.
    std::string listed(const char* owner, unsigned long* status) {
        ZArrayList keys;
        m_cache->getSessionList(owner, keys, status);
        std::string out;
        for (size_t i = 0; i < keys.size(); ++i) {
            const char* t = nullptr;
            int32_t n = 0;
            static_cast<VXCacheKey*>(keys.get(i))->getInternalId(nullptr, &t, &n);
            out += std::string(t, static_cast<size_t>(n)) + ";";
        }
        return out;
    }
    // A found session comes back held and is unlocked again, so asking leaves no hold behind. The
    // pointer is only compared after that, not followed.
    bool present(const char* text) {
        auto k = key(text);
        VXCacheEntry* e = nullptr;
        unsigned long st = 0;
        m_cache->findEntry(*k, VXCache::NoExtend, &e, &st);
        if (e != nullptr) {
            m_cache->unlockEntry(e, nullptr, &st);
        }
        return e != nullptr;
    }

    VXSessionDataRegistry m_registry;
    std::string m_deleted;
    // Declared last, so it is destroyed first: entries that die with the cache can still write to
    // m_deleted and use the registry.
    std::unique_ptr<VXLocalCache> m_cache;
};

TEST_F(LocalCache, AddFindAndTheNewKeyHandedOutOnce) {
    make(0, 0);
    auto k = std::make_unique<VXLocalCacheKey>("");
    k->setSessionCacheId(0);
    unsigned long st = 0;
    k->makeRandomKey(&st);
    VXCacheEntry* e = entry("a");
    m_cache->addEntry(*k, e, 0, &st);
    ASSERT_EQ(st, 0u);
    m_cache->unlockEntry(e, nullptr, &st);  // no place for the key: the flag stays

    VXCacheEntry* found = nullptr;
    m_cache->findEntry(*k, VXCache::ExtendBoth, &found, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(found, e);
    VXCacheKey* fresh = nullptr;
    // The first unlock that offers a place for the key gets a copy equal to the session's key, and
    // the caller must delete it.
    m_cache->unlockEntry(found, &fresh, &st);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->compare(*k), 0);
    delete fresh;
    m_cache->findEntry(*k, VXCache::NoExtend, &found, &st);
    // fresh still holds the deleted pointer here, so the null check also proves that unlockEntry
    // writes the output when there is no key to hand out.
    m_cache->unlockEntry(found, &fresh, &st);
    EXPECT_EQ(fresh, nullptr);

    auto missing = key("nope");
    m_cache->findEntry(*missing, VXCache::NoExtend, &found, &st);
    EXPECT_EQ(st, 0x38b9a41cu);
    // found pointed at the earlier session, so null shows that a failed look-up clears the
    // caller's pointer.
    EXPECT_EQ(found, nullptr);
}

TEST_F(LocalCache, ARecycledKeyComesBackEmptyForItsReplicaSetOnly) {
    make(0, 0);
    unsigned long st = 1;
    VXCacheKey* first = m_cache->getNewKey("set-a", &st);
    ASSERT_EQ(st, 0u);
    const char* text = "1_2_1_secret";
    first->initKeyFromCookie(text, &st);
    ASSERT_EQ(st, 0u);
    uint32_t kind = 0;
    const unsigned char* bytes = nullptr;
    int32_t length = 0;
    first->getSesCacheIndex(&kind, &bytes, &length);  // fills the engine key
    // On true the cache owns the key and the test must not delete it. The engine key was filled
    // just before, so a recycle that kept it would later give "secret:set-a" again.
    ASSERT_TRUE(m_cache->recycleKey(first));

    // Another replica set gets a key of its own; the same set gets the kept one, emptied.
    VXCacheKey* other = m_cache->getNewKey("set-b", &st);
    EXPECT_NE(other, first);
    EXPECT_STREQ(other->getReplicaSet(), "set-b");
    VXCacheKey* again = m_cache->getNewKey("set-a", &st);
    EXPECT_EQ(again, first);
    int32_t type = -1;
    // Neither null nor a real text; with type -1 above, it proves that the emptied key writes all
    // its outputs.
    const char* id = "x";
    again->getInternalId(&type, &id, &length);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(again->getSessionCacheId(), -1);
    ZUTF8String cookie;
    again->initKeyFromCookie("1_2_0_other", &st);
    ASSERT_EQ(st, 0u);
    again->getSesCacheIndex(&kind, &bytes, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)),
              "other:set-a");
    again->getCookieFromKey(cookie);
    EXPECT_STREQ(cookie.c_str(), "1_2_0_other");
    // A longer text than the block kept from the last one gets a block of its own.
    const std::string longer(60, 'L');
    // The joined string lives only to the end of this statement, so the comparison below also
    // needs the key to hold a copy of its own.
    again->initKeyFromCookie(("1_2_0_" + longer).c_str(), &st);
    ASSERT_EQ(st, 0u);
    again->getInternalId(&type, &id, &length);
    EXPECT_EQ(std::string(id, static_cast<size_t>(length)), longer);
    // Up to 32 keys a thread, the last kept handed out first; a 33rd is not taken.
    EXPECT_TRUE(m_cache->recycleKey(again));
    std::vector<VXCacheKey*> more;
    // One key, again, is already kept, so these 31 fill the thread's 32 places. They ask for
    // "set-c" and therefore never receive the kept "set-a" key.
    for (int i = 0; i < 31; ++i) {
        more.push_back(m_cache->getNewKey("set-c", &st));
        ASSERT_NE(more.back(), again);
    }
    for (VXCacheKey* k : more) {
        EXPECT_TRUE(m_cache->recycleKey(k));
    }
    EXPECT_FALSE(m_cache->recycleKey(other));
    // A key that was refused still belongs to the caller.
    delete other;
    // Goes from index 31 down to 0, the reverse of the order of recycling. Testing before the
    // decrement keeps the unsigned index from wrapping.
    for (size_t i = more.size(); i-- > 0;) {
        EXPECT_EQ(m_cache->getNewKey("set-c", &st), more[i]);
        delete more[i];
    }
    EXPECT_EQ(m_cache->getNewKey("set-a", &st), again);
    delete again;
}

TEST_F(LocalCache, AddWithoutPartitionFailsAndDeletesTheEntry) {
    make(0, 0);
    // Partition -1 means none chosen, which a look-up may use but an add may not.
    auto k = key("K", -1);
    unsigned long st = 0;
    // The failure writes a message to stderr; it is captured only to keep it out of the test
    // output.
    testing::internal::CaptureStderr();
    // The entry has no other owner here, so the cache has to delete it on failure; m_deleted shows
    // that it does.
    m_cache->addEntry(*k, entry("lost"), 0, &st);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, 0x38b9a41eu);
    EXPECT_EQ(m_deleted, "lost;");
}

TEST_F(LocalCache, AddOverAKeyReplacesTheOldSession) {
    make(0, 0);
    auto k = key("K");
    unsigned long st = 0;
    VXCacheEntry* first = entry("first");
    m_cache->addEntry(*k, first, 0, &st);
    m_cache->unlockEntry(first, nullptr, &st);
    VXCacheEntry* second = entry("second");
    m_cache->addEntry(*k, second, 0, &st);
    EXPECT_EQ(m_deleted, "first;");
    // Removing destroys the session and ends the hold in one step, so no unlock follows.
    m_cache->removeEntry(second, &st);
    EXPECT_EQ(m_deleted, "first;second;");
}

TEST_F(LocalCache, PushAndPopOneLevel) {
    make(0, 0);
    auto k = key("K");
    unsigned long st = 0;
    VXCacheEntry* own = entry("own");
    m_cache->addEntry(*k, own, 0, &st);
    VXCacheEntry* restored = nullptr;
    testing::internal::CaptureStderr();
    // Nothing has been pushed yet, so there is no level to go back to and the session stays as it
    // was.
    m_cache->popEntry(own, &restored, &st);
    EXPECT_EQ(st, 0x38b9a41bu);
    m_cache->pushEntry(own, entry("su"), &st);
    ASSERT_EQ(st, 0u);
    VXCacheEntry* current = nullptr;
    // The same key now leads to the pushed entry, while own waits beneath it and is not destroyed.
    m_cache->findEntry(*k, VXCache::NoExtend, &current, &st);
    EXPECT_EQ(current->getIsImpersonated(), 1u);
    // Only one level is allowed: the refused entry is deleted at once and "su" stays current.
    m_cache->pushEntry(current, entry("second"), &st);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, 0x38b9a41bu);
    EXPECT_EQ(m_deleted, "second;");
    // Deletes the pushed entry and gives back the very object that was there before, still held,
    // so the caller must go on with restored and not with current.
    m_cache->popEntry(current, &restored, &st);
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(restored, own);
    EXPECT_EQ(m_deleted, "second;su;");
    m_cache->unlockEntry(restored, nullptr, &st);
}

TEST_F(LocalCache, SessionListsNeedTrackingAndAUserWithSessions) {
    make(0, 0);
    unsigned long st = 0;
    EXPECT_EQ(listed("alice", &st), "");
    // Without tracking the status differs from the one for a tracked user with no sessions,
    // 0x38b9a41c, checked for bob below.
    EXPECT_EQ(st, 0x38b9a41du);

    make(0, /*enforce=*/1);  // enforcing turns tracking on
    EXPECT_TRUE(m_cache->tracksOwners());
    EXPECT_EQ(login("A", "alice", 0), 0u);
    EXPECT_EQ(listed("alice", &st), "A;");
    EXPECT_EQ(st, 0u);
    listed("bob", &st);
    EXPECT_EQ(st, 0x38b9a41cu);
}

TEST_F(LocalCache, PolicyTwoRefusesAThirdLogin) {
    make(1, 1);
    EXPECT_EQ(login("A", "alice", 2), 0u);
    EXPECT_EQ(login("B", "alice", 2), 0u);
    // Policy 2 allows two sessions. A is the first and B the second, so only C, the third, gets
    // the status, and it is still added.
    EXPECT_EQ(login("C", "alice", 2), 0x38b9a41fu);
    unsigned long st = 0;
    EXPECT_EQ(listed("alice", &st), "A;B;C;");  // the caller decides what to do with C
    EXPECT_TRUE(present("C"));
    EXPECT_EQ(login("D", "bob", 0), 0u);  // policy 0: no limit
}

TEST_F(LocalCache, DisplacingPolicyRemovesTheOtherSessionsAtUnlock) {
    make(1, 1);
    EXPECT_EQ(login("A", "alice", -1), 0u);
    auto a = key("A");
    auto kb = key("B");
    unsigned long st = 0;
    // Policy 0 displaces nobody, so A and B stand side by side before C comes in.
    VXCacheEntry* b = entry("B", "alice", 0);
    m_cache->addEntry(*kb, b, 0, &st);
    m_cache->maintainSessionPolicy(&b, &st);
    m_cache->unlockEntry(b, nullptr, &st);
    EXPECT_EQ(listed("alice", &st), "A;B;");

    auto kc = key("C");
    VXCacheEntry* c = entry("C", "alice", -1);
    m_cache->addEntry(*kc, c, 0, &st);
    m_cache->maintainSessionPolicy(&c, &st);
    EXPECT_EQ(st, 0u);
    // The policy call has succeeded but nothing is destroyed yet; A and B go only when C is
    // unlocked.
    EXPECT_TRUE(m_deleted.empty());
    m_cache->unlockEntry(c, nullptr, &st);
    EXPECT_EQ(m_deleted, "A;B;");
    EXPECT_EQ(listed("alice", &st), "C;");
    EXPECT_FALSE(present("A"));
    EXPECT_TRUE(present("C"));
}

TEST_F(LocalCache, RenameKeepsTheSessionListedUnderItsOwner) {
    make(1, 0);
    EXPECT_EQ(login("A", "alice", 0), 0u);
    EXPECT_EQ(login("TAKEN", "bob", 0), 0u);
    auto a = key("A");
    unsigned long st = 0;
    VXCacheEntry* e = nullptr;
    m_cache->findEntry(*a, VXCache::NoExtend, &e, &st);
    auto to = key("NEW", 0);
    // The text is "NEW" in both of the first two renames and only the partition changes, from 1 to
    // 0 and back.
    m_cache->renameEntry(e, *to, &st);  // into the other partition
    ASSERT_EQ(st, 0u);
    auto back = key("NEW", 1);
    m_cache->renameEntry(e, *back, &st);
    ASSERT_EQ(st, 0u);
    auto taken = key("TAKEN", 1);
    testing::internal::CaptureStderr();
    // TAKEN is in use in the same partition, so the rename is refused and e keeps the key "NEW",
    // as the two lists below confirm.
    m_cache->renameEntry(e, *taken, &st);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, 0x38b9a41bu);
    // One unlock is enough: the hold from findEntry lasts through all three renames.
    m_cache->unlockEntry(e, nullptr, &st);
    EXPECT_EQ(listed("alice", &st), "NEW;");
    EXPECT_EQ(listed("bob", &st), "TAKEN;");
    EXPECT_FALSE(present("A"));
    auto k = key("NEW", 1);
    m_cache->findEntry(*k, VXCache::NoExtend, &e, &st);
    ASSERT_NE(e, nullptr);
    m_cache->removeEntry(e, &st);
    listed("alice", &st);
    // alice's only session is gone, so she counts as unknown and does not get an empty list with
    // status 0.
    EXPECT_EQ(st, 0x38b9a41cu);
}

TEST_F(LocalCache, RemoveEntriesByKeyReportsMissingKeys) {
    make(0, 0);
    EXPECT_EQ(login("A", "", 0), 0u);
    ZArrayList keys;
    // release() gives up the unique_ptr's ownership; otherwise the key would be freed at the end
    // of this line and the list would point at freed memory.
    keys.add(key("A").release());
    keys.add(key("gone").release());
    unsigned long st = 0;
    m_cache->removeEntriesByKey(keys, &st);
    // The status reports the key that was not found even though A was removed in the same call.
    EXPECT_EQ(st, 0x38b9a41cu);
    EXPECT_EQ(m_deleted, "A;");
    m_cache->registerAuthFailure("", "alice", "bad password", &st);
    EXPECT_EQ(st, 0u);
}

TEST_F(LocalCache, FlushAndDeleteDestroyEverySession) {
    make(1, 0);
    login("A", "alice", 0);
    login("B", "bob", 0);
    unsigned long st = 0;
    m_cache->flushLocalCache(&st);
    // The order in which a flush destroys sessions is not fixed, so both are accepted.
    EXPECT_TRUE(m_deleted == "A;B;" || m_deleted == "B;A;") << m_deleted;
    m_deleted.clear();
    listed("alice", &st);
    EXPECT_EQ(st, 0x38b9a41cu);
    login("C", "carol", 0);
    // Destroys the cache while C is still in it, which must destroy the session as well.
    m_cache.reset();
    EXPECT_EQ(m_deleted, "C;");
}

}  // namespace
