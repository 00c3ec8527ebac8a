// Per-version cipher lists of a server connection, against openssl s_client: each of TLS 1.0,
// 1.1 and 1.2 is held to its own list, whatever order the lists were set in.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "platform/trvkit/trv_ssl.h"
#include "platform/trvkit/trv_test_server.h"

namespace {

TEST(TrvCipherLists, EachVersionNegotiatesFromItsOwnList) {
    ssltest::Pki pki;
    ssltest::TrvServer server(
        pki, [](trv_handle env) { return trv_attribute_set_enum(env, TRV_PROTOCOL_TLSV13, 0); });
    ASSERT_TRUE(server.ok());

    const struct {
        const char* client;  // s_client's protocol option
        const char* cipher;  // what the version's list allows
    } cases[] = {
        {"-tls1", "AES256-SHA"},
        {"-tls1_1", "AES128-SHA"},
        {"-tls1_2", "AES256-GCM-SHA384"},
    };
    // Set on the connection in the order of the daemon: TLS 1.0 (as codes), 1.1, 1.2.
    server.serve(static_cast<int>(std::size(cases)), [](trv_handle conn) {
        return trv_attribute_set_buffer(conn, TRV_V3_CIPHER_SPECS, "35", 0) == 0 &&
               trv_attribute_set_buffer(conn, TRV_TLSV11_CIPHER_SPECS, "AES128-SHA", 0) == 0 &&
               trv_attribute_set_buffer(conn, TRV_TLSV12_CIPHER_SPECS, "9D", 0) == 0;
    });
    for (const auto& c : cases) {
        std::string out = server.client(std::string(c.client) + " -cipher 'ALL:@SECLEVEL=0'");
        EXPECT_NE(out.find(std::string("Cipher    : ") + c.cipher), std::string::npos)
            << c.client << "\n"
            << out;
    }
    server.join();
}

}  // namespace
