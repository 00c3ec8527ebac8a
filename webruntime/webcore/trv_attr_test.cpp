/*
 * Checks override sets end to end: a test writes a configuration file, loads it through the stanza
 * configuration interface and applies the resulting set to toolkit environments. The fixture's
 * load does the writing and parsing, and effects are read back from the environment's SSL_CTX or
 * seen in a real TLS handshake made by the openssl command. Listener is the server side of that
 * handshake, serving on its own thread with a context it borrows. Sets and environments are freed
 * by the tests themselves, and a context has to outlive its Listener.
 */
#include "webruntime/webcore/trv_attr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/trvkit/trv_test_util.h"

namespace {

class TrvAttrTest : public ::testing::Test {
  protected:
    // The overrides of [ssl] trv-attr-name, one configuration line per value.
    uint32_t load(const std::vector<std::string>& values, VRWTRVAttrList** set,
                  const uint32_t* reserved = kNoReserved) {
        // Each value becomes its own line of the same entry; with no values only the stanza header
        // is written, which leaves the entry unconfigured.
        std::string text = "[ssl]\n";
        for (const std::string& v : values) {
            text += "trv-attr-name = " + v + "\n";
        }
        path_ = dir_.write("webseald.conf", text);
        VRWTRVAttr_ConfigSource src{&ksw_stanza_config_interface, path_.c_str(), "ssl",
                                    "trv-attr-name", nullptr};
        return VRWTRVAttr_initialize(&src, reserved, set);
    }

