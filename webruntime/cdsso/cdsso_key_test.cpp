/*
 * Exercises the triple DES key in both modes: output lengths, signatures, short keys and key
 * files. The tests run on a fixture that holds a fixed key and a temporary directory, and go
 * through crypt(), which wraps encryption and decryption as string functions. The mode is a
 * process-wide switch, so the fixture puts CBC back after each test. The last test also sends the
 * key files through the key table's reader.
 */
#include "webruntime/cdsso/cdsso_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/trvkit/trv_test_util.h"
#include "webruntime/cdsso/cdsso_keytab.h"
#include "webruntime/cdsso/cdsso_test_util.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

class CdssoKeyTest : public ::testing::Test {
  protected:
    // Runs even when an ASSERT leaves a test early, so a test that stopped in ECB mode does not
    // affect the next one.
    void TearDown() override { CDSSODesKey::setUseCBC(true); }

    // The bytes go into an xmalloc block because the key takes it over and releases it with free.
    static CDSSODesKey key_of(const std::string& bytes) {
        auto* k = static_cast<unsigned char*>(xmalloc(bytes.size()));
        std::memcpy(k, bytes.data(), bytes.size());
        return CDSSODesKey(static_cast<uint32_t>(bytes.size()), k, defaultHasher());
    }
    // A failed call gives an empty string, so callers look at rc to tell failure from empty
    // output. On failure out is expected to be still null, which free accepts.
    static std::string crypt(const CDSSOKey& key, bool enc, const std::string& in, int* rc) {
        unsigned char* out = nullptr;
        uint32_t n = 0;
        auto d = reinterpret_cast<const unsigned char*>(in.data());
        uint32_t len = static_cast<uint32_t>(in.size());
        *rc = enc ? key.encryptBuffer(len, d, &n, &out) : key.decryptBuffer(len, d, &n, &out);
        std::string s = *rc == 0 ? std::string(reinterpret_cast<char*>(out), n) : "";
        std::free(out);
        return s;
    }

    CDSSODesKey key_ = key_of(cdssotest::kKey);
    trvtest::TempDir dir_;
};

// In CBC mode 8 bytes grow by IV and confounder to 24, and 9 bytes pad to 16 and grow to 32; in
// ECB mode only the padding is added.
TEST_F(CdssoKeyTest, PaddingAndLengthsOfBothModes) {
    struct Case {
        bool cbc;
        size_t in;
        size_t out;
    } cases[] = {{true, 8, 24}, {true, 9, 32}, {false, 8, 8}, {false, 9, 16}};
    for (const Case& c : cases) {
        CDSSODesKey::setUseCBC(c.cbc);
        std::string data(c.in, 'd');
        int rc = -1;
        std::string enc = crypt(key_, true, data, &rc);
        ASSERT_EQ(0, rc);
        EXPECT_EQ(c.out, enc.size()) << c.cbc << " " << c.in;
        std::string dec = crypt(key_, false, enc, &rc);
        ASSERT_EQ(0, rc);
        // The zero padding stays on the plaintext.
        EXPECT_EQ(data + std::string((8 - c.in % 8) % 8, '\0'), dec);
    }
    CDSSODesKey::setUseCBC(true);
    int rc = 0;
    // 16 bytes would be IV and confounder with no data behind them.
    crypt(key_, false, std::string(16, 'x'), &rc);
    EXPECT_NE(0, rc) << "CBC needs IV and two blocks";
    // Bytes that were never encrypted still decrypt: IV and confounder go, and one block of 8
    // remains.
    EXPECT_EQ(8u, crypt(key_, false, std::string(24, 'x'), &rc).size());
    crypt(key_, false, std::string(25, 'x'), &rc);
    EXPECT_NE(0, rc) << "not whole blocks";
}

// "same" pads to one block, so an output is 24 bytes: the IV in the first 8, then the encrypted
// confounder and data.
TEST_F(CdssoKeyTest, EveryCbcEncryptionDrawsAFreshIvAndConfounder) {
    int rc = 0;
    std::string a = crypt(key_, true, "same", &rc);
    std::string b = crypt(key_, true, "same", &rc);
    EXPECT_NE(a.substr(0, 8), b.substr(0, 8));
    // Same plaintext and even the same IV would still differ through the confounder; here
    // the whole ciphertext differs.
    EXPECT_NE(a.substr(8), b.substr(8));
}

