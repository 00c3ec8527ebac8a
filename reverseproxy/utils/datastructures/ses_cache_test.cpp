// The session cache engine: sizing, sweep periods, expiry with an injected clock, holding
// across threads, eviction, rename and flush.
#include "reverseproxy/utils/datastructures/ses_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// "k<n><suffix>" (formatted: GCC 12 warns falsely on a literal + std::to_string at -O3).
std::string numbered_key(unsigned n, const char* suffix) {
    char name[48];
    int length = std::snprintf(name, sizeof name, "k%u%s", n, suffix);
    return std::string(name, static_cast<size_t>(length));
}

std::atomic<int64_t> g_now{1'000'000};
int64_t fake_now() {
    return g_now.load();
}

struct Counters {
    std::atomic<int> hit{0}, miss{0}, add{0}, del{0}, inactive{0}, lifetime{0}, lru{0};
};
Counters* g_counts = nullptr;
int g_enabled = 1;

ses_cache_stats_hooks counting_hooks() {
    ses_cache_stats_hooks h{};
    h.enabled = &g_enabled;
    h.hit = [] { ++g_counts->hit; };
    h.miss = [] { ++g_counts->miss; };
    h.add = [] { ++g_counts->add; };
    h.del = [] { ++g_counts->del; };
    h.inactive_timeout = [] { ++g_counts->inactive; };
    h.lifetime_timeout = [] { ++g_counts->lifetime; };
    h.lru_expired = [] { ++g_counts->lru; };
    return h;
}

struct Destroyed {
    std::string data;
    ses_cache_destroy_reason_t reason;
};
std::mutex g_destroyed_mutex;
std::vector<Destroyed> g_destroyed;

void record_destroy(void* data, ses_cache_destroy_reason_t reason) {
    std::lock_guard<std::mutex> lock(g_destroyed_mutex);
    g_destroyed.push_back({static_cast<const char*>(data), reason});
}

class SesCache : public ::testing::Test {
  protected:
    void SetUp() override {
        g_now = 1'000'000;
        ses_cache_set_clock(fake_now);
        g_counts = &m_counts;
        g_destroyed.clear();
    }
    void TearDown() override {
        if (m_cache != nullptr) {
            ses_cache_destroy(m_cache);
        }
        ses_cache_set_clock(nullptr);
        g_counts = nullptr;
    }
    // Time-outs 0 keep the expiry thread away, so only look-ups and explicit sweeps expire.
    ses_cache_t* make(uint32_t lifetime, uint32_t inactivity, uint32_t max_entries = 0,
                      uint32_t rfi = 0, uint32_t rrl = 0, int32_t extend = 0) {
        ses_cache_stats_hooks hooks = counting_hooks();
        EXPECT_EQ(ses_cache_create(lifetime, inactivity, 0, max_entries, rfi, rrl, extend, &hooks,
                                   &m_cache),
                  1);
        return m_cache;
    }
    ses_cache_entry* add(const char* key, const char* data, const int64_t* lifetime = nullptr,
                         int32_t inactivity = 0, uint32_t kind = 1) {
        ses_cache_entry* e = nullptr;
        EXPECT_EQ(ses_cache_add(m_cache, kind, key, static_cast<int32_t>(strlen(key)), lifetime,
                                inactivity, record_destroy, const_cast<char*>(data), &e),
                  1);
        return e;
    }
    ses_cache_entry* find(const char* key, int refresh = 0, int extend = 0, uint32_t kind = 1) {
        ses_cache_entry* e = nullptr;
        ses_cache_lookup(m_cache, kind, key, static_cast<int32_t>(strlen(key)), refresh, extend,
                         &e);
        return e;
    }

    Counters m_counts;
    ses_cache_t* m_cache = nullptr;
};

TEST_F(SesCache, GroupSizingFollowsMaximumEntries) {
    struct Case {
        uint32_t max_entries, groups, capacity;
    } cases[] = {{0, 256, 0}, {1, 1, 32}, {100, 4, 32}, {8192, 256, 32}, {10000, 256, 39}};
    for (const Case& c : cases) {
        ses_cache_t* cache = nullptr;
        ASSERT_EQ(ses_cache_create(0, 0, 0, c.max_entries, 0, 0, 0, nullptr, &cache), 1);
        uint32_t capacity = 99;
        ses_cache_get_config(cache, nullptr, nullptr, nullptr, &capacity, nullptr, nullptr,
                             nullptr);
        EXPECT_EQ(ses_cache_group_count(cache), c.groups) << c.max_entries;
        EXPECT_EQ(capacity, c.capacity) << c.max_entries;
        ses_cache_destroy(cache);
    }
}

