// SPNEGO decoding of real Negotiate tokens: a Kerberos realm started by the test, a client
// token made through GSSAPI and accepted with the service's keytab, and an NTLMSSP NEGOTIATE
// message from gss-ntlmssp.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fixtures/krb5_kdc_fixture.h"
#include "webruntime/authn/spnego.h"
#include "webruntime/webcore/base64.h"

namespace {

gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kKrb5 = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kNtlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

std::string b64(const gss_buffer_desc& b) {
    char* t = base64_std_encode(static_cast<const unsigned char*>(b.value),
                                static_cast<uint32_t>(b.length));
    std::string s = t;
    free(t);
    return s;
}

// The first token of a context for the target with a password credential of the mechanism
// (with negotiate: the credential goes to the default cache and the token is of that
// mechanism); an empty text (and why) on failure.
std::string first_token(gss_OID mech, const char* user, const std::string& password,
                        gss_OID negotiate, std::string* why) {
    OM_uint32 minor = 0;
    gss_buffer_desc nb{strlen(user), const_cast<char*>(user)};
    gss_name_t name = GSS_C_NO_NAME;
    gss_import_name(&minor, &nb, GSS_C_NT_USER_NAME, &name);
    gss_OID_set_desc mechs{1, mech};
    gss_buffer_desc pw{password.size(), const_cast<char*>(password.data())};
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, &mechs,
                                                     GSS_C_INITIATE, &cred, nullptr, nullptr);
    gss_release_name(&minor, &name);
    if (GSS_ERROR(major)) {
        *why = "acquire_cred_with_password failed: " + std::to_string(major) + "/" +
               std::to_string(minor);
        return "";
    }
    if (negotiate != nullptr) {
        // Keep the mechanism's credential in the default cache and negotiate with it.
        major = gss_store_cred(&minor, cred, GSS_C_INITIATE, mech, 1, 1, nullptr, nullptr);
        gss_release_cred(&minor, &cred);
        if (GSS_ERROR(major)) {
            *why = "store_cred failed: " + std::to_string(major) + "/" + std::to_string(minor);
            return "";
        }
        mech = negotiate;
    }
    const char* target = "HTTP@localhost";
    gss_buffer_desc tb{strlen(target), const_cast<char*>(target)};
    gss_name_t tname = GSS_C_NO_NAME;
    gss_import_name(&minor, &tb, GSS_C_NT_HOSTBASED_SERVICE, &tname);
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc out{0, nullptr};
    major = gss_init_sec_context(&minor, cred, &ctx, tname, mech, GSS_C_MUTUAL_FLAG, 0,
                                 GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &out,
                                 nullptr, nullptr);
    std::string token = GSS_ERROR(major) || out.length == 0 ? "" : b64(out);
    if (token.empty()) {
        *why = "init_sec_context failed: " + std::to_string(major) + "/" + std::to_string(minor);
    }
    gss_release_buffer(&minor, &out);
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &tname);
    gss_release_cred(&minor, &cred);
    return token;
}

TEST(SpnegoGss, KerberosTokenInsideANegTokenInit) {
    kstest::Krb5Kdc kdc;
    std::string why;
    ASSERT_TRUE(kdc.start(&why)) << why;
    const std::string user = std::string(kstest::Krb5Kdc::kUser) + "@" + kstest::Krb5Kdc::kRealm;
    std::string token = first_token(&kKrb5, user.c_str(), kdc.user_password(), &kSpnego, &why);
    ASSERT_FALSE(token.empty()) << why;

    unsigned char* mech = nullptr;
    uint32_t len = 0;
    spnego_token* t = nullptr;
    ASSERT_EQ(spnegoGetMechToken(token.data(), static_cast<uint32_t>(token.size()), &mech, &len,
                                 &t),
              0u);
    ASSERT_EQ(t->type, static_cast<uint32_t>(SPNEGO_NEG_TOKEN_INIT));
    ASSERT_NE(t->body.init.mechTypes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t->body.init.mechTypes->data), 11),
              std::string("\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 11));

    // The mechanism token is a Kerberos token in its own right, and the service accepts it.
    spnego_token* inner = nullptr;
    ASSERT_EQ(spnegoDecode(reinterpret_cast<const char*>(mech), len, &inner, 0), 0u);
    EXPECT_EQ(inner->type, static_cast<uint32_t>(SPNEGO_KERBEROS_V5));
    EXPECT_EQ(inner->body.raw.length, len);
    spnegoFree(&inner);

    setenv("KRB5_KTNAME", ("FILE:" + kdc.keytab()).c_str(), 1);
    OM_uint32 minor = 0;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc in{len, mech};
    gss_buffer_desc out{0, nullptr};
    gss_name_t src = GSS_C_NO_NAME;
    OM_uint32 major = gss_accept_sec_context(&minor, &ctx, GSS_C_NO_CREDENTIAL, &in,
                                             GSS_C_NO_CHANNEL_BINDINGS, &src, nullptr, &out,
                                             nullptr, nullptr, nullptr);
    EXPECT_FALSE(GSS_ERROR(major)) << major << "/" << minor;
    gss_buffer_desc shown{0, nullptr};
    gss_display_name(&minor, src, &shown, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(shown.value), shown.length), user);
    gss_release_buffer(&minor, &shown);
    gss_release_buffer(&minor, &out);
    gss_release_name(&minor, &src);
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    spnegoFree(&t);
}

TEST(SpnegoGss, NtlmNegotiateMessageIsTypeTwo) {
    std::string why;
    std::string token = first_token(&kNtlm, "KS\\alice", "not-used-yet", nullptr, &why);
    ASSERT_FALSE(token.empty()) << why;
    spnego_token* t = nullptr;
    ASSERT_EQ(spnegoDecode(token.data(), static_cast<uint32_t>(token.size()), &t, 1), 0u);
    EXPECT_EQ(t->type, static_cast<uint32_t>(SPNEGO_NTLMSSP));
    ASSERT_GE(t->body.raw.length, 12u);
    EXPECT_EQ(std::memcmp(t->body.raw.data, "NTLMSSP\0\x01\0\0\0", 12), 0);
    spnegoFree(&t);
}

}  // namespace
