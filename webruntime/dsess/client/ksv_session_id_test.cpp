// Session identifiers, signing keys and the identifier pool, checked against OpenSSL's HMAC.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/dsess/client/ksv_session_id.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace {

// Base64 gives 4 characters for every 3 bytes begun, so twice the size plus 8 is always enough: 20
// bytes need 28 of 48. The string is cut to the length the encoder reports in n.
std::string b64(const std::string& raw) {
    std::vector<char> out(raw.size() * 2 + 8);
    uint32_t n = 0;
    base64_std_encode2(reinterpret_cast<const unsigned char*>(raw.data()),
                       static_cast<uint32_t>(raw.size()), out.data(), &n);
    return std::string(out.data(), n);
}

class KeyedTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so each test can rely on version 1
    // being in the table, current and superseded keys lasting 600 seconds.
    void SetUp() override {
        ASSERT_EQ(0u, keys.initialize(600, "replica-a", "set-a"));
        ASSERT_EQ(0u, keys.add(b64(key1).c_str(), 1, 0));
    }
    // No internal identifier is set first, so makeExternal creates a random one and signs it under
    // the newest key; the result therefore depends on the last keys.add.
    std::string make(uint32_t version = 0) {
        VRWKSVSessionID id;
        id.reset();
        EXPECT_EQ(0u, id.makeExternal(&keys));
        char out[KSV_EXTERNAL_SIZE];
        id.externalOut(out);
        (void)version;
        return out;
    }
    // Import and check both reject bad texts, and the caller gets whichever status comes first.
    // The version is written once the import succeeds, even when the check then fails.
    uint32_t validate(const std::string& ext, bool verify, bool* notCurrent = nullptr,
                      uint32_t* version = nullptr) {
        VRWKSVSessionID id;
        uint32_t st = id.importExternal(ext.c_str());
        if (st != 0) {
            return st;
        }
        st = id.check(verify, &keys, notCurrent);
        if (version != nullptr) {
            *version = id.version();
        }
        return st;
    }
    // Kept as raw bytes: the table receives it in base64, while the tests hand these bytes to
    // OpenSSL to recompute signatures independently.
    std::string key1 = std::string("first signing key bytes!");
    VRWKSVKeyTable keys;
};

TEST_F(KeyedTest, MadeIdentifierHasTheFormatAndAnRfc2104Signature) {
    std::string ext = make();
    // 38 internal bytes give 52 characters, 5 block bytes give 8 and 20 signature bytes give 28;
    // with two separators that is 90. As 20 leaves a remainder of 2 when divided by 3, the text
    // ends in one "=".
    ASSERT_EQ(90u, ext.size());
    EXPECT_EQ('=', ext.back());
    size_t first = ext.find('_');
    size_t second = ext.find('_', first + 1);
    ASSERT_EQ(52u, first);
    ASSERT_EQ(61u, second);
    std::string internal = ext.substr(0, first);
    // The signature covers the internal identifier, the separator and the version block.
    std::string signed_part = ext.substr(0, second);
    unsigned char mac[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key1.data(), static_cast<int>(key1.size()),
         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &len);
    EXPECT_EQ(b64(std::string(reinterpret_cast<char*>(mac), 20)), ext.substr(second + 1));
    EXPECT_EQ(0u, validate(ext, true));
    // Two identifiers differ in their random part and carry the same host value: a digest of
    // the machine identifier, not a network card's address.
    std::string other = make();
    // 40 characters hold the first 30 bytes, all within the 32 random ones, so the shared host
    // value cannot affect this comparison.
    EXPECT_NE(ext.substr(0, 40), other.substr(0, 40));
    std::vector<unsigned char> raw(40);
    uint32_t got = 0;
    // The length is 51 because the 52nd character is the "=" padding; 51 characters of 6 bits
    // still carry all 38 bytes.
    base64_std_decode2(internal.c_str(), 51, raw.data(), &got);
    ASSERT_EQ(38u, got);
    std::ifstream in("/etc/machine-id");
    std::string machine;
    // Where the machine identifier cannot be read or is empty, the digest comparison is skipped
    // and the rest of the test still holds.
    if (in && std::getline(in, machine) && !machine.empty()) {
        std::string input = "vrdsess host value v1:" + machine;
        unsigned char digest[20];
        SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
        EXPECT_EQ(0, memcmp(digest, raw.data() + 32, 6));
    }
    // Characters 44 to 51 encode bytes 33 to 37, purely host value. The group before them, 40 to
    // 43, mixes random bytes 30 and 31 with host byte 32, so it is left out.
    EXPECT_EQ(ext.substr(44, 8), other.substr(44, 8));
}

