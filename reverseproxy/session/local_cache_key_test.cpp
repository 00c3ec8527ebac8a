// The local cache key: random keys, the cookie text both ways with and without an instance
// key, shared-cookie merging, and the engine key.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "reverseproxy/session/vx_local_cache_key.h"
#include "webruntime/webcore/base64.h"

namespace {

// Drives VXLocalCacheKey through its calls and compares statuses, texts and engine bytes with
// fixed values. A test makes a key for a replica set name, fills it with makeRandomKey, initKey or
// initKeyFromCookie, and reads it back through text_of, getCookieFromKey or getSesCacheIndex. The
// instance key and the incrementing setting are static, so every key object shares them. TearDown
// puts both back after each test; without that, the cookie texts of one test would depend on which
// test ran before it.
class LocalKey : public ::testing::Test {
  protected:
    void TearDown() override {
        VXLocalCacheKey::setInstanceKey(nullptr);
        VXLocalCacheKey::setIncrementingKey(0);
    }
    // Builds the string from pointer and length, so no terminator is needed. A null text becomes
    // "(none)", which keeps "no text" apart from an empty text in the expected values.
    static std::string text_of(const VXLocalCacheKey& k) {
        const char* t = nullptr;
        int32_t n = 0;
        k.getInternalId(nullptr, &t, &n);
        return t != nullptr ? std::string(t, static_cast<size_t>(n)) : "(none)";
    }
};

TEST_F(LocalKey, RandomKeysAre48CharactersOfTheCookieAlphabet) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        VXLocalCacheKey k("rs");
        // Starts non-zero so that the check for 0 fails if makeRandomKey leaves the status
        // unwritten.
        unsigned long st = 1;
        k.makeRandomKey(&st);
        ASSERT_EQ(st, 0u);
        std::string t = text_of(k);
        // 48 characters of 6 bits are 288 bits, or 36 bytes, so base64 needs no "=" padding.
        ASSERT_EQ(t.size(), 48u);
        // The separators of the cookie text, "_", ":" and "|", are not in this alphabet, so a
        // random key cannot be cut in the wrong place when the cookie is parsed.
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789+-"),
                  std::string::npos)
            << t;
        EXPECT_EQ(k.isRandom(), 1u);
        seen.insert(t);
    }
    // The set drops duplicates, so 50 elements mean that no two keys were equal.
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(LocalKey, IncrementingKeysCarryConsecutiveCounters) {
    VXLocalCacheKey::setIncrementingKey(1);
    uint32_t previous = 0;
    for (int i = 0; i < 3; ++i) {
        VXLocalCacheKey k("rs");
        unsigned long st = 0;
        k.makeRandomKey(&st);
        std::string t = text_of(k);
        unsigned char bytes[40] = {};
        uint32_t n = 0;
        mime64_decode2(t.data(), static_cast<uint32_t>(t.size()), bytes, &n);
        ASSERT_EQ(n, 36u);
        // The counter is the last four of the 36 bytes, lowest byte first: 05 01 00 00 gives 5 +
        // 256 = 261. The top byte is cast before the shift because 128 or more shifted by 24 would
        // not fit a signed int.
        uint32_t counter = bytes[32] | (bytes[33] << 8) | (bytes[34] << 16) |
                           (static_cast<uint32_t>(bytes[35]) << 24);
        // The first key has no predecessor. Only the step between keys is checked, not the
        // starting value, which depends on the keys made before.
        if (i > 0) {
            EXPECT_EQ(counter, previous + 1);
        }
        previous = counter;
    }
}

