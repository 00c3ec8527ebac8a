/*
 * Checks that the cache hands out one lasting pointer per message number, for repeated requests,
 * numbers sharing a chain, an unknown number and concurrent threads. Each test builds its own
 * cache, while the suite sets up the message catalogue once beforehand.
 */
#include "sessionserver/core/vrs_msg_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class MsgCache : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(1, vrsmsg_init("vrs_msg_cache_test", 1)); }
};

TEST_F(MsgCache, SameNumberSamePointer) {
    VRSMsgCache cache;
    const char* a = cache.getMessage(0x38C520AA);
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ("HVJSC0170E   The configuration file is not open.", a);
    EXPECT_EQ(a, cache.getMessage(0x38C520AA));
}

TEST_F(MsgCache, NumbersOfOneBucketStayApart) {
    // 0x38C580CB and 0x38C5812C fall into one chain; the smaller one asked after the larger is
    // fetched and stored before it.
    const uint32_t larger = 0x38C5812C, smaller = 0x38C580CB;
    // The numbers differ by 97, the bucket count, so their remainders agree.
    ASSERT_EQ(larger % 97, smaller % 97);
    VRSMsgCache cache;
    const char* l = cache.getMessage(larger);
    ASSERT_NE(nullptr, l);
    EXPECT_STREQ("HVJSI0300I   Successful.", l);
    const char* s = cache.getMessage(smaller);
    ASSERT_NE(nullptr, s);
    EXPECT_NE(l, s);
    EXPECT_STREQ("com.kelvani.vr.ksv.uds.failure", s);
    // Inserting the smaller number in front must leave the larger one reachable under its old
    // pointer.
    EXPECT_EQ(l, cache.getMessage(larger));
    EXPECT_EQ(s, cache.getMessage(smaller));
}

TEST_F(MsgCache, UnknownNumberIsFilledInAndCached) {
    VRSMsgCache cache;
    const char* t = cache.getMessage(0x38C52FFE);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("Unknown message number 0x38c52ffe", t);
    EXPECT_EQ(t, cache.getMessage(0x38C52FFE));
}

// Eight threads asking for the same fifty numbers all see one pointer per number.
TEST_F(MsgCache, ThreadsShareOnePointerPerNumber) {
    VRSMsgCache cache;
    constexpr int kThreads = 8, kNumbers = 50;
    std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(kNumbers));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (int i = 0; i < kNumbers; ++i) {
                    // 7 and 50 share no factor, so each round visits all fifty numbers once.
                    // Adding t gives each thread another start: thread 0 asks for 0, 7, 14 and
                    // thread 1 for 1, 8, 15.
                    int n = (i * 7 + t) % kNumbers;
                    const char* text = cache.getMessage(0x38C52096u + static_cast<uint32_t>(n));
                    // Each thread writes only its own row, so no lock is needed. A pointer that
                    // differs in a later round turns the slot to null, which fails the checks
                    // after the join.
                    if (round == 0)
                        seen[t][n] = text;
                    else if (seen[t][n] != text)
                        seen[t][n] = nullptr;
                }
        });
    for (auto& th : threads)
        th.join();
    std::set<const char*> distinct;
    for (int i = 0; i < kNumbers; ++i) {
        ASSERT_NE(nullptr, seen[0][i]);
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[0][i], seen[t][i]) << i;
        distinct.insert(seen[0][i]);
    }
    EXPECT_EQ(static_cast<size_t>(kNumbers), distinct.size());
}

}  // namespace
