// The back-end request and response of a web-server junction, over a junction kind whose
// servers only answer to their host names: what a client can forge never reaches the back end,
// identity headers and their segments, OPTIONS max-forwards, the Basic and delegation
// credentials, the stateful server, and the back end's cookies in the browser's form.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/request_info.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"
#include "reverseproxy/daemon/userinfo/userinfo_test_util.h"
#include "platform/zorbtoken/zorbtoken.h"
#include "webruntime/webcore/base64.h"

// Junctions are described with designated initializers that name only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// backend_response.cpp keeps its status values in an unnamed namespace, so they are repeated here.
// kWrongTarget and kFilterChallenge must stay equal to the constants of the same names there, or
// UnauthorizedAnswers fails.
constexpr uint32_t kResponseGenerated = 0x3898319e;
constexpr uint32_t kNotLoggedIn = 0x38cf025d;
constexpr uint32_t kWrongTarget = 0x38cf025e;
constexpr uint32_t kFilterChallenge = 0x38cf025f;

// A server that never opens a connection: doSendRequest returns 0 at once, and the tests fill the
// response themselves. The host is copied into a std::string, so getHostName stays valid after the
// record it came from is gone; a record without a host gives an empty name rather than a null
// pointer.
class HostOnlyServer : public JunctionServer {
  public:
    explicit HostOnlyServer(const JunctionServerRecord& r)
        : JunctionServer(r), m_type(r.type), m_host(r.host != nullptr ? r.host : "") {}
    uint32_t getType() const override { return m_type; }
    const char* getHostName() const override { return m_host.c_str(); }
    const char* getVirtualHostName(const HTTPRequest*) const override { return m_host.c_str(); }
    // The same name as getHostName, so rewriteBackendCookie compares a cookie's domain with the
    // same text whether or not SUPPORT_VHOST_DOMAIN_COOKIES is on.
    const char* getCookieHostName() const override { return m_host.c_str(); }
    void getScheme(const char** scheme, uint16_t* port) const override {
        *scheme = "http";
        *port = 80;
    }
    uint32_t fillRecord(JunctionServerRecord*) override { return 0; }
    uint32_t doSendRequest(HTTPRequest*, HTTPResponse*) override { return 0; }

  private:
    uint32_t m_type;
    std::string m_host;
};

// Supplies what ThirdPartyJunction leaves to the concrete kind: its type, its protocol and its
// server class. The type comes in through the constructor, so one class serves for the TCP, SSL
// and proxy variants; make_junction passes the same type to the definition, and the two have to
// agree.
class KindJunction : public ThirdPartyJunction {
  public:
    KindJunction(const char* point, uint32_t type) : ThirdPartyJunction(point), m_type(type) {}
    uint32_t getJunctionType() const override { return m_type; }
    // The two SSL types report HTTPS and the others HTTP. This doesn't depend on
    // HostOnlyServer::getScheme, which answers "http" and 80 for every type.
    uint32_t getProtocols() const override {
        return m_type == JCT_TYPE_SSL || m_type == JCT_TYPE_SSLPROXY ? JCT_PROTO_HTTPS
                                                                      : JCT_PROTO_HTTP;
    }
    JunctionServer* createServer(const JunctionServerRecord& r) override {
        return new HostOnlyServer(r);
    }

  private:
    uint32_t m_type;
};

// What a test may vary about a junction. Designated initializers have to follow declaration order,
// so moving a field stops the tests that name several of them from compiling. The hosts list must
// not be empty, because make_junction reads its first entry unconditionally.
struct JunctionSpec {
    const char* point = "/shop";
    uint32_t type = JCT_TYPE_TCP;
    // A test that names flags replaces this value instead of adding to it, which is why most of
    // them spell out 2 | ... themselves. Without one of the mode bits, a 401 would still be
    // treated like "filter", since decideUnauthorized sends every mode but 1, 4 and 8 the same
    // way.
    uint32_t flags = 2;  // Basic authorization "filter"
    std::vector<const char*> hosts = {"app.b.c"};
    std::string mutualAuthData;
    std::string zorbKeyFile;
};

// Builds a configured junction from a spec. The first server is the one test_definition already
// put in the definition, with its host exchanged; each further host adds a record. A failed
// configure is reported with EXPECT because the ASSERT macros can't be used in a function that
// returns a value, so the test goes on with the junction as it is.
std::unique_ptr<KindJunction> make_junction(const JunctionSpec& spec) {
    JunctionDefinition d;
    test_definition(&d, spec.point, spec.type, spec.flags);
    // The record holds a heap string, so the old host is freed before it is replaced, and the new
    // one is made with xstrdup so that it can be released in the same way.
    free(d.remote.servers[0].host);
    d.remote.servers[0].host = xstrdup(spec.hosts[0]);
    uint32_t st = 0;
    // Each server gets its own UUID because the stateful cookie's name is the prefix followed by
    // that UUID. With equal UUIDs the servers of one junction could not be told apart by their
    // cookies.
    ks_uuid_create(&d.remote.servers[0].uuid, &st);
    for (size_t i = 1; i < spec.hosts.size(); ++i) {
        JunctionServerRecord* s = d.addServer();
        s->type = spec.type;
        s->host = xstrdup(spec.hosts[i]);
        s->port = 8080;
        s->operationalMode = 2;
        ks_uuid_create(&s->uuid, &st);
    }
    // An empty string in the spec leaves the field as test_definition set it, so a junction
    // without mutual authentication data or a key file needs no extra flag in the spec.
    if (!spec.mutualAuthData.empty()) {
        d.remote.mutualAuthData = xstrdup(spec.mutualAuthData.c_str());
    }
    if (!spec.zorbKeyFile.empty()) {
        d.remote.zorbKeyFile = xstrdup(spec.zorbKeyFile.c_str());
        // The token tests create their key file with this same password; change it in both places
        // or the junction can't open the file.
        d.remote.zorbKeyFilePassword = xstrdup("key-pw");
    }
    auto j = std::make_unique<KindJunction>(spec.point, spec.type);
    EXPECT_EQ(j->configure(d), 0u);
    return j;
}

std::string header(const HTTPHeaderSet& h, const char* name) {
    const char* v = h.get(name);
    return v != nullptr ? v : "<none>";
}

// An empty path or domain means the cookie has none, which is what the isEmpty checks in the
// response code look for. No test frees the result: it goes straight into a CookieSet through put.
Cookie* new_cookie(const char* name, const char* value, const char* path = "",
                   const char* domain = "") {
    Cookie* c = Cookie::make();
    c->name = name;
    c->value = value;
    c->path = path;
    c->domain = domain;
    return c;
}

