/*
 * Exercises the settings and start-up side of the toolkit layer through its C functions; no
 * handshake takes place. The first test sends attribute values to an environment and reads the
 * effect back from the OpenSSL context behind it. The second sets a binary value on a connection,
 * and the third starts server environments with good and broken key material, checking both the
 * result code and the detail text. Each test opens its own environments and closes them, so no
 * settings pass between tests.
 */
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

    // Rows run in order on one environment, so accepted values accumulate and the checks after the
    // loop depend on them. Rows of kind 1 use text and leave value at 0; the other kinds leave
    // text null.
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
        // The conditional evaluates only the chosen branch, so strlen never sees the null text of
        // an enum or number row.
        int rc = c.kind == 0   ? trv_attribute_set_enum(env, c.attribute, c.value)
                 : c.kind == 1 ? trv_attribute_set_buffer(env, c.attribute, c.text,
                                                          static_cast<int>(std::strlen(c.text)))
                               : trv_attribute_set_numeric_value(env, c.attribute, c.value);
        EXPECT_EQ(c.rc, rc) << c.attribute << " " << c.value;
        EXPECT_STRNE("Unknown error", trv_strerror(rc));
    }
    // Setters reach the context before initialisation: TLS 1.0 and 1.1 were switched off, and the
    // refused value 2 left TLS 1.2 on, so the range is 1.2 to 1.3.
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx));
    EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_max_proto_version(ctx));
    // The later row with -1 was refused and must not have disturbed the 300 already stored.
    EXPECT_EQ(300, SSL_CTX_get_timeout(ctx));

    for (int a : {TRV_PROTOCOL_TLSV12, TRV_PROTOCOL_TLSV13}) {
        EXPECT_EQ(TRV_OK, trv_attribute_set_enum(env, a, 0));
    }
    EXPECT_NE(TRV_OK, trv_environment_init(env)) << "no protocol left";
    // A failed initialisation must leave the environment usable: one attribute is corrected and
    // the same handle is initialised again.
    EXPECT_EQ(TRV_OK, trv_attribute_set_enum(env, TRV_PROTOCOL_TLSV13, 1));
    EXPECT_EQ(TRV_OK, trv_environment_init(env));
    // ctx was fetched before either initialisation, so this also relies on the environment keeping
    // the same context object. With only TLS 1.3 on, the minimum rises from 1.2 to 1.3.
    EXPECT_EQ(TLS1_3_VERSION, SSL_CTX_get_min_proto_version(ctx));

    EXPECT_EQ(TRV_OK, trv_environment_close(&env));
    EXPECT_EQ(nullptr, env);
    // The first close left env null, so this one checks that closing a null handle succeeds, while
    // a setter given null reports an invalid handle.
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
    // A connection needs an initialised environment; no key database is set here, and
    // initialisation must still succeed.
    ASSERT_EQ(TRV_OK, trv_environment_init(env));
    trv_handle conn = nullptr;
    ASSERT_EQ(TRV_OK, trv_secure_soc_open(env, &conn));
    // The value starts and ends with zero bytes, so handling it as text would see an empty string;
    // the explicit length of 16 carries it whole.
    const char value[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0};
    EXPECT_EQ(TRV_OK, trv_attribute_set_buffer(conn, TRV_RESUMPTION_VALUE, value, 16));
    EXPECT_EQ(TRV_ERR_ATTRIBUTE_INVALID_LENGTH,
              trv_attribute_set_buffer(conn, TRV_RESUMPTION_VALUE, value, 15));
    EXPECT_EQ(TRV_OK, trv_secure_soc_close(&conn));
    EXPECT_EQ(nullptr, conn);
    EXPECT_EQ(TRV_OK, trv_environment_close(&env));
}

}  // namespace

#include <fstream>
#include <string>

#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"

