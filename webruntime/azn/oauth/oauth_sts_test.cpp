// The token-service stub against the test token service (tests/sts_peer/sts_peer.py) on
// loopback: the RST it receives is the golden one and passes xmllint; its answers decide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "tests/sts_peer/sts_peer_process.h"
#include "webruntime/azn/oauth/oauth_stub.h"

namespace {

namespace fs = std::filesystem;

// Builds the request data from the kind of attribute list the runtime passes in. The function
// returns a value, so it can use only EXPECT here, as a gtest ASSERT needs a void function. The
// list is deleted before the data is used.
std::unique_ptr<VRWOAuthData> bearer_request(const char* token, const char* host) {
    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&list);
    azn_attrlist_add_entry(list, "HTTP_REQUEST_METHOD", "GET");
    azn_attrlist_add_entry(list, "HTTP_REQUEST_SCHEME", "https");
    azn_attrlist_add_entry(list, "HTTP_REQUEST_URI", "/photos");
    azn_attrlist_add_entry(list, "HTTP_HOST_HDR", host);
    azn_attrlist_add_entry(list, "HTTP_AZN_HDR", (std::string("Bearer ") + token).c_str());
    auto d = std::make_unique<VRWOAuthData>("fedid", "mode", "https://sp.example.com/default",
                                            "oauth20bearer");
    EXPECT_EQ(0u, d->loadData(list));
    azn_attrlist_delete(&list);
    return d;
}

// Copies the file byte for byte, where >> would skip white space; the golden RST is searched for
// exactly as it stands.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test has its own peer and directory. The tests go below the module and the runtime: they
// build an RST, send it with the stub and read the answer.
class StsPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/oauth_sts_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        sts_ = std::make_unique<sts_peer::Process>(dir_);
        ASSERT_TRUE(sts_->start());
        // The space in "alice b" is deliberate input for the attribute test, which expects it back
        // encoded.
        sts_->control(R"({"accept": {"mF_9.B5f-4.1JqM": {"attributes": {"uid": ["alice b"]}},
                                     "empty": {"authorized": ""}}})");
    }
    void TearDown() override {
        sts_.reset();
        fs::remove_all(dir_);
    }
    // The answer to the request's RST, read.
    bool ask(const VRWOAuthData& d, VRWOAuthRSTR* out) {
        // False means only that no answer came. A refused token is still an answer, so ask()
        // returns true for it and the caller finds the refusal in out.
        VRWOAuthRST rst;
        EXPECT_EQ(0u, rst.build(d));
        SecurityTokenService stub(sts_->url().c_str(), 1);
        std::unique_ptr<VRWOAuthAnswer> a = stub.RequestSecurityToken(rst.getContent());
        if (a == nullptr) {
            return false;
        }
        // The answer's tree is freed when ask() returns, and the callers read out after that, so
        // it has to be parsed here.
        EXPECT_EQ(0u, out->parseNode(*a->collection));
        return true;
    }
    fs::path dir_;
    std::unique_ptr<sts_peer::Process> sts_;
};

TEST_F(StsPeer, AcceptedBearerTokenIsAuthorizedWithItsAttributes) {
    VRWOAuthRSTR r;
    ASSERT_TRUE(ask(*bearer_request("mF_9.B5f-4.1JqM", "app.example.com"), &r));
    EXPECT_FALSE(r.failed());
    EXPECT_TRUE(r.authorized());
    ASSERT_NE(nullptr, r.attributes().find("uid"));
    // Values come out percent-encoded: the peer's "alice b" is read as "alice%20b".
    EXPECT_EQ("alice%20b", r.attributes().find("uid")->front());
    // The expiry is an absolute time in seconds; the bound of 200 from now leaves room for the
    // time the exchange took.
    EXPECT_GT(r.expiry(), static_cast<int64_t>(time(nullptr)) + 200);

    // What the service received: the golden RST inside the operation element, well-formed.
    const std::string got = sts_->call("/last-rst");
    const std::string golden = read_file(fs::path(OAUTH_TESTDATA) / "rst_bearer.xml");
    EXPECT_NE(std::string::npos, got.find(golden)) << got;
    // The unnamed stream is closed at the end of the statement, so xmllint reads a complete file.
    // The test needs xmllint on the path, since a command that is not found gives a nonzero result
    // too.
    std::ofstream(dir_ / "rst.xml") << got;
    EXPECT_EQ(0, system(("xmllint --noout " + (dir_ / "rst.xml").string()).c_str()));
}