TEST_F(KeyedTest, LongKeysAreHashedFirst) {
    // HMAC-SHA1 works on 64-byte blocks and replaces a longer key by its 20-byte hash; 100 bytes
    // takes that path, which the 24-byte key1 does not.
    std::string longKey(100, 'k');
    ASSERT_EQ(0u, keys.add(b64(longKey).c_str(), 2, 0));
    std::string ext = make();
    // Standard base64 has no "_", so the last one is always the separator before the signature.
    std::string signed_part = ext.substr(0, ext.rfind('_'));
    unsigned char mac[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), longKey.data(), static_cast<int>(longKey.size()),
         reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac,
         &len);
    EXPECT_EQ(b64(std::string(reinterpret_cast<char*>(mac), 20)),
              ext.substr(ext.rfind('_') + 1));
}

TEST_F(KeyedTest, AnyChangedByteOrBadShapeIsRejected) {
    std::string ext = make();
    // Positions in the internal identifier, the session version of the block (53-58) and
    // the signature.
    for (size_t pos : {size_t{0}, size_t{30}, size_t{51}, size_t{53}, size_t{55}, size_t{57},
                       size_t{63}, size_t{80}}) {
        std::string bad = ext;
        // An "A" becomes "B" and anything else becomes "A", so the character really changes
        // whatever the random identifier holds there.
        bad[pos] = bad[pos] == 'A' ? 'B' : 'A';
        // The positions avoid 58 and 59, which carry bits of the key version. A change there could
        // select a key the table does not hold and give KSV_KEY_NOT_FOUND instead.
        EXPECT_EQ(KSV_INVALID_ID, validate(bad, true)) << pos;
    }
    const std::string internal = ext.substr(0, 52);
    const std::string block = ext.substr(53, 8);
    const std::string sig = ext.substr(62);
    // The order matters: cases[5] is used again below, so a new case belongs at the end.
    const std::string cases[] = {
        std::string(55, 'A') + "_" + block + "_" + sig,          // first part too long
        internal + "_" + block + "A_" + sig,                     // version block of 9
        internal + "_" + block + "_" + sig + "A",                // signature part of 29
        internal + block + sig,                                  // no separator
        internal + "_" + block,                                  // no second separator
        internal + "_AAAA_" + sig,                               // block that is not 5 bytes
        internal + "_" + block + "_" + sig.substr(0, 20) + "=",  // short signature
        internal + "_" + block.substr(0, 6) + "*=_" + sig,       // not base64
        internal + "_" + block + "_" + sig.substr(0, 10) + "=" + sig.substr(11),  // "=" inside
        internal + "_" + block + "_" + sig.substr(0, 26) + "\x80=",  // byte past the alphabet
    };
    for (const std::string& c : cases) {
        EXPECT_EQ(KSV_INVALID_ID, validate(c, true)) << c;
    }
    // Without verification the version block is still decoded.
    EXPECT_EQ(KSV_INVALID_ID, validate(cases[5], false));
    // The signature part has the required 28 characters but is no real signature; with verify
    // false only its shape counts.
    EXPECT_EQ(0u, validate(internal + "_" + block + "_" + std::string(28, 'x'), false));
}

