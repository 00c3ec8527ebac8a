// Per-version cipher lists of a server connection, against openssl s_client: each of TLS 1.0,
// 1.1 and 1.2 is held to its own list, whatever order the lists were set in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/trvkit/trv_ssl.h"
#include "platform/trvkit/trv_test_pki.h"

namespace {

TEST(TrvCipherLists, EachVersionNegotiatesFromItsOwnList) {
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(pki.keydb("server.p12", "server", "server"));
    trv_handle env = nullptr;
    ASSERT_EQ(0, trv_environment_open(&env));
    std::string kdb = pki.path("server.p12");
    ASSERT_EQ(0, trv_attribute_set_enum(env, TRV_SESSION_TYPE, TRV_SERVER_SESSION));
    ASSERT_EQ(0, trv_attribute_set_buffer(env, TRV_KEYRING_FILE, kdb.c_str(), 0));
    ASSERT_EQ(0, trv_attribute_set_buffer(env, TRV_KEYRING_PW, ssltest::Pki::kPassword, 0));
    ASSERT_EQ(0, trv_attribute_set_buffer(env, TRV_KEYRING_LABEL, "server", 0));
    ASSERT_EQ(0, trv_attribute_set_enum(env, TRV_PROTOCOL_TLSV13, 0));
    ASSERT_EQ(0, trv_environment_init(env));

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 8));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));

    const struct {
        const char* client;  // s_client's protocol option
        const char* cipher;  // what the version's list allows
    } cases[] = {
        {"-tls1", "AES256-SHA"},
        {"-tls1_1", "AES128-SHA"},
        {"-tls1_2", "AES256-GCM-SHA384"},
    };
    std::thread server([&] {
        for (size_t i = 0; i < std::size(cases); ++i) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            trv_handle conn = nullptr;
            // Set on the connection in the order of the daemon: TLS 1.0 (as codes), 1.1, 1.2.
            if (trv_secure_soc_open(env, &conn) == 0 &&
                trv_attribute_set_buffer(conn, TRV_V3_CIPHER_SPECS, "35", 0) == 0 &&
                trv_attribute_set_buffer(conn, TRV_TLSV11_CIPHER_SPECS, "AES128-SHA", 0) == 0 &&
                trv_attribute_set_buffer(conn, TRV_TLSV12_CIPHER_SPECS, "9D", 0) == 0 &&
                trv_attribute_set_numeric_value(conn, TRV_FD, c) == 0 &&
                trv_secure_soc_init(conn) == 0) {
                char buf[256];
                int n = 0;
                while (trv_secure_soc_read(conn, buf, sizeof buf, &n) == 0 && n > 0) {
                }
            }
            trv_secure_soc_close(&conn);
            close(c);
        }
    });
    for (const auto& c : cases) {
        std::string out = ssltest::output(
            "openssl s_client -connect 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " " +
            c.client + " -cipher 'ALL:@SECLEVEL=0' -CAfile " + pki.path("ca.pem") +
            " </dev/null 2>&1");
        EXPECT_NE(out.find(std::string("Cipher    : ") + c.cipher), std::string::npos)
            << c.client << "\n"
            << out;
    }
    server.join();
    close(fd);
    trv_environment_close(&env);
}

}  // namespace
