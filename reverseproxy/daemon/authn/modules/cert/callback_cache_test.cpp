// The certificate call-back cache: ids added and removed by the TLS layer's hex text, one
// cache however many interfaces prompt, and the toolkit call-back's answer for a session id
// taken from a real openssl s_client handshake.
#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/trvkit/trv_test_pki.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ssl/sid_cache.h"
#include "reverseproxy/daemon/ssl/vx_ssl.h"

namespace {

class CallbackCache : public ::testing::Test {
  protected:
    void SetUp() override {
        vx_cfg.certificate_cert_cache_timeout = 120;
        vx_cfg.certificate_cert_cache_max_entries = 1024;
        callback_cache_destroy();
    }
    void TearDown() override { callback_cache_destroy(); }
};

TEST_F(CallbackCache, AddRemoveAndOneCacheForEveryInterface) {
    EXPECT_EQ(callback_cache_create(), 1u);
    EXPECT_EQ(callback_cache_create(), 2u);
    const std::string id = "9f0c4e2ab1d35e77";
    EXPECT_EQ(callback_cache_add(id.data(), id.size()), 0u);
    EXPECT_EQ(callback_cache_add(id.data(), id.size()), 0u);  // replaces the first
    EXPECT_EQ(callback_cache_add(nullptr, 4), 0u);
    EXPECT_EQ(callback_cache_remove("9F0C4E2AB1D35E77", id.size()), 0);  // one form: lower case
    EXPECT_EQ(callback_cache_remove(id.data(), 0), 0);
    EXPECT_EQ(callback_cache_remove(id.data(), id.size()), 1);
    EXPECT_EQ(callback_cache_remove(id.data(), id.size()), 0);
    EXPECT_EQ(callback_cache_remove("never", 5), 0);
}

TEST_F(CallbackCache, WithoutACacheNothingIsKept) {
    EXPECT_EQ(callback_cache_add("ab", 2), 0u);
    EXPECT_EQ(callback_cache_remove("ab", 2), 0);
}

// With accept-client-certs = prompt_as_needed, the id of a session that openssl s_client
// has just set up answers 509 when the toolkit's call-back asks, once; an unknown one 508.
TEST_F(CallbackCache, PromptCallbackAnswersForAnSClientSession) {
    vx_client_cert_mode mode{};
    ASSERT_TRUE(vx_parse_client_cert_mode("prompt_as_needed", &mode));
    ASSERT_EQ(mode.prompt, 1);
    callback_cache_create();

    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(pki.keydb("server.p12", "server", "server"));
    trv_handle env = nullptr;
    ASSERT_EQ(0, trv_environment_open(&env));
    const std::string kdb = pki.path("server.p12");
    ASSERT_EQ(0, trv_attribute_set_enum(env, TRV_SESSION_TYPE, TRV_SERVER_SESSION));
    ASSERT_EQ(0, trv_attribute_set_buffer(env, TRV_KEYRING_FILE, kdb.c_str(), 0));
    ASSERT_EQ(0, trv_attribute_set_buffer(env, TRV_KEYRING_PW, ssltest::Pki::kPassword, 0));
    ASSERT_EQ(0, trv_attribute_set_buffer(env, TRV_KEYRING_LABEL, "server", 0));
    // The listener's session-id cache: TLS 1.2 sessions get an id.
    ASSERT_EQ(0, sid_cache_create(env, 1000));
    ASSERT_EQ(0, trv_environment_init(env));

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 1));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    std::string sid;
    std::thread server([&] {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) {
            return;
        }
        trv_handle conn = nullptr;
        if (trv_secure_soc_open(env, &conn) == 0 &&
            trv_attribute_set_numeric_value(conn, TRV_FD, c) == 0 &&
            trv_secure_soc_init(conn) == 0) {
            char* value = nullptr;
            int length = 0;
            if (trv_attribute_get_buffer(conn, TRV_SID_VALUE, &value, &length) == 0 &&
                length > 0) {
                sid.assign(value, static_cast<size_t>(length));
                // What the prompt step does before it resets the session.
                callback_cache_add(value, static_cast<size_t>(length));
            }
            char buf[256];
            int n = 0;
            while (trv_secure_soc_read(conn, buf, sizeof buf, &n) == 0 && n > 0) {
            }
        }
        trv_secure_soc_close(&conn);
        close(c);
    });
    const std::string out = ssltest::output("openssl s_client -connect 127.0.0.1:" +
                                            std::to_string(ntohs(a.sin_port)) + " -tls1_2 -CAfile " +
                                            pki.path("ca.pem") + " </dev/null 2>&1");
    server.join();
    close(fd);
    sid_cache_shutdown();
    trv_environment_close(&env);
    ASSERT_FALSE(sid.empty()) << out;
    EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos) << sid;
    // s_client prints the same session id in upper case.
    std::string upper = sid;
    for (char& ch : upper) {
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_NE(out.find(upper), std::string::npos) << out;

    int type = 508;
    ssl_cert_prompt_callback(&type, sid.c_str());
    EXPECT_EQ(type, 509);
    type = 508;
    ssl_cert_prompt_callback(&type, sid.c_str());
    EXPECT_EQ(type, 508);  // removed by the first answer
    type = 508;
    ssl_cert_prompt_callback(&type, "00112233");
    EXPECT_EQ(type, 508);
}

}  // namespace
