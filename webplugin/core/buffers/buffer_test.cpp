#include "webplugin/core/buffers/buffer.h"

#include <gtest/gtest.h>

namespace {

TEST(GTWBufferTest, StringComparesWithTerminator) {
    GTWString s("abc");
    GTWBuffer view(s);
    EXPECT_EQ(view.getLen(), 3);
    EXPECT_NE(view.compare(s), 0);  // the string's terminator takes part
    GTWBuffer same("abc", 3);
    EXPECT_EQ(view.compare(same), 0);
    GTWBuffer withZero("abc", 4);
    EXPECT_EQ(withZero.compare(s), 0);
    GTWStringRef r("abcdef", 3);
    EXPECT_EQ(withZero.compare(r), 0);
    EXPECT_LT(GTWBuffer("ab", 2).compare(same), 0);
}

TEST(GTWBufferTest, LengthRulesAndHash) {
    EXPECT_EQ(GTWBuffer("hello", -1).getLen(), 5);
    EXPECT_EQ(GTWBuffer("hello", -2).getLen(), -2);  // only -1 measures
    EXPECT_EQ(GTWBuffer().hash(), 5381u);
    EXPECT_EQ(GTWBuffer("a", 1).hash(), 177604u);
    EXPECT_EQ(GTWBuffer("\xE9", 1).hash(), (5381u * 33u) ^ 0xE9u);  // bytes unsigned
    GTWBuffer b;
    EXPECT_EQ(b.set("xyz", -1), 0);
    EXPECT_EQ(b.getLen(), 3);
}

TEST(GTWBufferCursorTest, CommitAndReset) {
    GTWBuffer buf("0123456789", 10);
    GTWBufferCursor c(buf);
    EXPECT_EQ(c.advance(3), 0u);
    c.reset();
    EXPECT_EQ(c.getLen(), 10);
    EXPECT_EQ(c[0], '0');
    EXPECT_EQ(c.advance(3), 0u);
    c.commit();
    EXPECT_EQ(c.advance(2), 0u);
    c.reset();
    EXPECT_EQ(c.getLen(), 7);
    EXPECT_EQ(c[0], '3');
    EXPECT_EQ(c.advance(2), 0u);
    GTWBufferCursor other;
    other.set(c);  // from the current position, not the committed one
    EXPECT_EQ(other.getLen(), 5);
    other.reset();
    EXPECT_EQ(other.getLen(), 5);
}

// A parser that miscounts on request input gets a failed status, not the end of the process.
TEST(GTWBufferCursorTest, OverrunIsAFailedStatus) {
    GTWBuffer buf("GET /", 5);
    GTWBufferCursor c(buf);
    EXPECT_EQ(c.advance(4), 0u);
    EXPECT_EQ(c.advance(2), GTW_STATUS_INVALID_INPUT);
    EXPECT_EQ(c.getLen(), 1);  // unchanged by the refused move
    EXPECT_EQ(c[0], '/');
    EXPECT_EQ(c.advance(-1), GTW_STATUS_INVALID_INPUT);
    EXPECT_EQ(c[1], 0);  // reads outside the bytes left give 0
    EXPECT_EQ(c[-1], 0);
    EXPECT_EQ(c.advance(1), 0u);
    EXPECT_EQ(c.getLen(), 0);
    EXPECT_EQ(c[0], 0);
    c.commit();
    EXPECT_EQ(c.advance(1), GTW_STATUS_INVALID_INPUT);
}

}  // namespace
