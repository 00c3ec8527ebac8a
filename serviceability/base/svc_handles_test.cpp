/*
 * Checks that handles are made on first use and then stay the same for the thread, and that the
 * UTF-8 handle is shared by all threads. The tests run in one process and share its globals, so
 * their order matters.
 */
#include "serviceability/base/svc_handles.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Has to run before any other lookup of the local code page, because it expects the set-up flag to
// be still false.
TEST(GTWSvcHandlesTest, LazySetUpRunsOnceAndIsNotRepeated) {
    // Before any eager start-up, the first lookup performs the local code-set set-up.
    EXPECT_FALSE(gtwsvc_local_code_set_ready());
    nqs_cs_t first = gtwsvc_get_local_code_page();
    EXPECT_TRUE(gtwsvc_local_code_set_ready());
    EXPECT_NE(first, nullptr);
    // The eager set-up of the message start-up now finds it done and keeps the handle.
    gtwsvc_init_local_code_set();
    EXPECT_EQ(gtwsvc_get_local_code_page(), first);
}

TEST(GTWSvcHandlesTest, Utf8HandleIsProcessWide) {
    nqs_cs_t a = gtwsvc_get_utf8_code_page();
    ASSERT_NE(a, nullptr);
    nqs_cs_t b = nullptr;
    // The main thread has already made the handle, so this thread must get the stored one.
    std::thread t([&] { b = gtwsvc_get_utf8_code_page(); });
    t.join();
    EXPECT_EQ(a, b);
}

TEST(GTWSvcHandlesTest, EachThreadHasItsOwnLocale) {
    nqs_loc_t mine = gtwsvc_get_locale();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(gtwsvc_get_locale(), mine);  // kept per thread
    nqs_loc_t other = nullptr;
    nqs_loc_t otherAgain = nullptr;
    std::thread t([&] {
        other = gtwsvc_get_locale();
        otherAgain = gtwsvc_get_locale();
    });
    t.join();
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(other, otherAgain);
    EXPECT_STRNE(gtwsvc_get_locale_name(), "");
}

TEST(GTWSvcHandlesTest, LocalCodePageIsStablePerThread) {
    nqs_cs_t mine = gtwsvc_get_local_code_page();
    nqs_cs_t theirs1 = nullptr;
    nqs_cs_t theirs2 = nullptr;
    std::thread t([&] {
        theirs1 = gtwsvc_get_local_code_page();
        theirs2 = gtwsvc_get_local_code_page();
    });
    t.join();
    EXPECT_EQ(theirs1, theirs2);
    // Looked up again after the other thread has ended, to show that its exit freed only its own
    // cell.
    EXPECT_EQ(gtwsvc_get_local_code_page(), mine);
}

}  // namespace