TEST_F(KeyedTest, PreviousKeyValidatesUntilKeyTimeLessAgeWithNotCurrentFlag) {
    std::string old = make();
    // Adding version 2 at age 100 supersedes version 1, which then has 600 - 100 = 500 seconds
    // left rather than the full key time.
    ASSERT_EQ(0u, keys.add(b64("second key").c_str(), 2, 100));
    bool notCurrent = false;
    EXPECT_EQ(0u, validate(old, true, &notCurrent));
    EXPECT_TRUE(notCurrent);
    std::string fresh = make();
    EXPECT_EQ(0u, validate(fresh, true, &notCurrent));
    EXPECT_FALSE(notCurrent);
    // The clock is read after the add, so a second may have passed since the expiry was set. The
    // 5-second margins absorb that: at now + 495 the old key remains, at now + 505 it is gone.
    int64_t now = time(nullptr);
    keys.expire(now + 600 - 100 - 5);  // still inside key time - age
    EXPECT_EQ(0u, validate(old, true, &notCurrent));
    keys.expire(now + 600 - 100 + 5);
    EXPECT_EQ(KSV_KEY_NOT_FOUND, validate(old, true, &notCurrent));
    EXPECT_EQ(0u, validate(fresh, true, &notCurrent));  // the newest key never expires
}

// Only the low byte of a key version travels in the identifier: 255 stays 255, 256 becomes 0 and
// 257 becomes 1. So 257 shares its byte with version 1 from SetUp, and the look-up must find the
// newest match first.
TEST_F(KeyedTest, KeyVersionsPast255AndNewerThanCurrent) {
    ASSERT_EQ(0u, keys.add(b64("k255").c_str(), 255, 0));
    ASSERT_EQ(0u, keys.add(b64("k256").c_str(), 256, 0));
    std::string at256 = make();
    ASSERT_EQ(0u, keys.add(b64("k257").c_str(), 257, 0));
    std::string at257 = make();
    bool notCurrent = true;
    EXPECT_EQ(0u, validate(at257, true, &notCurrent));
    EXPECT_FALSE(notCurrent);
    EXPECT_EQ(0u, validate(at256, true, &notCurrent));
    EXPECT_TRUE(notCurrent);
    EXPECT_EQ(0u, validate(at256, false, &notCurrent));
    EXPECT_TRUE(notCurrent);

    // A key version the table does not hold (here 258, newer than the current one).
    unsigned char block[5] = {0, 0, 0, 0, 2};  // low byte of 258
    char text[16];
    uint32_t n = 0;
    base64_std_encode2(block, 5, text, &n);
    // The first 53 characters are the internal identifier and its separator, and position 61 is
    // the second separator, so exactly the 8 block characters are replaced.
    std::string forged = at257.substr(0, 53) + std::string(text, n) + at257.substr(61);
    // The status depends on the mode: without verification the unknown key version makes the
    // identifier invalid, while with it the key look-up fails and its status is returned.
    EXPECT_EQ(KSV_INVALID_ID, validate(forged, false, &notCurrent));
    EXPECT_EQ(KSV_KEY_NOT_FOUND, validate(forged, true, &notCurrent));
}

TEST_F(KeyedTest, VersionTravelsSignedInTheBlockAndCompareFollowsIt) {
    VRWKSVSessionID a;
    // An internal identifier may be any text up to the limit, not just the 52-character form. This
    // one has 24 characters and must contain no "_", since the offsets below are found by
    // searching for it.
    ASSERT_EQ(0u, a.setInternal("internal-id-of-a-session", 7));
    ASSERT_EQ(0u, a.makeExternal(&keys));
    char ext7[KSV_EXTERNAL_SIZE];
    a.externalOut(ext7);
    VRWKSVSessionID b;
    ASSERT_EQ(0u, b.setInternal("internal-id-of-a-session", 8));
    ASSERT_EQ(0u, b.makeExternal(&keys));
    char ext8[KSV_EXTERNAL_SIZE];
    b.externalOut(ext8);
    uint32_t version = 0;
    EXPECT_EQ(0u, validate(ext8, true, nullptr, &version));
    EXPECT_EQ(8u, version);
    // Each version is signed: the block of one identifier on the other is a forgery.
    std::string seven(ext7);
    std::string eight(ext8);
    size_t first = seven.find('_');
    size_t second = seven.rfind('_');
    ASSERT_NE(seven.substr(second), eight.substr(second));
    // Both texts have the same layout, with separators at 24 and 33, so the offsets found in the
    // first also cut the block out of the second.
    std::string forged = seven.substr(0, first + 1) + eight.substr(first + 1, second - first - 1) +
                         seven.substr(second);
    EXPECT_EQ(KSV_INVALID_ID, validate(forged, true));
    // Compare: the same version needs no key; different versions match when both verify.
    VRWKSVSessionID x;
    VRWKSVSessionID y;
    VRWKSVSessionID f;
    ASSERT_EQ(0u, x.importExternal(ext7));
    ASSERT_EQ(0u, y.importExternal(ext8));
    ASSERT_EQ(0u, f.importExternal(forged.c_str()));
    EXPECT_EQ(0u, x.compare(x));
    EXPECT_EQ(0u, x.compare(y, &keys));
    EXPECT_EQ(0u, y.compare(x, &keys));
    // The version blocks differ, so the signatures cannot be equal, and without keys there is
    // nothing to verify them with: no match.
    EXPECT_EQ(KSV_INVALID_ID, x.compare(y));
    EXPECT_EQ(KSV_INVALID_ID, x.compare(f, &keys));
    // f carries the same block as y, so their signatures are compared directly and differ. Against
    // x the blocks differ, and it is the verification of f that fails.
    EXPECT_EQ(KSV_INVALID_ID, f.compare(y, &keys));
    std::string other = make();
    VRWKSVSessionID z;
    ASSERT_EQ(0u, z.importExternal(other.c_str()));
    EXPECT_EQ(KSV_INVALID_ID, x.compare(z));
    // KSV_INTERNAL_MAX is inclusive: 54 characters are accepted, 55 are not.
    EXPECT_EQ(KSV_INVALID_ID, a.setInternal(std::string(55, 'a').c_str(), 0));
    EXPECT_EQ(0u, a.setInternal(std::string(54, 'a').c_str(), 0));
}

