/*
 * Exercises the cached clock and the expiring list, partly with made-up times passed straight to
 * trim and partly with the real cleaner thread. Entries that count their own destruction show
 * whether something was deleted, merely unlinked or still held. The threaded cases also check that
 * trimming respects the minimum and that each entry made is deleted by the time the list is gone.
 */
#include "webplugin/core/threads/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(GTWTime, CachedTimeIsRecentAndSharedByReaders) {
    // Taken before the clock exists: its cached second may lag a later reading.
    int64_t before = GTWTime::now();
    GTWTime clock(5);
    int64_t t = clock.time();
    EXPECT_GE(t, before);
    EXPECT_LE(t, GTWTime::now());
    std::atomic<bool> bad{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([&] {
            auto end = std::chrono::steady_clock::now() + 300ms;
            while (std::chrono::steady_clock::now() < end) {
                int64_t v = clock.time();
                int64_t n = GTWTime::now();
                // The cached value is read first, so it should not exceed the later direct
                // reading. The 8 seconds allow the 5-second refresh interval plus 3 for a late
                // refresh.
                if (v > n || v < n - 8)
                    bad = true;
            }
        });
    }
    for (auto& r : readers)
        r.join();
    EXPECT_FALSE(bad.load());
}

// The first time() starts the clock's thread, so the destructor has to cut short a 60-second
// interval to finish within 5 seconds.
TEST(GTWTime, DestructionDoesNotWaitForTheInterval) {
    auto t0 = std::chrono::steady_clock::now();
    {
        GTWTime clock(60);
        clock.time();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// The counter is static and thus shared by the tests, which is why the fixture resets it. It is
// atomic because the cleaner thread may run the destructor.
struct Counted : GTWExpiringListEntryBase {
    static std::atomic<int> deleted;
    int value;
    Counted(int64_t stamp, int v) : GTWExpiringListEntryBase(stamp), value(v) {}
    ~Counted() override { ++deleted; }
};
std::atomic<int> Counted::deleted{0};

class ExpiringListTest : public ::testing::Test {
  protected:
    void SetUp() override { Counted::deleted = 0; }
};

TEST_F(ExpiringListTest, TrimKeepsTheMinimumAndTheNotYetExpired) {
    GTWExpiringListBase list(true, nullptr);
    ASSERT_EQ(list.initialize(10, 2), 0u);
    // A small invented time works because the cleaner first wakes after 10 real seconds, long
    // after these direct trim calls are done.
    int64_t now = 1000;
    list.lock();
    list.add(new Counted(now - 100, 1));
    list.add(new Counted(now - 100, 2));
    list.add(new Counted(now - 100, 3));
    list.unlock();
    // All three have expired, but the minimum is 2: the first goes while the count is 3, and the
    // loop stops at 2.
    EXPECT_EQ(list.trim(now), 1u);
    EXPECT_EQ(list.entries(), 2u);
    EXPECT_EQ(Counted::deleted.load(), 1);
    // Removal takes the newest; the cleaner took the oldest.
    list.lock();
    auto* e = static_cast<Counted*>(list.remove());
    list.unlock();
    EXPECT_EQ(e->value, 3);
    delete e;

    GTWExpiringListBase edge(true, nullptr);
    ASSERT_EQ(edge.initialize(10, 0), 0u);
    edge.add(new Counted(now - 10, 1));  // stamp + expiry == now: kept
    edge.add(new Counted(now - 5, 2));
    EXPECT_EQ(edge.trim(now), 0u);
    // At 1001 the stamp 990 has expired (990 + 10 < 1001), while 995 lasts until 1005.
    EXPECT_EQ(edge.trim(now + 1), 1u);
    // Placed between two neighbours, so that unlinking it joins them and leaves both ends of the
    // chain alone.
    Counted* mid = new Counted(now, 3);
    edge.add(mid);
    edge.add(new Counted(now, 4));
    EXPECT_EQ(edge.removeEntry(mid), mid);
    EXPECT_EQ(edge.removeEntry(nullptr), nullptr);
    // The list no longer holds this entry, so the test must delete it.
    delete mid;
    EXPECT_EQ(edge.entries(), 2u);
}

TEST_F(ExpiringListTest, CleanerThreadDeletesExpiredEntries) {
    {
        GTWExpiringListBase list(true, nullptr);
        // The stamps lie 100 seconds back, so the first pass, about a second from now, can take
        // all five.
        ASSERT_EQ(list.initialize(1, 0), 0u);
        list.lock();
        for (int i = 0; i < 5; ++i)
            list.add(new Counted(GTWTime::now() - 100, i));
        list.unlock();
        // The cleaner takes the entries off the list under its mutex and deletes them after
        // letting it go: wait for the deletions, not for an empty list.
        auto end = std::chrono::steady_clock::now() + 15s;
        while (Counted::deleted.load() < 5 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(Counted::deleted.load(), 5);
        list.lock();
        EXPECT_EQ(list.entries(), 0u);
        list.unlock();
    }
}

TEST_F(ExpiringListTest, ZeroExpiryKeepsEntriesUntilDestruction) {
    {
        GTWExpiringListBase list(true, nullptr);
        // No cleaner is started for a zero expiry, which is why the adds below can do without the
        // lock.
        ASSERT_EQ(list.initialize(0, 0), 0u);
        list.add(new Counted(0, 1));
        list.add(new Counted(0, 2));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(list.entries(), 2u);
    }
    // Checked after the scope closes, since it is the list's destructor that deletes both entries.
    EXPECT_EQ(Counted::deleted.load(), 2);
}

// Eight threads add and remove under the list lock while the cleaner trims.
TEST_F(ExpiringListTest, ConcurrentUseWithTheCleaner) {
    std::atomic<int> made{0};
    {
        GTWExpiringListBase list(true, nullptr);
        ASSERT_EQ(list.initialize(1, 3), 0u);
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    list.lock();
                    // Odd rounds add entries that expired long ago and even rounds fresh ones, so
                    // the cleaner meets both kinds while the workers run.
                    list.add(new Counted(i % 2 ? 0 : GTWTime::now(), t));
                    ++made;
                    // Add and remove happen under one hold of the lock, so the newest entry is the
                    // one this thread just added. It is deleted after the unlock to keep the hold
                    // short.
                    GTWExpiringListEntryBase* e = (i % 3 == 0) ? list.remove() : nullptr;
                    list.unlock();
                    delete e;
                }
            });
        }
        for (auto& w : workers)
            w.join();
        // A time 100 seconds ahead makes every remaining stamp expired, so only the minimum of 3
        // can stop the trim.
        list.trim(GTWTime::now() + 100);
        list.lock();
        EXPECT_EQ(list.entries(), 3u);
        list.unlock();
    }
    // By now the list's destructor has joined the cleaner and deleted the last 3, so the two
    // totals must agree.
    EXPECT_EQ(Counted::deleted.load(), made.load());
}

TEST(ExpiringList, TypedListOnAnAllocatorOwnsItsItems) {
    struct Item {
        std::atomic<int>* gone;
        ~Item() { ++*gone; }
    };
    std::atomic<int> gone{0};
    {
        GTWExpiringList<Item> list(true, nullptr);
        ASSERT_EQ(list.initialize(0, 0), 0u);
        ASSERT_TRUE(list.addItem(new Item{&gone}));
        ASSERT_TRUE(list.addItem(new Item{&gone}));
        // removeItem takes the item out of its entry before deleting the entry, so even an owning
        // list leaves this item alive and gone at 0.
        Item* back = list.removeItem();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(gone.load(), 0);
        delete back;
    }
    // One deletion is the test's own, the other comes from the entry still on the list when it was
    // destroyed.
    EXPECT_EQ(gone.load(), 2);
}

}  // namespace