TEST_F(SesCache, SweepIntervalIsAQuarterOfTheSmallerTimeoutBoundedByTheFlushInterval) {
    struct Case {
        uint32_t lifetime, inactivity, flush, interval;
    } cases[] = {{3600, 600, 0, 150}, {3600, 600, 60, 60}, {0, 600, 0, 150},
                 {2, 0, 0, 1},        {0, 0, 0, 0},        {3600, 0, 7200, 900}};
    for (const Case& c : cases) {
        ses_cache_t* cache = nullptr;
        ASSERT_EQ(ses_cache_create(c.lifetime, c.inactivity, c.flush, 0, 0, 0, 0, nullptr, &cache),
                  1);
        EXPECT_EQ(ses_cache_sweep_interval(cache), c.interval)
            << c.lifetime << "/" << c.inactivity << "/" << c.flush;
        ses_cache_destroy(cache);
    }
}

TEST_F(SesCache, LookUpAfterTheLifetimeEndedDestroysWithReasonOneAndCountsNoHitOrMiss) {
    make(0, 0);
    int64_t end = g_now + 100;
    ses_cache_release(m_cache, add("k", "old", &end));
    g_now += 99;
    ses_cache_entry* e = find("k");
    ASSERT_NE(e, nullptr);
    ses_cache_release(m_cache, e);
    EXPECT_EQ(m_counts.hit, 1);

    g_now += 1;
    EXPECT_EQ(find("k"), nullptr);
    ASSERT_EQ(g_destroyed.size(), 1u);
    EXPECT_EQ(g_destroyed[0].data, "old");
    EXPECT_EQ(g_destroyed[0].reason, SES_CACHE_DESTROY_LIFETIME);
    EXPECT_EQ(m_counts.lifetime, 1);
    EXPECT_EQ(m_counts.hit, 1);
    EXPECT_EQ(m_counts.miss, 0);
    EXPECT_EQ(m_counts.del, 0);  // expiry removals are not counted as deletes
    EXPECT_EQ(ses_cache_entry_count(m_cache), 0u);
}

TEST_F(SesCache, IdleEntryWithReauthForInactiveStaysAndCountsOnce) {
    make(0, 0, 0, /*rfi=*/1);
    ses_cache_release(m_cache, add("k", "d", nullptr, 60));
    g_now += 60;
    for (int i = 0; i < 3; ++i) {
        ses_cache_entry* e = find("k", /*refresh=*/1);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ses_cache_is_inactive(e), 1u);
        ses_cache_release(m_cache, e);
        ses_cache_sweep(m_cache);
    }
    EXPECT_EQ(m_counts.inactive, 1);
    EXPECT_TRUE(g_destroyed.empty());

    // Reactivation restarts the idle timer from the group clock, which the sweep advanced.
    ses_cache_entry* e = find("k");
    ses_cache_entry_reactivate(m_cache, e);
    EXPECT_EQ(ses_cache_is_inactive(e), 0u);
    ses_cache_release(m_cache, e);
    e = find("k");
    EXPECT_EQ(ses_cache_is_inactive(e), 0u);
    ses_cache_release(m_cache, e);
}

TEST_F(SesCache, IdleEntryWithoutReauthIsRemovedWithReasonZero) {
    make(0, 0);
    ses_cache_release(m_cache, add("k", "d", nullptr, 60));
    g_now += 60;
    ses_cache_sweep(m_cache);
    ASSERT_EQ(g_destroyed.size(), 1u);
    EXPECT_EQ(g_destroyed[0].reason, SES_CACHE_DESTROY_INACTIVE);
    EXPECT_EQ(m_counts.inactive, 1);
}

TEST_F(SesCache, ReauthExtendLifetimeGrantsOneGraceThenRemoves) {
    make(0, 0, 0, /*rfi=*/1, /*rrl=*/1, /*extend=*/60);
    int64_t end = g_now + 100;
    ses_cache_release(m_cache, add("k", "d", &end));
    g_now = end;
    ses_cache_entry* e = find("k");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ses_cache_is_inactive(e), 1u);
    EXPECT_EQ(ses_cache_get_lifetime_timeout(e), end + 60);
    int64_t lifetime = 0;
    uint32_t inactive = 0;
    ses_cache_get_hold_state(e, &lifetime, &inactive);
    EXPECT_EQ(lifetime, end + 60);
    EXPECT_EQ(inactive, 1u);
    ses_cache_release(m_cache, e);
    // Not held: nothing read.
    ses_cache_get_hold_state(e, &lifetime, &inactive);
    EXPECT_EQ(lifetime, 0);
    EXPECT_EQ(inactive, 0u);
    EXPECT_EQ(m_counts.lifetime, 1);

    g_now = end + 60;
    EXPECT_EQ(find("k"), nullptr);
    ASSERT_EQ(g_destroyed.size(), 1u);
    EXPECT_EQ(g_destroyed[0].reason, SES_CACHE_DESTROY_LIFETIME);
    EXPECT_EQ(m_counts.lifetime, 2);
}

