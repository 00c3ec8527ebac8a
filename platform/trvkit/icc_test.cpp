/*
 * Exercises the ICC calls through one attached context per test and holds the results against
 * three kinds of reference: fixed values, the openssl program run on the same bytes, and a second
 * ICC call that must give the same answer. The fixture opens the context before each test and
 * closes it after, and its helpers turn the init, update and final sequences into one call on
 * strings. The openssl comparisons write their input to a temporary directory and compare hex
 * text, so a mismatch is readable. The last test stands outside the fixture because it needs a
 * context that is not yet attached.
 */
#include "platform/trvkit/icc.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/trvkit/trv_test_util.h"

namespace {

class IccTest : public ::testing::Test {
  protected:
    // The order is fixed: the FIPS mode has to be chosen between ICC_Init and ICC_Attach, since
    // ICC_SetValue fails on an attached context, as the last test shows. An ASSERT that fails here
    // keeps the test body from running.
    void SetUp() override {
        ICC_STATUS st{};
        ctx_ = ICC_Init(&st, nullptr);
        ASSERT_NE(nullptr, ctx_);
        ASSERT_EQ(ICC_OK, ICC_SetValue(ctx_, &st, ICC_FIPS_APPROVED_MODE, "off"));
        ASSERT_EQ(ICC_OK, ICC_Attach(ctx_, &st));
    }
    void TearDown() override { ICC_Cleanup(ctx_, nullptr); }

    // Runs one whole encryption or decryption. Failures come back as marker texts rather than as a
    // test failure, so the caller's comparison with the expected bytes reports them. Input must be
    // a multiple of the cipher's block, because padding is switched off.
    std::string cipher(const char* name, bool enc, const std::string& key, const std::string& iv,
                       const std::string& in) {
        const ICC_EVP_CIPHER* c = ICC_EVP_get_cipherbyname(ctx_, name);
        if (c == nullptr) {
            return "<no cipher>";
        }
        ICC_EVP_CIPHER_CTX* cc = ICC_EVP_CIPHER_CTX_new(ctx_);
        auto k = reinterpret_cast<const unsigned char*>(key.data());
        // ECB takes no IV; an empty string stands for that and is passed as null.
        auto v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
        int ok = enc ? ICC_EVP_EncryptInit(ctx_, cc, c, k, v) : ICC_EVP_DecryptInit(ctx_, cc, c, k, v);
        // From here each step runs only if the ones before it succeeded, while the context is
        // still freed below on both outcomes.
        ok = ok && ICC_EVP_CIPHER_CTX_set_padding(ctx_, cc, 0);
        // One 8-byte block more than the input, as room for what the final call may write after
        // the update's output.
        std::string out(in.size() + 8, '\0');
        int n1 = 0;
        int n2 = 0;
        auto o = reinterpret_cast<unsigned char*>(out.data());
        auto i = reinterpret_cast<const unsigned char*>(in.data());
        int len = static_cast<int>(in.size());
        ok = ok && (enc ? ICC_EVP_EncryptUpdate(ctx_, cc, o, &n1, i, len)
                        : ICC_EVP_DecryptUpdate(ctx_, cc, o, &n1, i, len));
        ok = ok && (enc ? ICC_EVP_EncryptFinal(ctx_, cc, o + n1, &n2)
                        : ICC_EVP_DecryptFinal(ctx_, cc, o + n1, &n2));
        ICC_EVP_CIPHER_CTX_free(ctx_, cc);
        if (!ok) {
            return "<failed>";
        }
        // The final call wrote its n2 bytes directly after the update's n1, so their sum is the
        // true length and the spare block is cut off.
        out.resize(static_cast<size_t>(n1 + n2));
        return out;
    }

