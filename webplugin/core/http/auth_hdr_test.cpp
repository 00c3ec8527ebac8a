#include "webplugin/core/http/auth_hdr.h"

#include <gtest/gtest.h>

#include <string>

#include "webplugin/core/encoders/base64.h"
#include "webplugin/core/http/http_status.h"

namespace {

std::string str(const GTWStringRefT<char>& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

std::string b64(const std::string& plain) {
    std::string out(gtw_base64_encoded_size(plain.size()), '\0');
    gtw_base64_std_encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                          out.data(), out.size());
    out.resize(out.size() - 1);
    return out;
}

GTWStringRef refOf(const std::string& s) {
    return GTWStringRef(s.data(), static_cast<int32_t>(s.size()));
}

TEST(GTWHTTPAuthHdrTest, ParsesHeaders) {
    struct Case {
        std::string header;
        int rc;
        const char *user, *password;
        int scheme;
    } cases[] = {
        // RFC 7617 section 2.
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 0, "Aladdin", "open sesame", 0},
        {"basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 0, "Aladdin", "open sesame", 0},
        {"Basic QWxh ZGRp\r\nbjpvcGVuIHNlc2FtZQ==", 0, "Aladdin", "open sesame", 0},
        {"Basic " + b64("u:p:q"), 0, "u", "p:q", 0},
        {"Basic " + b64(":"), 0, "", "", 0},
        {"Basic", 0x35F02002, "", "", 0},
        {"Basic\t" + b64("u:p"), 0x35F02002, "", "", 0},
        {"Digest " + b64("u:p"), 0x35F02002, "", "", 0},
        {"Basic ", 0x35F02184, "", "", 0},
        {"Basic " + b64("nocolon"), 0x35F02184, "", "", 0},
        {"Basic " + b64(std::string("admin\0:x", 8)), 0x35F02184, "", "", 0},
        {"Basic " + b64(std::string("u:p\0ass", 7)), 0x35F02184, "", "", 0},
        {"ldappwd " + b64(std::string("\x03\x00" "bob\x00\x00" "secret", 13)), 0, "bob", "secret", 1},
        {"ldappwd " + b64(std::string("\x09\x00" "bob", 5)), 0x35F02184, "", "", 0},
        {"ldappwd " + b64(std::string("\xFF", 1)), 0x35F02184, "", "", 0},
    };
    for (const Case& c : cases) {
        GTWHTTPAuthHdr hdr;
        ASSERT_EQ(hdr.set(refOf("Basic " + b64("old:value"))), 0);
        EXPECT_EQ(hdr.set(refOf(c.header)), c.rc) << c.header;
        GTWStringRefT<char> user(nullptr, &gtw_strcmp, &gtw_string_hasher);
        GTWStringRefT<char> pass(nullptr, &gtw_strcmp, &gtw_string_hasher);
        if (c.rc != 0) {
            ASSERT_EQ(hdr.getUserName(&user), 0);  // a failed set keeps what was there
            EXPECT_EQ(str(user), "old");
            continue;
        }
        EXPECT_EQ(hdr.getQualifier(), c.scheme);
        int ru = hdr.getUserName(&user);
        int rp = hdr.getPassword(&pass);
        EXPECT_EQ(ru == 0 ? str(user) : "", c.user) << c.header;
        EXPECT_EQ(rp == 0 ? str(pass) : "", c.password) << c.header;
        if (std::string(c.user).empty()) {
            EXPECT_EQ(ru, 0x35F02002);
            EXPECT_EQ(rp, 0x35F02002);
        }
        GTWStringRef back;
        ASSERT_EQ(hdr.getAuthHdr(&back), 0);
        EXPECT_EQ(str(back), c.header);
    }
}

TEST(GTWHTTPAuthHdrTest, BuildsBasicHeadersOnTheStackAndTheHeap) {
    GTWHTTPAuthHdr hdr;
    ASSERT_EQ(hdr.set(GTWHTTPAuthHdr::GTW_AUTH_BASIC, GTWStringRef("Aladdin"),
                      GTWStringRef("open sesame")),
              0);
    GTWStringRef out;
    ASSERT_EQ(hdr.getAuthHdr(&out), 0);
    EXPECT_EQ(str(out), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    ASSERT_EQ(hdr.set(GTWHTTPAuthHdr::GTW_AUTH_BASIC, GTWStringRef("u"), GTWStringRef("")), 0);
    ASSERT_EQ(hdr.getAuthHdr(&out), 0);
    EXPECT_EQ(str(out), "Basic " + b64("u:"));
    EXPECT_EQ(hdr.set(static_cast<GTWHTTPAuthHdr::gtw_auth_qualifier_e>(2), GTWStringRef("u"),
                      GTWStringRef("p")),
              0x35F02035);

    std::string longPassword(1500, 'p');
    ASSERT_EQ(hdr.set(GTWHTTPAuthHdr::GTW_AUTH_LDAPPWD, GTWStringRef("user"), refOf(longPassword)), 0);
    ASSERT_EQ(hdr.getAuthHdr(&out), 0);
    EXPECT_GT(out.getLen(), 2000);
    EXPECT_EQ(str(out).substr(0, 8), "ldappwd ");
    std::string basic = "Basic " + str(out).substr(8);
    GTWHTTPAuthHdr back;
    ASSERT_EQ(back.set(refOf(basic)), 0);
    GTWStringRefT<char> pass(nullptr, &gtw_strcmp, &gtw_string_hasher);
    ASSERT_EQ(back.getPassword(&pass), 0);
    EXPECT_EQ(str(pass), longPassword);
}

}  // namespace
