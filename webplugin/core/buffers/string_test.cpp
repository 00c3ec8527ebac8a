#include "webplugin/core/buffers/string.h"

#include <gtest/gtest.h>

#include <string>

#include "webplugin/core/memory/counting_allocator_test_util.h"

namespace {

TEST(GTWStringTest, InlineUntil255ThenExactHeapBlock) {
    CountingAllocator a;
    GTWString s(&a);
    std::string text(255, 'x');
    ASSERT_TRUE(s.append(text.c_str(), -1));
    EXPECT_EQ(s.getLen(), 255);
    EXPECT_EQ(s.getCapacity(), 0u);
    EXPECT_EQ(a.allocations, 0);
    ASSERT_TRUE(s.append('y'));
    EXPECT_EQ(s.getCapacity(), 257u);
    EXPECT_EQ(a.allocations, 1);
    EXPECT_EQ(s.getData()[255], 'y');
    EXPECT_EQ(s.getData()[256], 0);
    EXPECT_EQ(std::string(s.getData(), 255), text);
}

// Building a large text one unit at a time must not copy it at every step.
TEST(GTWStringTest, LargeTextsGrowGeometrically) {
    CountingAllocator a;
    GTWString s(&a);
    for (int i = 0; i < (1 << 20); ++i) {
        ASSERT_TRUE(s.append(static_cast<char>('a' + i % 26)));
    }
    EXPECT_EQ(s.getLen(), 1 << 20);
    EXPECT_LT(a.allocations, 4096 + 64);  // exact steps up to the limit, then a few more
    EXPECT_EQ(s.getData()[(1 << 20) - 1], static_cast<char>('a' + ((1 << 20) - 1) % 26));
    // Below the limit growth stays exact.
    GTWString t;
    std::string text(1000, 'e');
    t.append(text.c_str(), 1000);
    EXPECT_EQ(t.getCapacity(), 1001u);
}

TEST(GTWStringTest, HeapBlockStaysWhenTextShrinks) {
    CountingAllocator a;
    GTWString s(&a);
    std::string text(1000, 'q');
    ASSERT_TRUE(s.assign(text.c_str(), 1000));
    ASSERT_TRUE(s.assign("z", 1));
    EXPECT_EQ(s.getCapacity(), 1001u);
    EXPECT_STREQ(s.getData(), "z");
    EXPECT_EQ(a.outstanding(), 1u);
}

TEST(GTWStringTest, FailedAssignKeepsOldText) {
    CountingAllocator a;
    GTWString s("previous", -1, &a);
    a.failAfter = 0;
    std::string big(600, 'b');
    EXPECT_FALSE(s.assign(big.c_str(), 600));
    EXPECT_EQ(s.getLen(), 8);
    EXPECT_STREQ(s.getData(), "previous");
    EXPECT_FALSE(s.append(big.c_str(), 600));
    EXPECT_STREQ(s.getData(), "previous");
}

TEST(GTWStringTest, AppendNumber) {
    struct Case {
        int64_t value;
        bool isSigned;
        int base;
        int width;
        const char* expect;
    } cases[] = {
        {0, false, 10, -1, "0"},
        {255, false, 16, 8, "000000FF"},
        {7, false, 2, 0, "111"},
        {-5, true, 10, 3, "-005"},
        {0x35F0200C, false, 16, 8, "35F0200C"},
        {4294967295LL, false, 10, -1, "4294967295"},
        {-2147483648LL, true, 10, -1, "-2147483648"},
        {35, false, 36, 2, "0Z"},
    };
    for (const Case& c : cases) {
        GTWString s;
        s.append("n=", -1);
        bool ok = c.isSigned ? s.appendNumber(static_cast<int32_t>(c.value), c.base, c.width)
                             : s.appendNumber(static_cast<uint32_t>(c.value), c.base, c.width);
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::string(s.getData()), std::string("n=") + c.expect);
    }
    GTWString s;
    EXPECT_FALSE(s.appendNumber(10u, 1, 0));
    EXPECT_FALSE(s.appendNumber(10u, 37, 0));
    EXPECT_TRUE(s.assignNumber(42, 10, -1));
    EXPECT_STREQ(s.getData(), "42");
}

