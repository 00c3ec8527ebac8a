// Federated single sign-on of a web-server junction against the test security-token service:
// the [nexosso:<point>] settings as the junction's configuration reads them, which requests
// fetch tokens and which reuse the session's, the token on a 401 with one resend, and the
// session's requests in parallel fetching once.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "webruntime/nexosso/vrwnexosso.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/credscache/vx_junction_session_info.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/request_info.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"
#include "reverseproxy/daemon/junctions/sso/nexo/nexo_sso.h"
#include "reverseproxy/daemon/userinfo/userinfo_test_util.h"
#include "tests/sts_peer/sts_peer_process.h"

namespace {

constexpr char kKerberosType[] =
    "http://docs.oasis-open.org/wss/oasis-wss-kerberos-token-profile-1.1#GSS_Kerberosv5_AP_REQ";

class Server : public JunctionServer {
  public:
    explicit Server(const JunctionServerRecord& r) : JunctionServer(r) {}
    uint32_t getType() const override { return JCT_TYPE_TCP; }
    const char* getHostName() const override { return "app.b.c"; }
    const char* getVirtualHostName(const HTTPRequest*) const override { return "app.b.c"; }
    const char* getCookieHostName() const override { return "app.b.c"; }
    void getScheme(const char** scheme, uint16_t* port) const override {
        *scheme = "http";
        *port = 80;
    }
    uint32_t fillRecord(JunctionServerRecord*) override { return 0; }
    uint32_t doSendRequest(HTTPRequest*, HTTPResponse*) override { return 0; }
};

class WebJunction : public ThirdPartyJunction {
  public:
    explicit WebJunction(const char* point) : ThirdPartyJunction(point) {}
    uint32_t getJunctionType() const override { return JCT_TYPE_TCP; }
    uint32_t getProtocols() const override { return JCT_PROTO_HTTP; }
    JunctionServer* createServer(const JunctionServerRecord& r) override { return new Server(r); }
};

struct Stanza {
    int size = 3;
    bool always = true;
    bool oneTime = false;
    const char* type = "header";
    const char* name = "X-Fed-Token";
    int window = 0;
    const char* tokenType = "urn:test:opaque";
    bool withOneTimeKey = true;
};

class NexoSsoTest : public userinfotest::PolicyFixture {
  protected:
    void SetUp() override {
        PolicyFixture::SetUp();
        saved = vx_cfg;
        savedPath = vx_config_file_path() != nullptr ? vx_config_file_path() : "";
        peer = std::make_unique<sts_peer::Process>(dir);
        ASSERT_TRUE(peer->start());
        std::memset(&ctx, 0, sizeof ctx);
        client_ident_init_http(&ctx.client_ident, 80, "192.0.2.7", 0);
        uint32_t st = 0;
        client_ident_set_creds(&ctx.client_ident, userinfotest::make_creds("alice", {}), "alice",
                               &st);
        ctx.junction_session.assign(new VXJunctionSessionInfo);
        vx_cfg.session_create_unauth_sessions = 1;
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
    }
    void TearDown() override {
        junction.reset();
        ctx.junction_session.reset();
        ctx.cookie_jar.reset();
        client_ident_cleanup(&ctx.client_ident);
        vx_cfg = saved;
        vx_set_config_file_path(savedPath.c_str());
        peer.reset();
        PolicyFixture::TearDown();
    }

    // Writes the configuration file with the junction's stanza and configures the junction.
    uint32_t configure(const Stanza& s) {
        const std::string file = dir + "/vexgardd.conf";
        std::ofstream out(file);
        out << "[nexosso:/shop]\ntoken-collection-size = " << s.size
            << "\nalways-send-tokens = " << (s.always ? "yes" : "no") << "\n";
        if (s.withOneTimeKey) {
            out << "one-time-token = " << (s.oneTime ? "yes" : "no") << "\n";
        }
        out << "token-transmit-type = " << s.type << "\ntoken-transmit-name = " << s.name
            << "\nsts-url = " << peer->url() << "\ntoken-type = " << s.tokenType
            << "\nrenewal-window = " << s.window << "\n";
        out.close();
        vx_set_config_file_path(file.c_str());
        JunctionDefinition d;
        test_definition(&d, "/shop", JCT_TYPE_TCP, 2 | JCT_NEXOJCTSSO);
        junction = std::make_unique<WebJunction>("/shop");
        return junction->configure(d);
    }

