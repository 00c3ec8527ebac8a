// Key files (their codes for a missing, foreign, damaged or newer file and a wrong password)
// and tokens (they open again to the user, realm and expiry, only under their own key set).
#include "platform/zorbtoken/zorbtoken.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/zorbtoken/zorb_internal.h"

namespace {

class ZorbToken : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zorbtoken_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/junction.key";
        ASSERT_EQ(zorb_create_key_file(path.c_str(), "s3cret", "example.com"), ZORB_OK);
    }
    void TearDown() override {
        ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    std::string bytes() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string& data) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    }
    int read(const char* password, zorb_keys_t** keys) {
        return zorb_read_key_file(path.c_str(), password, keys);
    }
    std::string dir;
    std::string path;
};

TEST_F(ZorbToken, KeyFileReadsBackWithItsPasswordOnly) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    zorb_keys_t* keys = nullptr;
    ASSERT_EQ(read("s3cret", &keys), ZORB_OK);
    ASSERT_NE(keys, nullptr);
    EXPECT_STREQ(zorb_keys_realm(keys), "example.com");
    zorb_delete_keys(keys);

    keys = reinterpret_cast<zorb_keys_t*>(1);
    EXPECT_EQ(read("S3cret", &keys), ZORB_E_PASSWORD);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(read("", &keys), ZORB_E_PASSWORD);
    EXPECT_EQ(read(nullptr, &keys), ZORB_E_PASSWORD);
}

TEST_F(ZorbToken, KeyFileCodes) {
    const std::string good = bytes();
    struct Case {
        const char* what;
        std::string data;
        int code;
    } cases[] = {
        {"empty file", "", ZORB_E_PARSE},
        {"not a key file", "-----BEGIN PRIVATE KEY-----\nMIIE\n", ZORB_E_PARSE},
        {"newer version", good.substr(0, 4) + '\x02' + good.substr(5), ZORB_E_VERSION},
        {"unknown derivation", good.substr(0, 5) + '\x07' + good.substr(6), ZORB_E_VERSION},
        {"truncated", good.substr(0, good.size() - 20), ZORB_E_PARSE},
        {"last byte lost", good.substr(0, good.size() - 1), ZORB_E_PASSWORD},
        {"salt changed", good.substr(0, 12) + char(good[12] ^ 1) + good.substr(13),
         ZORB_E_PASSWORD},
        {"sealed key changed", good.substr(0, 45) + char(good[45] ^ 0x40) + good.substr(46),
         ZORB_E_PASSWORD},
        {"iterations zeroed", good.substr(0, 6) + std::string(4, '\0') + good.substr(10),
         ZORB_E_PARSE},
        {"oversized", good + std::string(5000, 'x'), ZORB_E_PARSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.data);
        zorb_keys_t* keys = nullptr;
        EXPECT_EQ(read("s3cret", &keys), c.code);
        EXPECT_EQ(keys, nullptr);
    }
    zorb_keys_t* keys = nullptr;
    EXPECT_EQ(zorb_read_key_file((dir + "/missing.key").c_str(), "s3cret", &keys), ZORB_E_OPEN);
    EXPECT_EQ(zorb_read_key_file(dir.c_str(), "s3cret", &keys), ZORB_E_OPEN);  // a directory
    EXPECT_EQ(zorb_read_key_file("", "s3cret", &keys), ZORB_E_OPEN);
}

TEST_F(ZorbToken, CreateRefusesAnEmptyPasswordAndABadRealm) {
    EXPECT_EQ(zorb_create_key_file((dir + "/a.key").c_str(), "", "r"), ZORB_E_ENCODE);
    EXPECT_EQ(zorb_create_key_file((dir + "/a.key").c_str(), "pw", "\xff"), ZORB_E_UTF8);
    EXPECT_EQ(zorb_create_key_file((dir + "/a.key").c_str(), "pw", std::string(256, 'r').c_str()),
              ZORB_E_ENCODE);
    EXPECT_NE(access((dir + "/a.key").c_str(), F_OK), 0);
}