TEST(GTWStringTest, CompareOrdersPrefixFirst) {
    GTWString abc("abc"), abcd("abcd"), abd("abd"), abc2("abc");
    EXPECT_LT(abc.compare(abcd), 0);
    EXPECT_GT(abd.compare(abc), 0);
    EXPECT_EQ(abc.compare(abc2), 0);
    GTWCaseString x("Content-Type"), y("content-TYPE");
    EXPECT_EQ(x.compare(y), 0);
    EXPECT_EQ(x.hash(), y.hash());
    // An explicit comparator overrides the string's own.
    EXPECT_NE(x.compare(y, &gtw_strcmp), 0);
}

TEST(GTWStringTest, NullTextAndCopy) {
    GTWString s(static_cast<const char*>(nullptr), -1);
    EXPECT_EQ(s.getLen(), 0);
    EXPECT_STREQ(s.getData(), "");
    EXPECT_TRUE(s.append("ok", -1));
    GTWCaseString c("MiXed");
    GTWCaseString copy(c);
    EXPECT_EQ(copy.getComparator(), &gtw_icase_strcmp);
    EXPECT_STREQ(copy.getData(), "MiXed");
}

TEST(GTWStringTest, SetAllocatorMovesHeapBlock) {
    CountingAllocator a, b;
    GTWString s(&a);
    std::string text(300, 'm');
    ASSERT_TRUE(s.assign(text.c_str(), -1));
    EXPECT_TRUE(s.setAllocator(&a));
    EXPECT_EQ(a.allocations, 1);
    EXPECT_TRUE(s.setAllocator(&b));
    EXPECT_EQ(a.outstanding(), 0u);
    EXPECT_EQ(b.outstanding(), 1u);
    EXPECT_EQ(std::string(s.getData()), text);
    EXPECT_EQ(s.getCapacity(), 301u);
    b.failAfter = 0;
    CountingAllocator c;
    c.failAfter = 0;
    EXPECT_FALSE(s.setAllocator(&c));
    EXPECT_EQ(s.getAllocator(), &b);
}

TEST(GTWStringTest, HashCachedUntilChange) {
    GTWString s("abc");
    EXPECT_FALSE(s.isHashValid());
    EXPECT_EQ(s.hash(), 193409669u);
    EXPECT_TRUE(s.isHashValid());
    s.append('d');
    EXPECT_FALSE(s.isHashValid());
    s.clear();
    EXPECT_EQ(s.hash(), 5381u);
}

TEST(GTWStringTest, WideAndBinaryKinds) {
    GTWWString w(u"h\u00E9llo");
    EXPECT_EQ(w.getLen(), 5);
    EXPECT_TRUE(w.appendNumber(12u, 10, -1));
    EXPECT_EQ(std::u16string(w.getData()), u"h\u00E9llo12");
    const unsigned char bytes[] = {1, 0, 2};
    GTWBinaryString b(bytes, 3);
    EXPECT_EQ(b.getLen(), 3);
    EXPECT_EQ(b.getData()[1], 0);
}

TEST(GTWStringTest, ContainerOwnedStringCarriesHeaderWord) {
    CountingAllocator a;
    GTWString* s = new (&a) GTWString(&a);
    std::string text(400, 'k');
    s->append(text.c_str(), -1);
    EXPECT_EQ(a.outstanding(), 2u);
    delete s;
    EXPECT_EQ(a.outstanding(), 0u);
}

// ---- references ----

TEST(GTWStringRefTest, TerminatedReferenceNeedsNoCopy) {
    CountingAllocator a;
    const char* text = "hello";
    GTWStringRef r(&a);
    r.set(text, -1);
    EXPECT_EQ(r.getNullTermData(), text);
    EXPECT_EQ(r.getLen(), 5);
    EXPECT_EQ(a.allocations, 0);
}