    std::string sha1(const std::string& in) {
        const ICC_EVP_MD* md = ICC_EVP_get_digestbyname(ctx_, "SHA1");
        ICC_EVP_MD_CTX* mc = ICC_EVP_MD_CTX_new(ctx_);
        unsigned char out[ICC_EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // The digest is tested for null first, so an unknown name never reaches
        // ICC_EVP_DigestInit; the context is freed either way.
        bool ok = md != nullptr && ICC_EVP_DigestInit(ctx_, mc, md) &&
                  ICC_EVP_DigestUpdate(ctx_, mc, in.data(), static_cast<unsigned>(in.size())) &&
                  ICC_EVP_DigestFinal(ctx_, mc, out, &n);
        ICC_EVP_MD_CTX_free(ctx_, mc);
        return ok ? std::string(reinterpret_cast<char*>(out), n) : "<failed>";
    }

    ICC_CTX* ctx_ = nullptr;
};

TEST_F(IccTest, Sha1OfAbcIsTheStandardValue) {
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", trvtest::hex(sha1("abc")));
    EXPECT_EQ(20, ICC_EVP_MD_size(ctx_, ICC_EVP_get_digestbyname(ctx_, "SHA1")));
}

// Triple DES (ECB and CBC, no padding) and SHA-1 against the openssl program.
TEST_F(IccTest, CiphersAndDigestAgreeWithOpensslOverLengths) {
    trvtest::TempDir dir;
    // 24 characters, used as raw bytes: the three 8-byte DES keys of DES-EDE3.
    const std::string key = "0123456789abcdefFEDCBA98";
    // Built from a C string, so the IV must hold no zero byte, which would cut it short of 8.
    const std::string iv = "\x11\x22\x33\x44\x55\x66\x77\x88";
    // Lengths on both sides of the 8-byte block: 0, 1, 7, 8 and 9 are padded to 0, 8, 8, 8 and 16
    // bytes, and 4096 runs over many blocks.
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 4096u}) {
        std::string data;
        for (size_t i = 0; i < len; ++i) {
            // 131 is odd, so the pattern goes through all 256 byte values before repeating: 7,
            // 138, 13 and so on, zero and high bytes included.
            data += static_cast<char>((i * 131 + 7) & 0xFF);
        }
        std::string in = dir.write("in", data);
        std::string ref = trvtest::run("openssl dgst -sha1 -binary " + in);
        EXPECT_EQ(trvtest::hex(ref), trvtest::hex(sha1(data))) << len;

        // The ciphers take whole blocks: the data zero-padded to a multiple of 8.
        std::string padded = data + std::string((8 - len % 8) % 8, '\0');
        dir.write("padded", padded);
        for (bool cbc : {false, true}) {
            // Here -nopad matches the helper's padding of 0; without it openssl would append a
            // block of its own and the outputs would differ in length.
            std::string cmd = std::string("openssl enc -") + (cbc ? "des-ede3-cbc" : "des-ede3") +
                              " -nopad -K " + trvtest::hex(key) +
                              (cbc ? " -iv " + trvtest::hex(iv) : "") + " -in " + dir.path("padded");
            std::string expected = trvtest::run(cmd);
            std::string got = cipher(cbc ? "DES-EDE3-CBC" : "DES-EDE3", true, key,
                                     cbc ? iv : "", padded);
            EXPECT_EQ(trvtest::hex(expected), trvtest::hex(got)) << len << " cbc " << cbc;
            // Decrypting the result just obtained must bring back the padded input, which tests
            // the other direction under the same key and IV.
            EXPECT_EQ(trvtest::hex(padded),
                      trvtest::hex(cipher(cbc ? "DES-EDE3-CBC" : "DES-EDE3", false, key,
                                          cbc ? iv : "", got)));
        }
    }
}

