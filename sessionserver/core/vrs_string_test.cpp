#include "sessionserver/core/vrs_string.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A text of n letters.
std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(VRSString, InlineUpTo29BytesThenExactHeap) {
    VRSString s(letters(29).c_str());
    EXPECT_EQ(29, s.getLen());
    EXPECT_EQ(30u, s.capacity());
    const char* inlineData = s.getData();
    EXPECT_EQ(inlineData, s.buffer());  // no heap buffer yet
    ASSERT_TRUE(s.append('!'));
    EXPECT_EQ(30, s.getLen());
    EXPECT_EQ(31u, s.capacity());  // exactly length + 1
    EXPECT_NE(inlineData, s.getData());
    EXPECT_EQ(letters(29) + "!", s.getData());
    EXPECT_EQ('\0', s.getData()[30]);
}

TEST(VRSString, ZeroCharacterAddsNothing) {
    VRSString s("ab");
    ASSERT_TRUE(s.append('\0'));
    EXPECT_EQ(2, s.getLen());
    EXPECT_STREQ("ab", s.getData());
}

TEST(VRSString, ShortAfterLongUsesInlineAndKeepsHeap) {
    VRSString s;
    ASSERT_TRUE(s.set(letters(40).c_str()));
    unsigned cap = s.capacity();
    EXPECT_EQ(41u, cap);
    ASSERT_TRUE(s.set("xy"));
    EXPECT_STREQ("xy", s.getData());
    EXPECT_EQ(cap, s.capacity());        // the heap buffer stays
    EXPECT_NE(s.buffer(), s.getData());  // the text lies inline
    ASSERT_TRUE(s.expand(100));
    EXPECT_STREQ("xy", s.getData());
    EXPECT_EQ(101u, s.capacity());
    EXPECT_EQ(s.buffer(), s.getData());
    s.reset();
    EXPECT_EQ(0, s.getLen());
    EXPECT_EQ(30u, s.capacity());
}

TEST(VRSString, SetAndAppendFromItself) {
    VRSString s(letters(20).c_str());
    ASSERT_TRUE(s.append(s));
    EXPECT_EQ(letters(20) + letters(20), s.getData());
    ASSERT_TRUE(s.set(s.getData() + 5, 10));
    EXPECT_EQ(letters(20).substr(5, 10), s.getData());
    VRSString t(s);
    VRSString& alias = t;
    t = alias;
    EXPECT_EQ(std::string(s.getData()), t.getData());
}

TEST(VRSString, AssertBufferAfterWriting) {
    VRSString s;
    ASSERT_TRUE(s.expand(50));
    snprintf(s.buffer(), s.capacity(), "%s", letters(45).c_str());
    s.assertBuffer(-1);
    EXPECT_EQ(45, s.getLen());
    s.assertBuffer(3);
    EXPECT_STREQ("abc", s.getData());
}

TEST(VRSString, Hashes) {
    EXPECT_EQ(5381u, VRSString().hash());
    EXPECT_EQ(177604u, VRSString("a").hash());
    EXPECT_EQ(VRSString("hello").hash(), VRSStringRef("hello world", 5, false).hash());
}

TEST(VRSString, Comparisons) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {{"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1},
                 {"ab", "abc", -1}, {"abc", "ab", 1},   {"\xe9", "e", 1}};
    for (const Case& c : cases) {
        VRSString a(c.a), b(c.b);
        auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
        EXPECT_EQ(c.sign, sign(a.compare(b))) << c.a << " " << c.b;
        EXPECT_EQ(c.sign, sign(a.compare(VRSStringRef(c.b)))) << c.a << " " << c.b;
        EXPECT_EQ(c.sign, sign(a.compare(c.b, -1))) << c.a << " " << c.b;
        EXPECT_EQ(c.sign, sign(VRSStringRef(c.a).compare(VRSStringRef(c.b)))) << c.a;
        EXPECT_EQ(c.sign == 0, a == b);
    }
}