TEST_F(KeyedTest, EmptyTableGivesNoKeys) {
    keys.clear();
    VRWKSVSessionID id;
    EXPECT_EQ(KSV_NO_KEYS, id.makeExternal(&keys));
}

TEST_F(KeyedTest, PoolMissesFirstThenRefillsAndFlushEmpties) {
    VRWKSVSessionIDPool pool;
    ASSERT_EQ(0u, pool.initialize(8, &keys));
    VRWKSVSessionID id;
    ASSERT_EQ(0u, pool.take(&id));  // made on the spot
    char ext[KSV_EXTERNAL_SIZE];
    id.externalOut(ext);
    EXPECT_EQ(90u, strlen(ext));
    // The refill runs on the pool's own thread, so the count has to be polled until it reaches the
    // pool size.
    EXPECT_TRUE(vrwtest::eventually([&] { return pool.readyCount() == 8; }));
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0u, pool.take(&id));
        id.externalOut(ext);
        EXPECT_EQ(0u, validate(ext, true));
        // The text is copied because id and ext are reused by the next round.
        seen.emplace_back(ext);
    }
    EXPECT_NE(seen[0], seen[1]);
    pool.flush();
    EXPECT_EQ(0, pool.readyCount());
    pool.shutdown();
}

TEST_F(KeyedTest, SixteenThreadsCreateAndValidateWhileKeysRoll) {
    VRWKSVSessionIDPool pool;
    ASSERT_EQ(0u, pool.initialize(16, &keys));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // The lambdas capture the locals by reference, so every thread must be joined before pool,
        // failures or stop go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                VRWKSVSessionID id;
                if (pool.take(&id) != 0) {
                    failures++;
                    continue;
                }
                char ext[KSV_EXTERNAL_SIZE];
                id.externalOut(ext);
                VRWKSVSessionID check;
                // The flag is required by the call but not tested: a key may roll between take and
                // check, leaving a valid identifier under a superseded key.
                bool notCurrent = false;
                uint32_t st = check.importExternal(ext);
                if (st == 0) {
                    st = check.check(true, &keys, &notCurrent);
                }
                if (st != 0) {
                    failures++;
                }
            }
        });
    }
    std::thread roller([&] {
        for (int v = 2; v < 40 && !stop; ++v) {
            keys.add(b64("rolling key " + std::to_string(v)).c_str(), v, 0);
            // Flushing after the add discards identifiers signed ahead under the older key. Those
            // already taken still verify, since superseded keys last 600 seconds and the test
            // takes far less.
            pool.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    // Set only after the workers are joined, so keys keep rolling while they run, up to version
    // 39; the roller then ends at its next loop test.
    stop = true;
    roller.join();
    EXPECT_EQ(0, failures.load());
    pool.shutdown();
}

}  // namespace
