#include "platform/ksz/ksz.h"

#include <gtest/gtest.h>

#include <memory>

TEST(ZUTF8StringTest, ValueOperations) {
    ZUTF8String s;
    EXPECT_TRUE(s.isEmpty());
    s = "Hello";
    s.append(", ").append("W\xc3\x96RLD").append(nullptr);
    EXPECT_STREQ(s.getChars(), "Hello, W\xc3\x96RLD");
    s.toLowerCase();
    EXPECT_STREQ(s.c_str(), "hello, w\xc3\x96rld");
    ZUTF8String t("  x y \r\n");
    EXPECT_STREQ(t.trim().c_str(), "x y");
    ZUTF8String blank(" \t");
    EXPECT_TRUE(blank.trim().isEmpty());
    s = nullptr;
    EXPECT_TRUE(s.isEmpty());
}

TEST(ZUTF8StringTest, ObjectSlots) {
    ZUTF8String a("abc");
    ZUTF8String b("abd");
    EXPECT_LT(a.compare(b), 0);
    EXPECT_GT(b.compare(a), 0);
    std::unique_ptr<ZObject> c(a.clone());
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->equals(a));
    EXPECT_EQ(c->hash(), a.hash());
    EXPECT_EQ(a.compare(*c), 0);
    EXPECT_FALSE(a.equals(b));
    ZObject plain;
    EXPECT_FALSE(a.equals(plain));
    EXPECT_EQ(plain.clone(), nullptr);
}