TEST(VRSStringRef, PartialViewMakesTerminatedCopy) {
    const char text[] = "abc";
    VRSStringRef v(text, 2, false);
    EXPECT_EQ(2u, v.getLen());
    EXPECT_FALSE(v.isNullTerminated());
    const char* copy = v.getNullTermData();
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(text, copy);
    EXPECT_STREQ("ab", copy);
    EXPECT_EQ(copy, v.getNullTermData());  // kept
    EXPECT_EQ(0, v.compare("ab"));
    EXPECT_LT(v.compare("abc"), 0);
    EXPECT_LT(v.compare(VRSString("abc")), 0);
    EXPECT_EQ(0, v.compare(VRSString("ab")));
    EXPECT_EQ(0, v.icompare("AB"));
    VRSStringRef measured("abc");
    EXPECT_TRUE(measured.isNullTerminated());
    EXPECT_EQ(3u, measured.getLen());
    EXPECT_EQ(measured.getData(), measured.getNullTermData());
    VRSStringRef empty;
    EXPECT_EQ(0u, empty.getLen());
    EXPECT_STREQ("", empty.getData());
}

std::vector<std::string> tokens(const char* text, char sep) {
    std::vector<std::string> out;
    VRSStringIter it(VRSStringRef(text), sep);
    VRSStringRef t;
    while (it.next(t))
        out.emplace_back(t.getData(), t.getLen());
    return out;
}

TEST(VRSStringIter, Tokens) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        V expected;
        int entries;
    } cases[] = {
        {" a, b,,c", V{"a", "b", "", "c"}, 4},
        {"a ,b", V{"a ", "b"}, 2},
        {"a,", V{"a"}, 1},
        {"   ", V{}, 0},
        {"", V{}, 0},
        {"a,,b", V{"a", "", "b"}, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, tokens(c.text, ',')) << "'" << c.text << "'";
        VRSStringIter it(VRSStringRef(c.text), ',');
        EXPECT_EQ(c.entries, it.entries()) << "'" << c.text << "'";
    }
}

TEST(VRSStringIter, ModifiableTerminatesTokensAndContainsDoesNotMove) {
    VRSString s("one, two,three");
    VRSStringIter it(s, ',', false);
    EXPECT_TRUE(it.contains(VRSStringRef("two")));
    EXPECT_FALSE(it.contains(VRSStringRef("tw")));
    VRSStringRef t;
    ASSERT_TRUE(it.next(t));
    EXPECT_STREQ("one", t.getData());  // the separator became a 0
    EXPECT_FALSE(it.contains(VRSStringRef("one")));
    EXPECT_TRUE(it.contains(VRSStringRef("three")));
    ASSERT_TRUE(it.next(t));
    EXPECT_EQ(0, t.compare("two"));
    EXPECT_EQ(14, s.getLen());  // its length is unchanged
}

// Two different keys of one bucket among 29, found by search among three-letter words.
std::pair<std::string, std::string> colliding_keys() {
    std::map<uint32_t, std::string> seen;
    for (char a = 'a'; a <= 'z'; ++a)
        for (char b = 'a'; b <= 'z'; ++b)
            for (char c = 'a'; c <= 'z'; ++c) {
                std::string w{a, b, c};
                auto [it, fresh] =
                    seen.emplace(vrs_hash_bucket(VRSString(w.c_str()).hash(), 29), w);
                if (!fresh)
                    return {it->second, w};
            }
    return {};
}

TEST(VRSHashTable, KeysOfOneChainFoundByKey) {
    auto [k1, k2] = colliding_keys();
    ASSERT_FALSE(k1.empty());
    VRSHashTable<VRSString, VRSString> t;
    ASSERT_EQ(0u, t.setup(29, true));
    ASSERT_EQ(0u, t.insert(new VRSString(k1.c_str()), new VRSString("one")));
    ASSERT_EQ(0u, t.insert(new VRSString(k2.c_str()), new VRSString("two")));
    ASSERT_NE(nullptr, t.find(VRSString(k1.c_str())));
    EXPECT_STREQ("one", t.find(VRSString(k1.c_str()))->getData());
    EXPECT_STREQ("two", t.find(VRSString(k2.c_str()))->getData());
    // Equal keys: the head of the chain first, appended ones after it.
    ASSERT_EQ(0u, t.append(new VRSString("k"), new VRSString("second")));
    ASSERT_EQ(0u, t.insert(new VRSString("k"), new VRSString("head")));
    EXPECT_EQ(4u, t.count());
    EXPECT_STREQ("head", t.find(VRSString("k"))->getData());
    EXPECT_EQ(nullptr, t.find(VRSString("none")));
    int seen = 0;
    VRSHashTable<VRSString, VRSString>::Iterator i(t);
    VRSString *k, *v;
    while (i.next(k, v))
        ++seen;
    EXPECT_EQ(4, seen);
    t.clear();
    EXPECT_EQ(0u, t.count());
    EXPECT_EQ(nullptr, t.find(VRSString("k")));
}

