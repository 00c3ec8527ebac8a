// The client over TLS against openssl s_server with certificates of a CA made here: servers
// are verified by chain and host name first, then narrowed by the accepted DNs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "sessionserver/admin/api/vr_dsess_admin.h"
#include "sessionserver/core/svcutl/vrs_svc.h"

namespace {

TEST(AdminClientTls, ServerDNsNarrowVerifiedServers) {
    ASSERT_EQ(1, vrsmsg_init("vr_dsess_admin_tls_test", 1));
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_EQ(0, trv_stash_write_file(pki.path("keydb.sth").c_str(), ssltest::Pki::kPassword,
                                      pki.stash_key().c_str()));
    ssltest::Server server(pki.dir, {"s_server", "-www", "-cert", "server.pem", "-key",
                                     "server.key"});
    ssltest::Server rogue(pki.dir, {"s_server", "-www", "-cert", "rogue.pem", "-key",
                                    "rogue.key"});
    ASSERT_GT(rogue.port, 0) << rogue.readLog();
    ASSERT_GT(server.port, 0) << server.readLog();
    const std::string dn = pki.rfc2253("server.pem");
    const std::string other = "CN=other.example,O=Other Org,C=US";

    struct Case {
        const char* what;
        std::vector<std::string> dns;
        const char* host;
        const char* refusal;  // in the logged reason when the server is refused
    } cases[] = {
        {"any verified server", {}, "127.0.0.1", nullptr},
        {"its DN listed", {dn}, "127.0.0.1", nullptr},
        {"its DN second", {other, dn}, "127.0.0.1", nullptr},
        {"another DN only", {other}, "127.0.0.1", "is not an accepted DN"},
        // The chain is checked before the DN list: a listed DN does not pass an unknown CA.
        {"untrusted chain", {pki.rfc2253("rogue.pem")}, "127.0.0.1", "not trusted"},
    };
    for (const Case& c : cases) {
        std::vector<char*> dnTexts;
        for (const std::string& d : c.dns) {
            dnTexts.push_back(const_cast<char*>(d.c_str()));
        }
        std::string key = pki.path("keydb.p12"), stash = pki.path("keydb.sth");
        const int port = std::string(c.what) == "untrusted chain" ? rogue.port : server.port;
        std::string url = std::string("https://") + c.host + ":" + std::to_string(port) +
                          "/DSess/services/DSessAdmin";
        char* urls[] = {url.data()};
        vr_dsess_admin_mv_string_t list{1, urls};
        char label[] = "client";
        vr_dsess_admin_ssl_config_t ssl{{static_cast<int>(dnTexts.size()), dnTexts.data()},
                                        key.data(), stash.data(), label, 0};
        vr_dsess_admin_mgr_t* mgr = nullptr;
        ASSERT_EQ(0u, vr_dsess_admin_initialize(1, &list, &ssl, nullptr, &mgr)) << c.what;
        vr_dsess_admin_handle_t* h = nullptr;
        ASSERT_EQ(0u, vr_dsess_admin_create_handle(mgr, &h));
        vr_dsess_admin_mv_string_t versions{};
        testing::internal::CaptureStderr();
        // s_server answers no SOAP (and holds a POST's connection until the one-second time-out):
        // the call fails either way, with the reason logged.
        EXPECT_EQ(0x38C5212Fu, vr_dsess_admin_get_server_version(h, &versions)) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find("HVJSC0302E")) << c.what << ": " << log;
        if (c.refusal != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.refusal)) << c.what << ": " << log;
        } else {
            EXPECT_EQ(std::string::npos, log.find("accepted DN")) << c.what << ": " << log;
            EXPECT_EQ(std::string::npos, log.find("certificate")) << c.what << ": " << log;
        }
        vr_dsess_admin_release_handle(mgr, &h);
        vr_dsess_admin_shutdown(&mgr);
    }
}

}  // namespace