TEST_F(SesCache, ExtendFlagAddsTheExtensionOnlyNearTheLifetimeEnd) {
    make(0, 0, 0, 0, 0, /*extend=*/60);
    int64_t clock = g_now;  // the group clock: the creation time, no sweep yet
    int64_t far = clock + 1000;
    ses_cache_release(m_cache, add("far", "d", &far));
    int64_t near = clock + 30;
    ses_cache_release(m_cache, add("near", "d", &near));
    ses_cache_entry* e = find("far", 0, 1);
    EXPECT_EQ(ses_cache_get_lifetime_timeout(e), far);
    ses_cache_release(m_cache, e);
    e = find("near", 0, 1);
    EXPECT_EQ(ses_cache_get_lifetime_timeout(e), near + 60);
    ses_cache_release(m_cache, e);
}

TEST_F(SesCache, RefreshKeepsThePreviousIdleExpiryForRevert) {
    make(0, 0);
    ses_cache_release(m_cache, add("k", "d", nullptr, 100));
    g_now += 50;
    ses_cache_sweep(m_cache);  // group clock = now (no interval without time-outs)
    ses_cache_release(m_cache, find("k", /*refresh=*/1));
    // The refresh moved the idle end to now + 100; revert gives back the first one.
    ses_cache_entry* e = find("k");
    ses_cache_revert_inactivity_time(e);
    ses_cache_release(m_cache, e);
    g_now += 50;
    EXPECT_EQ(find("k"), nullptr);
    ASSERT_EQ(g_destroyed.size(), 1u);
    EXPECT_EQ(g_destroyed[0].reason, SES_CACHE_DESTROY_INACTIVE);
}