TEST(GTWStringRefTest, UnterminatedReferenceCopiesOnce) {
    CountingAllocator a;
    const char* text = "abcdefgh";
    {
        GTWStringRef r(&a);
        r.set(text + 2, 3);
        const char* copy = r.getNullTermData();
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, text + 2);
        EXPECT_STREQ(copy, "cde");
        EXPECT_EQ(r.getNullTermData(), copy);
        EXPECT_EQ(a.allocations, 1);
    }
    EXPECT_EQ(a.outstanding(), 0u);
    GTWStringRef r(&a);
    r.set(text, 3);
    a.failAfter = 0;
    EXPECT_EQ(r.getNullTermData(), nullptr);
}

TEST(GTWStringRefTest, CompareAndPrefix) {
    const char* text = "abc";
    GTWStringRef r(text, 3);
    EXPECT_EQ(r.compare(text, 3, &gtw_icase_strcmp), 0);
    GTWStringRef ab("ab");
    GTWStringRef abc("abc");
    EXPECT_GT(abc.compare(ab), 0);
    EXPECT_LT(ab.compare(abc), 0);
    EXPECT_TRUE(ab.isPrefixOf(abc));
    EXPECT_FALSE(abc.isPrefixOf(ab));
    GTWStringRef empty;
    EXPECT_TRUE(empty.isPrefixOf("anything", -1));
    EXPECT_TRUE(empty.isPrefixOf("", 0));
    GTWCaseStringRef ct("CONTENT-type");
    EXPECT_EQ(ct.compare("content-TYPE", -1), 0);
    EXPECT_TRUE(GTWCaseStringRef("CONT").isPrefixOf("content-type", -1));
}

TEST(GTWStringRefTest, SameTextPointerSkipsComparator) {
    struct Counting : GTWStringComparatorT<char> {
        mutable int calls = 0;
        int compare(const char*, const char*, uint32_t) const override {
            ++calls;
            return 1;
        }
    } counting;
    const char* text = "same";
    GTWStringRef r(text, 4);
    EXPECT_EQ(r.compare(text, 4, &counting), 0);
    EXPECT_EQ(counting.calls, 0);
}

TEST(GTWStringRefTest, SetAllocatorDropsCopyAndRemakesIt) {
    CountingAllocator a, b;
    const char* text = "abcdef";
    GTWStringRef r(&a);
    r.set(text, 3);
    ASSERT_NE(r.getNullTermData(), nullptr);
    EXPECT_TRUE(r.setAllocator(&b));
    EXPECT_EQ(a.outstanding(), 0u);
    ASSERT_STREQ(r.getNullTermData(), "abc");
    EXPECT_EQ(b.outstanding(), 1u);
    // A reference that owns its text moves it.
    GTWStringRef own(&a);
    own.set(text, 2);
    ASSERT_TRUE(own.takeCopy());
    EXPECT_TRUE(own.setAllocator(&b));
    EXPECT_STREQ(own.getData(), "ab");
    EXPECT_EQ(a.outstanding(), 0u);
}

TEST(GTWStringRefTest, NullTextIsEmpty) {
    GTWStringRef r(static_cast<const char*>(nullptr), 5);
    EXPECT_EQ(r.getLen(), 0);
    EXPECT_STREQ(r.getNullTermData(), "");
    GTWString s(r);
    EXPECT_EQ(s.getLen(), 0);
}

TEST(GTWStringRefTest, SetFromStringAndCopy) {
    GTWString s("value");
    GTWStringRef r(s);
    EXPECT_EQ(r.getData(), s.getData());
    EXPECT_EQ(r.getLen(), 5);
    EXPECT_TRUE(r.isTerminated());
    GTWStringRef part("value-more", 5);
    GTWStringRef copy(part);
    EXPECT_EQ(copy.getData(), part.getData());
    EXPECT_FALSE(copy.isTerminated());
    GTWString fromRef(part);
    EXPECT_STREQ(fromRef.getData(), "value");
    EXPECT_EQ(r.hash(), s.hash());
}

}  // namespace
