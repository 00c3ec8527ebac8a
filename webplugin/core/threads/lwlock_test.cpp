#include "webplugin/core/threads/lwlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "webplugin/core/msg/status.h"

using namespace std::chrono_literals;

namespace {

TEST(LWLock, PairsAreHandedOutInTurn) {
    GTWLWLockMgr mgr;
    ASSERT_EQ(mgr.initialize(4), 0u);
    std::vector<int> ids;
    std::vector<std::unique_ptr<GTWLWLock>> locks;
    for (int i = 0; i < 5; ++i) {
        locks.push_back(std::make_unique<GTWLWLock>(&mgr));
        ids.push_back(locks.back()->id());
    }
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 0, 1}));
}

// The holder may take the lock again; each hold needs its unlock, and only the last frees it.
TEST(LWLock, HolderMayRelockAndEachHoldNeedsItsUnlock) {
    GTWLWLockMgr mgr;
    ASSERT_EQ(mgr.initialize(2), 0u);
    GTWLWLock l(&mgr);
    EXPECT_FALSE(l.isLocked());
    EXPECT_EQ(l.lock(), 0u);
    EXPECT_EQ(l.lock(), 0u);
    EXPECT_EQ(l.lock(), 0u);
    EXPECT_TRUE(l.isLockedByMe());
    auto otherGets = [&] {
        uint32_t st = 1;
        std::thread([&] {
            st = l.lock(0);
            if (st == 0)
                l.unlock();
        }).join();
        return st;
    };
    for (int left = 2; left > 0; --left) {
        EXPECT_EQ(l.unlock(), 0u);
        EXPECT_TRUE(l.isLockedByMe()) << left << " holds left";
        EXPECT_EQ(otherGets(), GTW_S_COND_TIMEOUT) << left << " holds left";
    }
    EXPECT_EQ(l.unlock(), 0u);
    EXPECT_FALSE(l.isLocked());
    EXPECT_EQ(otherGets(), 0u);
    EXPECT_EQ(l.unlock(), 0u);  // releasing a free lock does nothing
    EXPECT_FALSE(l.isLocked());
    // The count starts over at the next take.
    EXPECT_EQ(l.lock(), 0u);
    EXPECT_EQ(l.unlock(), 0u);
    EXPECT_FALSE(l.isLocked());
}

// A thread whose wait timed out takes the lock once it is free, and its waiting left no trace:
// the holder's release still wakes a later waiter.
TEST(LWLock, WaiterThatTimedOutTakesTheLockLater) {
    GTWLWLockMgr mgr;
    ASSERT_EQ(mgr.initialize(1), 0u);
    GTWLWLock l(&mgr);
    ASSERT_EQ(l.lock(), 0u);
    uint32_t first = 0, second = 1;
    std::thread([&] { first = l.lock(0); }).join();
    EXPECT_EQ(first, GTW_S_COND_TIMEOUT);
    std::thread waiter([&] {
        second = l.lock(-1);
        if (second == 0)
            l.unlock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(l.unlock(), 0u);
    waiter.join();
    EXPECT_EQ(second, 0u);
    EXPECT_FALSE(l.isLocked());
}

TEST(LWLock, BoundedWaitTimesOut) {
    GTWLWLockMgr mgr;
    ASSERT_EQ(mgr.initialize(1), 0u);
    GTWLWLock l(&mgr);
    ASSERT_EQ(l.lock(), 0u);
    uint32_t st = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::thread([&] { st = l.lock(2); }).join();
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(st, GTW_S_COND_TIMEOUT);
    // The deadline is a whole second of the seconds clock, and time() may trail the clock the
    // wait measures by a tick: a 2-second wait lasts a little under 1 s at the least.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 10s);
    EXPECT_TRUE(l.isLockedByMe());
    l.unlock();
}

TEST(LWLockDeathTest, UnlockByAnotherThreadAsserts) {
    EXPECT_DEATH(
        {
            GTWLWLockMgr mgr;
            mgr.initialize(1);
            GTWLWLock l(&mgr);
            l.lock();
            std::thread([&] { l.unlock(); }).join();
        },
        "Assertion failed at .*m_lockedBy == gtwthread_self");
}

// Sixteen locks share four pairs; eight threads update counters under them.
TEST(LWLock, ExclusionUnderEightThreads) {
    GTWLWLockMgr mgr;
    ASSERT_EQ(mgr.initialize(4), 0u);
    constexpr int kLocks = 16, kThreads = 8, kRounds = 3000;
    std::vector<std::unique_ptr<GTWLWLock>> locks;
    std::vector<long> counters(kLocks, 0);
    for (int i = 0; i < kLocks; ++i)
        locks.push_back(std::make_unique<GTWLWLock>(&mgr));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                int k = (i * 7 + t) % kLocks;
                ASSERT_EQ(locks[k]->lock(), 0u);
                long v = counters[k];
                std::this_thread::yield();
                counters[k] = v + 1;
                ASSERT_EQ(locks[k]->unlock(), 0u);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    long total = 0;
    for (long c : counters)
        total += c;
    EXPECT_EQ(total, long(kThreads) * kRounds);
}

// A release wakes one waiter while all the pair's waiters want that lock, and every waiter
// once waiters of two locks share the pair: no release may leave a waiter asleep, which a
// bounded wait would show as a time-out.
TEST(LWLock, ReleasesWakeWaitersOfOneOrTwoLocksOfAPair) {
    GTWLWLockMgr mgr;
    ASSERT_EQ(mgr.initialize(1), 0u);
    GTWLWLock a(&mgr), b(&mgr);
    ASSERT_EQ(a.id(), b.id());
    constexpr int kRounds = 2000;
    for (int onB : {0, 2}) {
        long countA = 0, countB = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            const bool useB = t < onB;
            threads.emplace_back([&, useB] {
                GTWLWLock& l = useB ? b : a;
                long& c = useB ? countB : countA;
                for (int i = 0; i < kRounds; ++i) {
                    ASSERT_EQ(l.lock(5), 0u);
                    long v = c;
                    std::this_thread::yield();
                    c = v + 1;
                    ASSERT_EQ(l.unlock(), 0u);
                }
            });
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(countA, long(8 - onB) * kRounds);
        EXPECT_EQ(countB, long(onB) * kRounds);
    }
}

}  // namespace