TEST(VRSHashTable, BucketFolding) {
    // The fold of each bucket-count range, against the rule written out.
    const uint32_t h = 0x12345678u;
    EXPECT_EQ((h ^ (((h >> 8) ^ (h >> 16) ^ (h >> 24)) & 0xFF)) % 29, vrs_hash_bucket(h, 29));
    EXPECT_EQ((h ^ (h >> 16)) % 1000, vrs_hash_bucket(h, 1000));
    EXPECT_EQ((h ^ ((h >> 24) << 4)) % 70000, vrs_hash_bucket(h, 70000));
    EXPECT_EQ(h % 0x2000000u, vrs_hash_bucket(h, 0x2000000u));
}

// The conversions give what iconv gives between UTF-8 and the local code set.
TEST(VRSString, ConversionsAgreeWithIconv) {
    setlocale(LC_ALL, "");
    std::string local = nl_langinfo(CODESET);
    const std::string utf8 = "caf\xc3\xa9 \xe2\x82\xac 100";
    auto conv = [](const char* to, const char* from, const std::string& in, std::string* out) {
        iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1))
            return false;
        std::string buf(in.size() * 4 + 4, '\0');
        char* src = const_cast<char*>(in.data());
        size_t inleft = in.size();
        char* dst = buf.data();
        size_t outleft = buf.size();
        size_t r = iconv(cd, &src, &inleft, &dst, &outleft);
        iconv_close(cd);
        if (r == static_cast<size_t>(-1))
            return false;
        out->assign(buf.data(), buf.size() - outleft);
        return true;
    };
    std::string expected;
    if (!conv(local.c_str(), "UTF-8", utf8, &expected))
        GTEST_SKIP() << "the local code set " << local << " cannot hold the sample";
    VRSString toLocal(utf8.c_str(), -1, VRSString::CONV_UTF8_TO_LOCAL);
    EXPECT_EQ(expected, std::string(toLocal.getData(), toLocal.getLen()));
    VRSString back(toLocal.getData(), toLocal.getLen(), VRSString::CONV_LOCAL_TO_UTF8);
    std::string expectedBack;
    ASSERT_TRUE(conv("UTF-8", local.c_str(), expected, &expectedBack));
    EXPECT_EQ(expectedBack, std::string(back.getData(), back.getLen()));
}

// iconv's conversion of in between two code sets; false when it refuses.
bool iconv_convert(const char* to, const char* from, const std::string& in, std::string* out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string buf(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t inleft = in.size();
    char* dst = buf.data();
    size_t outleft = buf.size();
    size_t r = iconv(cd, &src, &inleft, &dst, &outleft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1))
        return false;
    out->assign(buf.data(), buf.size() - outleft);
    return true;
}

// In a process whose local code set is Latin-1, both conversions agree with iconv's.
void convert_in_latin1() {
    setenv("LC_ALL", "en_US.ISO-8859-1", 1);
    const std::string utf8 = "caf\xc3\xa9 \xc3\xb1 \xc3\xbc \xc3\x9f";
    std::string latin1, back;
    if (!iconv_convert("ISO-8859-1", "UTF-8", utf8, &latin1))
        _exit(2);
    VRSString toLocal(utf8.c_str(), -1, VRSString::CONV_UTF8_TO_LOCAL);
    if (latin1 != std::string(toLocal.getData(), toLocal.getLen()))
        _exit(3);
    VRSString toUtf8(latin1.c_str(), static_cast<int>(latin1.size()),
                     VRSString::CONV_LOCAL_TO_UTF8);
    if (!iconv_convert("UTF-8", "ISO-8859-1", latin1, &back) ||
        back != std::string(toUtf8.getData(), toUtf8.getLen()) || back != utf8)
        _exit(4);
    _exit(0);
}

TEST(VRSString, ConversionsAgreeWithIconvInLatin1) {
    // A fresh process: the local code set is taken once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(convert_in_latin1(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