// HMAC-SHA-256 against the openssl program over key and data lengths (a key longer than the
// block is hashed first); an unknown digest or a short output buffer fails.
TEST_F(IccTest, HmacAgreesWithOpensslAndRefusesBadArguments) {
    trvtest::TempDir dir;
    // SHA-256 works on 64-byte blocks, so of these only the 100-byte key takes the path where the
    // key is hashed first.
    for (size_t klen : {1u, 32u, 100u}) {
        std::string key;
        for (size_t i = 0; i < klen; ++i) {
            // The key holds only lower-case letters because it is placed between single quotes on
            // a command line.
            key += static_cast<char>('a' + i % 26);
        }
        for (size_t len : {0u, 1u, 64u, 1000u}) {
            std::string data;
            for (size_t i = 0; i < len; ++i) {
                data += static_cast<char>((i * 37 + 11) & 0xFF);
            }
            std::string in = dir.write("in", data);
            std::string ref = trvtest::run("openssl dgst -sha256 -binary -hmac '" + key + "' " + in);
            unsigned char out[ICC_EVP_MAX_MD_SIZE];
            size_t n = 0;
            ASSERT_EQ(1, ICC_HMAC(ctx_, "SHA256", reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), out, sizeof out, &n));
            EXPECT_EQ(trvtest::hex(ref), trvtest::hex(std::string(reinterpret_cast<char*>(out), n)))
                << klen << " " << len;
        }
    }
    unsigned char out[ICC_EVP_MAX_MD_SIZE];
    const unsigned char k[4] = {1, 2, 3, 4};
    // Starts away from zero, so that the check below proves the failing call itself set the length
    // to 0.
    size_t n = 99;
    EXPECT_EQ(0, ICC_HMAC(ctx_, "NO-SUCH-DIGEST", k, sizeof k, k, sizeof k, out, sizeof out, &n));
    EXPECT_EQ(0u, n);
    // A SHA-256 MAC is 32 bytes, so a 16-byte buffer must be refused.
    EXPECT_EQ(0, ICC_HMAC(ctx_, "SHA256", k, sizeof k, k, sizeof k, out, 16, &n));
    EXPECT_EQ(0, ICC_HMAC(nullptr, "SHA256", k, sizeof k, k, sizeof k, out, sizeof out, &n));
    while (ICC_ERR_get_error(ctx_) != 0) {
    }
}

// A prepared HMAC-SHA1 key gives ICC_HMAC's MAC over key lengths about the block size (a
// longer key is hashed first) and data lengths about the padding's boundaries; the prepared
// state is not used up by a MAC, and a copy of it serves alike.
TEST_F(IccTest, PreparedHmacSha1AgreesWithHmacOverLengths) {
    // SHA-1 has a 64-byte block: 64 is the longest key used as it stands, and 65 the first to be
    // hashed.
    for (size_t klen : {0u, 1u, 20u, 64u, 65u, 100u}) {
        std::string key;
        for (size_t i = 0; i < klen; ++i) {
            key += static_cast<char>((i * 13 + 5) & 0xFF);
        }
        auto k = reinterpret_cast<const unsigned char*>(key.data());
        ICC_HMAC_SHA1_KEY prepared;
        ASSERT_EQ(1, ICC_HMAC_SHA1_prepare(ctx_, k, key.size(), &prepared)) << klen;
        // SHA-1 appends one byte and an 8-byte length. 55 + 9 = 64 just fills a block and 56
        // spills into another; 119 = 64 + 55 fills the second one. The key block that HMAC puts in
        // front is 64 bytes long and does not shift these boundaries.
        for (size_t len : {0u, 1u, 55u, 56u, 61u, 64u, 119u, 1000u}) {
            std::string data;
            for (size_t i = 0; i < len; ++i) {
                data += static_cast<char>((i * 37 + 11) & 0xFF);
            }
            auto d = reinterpret_cast<const unsigned char*>(data.data());
            unsigned char want[ICC_EVP_MAX_MD_SIZE];
            size_t n = 0;
            ASSERT_EQ(1,
                      ICC_HMAC(ctx_, "SHA1", k, key.size(), d, data.size(), want, sizeof want, &n));
            ASSERT_EQ(size_t{ICC_SHA1_SIZE}, n);
            ICC_HMAC_SHA1_KEY copy = prepared;
            // The same prepared key is used twice in a row, so a MAC that altered its state would
            // make the second pass differ; the copy was taken before either use.
            for (const ICC_HMAC_SHA1_KEY* p : {&prepared, &prepared, &copy}) {
                unsigned char got[ICC_SHA1_SIZE] = {};
                ASSERT_EQ(1, ICC_HMAC_SHA1_prepared(p, d, data.size(), got));
                EXPECT_EQ(trvtest::hex(std::string(reinterpret_cast<char*>(want), n)),
                          trvtest::hex(std::string(reinterpret_cast<char*>(got), sizeof got)))
                    << klen << " " << len;
            }
        }
    }
    ICC_HMAC_SHA1_KEY prepared;
    unsigned char out[ICC_SHA1_SIZE];
    EXPECT_EQ(0, ICC_HMAC_SHA1_prepare(nullptr, out, 1, &prepared));
    EXPECT_EQ(0, ICC_HMAC_SHA1_prepare(ctx_, nullptr, 1, &prepared));
    EXPECT_EQ(0, ICC_HMAC_SHA1_prepared(nullptr, out, 1, out));
    while (ICC_ERR_get_error(ctx_) != 0) {
    }
}