// The settings these tests change, back to their values after each test.
class BackendTest : public userinfotest::PolicyFixture {
  protected:
    // The settings are saved after the base fixture has done its own set-up and before the first
    // change, so TearDown brings back what the base fixture left. Of vx_derived only three fields
    // are saved; a test that changes another one must undo it itself, as OptionsMaxForwards does
    // with disabled_methods_remote.
    void SetUp() override {
        PolicyFixture::SetUp();
        saved = vx_cfg;
        // Filled by position, so the order must match struct Derived: tcp, ssl, names. The first
        // two have the same type, and swapping them would compile without complaint and restore
        // each name into the other's field.
        savedDerived = {vx_derived.tcp_session_cookie_name2, vx_derived.ssl_session_cookie_name2,
                        vx_derived.header_names};
        vx_cfg.junction_insert_client_real_ip_for_option_r = 1;
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_basicauth_dummy_passwd = const_cast<char*>("???");  // supply junctions
        // The context is cleared before the client ident is set up inside it; the other way round
        // the memset would wipe the ident again.
        std::memset(&ctx, 0, sizeof ctx);
        client_ident_init_http(&ctx.client_ident, 80, "192.0.2.7", 0);
        vx_cfg.session_ssl_session_cookie_name = const_cast<char*>("KS-SSL-ID");
        vx_cfg.session_tcp_session_cookie_name = const_cast<char*>("KS-TCP-ID");
        vx_cfg.session_temp_session_cookie_name = const_cast<char*>("KS-TEMP-ID");
        vx_derived.ssl_session_cookie_name2 = const_cast<char*>("KS-SSL-ID_2");
        vx_derived.tcp_session_cookie_name2 = const_cast<char*>("KS-TCP-ID_2");
        // The starting point for the cookie tests: domains are checked, wide domains are refused,
        // and domain cookies keep their names. With the last setting at 0, rewriteBackendCookie
        // returns early for a cookie that came with a domain, after fixing only its path.
        vx_cfg.junction_validate_backend_domain_cookies = 1;
        vx_cfg.junction_allow_backend_domain_cookies = 0;
        vx_cfg.junction_support_virtual_host_domain_cookies = 0;
        vx_cfg.junction_max_vexgard_header_size = 0;
        vx_cfg.junction_mangle_domain_cookies = 0;
        vx_cfg.junction_adjust_referer = 0;
    }
    // Undoes SetUp in reverse, with the base fixture last. The header_names pointer matters most:
    // a test may have aimed it at an array on its own stack, which no longer exists when this
    // runs.
    void TearDown() override {
        client_ident_cleanup(&ctx.client_ident);
        vx_cfg = saved;
        vx_derived.tcp_session_cookie_name2 = savedDerived.tcp;
        vx_derived.ssl_session_cookie_name2 = savedDerived.ssl;
        vx_derived.header_names = savedDerived.names;
        PolicyFixture::TearDown();
    }
    // Logs the user in with no credential attributes. The login stays in the context for every
    // later build of the same test, so a test of the unauthenticated case has to do it before
    // calling this.
    void login(const char* user) {
        uint32_t st = 0;
        client_ident_set_creds(&ctx.client_ident, userinfotest::make_creds(user, {}), user, &st);
    }
    // A client request for the path with the headers.
    void client(const char* path, std::initializer_list<std::pair<const char*, const char*>> h,
                const char* method = "GET") {
        request.clear();
        request.setMethod(method);
        request.setHTTPVersion("HTTP/1.1");
        request.getUrl().set(path);
        for (const auto& [name, value] : h) {
            request.getHeaders().put(name, value);
        }
    }
    // Runs buildServerRequest on the current client request and takes ownership of the record it
    // makes. The results of the previous build are cleared but the client request is not, so one
    // call of client() can serve several builds. The record may be missing after a failure:
    // SupplyModeCredentials expects none when nobody is logged in.
    uint32_t build(ThirdPartyJunction* j) {
        serverRequest.clear();
        response.clear();
        info.reset();
        RequestInfo* made = nullptr;
        // Cleared so that a server chosen in an earlier build can't pass for the choice of this
        // one.
        preferred = nullptr;
        uint32_t st = j->buildServerRequest(&ctx, &request, &serverRequest, &preferred, &made,
                                            &response);
        info.reset(made);
        return st;
    }

    // Holds only pointers, not copies of the texts or the list. That is enough because the tests
    // replace the pointers and never write through them.
    struct Derived {
        char* tcp;
        char* ssl;
        vx_derived_settings::header_name* names;
    };
    vx_config_settings saved;
    Derived savedDerived{};
    h_s_t ctx;
    HTTPRequest request;
    HTTPRequest serverRequest;
    HTTPResponse response;
    JunctionServer* preferred = nullptr;
    // Lives from one build to the next. The response tests hand the same record to
    // processServerResponse several times, so what one answer changes in it is seen by the
    // following one.
    std::unique_ptr<RequestInfo> info;
};

// ---- the request ----

