#include "webplugin/core/encoders/uri_encode.h"

#include <gtest/gtest.h>

#include <string>

#include "webplugin/core/memory/counting_allocator_test_util.h"

namespace {

using Encoder = bool (*)(GTWStringT<char>*, const char*, int32_t);

std::string Enc(Encoder fn, const std::string& in, int32_t length = -2) {
    GTWString out;
    EXPECT_TRUE(fn(&out, in.data(), length == -2 ? static_cast<int32_t>(in.size()) : length));
    return std::string(out.getData(), out.getLen());
}

struct Case {
    const char* in;
    const char* uri;
    const char* form;
    const char* query;
    const char* ascii;
    const char* macro;
};

TEST(UriEncode, TableOfModes) {
    const Case cases[] = {
        {"a b", "a%20b", "a+b", "a%20b", "a%20b", "a%20b"},
        {"~", "~", "%7E", "%7E", "~", "~"},
        {"/:", "/:", "%2F%3A", "%2F%3A", "/:", "/%3A"},
        {"%", "%25", "%25", "%25", "%25", "%25"},
        {"\xe9", "%E9", "%E9", "%E9", "%E9", "%E9"},
        {"\x7f\x01\t\n", "%7F%01%09%0A", "%7F%01%09%0A", "%7F%01%09%0A", "%7F%01%09%0A",
         "%7F%01%09%0A"},
        {"AZaz09*-._", "AZaz09*-._", "AZaz09*-._", "AZaz09*-._", "AZaz09*-._", "AZaz09*-._"},
        {"<>#\"{}|\\^[]`", "%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60",
         "%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60", "%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60",
         "<>#\"{}|\\^[]`", "%3C%3E#%22{}|%5C^[]`"},
        {"'?&=+!$(),;@", "'?&=+!$(),;@", "%27%3F%26%3D%2B%21%24%28%29%2C%3B%40",
         "%27%3F%26%3D%2B%21%24%28%29%2C%3B%40", "'?&=+!$(),;@", "%27?&=+!$(),;@"},
        {"", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Enc(gtw_uri_encode, c.in), c.uri) << c.in;
        EXPECT_EQ(Enc(gtw_uri_encode_form_arg, c.in), c.form) << c.in;
        EXPECT_EQ(Enc(gtw_uri_encode_query, c.in), c.query) << c.in;
        EXPECT_EQ(Enc(gtw_uri_encode_ascii, c.in), c.ascii) << c.in;
        EXPECT_EQ(Enc(gtw_uri_encode_macro, c.in), c.macro) << c.in;
    }
}

TEST(UriEncode, LengthRules) {
    const char bytes[] = {'a', '\0', 'b'};
    GTWString out;
    ASSERT_TRUE(gtw_uri_encode(&out, bytes, 3));
    EXPECT_STREQ(out.getData(), "a%00b");
    out.clear();
    ASSERT_TRUE(gtw_uri_encode_form_arg(&out, "a b", -1));
    EXPECT_STREQ(out.getData(), "a+b");
    // Appends to what the string holds.
    ASSERT_TRUE(gtw_uri_encode_query(&out, "c d", -1));
    EXPECT_STREQ(out.getData(), "a+bc%20d");
    EXPECT_FALSE(gtw_uri_encode(nullptr, "x", -1));
    EXPECT_FALSE(gtw_uri_encode(&out, nullptr, -1));
}

TEST(UriEncode, LongTextGrowsTheString) {
    std::string in;
    std::string want;
    for (int i = 0; i < 1000; ++i) {
        in += "a <";
        want += "a%20%3C";
    }
    EXPECT_EQ(Enc(gtw_uri_encode_macro, in), want);
}

TEST(UriDecodeMacro, UndoesTheMacroEncoding) {
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "%3C"), "<");
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "%41"), "%41");
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "a%3cb%3E"), "a<b>");
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "x%22"), "x\"");  // the last escape too
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "%25%2541"), "%%41");
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "%00%7f%FF%20"), std::string("\0\x7f\xff ", 4));
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "%zz%3"), "%zz%3");
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "%"), "%");
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "%3C", 2), "%3");  // the escape is cut by the length
    EXPECT_EQ(Enc(gtw_uri_decode_macro, "%3Cz", -1), "<z");
    // Round trip of every byte through the macro encoder.
    std::string all;
    for (int c = 0; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    EXPECT_EQ(Enc(gtw_uri_decode_macro, Enc(gtw_uri_encode_macro, all)), all);
}

TEST(UriEncode, OutOfMemoryKeepsWhatWasAppended) {
    CountingAllocator alloc;
    alloc.failAfter = 1;  // the first heap block, then no more
    GTWString out(&alloc);
    const std::string in(300, '<');  // 900 bytes encoded, more than the budget
    EXPECT_FALSE(gtw_uri_encode(&out, in.data(), static_cast<int32_t>(in.size())));
    ASSERT_GT(out.getLen(), 0);
    EXPECT_EQ(out.getLen() % 3, 0);  // whole escapes only
    EXPECT_EQ(std::string(out.getData(), 3), "%3C");
}

}  // namespace
