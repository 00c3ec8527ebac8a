#include "webruntime/webcore/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string dec(bool mime, const std::string& in) {
    unsigned char buf[256];
    uint32_t n = 999;
    if (mime) {
        mime64_decode2(in.data(), in.size(), buf, &n);
    } else {
        base64_std_decode2(in.data(), in.size(), buf, &n);
    }
    return std::string(reinterpret_cast<char*>(buf), n);
}

std::string enc(bool mime, const std::string& in) {
    char* s = mime
                  ? mime64_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size())
                  : base64_std_encode(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    std::string r = s;
    free(s);
    return r;
}

}  // namespace

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"},
                                {"abc", "YWJj"}};
    for (auto& v : vectors) {
        EXPECT_EQ(enc(false, v[0]), v[1]) << v[0];
        EXPECT_EQ(enc(true, v[0]), v[1]) << v[0];
        EXPECT_EQ(dec(false, v[1]), v[0]) << v[1];
        EXPECT_EQ(dec(true, v[1]), v[0]) << v[1];
    }
}

TEST(Base64, AlphabetsDifferOnlyInValue63) {
    EXPECT_EQ(enc(false, "\xff"), "/w==");
    EXPECT_EQ(enc(true, "\xff"), "-w==");
    EXPECT_EQ(dec(false, "/w=="), "\xff");
    EXPECT_EQ(dec(true, "-w=="), "\xff");
    // Each decoder skips the other's character.
    EXPECT_EQ(dec(false, "-w==").size(), 0u);
    EXPECT_EQ(dec(true, "/w==").size(), 0u);
}

TEST(Base64, DecoderSkipsNoiseAndStopsAtFirstPad) {
    EXPECT_EQ(dec(false, "YW Jj\n"), "abc");
    EXPECT_EQ(dec(false, "YQ"), "a");
    EXPECT_EQ(dec(false, "YQ=="), "a");
    EXPECT_EQ(dec(false, "YQ==YWJj"), "a");
    EXPECT_EQ(dec(false, "Y"), "");
    EXPECT_EQ(dec(false, "\x80\xffYWJj"), "abc");
}

TEST(Base64, BufferFormsReportLengths) {
    char out[16];
    uint32_t n = 99;
    base64_std_encode2(reinterpret_cast<const unsigned char*>("abcd"), 4, out, &n);
    EXPECT_STREQ(out, "YWJjZA==");
    EXPECT_EQ(n, 8u);
    base64_std_encode2(nullptr, 0, out, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(out, "");
    unsigned char* buf = nullptr;
    base64_std_decode("YWJjZA==", 8, &buf, &n);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "abcd");
    free(buf);
    mime64_decode(nullptr, 0, &buf, &n);
    EXPECT_EQ(n, 0u);
    free(buf);
}
