// The temporary session cache: keys, one-shot reads, expiry before and by the clean-up
// thread, and the clean-up wait for short lifetimes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "reverseproxy/session/vx_temp_session_cache.h"

namespace {

// Atomic because a test moves the time while the clean-up thread may be reading it.
std::atomic<int64_t> g_now{1'000'000};
int64_t fake_now() {
    return g_now.load();
}

// Replaces the clock so that entries age only when a test adds to g_now. A cache local to a test
// body is destroyed before TearDown runs, so it never outlives the fake clock.
class TempCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // The time is shared by all tests, so each one has to start from the same value again.
        g_now = 1'000'000;
        VXTempSessionCache::setClock(fake_now);
    }
    void TearDown() override { VXTempSessionCache::setClock(nullptr); }
};

TEST_F(TempCache, OneShotEntryIsReadOnceAndCheckCookieConsumesNothing) {
    VXTempSessionCache c;
    // The second argument makes entries one-shot; the tests passing false can read an entry
    // repeatedly.
    ASSERT_EQ(c.initialize(60, true), 0u);
    ZUTF8String cookie;
    ASSERT_EQ(c.setCacheEntry("session-value", cookie), 0u);
    ASSERT_EQ(cookie.length(), 48u);
    EXPECT_EQ(std::string(cookie.c_str())
                  .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789+-"),
              std::string::npos);
    EXPECT_EQ(c.checkCookie(cookie.c_str()), 0u);
    EXPECT_EQ(c.checkCookie(cookie.c_str()), 0u);
    ZUTF8String value;
    // This first read uses the entry up; the two checks before it did not.
    EXPECT_EQ(c.getCacheEntry(cookie.c_str(), value), 0u);
    EXPECT_STREQ(value.c_str(), "session-value");
    // Keeps whatever the failing read prints out of the test output; the text itself is not
    // examined.
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.getCacheEntry(cookie.c_str(), value), 0x38b9a41cu);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.checkCookie(cookie.c_str()), 0x38b9a41cu);
}

TEST_F(TempCache, ReusableEntryExpiresBeforeTheCleanUpRemovesIt) {
    VXTempSessionCache c;
    ASSERT_EQ(c.initialize(60, false), 0u);
    ZUTF8String cookie;
    c.setCacheEntry("v", cookie);
    ZUTF8String value;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.getCacheEntry(cookie.c_str(), value), 0u);
    }
    // Exactly the lifetime, so an entry is already invalid at 60 seconds, not only after it. The
    // clean-up waits half the lifetime, 30 real seconds, so the read itself must notice the
    // expiry.
    g_now += 60;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.getCacheEntry(cookie.c_str(), value), 0x38b9a41cu);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.checkCookie(cookie.c_str()), 0x38b9a41cu);

    // An entry stored without a value is never valid.
    ZUTF8String empty_cookie;
    EXPECT_EQ(c.setCacheEntry(nullptr, empty_cookie), 0u);
    EXPECT_EQ(empty_cookie.length(), 48u);
    EXPECT_EQ(c.checkCookie(empty_cookie.c_str()), 0x38b9a41cu);
}

TEST_F(TempCache, UninitialisedCacheRefusesEverything) {
    VXTempSessionCache c;
    // Without initialisation this check gives the same status as for an unknown cookie, while
    // storing and reading below report a separate one.
    EXPECT_EQ(c.checkCookie("x"), 0x38b9a41cu);
    ZUTF8String s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.setCacheEntry("v", s), 0x38cf038du);
    EXPECT_EQ(c.getCacheEntry("x", s), 0x38cf038du);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("caching system has not been configured"), std::string::npos);
    // Must also return when initialize was never called.
    c.shutdown();
}

// With a lifetime of 1 second, half the lifetime rounds down to 0: the clean-up thread still
// waits a second between sweeps instead of spinning.
TEST_F(TempCache, OneSecondLifetimeDoesNotSpinTheCleanUpThread) {
    VXTempSessionCache c;
    ASSERT_EQ(c.initialize(1, false), 0u);
    EXPECT_EQ(c.sweepWait(), 1u);
    ZUTF8String cookie;
    c.setCacheEntry("v", cookie);
    g_now += 5;
    // Real time, not the fake clock, because the wait between sweeps is real. The five-second
    // limit turns a thread that never sweeps into a failed check rather than a hang.
    auto start = std::chrono::steady_clock::now();
    while (c.sweepCount() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(c.sweepCount(), 1u);
    // With a one-second wait at most one more sweep fits into these 300 milliseconds, so the limit
    // of 3 leaves room for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A spinning thread would have swept thousands of times in this while.
    EXPECT_LE(c.sweepCount(), 3u);
    c.shutdown();
}

TEST_F(TempCache, CleanUpRemovesExpiredEntries) {
    VXTempSessionCache c;
    ASSERT_EQ(c.initialize(2, false), 0u);
    ZUTF8String cookie;
    c.setCacheEntry("v", cookie);
    // Well past the lifetime of 2, so the first sweep, due after about one real second, finds the
    // entry expired.
    g_now += 10;
    auto start = std::chrono::steady_clock::now();
    while (c.sweepCount() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Nothing read the cookie in this test, so the entry can only have gone through the sweep.
    EXPECT_EQ(c.entryCount(), 0);
}

}  // namespace