    uint32_t build() {
        request.clear();
        request.setMethod("GET");
        request.setHTTPVersion("HTTP/1.1");
        request.getUrl().set("/shop/page");
        serverRequest.clear();
        response.clear();
        RequestInfo* made = nullptr;
        JunctionServer* preferred = nullptr;
        uint32_t st = junction->buildServerRequest(&ctx, &request, &serverRequest, &preferred,
                                                   &made, &response);
        info.reset(made);
        return st;
    }
    uint32_t answer(int code, bool* resend) {
        HTTPResponse r;
        r.setStatusCode(code);
        return junction->processServerResponse(&ctx, nullptr, info.get(), nullptr, &request,
                                               &serverRequest, &r, resend);
    }
    std::string sent() const {
        const char* v = serverRequest.getHeaders().get("X-Fed-Token");
        return v != nullptr ? v : "";
    }

    vx_config_settings saved;
    std::string savedPath;
    std::unique_ptr<sts_peer::Process> peer;
    std::unique_ptr<WebJunction> junction;
    h_s_t ctx;
    HTTPRequest request;
    HTTPRequest serverRequest;
    HTTPResponse response;
    std::unique_ptr<RequestInfo> info;
};

TEST_F(NexoSsoTest, SettingsOfTheStanza) {
    struct Case {
        const char* name;
        Stanza stanza;
        uint32_t status;
        int32_t transmitType;
        const char* prefix;
        uint32_t logged;
    } cases[] = {
        {"a header", {}, 0, NEXOSSOConfig::kHeader, nullptr, 0},
        {"a cookie", {.type = "cookie", .name = "fedtok"}, 0, NEXOSSOConfig::kCookie, nullptr, 0},
        {"a Kerberos-profile token type", {.tokenType = kKerberosType}, 0, NEXOSSOConfig::kHeader,
         "Negotiate ", 0},
        {"a missing key", {.withOneTimeKey = false}, NEXO_S_CONFIG, NEXOSSOConfig::kNotLoaded,
         nullptr, 0},
        {"a collection of 0", {.size = 0}, NEXO_S_CONFIG, NEXOSSOConfig::kNotLoaded, nullptr,
         NEXO_S_BAD_VALUE},
        {"a transmit type in other case", {.type = "Header"}, NEXO_S_CONFIG,
         NEXOSSOConfig::kNotLoaded, nullptr, NEXO_S_BAD_VALUE},
        {"a header name with a colon", {.name = "X-A: b"}, NEXO_S_CONFIG,
         NEXOSSOConfig::kNotLoaded, nullptr, NEXO_S_BAD_VALUE},
        {"the client's own key unusable", {.tokenType = ""}, NEXO_S_CONFIG,
         NEXOSSOConfig::kNotLoaded, nullptr, 0x38cf0134},
    };
    for (const Case& c : cases) {
        jct_logged_reset();
        EXPECT_EQ(configure(c.stanza), c.status) << c.name;
        const NEXOSSOConfig& n = junction->getNexoConfig();
        EXPECT_EQ(n.transmitType, c.transmitType) << c.name;
        EXPECT_STREQ(n.tokenPrefix, c.prefix) << c.name;
        EXPECT_EQ(n.client != nullptr, c.status == 0) << c.name;
        if (c.logged != 0) {
            EXPECT_GE(jct_logged_count(c.logged), 1) << c.name;
        }
    }
    std::string stanza;
    EXPECT_TRUE(NEXOSSOConfig::moveConfigStanza("/shop", &stanza));
    EXPECT_EQ(stanza, "nexosso:/shop");
    EXPECT_FALSE(NEXOSSOConfig::moveConfigStanza("/other", &stanza));
}

TEST_F(NexoSsoTest, WhichRequestsFetch) {
    struct Case {
        const char* name;
        Stanza stanza;
        bool session;
        int lifetime;
        int fetches;   // over three requests
        int distinct;  // tokens sent
    } cases[] = {
        {"kept and reused", {.size = 3, .oneTime = false}, true, 300, 1, 1},
        {"one-time tokens of one collection", {.size = 3, .oneTime = true}, true, 300, 1, 3},
        {"one-time tokens over two collections", {.size = 2, .oneTime = true}, true, 300, 2, 3},
        {"a collection of one one-time token is not kept", {.size = 1, .oneTime = true}, true,
         300, 3, 3},
        {"no session: nothing kept", {.size = 3, .oneTime = false}, false, 300, 3, 3},
        {"an expiry beyond the renewal window", {.size = 2, .window = 60}, true, 100, 1, 1},
    };
    for (const Case& c : cases) {
        ctx.junction_session.reset();
        if (c.session) {
            ctx.junction_session.assign(new VXJunctionSessionInfo);
        }
        peer->control(R"({"reset": true, "lifetime": )" + std::to_string(c.lifetime) + "}");
        ASSERT_EQ(configure(c.stanza), 0u) << c.name;
        std::set<std::string> tokens;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(build(), 0u) << c.name;
            ASSERT_EQ(sent().rfind("tok.", 0), 0u) << c.name << ": " << sent();
            tokens.insert(sent());
        }
        EXPECT_EQ(peer->stat("requests"), c.fetches) << c.name;
        EXPECT_EQ(static_cast<int>(tokens.size()), c.distinct) << c.name;
    }
    // A token whose expiry lies within the renewal window counts as expired: none to send.
    peer->control(R"({"lifetime": 30})");
    ctx.junction_session.reset();
    ctx.junction_session.assign(new VXJunctionSessionInfo);
    ASSERT_EQ(configure({.size = 2, .window = 60}), 0u);
    EXPECT_EQ(build(), NEXO_S_NO_TOKENS);
    EXPECT_EQ(sent(), "");
    // A service that fails gives no tokens either, and the request fails with it.
    peer->control(R"({"lifetime": 300, "fault": true})");
    ctx.junction_session.reset();
    ctx.junction_session.assign(new VXJunctionSessionInfo);
    EXPECT_EQ(build(), NEXO_S_NO_TOKENS);
}