TEST_F(ZorbToken, TokensOpenToUserRealmAndExpiryUnderTheirOwnKeySetOnly) {
    zorb_keys_t* keys = nullptr;
    ASSERT_EQ(read("s3cret", &keys), ZORB_OK);
    const char* user = "cn=Jürgen Ölz,o=example";
    const int64_t before = std::time(nullptr);
    char* one = nullptr;
    char* two = nullptr;
    ASSERT_EQ(zorb_token_encode(keys, user, 7200, &one, nullptr), ZORB_OK);
    ASSERT_EQ(zorb_token_encode2(keys, user, 7200, &two), ZORB_OK);
    const int64_t after = std::time(nullptr);
    EXPECT_STRNE(one, two);  // a fresh nonce each time
    for (const char* token : {one, two}) {
        // Safe as a cookie value: the base64url alphabet, no padding.
        EXPECT_EQ(std::string(token).find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        std::string opened;
        int64_t expiry = 0;
        ASSERT_EQ(zorb_internal::open_token(keys, token, strlen(token), &opened, &expiry), ZORB_OK);
        EXPECT_EQ(opened, user);
        EXPECT_GE(expiry, before + 7200);
        EXPECT_LE(expiry, after + 7200);
    }

    // Another key set of the same realm cannot open it; a changed character breaks the seal.
    std::string other = dir + "/other.key";
    ASSERT_EQ(zorb_create_key_file(other.c_str(), "s3cret", "example.com"), ZORB_OK);
    zorb_keys_t* otherKeys = nullptr;
    ASSERT_EQ(zorb_read_key_file(other.c_str(), "s3cret", &otherKeys), ZORB_OK);
    std::string opened;
    int64_t expiry = 0;
    EXPECT_EQ(zorb_internal::open_token(otherKeys, one, strlen(one), &opened, &expiry),
              ZORB_E_DECODE);
    std::string changed = one;
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(zorb_internal::open_token(keys, changed.c_str(), changed.size(), &opened, &expiry),
              ZORB_E_DECODE);
    EXPECT_EQ(zorb_internal::open_token(keys, "a+b/", 4, &opened, &expiry), ZORB_E_PADDING);
    zorb_free(one);
    zorb_free(two);
    zorb_delete_keys(otherKeys);
    zorb_delete_keys(keys);
}

TEST_F(ZorbToken, EncodeRefusals) {
    zorb_keys_t* keys = nullptr;
    ASSERT_EQ(read("s3cret", &keys), ZORB_OK);
    char* token = reinterpret_cast<char*>(1);
    EXPECT_EQ(zorb_token_encode2(nullptr, "alice", 60, &token), ZORB_E_ENCODE);
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(zorb_token_encode2(keys, nullptr, 60, &token), ZORB_E_ENCODE);
    EXPECT_EQ(zorb_token_encode2(keys, "", 60, &token), ZORB_E_ENCODE);
    EXPECT_EQ(zorb_token_encode2(keys, "al\xc3", 60, &token), ZORB_E_UTF8);
    EXPECT_EQ(zorb_token_encode2(keys, std::string(5000, 'u').c_str(), 60, &token), ZORB_E_ENCODE);
    EXPECT_EQ(token, nullptr);
    zorb_delete_keys(keys);
}

TEST(ZorbBase64url, RoundTripsEveryLengthAndRefusesNonCanonicalText) {
    std::string bytes;
    for (int n = 0; n < 40; ++n) {
        std::string text = zorb_internal::base64url_encode(bytes);
        std::string back;
        ASSERT_TRUE(zorb_internal::base64url_decode(text.data(), text.size(), &back));
        EXPECT_EQ(back, bytes);
        bytes += static_cast<char>(n * 37 + 200);
    }
    std::string back;
    EXPECT_FALSE(zorb_internal::base64url_decode("A", 1, &back));
    EXPECT_FALSE(zorb_internal::base64url_decode("AB", 2, &back));  // low bits set
    EXPECT_TRUE(zorb_internal::base64url_decode("AA", 2, &back));
}

}  // namespace

namespace {

// Both decoders (version 1 callers have their own name) read the one format alike.
TEST_F(ZorbToken, DecodersGiveUserRealmAndExpiryAlsoOfAnExpiredTokenAndRefuseAnotherRealm) {
    for (auto* decode : {&zorb_token_decode2, &zorb_token_decode}) {
        zorb_keys_t* keys = nullptr;
        ASSERT_EQ(read("s3cret", &keys), ZORB_OK);
        const int64_t now = std::time(nullptr);
        struct Case {
            int64_t expiry;
        } const cases[] = {{now + 600}, {now - 3600}, {0}};
        for (const Case& c : cases) {
            std::string text;
            ASSERT_EQ(zorb_internal::make_token(keys, "alice", c.expiry, &text), ZORB_OK);
            char* user = nullptr;
            char* realm = nullptr;
            int64_t expiry = -1;
            ASSERT_EQ(decode(keys, text.c_str(), text.size(), &user, &realm, &expiry),
                      ZORB_OK);
            EXPECT_STREQ(user, "alice");
            EXPECT_STREQ(realm, "example.com");
            EXPECT_EQ(expiry, c.expiry);
            zorb_free(user);
            zorb_free(realm);
        }

        // The same key under another realm: the seal holds, the realm does not.
        std::string text;
        ASSERT_EQ(zorb_internal::make_token(keys, "alice", now + 60, &text), ZORB_OK);
        zorb_keys_t other = *keys;
        std::strcpy(other.realm, "example.org");
        char* user = nullptr;
        int64_t expiry = 0;
        EXPECT_EQ(decode(&other, text.c_str(), text.size(), &user, nullptr, &expiry),
                  ZORB_E_REALM);
        EXPECT_EQ(user, nullptr);
        std::string changed = text;
        changed.back() = changed.back() == 'A' ? 'B' : 'A';
        EXPECT_EQ(decode(keys, changed.c_str(), changed.size(), &user, nullptr, &expiry),
                  ZORB_E_DECODE);
        EXPECT_EQ(decode(keys, "", 0, &user, nullptr, &expiry), ZORB_E_DECODE);
        EXPECT_EQ(decode(keys, "a=b", 3, &user, nullptr, &expiry), ZORB_E_PADDING);
        EXPECT_EQ(decode(nullptr, text.c_str(), text.size(), &user, nullptr, &expiry),
                  ZORB_E_DECODE);
        zorb_delete_keys(keys);
    }
}

}  // namespace
