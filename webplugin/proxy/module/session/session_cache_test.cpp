#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "webplugin/proxy/module/session/session_cache.h"
#include "webplugin/proxy/module/session/session_test_util.h"
#include "webplugin/proxy/stats/stats_mgr.h"

namespace {

GTWStringRef R(const char* t) {
    return GTWStringRef(t, -1, true);
}

class SessionCacheTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        GTWStringSessionKey::initializeMemMgr(0, 0, 16);
        GTWStatsMgr::create()->sesCache().enable(true);
    }
    void SetUp() override { GTWStatsMgr::getInstance()->sesCache().reset(); }

    GTWStringSessionKey* key(const std::string& text) {
        auto* k = new GTWStringSessionKey();
        k->set(GTWStringRef(text.c_str(), static_cast<int32_t>(text.size())), true);
        return k;
    }
    // Stores a new session under the key and gives back its lock and reference.
    GTWSession* store(GTWSessionCache& cache, const std::string& k, int mode = 0) {
        GTWSession* s = host.make();
        s->setStorageMode(static_cast<GTWSession::gtw_storage_mode>(mode));
        EXPECT_EQ(cache.put(key(k), s), 0);
        s->unlock();
        return s;
    }
    GTWSession* find(GTWSessionCache& cache, const std::string& k) {
        GTWStringSessionKey probe;
        probe.set(GTWStringRef(k.c_str(), static_cast<int32_t>(k.size())), false);
        GTWSessionRef ref;
        if (cache.get(&probe, &ref) != 0)
            return nullptr;
        return ref.getSession();  // released with the reference
    }
    uint64_t stat(int e) { return GTWStatsMgr::getInstance()->sesCache().count(e); }

    SessionHost host{10'000};
};

TEST_F(SessionCacheTest, EvictsTheLeastRecentlyUsedAtTheSecondPutBeyondTheLimit) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 600, 3600, 1, 2, 4), 0);  // limit 3
    GTWStringSessionKey probe;
    probe.set(R("k0"), false);
    GTWSessionMRUQueue* q = cache.bucket(probe);
    for (int i = 0; i < 4; ++i)
        store(cache, "k" + std::to_string(i));
    EXPECT_EQ(q->liveCount(), 4u);
    EXPECT_EQ(stat(6), 0u);
    ASSERT_NE(find(cache, "k0"), nullptr);  // k0 becomes the most recently used
    store(cache, "k4");
    EXPECT_EQ(q->liveCount(), 4u);
    EXPECT_EQ(stat(6), 1u);
    EXPECT_EQ(find(cache, "k1"), nullptr);
    EXPECT_NE(find(cache, "k0"), nullptr);
    EXPECT_EQ(cache.shutdown(), 0);
}

TEST_F(SessionCacheTest, StorageModeOneBringsTheOlderSessionBack) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 600, 3600, 51, 100, 4), 0);
    GTWSession* older = store(cache, "user");
    GTWSession* newer = store(cache, "user", 1);
    EXPECT_EQ(find(cache, "user"), newer);
    GTWStringSessionKey probe;
    probe.set(R("user"), false);
    bool restored = false;
    ASSERT_EQ(cache.remove(&probe, &restored), 0);
    EXPECT_TRUE(restored);
    EXPECT_EQ(find(cache, "user"), older);
    // A terminated newer session gives way at its next look-up too.
    GTWSession* third = store(cache, "user", 1);
    third->terminate(true);
    EXPECT_EQ(find(cache, "user"), older);
    EXPECT_EQ(cache.shutdown(), 0);
}

TEST_F(SessionCacheTest, PutLowersButNeverRaisesTimeOuts) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 600, 3600, 51, 100, 4), 0);
    struct Case {
        int idle, life, wantIdle, wantLife;
    } cases[] = {{0, 0, 600, 3600}, {100, 7200, 100, 3600}, {900, 60, 600, 60}};
    int n = 0;
    for (const Case& c : cases) {
        GTWSession* s = host.make();
        if (c.idle)
            s->setIdleTimeout(c.idle);
        if (c.life)
            s->setLifetimeTimeout(c.life);
        ASSERT_EQ(cache.put(key("t" + std::to_string(n++)), s), 0);
        EXPECT_EQ(s->getIdleTimeout(), c.wantIdle);
        EXPECT_EQ(s->getLifetimeTimeout(), c.wantLife);
        s->unlock();
    }
    EXPECT_EQ(cache.shutdown(), 0);
}

TEST_F(SessionCacheTest, TimedOutSessionIsToldOnceAfterLeavingTheTable) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 60, 3600, 51, 100, 4), 0);
    host.moduleIF.filedBaseline = GTWSession::tableEntries();
    GTWSession* s = host.make();
    GTWStringRef id;
    ASSERT_EQ(s->getSessionID(id), 0);
    s->registerForEvents(&host.moduleIF);
    ASSERT_EQ(cache.put(key("idle"), s), 0);
    s->unlock();
    store(cache, "fresh");
    host.clock.setTestTime(10'000 + 30);
    cache.checkTimeouts(10'000 + 30);
    EXPECT_EQ(host.moduleIF.events[1], 0);
    cache.checkTimeouts(10'000 + 61);
    EXPECT_EQ(host.moduleIF.events[1], 1);
    EXPECT_FALSE(host.moduleIF.filedAtEnd);
    EXPECT_EQ(stat(4), 2u);  // both idled out
    EXPECT_EQ(stat(6), 0u);  // and were not counted again as evictions
    cache.checkTimeouts(10'000 + 120);
    EXPECT_EQ(host.moduleIF.events[1], 1);
    EXPECT_EQ(find(cache, "idle"), nullptr);
    EXPECT_EQ(cache.shutdown(), 0);
}

TEST_F(SessionCacheTest, ConcurrentLookupsStoresRemovalsAndSweeps) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 5, 3600, 7, 64, 8), 0);
    std::vector<std::thread> threads;
    std::atomic<int> located{0};
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                std::string k = "u" + std::to_string((t * 7 + i) % 40);
                switch ((t + i) % 5) {
                    case 0: {
                        GTWSession* s = host.make();
                        GTWStringRef id;
                        s->getSessionID(id);
                        if (cache.put(key(k), s) == 0)
                            s->unlock();
                        break;
                    }
                    case 1:
                    case 2: {
                        GTWStringSessionKey probe;
                        probe.set(GTWStringRef(k.c_str(), static_cast<int32_t>(k.size())), false);
                        GTWSessionRef ref;
                        if (cache.get(&probe, &ref) == 0) {
                            GTWStringRef id;
                            ref.getSession()->getSessionID(id);
                            std::string idText(id.getData(), static_cast<size_t>(id.getLen()));
                            ref.releaseSession();
                            GTWSession* found = nullptr;
                            if (GTWSession::locateSession(R(idText.c_str()), &found) == 0) {
                                ++located;
                                found->unlock();
                            }
                        }
                        break;
                    }
                    case 3: {
                        GTWStringSessionKey probe;
                        probe.set(GTWStringRef(k.c_str(), static_cast<int32_t>(k.size())), false);
                        cache.remove(&probe, nullptr);
                        break;
                    }
                    default:
                        cache.checkTimeouts(10'000 + (i % 3) * 10);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_GT(located.load(), 0);
    EXPECT_EQ(cache.clear(), 0);
    cache.checkTimeouts(10'000);
    EXPECT_EQ(cache.shutdown(), 0);
}

}  // namespace