// The cookie texts: [instance key, value parsed, status, type, partition, key text].
TEST_F(LocalKey, CookieTextsParse) {
    // Without an instance key the fields are a leading 1, the type, the partition and the text.
    // With "Q", "P:1_2_0_AAA|Q:1_2_1_K|" is first cut to "1_2_1_K", giving type 2, partition 1 and
    // text "K"; the closing "|" is required. Refused values leave type 0, partition -1 and no
    // text.
    struct Case {
        const char* instance;
        const char* value;
        unsigned long status;
        int32_t type, partition;
        const char* text;
    } cases[] = {
        {nullptr, "1_2_1_K", 0, 2, 1, "K"},
        {nullptr, "1_2_-1_K", 0, 2, -1, "K"},
        {nullptr, "2_2_1_K", 0x38b9a431, 0, -1, "(none)"},
        {nullptr, "1_x_1_K", 0x38b9a41e, 0, -1, "(none)"},
        // Numbers of one digit and of several; a kind's digit followed by other than "_".
        {nullptr, "1_12_10_K", 0, 12, 10, "K"},
        {nullptr, "1_2x_1_K", 0x38b9a41e, 0, -1, "(none)"},
        {nullptr, "1_", 0x38b9a431, 0, -1, "(none)"},
        {nullptr, "", 0x38b9a431, 0, -1, "(none)"},
        {nullptr, "1_2_1_", 0, 2, 1, ""},
        {"Q", "P:1_2_0_AAA|Q:1_2_1_K|", 0, 2, 1, "K"},
        {"Q", "P:1_2_0_AAA|", 0x38b9a431, 0, -1, "(none)"},
        {"Q", "Q:1_2_1_K", 0x38b9a431, 0, -1, "(none)"},
        {"Q", "Q:", 0x38b9a431, 0, -1, "(none)"},
        // The instance key counts only at the start or right after a "|".
        {"A", "BA:1_2_0_OTHER|A:1_2_1_MINE|", 0, 2, 1, "MINE"},
        {"A", "BA:1_2_0_OTHER|", 0x38b9a431, 0, -1, "(none)"},
    };
    for (const Case& c : cases) {
        // Set for each row, null included, because the static value of the row before would still
        // apply.
        VXLocalCacheKey::setInstanceKey(c.instance);
        VXLocalCacheKey k("");
        // 99 is no row's status, and -7 below no row's type, so an output left unwritten shows up
        // as a failure.
        unsigned long st = 99;
        k.initKeyFromCookie(c.value, &st);
        EXPECT_EQ(st, c.status) << c.value;
        int32_t type = -7;
        k.getInternalId(&type, nullptr, nullptr);
        EXPECT_EQ(type, c.type) << c.value;
        EXPECT_EQ(k.getSessionCacheId(), c.partition) << c.value;
        EXPECT_EQ(text_of(k), c.text) << c.value;
    }
}

TEST_F(LocalKey, CookieTextsOut) {
    struct Case {
        const char* instance;
        const char* text;  // null: no key text
        const char* cookie;
    } cases[] = {{nullptr, "K", "1_2_1_K"}, {"Q", "K", "Q:1_2_1_K|"}, {nullptr, nullptr, "1_2_1_"}};
    for (const Case& c : cases) {
        VXLocalCacheKey::setInstanceKey(c.instance);
        VXLocalCacheKey k("");
        unsigned long st = 0;
        if (c.text != nullptr) {
            k.initKey(2, reinterpret_cast<const unsigned char*>(c.text),
                      static_cast<int32_t>(std::strlen(c.text)), &st);
        } else {
            // An empty text still writes the third "_", and CookieTextsParse reads the resulting
            // "1_2_1_" back as an empty text, not as a missing one.
            k.initKey(2, reinterpret_cast<const unsigned char*>(""), 0, &st);
        }
        // initKey takes only type and text; the partition in the third field comes from this call.
        k.setSessionCacheId(1);
        ZUTF8String out;
        k.getCookieFromKey(out);
        EXPECT_STREQ(out.c_str(), c.cookie);
    }
}

