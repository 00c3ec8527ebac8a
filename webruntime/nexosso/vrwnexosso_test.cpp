// The federated client: the reading of token-service answers (tables of answers a service
// could send), and the whole client against the test security-token service.
#include "webruntime/nexosso/vrwnexosso.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/nexosso/vrwnexosso_wstrust.h"
#include "tests/sts_peer/sts_peer_process.h"

namespace {

// Tests the federated client at two levels. The first tests build SOAP answers from small text
// helpers and pass them straight to the parsing functions, with no client or network. The others
// use a fixture that writes a stanza to a file, makes a client from it and sends requests to a
// token-service peer. Those tests start the peer before they put its address into the stanza, and
// its counters show what reached it. The fixture's credentials name alice, and the peer puts that
// name into its tokens.
std::string envelope(const std::string& body) {
    return "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>" + body +
           "</S:Body></S:Envelope>";
}

// The prefixes t, e and u are declared on the collection element, so the fragments from response()
// and the binary token below are valid XML only inside it.
std::string collection(const std::string& responses) {
    return envelope(std::string("<t:RequestSecurityTokenResponseCollection xmlns:t=\"") +
                    VRW_NEXOSSO_WST_NS + "\" xmlns:e=\"" + VRW_NEXOSSO_WSSE_NS +
                    "\" xmlns:u=\"" + VRW_NEXOSSO_WSU_NS + "\">" + responses +
                    "</t:RequestSecurityTokenResponseCollection>");
}

// With an empty expires the Lifetime element is left out altogether, which is the case of a token
// without expiry, read as 0. An unreadable date is a different case and needs a text such as
// "soon".
std::string response(const std::string& token, const std::string& expires = "") {
    std::string r = "<t:RequestSecurityTokenResponse><t:RequestedSecurityToken>" + token +
                    "</t:RequestedSecurityToken>";
    if (!expires.empty()) {
        r += "<t:Lifetime><u:Expires>" + expires + "</u:Expires></t:Lifetime>";
    }
    return r + "</t:RequestSecurityTokenResponse>";
}

// An offset is subtracted to get UTC: 19:30 at +01:30 and 16:00 at -02:00 are both 18:00Z, hence
// the same 1798480800. A time without a zone is read as UTC, and a day the month does not have,
// such as 31 April, is refused and not rolled over into May.
TEST(VrwNexoSsoAnswer, DateTimes) {
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
    } cases[] = {
        {"2026-12-28T18:00:00Z", true, 1798480800},
        {" 2026-12-28T18:00:00.125Z\n", true, 1798480800},
        {"2026-12-28T19:30:00+01:30", true, 1798480800},
        {"2026-12-28T16:00:00-02:00", true, 1798480800},
        {"2026-12-28T18:00:00", true, 1798480800},
        {"1970-01-01T00:00:00Z", true, 0},
        {"2026-04-31T00:00:00Z", false, 0},
        {"2026-12-28 18:00:00Z", false, 0},
        {"2026-12-28T18:00:00.Z", false, 0},
        {"2026-12-28T18:00:00ZZ", false, 0},
        {"2026-12-28T18:00:00+0100", false, 0},
        {"2026-13-01T00:00:00Z", false, 0},
        {"tomorrow", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // A starting value that no row expects, so that a parser which returns true without
        // writing the result is noticed.
        int64_t seconds = -7;
        EXPECT_EQ(vrwnexosso_parse_datetime(c.text, &seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
}

TEST(VrwNexoSsoAnswer, Answers) {
    // The line breaks and spaces around the value must be trimmed, while '+', '/' and '=' must
    // survive: the expected token is "YWJj+/=".
    const std::string bst = std::string("<e:BinarySecurityToken>\n  YWJj+/=\n</e:BinarySecurityToken>");
    // Usable tokens fill the records without gaps. Of "a;b", "x y" and "ok" only the last is
    // usable, so it lands in the first record and the second stays empty. An expiry of 0 means
    // none, so a real expiry at the epoch is expected as 1; otherwise a long expired token would
    // look like one that never expires.
    struct Case {
        const char* name;
        std::string body;
        int rc;
        std::vector<std::string> tokens;  // of a two-record request
        std::vector<int64_t> expiries;
    } cases[] = {
        {"plain and binary tokens, in order", collection(response("tok-1", "2026-12-28T18:00:00Z") +
                                                         response(bst)),
         VRW_NEXOSSO_OK, {"tok-1", "YWJj+/="}, {1798480800, 0}},
        {"more tokens than asked for", collection(response("a") + response("b") + response("c")),
         VRW_NEXOSSO_OK, {"a", "b"}, {0, 0}},
        {"fewer tokens than asked for", collection(response("a")), VRW_NEXOSSO_OK, {"a", ""},
         {0, 0}},
        {"a token a header could not carry is skipped",
         collection(response("a;b") + response("x y") + response("ok")), VRW_NEXOSSO_OK,
         {"ok", ""}, {0, 0}},
        {"an unreadable expiry is skipped, not taken as never",
         collection(response("a", "soon") + response("b", "2026-12-28T18:00:00Z")),
         VRW_NEXOSSO_OK, {"b", ""}, {1798480800, 0}},
        {"an expiry at the epoch stays an expiry",
         collection(response("a", "1970-01-01T00:00:00Z")), VRW_NEXOSSO_OK, {"a", ""}, {1, 0}},
        {"an XML token is not sent", collection(response("<x:Assertion xmlns:x=\"urn:x\"/>")),
         VRW_NEXOSSO_E_ANSWER, {"", ""}, {0, 0}},
        {"an empty token", collection(response("  ")), VRW_NEXOSSO_E_ANSWER, {"", ""}, {0, 0}},
        {"an empty collection", collection(""), VRW_NEXOSSO_E_ANSWER, {"", ""}, {0, 0}},
        {"another answer element",
         envelope(std::string("<t:RequestSecurityTokenResponse xmlns:t=\"") + VRW_NEXOSSO_WST_NS +
                  "\"/>"),
         VRW_NEXOSSO_E_ANSWER, {"", ""}, {0, 0}},
        {"a fault",
         envelope("<S:Fault><faultcode>S:Server</faultcode><faultstring>no</faultstring></S:Fault>"),
         VRW_NEXOSSO_E_FAULT, {"", ""}, {0, 0}},
        {"not XML", "<html>", VRW_NEXOSSO_E_ANSWER, {"", ""}, {0, 0}},
        {"a document type", "<!DOCTYPE x [<!ENTITY a 'b'>]>" + collection(response("&a;")),
         VRW_NEXOSSO_E_ANSWER, {"", ""}, {0, 0}},
    };
    for (const Case& c : cases) {
        // The records start with junk on purpose. The reader must overwrite them without looking
        // at them, since freeing or reading the pointer value 1 would crash, and a leftover expiry
        // of 5 would fail the comparison.
        vrw_nexosso_token tokens[2] = {{reinterpret_cast<char*>(1), 5}, {nullptr, 5}};
        std::string why;
        EXPECT_EQ(vrwnexosso_read_answer(200, c.body, tokens, 2, &why), c.rc) << c.name;
        for (int i = 0; i < 2; ++i) {
            // A null token is compared as an empty text, so "" in the table stands for a record
            // that was not filled.
            EXPECT_EQ(tokens[i].token != nullptr ? tokens[i].token : "", c.tokens[i]) << c.name;
            EXPECT_EQ(tokens[i].expiry, c.expiries[i]) << c.name;
        }
        vrw_nexosso_free_tokens(tokens, 2);
    }
}

// The user name goes into XML, so '<' and '&' must arrive as entities or they would change the
// structure of the request. A count of 2 must give requests up to "rst-2" and no "rst-3".
TEST(VrwNexoSsoAnswer, RequestNamesTheUserEscaped) {
    VRWNexoIssueRequest r{"urn:t", "http://app/", "a<b&c", 2};
    std::string xml = vrwnexosso_issue_xml(r);
    EXPECT_NE(xml.find("<wsse:Username>a&lt;b&amp;c</wsse:Username>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("Context=\"rst-2\""), std::string::npos) << xml;
    EXPECT_EQ(xml.find("Context=\"rst-3\""), std::string::npos) << xml;
}

class VrwNexoSsoClient : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vrwnexosso_XXXXXX";
        dir_ = mkdtemp(tmpl);
        peer_ = std::make_unique<sts_peer::Process>(dir_);
        ASSERT_EQ(vrw_nexosso_init(&context_), 0);
        ASSERT_EQ(azn_creds_create(&creds_), 0u);
        // The request takes the user from this attribute; credentials without it end in
        // VRW_NEXOSSO_E_USER.
        ASSERT_EQ(azn_creds_set_attr_value_string(creds_, 0, azn_cred_principal_name, "alice"), 0u);
    }
    // The client goes before the context it was made with, and the peer before the directory it
    // was given. A test may already have closed its client, hence the null check.
    void TearDown() override {
        if (client_ != nullptr) {
            vrw_nexosso_client_shutdown(&client_);
        }
        vrw_nexosso_shutdown(&context_);
        azn_creds_delete(&creds_);
        peer_.reset();
        std::filesystem::remove_all(dir_);
    }
    // A client of the stanza lines; its result.
    int makeClient(const std::string& lines) {
        std::string file = (dir_ / "nexo.conf").string();
        std::ofstream(file) << "[nexosso:/app]\n" << lines;
        file_ = file;
        // The stanza name must match the header written to the file above. The record only points
        // to the file name, so file_ has to live through the call; the client keeps its own copies
        // of the values.
        vrw_nexosso_config_access access{ksw_stanza_config_interface, file_.c_str(),
                                         "nexosso:/app"};
        return vrw_nexosso_client_init(context_, "nexosso:/app", &access, &client_);
    }
    std::string base() const {
        return "sts-url = " + peer_->url() + "\ntoken-type = urn:test:opaque\n";
    }

    std::filesystem::path dir_;
    std::string file_;
    std::unique_ptr<sts_peer::Process> peer_;
    vrw_nexosso_context* context_ = nullptr;
    vrw_nexosso_client* client_ = nullptr;
    azn_creds_h_t creds_ = AZN_C_INVALID_HANDLE;
};

// No peer is started here: making a client only reads and checks the settings and opens no
// connection, so addresses where nothing listens will do.
TEST_F(VrwNexoSsoClient, Settings) {
    struct Case {
        const char* name;
        std::string lines;
        int rc;
        const char* type;
        int32_t window;
    } cases[] = {
        {"defaults", "sts-url = http://127.0.0.1:1/sts\ntoken-type = urn:t\n", 0, "urn:t", 60},
        {"a window", "sts-url = http://h/\ntoken-type = urn:t\nrenewal-window = 0\n", 0, "urn:t",
         0},
        {"no address", "token-type = urn:t\n", VRW_NEXOSSO_E_CONFIG, "", 0},
        {"no token type", "sts-url = http://h/\n", VRW_NEXOSSO_E_CONFIG, "", 0},
        {"not an address", "sts-url = ftp://h/\ntoken-type = urn:t\n", VRW_NEXOSSO_E_CONFIG, "",
         0},
        {"a negative window", "sts-url = http://h/\ntoken-type = urn:t\nrenewal-window = -5\n",
         VRW_NEXOSSO_E_CONFIG, "", 0},
        {"a time-out of 0", "sts-url = http://h/\ntoken-type = urn:t\nsts-timeout = 0\n",
         VRW_NEXOSSO_E_CONFIG, "", 0},
        {"https without a key file to verify the service",
         "sts-url = https://h/\ntoken-type = urn:t\n", VRW_NEXOSSO_E_CONFIG, "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeClient(c.lines), c.rc) << c.name;
        // After a failed creation client_ is null, and the accessors answer a null client with ""
        // and 0. That is why the failing rows expect these values and not the default window of
        // 60.
        EXPECT_STREQ(vrw_nexosso_token_type(client_), c.type) << c.name;
        EXPECT_EQ(vrw_nexosso_renewal_window(client_, nullptr, nullptr, nullptr), c.window)
            << c.name;
        // The next makeClient sets client_ to null without releasing what it pointed to, so each
        // client is closed within its own turn.
        if (client_ != nullptr) {
            vrw_nexosso_client_shutdown(&client_);
        }
    }
}

TEST_F(VrwNexoSsoClient, IssuesACollectionForThePrincipal) {
    ASSERT_TRUE(peer_->start({"--lifetime", "120", "--basic", "proxy:pw"}));
    ASSERT_EQ(makeClient(base() + "sts-basic-auth-user = proxy\nsts-basic-auth-passwd = pw\n"), 0);
    vrw_nexosso_token tokens[3];
    // Taken before the request, so that before + 120 is the earliest expiry a lifetime of 120
    // seconds can give. The bounds 119 and 121 leave one second for rounding to whole seconds.
    const int64_t before = time(nullptr);
    ASSERT_EQ(vrw_nexosso_request_security_token(client_, creds_, tokens, 3), 0);
    std::set<std::string> seen;
    for (const auto& t : tokens) {
        ASSERT_NE(t.token, nullptr);
        // The peer names the user in its tokens: "tok.<base64url of alice>."
        EXPECT_EQ(std::string(t.token).rfind("tok.YWxpY2U.", 0), 0u) << t.token;
        seen.insert(t.token);
        EXPECT_GE(t.expiry, before + 119);
        EXPECT_LE(t.expiry, time(nullptr) + 121);
    }
    // A set drops duplicates, so a size of 3 proves that the tokens differ.
    EXPECT_EQ(seen.size(), 3u);
    // Three tokens must cost one request: the count travels inside a single issue call and is not
    // a loop of calls.
    EXPECT_EQ(peer_->stat("requests"), 1);
    vrw_nexosso_free_tokens(tokens, 3);
}

// Separates the kinds of failure. Refused service credentials count as an unusable answer and not
// as a connection failure, because the service did reply. Only a peer that has stopped gives
// VRW_NEXOSSO_E_CONNECT.
TEST_F(VrwNexoSsoClient, Failures) {
    ASSERT_TRUE(peer_->start({"--basic", "proxy:pw"}));
    struct Case {
        const char* name;
        std::string lines;
        const char* control;
        bool principal;
        int rc;
    } cases[] = {
        {"wrong service credentials", base() + "sts-basic-auth-user = proxy\n"
                                               "sts-basic-auth-passwd = nope\n",
         nullptr, true, VRW_NEXOSSO_E_ANSWER},
        {"a fault", base() + "sts-basic-auth-user = proxy\nsts-basic-auth-passwd = pw\n",
         R"({"fault": true})", true, VRW_NEXOSSO_E_FAULT},
        {"garbage", base() + "sts-basic-auth-user = proxy\nsts-basic-auth-passwd = pw\n",
         R"({"fault": false, "garbage": true})", true, VRW_NEXOSSO_E_ANSWER},
        {"credentials without a principal",
         base() + "sts-basic-auth-user = proxy\nsts-basic-auth-passwd = pw\n",
         R"({"garbage": false})", false, VRW_NEXOSSO_E_USER},
    };
    for (const Case& c : cases) {
        // What a control text switches on stays on for the following rows, so the row after the
        // fault turns it off again and the last row does the same with the garbage. The order of
        // the rows therefore matters.
        if (c.control != nullptr) {
            peer_->control(c.control);
        }
        ASSERT_EQ(makeClient(c.lines), 0) << c.name;
        azn_creds_h_t empty = AZN_C_INVALID_HANDLE;
        ASSERT_EQ(azn_creds_create(&empty), 0u);
        vrw_nexosso_token tokens[2];
        // The records are passed uninitialised, since the call clears them before anything can
        // fail. The check of the first record below relies on that.
        EXPECT_EQ(vrw_nexosso_request_security_token(client_, c.principal ? creds_ : empty,
                                                     tokens, 2),
                  c.rc)
            << c.name;
        EXPECT_EQ(tokens[0].token, nullptr) << c.name;
        azn_creds_delete(&empty);
        vrw_nexosso_client_shutdown(&client_);
    }
    // A service that is gone: no answer at all.
    ASSERT_EQ(makeClient(base()), 0);
    // Stopped only after the client was made, so the failure falls into the request itself. One
    // record is enough, as no answer comes back.
    peer_->stop();
    vrw_nexosso_token token;
    EXPECT_EQ(vrw_nexosso_request_security_token(client_, creds_, &token, 1),
              VRW_NEXOSSO_E_CONNECT);
}

TEST_F(VrwNexoSsoClient, ParallelRequestsShareTheClient) {
    ASSERT_TRUE(peer_->start());
    ASSERT_EQ(makeClient(base()), 0);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed. The -1 is replaced when the thread body runs, so a body that never ran would show up
    // as a failure.
    std::vector<int> results(6, -1);
    for (size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives them through the joins below.
        threads.emplace_back([&, i] {
            results[i] = 0;
            for (int n = 0; n < 5; ++n) {
                vrw_nexosso_token t[2];
                int rc = vrw_nexosso_request_security_token(client_, creds_, t, 2);
                // Only a failure is stored, so a later success in the same thread cannot hide it.
                if (rc != 0) {
                    results[i] = rc;
                }
                vrw_nexosso_free_tokens(t, 2);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int r : results) {
        EXPECT_EQ(r, 0);
    }
    // 6 threads with 5 requests of 2 tokens each make 60. A lost or repeated call would change the
    // count even if all results were 0.
    EXPECT_EQ(peer_->stat("tokens"), 60);
}

}  // namespace