TEST_F(BackendTest, ClientCopiesOfInsertedHeadersNeverReachTheBackEnd) {
    // [header-names]: the client's IP (which a context-free ping lacks, but here the client
    // address is known) and a header copied from the request; "x-server" has no value.
    vx_derived_settings::header_name names[] = {
        {1, const_cast<char*>("x-client-ip"), nullptr},
        {0, const_cast<char*>("x-server"), nullptr},
        {0, nullptr, nullptr},
    };
    vx_derived.header_names = names;
    // Leaves the x-server entry with nothing to insert. The client's copy must go all the same, or
    // a missing setting would let a forged value through.
    vx_cfg.aznapi_configuration_azn_server_name = nullptr;
    login("alice");
    auto j = make_junction({.flags = 2 | JCT_CLIENTID | JCT_CLIENTID_USER});
    // The forged names vary in case, in "-" against "_", and in their number and segment endings.
    // The kept ones miss a removed name by one trailing letter: kq-user-1 has to go while
    // kq-user-1x stays, so a bare prefix match would fail here.
    client("/shop/a", {{"kq-user", "forged"},
                       {"kq_user", "forged"},
                       {"KQ-USER-1", "forged"},
                       {"kq_user_2", "forged"},
                       {"kq-user-segments", "2"},
                       {"kq-user-l", "forged"},
                       {"kq_user_l_segments", "1"},
                       {"kq-groups", "forged"},
                       {"kq-creds", "forged"},
                       {"Kq-Ssl-Jct", "Delegate; Version=1"},
                       {"kq_remote_address", "10.0.0.1"},
                       {"kq-remote-address-ipv6-1", "::1"},
                       {"authorization", "Basic Zm9yZ2Vk"},
                       {"X_Client_IP", "10.0.0.1"},
                       {"x-server", "forged"},
                       {"kq-userx", "kept"},
                       {"kq-user-1x", "kept"},
                       {"x-other", "kept"}});
    ASSERT_EQ(build(j.get()), 0u);
    const HTTPHeaderSet& h = serverRequest.getHeaders();
    // Looking a name up keeps "-" and "_" apart: x-client-ip finds the inserted address while
    // X_Client_IP finds nothing. That is why some headers are asked for in both spellings; a
    // forged one that survived under the other spelling would otherwise go unnoticed.
    struct Case {
        const char* name;
        const char* expected;
    } cases[] = {
        {"kq-user", "alice"},          {"kq-user-1", "<none>"},
        {"kq-user-2", "<none>"},       {"kq_user_2", "<none>"},
        {"kq-user-segments", "<none>"}, {"kq-user-l", "<none>"},
        {"kq_user_l_segments", "<none>"}, {"kq-groups", "<none>"},
        {"kq-creds", "<none>"},        {"kq-ssl-jct", "<none>"},
        {"kq-remote-address", "<none>"}, {"kq-remote-address-ipv6-1", "<none>"},
        {"authorization", "<none>"},   {"x-client-ip", "192.0.2.7"},
        {"X_Client_IP", "<none>"},     {"x-server", "<none>"},
        {"kq-userx", "kept"},          {"kq-user-1x", "kept"},
        {"x-other", "kept"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(header(h, c.name), c.expected) << c.name;
    }

    // With an empty [header-names] (its list holds only the end entry) the identity headers
    // go the same way (the well-known ones by their slots); the former [header-names] headers
    // pass as any other.
    vx_derived_settings::header_name none[] = {{0, nullptr, nullptr}};
    vx_derived.header_names = none;
    // The client request has not been cleared since the first build, so the same forged headers
    // are sent again and only the list differs.
    ASSERT_EQ(build(j.get()), 0u);
    for (const Case& c : cases) {
        const bool wasNamed = std::strcmp(c.name, "x-client-ip") == 0 ||
                              std::strcmp(c.name, "X_Client_IP") == 0 ||
                              std::strcmp(c.name, "x-server") == 0;
        if (!wasNamed) {
            EXPECT_EQ(header(serverRequest.getHeaders(), c.name), c.expected)
                << c.name << " without [header-names]";
        }
    }
    // The same two names that were removed above arrive with the client's values, which shows that
    // it was the list, and not some fixed rule, that took them out.
    EXPECT_EQ(header(serverRequest.getHeaders(), "X_Client_IP"), "10.0.0.1");
    EXPECT_EQ(header(serverRequest.getHeaders(), "x-server"), "forged");
    vx_derived.header_names = names;

    // Basic authorization "ignore": the client's own authorization passes.
    auto ignore = make_junction({.flags = 1});
    ASSERT_EQ(build(ignore.get()), 0u);
    EXPECT_EQ(header(serverRequest.getHeaders(), "authorization"), "Basic Zm9yZ2Vk");
    // This junction has no JCT_CLIENTID flag and inserts no identity of its own, yet the client's
    // kq-user is still removed.
    EXPECT_EQ(header(serverRequest.getHeaders(), "kq-user"), "<none>");
}

// Without a login both identity headers carry the word "Unauthenticated" instead of being left
// out. After the login alice has no groups, and kq-groups is then sent with an empty value. The
// address is the one SetUp gave the client ident.
TEST_F(BackendTest, IdentityHeadersOfUsersAndUnauthenticatedClients) {
    auto j = make_junction(
        {.flags = 2 | JCT_CLIENTID | JCT_CLIENTID_USER | JCT_CLIENTID_GROUPS | JCT_REMOTEADDRESS});
    client("/shop/", {});
    ASSERT_EQ(build(j.get()), 0u);
    EXPECT_EQ(header(serverRequest.getHeaders(), "kq-user"), "Unauthenticated");
    EXPECT_EQ(header(serverRequest.getHeaders(), "kq-groups"), "Unauthenticated");

    login("alice");
    ASSERT_EQ(build(j.get()), 0u);
    EXPECT_EQ(header(serverRequest.getHeaders(), "kq-user"), "alice");
    EXPECT_EQ(header(serverRequest.getHeaders(), "kq-groups"), "");
    EXPECT_EQ(header(serverRequest.getHeaders(), "kq-remote-address"), "192.0.2.7");
}

// A value is split as soon as its length reaches the limit, not only when it exceeds it. With a
// limit of 10, nine characters go whole in kq-user; ten go in kq-user-1 with a segment count of 1
// and no plain kq-user; 25 become pieces of 10, 10 and 5 with a count of 3.
TEST_F(BackendTest, LongIdentityValuesGoInSegments) {
    vx_cfg.junction_max_vexgard_header_size = 10;
    struct Case {
        size_t length;
        std::vector<std::string> expected;  // kq-user, kq-user-1..3, kq-user-segments
    } cases[] = {
        {25, {"<none>", "uuuuuuuuuu", "uuuuuuuuuu", "uuuuu", "3"}},
        {10, {"<none>", "uuuuuuuuuu", "<none>", "<none>", "1"}},
        {9, {"uuuuuuuuu", "<none>", "<none>", "<none>", "<none>"}},
    };
    const char* names[] = {"kq-user", "kq-user-1", "kq-user-2", "kq-user-3", "kq-user-segments"};
    for (const Case& c : cases) {
        HTTPHeaderSet h;
        const std::string value(c.length, 'u');
        int n = ThirdPartyJunction::putIdentityHeader("kq-user", value.c_str(), &h);
        // The expected number is the length divided by 10, rounded up: (25 + 9) / 10 is 3 and (10
        // + 9) / 10 is 1. The unsplit value of nine characters also returns 1, so the result alone
        // does not tell the two forms apart and the headers are compared below.
        EXPECT_EQ(n, c.length >= 10 ? static_cast<int>((c.length + 9) / 10) : 1) << c.length;
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(header(h, names[i]), c.expected[i]) << c.length << " " << names[i];
        }
    }

    // Through the junction: a client's extra segment beyond the real ones is gone too.
    const std::string user(25, 'a');
    login(user.c_str());
    auto j = make_junction({.flags = 2 | JCT_CLIENTID | JCT_CLIENTID_USER});
    // The real value fills three segments. If either forged header got through, a back end joining
    // the segments could append the client's text to the user name, so both the fourth segment and
    // the count of 4 must be gone.
    client("/shop/", {{"kq-user-4", "forged"}, {"kq_user_segments", "4"}});
    ASSERT_EQ(build(j.get()), 0u);
    const HTTPHeaderSet& h = serverRequest.getHeaders();
    EXPECT_EQ(header(h, "kq-user-1"), std::string(10, 'a'));
    EXPECT_EQ(header(h, "kq-user-3"), std::string(5, 'a'));
    EXPECT_EQ(header(h, "kq-user-segments"), "3");
    EXPECT_EQ(header(h, "kq-user-4"), "<none>");
    EXPECT_EQ(header(h, "kq-user"), "<none>");
}

