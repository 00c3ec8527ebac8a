#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// The evicted session's modules are told it was evicted, not that it ended: a session another
// server shares lives on there, and only its idle report is due (at its own idle time).
TEST_F(SessionCacheTest, EvictsTheLeastRecentlyUsedAtTheSecondPutBeyondTheLimit) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 600, 3600, 1, 2, 4), 0);  // limit 3
    GTWStringSessionKey probe;
    probe.set(R("k0"), false);
    GTWSessionMRUQueue* q = cache.bucket(probe);
    for (int i = 0; i < 4; ++i) {
        GTWSession* s = store(cache, "k" + std::to_string(i));
        if (i == 1)
            s->registerForEvents(&host.moduleIF);
    }
    EXPECT_EQ(q->liveCount(), 4u);
    EXPECT_EQ(stat(6), 0u);
    ASSERT_NE(find(cache, "k0"), nullptr);  // k0 becomes the most recently used
    store(cache, "k4");
    EXPECT_EQ(q->liveCount(), 4u);
    EXPECT_EQ(stat(6), 1u);
    EXPECT_EQ(find(cache, "k1"), nullptr);
    EXPECT_NE(find(cache, "k0"), nullptr);
    EXPECT_EQ(host.moduleIF.events[GTWSession::sessionEvicted], 1);
    EXPECT_EQ(host.moduleIF.events[1], 0);
    EXPECT_EQ(cache.shutdown(), 0);
}

// A look-up whose wait for the session lock timed out finds nothing, but the key keeps its
// session: once the holder lets it go, the next look-up finds it again.
TEST_F(SessionCacheTest, AKeyWhoseLockWaitTimedOutStaysUsable) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 600, 3600, 1, 2, 4), 0);
    GTWSession* s = store(cache, "k");
    GTWStringSessionKey probe;
    probe.set(R("k"), false);
    {
        GTWSessionRef held;
        ASSERT_EQ(cache.get(&probe, &held), 0);
        ASSERT_EQ(held.getSession(), s);
        GTWSession::kSessionLockTimeout = 0;  // lowered: the wait ends at once
        GTWSession* seen = s;
        std::thread([&] { seen = find(cache, "k"); }).join();
        GTWSession::kSessionLockTimeout = 30;
        EXPECT_EQ(seen, nullptr);
        EXPECT_TRUE(cache.contains(&probe));
    }
    EXPECT_EQ(find(cache, "k"), s);
    GTWSession* again = nullptr;
    std::thread([&] { again = find(cache, "k"); }).join();
    EXPECT_EQ(again, s);
    EXPECT_EQ(cache.shutdown(), 0);
}

// A look-up into a reference that already holds the session leaves it holding the session
// once: when the reference lets go, another thread gets the session.
TEST_F(SessionCacheTest, LookUpIntoTheReferenceThatHoldsTheSession) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 600, 3600, 1, 2, 4), 0);
    GTWSession* s = store(cache, "k");
    GTWStringSessionKey probe;
    probe.set(R("k"), false);
    {
        GTWSessionRef ref;
        ASSERT_EQ(cache.get(&probe, &ref), 0);
        ASSERT_EQ(cache.get(&probe, &ref), 0);
        EXPECT_EQ(ref.getSession(), s);
    }
    GTWSession::kSessionLockTimeout = 0;
    GTWSession* other = nullptr;
    std::thread([&] { other = find(cache, "k"); }).join();
    GTWSession::kSessionLockTimeout = 30;
    EXPECT_EQ(other, s);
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

// A session that, as the cache deletes it, asks the session table for itself: a thread that
// locates it by id at that moment would be left holding a freed session.
class TableProbeSession : public GTWSession {
  public:
    TableProbeSession(SessionHost& host, int* locatableAtDeletion)
        : GTWSession(&host.locks, &host.clock, 0, &host.moduleIF, nullptr),
          m_locatable(locatableAtDeletion) {
        GTWStringRef id;
        GTW_ASSERT(getSessionID(id) == 0);
        m_id.assign(id.getData(), static_cast<size_t>(id.getLen()));
    }
    void deleteMe() override {
        GTWSession* found = nullptr;
        if (GTWSession::locateSession(R(m_id.c_str()), &found) == 0) {
            ++*m_locatable;
            found->unlock();
        }
        GTWSession::deleteMe();
    }
    const std::string& id() const { return m_id; }

  private:
    int* m_locatable;
    std::string m_id;
};

