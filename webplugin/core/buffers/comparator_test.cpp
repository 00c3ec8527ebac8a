#include "webplugin/core/buffers/comparator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

uint32_t h(const char* s) {
    return gtw_string_hasher.hash(s, std::strlen(s));
}

TEST(GTWHasherTest, DefaultHashValues) {
    EXPECT_EQ(h(""), 5381u);
    EXPECT_EQ(h("a"), 177604u);  // 5381 * 33 ^ 0x61
    EXPECT_EQ(h("abc"), 193409669u);
}

TEST(GTWHasherTest, ByteHashersAgreeOnAsciiOnly) {
    const char* ascii = "Content-Type";
    EXPECT_EQ(gtw_string_hasher.hash(ascii, 12),
              gtw_binary_hasher.hash(reinterpret_cast<const unsigned char*>(ascii), 12));
    const char high[] = "caf\xE9";
    uint32_t s = gtw_string_hasher.hash(high, 4);
    uint32_t b = gtw_binary_hasher.hash(reinterpret_cast<const unsigned char*>(high), 4);
    EXPECT_NE(s, b);
    // The signed hasher widens 0xE9 with its upper 24 bits set.
    uint32_t prefix = gtw_string_hasher.hash(high, 3);
    EXPECT_EQ(s, (prefix * 33u) ^ 0xFFFFFFE9u);
    EXPECT_EQ(b, (prefix * 33u) ^ 0xE9u);
}

TEST(GTWHasherTest, WideHashersZeroExtend) {
    const char16_t w[] = u"a\u00E9";
    uint32_t expect = ((5381u * 33u ^ 0x61u) * 33u) ^ 0xE9u;
    EXPECT_EQ(gtw_unichar_t_hasher.hash(w, 2), expect);
    EXPECT_EQ(gtw_wchar_t_hasher.hash(w, 2), expect);
}

TEST(GTWHasherTest, CaseFoldingHashMatchesComparator) {
    struct Pair {
        const char* a;
        const char* b;
    } pairs[] = {
        {"Content-Type", "content-type"},
        {"HOST", "host"},
        {"Caf\xC3\x89", "caf\xC3\xA9"},  // É and é in UTF-8
    };
    for (const Pair& p : pairs) {
        uint32_t na = std::strlen(p.a);
        uint32_t nb = std::strlen(p.b);
        EXPECT_EQ(gtw_icase_string_hasher.hash(p.a, na), gtw_icase_string_hasher.hash(p.b, nb))
            << p.a;
        EXPECT_EQ(gtw_icase_strcmp.compare(p.a, p.b, na), 0) << p.a;
        EXPECT_EQ(gtw_lcp_icase_string_hasher.hash(p.a, na),
                  gtw_lcp_icase_string_hasher.hash(p.b, nb))
            << p.a;
    }
    EXPECT_NE(gtw_icase_strcmp.compare("abc", "abd", 3), 0);
    // The case-folding hash of an ASCII text equals the default hash of its lower case.
    EXPECT_EQ(gtw_icase_string_hasher.hash("ABC", 3), h("abc"));
}

TEST(GTWHasherTest, CaseFoldingHashStopsAtSequenceThatDoesNotDecode) {
    // A character cut off by the unit count does not decode: the hash is that of the text
    // before it, whatever follows.
    const char a[] = "ab\xC3\xA9xyz";
    const char b[] = "AB\xC3\xA9qrs";
    EXPECT_EQ(gtw_icase_string_hasher.hash(a, 3), h("ab"));
    EXPECT_EQ(gtw_icase_string_hasher.hash(a, 3), gtw_icase_string_hasher.hash(b, 3));
    const char cut[] = "Ab\xE2\x82";
    EXPECT_EQ(gtw_icase_string_hasher.hash(cut, 4), h("ab"));
}

TEST(GTWComparatorTest, CountsAndTerminators) {
    EXPECT_EQ(gtw_strcmp.compare("abc", "xyz", 0), 0);
    EXPECT_EQ(gtw_icase_strcmp.compare("abc", "xyz", 0), 0);
    EXPECT_EQ(gtw_memcmp.compare(reinterpret_cast<const unsigned char*>("a"),
                                 reinterpret_cast<const unsigned char*>("b"), 0),
              0);
    EXPECT_LT(gtw_strcmp.compare("abc", "abd", 3), 0);
    // String comparators stop at a zero unit reached in both texts; the binary one does not.
    EXPECT_EQ(gtw_strcmp.compare("ab\0x", "ab\0y", 4), 0);
    EXPECT_NE(gtw_memcmp.compare(reinterpret_cast<const unsigned char*>("ab\0x"),
                                 reinterpret_cast<const unsigned char*>("ab\0y"), 4),
              0);
    EXPECT_EQ(gtw_unichar_t_strcmp.compare(u"ab\0x", u"ab\0y", 4), 0);
    EXPECT_LT(gtw_wchar_t_strcmp.compare(u"ab", u"ac", 2), 0);
    EXPECT_EQ(gtw_wchar_t_icase_strcmp.compare(u"HeLLo", u"hello", 5), 0);
    EXPECT_EQ(gtw_unichar_t_icase_strcmp.compare(u"HeLLo", u"hello", 5), 0);
    EXPECT_NE(gtw_unichar_t_icase_strcmp.compare(u"Hello", u"help!", 5), 0);
}

}  // namespace