// The leading number of the header decides, and only for OPTIONS, in any case. "3" is passed on as
// "2", and "12abc" counts as 12 and becomes "11". Zero, a negative number or text without a number
// is answered by the proxy and the header is left as it was. A GET with "0" goes through
// untouched.
TEST_F(BackendTest, OptionsMaxForwards) {
    struct Case {
        const char* method;
        const char* value;
        uint32_t status;
        const char* forwarded;  // max-forwards of the server request
    } cases[] = {
        {"OPTIONS", "0", kResponseGenerated, "0"},
        {"options", "0", kResponseGenerated, "0"},
        {"OPTIONS", "3", 0, "2"},
        {"OPTIONS", "-1", kResponseGenerated, "-1"},
        {"OPTIONS", "junk", kResponseGenerated, "junk"},
        {"OPTIONS", "12abc", 0, "11"},
        {"GET", "0", 0, "0"},
    };
    for (const Case& c : cases) {
        HTTPRequest r;
        HTTPResponse answer;
        r.setMethod(c.method);
        r.getHeaders().put("max-forwards", c.value);
        EXPECT_EQ(ThirdPartyJunction::checkMaxForwards(&r, &answer), c.status) << c.value;
        EXPECT_EQ(header(r.getHeaders(), "max-forwards"), c.forwarded) << c.value;
        if (c.status == kResponseGenerated) {
            EXPECT_EQ(answer.getStatusCode(), 200u);
            EXPECT_STREQ(answer.getStatusMsg().c_str(), "OK");
            EXPECT_EQ(header(answer.getHeaders(), "allow"),
                      "HEAD, GET, PUT, DELETE, TRACE, OPTIONS");
        }
    }
    // A method the remote junctions refuse is not offered.
    vx_derived.disabled_methods_remote = {"trace", "PUT"};
    {
        HTTPRequest r;
        HTTPResponse answer;
        r.setMethod("OPTIONS");
        r.getHeaders().put("max-forwards", "0");
        EXPECT_EQ(ThirdPartyJunction::checkMaxForwards(&r, &answer), kResponseGenerated);
        // The lower-case "trace" in the setting removes TRACE too, so the setting is compared
        // without regard to case, and the remaining methods keep their order.
        EXPECT_EQ(header(answer.getHeaders(), "allow"), "HEAD, GET, DELETE, OPTIONS");
    }
    // TearDown does not restore this list, so it is emptied here; otherwise the later tests would
    // run with TRACE and PUT disabled.
    vx_derived.disabled_methods_remote.clear();
    // Answered here: the caller keeps the record and contacts no server.
    auto j = make_junction({});
    client("/shop/", {{"max-forwards", "0"}}, "OPTIONS");
    EXPECT_EQ(build(j.get()), kResponseGenerated);
    EXPECT_NE(info, nullptr);
    EXPECT_EQ(response.getStatusCode(), 200u);
}

// Mode 4 joins the user and the configured password with a colon, and a null password counts as
// empty, giving "alice:". With no user it fails unless unauthenticated clients are allowed, when
// the name becomes "unauthenticated". In every failing case the output must stay empty, so that no
// partial credentials can be used.
TEST_F(BackendTest, SupplyModeCredentials) {
    vx_cfg.junction_basicauth_dummy_passwd = const_cast<char*>("???");
    struct Case {
        uint32_t mode;
        const char* user;
        int allowUnauth;
        const char* password;
        uint32_t status;
        const char* credentials;
    } cases[] = {
        {4, "alice", 0, "???", 0, "alice:???"},
        {4, "alice", 0, nullptr, 0, "alice:"},
        {4, nullptr, 0, "???", kNotLoggedIn, ""},
        {4, nullptr, 1, "???", 0, "unauthenticated:???"},
        {8, "alice", 0, "???", 0x38cf0259, ""},  // neither a store nor a registry
    };
    for (const Case& c : cases) {
        // supplyCredentials is static and takes the password and the unauthenticated rule from
        // vx_cfg, so both are set anew for each case.
        vx_cfg.server_allow_unauth_ba_supply = c.allowUnauth;
        vx_cfg.junction_basicauth_dummy_passwd = const_cast<char*>(c.password);
        std::string out;
        EXPECT_EQ(ThirdPartyJunction::supplyCredentials(c.mode, c.user, &out), c.status);
        EXPECT_EQ(out, c.credentials);
    }

    // Through the junction: standard base64 ("/" stays "/"), the client's own header gone.
    vx_cfg.server_allow_unauth_ba_supply = 0;
    vx_cfg.junction_basicauth_dummy_passwd = const_cast<char*>("???");
    auto j = make_junction({.flags = 4});
    client("/shop/", {{"authorization", "Basic Zm9yZ2Vk"}});
    // Nobody is logged in yet, so the build stops with an error and hands back no record. The
    // client's own authorization header doesn't count as a login. The same request then succeeds
    // once alice is logged in.
    EXPECT_EQ(build(j.get()), kNotLoggedIn);
    EXPECT_EQ(info, nullptr);
    login("alice");
    ASSERT_EQ(build(j.get()), 0u);
    EXPECT_EQ(header(serverRequest.getHeaders(), "authorization"), "Basic YWxpY2U6Pz8/");
}

// The junction's own type decides, not how the browser connected. The cases cross the two on
// purpose: a TCP junction sends no credential even for an HTTPS client, and an SSL junction sends
// it even for an HTTP client.
TEST_F(BackendTest, DelegationCredentialOnlyOverSSL) {
    vx_cfg.aznapi_configuration_ks_user_name = const_cast<char*>("daemon");
    vx_cfg.aznapi_configuration_ks_user_pwd = const_cast<char*>("s3cret");
    const std::string record = ThirdPartyJunction::delegationRecord("daemon", "s3cret");
    // Each text is preceded by its length in two bytes, low byte first: 2 + 6 + 2 + 6 makes 16.
    // The length is passed explicitly because the record contains zero bytes, at which a plain C
    // string would end. The literal is split after each escape since "\x00" directly followed by
    // "da" would be read as one longer hex escape.
    EXPECT_EQ(record, std::string("\x06\x00" "daemon" "\x06\x00" "s3cret", 16));

    struct Case {
        uint32_t type;
        int32_t clientType;
        bool sent;
    } cases[] = {
        {JCT_TYPE_TCP, CLIENT_IDENT_HTTPS, false},
        {JCT_TYPE_TCPPROXY, CLIENT_IDENT_HTTPS, false},
        {JCT_TYPE_SSL, CLIENT_IDENT_HTTP, true},
        {JCT_TYPE_SSLPROXY, CLIENT_IDENT_HTTP, true},
    };
    for (const Case& c : cases) {
        auto j = make_junction({.type = c.type, .flags = 2 | JCT_KQSSL});
        // Only the type field of the ident is overwritten; the rest remains as SetUp left it, and
        // the type is put back after the loop, before TearDown cleans the ident up.
        ctx.client_ident.type = c.clientType;
        client("/shop/", {{"authorization", "Basic Zm9yZ2Vk"}});
        ASSERT_EQ(build(j.get()), 0u);
        const HTTPHeaderSet& h = serverRequest.getHeaders();
        // No delegation credential, but the client's own authorization is gone as well, because
        // the junction is still in "filter" mode.
        if (!c.sent) {
            EXPECT_EQ(header(h, "authorization"), "<none>") << c.type;
            EXPECT_EQ(header(h, "kq-ssl-jct"), "<none>") << c.type;
            continue;
        }
        std::string auth = header(h, "authorization");
        // The scheme and its space are eight characters, so the encoded record starts at offset 8.
        ASSERT_EQ(auth.compare(0, 8, "ldappwd "), 0) << auth;
        unsigned char* decoded = nullptr;
        uint32_t length = 0;
        // The decoder hands back a buffer that the caller frees, with its length apart from it.
        // The length is needed to rebuild the record, which has zero bytes inside.
        mime64_decode(auth.c_str() + 8, static_cast<uint32_t>(auth.size() - 8), &decoded, &length);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), length), record);
        free(decoded);
        EXPECT_EQ(header(h, "kq-ssl-jct"), "Delegate; Version=1");
    }
    ctx.client_ident.type = CLIENT_IDENT_HTTP;
}

