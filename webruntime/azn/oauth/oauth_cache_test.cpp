// The decision cache on a test clock: recency order and the size limit, expiry at look-up and
// by the monitor's sweep, a failed start that leaves nothing made, and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/azn/oauth/oauth_cache.h"

namespace {

// The expiry goes in as UTC text through parseExpires, so 1000000 becomes "1970-01-12T13:46:40Z".
// The object comes back without a reference held for the caller, who calls addRef before using it.
// gmtime_r fills a local struct, which matters as eight threads call this at once in the last
// test.
VRWOAuthRSTR* response(int64_t expiry) {
    auto* r = new VRWOAuthRSTR;
    std::string stamp;
    time_t t = static_cast<time_t>(expiry);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    r->parseExpires(buf);
    return r;
}

class TestCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // Set before start, so the monitor thread never sees the clock function being replaced.
        cache_.setClock([this] { return clock_.load(); });
    }
    void add(const char* key, int64_t expiry) {
        VRWOAuthRSTR* r = response(expiry);
        r->addRef();
        cache_.add(key, r);
        r->release();
    }
    bool has(const char* key) { return static_cast<bool>(cache_.getRSTR(key)); }
    // Declared before the cache and so destroyed after it: the monitor may read the clock until
    // the cache's destructor has joined it. Atomic because the tests change it while the monitor
    // runs.
    std::atomic<int64_t> clock_{1000000};
    VRWOAuthResponseCache cache_;
};

TEST_F(TestCache, LeastRecentlyUsedGoesFirst) {
    cache_.setMaxSize(2);
    ASSERT_EQ(0u, cache_.start());
    add("A", 2000000);
    add("B", 2000000);
    // The look-up moves A in front of B, so adding C to the full cache pushes out B.
    EXPECT_TRUE(has("A"));
    add("C", 2000000);
    EXPECT_FALSE(has("B"));
    EXPECT_TRUE(has("A"));
    EXPECT_TRUE(has("C"));
    // A key added again takes the new decision and counts as used.
    add("A", 3000000);
    // The order before this is A, C. D goes to the front and C, now last, is dropped.
    add("D", 2000000);
    EXPECT_FALSE(has("C"));
    ASSERT_TRUE(has("A"));
    EXPECT_EQ(3000000, cache_.getRSTR("A")->expiry());
    // Keys compare exactly.
    EXPECT_FALSE(has("a"));
    cache_.setMaxSize(1);
    EXPECT_EQ(1u, cache_.size());
}

// The fixture's cache is built with the default limit of 0, so the entry is trimmed in the same
// call that puts it in.
TEST_F(TestCache, LimitZeroKeepsNothing) {
    ASSERT_EQ(0u, cache_.start());
    add("A", 2000000);
    EXPECT_FALSE(has("A"));
    EXPECT_EQ(0u, cache_.size());
}

TEST_F(TestCache, ExpiredDecisionIsDroppedAtLookUp) {
    cache_.setMaxSize(10);
    ASSERT_EQ(0u, cache_.start());
    add("A", 1000100);
    clock_ = 1000099;
    EXPECT_TRUE(has("A"));
    clock_ = 1000100;
    EXPECT_FALSE(has("A"));
    // size does not look at expiries; the count is 0 because the failed look-up erased the entry.
    EXPECT_EQ(0u, cache_.size());
}