TEST_F(NexoSsoTest, CookieTransmission) {
    ASSERT_EQ(configure({.type = "cookie", .name = "fedtok"}), 0u);
    ASSERT_EQ(build(), 0u);
    const Cookie* c = serverRequest.getCookies().getByName("fedtok");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->value.c_str()).rfind("tok.", 0), 0u);
    EXPECT_EQ(sent(), "");
}

TEST_F(NexoSsoTest, TokenOnlyAfterA401AndOneResend) {
    ASSERT_EQ(configure({.always = false}), 0u);
    ASSERT_EQ(build(), 0u);
    EXPECT_EQ(sent(), "") << "the first request goes without a token";
    EXPECT_EQ(peer->stat("requests"), 0);
    bool resend = false;
    EXPECT_EQ(answer(401, &resend), 0u);
    EXPECT_TRUE(resend);
    EXPECT_EQ(sent().rfind("tok.", 0), 0u);
    // The back end refuses the resend too: its 401 is the answer, and no second fetch.
    const std::string first = sent();
    resend = true;
    EXPECT_EQ(answer(401, &resend), 0u);
    EXPECT_EQ(sent(), first);
    EXPECT_EQ(peer->stat("requests"), 1);

    // A client without credentials: no token, and no authorization of the client's.
    client_ident_cleanup(&ctx.client_ident);
    client_ident_init_http(&ctx.client_ident, 80, "192.0.2.7", 0);
    ASSERT_EQ(build(), 0u);
    serverRequest.getHeaders().put("authorization", "Basic Zm9vOmJhcg==");
    resend = false;
    EXPECT_EQ(answer(401, &resend), 0u);
    EXPECT_EQ(serverRequest.getHeaders().get("authorization"), nullptr);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(peer->stat("requests"), 1);
}

