/*
 * Checks the string's editing calls, the virtual slots reached through the base class, and the
 * address conversion in both directions with its refusals.
 */
#include "platform/ksz/ksz.h"

#include <gtest/gtest.h>

#include <memory>

TEST(ZUTF8StringTest, ValueOperations) {
    ZUTF8String s;
    EXPECT_TRUE(s.isEmpty());
    s = "Hello";
    // Appending null adds nothing. The two escaped bytes are one non-ASCII letter, which
    // toLowerCase must leave alone while the letters around it change.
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
    // A plain base object is no string, so it never equals one, and the base clone gives null.
    EXPECT_FALSE(a.equals(plain));
    EXPECT_EQ(plain.clone(), nullptr);
}

TEST(ZInetTest, AddressTextRoundTrip) {
    struct Case {
        int family;
        const char* text;
        // The texts are already in the form the reverse conversion writes, so the round trip can
        // compare strings.
        size_t bytes;
    } cases[] = {{2, "192.0.2.7", 4}, {23, "2001:db8::1", 16}, {23, "::ffff:10.0.0.1", 16}};
    for (const Case& c : cases) {
        unsigned char bin[16] = {};
        ASSERT_EQ(zinet_pton_7_0_0(c.family, c.text, bin), 1) << c.text;
        char text[64];
        ASSERT_NE(zinet_ntop_7_0_0(c.family, bin, text, sizeof text), nullptr) << c.text;
        EXPECT_STREQ(text, c.text);
    }
    unsigned char v4[4] = {10, 0, 0, 1};
    char small[8];
    EXPECT_EQ(zinet_ntop_7_0_0(2, v4, small, sizeof small), nullptr);
    char text[64];
    EXPECT_EQ(zinet_ntop_7_0_0(99, v4, text, sizeof text), nullptr);
}
