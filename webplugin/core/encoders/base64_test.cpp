#include "webplugin/core/encoders/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Encoder = bool (*)(const unsigned char*, size_t, char*, size_t);
using Decoder = bool (*)(const char*, size_t, unsigned char*, size_t, size_t*);

struct Alphabet {
    const char* name;
    Encoder encode;
    Decoder decode;
    char c63;
};

const Alphabet kAlphabets[] = {
    {"std", gtw_base64_std_encode, gtw_base64_std_decode, '/'},
    {"uri", gtw_base64_uri_encode, gtw_base64_uri_decode, '-'},
};

std::string Encode(const Alphabet& a, const std::string& in) {
    std::vector<char> out(gtw_base64_encoded_size(in.size()));
    EXPECT_TRUE(a.encode(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data(),
                         out.size()));
    return out.data();
}

std::string Decode(const Alphabet& a, const std::string& in, bool* ok = nullptr) {
    std::vector<unsigned char> out(in.size() + 1);
    size_t n = 12345;
    const bool r = a.decode(in.data(), in.size(), out.data(), out.size(), &n);
    if (ok != nullptr) {
        *ok = r;
    }
    return std::string(reinterpret_cast<char*>(out.data()), n);
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648VectorsInEveryAlphabet) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const Alphabet& a : kAlphabets) {
        for (const auto& [plain, coded] : vectors) {
            EXPECT_EQ(Encode(a, plain), coded) << a.name << " " << plain;
            EXPECT_EQ(Decode(a, coded), plain) << a.name << " " << coded;
        }
    }
}

// Random data against OpenSSL's encoder; the URI alphabet differs only in value 63.
TEST(Base64, AgreesWithOpenSslAndRoundTrips) {
    std::mt19937 rng(7);
    for (int round = 0; round < 500; ++round) {
        std::string in(rng() % 70, '\0');
        for (char& c : in) {
            c = static_cast<char>(rng());
        }
        std::vector<unsigned char> ref(gtw_base64_encoded_size(in.size()));
        EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size()));
        for (const Alphabet& a : kAlphabets) {
            std::string want(reinterpret_cast<char*>(ref.data()));
            for (char& c : want) {
                if (c == '/') {
                    c = a.c63;
                }
            }
            const std::string got = Encode(a, in);
            ASSERT_EQ(got, want) << a.name;
            ASSERT_EQ(Decode(a, got), in) << a.name;
        }
    }
}

TEST(Base64, EncodeEdgeCases) {
    EXPECT_EQ(Encode(kAlphabets[0], "abc"), "YWJj");
    EXPECT_EQ(Encode(kAlphabets[0], "ab"), "YWI=");
    EXPECT_EQ(Encode(kAlphabets[1], "\xff"), "-w==");
    EXPECT_EQ(Encode(kAlphabets[0], "\xff"), "/w==");
    EXPECT_EQ(Encode(kAlphabets[1], "\xfb\xef"), "++8=");
}

// A buffer one byte short of the terminator's room gets an empty text and a
// false result instead of being left untouched.
TEST(Base64, ShortEncodeBufferIsReported) {
    const unsigned char in[] = {'a', 'b', 'c', 'd'};
    for (const Alphabet& a : kAlphabets) {
        char buf[16];
        std::fill(std::begin(buf), std::end(buf), 'X');
        const size_t need = gtw_base64_encoded_size(sizeof in);
        ASSERT_EQ(need, 9u);
        EXPECT_FALSE(a.encode(in, sizeof in, buf, need - 1)) << a.name;
        EXPECT_EQ(buf[0], '\0');
        EXPECT_EQ(buf[1], 'X');  // nothing beyond the empty text
        EXPECT_FALSE(a.encode(in, sizeof in, buf, 0));
        EXPECT_EQ(buf[0], '\0');
        EXPECT_TRUE(a.encode(in, sizeof in, buf, need));
        EXPECT_STREQ(buf, "YWJjZA==");
        EXPECT_TRUE(a.encode(in, 0, buf, 1));
        EXPECT_STREQ(buf, "");
    }
}

TEST(Base64, DecodeSkipsForeignBytesAndStopsAtPadding) {
    const Alphabet& s = kAlphabets[0];
    EXPECT_EQ(Decode(s, "YWJj\n"), "abc");
    EXPECT_EQ(Decode(s, "YW Jj"), "abc");
    EXPECT_EQ(Decode(s, "YW\x80\xffJj"), "abc");
    EXPECT_EQ(Decode(s, "YQ==YWJj"), "a");
    EXPECT_EQ(Decode(s, "YWI=YWJj"), "ab");
    EXPECT_EQ(Decode(s, "YWJjZ"), "abc");  // a lone last value gives no byte
    EXPECT_EQ(Decode(s, "YWJjZA"), "abcd");
    EXPECT_EQ(Decode(s, "===="), "");
    // The other alphabet's character 63 is foreign and skipped.
    EXPECT_EQ(Decode(s, "-w=="), Decode(s, "w=="));
    EXPECT_EQ(Decode(kAlphabets[1], "-w=="), "\xff");
    EXPECT_EQ(Decode(kAlphabets[1], "/w=="), Decode(kAlphabets[1], "w=="));
}

TEST(Base64, DecodeNeverWritesPastItsBound) {
    const std::string text = "Zm9vYmFy";  // "foobar"
    for (const Alphabet& a : kAlphabets) {
        for (size_t room = 0; room <= 6; ++room) {
            std::vector<unsigned char> buf(room + 4, 0xAA);
            size_t n = 99;
            const bool ok = a.decode(text.data(), text.size(), buf.data(), room, &n);
            EXPECT_EQ(ok, room == 6) << a.name << " room " << room;
            EXPECT_EQ(n, room);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), n),
                      std::string("foobar").substr(0, room));
            for (size_t k = room; k < buf.size(); ++k) {
                ASSERT_EQ(buf[k], 0xAA) << "wrote past the bound at " << k;
            }
        }
    }
}

TEST(Base64, CustomaryDecodeFormBoundsAtTextLength) {
    unsigned char buf[8];
    size_t n = 0;
    EXPECT_TRUE(gtw_base64_std_decode("Zm9vYmFy", 8, buf, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "foobar");
    EXPECT_TRUE(gtw_base64_uri_decode("-w==", 4, buf, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], 0xff);
    EXPECT_TRUE(gtw_base64_std_decode("", 0, buf, &n));
    EXPECT_EQ(n, 0u);
}

TEST(Base64DeathTest, NullDestinationIsAnAssertion) {
    size_t n = 0;
    EXPECT_DEATH(gtw_base64_std_decode("YWJj", 4, nullptr, 3, &n), "Assertion failed at .*");
}

}  // namespace