TEST_F(StsPeer, UnknownTokenFailsAndAnEmptyDecisionDoesNotAuthorize) {
    VRWOAuthRSTR unknown;
    ASSERT_TRUE(ask(*bearer_request("nobody", "app.example.com"), &unknown));
    EXPECT_TRUE(unknown.failed());
    EXPECT_FALSE(unknown.authorized());

    VRWOAuthRSTR empty;
    ASSERT_TRUE(ask(*bearer_request("empty", "app.example.com"), &empty));
    // Not failed and yet not authorized: failed() alone does not tell a permit, and authorized()
    // has to be asked.
    EXPECT_FALSE(empty.failed());
    EXPECT_FALSE(empty.authorized());
}

TEST_F(StsPeer, FaultIsThrownAndAGarbageAnswerIsNone) {
    auto d = bearer_request("mF_9.B5f-4.1JqM", "app.example.com");
    VRWOAuthRST rst;
    ASSERT_EQ(0u, rst.build(*d));
    // One stub serves both calls, so it must still be usable after it has thrown.
    SecurityTokenService stub(sts_->url().c_str(), 1);
    sts_->control(R"({"fault": true})");
    EXPECT_THROW(stub.RequestSecurityToken(rst.getContent()), VRWSOAPFaultException);
    // The fault is switched off in the same message, or the next call would throw again before the
    // garbage could be tested.
    sts_->control(R"({"fault": false, "garbage": true})");
    EXPECT_EQ(nullptr, stub.RequestSecurityToken(rst.getContent()));
}

// Over HTTPS the stub verifies the token service's certificate against its key database.
TEST(StsPeerTls, HttpsWithAVerifiedPeerAndARogueOneRefused) {
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    const std::string stash = pki.path("keydb.sth");
    ASSERT_EQ(
        0, trv_stash_write_file(stash.c_str(), ssltest::Pki::kPassword, pki.stash_key().c_str()));
    const std::string settings =
        "ssl-keyfile=" + pki.path("keydb.p12") + ";ssl-keyfile-stash=" + stash + ";";
    auto d = bearer_request("mF_9.B5f-4.1JqM", "app.example.com");
    VRWOAuthRST rst;
    ASSERT_EQ(0u, rst.build(*d));
    struct Row {
        const char* cert;
        bool answered;
    } rows[] = {{"server", true}, {"rogue", false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cert);
        // Declared inside the loop so that each pass starts with the X's again; mkdtemp overwrites
        // them.
        char tmpl[] = "/tmp/oauth_sts_tls_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        {
            // The inner block ends the peer before its directory is removed below.
            sts_peer::Process sts(tmpl);
            ASSERT_TRUE(sts.start({"--tls-cert", pki.path(std::string(r.cert) + ".pem"),
                                   "--tls-key", pki.path(std::string(r.cert) + ".key")}));
            const std::string url = "https://127.0.0.1:" + std::to_string(sts.port()) + "/sts";
            SecurityTokenService stub(url.c_str(), 1);
            // The closing null is cast because a bare 0 would be passed through the variable
            // arguments as an int, not as a pointer.
            stub.SetSecure(settings.c_str(), static_cast<const char*>(nullptr));
            // The accept list is set over HTTPS too; the stub's answer is what counts.
            std::unique_ptr<VRWOAuthAnswer> a = stub.RequestSecurityToken(rst.getContent());
            EXPECT_EQ(r.answered, a != nullptr) << stub.lastError();
            if (a != nullptr) {
                VRWOAuthRSTR rstr;
                EXPECT_EQ(0u, rstr.parseNode(*a->collection));
                EXPECT_TRUE(rstr.failed());  // no token was accepted on this peer
            }
        }
        fs::remove_all(tmpl);
    }
}

}  // namespace