// The data is the user and the password separated by a line feed, and only the line feed separates
// them: "pa:ss" keeps its colon, and the encoded text is "svc:pa:ss". Data without a line feed
// makes the build fail and puts no authorization header in the request. No login is needed, since
// these credentials belong to the junction and not to the user.
TEST_F(BackendTest, MutualBasicAuthorization) {
    struct Case {
        std::string data;
        uint32_t status;
        const char* authorization;
    } cases[] = {
        {"svc\npa:ss", 0, "Basic c3ZjOnBhOnNz"},
        {"no-line-feed", 0x38cf042f, "<none>"},
    };
    for (const Case& c : cases) {
        auto j = make_junction(
            {.type = JCT_TYPE_SSL, .flags = 2 | JCT_MUTAUTHBA, .mutualAuthData = c.data});
        client("/shop/", {});
        EXPECT_EQ(build(j.get()), c.status);
        EXPECT_EQ(header(serverRequest.getHeaders(), "authorization"), c.authorization);
    }
}

// The token cookie goes out only when the junction has made it itself. Without a login there is no
// token and the forged cookie is simply dropped; with one, the junction's token takes its place.
TEST_F(BackendTest, TokenCookieIsTheJunctionsOwn) {
    const std::string keys = dir + "/jct.key";
    // Has to exist before make_junction, which passes its path to configure. An ASSERT, because
    // nothing after it means anything without the key file.
    ASSERT_EQ(zorb_create_key_file(keys.c_str(), "key-pw", "realm"), ZORB_OK);
    vx_cfg.zorb_cache_zorb_cache_entry_lifetime = 60;
    auto j = make_junction({.flags = 2 | JCT_ZORBKEYFILE, .zorbKeyFile = keys});
    auto sentToken = [&]() {
        const Cookie* c = serverRequest.getCookies().getByName("ZorbToken");
        return c != nullptr ? std::string(c->value.c_str()) : std::string("<none>");
    };
    // client() clears the whole request, cookies included, so the forged cookie has to be added
    // after it each time.
    auto forged = [&]() {
        client("/shop/", {});
        request.getCookies().put(new_cookie("ZorbToken", "forged"), CookieSet::appendAlways,
                                 nullptr);
    };
    forged();
    ASSERT_EQ(build(j.get()), 0u);
    EXPECT_EQ(sentToken(), "<none>");

    uint32_t st = 0;
    // Unlike login(), this gives the credential a registry identity, and the build that follows is
    // expected to put a token in the request.
    client_ident_set_creds(&ctx.client_ident,
                           userinfotest::make_creds("alice", {{azn_cred_registry_id,
                                                               "cn=alice,o=example"}}),
                           "alice", &st);
    forged();
    ASSERT_EQ(build(j.get()), 0u);
    const std::string token = sentToken();
    EXPECT_NE(token, "forged");
    EXPECT_NE(token, "<none>");
    // getByName returns a single cookie, so it could miss a forged one sent beside the real token.
    // The count rules that out.
    EXPECT_EQ(serverRequest.getCookies().numEntries(), 1u);
}

// Two things must agree before the cookie picks a server: its name must end in the UUID of one of
// the junction's servers, and its value must be the junction's cookie point, which is what
// processServerResponse writes. If either differs, no server is preferred and the cookie travels
// on to the back end like any other.
TEST_F(BackendTest, StatefulCookieChoosesItsServer) {
    auto j = make_junction({.flags = 2 | JCT_STATEFUL, .hosts = {"one.b.c", "two.b.c"}});
    JunctionServer* second = j->getServers().get(1);
    const std::string name = std::string("KS_STATEFUL_") + second->getUUIDText();
    struct Case {
        std::string cookie;
        std::string value;
        JunctionServer* chosen;
        bool removed;
    } cases[] = {
        {name, j->getCookiePoint(), second, true},
        {name, "/other", nullptr, false},
        {"KS_STATEFUL_00000000-0000-0000-0000-000000000000", j->getCookiePoint(), nullptr, false},
    };
    for (const Case& c : cases) {
        client("/shop/", {});
        request.getCookies().put(new_cookie(c.cookie.c_str(), c.value.c_str()),
                                 CookieSet::appendAlways, nullptr);
        ASSERT_EQ(build(j.get()), 0u);
        EXPECT_EQ(preferred, c.chosen) << c.value;
        // This is the flag that processServerResponse checks later: a match of 1 keeps it from
        // setting the stateful cookie again, unless the server has changed.
        EXPECT_EQ(info->statefulMatched, c.chosen != nullptr ? 1 : 0);
        EXPECT_EQ(serverRequest.getCookies().getByName(c.cookie.c_str()) == nullptr, c.removed);
    }
}