    static constexpr uint32_t kNoReserved[] = {VRWTRVATTR_RESERVED_END};
    trvtest::TempDir dir_;
    std::string path_;
};

// The failure's text: the toolkit's text and code, then what an environment that failed to
// initialise found wrong (here: a key database that is not there).
TEST_F(TrvAttrTest, FailureTextNamesTheCodeAndWhatTheEnvironmentFound) {
    EXPECT_EQ(VRWTRVAttr_failure_text(TRV_ERR_KEYRING_OPEN, nullptr),
              std::string(trv_strerror(TRV_ERR_KEYRING_OPEN)) + " (0000000a)");
    trv_handle env = nullptr;
    ASSERT_EQ(0, trv_environment_open(&env));
    const std::string kdb = dir_.path("nosuch.kdb");
    ASSERT_EQ(0, trv_attribute_set_buffer(env, TRV_KEYRING_FILE, kdb.c_str(), 0));
    ASSERT_EQ(0, trv_attribute_set_buffer(env, TRV_KEYRING_PW, "secret", 0));
    // The key database is opened at initialisation, not when its name is set, so the failure and
    // its detail appear only here.
    const int rc = trv_environment_init(env);
    EXPECT_EQ(TRV_ERR_KEYRING_OPEN, rc);
    EXPECT_EQ(VRWTRVAttr_failure_text(rc, env),
              std::string(trv_strerror(rc)) + " (0000000a): the key database " + kdb +
                  " cannot be opened: No such file or directory");
    trv_environment_close(&env);
}

TEST_F(TrvAttrTest, ValuesParseIntoOverridesInOrder) {
    VRWTRVAttrList* set = nullptr;
    // The three values cover a string with a colon in its value, an enum of 0, and a number whose
    // attribute has a leading blank and plus sign and whose value is negative.
    ASSERT_EQ(0u, load({"string:7:a:b", "enum:438:0", "number: +12:-3"}, &set));
    ASSERT_NE(nullptr, set);
    ASSERT_EQ(3u, set->count());
    auto* n = set->head();
    EXPECT_EQ(VRWTRVAttr::STRING, n->item->type);
    EXPECT_EQ(7u, n->item->attribute);
    EXPECT_STREQ("a:b", n->item->text.c_str());
    n = n->next;
    EXPECT_EQ(VRWTRVAttr::ENUM, n->item->type);
    EXPECT_EQ(438u, n->item->attribute);
    EXPECT_EQ(0, n->item->number);
    n = n->next;
    EXPECT_EQ(VRWTRVAttr::NUMBER, n->item->type);
    EXPECT_EQ(12u, n->item->attribute);
    EXPECT_EQ(-3, n->item->number);
    EXPECT_EQ(0u, VRWTRVAttr_shutdown(&set));
    EXPECT_EQ(nullptr, set);
    EXPECT_EQ(0u, VRWTRVAttr_shutdown(&set));  // a null set is fine
}

TEST_F(TrvAttrTest, InvalidValuesAndReservedAttributesFailTheWholeSet) {
    const uint32_t reserved[] = {201, 202, VRWTRVATTR_RESERVED_END};
    // In turn: no second colon, wrong case in the type, an attribute that is no number, trailing
    // characters, an empty attribute, an empty number, an unknown type, a number above 4294967295
    // and a reserved attribute.
    for (const char* bad : {"number:12", "Number:12:1", "enum:x:1", "enum:5:1x", "enum::1",
                            "enum:5:", "bool:5:1", "number:1:99999999999", "string:201:x"}) {
        // A non-null start value, never dereferenced, shows that a failed load nulls the pointer;
        // the valid first value in each load shows that no partial set comes back.
        VRWTRVAttrList* set = reinterpret_cast<VRWTRVAttrList*>(1);
        EXPECT_EQ(VRWTRVATTR_INVALID_VALUE, load({"enum:437:0", bad}, &set, reserved)) << bad;
        EXPECT_EQ(nullptr, set) << bad;
    }
}

TEST_F(TrvAttrTest, UnconfiguredEntryGivesAnEmptySetThatChangesNothing) {
    VRWTRVAttrList* set = nullptr;
    ASSERT_EQ(0u, load({}, &set));
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(0u, set->count());
    trv_handle env = nullptr;
    ASSERT_EQ(0, trv_environment_open(&env));
    int before = SSL_CTX_get_min_proto_version(trv_environment_ssl_ctx(env));
    EXPECT_EQ(0u, VRWTRVAttr_apply(set, env));
    EXPECT_EQ(before, SSL_CTX_get_min_proto_version(trv_environment_ssl_ctx(env)));
    trv_environment_close(&env);
    VRWTRVAttr_shutdown(&set);
}

TEST_F(TrvAttrTest, ToolkitRefusalStopsTheApplyButKeepsEarlierOverrides) {
    VRWTRVAttrList* set = nullptr;
    // The first override is accepted and shows below as a timeout of 77, the second is refused,
    // and the apply stops there without trying the third.
    ASSERT_EQ(0u, load({"number:302:77", "enum:438:5", "number:301:99"}, &set));
    trv_handle env = nullptr;
    ASSERT_EQ(0, trv_environment_open(&env));
    EXPECT_EQ(VRWTRVATTR_TOOLKIT_FAILURE, VRWTRVAttr_apply(set, env));
    EXPECT_EQ(77, SSL_CTX_get_timeout(trv_environment_ssl_ctx(env)));
    trv_environment_close(&env);
    VRWTRVAttr_shutdown(&set);
}

// A TLS listener on 127.0.0.1 that completes handshakes on an environment's context.
class Listener {
  public:
    explicit Listener(SSL_CTX* ctx) : ctx_(ctx) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 from the zeroed address lets the kernel choose a free port, which getsockname
        // reads back.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, once the socket listens and the fields the thread uses are set; a client
        // can connect as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~Listener() {
        // The thread must end before fd_ is closed, since serve still polls it; an idle thread
        // wakes from its 50 ms poll and sees stop_.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            close(c);
        }
    }
    SSL_CTX* ctx_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(TrvAttrTest, RaisingTheMinimumProtocolRefusesTls12Clients) {
    std::string key = dir_.path("key.pem");
    std::string cert = dir_.path("cert.pem");
    int status = -1;
    trvtest::run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                     key + " -out " + cert + " 2>/dev/null",
                 &status);
    ASSERT_EQ(0, status);

    auto handshake_tls12 = [&](const std::vector<std::string>& overrides) {
        VRWTRVAttrList* set = nullptr;
        EXPECT_EQ(0u, load(overrides, &set));
        trv_handle env = nullptr;
        EXPECT_EQ(0, trv_environment_open(&env));
        EXPECT_EQ(0u, VRWTRVAttr_apply(set, env));
        EXPECT_EQ(0, trv_environment_init(env));
        SSL_CTX* ctx = trv_environment_ssl_ctx(env);
        EXPECT_EQ(1, SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM));
        EXPECT_EQ(1, SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM));
        int rc = -1;
        {
            // The inner scope joins the server thread before the environment whose context it uses
            // is closed.
            Listener l(ctx);
            trvtest::run("openssl s_client -connect 127.0.0.1:" + std::to_string(l.port()) +
                             " -tls1_2 </dev/null >/dev/null 2>&1",
                         &rc);
        }
        trv_environment_close(&env);
        VRWTRVAttr_shutdown(&set);
        return rc;
    };
    // Without overrides the same client connects, which shows that the refusal below comes from
    // the overrides and not from the setup.
    EXPECT_EQ(0, handshake_tls12({}));
    EXPECT_NE(0, handshake_tls12({"enum:407:519", "enum:437:0", "enum:438:0"}));
}

}  // namespace
