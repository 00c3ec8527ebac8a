// base64_encode uses the standard alphabet ("+" and "/", "=" padding), never the slash-free one.
#include "reverseproxy/daemon/http/icap/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Copies the returned text before freeing it; null becomes "(null)", so it cannot pass for an
// empty text.
std::string enc(const char* text) {
    char* out = base64_encode(text);
    std::string s = out != nullptr ? out : "(null)";
    std::free(out);
    return s;
}

// The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, which gives "+/+/" and so covers
// both characters that differ between alphabets.
TEST(Base64Encode, StandardAlphabetAndPadding) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"\xfb\xff\xbf", "+/+/"},
        {"alice:p\xc3\xa4ss", "YWxpY2U6cMOkc3M="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enc(c.in), c.out) << c.in;
    }
    EXPECT_EQ(base64_encode(nullptr), nullptr);
}

}  // namespace