TEST_F(BackendTest, ClientCookiesForTheBackEnd) {
    auto j = make_junction({.flags = 2});
    // The same form mangleCookieName writes when the path is not included: the marker, the cookie
    // point, "!" and the name. The string is a named variable because the table below keeps only a
    // pointer to its text.
    const std::string mine = "VRWEBJCT!" + j->getCookiePoint() + "!x";
    // The form of this junction is taken off and the one of another junction stays behind. A path
    // loses the junction point, so "/shop/cart" becomes "/cart", while a cookie bound to a path
    // outside "/shop" is not sent. The proxy's session cookies are held back, including the "_2"
    // names.
    struct Case {
        const char* name;
        const char* path;
        const char* sentAs;  // null: not sent
        const char* sentPath;
    } cases[] = {
        {mine.c_str(), "", "x", ""},
        {"VRWEBJCT!%2Fother!x", "", nullptr, ""},
        {"plain", "/shop/cart", "plain", "/cart"},
        {"elsewhere", "/other/cart", nullptr, ""},
        {"KS-SSL-ID", "", nullptr, ""},
        {"ks-tcp-id_2", "", "ks-tcp-id_2", ""},  // names of cookies are compared exactly
        {"KS-TCP-ID_2", "", nullptr, ""},
        {"KS-ID", "", nullptr, ""},
    };
    client("/shop/", {});
    for (const Case& c : cases) {
        request.getCookies().put(new_cookie(c.name, "v", c.path), CookieSet::appendAlways,
                                 nullptr);
    }
    ASSERT_EQ(build(j.get()), 0u);
    for (const Case& c : cases) {
        if (c.sentAs == nullptr) {
            continue;
        }
        const Cookie* sent = serverRequest.getCookies().getByName(c.sentAs);
        ASSERT_NE(sent, nullptr) << c.name;
        EXPECT_STREQ(sent->path.c_str(), c.sentPath) << c.name;
    }
    size_t expected = 0;
    for (const Case& c : cases) {
        expected += c.sentAs != nullptr ? 1 : 0;
    }
    // The loop above only looks for the cookies that should be there. The count, three out of the
    // eight, shows that none of the others was sent, under its own name or a changed one.
    EXPECT_EQ(serverRequest.getCookies().numEntries(), expected);
}

// With SESSIONCOOKIE the session cookies go on and only the "_2" ones stay behind; the
// constant session key follows the session cookie the client sent.
TEST_F(BackendTest, SessionCookiesWithTheSessionCookieOption) {
    vx_cfg.session_send_constant_sess = 1;
    ctx.constant_session_text = const_cast<char*>("constant");
    // In the first case the client's KS-SSL-ID_2 is withheld and a new one with the constant value
    // is added at the end, after the client's cookies. The TCP name works alike. KS-TEMP-ID brings
    // no constant cookie with it, and the lower-case "ks-ssl-id_2" passes because it is not the
    // configured name.
    struct Case {
        std::vector<const char*> sent;
        std::vector<std::string> want;  // name=value in order
    } cases[] = {
        {{"KS-SSL-ID", "KS-SSL-ID_2", "plain"}, {"KS-SSL-ID=v", "plain=v", "KS-SSL-ID_2=constant"}},
        {{"KS-TCP-ID_2", "KS-TCP-ID", "KS-ID"}, {"KS-TCP-ID=v", "KS-ID=v", "KS-TCP-ID_2=constant"}},
        {{"KS-TEMP-ID", "ks-ssl-id_2"}, {"KS-TEMP-ID=v", "ks-ssl-id_2=v"}},
    };
    auto j = make_junction({.flags = 2 | JCT_SESSIONCOOKIE});
    for (const Case& c : cases) {
        client("/shop/", {});
        for (const char* name : c.sent) {
            request.getCookies().put(new_cookie(name, "v"), CookieSet::appendAlways, nullptr);
        }
        ASSERT_EQ(build(j.get()), 0u);
        std::vector<std::string> got;
        // Collected in order, so the comparison also covers the position of the added cookie and
        // shows any duplicate, which a lookup by name would hide.
        CookieSetIterator it(&serverRequest.getCookies());
        while (it.moveNext() != 0) {
            got.push_back(std::string(it.getCurrent()->name.c_str()) + "=" +
                          it.getCurrent()->value.c_str());
        }
        EXPECT_EQ(got, c.want) << c.sent[0];
        // The client's request keeps every cookie it came with.
        EXPECT_EQ(request.getCookies().numEntries(), c.sent.size());
    }
}

// A token cookie under a session cookie's name is left out like the client's own.
TEST_F(BackendTest, TokenCookieUnderASessionCookieName) {
    const std::string keys = dir + "/jct.key";
    ASSERT_EQ(zorb_create_key_file(keys.c_str(), "key-pw", "realm"), ZORB_OK);
    vx_cfg.zorb_cache_zorb_cache_entry_lifetime = 60;
    // Gives the junction's token the name of one of the proxy's session cookies. The credential
    // below is the same as in TokenCookieIsTheJunctionsOwn, where it does produce a token cookie.
    vx_cfg.zorb_jct_zorb_cookie_name = const_cast<char*>("KS-TCP-ID");
    auto j = make_junction({.flags = 2 | JCT_ZORBKEYFILE, .zorbKeyFile = keys});
    uint32_t st = 0;
    client_ident_set_creds(&ctx.client_ident,
                           userinfotest::make_creds("alice", {{azn_cred_registry_id,
                                                               "cn=alice,o=example"}}),
                           "alice", &st);
    client("/shop/", {});
    request.getCookies().put(new_cookie("plain", "v"), CookieSet::appendAlways, nullptr);
    ASSERT_EQ(build(j.get()), 0u);
    EXPECT_EQ(serverRequest.getCookies().getByName("KS-TCP-ID"), nullptr);
    // Shows that the session name alone is the reason: the client's other cookie still goes out in
    // the same request.
    EXPECT_NE(serverRequest.getCookies().getByName("plain"), nullptr);
}

// Needs no fixture, because the function works on the set alone. The two cookies named "a" change
// places, so that "/x/y" comes before "/x", and "b" ends up ahead of both. The empty brackets in
// the expected text show that the paths are removed once they have served for the ordering.
TEST(OrderCookiesByPath, EqualNamesLongestPathFirstAndNoPaths) {
    CookieSet set;
    set.put(new_cookie("a", "1", "/x"), CookieSet::appendAlways, nullptr);
    set.put(new_cookie("b", "2", "/"), CookieSet::appendAlways, nullptr);
    set.put(new_cookie("a", "3", "/x/y"), CookieSet::appendAlways, nullptr);
    ThirdPartyJunction::orderCookiesByPath(&set);
    std::string order;
    CookieSetIterator it(&set);
    while (it.moveNext() != 0) {
        order += std::string(it.getCurrent()->name.c_str()) + "=" + it.getCurrent()->value.c_str() +
                 "[" + it.getCurrent()->path.c_str() + "] ";
    }
    EXPECT_EQ(order, "b=2[] a=3[] a=1[] ");
}

// ---- the response ----

class BackendResponseTest : public BackendTest {
  protected:
    // The back end's answer with the Set-Cookie values.
    uint32_t answer(ThirdPartyJunction* j, uint32_t code, std::vector<const char*> setCookies,
                    bool* resend) {
        // Only the response starts afresh. The server request and the record are kept from the
        // last build() or answer(), which is how the 401 and the answer to its resend can be
        // played one after the other. Hence build() has to come before the first answer().
        response.clear();
        response.setStatusCode(code);
        for (const char* c : setCookies) {
            ZUTF8String v(c);
            addSetCookieToSet(response, v);
        }
        // The answer is always taken as coming from the first server, so that one's host is
        // compared with cookie domains and its UUID names the stateful cookie.
        return j->processServerResponse(&ctx, nullptr, info.get(), j->getServers().get(0),
                                        &request, &serverRequest, &response, resend);
    }
    // Points into the response, so the result is only good until the next answer() or build(),
    // both of which clear it.
    const Cookie* sent(const char* name) { return response.getCookies().getByName(name); }
};