TEST_F(SesCache, KindsAndKeys) {
    make(0, 0);
    ses_cache_release(m_cache, add("k", "any", nullptr, 0, 64));
    ses_cache_release(m_cache, add("j", "one", nullptr, 0, 1));
    ses_cache_release(m_cache, add("", "empty", nullptr, 0, 1));
    ses_cache_entry* e = find("k", 0, 0, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(static_cast<const char*>(ses_cache_get_data(e)), "any");
    ses_cache_release(m_cache, e);
    EXPECT_EQ(find("j", 0, 0, 64), nullptr);
    EXPECT_EQ(find("k", 0, 0, 2), nullptr);
    e = find("", 0, 0, 1);
    ASSERT_NE(e, nullptr);
    ses_cache_release(m_cache, e);
    EXPECT_EQ(m_counts.miss, 2);
}

TEST_F(SesCache, AddOverAKeyReplacesAndAddIfNotFoundKeepsTheOldData) {
    make(0, 0);
    ses_cache_release(m_cache, add("k", "first"));
    ses_cache_release(m_cache, add("k", "second"));
    ASSERT_EQ(g_destroyed.size(), 1u);
    EXPECT_EQ(g_destroyed[0].data, "first");
    EXPECT_EQ(g_destroyed[0].reason, SES_CACHE_DESTROY_REPLACED);
    EXPECT_EQ(m_counts.add, 2);
    EXPECT_EQ(m_counts.del, 1);

    ses_cache_entry* e = nullptr;
    void* data = nullptr;
    ASSERT_EQ(ses_cache_add_if_not_found(m_cache, 1, "k", 1, nullptr, 0, record_destroy,
                                         const_cast<char*>("third"), &e, &data),
              1);
    EXPECT_STREQ(static_cast<const char*>(data), "second");
    EXPECT_EQ(m_counts.hit, 1);
    EXPECT_EQ(m_counts.add, 2);
    ses_cache_remove(m_cache, e);
    ASSERT_EQ(g_destroyed.size(), 2u);
    EXPECT_EQ(g_destroyed[1].reason, SES_CACHE_DESTROY_REMOVED);
    EXPECT_EQ(ses_cache_entry_count(m_cache), 0u);
}

TEST_F(SesCache, FullCacheEvictsTheLeastRecentlyUsedThatIsNotHeld) {
    make(0, 0, /*max_entries=*/32);  // one group
    std::vector<std::string> keys;
    for (int i = 0; i < 32; ++i) {
        keys.push_back("key" + std::to_string(i));
    }
    ses_cache_entry* oldest = add(keys[0].c_str(), keys[0].c_str());  // stays held
    for (int i = 1; i < 32; ++i) {
        ses_cache_release(m_cache, add(keys[i].c_str(), keys[i].c_str()));
    }
    EXPECT_EQ(m_counts.lru, 0);
    ses_cache_release(m_cache, add("new", "new"));
    // The held "key0" is passed over: "key1" goes.
    EXPECT_EQ(ses_cache_entry_count(m_cache), 32u);
    EXPECT_EQ(m_counts.lru, 1);
    ASSERT_EQ(g_destroyed.size(), 1u);
    EXPECT_EQ(g_destroyed[0].data, "key1");
    EXPECT_EQ(g_destroyed[0].reason, SES_CACHE_DESTROY_LRU);

    ses_cache_release(m_cache, oldest);
    ses_cache_release(m_cache, add("newer", "newer"));
    // Released, "key0" is the least recently used.
    EXPECT_EQ(ses_cache_entry_count(m_cache), 32u);
    EXPECT_EQ(m_counts.lru, 2);
    ASSERT_EQ(g_destroyed.size(), 2u);
    EXPECT_EQ(g_destroyed[1].data, "key0");
    EXPECT_EQ(find("key0"), nullptr);
    // The entries point into keys: the cache goes before them.
    ses_cache_destroy(m_cache);
    m_cache = nullptr;
}

// The cache evicts only when it is full, whatever its lock groups hold (a group holds more
// than its share while others have room), and then the least recently used entry of all its
// groups: the maximum is the number of entries kept, for each way the groups are sized.
TEST_F(SesCache, EvictsOnlyWhenFullAndThenTheLeastRecentlyUsedOfAllGroups) {
    for (uint32_t max : {32u, 100u, 4096u, 8192u, 10000u}) {
        SCOPED_TRACE(max);
        make(0, 0, max);
        m_counts.lru = 0;
        g_destroyed.clear();
        std::vector<std::string> keys;
        const uint32_t more = max / 4;
        for (uint32_t i = 0; i < max + more; ++i) {
            keys.push_back("session-key-" + std::to_string(i));
        }
        for (uint32_t i = 0; i < max; ++i) {
            ses_cache_release(m_cache, add(keys[i].c_str(), keys[i].c_str()));
        }
        EXPECT_EQ(m_counts.lru, 0);
        EXPECT_EQ(ses_cache_entry_count(m_cache), max);
        // Every other one of the oldest quarter is used again: the unused ones go first.
        for (uint32_t i = 0; i < more; i += 2) {
            ses_cache_release(m_cache, find(keys[i].c_str()));
        }
        for (uint32_t i = max; i < max + more; ++i) {
            ses_cache_release(m_cache, add(keys[i].c_str(), keys[i].c_str()));
        }
        EXPECT_EQ(ses_cache_entry_count(m_cache), max);
        EXPECT_EQ(m_counts.lru, static_cast<int>(more));
        std::vector<std::string> want;
        for (uint32_t i = 1; i < more; i += 2) {
            want.push_back(keys[i]);
        }
        for (uint32_t i = more; want.size() < more; ++i) {
            want.push_back(keys[i]);
        }
        std::vector<std::string> evicted;
        for (const auto& d : g_destroyed) {
            evicted.push_back(d.data);
        }
        EXPECT_EQ(evicted, want);
        ses_cache_destroy(m_cache);
        m_cache = nullptr;
        g_destroyed.clear();
    }
}

// Threads adding at once past the maximum: every entry added and not kept is destroyed, and the
// cache ends holding the maximum.
TEST_F(SesCache, ConcurrentAddsPastTheMaximumKeepItAndDestroyTheRest) {
    make(0, 0, 4096);
    static std::atomic<int> destroyed{0};
    destroyed = 0;
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string k = "t" + std::to_string(t) + "-" + std::to_string(i);
                ses_cache_entry* e = nullptr;
                ses_cache_add(m_cache, 1, k.data(), static_cast<int32_t>(k.size()), nullptr, 0,
                              [](void*, ses_cache_destroy_reason_t) { ++destroyed; },
                              const_cast<char*>("x"), &e);
                ses_cache_release(m_cache, e);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(ses_cache_entry_count(m_cache), 4096u);
    EXPECT_EQ(destroyed.load(), kThreads * kEach - 4096);
}

// Look-ups make an entry the most recently used; a rename within the group keeps its place.
TEST_F(SesCache, EvictionFollowsUseOrderAndRenameKeepsThePlace) {
    make(0, 0, /*max_entries=*/32);  // one group: every key shares it
    for (int i = 0; i < 32; ++i) {
        std::string k = "key" + std::to_string(i);
        ses_cache_release(m_cache, add(k.c_str(), "x"));
    }
    ses_cache_release(m_cache, find("key0"));  // key1 is now the least recently used
    ses_cache_entry* e = find("key1");
    ses_cache_release(m_cache, find("key2"));
    ses_cache_release(m_cache, find("key0"));
    // key1 went to the front when found; renamed (longer, so it moves) it stays there.
    ASSERT_EQ(ses_cache_rename(m_cache, &e, "key1-renamed-to-a-longer-key", 28), 1);
    ses_cache_release(m_cache, e);
    const char* evicted[] = {"key3", "key4", "key5"};
    for (const char* k : evicted) {
        std::string n = std::string("new-") + k;
        ses_cache_release(m_cache, add(n.c_str(), k));
        ASSERT_FALSE(g_destroyed.empty());
        EXPECT_EQ(g_destroyed.back().data, "x") << k;
        EXPECT_EQ(find(k), nullptr) << k;
    }
    for (const char* k : {"key0", "key2", "key1-renamed-to-a-longer-key", "key6", "new-key3"}) {
        ses_cache_entry* kept = find(k);
        EXPECT_NE(kept, nullptr) << k;
        ses_cache_release(m_cache, kept);
    }
    EXPECT_EQ(ses_cache_entry_count(m_cache), 32u);
    EXPECT_EQ(m_counts.lru, 3);
}

// An unbounded group keeps no list order on look-ups, yet flush, sweep and destroy still
// visit its entries most recently used first.
TEST_F(SesCache, UnboundedGroupsVisitInUseOrder) {
    auto same_group_keys = [this](size_t n) {
        std::vector<std::string> keys;
        for (int i = 0; keys.size() < n; ++i) {
            std::string k = numbered_key(static_cast<unsigned>(i), "");
            if (ses_cache_group_of_key(m_cache, k.data(), static_cast<int32_t>(k.size())) == 7) {
                keys.push_back(k);
            }
        }
        return keys;
    };
    make(0, 0);
    std::vector<std::string> k = same_group_keys(6);  // the last one is a new name
    auto destroyed = [] {
        std::string order;
        for (const Destroyed& d : g_destroyed) {
            order += d.data + ";";
        }
        g_destroyed.clear();
        return order;
    };
    auto fill = [&](const int64_t* lifetime) {
        for (size_t i = 0; i < 5; ++i) {
            ses_cache_release(m_cache, add(k[i].c_str(), k[i].c_str(), lifetime));
        }
        ses_cache_release(m_cache, find(k[1].c_str()));
        ses_cache_release(m_cache, find(k[3].c_str()));
        ses_cache_entry* e = find(k[0].c_str());
        // Renamed within the group, the entry keeps its place.
        ASSERT_EQ(ses_cache_rename(m_cache, &e, k[5].data(), static_cast<int32_t>(k[5].size())),
                  1);
        ses_cache_release(m_cache, e);
        ses_cache_release(m_cache, find(k[2].c_str()));
    };
    const std::string expected = k[2] + ";" + k[0] + ";" + k[3] + ";" + k[1] + ";" + k[4] + ";";
    fill(nullptr);
    ses_cache_flush(m_cache);
    EXPECT_EQ(destroyed(), expected);

    int64_t soon = g_now + 5;
    fill(&soon);
    g_now += 5;
    ses_cache_sweep(m_cache);
    EXPECT_EQ(destroyed(), expected);

    fill(nullptr);
    ses_cache_destroy(m_cache);
    m_cache = nullptr;
    EXPECT_EQ(destroyed(), expected);
}

// Unbounded groups grow their index: many keys stay findable through adds, renames across
// groups, expiry by sweep and removal.
TEST_F(SesCache, ManyEntriesStayFindableAsTheIndexGrows) {
    make(0, 0);
    constexpr int kCount = 20000;
    std::vector<std::string> keys;
    for (int i = 0; i < kCount; ++i) {
        keys.push_back("session-" + std::to_string(i * 7919));
    }
    int64_t soon = g_now + 10;
    for (int i = 0; i < kCount; ++i) {
        ses_cache_release(m_cache, add(keys[i].c_str(), "d", i % 4 == 3 ? &soon : nullptr));
    }
    EXPECT_EQ(ses_cache_entry_count(m_cache), static_cast<uint32_t>(kCount));
    for (int i = 0; i < kCount; i += 2) {
        ses_cache_entry* e = find(keys[i].c_str());
        ASSERT_NE(e, nullptr) << keys[i];
        keys[i] += "/renamed";
        ASSERT_EQ(ses_cache_rename(m_cache, &e, keys[i].data(),
                                   static_cast<int32_t>(keys[i].size())),
                  1);
        ses_cache_release(m_cache, e);
    }
    g_now += 10;
    ses_cache_sweep(m_cache);
    EXPECT_EQ(ses_cache_entry_count(m_cache), static_cast<uint32_t>(kCount - kCount / 4));
    for (int i = 0; i < kCount; ++i) {
        ses_cache_entry* e = find(keys[i].c_str());
        if (i % 4 == 3) {
            EXPECT_EQ(e, nullptr) << keys[i];
            continue;
        }
        ASSERT_NE(e, nullptr) << keys[i];
        ses_cache_remove(m_cache, e);
    }
    EXPECT_EQ(ses_cache_entry_count(m_cache), 0u);
    EXPECT_EQ(m_counts.lifetime, kCount / 4);
}

// ses_cache_add_new refuses a taken key without waiting for its holder and changes nothing.
TEST_F(SesCache, AddNewRefusesATakenKeyEvenWhileAnotherThreadHoldsIt) {
    make(0, 0);
    ses_cache_entry* held = add("taken", "first");
    std::thread other([&] {
        ses_cache_entry* e = reinterpret_cast<ses_cache_entry*>(1);
        EXPECT_EQ(ses_cache_add_new(m_cache, 1, "taken", 5, nullptr, 0, record_destroy,
                                    const_cast<char*>("second"), &e),
                  0);
        EXPECT_EQ(e, nullptr);
        ASSERT_EQ(ses_cache_add_new(m_cache, 1, "free", 4, nullptr, 0, record_destroy,
                                    const_cast<char*>("third"), &e),
                  1);
        EXPECT_STREQ(static_cast<const char*>(ses_cache_get_data(e)), "third");
        ses_cache_release(m_cache, e);
    });
    other.join();
    EXPECT_STREQ(static_cast<const char*>(ses_cache_get_data(held)), "first");
    ses_cache_release(m_cache, held);
    EXPECT_TRUE(g_destroyed.empty());
    EXPECT_EQ(m_counts.add, 2);
    EXPECT_EQ(ses_cache_entry_count(m_cache), 2u);
}

TEST_F(SesCache, RenameKeepsTheEntryAndRefusesATakenKey) {
    make(0, 0);
    ses_cache_release(m_cache, add("other", "o"));
    ses_cache_entry* e = add("a-long-original-key", "d");
    EXPECT_EQ(ses_cache_rename(m_cache, &e, "other", 5), 0);
    EXPECT_EQ(ses_cache_rename(m_cache, &e, "a-long-original-key", 19), 0);
    ses_cache_release(m_cache, e);
    ses_cache_entry* again = find("a-long-original-key");
    ASSERT_NE(again, nullptr);

    // Shorter, then longer than the storage (the entry moves), over many groups.
    for (const char* key : {"s", "a-much-longer-key-than-any-before-it", "mid-key"}) {
        ASSERT_EQ(ses_cache_rename(m_cache, &again, key, static_cast<int32_t>(strlen(key))), 1);
        EXPECT_STREQ(static_cast<const char*>(ses_cache_get_data(again)), "d");
    }
    ses_cache_release(m_cache, again);
    EXPECT_EQ(find("a-long-original-key"), nullptr);
    EXPECT_EQ(find("s"), nullptr);
    EXPECT_EQ(find("mid-ke"), nullptr);
    ses_cache_entry* renamed = find("mid-key");
    ASSERT_NE(renamed, nullptr);
    ses_cache_release(m_cache, renamed);
    EXPECT_EQ(ses_cache_entry_count(m_cache), 2u);
}

// A look-up's miss hook that, once armed, holds its caller (and the group mutex it runs
// under) until released: another thread's operation on that group waits meanwhile.
std::atomic<bool> g_miss_armed{false};
std::atomic<bool> g_miss_holding{false};
std::atomic<bool> g_miss_release{false};

void holding_miss_hook() {
    if (g_miss_armed.exchange(false)) {
        g_miss_holding = true;
        g_miss_holding.notify_all();
        g_miss_release.wait(false);
    }
}

// A rename to a key of another group that turns out taken leaves the entry under its own key:
// while the rename waits for the other group, an add of the old key never finds it free, so
// the key never names two entries. Both orders of the two groups.
TEST_F(SesCache, RenameToATakenKeyOfAnotherGroupNeverFreesTheOldKey) {
    for (bool oldBelow : {true, false}) {
        SCOPED_TRACE(oldBelow ? "old group below the new one" : "old group above the new one");
        int enabled = 1;
        ses_cache_stats_hooks hooks{};
        hooks.enabled = &enabled;
        hooks.miss = holding_miss_hook;
        ASSERT_EQ(ses_cache_create(0, 0, 0, 0, 0, 0, 0, &hooks, &m_cache), 1);
        auto group = [&](const std::string& k) {
            return ses_cache_group_of_key(m_cache, k.data(), static_cast<int32_t>(k.size()));
        };
        // The taken key B in a middle group, a missing key M in the same group, the old key A
        // below or above it.
        std::string b;
        for (unsigned n = 0; b.empty() || group(b) < 64 || group(b) > 192; ++n) {
            b = numbered_key(n, "b");
        }
        std::string m;
        for (unsigned n = 0; m.empty() || group(m) != group(b); ++n) {
            m = numbered_key(n, "m");
        }
        std::string a;
        for (unsigned n = 0; a.empty() || (oldBelow ? group(a) >= group(b) : group(a) <= group(b));
             ++n) {
            a = numbered_key(n, "a");
        }
        ses_cache_release(m_cache, add(b.c_str(), "b"));

        g_miss_armed = true;
        g_miss_holding = false;
        g_miss_release = false;
        std::thread blocker([&] { EXPECT_EQ(find(m.c_str()), nullptr); });
        g_miss_holding.wait(false);

        std::atomic<bool> renaming{false};
        int renamed = -1;
        std::thread renamer([&] {
            ses_cache_entry* e = add(a.c_str(), "x");
            renaming = true;
            renamed = ses_cache_rename(m_cache, &e, b.data(), static_cast<int32_t>(b.size()));
            ses_cache_release(m_cache, e);
        });
        while (!renaming.load()) {
            std::this_thread::yield();
        }
        // Adds of the old key while the rename waits: none may succeed.
        std::atomic<bool> adderDone{false};
        bool added = false;
        std::thread adder([&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (!added && std::chrono::steady_clock::now() < until) {
                ses_cache_entry* e = nullptr;
                if (ses_cache_add_new(m_cache, 1, a.data(), static_cast<int32_t>(a.size()),
                                      nullptr, 0, record_destroy, const_cast<char*>("dup"),
                                      &e) != 0) {
                    added = true;
                    ses_cache_release(m_cache, e);
                }
            }
            adderDone = true;
        });
        // The adder may itself wait for the old group behind the rename: it is let go after
        // a while.
        for (int i = 0; i < 100 && !adderDone.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        g_miss_release = true;
        g_miss_release.notify_all();
        blocker.join();
        renamer.join();
        adder.join();

        EXPECT_EQ(renamed, 0);
        EXPECT_FALSE(added);
        EXPECT_EQ(ses_cache_entry_count(m_cache), 2u);
        ses_cache_entry* e = find(a.c_str());
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(static_cast<const char*>(ses_cache_get_data(e)), "x");
        ses_cache_release(m_cache, e);
        ses_cache_destroy(m_cache);
        m_cache = nullptr;
    }
}

TEST_F(SesCache, EntriesNotHeldByTheCallerAreLeftAlone) {
    make(0, 0);
    ses_cache_entry* e = add("k", "d");
    ses_cache_release(m_cache, e);
    // e is free now: every entry operation on it does nothing.
    ses_cache_remove(m_cache, e);
    EXPECT_EQ(ses_cache_get_data(e), nullptr);
    EXPECT_EQ(ses_cache_entry_count(m_cache), 1u);
    std::thread other([&] {
        ses_cache_entry* mine = find("k");
        ASSERT_NE(mine, nullptr);
        ses_cache_release(m_cache, mine);
    });
    other.join();
}

TEST_F(SesCache, ReactivateWithResetLifetimeOnACacheWithoutLifetimeClearsIt) {
    make(0, 0, 0, 1, 1, 0);
    int64_t end = g_now + 10;
    ses_cache_entry* e = add("k", "d", &end);
    ses_cache_entry_reactivate(m_cache, e);
    EXPECT_EQ(ses_cache_get_lifetime_timeout(e), 0);
    ses_cache_release(m_cache, e);
}

TEST_F(SesCache, ASecondThreadWaitsForTheHolder) {
    make(0, 0);
    ses_cache_entry* e = add("k", "d");
    std::atomic<bool> found{false};
    std::thread other([&] {
        ses_cache_entry* mine = find("k");
        found = mine != nullptr;
        ses_cache_release(m_cache, mine);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(found.load());
    // The holder gets the entry again without waiting; one release ends the hold.
    EXPECT_EQ(find("k"), e);
    ses_cache_release(m_cache, e);
    other.join();
    EXPECT_TRUE(found.load());
}

// A release gives the entry back without the group mutex: the holds stay exclusive (the
// count in the entry's data is written only under a hold) and no waiter misses its wake-up.
TEST_F(SesCache, HoldsOnOneEntryPassBetweenThreadsWithoutLosses) {
    make(0, 0);
    long count = 0;
    ses_cache_entry* first = nullptr;
    ASSERT_EQ(ses_cache_add(m_cache, 1, "one", 3, nullptr, 0, nullptr, &count, &first), 1);
    ses_cache_release(m_cache, first);
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kRounds; ++i) {
                ses_cache_entry* e = find("one");
                ASSERT_NE(e, nullptr);
                ++*static_cast<long*>(ses_cache_get_data(e));
                ses_cache_release(m_cache, e);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ses_cache_entry* e = find("one");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*static_cast<long*>(ses_cache_get_data(e)), long{kThreads} * kRounds);
    ses_cache_release(m_cache, e);
}

// Keys that differ in one byte, as session keys do, spread over the lock groups.
TEST_F(SesCache, SimilarKeysSpreadOverTheGroups) {
    make(0, 0);
    const uint32_t groups = ses_cache_group_count(m_cache);
    ASSERT_EQ(groups, 256u);
    for (std::string base :
         {std::string("QmFzZTY0IHNlc3Npb24ga2V5IG9mIHRoaXJ0eS1zaXggYnl0ZXM=:default"),
          std::string("ab"), std::string("abcdef")}) {
        std::vector<bool> used(groups);
        uint32_t distinct = 0;
        for (size_t at = 0; at < base.size(); ++at) {
            for (int b = 0; b < 64; ++b) {
                std::string k = base;
                k[at] = static_cast<char>('0' + b);
                uint32_t g =
                    ses_cache_group_of_key(m_cache, k.data(), static_cast<int32_t>(k.size()));
                ASSERT_LT(g, groups);
                distinct += used[g] ? 0 : 1;
                used[g] = true;
            }
        }
        // Uniform placement of n keys fills about 256 * (1 - e^(-n/256)) groups.
        size_t n = base.size() * 64;
        EXPECT_GE(distinct, n >= 1024 ? 250u : n >= 384 ? 190u : 90u) << base;
    }
}

TEST_F(SesCache, FlushDuringAHoldDestroysTheEntryAtRelease) {
    make(0, 0);
    ses_cache_release(m_cache, add("free", "free"));
    std::atomic<int> stage{0};
    std::thread holder([&] {
        ses_cache_entry* e = add("held", "held");
        stage = 1;
        while (stage.load() != 2) {
            std::this_thread::yield();
        }
        ses_cache_release(m_cache, e);
    });
    while (stage.load() != 1) {
        std::this_thread::yield();
    }
    ses_cache_flush(m_cache);
    {
        std::lock_guard<std::mutex> lock(g_destroyed_mutex);
        ASSERT_EQ(g_destroyed.size(), 1u);
        EXPECT_EQ(g_destroyed[0].data, "free");
    }
    stage = 2;
    holder.join();
    ASSERT_EQ(g_destroyed.size(), 2u);
    EXPECT_EQ(g_destroyed[1].data, "held");
    EXPECT_EQ(g_destroyed[1].reason, SES_CACHE_DESTROY_FLUSHED);
    EXPECT_EQ(ses_cache_entry_count(m_cache), 0u);
}

// Sixteen threads add, find, rename and remove random keys of a small key space; at the end
// every entry that was added is either still there or was destroyed exactly once.
TEST_F(SesCache, SixteenThreadsKeepConsistentCounts) {
    ses_cache_set_clock(nullptr);
    make(0, 0, 512);
    std::atomic<int> live{0};
    std::atomic<int> destroyed{0};
    static std::atomic<int>* s_destroyed = nullptr;
    s_destroyed = &destroyed;
    auto destroy = [](void* data, ses_cache_destroy_reason_t) {
        delete static_cast<int*>(data);
        ++*s_destroyed;
    };
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 4000; ++i) {
                std::string key = numbered_key(rng() % 300, "");
                ses_cache_entry* e = nullptr;
                switch (rng() % 4) {
                    case 0:
                        ses_cache_add(m_cache, 1, key.data(), static_cast<int32_t>(key.size()),
                                      nullptr, 0, destroy, new int(t), &e);
                        ++added;
                        ses_cache_release(m_cache, e);
                        break;
                    case 1:
                        if (ses_cache_lookup(m_cache, 1, key.data(),
                                             static_cast<int32_t>(key.size()), 1, 1, &e) != 0) {
                            EXPECT_NE(ses_cache_get_data(e), nullptr);
                            ses_cache_release(m_cache, e);
                        }
                        break;
                    case 2:
                        if (ses_cache_lookup(m_cache, 1, key.data(),
                                             static_cast<int32_t>(key.size()), 0, 0, &e) != 0) {
                            std::string to = numbered_key(rng() % 300, "renamed");
                            ses_cache_rename(m_cache, &e, to.data(),
                                             static_cast<int32_t>(to.size()));
                            ses_cache_release(m_cache, e);
                        }
                        break;
                    default:
                        if (ses_cache_lookup(m_cache, 1, key.data(),
                                             static_cast<int32_t>(key.size()), 0, 0, &e) != 0) {
                            ses_cache_remove(m_cache, e);
                        }
                        break;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    live = static_cast<int>(ses_cache_entry_count(m_cache));
    EXPECT_EQ(added.load(), live.load() + destroyed.load());
    ses_cache_destroy(m_cache);
    m_cache = nullptr;
    EXPECT_EQ(added.load(), destroyed.load());
}

// The expiry thread sweeps on its own: an entry whose short lifetime ended goes without a
// look-up.
TEST_F(SesCache, ExpiryThreadRemovesEndedEntries) {
    ses_cache_set_clock(nullptr);
    ses_cache_stats_hooks hooks = counting_hooks();
    ASSERT_EQ(ses_cache_create(1, 0, 0, 0, 0, 0, 0, &hooks, &m_cache), 1);
    int64_t past = 1;
    ses_cache_release(m_cache, add("k", "d", &past));
    for (int i = 0; i < 300 && ses_cache_entry_count(m_cache) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ses_cache_entry_count(m_cache), 0u);
}

}  // namespace
