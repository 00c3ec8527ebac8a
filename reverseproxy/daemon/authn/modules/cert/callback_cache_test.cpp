// The certificate call-back cache: ids added and removed by the TLS layer's hex text, one
// cache however many interfaces prompt, and the toolkit call-back's answer for a session id
// taken from a real openssl s_client handshake.
#include "reverseproxy/daemon/authn/modules/cert/vx_callback_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/trvkit/trv_test_server.h"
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
    // The listener's session-id cache: TLS 1.2 sessions get an id.
    ssltest::TrvServer server(pki, [](trv_handle env) { return sid_cache_create(env, 1000); });
    ASSERT_TRUE(server.ok());
    std::string sid;
    server.serve(1, {}, [&](trv_handle conn) {
        char* value = nullptr;
        int length = 0;
        if (trv_attribute_get_buffer(conn, TRV_SID_VALUE, &value, &length) == 0 && length > 0) {
            sid.assign(value, static_cast<size_t>(length));
            // What the prompt step does before it resets the session.
            callback_cache_add(value, static_cast<size_t>(length));
        }
    });
    const std::string out = server.client("-tls1_2");
    server.join();
    sid_cache_shutdown();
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