// fixCookiePath strips quotes, adds a missing leading slash, then puts the junction point in
// front: "cart" becomes "/cart" and then "/shop/cart". A cookie without a path is left alone. "/"
// becomes "/shop/" because SetUp has wide domains switched off; otherwise it could stay as it is.
// For the junction at "/" nothing is put in front.
TEST_F(BackendResponseTest, CookiePathsUnderTheJunctionPoint) {
    struct Case {
        const char* point;
        const char* setCookie;
        const char* path;
    } cases[] = {
        {"/shop", "c=1; Path=/cart", "/shop/cart"},
        {"/shop", "c=1; Path=cart", "/shop/cart"},
        {"/shop", "c=1; Path=\"/cart\"", "/shop/cart"},
        {"/shop", "c=1", ""},
        {"/shop", "c=1; Path=/", "/shop/"},
        {"/", "c=1; Path=/cart", "/cart"},
    };
    for (const Case& c : cases) {
        auto j = make_junction({.point = c.point});
        client("/shop/a", {});
        ASSERT_EQ(build(j.get()), 0u);
        bool resend = false;
        ASSERT_EQ(answer(j.get(), 200, {c.setCookie}, &resend), 0u);
        ASSERT_NE(sent("c"), nullptr) << c.setCookie;
        EXPECT_STREQ(sent("c")->path.c_str(), c.path) << c.point << " " << c.setCookie;
    }
}

// An empty kept domain means the cookie is passed on without one, so the browser binds it to the
// proxy's host. "pp.b.c" ends the host's name as text but not at a dot, and is refused. "com" and
// "x.app.b.c" don't cover the host either. With validation off the same "pp.b.c" passes unchanged.
// A host without dots loses the domain even when wide ones are allowed.
TEST_F(BackendResponseTest, CookieDomainsAgainstTheBackEndHost) {
    struct Case {
        const char* host;
        const char* domain;
        int validate;
        int allow;
        const char* kept;  // the domain the browser gets; null: the cookie is dropped
    } cases[] = {
        {"app.b.c", "app.b.c", 1, 0, ""},
        {"app.b.c", ".b.c", 1, 1, ".b.c"},
        {"app.b.c", ".b.c", 1, 0, ""},
        {"app.b.c", "b.c", 1, 1, "b.c"},
        {"app.b.c", "pp.b.c", 1, 0, nullptr},
        {"app.b.c", "pp.b.c", 0, 0, "pp.b.c"},
        {"app.b.c", "com", 1, 0, nullptr},
        {"app.b.c", "x.app.b.c", 1, 0, nullptr},
        {"backend", ".b.c", 1, 1, ""},
    };
    for (const Case& c : cases) {
        // Set before make_junction, so that the junction is configured with the values of this
        // case.
        vx_cfg.junction_validate_backend_domain_cookies = c.validate;
        vx_cfg.junction_allow_backend_domain_cookies = c.allow;
        auto j = make_junction({.hosts = {c.host}});
        client("/shop/a", {});
        ASSERT_EQ(build(j.get()), 0u);
        bool resend = false;
        const std::string setCookie = std::string("d=1; Path=/; Domain=") + c.domain;
        ASSERT_EQ(answer(j.get(), 200, {setCookie.c_str()}, &resend), 0u);
        if (c.kept == nullptr) {
            EXPECT_EQ(sent("d"), nullptr) << c.host << " " << c.domain;
        } else {
            ASSERT_NE(sent("d"), nullptr) << c.host << " " << c.domain;
            EXPECT_STREQ(sent("d")->domain.c_str(), c.kept) << c.host << " " << c.domain;
        }
    }
}

TEST_F(BackendResponseTest, ProxySessionCookiesAndJunctionForms) {
    // The back end's cookies named like the proxy's session cookies, in any case, are dropped.
    auto plain = make_junction({});
    client("/shop/a", {});
    ASSERT_EQ(build(plain.get()), 0u);
    bool resend = false;
    // The case of the names is mixed because isProxySessionCookie ignores it. The other direction
    // is stricter about what counts as a session cookie: there ClientCookiesForTheBackEnd lets a
    // name in different case through.
    ASSERT_EQ(answer(plain.get(), 200, {"ks-ssl-id=x", "Ks-Id=y", "kS-tCp-Id=z", "app=1"}, &resend),
              0u);
    EXPECT_EQ(response.getCookies().numEntries(), 1u);
    EXPECT_NE(sent("app"), nullptr);

    // A client-mapped junction: the name in the junction form, the path "/".
    auto j = make_junction({.flags = 2 | JCT_SCRIPTCOOKIE});
    ASSERT_EQ(build(j.get()), 0u);
    // The cookie's "/cart" is lost here: the browser gets "/" and, without
    // JCT_COOKIENAMEINCLUDEPATH, the name doesn't record it either. PathInCookieNamesRoundTrip
    // covers the variant that keeps it.
    ASSERT_EQ(answer(j.get(), 200, {"app=1; Path=/cart"}, &resend), 0u);
    const std::string form = "VRWEBJCT!" + j->getCookiePoint() + "!app";
    ASSERT_NE(sent(form.c_str()), nullptr);
    EXPECT_STREQ(sent(form.c_str())->path.c_str(), "/");
    // The cookie was renamed in place. A second entry would mean that the browser also got it
    // under its plain name.
    EXPECT_EQ(response.getCookies().numEntries(), 1u);

    // And back: the browser's junction-form cookie reaches the back end under its own name.
    client("/shop/b", {});
    request.getCookies().put(new_cookie(form.c_str(), "1"), CookieSet::appendAlways, nullptr);
    ASSERT_EQ(build(j.get()), 0u);
    EXPECT_NE(serverRequest.getCookies().getByName("app"), nullptr);
}

