// Junction session information: token hand-out, list slots, the single fetch of concurrent
// requests that miss a token, and the reference counting of the holders.
#include "reverseproxy/daemon/credscache/vx_junction_session_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

void fill(VXJunctionTokenList& list, std::initializer_list<std::pair<const char*, int64_t>> tokens,
          bool advance) {
    VXJunctionToken* slots = list.reset(static_cast<int32_t>(tokens.size()), advance);
    ASSERT_NE(slots, nullptr);
    int i = 0;
    for (const auto& t : tokens) {
        slots[i].value = t.first != nullptr ? strdup(t.first) : nullptr;
        slots[i].expiry = t.second;
        ++i;
    }
}

TEST(JunctionTokenList, HandsOutValidTokensInTurnOrTheFirstOne) {
    const int64_t now = 1000;
    VXJunctionTokenList list;
    // Expired, never-expiring, empty, future.
    fill(list, {{"old", 999}, {"a", 0}, {nullptr, 0}, {"b", 1000}, {"c", 5000}}, true);
    EXPECT_STREQ(list.next(now), "a");
    EXPECT_STREQ(list.next(now), "b");
    EXPECT_STREQ(list.next(now), "c");
    EXPECT_EQ(list.next(now), nullptr);

    fill(list, {{"old", 1}, {"a", 0}, {"b", 0}}, false);
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(list.next(now), "a");
    }
}

TEST(JunctionTokenList, OverflowSlotsReusedUntilALargerCount) {
    VXJunctionTokenList list;
    const VXJunctionToken* inline_slots = list.reset(3, true);
    const VXJunctionToken* slots25 = list.reset(25, true);
    EXPECT_NE(slots25, inline_slots);
    EXPECT_EQ(list.getOverflowCapacity(), 25);
    EXPECT_EQ(list.reset(22, true), slots25);
    EXPECT_EQ(list.getOverflowCapacity(), 25);
    EXPECT_EQ(list.reset(19, true), inline_slots);
    list.reset(30, true);
    EXPECT_EQ(list.getOverflowCapacity(), 30);
    EXPECT_EQ(list.getCount(), 30);
}

TEST(JunctionSessionInfo, SecondReleaseOfTwoReferencesDeletes) {
    auto* info = new VXJunctionSessionInfo();
    VXJunctionSessionInfoRef a{};
    VXJunctionSessionInfoRef b{};
    ASSERT_EQ(a.assign(info), 0u);
    ASSERT_EQ(b.assign(info), 0u);
    ASSERT_EQ(b.assign(info), 0u);  // the same object: no second reference
    EXPECT_EQ(info->getRefCount(), 2);
    ASSERT_EQ(a.reset(), 0u);
    EXPECT_EQ(info->getRefCount(), 1);
    EXPECT_EQ(a.reset(), 0u);  // holds nothing
    ASSERT_EQ(b.reset(), 0u);  // deletes (ASan reports a leak otherwise)
    EXPECT_EQ(b.get(), nullptr);
}

TEST(JunctionSessionInfo, ZeroedHolderHoldsNothing) {
    alignas(VXJunctionSessionInfoRef) unsigned char bytes[sizeof(VXJunctionSessionInfoRef)] = {};
    auto* ref = reinterpret_cast<VXJunctionSessionInfoRef*>(bytes);
    EXPECT_EQ(ref->get(), nullptr);
    EXPECT_EQ(ref->reset(), 0u);
}

TEST(JunctionSessionInfo, TwoRequestsMissingATokenFetchOnce) {
    auto* info = new VXJunctionSessionInfo();
    VXJunctionSessionInfoRef holder{};
    holder.assign(info);
    std::atomic<int> fetches{0};
    std::atomic<bool> inFetch{false};
    auto fetch = [&](std::vector<VXJunctionToken>& tokens) -> uint32_t {
        ++fetches;
        inFetch = true;
        // Long enough for the other request to find the update claimed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tokens.push_back({strdup("tok"), 0});
        return 0;
    };
    std::string first;
    std::string second;
    std::thread t1([&] { EXPECT_EQ(info->getToken("/jct", false, fetch, &first), 0u); });
    while (!inFetch) {
        std::this_thread::yield();
    }
    std::thread t2([&] { EXPECT_EQ(info->getToken("/jct", false, fetch, &second), 0u); });
    t1.join();
    t2.join();
    EXPECT_EQ(fetches.load(), 1);
    EXPECT_EQ(first, "tok");
    EXPECT_EQ(second, "tok");
    // Another junction has its own list.
    std::string other;
    EXPECT_EQ(info->getToken("/other", false, fetch, &other), 0u);
    EXPECT_EQ(fetches.load(), 2);
    holder.reset();
}

TEST(JunctionSessionInfo, FailedFetchGivesItsStatusAndFreesTheClaim) {
    auto* info = new VXJunctionSessionInfo();
    VXJunctionSessionInfoRef holder{};
    holder.assign(info);
    std::string out;
    auto failing = [](std::vector<VXJunctionToken>& tokens) -> uint32_t {
        tokens.push_back({strdup("dropped"), 0});
        return 0x38cf0001u;
    };
    EXPECT_EQ(info->getToken("/j", true, failing, &out), 0x38cf0001u);
    EXPECT_TRUE(out.empty());
    auto good = [](std::vector<VXJunctionToken>& tokens) -> uint32_t {
        tokens.push_back({strdup("t1"), 0});
        tokens.push_back({strdup("t2"), 0});
        return 0;
    };
    EXPECT_EQ(info->getToken("/j", true, good, &out), 0u);
    EXPECT_EQ(out, "t1");
    EXPECT_EQ(info->getToken("/j", true, good, &out), 0u);
    EXPECT_EQ(out, "t2");
    holder.reset();
}

}  // namespace
