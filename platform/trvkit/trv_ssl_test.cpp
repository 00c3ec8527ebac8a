#include "platform/trvkit/trv_ssl.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>

namespace {

TEST(TrvSslTest, AttributesMapToTheContext) {
    trv_handle env = nullptr;
    ASSERT_EQ(TRV_OK, trv_environment_open(&env));
    SSL_CTX* ctx = trv_environment_ssl_ctx(env);
    ASSERT_NE(nullptr, ctx);

    struct Case {
        int kind;  // 0 enum, 1 buffer, 2 number
        int attribute;
        int value;
        const char* text;
        int rc;
    } cases[] = {
        {0, TRV_PROTOCOL_SSLV2, TRV_PROTOCOL_SSLV2_OFF, nullptr, TRV_OK},
        {0, TRV_PROTOCOL_SSLV3, 7, nullptr, TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION},
        {0, TRV_PROTOCOL_TLSV1, TRV_PROTOCOL_TLSV1_OFF, nullptr, TRV_OK},
        {0, TRV_PROTOCOL_TLSV11, 0, nullptr, TRV_OK},
        {0, TRV_PROTOCOL_TLSV12, 2, nullptr, TRV_ERR_ATTRIBUTE_INVALID_ENUMERATION},
        {0, 999, 0, nullptr, TRV_ERR_ATTRIBUTE_INVALID_ID},
        {1, TRV_V3_CIPHER_SPECS, 0, "ECDHE-RSA-AES128-GCM-SHA256", TRV_OK},
        {1, TRV_V3_CIPHER_SPECS, 0, "NO-SUCH-CIPHER", TRV_ERR_ATTRIBUTE_INVALID_BUFFER},
        {1, TRV_TLSV13_CIPHER_SPECS, 0, "TLS_AES_256_GCM_SHA384", TRV_OK},
        {1, 999, 0, "x", TRV_ERR_ATTRIBUTE_INVALID_ID},
        {2, TRV_V3_SESSION_TIMEOUT, 300, nullptr, TRV_OK},
        {2, TRV_V3_SESSION_TIMEOUT, -1, nullptr, TRV_ERR_ATTRIBUTE_INVALID_NUMERIC_VALUE},
    };
    for (const Case& c : cases) {
        int rc = c.kind == 0   ? trv_attribute_set_enum(env, c.attribute, c.value)
                 : c.kind == 1 ? trv_attribute_set_buffer(env, c.attribute, c.text,
                                                          static_cast<int>(std::strlen(c.text)))
                               : trv_attribute_set_numeric_value(env, c.attribute, c.value);
        EXPECT_EQ(c.rc, rc) << c.attribute << " " << c.value;
        EXPECT_STRNE("Unknown error", trv_strerror(rc));
    }
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx));
    EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_max_proto_version(ctx));
    EXPECT_EQ(300, SSL_CTX_get_timeout(ctx));

    for (int a : {TRV_PROTOCOL_TLSV12, TRV_PROTOCOL_TLSV13}) {
        EXPECT_EQ(TRV_OK, trv_attribute_set_enum(env, a, 0));
    }
    EXPECT_NE(TRV_OK, trv_environment_init(env)) << "no protocol left";
    EXPECT_EQ(TRV_OK, trv_attribute_set_enum(env, TRV_PROTOCOL_TLSV13, 1));
    EXPECT_EQ(TRV_OK, trv_environment_init(env));
    EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_min_proto_version(ctx));

    EXPECT_EQ(TRV_OK, trv_environment_close(&env));
    EXPECT_EQ(nullptr, env);
    EXPECT_EQ(TRV_OK, trv_environment_close(&env));
    EXPECT_EQ(TRV_INVALID_HANDLE, trv_attribute_set_enum(nullptr, TRV_PROTOCOL_TLSV1, 0));
    EXPECT_STREQ("Unknown error", trv_strerror(12345));
}

}  // namespace

namespace {

// Resumption values are 16 raw bytes: zero bytes among them are part of the value.
TEST(TrvSslTest, ResumptionValuesWithZeroBytes) {
    trv_handle env = nullptr;
    ASSERT_EQ(TRV_OK, trv_environment_open(&env));
    ASSERT_EQ(TRV_OK, trv_environment_init(env));
    trv_handle conn = nullptr;
    ASSERT_EQ(TRV_OK, trv_secure_soc_open(env, &conn));
    const char value[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0};
    EXPECT_EQ(TRV_OK, trv_attribute_set_buffer(conn, TRV_RESUMPTION_VALUE, value, 16));
    EXPECT_EQ(TRV_ERR_ATTRIBUTE_INVALID_LENGTH,
              trv_attribute_set_buffer(conn, TRV_RESUMPTION_VALUE, value, 15));
    EXPECT_EQ(TRV_OK, trv_secure_soc_close(&conn));
    EXPECT_EQ(nullptr, conn);
    EXPECT_EQ(TRV_OK, trv_environment_close(&env));
}

}  // namespace
