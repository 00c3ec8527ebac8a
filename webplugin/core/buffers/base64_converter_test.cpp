#include "webplugin/core/buffers/base64_converter.h"

#include <gtest/gtest.h>

#include <string>

#include "webplugin/core/memory/counting_allocator_test_util.h"

namespace {

// RFC 4648 section 10.
const struct {
    const char* plain;
    const char* encoded;
} kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(GTWBase64ConverterTest, Rfc4648VectorsBothWays) {
    for (const auto& v : kVectors) {
        GTWString text("old");
        GTWBuffer bytes(v.plain, -1);
        EXPECT_EQ(gtw_to_base64_conv.convertBuffer(text, bytes), 0) << v.plain;
        EXPECT_STREQ(text.getData(), v.encoded) << v.plain;

        GTWBinaryString decoded;
        EXPECT_EQ(gtw_from_base64_conv.convert(decoded, v.encoded, -1), 0) << v.encoded;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.getData()), decoded.getLen()),
                  v.plain);
        GTWString asText;
        EXPECT_EQ(gtw_from_base64_conv.convertString(asText, GTWStringRef(v.encoded)), 0);
        EXPECT_STREQ(asText.getData(), v.plain);
    }
}

TEST(GTWBase64ConverterTest, AppendsAndSizes) {
    GTWString out("x:");
    EXPECT_EQ(gtw_to_base64_conv.appendBuffer(out, GTWBuffer("abc", 3)), 0);
    EXPECT_STREQ(out.getData(), "x:YWJj");
    GTWString four;
    EXPECT_EQ(gtw_to_base64_conv.append(four, reinterpret_cast<const unsigned char*>("abcd"), 4),
              0);
    EXPECT_EQ(four.getLen(), 8);
    EXPECT_EQ(gtw_to_base64_conv.append(four, reinterpret_cast<const unsigned char*>(""), -1),
              static_cast<int>(GTW_STATUS_INVALID_INPUT));
    EXPECT_EQ(four.getLen(), 8);
    // A long input leaves the inline buffer once, with room for the text and terminator.
    CountingAllocator a;
    GTWString big(&a);
    std::string bytes(300, '\x01');
    EXPECT_EQ(gtw_to_base64_conv.convertBuffer(big, GTWBuffer(bytes.data(), 300)), 0);
    EXPECT_EQ(big.getLen(), 400);
    EXPECT_EQ(a.allocations, 1);
}

TEST(GTWBase64ConverterTest, ZeroBytes) {
    // "a\0b" is YQBi.
    GTWString text("keep-");
    EXPECT_EQ(gtw_from_base64_conv.appendString(text, "YQBi", -1),
              static_cast<int>(GTW_STATUS_INVALID_INPUT));
    EXPECT_STREQ(text.getData(), "keep-a");
    EXPECT_EQ(text.getLen(), 6);
    GTWBinaryString bytes;
    EXPECT_EQ(gtw_from_base64_conv.append(bytes, "YQBi", -1), 0);
    EXPECT_EQ(bytes.getLen(), 3);
    EXPECT_EQ(bytes.getData()[1], 0);
}

TEST(GTWBase64ConverterTest, LenientDecodingAndMemory) {
    GTWBinaryString bytes;
    EXPECT_EQ(gtw_from_base64_conv.convert(bytes, "Zm9v\nYmFy", -1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.getData()), bytes.getLen()),
              "foobar");
    CountingAllocator a;
    GTWString target("before", -1, &a);
    a.failAfter = 0;
    std::string many(400, 'Q');
    EXPECT_EQ(gtw_from_base64_conv.appendString(target, many.c_str(), -1),
              static_cast<int>(GTW_STATUS_NO_MEMORY));
    EXPECT_STREQ(target.getData(), "before");
}

}  // namespace