// A failed cipher lookup must leave an error to fetch. Each ICC_ERR_get_error call takes one off,
// so the loop runs until 0 says that none is left.
TEST_F(IccTest, UnknownNamesAndPendingErrors) {
    EXPECT_EQ(nullptr, ICC_EVP_get_cipherbyname(ctx_, "NO-SUCH-CIPHER"));
    unsigned long e = ICC_ERR_get_error(ctx_);
    EXPECT_NE(0u, e);
    EXPECT_NE(std::string(), ICC_ERR_error_string(ctx_, e, nullptr));
    while (ICC_ERR_get_error(ctx_) != 0) {
    }
    EXPECT_EQ(nullptr, ICC_EVP_get_digestbyname(ctx_, "NO-SUCH-DIGEST"));
    EXPECT_EQ(24, ICC_EVP_CIPHER_key_length(ctx_, ICC_EVP_get_cipherbyname(ctx_, "DES-EDE3")));
    EXPECT_EQ(8, ICC_EVP_CIPHER_iv_length(ctx_, ICC_EVP_get_cipherbyname(ctx_, "DES-EDE3-CBC")));
}

TEST_F(IccTest, RandomBytesAndDesKeys) {
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    EXPECT_EQ(1, ICC_RAND_bytes(ctx_, a, sizeof a));
    EXPECT_EQ(1, ICC_RAND_bytes(ctx_, b, sizeof b));
    // Two equal 32-byte draws are practically impossible. Both arrays start as zeros, so a call
    // that reported success without writing would also be caught here.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
    ICC_DES_cblock key;
    ASSERT_EQ(1, ICC_DES_random_key(ctx_, &key));
    for (unsigned char c : key) {
        // DES keeps a parity bit in each key byte, making its count of set bits odd: 0x07 has
        // three and passes, 0x03 has two and would fail.
        EXPECT_EQ(1, __builtin_popcount(c) & 1) << "odd parity";
    }
}

TEST(IccStartTest, FipsModeFallsBackWithoutAProviderAndUnattachedContextsRefuse) {
    ICC_STATUS st{};
    ICC_CTX* ctx = ICC_Init(&st, nullptr);
    ASSERT_NE(nullptr, ctx);
    unsigned char b[4];
    // Before ICC_Attach the call must fail and leave an error; the same call succeeds at the end,
    // once the context is attached.
    EXPECT_EQ(0, ICC_RAND_bytes(ctx, b, 4));
    EXPECT_NE(0u, ICC_ERR_get_error(ctx));
    // Both outcomes are accepted, as they depend on the machine. After a refusal the context must
    // still take "off" and go on to attach.
    int rc = ICC_SetValue(ctx, &st, ICC_FIPS_APPROVED_MODE, "on");
    if (rc != ICC_OK) {  // Debian ships no FIPS provider
        EXPECT_EQ(ICC_ERROR, st.majRC);
        EXPECT_EQ(ICC_FIPS_NOT_AVAILABLE, st.minRC);
        EXPECT_EQ(ICC_OK, ICC_SetValue(ctx, &st, ICC_FIPS_APPROVED_MODE, "off"));
    }
    EXPECT_EQ(ICC_ERROR, ICC_SetValue(ctx, &st, ICC_FIPS_APPROVED_MODE, "maybe"));
    ICC_HMAC_SHA1_KEY prepared;
    EXPECT_EQ(0, ICC_HMAC_SHA1_prepare(ctx, b, 4, &prepared));
    EXPECT_EQ(ICC_OK, ICC_Attach(ctx, &st));
    // "off" is a valid value, so this refusal comes from the context being attached already.
    EXPECT_EQ(ICC_ERROR, ICC_SetValue(ctx, &st, ICC_FIPS_APPROVED_MODE, "off"));
    EXPECT_EQ(1, ICC_RAND_bytes(ctx, b, 4));
    ICC_Cleanup(ctx, &st);
}

}  // namespace