// A fetch of new tokens (a new login at the back end) empties the session's stored cookies of
// the junction and drops them from the request; a token of the session keeps them.
TEST_F(NexoSsoTest, NewTokensClearTheJunctionsStoredCookies) {
    VXCookieJarPatterns patterns;
    patterns.load("jsessionid", nullptr);
    const VXCookieJarJunction shop{"/shop", false, &patterns};
    struct Case {
        const char* name;
        bool oneTime;
        int clearOnReauth;
        std::vector<bool> cleared;  // per request
    } cases[] = {
        {"tokens kept in the session", false, 1, {true, false}},
        {"clear-cookie-jar-on-reauth off", false, 0, {false, false}},
        {"one-time tokens never clear", true, 1, {false, false}},
    };
    for (const Case& c : cases) {
        vx_cfg.server_clear_cookie_jar_on_reauth = c.clearOnReauth;
        ctx.junction_session.reset();
        ctx.junction_session.assign(new VXJunctionSessionInfo);
        ctx.cookie_jar.reset();
        auto* jar = new VXCookieJar(nullptr, nullptr);
        ctx.cookie_jar.assign(jar);
        ASSERT_EQ(configure({.size = 3, .oneTime = c.oneTime}), 0u) << c.name;
        for (size_t i = 0; i < c.cleared.size(); ++i) {
            HTTPResponse backEnd;
            Cookie* set = Cookie::make();
            set->name = "JSESSIONID";
            set->value = "s1";
            backEnd.getCookies().put(set, CookieSet::replaceByName, nullptr);
            jar->processResponse(&backEnd, &shop);
            ASSERT_NE(jar->storedSet("/shop"), nullptr) << c.name;
            HTTPRequest r;
            Cookie* sent = Cookie::make();
            sent->name = "JSESSIONID";
            sent->value = "s1";
            r.getCookies().put(sent, CookieSet::replaceByName, nullptr);
            ASSERT_EQ(junction->getNexoConfig().addFederatedToken("/shop", patterns, &ctx,
                                                                  &ctx.client_ident, &r),
                      0u)
                << c.name;
            EXPECT_EQ(r.getCookies().getByName("JSESSIONID") == nullptr, c.cleared[i])
                << c.name << " request " << i;
            EXPECT_EQ(jar->storedSet("/shop")->numEntries() == 0, c.cleared[i])
                << c.name << " request " << i;
        }
    }
    ctx.cookie_jar.reset();
}

TEST_F(NexoSsoTest, RequestsOfASessionInParallelFetchOnce) {
    ASSERT_EQ(configure({.size = 2, .oneTime = false}), 0u);
    std::vector<std::thread> threads;
    std::vector<std::string> tokens(8);
    std::vector<uint32_t> results(8, 1);
    for (size_t i = 0; i < tokens.size(); ++i) {
        threads.emplace_back([&, i] {
            HTTPRequest r;
            results[i] =
                junction->addFederatedToken(&ctx, &ctx.client_ident, &r);
            const char* v = r.getHeaders().get("X-Fed-Token");
            tokens[i] = v != nullptr ? v : "";
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(results[i], 0u);
        EXPECT_EQ(tokens[i], tokens[0]);
    }
    EXPECT_FALSE(tokens[0].empty());
    EXPECT_EQ(peer->stat("requests"), 1);
}

}  // namespace