TEST_F(SessionCacheTest, SessionLeavingTheCacheIsOutOfTheTableBeforeItIsDeleted) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 60, 3600, 1, 100, 4), 0);
    auto storeProbe = [&](const std::string& k, int* locatable, GTWSessionCache* into = nullptr) {
        auto* s = new TableProbeSession(host, locatable);
        EXPECT_EQ((into != nullptr ? into : &cache)->put(key(k), s), 0);
        s->unlock();
        return s;
    };
    // Replaced by a session under the same key, unreferenced: deleted at once.
    {
        int locatable = 0;
        storeProbe("replaced", &locatable);
        store(cache, "replaced");
        EXPECT_EQ(locatable, 0) << "replaced while unreferenced";
    }
    // Replaced while a transaction holds it through its id: deleted by the sweep once let go.
    {
        int locatable = 0;
        TableProbeSession* s = storeProbe("held", &locatable);
        GTWSession* found = nullptr;
        ASSERT_EQ(GTWSession::locateSession(R(s->id().c_str()), &found), 0);
        store(cache, "held");
        // Out of the cache, it is out of the table too.
        GTWSession* again = nullptr;
        if (GTWSession::locateSession(R(s->id().c_str()), &again) == 0) {
            ADD_FAILURE() << "a replaced session is still located by its id";
            again->unlock();
        }
        found->unlock();
        cache.checkTimeouts(10'000);
        EXPECT_EQ(locatable, 0) << "replaced while held, then swept";
    }
    // Terminated: dropped at its next look-up.
    {
        int locatable = 0;
        TableProbeSession* s = storeProbe("ended", &locatable);
        s->terminate(true);
        EXPECT_EQ(find(cache, "ended"), nullptr);
        EXPECT_EQ(locatable, 0) << "terminated";
    }
    // Still stored when its cache shuts down.
    {
        int locatable = 0;
        GTWSessionCache other;
        ASSERT_EQ(other.initialize(nullptr, 60, 3600, 1, 100, 4), 0);
        storeProbe("kept", &locatable, &other);
        EXPECT_EQ(other.shutdown(), 0);
        EXPECT_EQ(locatable, 0) << "shut down";
    }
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
    // How many look-ups hit depends on the scheduling; one made after the storm must.
    GTWSession* s = host.make();
    ASSERT_EQ(cache.put(key("after"), s), 0);
    s->unlock();
    GTWStringSessionKey probe;
    probe.set(GTWStringRef("after", 5), false);
    GTWSessionRef ref;
    ASSERT_EQ(cache.get(&probe, &ref), 0);
    GTWStringRef id;
    ref.getSession()->getSessionID(id);
    std::string idText(id.getData(), static_cast<size_t>(id.getLen()));
    ref.releaseSession();
    GTWSession* found = nullptr;
    ASSERT_EQ(GTWSession::locateSession(R(idText.c_str()), &found), 0);
    found->unlock();
    EXPECT_EQ(cache.clear(), 0);
    cache.checkTimeouts(10'000);
    EXPECT_EQ(cache.shutdown(), 0);
}

// Sessions kept behind newer ones under the same keys while other threads look up, remove and
// sweep: a look-up, removal or sweep that let its bucket lock go may find its entry displaced
// when it comes back. Afterwards every session is gone from the bucket and the table.
TEST_F(SessionCacheTest, ConcurrentStoresKeepingDisplacedSessions) {
    GTWSessionCache cache;
    ASSERT_EQ(cache.initialize(nullptr, 600, 3600, 1, 1000, 4), 0);
    uint32_t baseline = GTWSession::tableEntries();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                std::string k = "d" + std::to_string((t + i / 4) % 3);
                GTWStringSessionKey probe;
                probe.set(GTWStringRef(k.c_str(), static_cast<int32_t>(k.size())), false);
                switch ((t + i) % 4) {
                    case 0: {
                        GTWSession* s = host.make();
                        GTWStringRef id;
                        s->getSessionID(id);
                        s->setStorageMode(GTWSession::gtw_storage_keep_displaced);
                        if (cache.put(key(k), s) == 0)
                            s->unlock();
                        break;
                    }
                    case 1: {
                        GTWSessionRef ref;
                        cache.get(&probe, &ref);
                        break;
                    }
                    case 2:
                        cache.remove(&probe, nullptr);
                        break;
                    default:
                        // Every other sweep is past the sessions' idle time-out.
                        cache.checkTimeouts(10'000 + (i / 4) % 2 * 700);
                }
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(cache.clear(), 0);
    cache.checkTimeouts(10'000);
    GTWStringSessionKey probe;
    probe.set(R("d0"), false);
    EXPECT_EQ(cache.bucket(probe)->liveCount(), 0u);
    EXPECT_EQ(GTWSession::tableEntries(), baseline);
    EXPECT_EQ(cache.shutdown(), 0);
    EXPECT_EQ(GTWSession::tableEntries(), baseline);
}

}  // namespace

namespace {

// The bucket's lock: its exclusive holder takes it again and lets it go only at the last
// unlock; shared holders and exclusive ones never overlap.
TEST(SessionBucketLock, NestedExclusiveHoldsAndReadersAgainstWriters) {
    GTWSessionBucketLock lock;
    ASSERT_EQ(lock.init(), 0);
    std::atomic<bool> taken{false};
    lock.wrlock();
    lock.wrlock();
    lock.wrlock();
    std::thread other([&] {
        lock.wrlock();
        taken = true;
        lock.unlock();
    });
    lock.unlock();
    lock.unlock();
    // Still held once: the other thread cannot have it yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken.load());
    lock.unlock();
    other.join();
    EXPECT_TRUE(taken.load());

    // Writers change a pair that readers must always see equal.
    int a = 0, b = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                if (t < 2) {
                    lock.wrlock();
                    lock.wrlock();
                    ++a;
                    ++b;
                    lock.unlock();
                    lock.unlock();
                } else {
                    lock.rdlock();
                    if (a != b)
                        ++torn;
                    lock.unlock();
                }
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 40000);
    lock.destroy();
}

}  // namespace