TEST_F(LocalKey, SharedCookieGivesBackTheWholeValueButACopyOnlyItsPart) {
    VXLocalCacheKey::setInstanceKey("Q");
    VXLocalCacheKey k("");
    unsigned long st = 0;
    k.initKeyFromCookie("P:1_2_0_AAA|Q:1_2_1_K|", &st);
    ASSERT_EQ(st, 0u);
    ZUTF8String out;
    k.getCookieFromKey(out);
    EXPECT_STREQ(out.c_str(), "P:1_2_0_AAA|Q:1_2_1_K|");
    // Only the key that parsed the shared cookie gives back the parts of other instances. A copy
    // writes its own part alone.
    VXLocalCacheKey copy(k);
    copy.getCookieFromKey(out);
    EXPECT_STREQ(out.c_str(), "Q:1_2_1_K|");
}

TEST_F(LocalKey, MergeReplacesOnlyThisInstancesPart) {
    // The old part is cut out wherever it stands and the new one goes to the end, so in the first
    // row R moves ahead of Q while P and R keep their order.
    struct Case {
        const char* instance;
        const char* existing;
        const char* part;
        const char* merged;
    } cases[] = {
        {"Q", "P:1_2_0_AAA|Q:1_2_1_OLD|R:1_2_0_BBB|", "Q:1_2_1_NEW|",
         "P:1_2_0_AAA|R:1_2_0_BBB|Q:1_2_1_NEW|"},
        {"Q", "P:1_2_0_AAA|", "Q:1_2_1_NEW|", "P:1_2_0_AAA|Q:1_2_1_NEW|"},
        {"Q", "Q:1_2_1_OLD|", "Q:1_2_1_NEW|", "Q:1_2_1_NEW|"},
        {"Q", "", "Q:1_2_1_NEW|", "Q:1_2_1_NEW|"},
        // "A:" inside "BA:" is another instance's key: BA's part stays.
        {"A", "BA:1_2_0_OTHER|A:1_2_1_OLD|", "A:1_2_1_NEW|", "BA:1_2_0_OTHER|A:1_2_1_NEW|"},
        {"A", "BA:1_2_0_OTHER|", "A:1_2_1_NEW|", "BA:1_2_0_OTHER|A:1_2_1_NEW|"},
    };
    for (const Case& c : cases) {
        VXLocalCacheKey::setInstanceKey(c.instance);
        // The old content shows that mergeCookie replaces the output and does not append to it.
        ZUTF8String out("stale");
        VXLocalCacheKey::mergeCookie(c.existing, c.part, out);
        EXPECT_STREQ(out.c_str(), c.merged) << c.existing;
    }
}

TEST_F(LocalKey, EngineKeyAndComparison) {
    // The two keys agree in type, text and partition, so only the replica set name can make them
    // differ.
    VXLocalCacheKey a("one");
    VXLocalCacheKey b("two");
    unsigned long st = 0;
    a.initKey(2, reinterpret_cast<const unsigned char*>("K"), 1, &st);
    b.initKey(2, reinterpret_cast<const unsigned char*>("K"), 1, &st);
    a.setSessionCacheId(1);
    b.setSessionCacheId(1);
    EXPECT_NE(a.compare(b), 0);
    uint32_t kind = 0;
    const unsigned char* bytes = nullptr;
    int32_t n = 0;
    // The engine key is the text, a ":" and the replica set name, which keeps equal texts of two
    // sets apart in one engine. The bytes belong to the key object and are not freed here.
    a.getSesCacheIndex(&kind, &bytes, &n);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)), "K:one");
    b.getSesCacheIndex(&kind, &bytes, &n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n)), "K:two");

    VXLocalCacheKey c("one");
    c.initKey(2, reinterpret_cast<const unsigned char*>("K"), 1, &st);
    c.setSessionCacheId(1);
    EXPECT_EQ(a.compare(c), 0);
    // The partition takes part in the comparison although it is not in the engine key's bytes.
    c.setSessionCacheId(0);
    EXPECT_NE(a.compare(c), 0);
    EXPECT_EQ(a.hash(), 1u ^ 2u);
}

}  // namespace