namespace {

// A server environment over the test key database ("client" is its personal certificate):
// every failure of the initialisation says, naming the file, what is wrong.
TEST(TrvSslTest, KeyDatabaseFailuresNameTheFileAndTheCause) {
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    const std::string db = pki.path("keydb.p12");
    const std::string good = pki.path("good.sth"), wrong = pki.path("wrong.sth"),
                      orphan = pki.path("orphan.sth"), junk = pki.path("junk.sth");
    ASSERT_EQ(TRV_OK, trv_stash_write_file(good.c_str(), ssltest::Pki::kPassword,
                                           pki.stash_key().c_str()));
    // This stash is well formed but holds another password, so the failure is expected at the key
    // database and not at the stash.
    ASSERT_EQ(TRV_OK, trv_stash_write_file(wrong.c_str(), "not-the-password",
                                           pki.stash_key().c_str()));
    // The orphan stash is written with a copy of the key, which is then removed; the shared key
    // must survive because the good and wrong stashes need it.
    ASSERT_EQ(ssltest::sh("cp " + pki.stash_key() + " " + pki.path("gone.key")), 0);
    ASSERT_EQ(TRV_OK,
              trv_stash_write_file(orphan.c_str(), "x", pki.path("gone.key").c_str()));
    ASSERT_EQ(ssltest::sh("rm " + pki.path("gone.key")), 0);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a row reads it.
    std::ofstream(junk) << "junk\n";
    // An empty input means the attribute is not set at all. Every string in said must occur
    // somewhere in the detail text.
    struct Case {
        const char* name;
        std::string file, password, stash, label, sni;
        int rc;
        std::vector<std::string> said;  // empty: no detail
    } cases[] = {
        {"no database", pki.path("none.p12"), "", good, "", "", TRV_ERR_KEYRING_OPEN,
         {pki.path("none.p12"), "cannot be opened", "No such file or directory"}},
        {"not a database", pki.path("ca.pem"), "", good, "", "", TRV_ERR_KEYRING_OPEN,
         {pki.path("ca.pem"), "not a PKCS#12 file"}},
        {"wrong password", db, "nope", "", "", "", TRV_ERR_KEYRING_OPEN,
         {"password given does not open the key database " + db}},
        {"stash of another password", db, "", wrong, "", "", TRV_ERR_KEYRING_OPEN,
         {"password of the stash file " + wrong + " does not open the key database " + db}},
        {"no stash", db, "", pki.path("none.sth"), "", "", TRV_ERR_STASH_FILE,
         {pki.path("none.sth"), "cannot be opened", "No such file or directory"}},
        {"not a stash", db, "", junk, "", "", TRV_ERR_STASH_FILE,
         {junk + " is not a stash file"}},
        {"stash without its key", db, "", orphan, "", "", TRV_ERR_STASH_FILE,
         {orphan, pki.path("gone.key"), "cannot be read"}},
        {"neither password nor stash", db, "", "", "", "", TRV_ERR_NO_PASSWORD, {db}},
        {"label not in the database", db, "", good, "nosuch", "", TRV_ERR_NO_CERTIFICATE,
         {"no certificate of the key database " + db + " has the label \"nosuch\""}},
        {"label of a signer", db, "", good, "ca", "", TRV_ERR_NO_CERTIFICATE,
         {"\"ca\"", "has no private key"}},
        {"server name with a label not in the database", db, "", good, "client", "nosuch",
         TRV_ERR_NO_CERTIFICATE, {"\"nosuch\"", db, "www.example"}},
        {"all good", db, "", good, "client", "client", TRV_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment per row keeps one row's password, stash or label from reaching the
        // next.
        trv_handle env = nullptr;
        ASSERT_EQ(TRV_OK, trv_environment_open(&env));
        ASSERT_EQ(TRV_OK, trv_attribute_set_enum(env, TRV_SESSION_TYPE, TRV_SERVER_SESSION));
        // ASSERT_EQ returns from the lambda only, so a refused setter marks the test failed but
        // the row goes on. Length 0 makes the setter take the text up to its terminator.
        auto text = [&](int attribute, const std::string& value) {
            if (!value.empty()) {
                ASSERT_EQ(TRV_OK, trv_attribute_set_buffer(env, attribute, value.c_str(), 0));
            }
        };
        text(TRV_KEYRING_FILE, c.file);
        text(TRV_KEYRING_PW, c.password);
        text(TRV_KEYRING_STASH_FILE, c.stash);
        text(TRV_KEYRING_LABEL, c.label);
        if (!c.sni.empty()) {
            // The entry is host name, zero, label, zero: for "nosuch" 11 + 1 + 6 + 1 = 19 bytes.
            // The real size must be passed, since length 0 would stop after the host name.
            const std::string entry = std::string("www.example") + '\0' + c.sni + '\0';
            ASSERT_EQ(TRV_OK, trv_attribute_set_buffer(env, TRV_SSL_EXTN_SERVERNAME, entry.data(),
                                                       static_cast<int>(entry.size())));
        }
        EXPECT_EQ(c.rc, trv_environment_init(env));
        // Copied into a string because the environment owns the text and is closed below.
        const std::string detail = trv_environment_error_detail(env);
        for (const std::string& word : c.said) {
            EXPECT_NE(detail.find(word), std::string::npos) << word << " in: " << detail;
        }
        if (c.said.empty()) {
            EXPECT_EQ(detail, "");
        }
        // An environment whose initialisation failed still has to be closed, and closing it must
        // succeed.
        EXPECT_EQ(TRV_OK, trv_environment_close(&env));
    }
}

}  // namespace