TEST_F(CdssoKeyTest, SignaturesVerifyAgainstThePaddedData) {
    for (bool cbc : {true, false}) {
        CDSSODesKey::setUseCBC(cbc);
        const std::string data = "thirteen byte";
        unsigned char* sig = nullptr;
        uint32_t sigLen = 0;
        ASSERT_EQ(0, key_.signBuffer(13, reinterpret_cast<const unsigned char*>(data.data()),
                                     &sigLen, &sig));
        // The digest pads from 20 to 24 bytes; CBC adds 8 for the IV and 8 for the confounder.
        EXPECT_EQ(cbc ? 40u : 24u, sigLen);
        // 13 bytes and 3 zeros make 16, the form in which a receiver holds the data after
        // decryption.
        std::string padded = data + std::string(3, '\0');
        auto verify = [&](const std::string& d) {
            return key_.verifyBuffer(static_cast<uint32_t>(d.size()),
                                     reinterpret_cast<const unsigned char*>(d.data()), sigLen, sig);
        };
        EXPECT_EQ(0, verify(data));
        EXPECT_EQ(0, verify(padded));
        // Same length, with only the last letter changed.
        EXPECT_NE(0, verify("thirteen bytf"));
        // The last cipher block covers digest bytes 16 to 19 and the four padding bytes, so one
        // changed bit there garbles part of the digest.
        sig[sigLen - 1] ^= 1;
        EXPECT_NE(0, verify(data));
        std::free(sig);
    }
    // This key has neither a hasher nor key bytes; the null outputs show that signBuffer returns
    // before using them.
    CDSSODesKey noHasher(nullptr);
    EXPECT_EQ(CDSSOKey::NO_HASHER, noHasher.signBuffer(0, nullptr, nullptr, nullptr));
}

TEST_F(CdssoKeyTest, ShortKeysAreRefusedNotOverRead) {
    CDSSODesKey shortKey = key_of("only sixteen byt");
    int rc = 0;
    crypt(shortKey, true, "data", &rc);
    EXPECT_EQ(CDSSOKey::FAILURE, rc);
    // A key without any bytes: encryptBuffer stops at the null pointer before the length is looked
    // at.
    CDSSODesKey empty(defaultHasher());
    crypt(empty, true, "data", &rc);
    EXPECT_EQ(CDSSOKey::FAILURE, rc);
}

TEST_F(CdssoKeyTest, KeyFiles) {
    CDSSODesKey generated(defaultHasher());
    ASSERT_EQ(0, generated.generateRandom());
    ASSERT_EQ(24u, generated.getKeyLen());
    std::string path = dir_.path("gen.key");
    ASSERT_EQ(0, generated.writeToFile(path.c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string text = trvtest::TempDir::read(path);
    // 24 bytes make 32 base64 characters, and no line end is added.
    EXPECT_EQ(32u, text.size());
    EXPECT_EQ(std::string::npos, text.find('\n'));
    CDSSODesKey back(defaultHasher());
    ASSERT_EQ(0, back.readFromFile(path.c_str()));
    EXPECT_EQ(0, std::memcmp(generated.getKeyData(), back.getKeyData(), 24));

    // Encodes with the function writeToFile uses, so the cases below start from well-formed text
    // and differ in length, mode or surroundings.
    auto mime = [](const std::string& bytes) {
        char* t = mime64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size()));
        std::string s(t);
        std::free(t);
        return s;
    };
    std::string key32(32, '\xfb');  // "+" and "-" in the file's alphabet
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        int rc;
        uint32_t length;
    } cases[] = {
        {"line end after the text", mime(cdssotest::kKey) + "\n", 0600, 0, 24},
        {"longer key", mime(key32), 0600, 0, 32},
        {"16-byte key", mime(std::string(16, 'k')), 0600, 1, 0},
        {"empty file", "", 0600, 1, 0},
        {"group-writable", mime(cdssotest::kKey), 0620, 1, 0},
        {"world-writable", mime(cdssotest::kKey), 0602, 1, 0},
        // Only the first 512 bytes are decoded: a 24-byte key after 512 blanks is not seen.
        {"key past 512 bytes", std::string(512, ' ') + mime(cdssotest::kKey), 0600, 1, 0},
    };
    for (const Case& c : cases) {
        // The same file is rewritten for each case, so its mode from the case before has to be
        // replaced. chmod sets the write bits exactly, whatever the umask.
        std::string p = dir_.write("k", c.content);
        chmod(p.c_str(), c.mode);
        CDSSODesKey k(defaultHasher());
        EXPECT_EQ(c.rc, k.readFromFile(p.c_str())) << c.what;
        // A refused file must leave the key empty, with length 0.
        EXPECT_EQ(c.length, k.getKeyLen()) << c.what;
    }
    CDSSODesKey k(defaultHasher());
    // A directory can be opened for reading, so it is the check for a regular file that turns it
    // down.
    EXPECT_EQ(1, k.readFromFile(dir_.path("").c_str())) << "a directory";
    EXPECT_EQ(1, k.readFromFile(dir_.path("missing").c_str()));
    EXPECT_EQ(1, k.readFromFile(nullptr));

    // A longer key: the cipher uses its first 24 bytes.
    CDSSODesKey::setUseCBC(false);
    CDSSODesKey long_key = key_of(cdssotest::kKey + "tail of the key");
    int rc = 0;
    EXPECT_EQ(crypt(key_, true, "12345678", &rc), crypt(long_key, true, "12345678", &rc));
}

}  // namespace

