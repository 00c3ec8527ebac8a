// The daemon's session-data kinds, written and read back as the session server would hand
// them over: credential (PAC), authentication type, cached request head and body, version.
#include "reverseproxy/daemon/credscache/vx_daemon_session_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/credscache/credscache_test_util.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "webruntime/webcore/base64.h"

namespace {

struct Holder : VXCredsHolder {
    ~Holder() override { setCredsNoCopy(AZN_C_INVALID_HANDLE); }
    azn_creds_h_t getCredsNoCopy() const override { return creds; }
    void setCredsNoCopy(azn_creds_h_t c) override {
        if (creds != AZN_C_INVALID_HANDLE) {
            azn_creds_delete(&creds);
        }
        creds = c;
    }
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
};

std::string attr(azn_creds_h_t c, const char* name) {
    azn_string_t v = nullptr;
    if (azn_creds_get_attr_value_string(c, 0, name, &v) != 0 || v == nullptr) {
        return "(none)";
    }
    std::string s = v;
    azn_release_string(&v);
    return s;
}

std::string groups(azn_creds_h_t c) {
    azn_attrlist_h_t l = AZN_C_INVALID_HANDLE;
    std::string out;
    if (azn_creds_get_attrlist_for_subject(c, 0, &l) != 0) {
        return out;
    }
    for (uint32_t i = 0;; ++i) {
        azn_string_t v = nullptr;
        if (azn_attrlist_get_entry_string_value(l, azn_cred_groups, i, &v) != 0 || v == nullptr) {
            break;
        }
        out += std::string(out.empty() ? "" : ",") + v;
        azn_release_string(&v);
    }
    azn_attrlist_delete(&l);
    return out;
}

class DaemonSessionData : public credscachetest::PacKeyTest {};

TEST_F(DaemonSessionData, CredentialSurvivesThePac) {
    azn_creds_h_t c = AZN_C_INVALID_HANDLE;
    ASSERT_EQ(azn_creds_create(&c), 0u);
    azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, "alice");
    azn_creds_set_attr_value_string(c, 0, "AUTHENTICATION_LEVEL", "2");
    azn_attrlist_h_t l = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&l);
    azn_attrlist_add_entry(l, azn_cred_groups, "staff");
    azn_attrlist_add_entry(l, azn_cred_groups, "admins");
    Holder src;
    ASSERT_EQ(azn_creds_modify(c, 0, l, &src.creds), 0u);
    azn_attrlist_delete(&l);
    azn_creds_delete(&c);

    VXCredsSessionData out(nullptr, 0, VXSessionDataPriority2, &src);
    const char* text = nullptr;
    unsigned long st = 1;
    out.serialize(&text, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(text, nullptr);

    Holder dst;
    VXCredsSessionData in(nullptr, 0, VXSessionDataPriority2, &dst);
    in.deserialize(text, &st);
    out.serializeDone();
    ASSERT_EQ(st, 0u);
    EXPECT_EQ(attr(dst.creds, azn_cred_principal_name), "alice");
    EXPECT_EQ(attr(dst.creds, "AUTHENTICATION_LEVEL"), "2");
    EXPECT_EQ(groups(dst.creds), "staff,admins");

    // A changed PAC leaves no credential; no value leaves none either.
    in.deserialize("AAAA", &st);
    EXPECT_EQ(st, VX_SESSDATA_AZN_FAILED);
    EXPECT_EQ(dst.creds, AZN_C_INVALID_HANDLE);
    Holder none;
    VXCredsSessionData empty(nullptr, 0, VXSessionDataPriority2, &none);
    empty.serialize(&text, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(text, nullptr);
}

TEST_F(DaemonSessionData, AuthTypeByName) {
    int32_t type = 0x10;
    VXAuthTypeSessionData item(nullptr, 0, VXSessionDataPriority2, type);
    const char* text = nullptr;
    unsigned long st = 1;
    item.serialize(&text, &st);
    EXPECT_STREQ(text, "formsPassword");
    type = 0x18;  // no name
    item.serialize(&text, &st);
    EXPECT_EQ(text, nullptr);
    const struct {
        const char* text;
        int32_t type;
    } reads[] = {{"passwordOther", 0x10}, {"kerberos", 0x200}, {"nonsense", 0}, {nullptr, 0}};
    for (const auto& r : reads) {
        type = 77;
        item.deserialize(r.text, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(type, r.type) << (r.text != nullptr ? r.text : "(null)");
    }
}

TEST_F(DaemonSessionData, VersionAboveOneRefused) {
    VXSessionFormatSessionData item(nullptr, 0, VXSessionDataPriority2);
    const char* text = nullptr;
    unsigned long st = 1;
    item.serialize(&text, &st);
    EXPECT_STREQ(text, "0x1");
    const struct {
        const char* text;
        unsigned long status;
    } cases[] = {{"0x1", 0}, {"1", 0}, {"0x2", VX_SESSDATA_VERSION}, {"7", VX_SESSDATA_VERSION}};
    for (const auto& c : cases) {
        item.deserialize(c.text, &st);
        EXPECT_EQ(st, c.status) << c.text;
    }
}

TEST_F(DaemonSessionData, CachedRequestReadsBackWithoutClientCredentials) {
    auto* request = new HTTPRequest();
    request->setMethod("POST");
    ASSERT_EQ(request->getUrl().set("/app/form?x=1"), 0u);
    request->getHeaders().append("host", "www.example.com", 0);
    request->getHeaders().append("authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 0);
    request->getHeaders().append("proxy-authorization", "Basic eDp5", 0);
    request->getHeaders().append("x-custom", "v1", 0);
    addCookieToSet(request->getCookies(), "a=1; b=2", 8);
    HTTPRequest* bound = request;
    VXHTTPRequestSessionData out(nullptr, 0, VXSessionDataPriority1, bound);
    const char* text = nullptr;
    unsigned long st = 1;
    out.serialize(&text, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(text, nullptr);
    const std::string written = text;
    unsigned char* raw = nullptr;
    uint32_t rawLength = 0;
    base64_std_decode(written.c_str(), static_cast<uint32_t>(written.size()), &raw, &rawLength);
    const std::string head(reinterpret_cast<char*>(raw), rawLength);
    free(raw);
    EXPECT_EQ(head.find("QWxhZGRpbjpvcGVuIHNlc2FtZQ"), std::string::npos) << head;
    EXPECT_EQ(head.find("eDp5"), std::string::npos) << head;

    HTTPRequest* back = nullptr;
    VXHTTPRequestSessionData in(nullptr, 0, VXSessionDataPriority1, back);
    in.deserialize(written.c_str(), &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->getMethod().c_str(), "POST");
    EXPECT_STREQ(back->getHeaders().get("x-custom"), "v1");
    EXPECT_STREQ(back->getHeaders().get("host"), "www.example.com");
    EXPECT_EQ(back->getHeaders().get("authorization"), nullptr);
    EXPECT_EQ(back->getHeaders().get("proxy-authorization"), nullptr);
    ZUTF8String arg;
    EXPECT_TRUE(back->getUrl().getQueryArg("x", arg));
    ASSERT_NE(back->getCookies().getByName("a"), nullptr);
    EXPECT_STREQ(back->getCookies().getByName("b")->value.c_str(), "2");
    // The original keeps its headers.
    EXPECT_NE(request->getHeaders().get("authorization"), nullptr);

    // Text that is no request leaves none.
    in.deserialize("bm90IGEgcmVxdWVzdA==", &st);
    EXPECT_NE(st, 0u);
    EXPECT_EQ(back, nullptr);
    out.clear();
    EXPECT_EQ(bound, nullptr);
}

TEST_F(DaemonSessionData, BodyRoundTrip) {
    const std::string body("a=1&b=\0x", 8);
    char* copy = static_cast<char*>(malloc(body.size()));
    std::memcpy(copy, body.data(), body.size());
    BufferInStream* stream = new BufferInStream(copy, body.size(), true);
    VXBufferSessionData out(nullptr, 0, VXSessionDataPriority1, stream);
    const char* text = nullptr;
    unsigned long st = 1;
    out.serialize(&text, &st);
    ASSERT_EQ(st, 0u);
    BufferInStream* back = nullptr;
    VXBufferSessionData in(nullptr, 0, VXSessionDataPriority1, back);
    in.deserialize(text, &st);
    ASSERT_EQ(st, 0u);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back->getBuffer(), back->getLength()), body);
    in.clear();
    out.clear();
    EXPECT_EQ(back, nullptr);
}

}  // namespace