TEST_F(TestCache, MonitorSweepsExpiredDecisions) {
    cache_.setMaxSize(10);
    cache_.setSweepInterval(5);
    ASSERT_EQ(0u, cache_.start());
    add("A", 1000100);
    add("B", 1000200);
    // Waits for n further sweeps, giving up after 2000 pauses of 2 ms. Two sweeps are asked for so
    // that at least one ran wholly after the clock was changed. The ASSERT leaves only the lambda,
    // not the test.
    auto wait_sweeps = [this](uint64_t n) {
        uint64_t until = cache_.sweeps() + n;
        for (int i = 0; i < 2000 && cache_.sweeps() < until; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GE(cache_.sweeps(), until);
    };
    wait_sweeps(2);
    EXPECT_EQ(2u, cache_.size());
    clock_ = 1000100;
    wait_sweeps(2);
    // No look-up is made here, so only the monitor can have dropped A, whose expiry equals the
    // clock. B expires at 1000200 and remains.
    EXPECT_EQ(1u, cache_.size());
    clock_ = 1000300;
    wait_sweeps(2);
    EXPECT_EQ(0u, cache_.size());
    EXPECT_EQ(0u, cache_.stop());
    EXPECT_FALSE(cache_.started());
}

TEST_F(TestCache, HandedOutDecisionOutlivesItsEntry) {
    cache_.setMaxSize(1);
    ASSERT_EQ(0u, cache_.start());
    add("A", 2000000);
    VRWRef<VRWOAuthRSTR> a = cache_.getRSTR("A");
    ASSERT_TRUE(a);
    add("B", 2000000);
    EXPECT_FALSE(has("A"));
    // With the entry pushed out by B, the reference held by the test is the only one left.
    EXPECT_EQ(1, a->count());
    EXPECT_EQ(2000000, a->expiry());
}

class FailingStart : public VRWOAuthResponseCache {
  public:
    bool fail = true;

  protected:
    int createMonitor(pthread_t* thread) override {
        // Any nonzero result makes start undo the lock and the condition and report failure.
        return fail ? 11 : VRWOAuthResponseCache::createMonitor(thread);
    }
};

TEST(OAuthCacheStart, FailedStartLeavesNothingAndASecondStartWorks) {
    FailingStart c;
    c.setMaxSize(5);
    EXPECT_EQ(VRWOAUTH_S_CACHE_START, c.start());
    EXPECT_FALSE(c.started());
    // No decision is kept or answered by a cache that did not start.
    VRWOAuthRSTR* r = response(time(nullptr) + 100);
    r->addRef();
    c.add("A", r);
    EXPECT_FALSE(c.getRSTR("A"));
    c.fail = false;
    ASSERT_EQ(0u, c.start());
    c.add("A", r);
    EXPECT_TRUE(c.getRSTR("A"));
    r->release();
    EXPECT_EQ(0u, c.stop());
    // Stopped and started again: an empty cache.
    ASSERT_EQ(0u, c.start());
    // The stop dropped the entry although its decision had not yet expired.
    EXPECT_FALSE(c.getRSTR("A"));
}

TEST(OAuthCacheKey, TokenWithTheRequestItWasMadeFor) {
    auto key = [](const char* host, const char* uri) {
        azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&list);
        azn_attrlist_add_entry(list, "HTTP_REQUEST_METHOD", "GET");
        azn_attrlist_add_entry(list, "HTTP_REQUEST_SCHEME", "https");
        azn_attrlist_add_entry(list, "HTTP_REQUEST_URI", uri);
        azn_attrlist_add_entry(list, "HTTP_HOST_HDR", host);
        azn_attrlist_add_entry(list, "HTTP_AZN_HDR", "Bearer tok");
        VRWOAuthData d("fedid", "mode", "https://sp", "oauth20bearer");
        EXPECT_EQ(0u, d.loadData(list));
        azn_attrlist_delete(&list);
        return vrwoauth_cache_key(d);
    };
    const std::string base = key("a.example.com", "/app");
    EXPECT_EQ(base, key("a.example.com", "/app?x=1"));
    EXPECT_NE(base, key("b.example.com", "/app"));
    EXPECT_NE(base, key("a.example.com", "/other"));
    EXPECT_NE(base, key("a.example.com", "/app?fedid=https://other"));
    // The digest consists of hex digits, so the letters of the token cannot appear in it.
    EXPECT_EQ(std::string::npos, vrwoauth_key_digest(base).find("tok"));
}

TEST(OAuthCacheThreads, EightThreadsWithTheMonitorSweeping) {
    std::atomic<int64_t> clock{1000};
    VRWOAuthResponseCache c(16);
    c.setClock([&clock] { return clock.load(); });
    c.setSweepInterval(1);
    ASSERT_EQ(0u, c.start());
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // 40 keys compete for 16 places, so entries are pushed out all the time.
                std::string k = "tok" + std::to_string((i + t) % 40);
                if (VRWRef<VRWOAuthRSTR> r = c.getRSTR(k)) {
                    // A handed-out decision stays readable while others drop it.
                    hits += r->expiry() > 0 ? 1 : 0;
                } else {
                    // Expiries run from 1000 to 1049, while the first thread moves the clock in 20
                    // steps of 5 from 1000 to 1100. Decisions therefore expire both at look-up and
                    // in the sweeps during the run.
                    VRWOAuthRSTR* n = response(1000 + (i % 50));
                    n->addRef();
                    c.add(k, n);
                    n->release();
                }
                if (t == 0 && i % 100 == 0) {
                    clock += 5;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_LE(c.size(), 16u);
    EXPECT_EQ(0u, c.stop());
}

}  // namespace
