/*
 * Checks the edge cases of the allocation helpers: empty requests, zeroed memory, growth of a
 * block and the abort on exhaustion.
 */
#include "webruntime/webcore/xmalloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

TEST(Xmalloc, ZeroBytesGivesNullWithoutEndingTheProcess) {
    EXPECT_EQ(xmalloc(0), nullptr);
}

TEST(Xmalloc, StrdupCopiesWithTerminator) {
    char* empty = xstrdup("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    free(empty);
    char* s = xstrdup("abc");
    EXPECT_STREQ(s, "abc");
    free(s);
}

TEST(Xmalloc, CallocIsZeroedAndReallocOfNullAllocates) {
    auto* p = static_cast<unsigned char*>(xcalloc(64, 4));
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(p[i], 0);
    }
    free(p);
    auto* q = static_cast<char*>(xrealloc(nullptr, 10));
    ASSERT_NE(q, nullptr);
    memset(q, 'x', 10);
    // Growing from 10 to 1000 bytes may move the block, but its first 10 bytes must survive.
    q = static_cast<char*>(xrealloc(q, 1000));
    EXPECT_EQ(q[9], 'x');
    free(q);
}

TEST(XmallocDeathTest, ExhaustedMemoryAbortsWithItsMessage) {
    // Asks for 2^63 - 1 bytes, which malloc cannot supply. The death test runs the call in a child
    // process, so the abort does not end the test run.
    EXPECT_DEATH(xmalloc(~0ull >> 1), "Not enough system memory is available for allocation\\.");
}