TEST_F(BackendResponseTest, PathInCookieNamesRoundTrip) {
    // A client-mapped junction with the path in cookie names: what the browser gets back
    // reaches the back end under its own name from below that path only.
    auto j = make_junction({.flags = 2 | JCT_SCRIPTCOOKIE | JCT_COOKIENAMEINCLUDEPATH});
    client("/shop/cart/list", {});
    ASSERT_EQ(build(j.get()), 0u);
    bool resend = false;
    // The first cookie's name carries the junction point and its own path "/cart". The second has
    // no path, so mangleCookieName uses the directory of the requested page: "/shop/cart/list" cut
    // after its last slash gives "/shop/cart/", which already contains the junction point and gets
    // no second one.
    ASSERT_EQ(answer(j.get(), 200, {"c=1; Path=/cart", "n=2"}, &resend), 0u);
    // The names are copied out because the builds below clear the response they come from.
    std::vector<std::string> names;
    CookieSetIterator it(&response.getCookies());
    while (it.moveNext() != 0) {
        names.emplace_back(it.getCurrent()->name.c_str());
        EXPECT_STREQ(it.getCurrent()->path.c_str(), "/");
    }
    ASSERT_EQ(names.size(), 2u);
    const std::string prefix = "VRWEBJCT!" + j->getCookiePoint() + "!";
    // Only the fixed start of the names is compared. Whether the encoded path after it is right
    // shows in the requests that follow.
    for (const std::string& n : names) {
        EXPECT_EQ(n.compare(0, prefix.size(), prefix), 0) << n;
    }
    // "/shop/cart" itself lies within Path=/cart but not within the directory "/shop/cart/", so
    // only the first cookie is sent there. "/shop/other/" is outside both.
    struct Case {
        const char* path;
        bool c;  // the path-bound cookie reaches the back end
        bool n;  // the one set without a path (bound to the page's directory /shop/cart/)
    } cases[] = {
        {"/shop/cart/more", true, true},
        {"/shop/cart", true, false},
        {"/shop/other/", false, false},
    };
    for (const Case& c : cases) {
        client(c.path, {});
        for (const std::string& n : names) {
            request.getCookies().put(new_cookie(n.c_str(), "v"), CookieSet::appendAlways,
                                     nullptr);
        }
        ASSERT_EQ(build(j.get()), 0u);
        EXPECT_EQ(serverRequest.getCookies().getByName("c") != nullptr, c.c) << c.path;
        EXPECT_EQ(serverRequest.getCookies().getByName("n") != nullptr, c.n) << c.path;
        // The expected count is the sum of the two flags. It also shows that a cookie held back
        // for its path does not reach the back end under its junction-form name.
        EXPECT_EQ(serverRequest.getCookies().numEntries(),
                  static_cast<size_t>(c.c) + static_cast<size_t>(c.n))
            << c.path;
    }
}

// The client came without a stateful cookie, so the first answer has to bring one: named after the
// server, with the cookie point as its value and "/" as its path. StatefulCookieChoosesItsServer
// shows the same pair being read back.
TEST_F(BackendResponseTest, StatefulCookieOnFirstAnswerAndAfterAServerChange) {
    auto j = make_junction({.flags = 2 | JCT_STATEFUL, .hosts = {"one.b.c", "two.b.c"}});
    const std::string first = std::string("KS_STATEFUL_") + j->getServers().get(0)->getUUIDText();
    client("/shop/", {});
    ASSERT_EQ(build(j.get()), 0u);
    bool resend = false;
    ASSERT_EQ(answer(j.get(), 200, {}, &resend), 0u);
    ASSERT_NE(sent(first.c_str()), nullptr);
    EXPECT_EQ(sent(first.c_str())->value.c_str(), j->getCookiePoint());
    EXPECT_STREQ(sent(first.c_str())->path.c_str(), "/");

    // The cookie matched: no new one. Then the loop had to use another server.
    info->statefulMatched = 1;
    ASSERT_EQ(answer(j.get(), 200, {}, &resend), 0u);
    EXPECT_EQ(sent(first.c_str()), nullptr);
    // statefulMatched is still 1 from the step before. processServerResponse sets it to 0 when the
    // server is a new one, and that is why one answer both clears the old cookie and sets the new
    // one.
    info->newStatefulServer = 1;
    info->oldCookieName = "KS_STATEFUL_old";
    info->oldCookieValue = j->getCookiePoint();
    ASSERT_EQ(answer(j.get(), 200, {}, &resend), 0u);
    ASSERT_NE(sent("KS_STATEFUL_old"), nullptr);
    // A maximum age of 0 makes the browser delete the cookie at once. Left in place, it would go
    // on naming the server that had to be given up.
    EXPECT_STREQ(sent("KS_STATEFUL_old")->maxAge.c_str(), "0");
    EXPECT_NE(sent(first.c_str()), nullptr);
}

// In mode 4 a 401 is worth a resend only if it brings cookies, and only once: without cookies, or
// on the answer to a resend, it ends in kWrongTarget. "Filter" can't let the browser answer the
// challenge and gives its own status. In mode 1 the 401 goes on to the browser with status 0. The
// login is needed because mode 4 can't build a request without a user.
TEST_F(BackendResponseTest, UnauthorizedAnswers) {
    login("alice");
    struct Case {
        uint32_t flags;
        bool resendOnEntry;
        std::vector<const char*> setCookies;
        uint32_t status;
        bool resend;
    } cases[] = {
        {4, false, {"sso=1; Path=/"}, 0, true},
        {4, false, {}, kWrongTarget, false},
        {4, true, {"sso=1"}, kWrongTarget, false},
        {2, false, {"sso=1"}, kFilterChallenge, false},
        {1, false, {"sso=1"}, 0, false},
    };
    for (const Case& c : cases) {
        auto j = make_junction({.flags = c.flags});
        client("/shop/", {});
        ASSERT_EQ(build(j.get()), 0u);
        // Works both ways: true on entry says that this answer belongs to a resend, and on return
        // it tells the caller whether to send the request again.
        bool resend = c.resendOnEntry;
        EXPECT_EQ(answer(j.get(), 401, c.setCookies, &resend), c.status) << c.flags;
        EXPECT_EQ(resend, c.resend) << c.flags;
        if (c.resend) {
            // The resend carries the back end's cookie, and the record names it.
            EXPECT_NE(serverRequest.getCookies().getByName("sso"), nullptr);
            // The back end's own name, as the request goes straight back to it. The browser's form
            // only comes with the next answer.
            EXPECT_EQ(info->resendCookieNames, std::vector<std::string>{"sso"});
        }
    }

    // The answer to the resend on a client-mapped junction: the 401's cookie in the browser's
    // form, and the record names it so.
    auto j = make_junction({.flags = 4 | JCT_SCRIPTCOOKIE});
    client("/shop/", {});
    ASSERT_EQ(build(j.get()), 0u);
    bool resend = false;
    ASSERT_EQ(answer(j.get(), 401, {"sso=1; Path=/"}, &resend), 0u);
    ASSERT_TRUE(resend);
    // There must be no build() between the two answers, since it would clear the server request
    // and the record that hold the 401's cookie. This answer brings no cookies of its own, so
    // whatever is found below comes from the resend.
    ASSERT_EQ(answer(j.get(), 200, {}, &resend), 0u);
    // Nothing in ThirdPartyJunction's part changes the flag on a 200, so it is
    // RemoteJunction::processServerResponse that turns it off. Left on, it would ask for yet
    // another resend.
    EXPECT_FALSE(resend);
    const std::string form = "VRWEBJCT!" + j->getCookiePoint() + "!sso";
    EXPECT_NE(serverRequest.getCookies().getByName(form.c_str()), nullptr);
    // The record has to follow the renaming, or its names would no longer match the cookies in the
    // server request.
    EXPECT_EQ(info->resendCookieNames, std::vector<std::string>{form});
}

}  // namespace
