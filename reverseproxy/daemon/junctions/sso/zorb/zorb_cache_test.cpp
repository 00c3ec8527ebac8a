// The timed cache on a fixed clock: expiry by age and by disuse, eviction of a full cache.
#include "reverseproxy/daemon/junctions/sso/zorb/zorb_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int64_t T = 1'800'000'000;

class Cache {
  public:
    Cache(uint32_t lifetime, uint32_t idle, int32_t max) {
        EXPECT_TRUE(zorb_cache_create(lifetime, idle, max, &c));
    }
    ~Cache() {
        zorb_cache_clear(c);
        EXPECT_EQ(c->count, 0);
        zorb_cache_destroy(c);
    }
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    bool put(const char* key, const char* value, int64_t now) {
        return zorb_cache_put_at(c, key, value, now);
    }
    // The value, or "-" when there is none.
    std::string get(const char* key, int64_t now) {
        const char* value = nullptr;
        if (!zorb_cache_get_at(c, key, &value, now)) {
            return "-";
        }
        return value != nullptr ? value : "(null)";
    }
    zorb_cache* c = nullptr;
};

// A key other than the given one that falls into the same bucket.
std::string same_bucket_as(const char* key) {
    for (int i = 0;; ++i) {
        std::string other = "k" + std::to_string(i);
        if (other != key && zorb_cache_hash(other.c_str()) == zorb_cache_hash(key)) {
            return other;
        }
    }
}

TEST(ZorbCache, HashIsTheElfHashModuloTheBuckets) {
    EXPECT_EQ(zorb_cache_hash(""), 0u);
    EXPECT_EQ(zorb_cache_hash("a"), 97u);
    // Long enough for the top bits to fold back: the ELF hash of "cn=alice,o=example" mod 521.
    uint32_t h = 0;
    for (unsigned char ch : std::string("cn=alice,o=example")) {
        h = (h << 4) + ch;
        if (uint32_t g = h & 0xF0000000u) {
            h = (h & ~g) ^ (g >> 24);
        }
    }
    EXPECT_EQ(zorb_cache_hash("cn=alice,o=example"), h % 521);
}

TEST(ZorbCache, LifetimeEndsTheEntryAtItsExpiry) {
    Cache cache(60, 0, 0);
    ASSERT_TRUE(cache.put("alice", "tok-a", T));
    EXPECT_EQ(cache.get("alice", T + 59), "tok-a");
    EXPECT_EQ(cache.get("alice", T + 60), "-");
    EXPECT_EQ(cache.c->count, 0);  // freed by the walk
}

TEST(ZorbCache, IdleTimeoutMovesWithEachReadAndDropsAnUnreadEntry) {
    Cache cache(0, 30, 0);
    ASSERT_TRUE(cache.put("alice", "tok-a", T));
    EXPECT_EQ(cache.get("alice", T + 20), "tok-a");  // idle expiry now T + 50
    EXPECT_EQ(cache.get("alice", T + 49), "tok-a");  // now T + 79
    EXPECT_EQ(cache.get("alice", T + 79), "-");

    // An unread entry goes at the next walk of its bucket, by any key.
    std::string other = same_bucket_as("bob");
    ASSERT_TRUE(cache.put("bob", "tok-b", T + 100));
    ASSERT_EQ(cache.c->count, 1);
    EXPECT_EQ(cache.get(other.c_str(), T + 130), "-");
    EXPECT_EQ(cache.c->count, 0);
}

TEST(ZorbCache, FullCacheEvictsTheLeastRecentlyReadOrTheOldest) {
    struct Case {
        uint32_t idle;
        const char* evicted;
        const char* kept;
    } cases[] = {
        {300, "b", "a"},  // with an idle time-out: the least recently read ("a" was read)
        {0, "a", "b"},    // without: the first stored, reads do not count
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.idle);
        Cache cache(0, k.idle, 2);
        ASSERT_TRUE(cache.put("a", "1", T));
        ASSERT_TRUE(cache.put("b", "2", T + 1));
        // Storing again under a held key evicts nothing.
        ASSERT_TRUE(cache.put("b", "2b", T + 1));
        EXPECT_EQ(cache.c->count, 2);
        EXPECT_NE(cache.get("a", T + 2), "-");
        ASSERT_TRUE(cache.put("c", "3", T + 4));
        EXPECT_EQ(cache.c->count, 2);
        EXPECT_EQ(cache.get(k.evicted, T + 5), "-");
        EXPECT_NE(cache.get(k.kept, T + 5), "-");
        EXPECT_EQ(cache.get("c", T + 5), "3");
    }
}

TEST(ZorbCache, FullCacheFirstReclaimsExpiredEntries) {
    Cache cache(10, 0, 2);
    ASSERT_TRUE(cache.put("a", "1", T));
    ASSERT_TRUE(cache.put("b", "2", T + 8));
    // "a" has expired: it makes the room, "b" stays.
    ASSERT_TRUE(cache.put("c", "3", T + 10));
    EXPECT_EQ(cache.c->count, 2);
    EXPECT_EQ(cache.get("b", T + 11), "2");
    EXPECT_EQ(cache.get("c", T + 11), "3");
}

TEST(ZorbCache, NoMaximumGrowsWithoutBoundUntilExpiry) {
    Cache cache(60, 0, 0);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(cache.put(("user" + std::to_string(i)).c_str(), "t", T));
    }
    EXPECT_EQ(cache.c->count, 2000);
    zorb_cache_evict(cache.c, T + 59);
    EXPECT_EQ(cache.c->count, 2000);
    zorb_cache_evict(cache.c, T + 60);
    EXPECT_EQ(cache.c->count, 0);
}

TEST(ZorbCache, PutUnderAHeldKeyReplacesTheValueAndRestartsBothExpiries) {
    Cache cache(60, 30, 0);
    ASSERT_TRUE(cache.put("alice", "old", T));
    ASSERT_TRUE(cache.put("alice", "new", T + 25));
    EXPECT_EQ(cache.c->count, 1);
    EXPECT_EQ(cache.get("alice", T + 54), "new");  // idle from T + 25, not T
    EXPECT_EQ(cache.get("alice", T + 80), "new");
    EXPECT_EQ(cache.get("alice", T + 84), "new");  // lifetime from T + 25: ends at T + 85
    EXPECT_EQ(cache.get("alice", T + 85), "-");
}

TEST(ZorbCache, ValueMayBeNoneAndKeysCompareExactly) {
    Cache cache(0, 0, 0);
    ASSERT_TRUE(cache.put("Alice", nullptr, T));
    EXPECT_EQ(cache.get("Alice", T), "(null)");
    EXPECT_EQ(cache.get("alice", T), "-");
}

}  // namespace