namespace {

// Many random keys read back whole: every byte value may stand anywhere in a key, both as
// the runtime writes key files (alphabet ending in "+" and "-") and as a standard base64 tool
// writes them ("/" in place of "-", a line end), also through the key table's reader, and a
// text sealed with the key made opens with the key read back.
TEST_F(CdssoKeyTest, ManyRandomKeysReadBackWhole) {
    const std::string path = dir_.path("random.key");
    // A fixed seed, so the keys built by hand are the same on every run; those from generateRandom
    // are not.
    unsigned seed = 55;
    for (int i = 0; i < 2000; ++i) {
        SCOPED_TRACE(i);
        CDSSODesKey made(defaultHasher());
        if (i % 2 == 0) {
            // Even passes take the runtime's own way of making and writing a key; odd ones write
            // the text as a standard base64 tool would.
            ASSERT_EQ(0, made.generateRandom());
            ASSERT_EQ(0, made.writeToFile(path.c_str()));
        } else {
            auto* bytes = static_cast<unsigned char*>(xmalloc(24));
            for (int b = 0; b < 24; ++b) {
                bytes[b] = static_cast<unsigned char>(rand_r(&seed) >> 7);
            }
            // The assignment copies the bytes; the temporary then wipes and frees its own block.
            made = CDSSODesKey(24, bytes, defaultHasher());
            char* text = base64_std_encode(made.getKeyData(), 24);
            // Writes to the same file as path, so the reads below serve both kinds of pass.
            std::string p = dir_.write("random.key", std::string(text) + "\n");
            std::free(text);
            ASSERT_EQ(0, chmod(p.c_str(), 0600));
        }
        CDSSODesKey back(defaultHasher());
        ASSERT_EQ(0, back.readFromFile(path.c_str()));
        ASSERT_EQ(24u, back.getKeyLen());
        ASSERT_EQ(0, std::memcmp(made.getKeyData(), back.getKeyData(), 24));
        int rc = -1;
        std::string sealed = crypt(made, true, "a token body", &rc);
        ASSERT_EQ(0, rc);
        // The text has 12 bytes and comes back with four zeros, padded to 16.
        EXPECT_EQ(std::string("a token body") + std::string(4, '\0'),
                  crypt(back, false, sealed, &rc));
        const std::string name = "random" + std::to_string(i);
        // Each pass uses its own name and removes the entry again, so keys from earlier passes
        // don't pile up in the table.
        ASSERT_EQ(0u, cdsso_keytab_add_file(name.c_str(), path.c_str()));
        cdsso_keytab_remove(name.c_str());
    }
}

}  // namespace
