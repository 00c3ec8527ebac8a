// The remote junction and its servers over a fake server kind whose exchanges answer as each
// test scripts them: the choice among servers, failover within one request, stateful routing,
// offline and throttled servers, the cookies a 401 resend passes on, the health transitions
// with their messages (also for overlapping exchanges), the health check and how it stops,
// host-name prefixes and the [header-names] headers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/remote/framework/remote_junction.h"
#include "reverseproxy/utils/utils_test_util.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

using vrwebtest::TempDir;

// One scripted answer of an exchange.
struct Answer {
    // What doSendRequest returns for the exchange: 0 when it worked, else a failure status such as
    // JCT_S_NOT_RESPONDING. It is independent of code, so {0, 500} is an exchange that worked and
    // brought an error response.
    uint32_t status;
    // The HTTP status code put on the response, also when status is a failure; the scripts give 0
    // in that case.
    uint32_t code;
    std::vector<std::pair<std::string, std::string>> setCookies;
};

// What a server was sent.
struct Sent {
    std::string method;
    std::string uri;
    std::string version;
    // Empty when the request had no such header; the same holds for host, so a check against ""
    // also covers a header that is absent.
    std::string via;
    std::string host;
    // A set, so that tests can look for one cookie without depending on the order in which the
    // request holds them.
    std::set<std::string> cookies;  // "name=value"
};

class FakeServer : public JunctionServer {
  public:
    // Copies the host, so that the pointers the name getters return stay valid as long as the
    // server, whatever becomes of the record. A null host becomes "".
    explicit FakeServer(const JunctionServerRecord& r)
        : JunctionServer(r), m_host(r.host != nullptr ? r.host : "") {}

    uint32_t getType() const override { return JCT_TYPE_TCP; }
    const char* getHostName() const override { return m_host.c_str(); }
    const char* getVirtualHostName(const HTTPRequest*) const override { return m_host.c_str(); }
    const char* getCookieHostName() const override { return m_host.c_str(); }
    // Fixed values, whatever the record says: make gives port 8080, yet this reports 80.
    void getScheme(const char** scheme, uint16_t* port) const override {
        *scheme = "http";
        *port = 80;
    }
    // Adds nothing, so the mode, throttle time, counters and health that tests read from a filled
    // definition come from outside this override.
    uint32_t fillRecord(JunctionServerRecord*) override { return 0; }

    // Records the request first, then answers from the hook if one is set, else from the next
    // scripted answer, else with a plain 200. It runs on whichever thread makes the exchange (the
    // test's, a helper's or a health check's), hence the lock around the shared members.
    uint32_t doSendRequest(HTTPRequest* request, HTTPResponse* response) override {
        Sent s;
        s.method = request->getMethod().c_str();
        s.uri = request->getUrl().getRawRequestURI().c_str();
        s.version = request->getHTTPVersion().c_str();
        const char* via = request->getHeaders().get(HTTP_HDR_VIA);
        s.via = via != nullptr ? via : "";
        const char* host = request->getHeaders().get(HTTP_HDR_HOST);
        s.host = host != nullptr ? host : "";
        CookieSetIterator it(&request->getCookies());
        while (it.moveNext() != 0) {
            s.cookies.insert(std::string(it.getConstCurrent()->name.c_str()) + "=" +
                             it.getConstCurrent()->value.c_str());
        }
        // Copied under the lock but called after its release. A hook may block in a Gate for as
        // long as the test wants; holding m_mutex meanwhile would block sent, script and hook on
        // the test's thread, and the test could never open the gate.
        std::function<uint32_t(HTTPRequest*, HTTPResponse*)> hook;
        Answer a{0, 200, {}};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before any hook runs, so calls() already counts an exchange that is still
            // blocked in its hook.
            m_sent.push_back(s);
            hook = m_hook;
            // An answer is taken from the queue even when a hook is set, and is then dropped. A
            // test that uses both must queue its answer after the hooked exchange has passed this
            // point.
            if (!m_answers.empty()) {
                a = m_answers.front();
                m_answers.pop_front();
            }
        }
        // The hook's result replaces the whole answer: the code and the cookies below are not
        // applied, so a hook that wants a 200 sets it itself.
        if (hook) {
            return hook(request, response);
        }
        response->setStatusCode(a.code);
        for (const auto& [name, value] : a.setCookies) {
            Cookie* c = Cookie::make();
            c->name = name.c_str();
            c->value = value.c_str();
            response->getCookies().put(c, CookieSet::appendAlways, nullptr);
        }
        return a.status;
    }

    // Adds to the end of the queue, so answers left over from an earlier call are used first. One
    // answer serves one exchange, including each retry or resend within one request.
    void script(std::initializer_list<Answer> answers) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers.insert(m_answers.end(), answers);
    }
    // Replaces the hook for later exchanges; nullptr goes back to scripted answers. An exchange
    // already inside the old hook goes on with its own copy.
    void hook(std::function<uint32_t(HTTPRequest*, HTTPResponse*)> h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(h);
    }
    // Returns a copy taken under the lock, so the caller can index it while other threads still
    // make exchanges.
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    size_t calls() { return sent().size(); }
    uint32_t health() const { return getState().health; }

  private:
    std::string m_host;
    // Guards m_answers, m_sent and m_hook. m_host needs no lock, as it does not change after
    // construction.
    std::mutex m_mutex;
    std::deque<Answer> m_answers;
    std::vector<Sent> m_sent;
    std::function<uint32_t(HTTPRequest*, HTTPResponse*)> m_hook;
};

// A remote junction over fake servers. Its back-end request may name a preferred server and
// carry cookies as the web-server junction's would (jar, token and session cookies); its
// response processing asks for a resend on a 401 that sets cookies, having copied them into
// the server request.
class FakeJunction : public RemoteJunction {
  public:
    explicit FakeJunction(const char* point) : RemoteJunction(point) {}
    uint32_t getJunctionType() const override { return JCT_TYPE_TCP; }
    bool isCaseSensitive() const override { return true; }
    uint32_t getProtocols() const override { return JCT_PROTO_HTTP; }
    uint32_t doGetProtectedObject(void*, HTTPRequest*, std::string*, std::string*) override {
        return 0;
    }
    // The junction owns the result and deletes it with its other servers. server() below casts
    // without a check, which holds because this is the one place that creates servers here.
    JunctionServer* createServer(const JunctionServerRecord& record) override {
        return new FakeServer(record);
    }

    uint32_t buildServerRequest(h_s_t* context, HTTPRequest* request, HTTPRequest* serverRequest,
                                JunctionServer** preferred, RequestInfo** info,
                                HTTPResponse* response) override {
        // The base runs first, since it copies the client's request and sets no preference; the
        // test's preferred server and cookies are laid over its result. Its status is kept and
        // returned unchanged at the end.
        uint32_t st = RemoteJunction::buildServerRequest(context, request, serverRequest,
                                                         preferred, info, response);
        *preferred = preferredServer;
        *info = new RequestInfo;
        // Put in by name, so a cookie of the same name that the client sent is replaced rather
        // than sent twice.
        for (const auto& [name, value] : addedCookies) {
            Cookie* c = Cookie::make();
            c->name = name.c_str();
            c->value = value.c_str();
            serverRequest->getCookies().put(c, CookieSet::replaceByName, nullptr);
        }
        return st;
    }
    // Notes who answered, lets the base do the common clean-up, then asks for one resend when a
    // first answer is a 401 with cookies.
    uint32_t processServerResponse(h_s_t* context, void* connection, RequestInfo* info,
                                   JunctionServer* server, HTTPRequest* request,
                                   HTTPRequest* serverRequest, HTTPResponse* response,
                                   bool* resend) override {
        // Read before the base runs, because the base clears *resend. True on entry means this
        // response already answers a resend, and then no further one is asked for, so a server
        // that keeps answering 401 cannot cause a loop.
        bool second = *resend;
        // Stays false without a stateful record, which is why buildServerRequest above creates one
        // for each request.
        newStatefulServer = info != nullptr && info->newStatefulServer != 0;
        answeredBy = server;
        uint32_t st = RemoteJunction::processServerResponse(
            context, connection, info, server, request, serverRequest, response, resend);
        // A 401 that sets no cookies is passed on as it is: a resend would carry nothing that the
        // first request did not.
        if (!second && response->getStatusCode() == 401 &&
            response->getCookies().numEntries() > 0) {
            CookieSetIterator it(&response->getCookies());
            while (it.moveNext() != 0) {
                Cookie* c = Cookie::make();
                // Copied, so the response keeps its own cookies. Replacing by name means that a
                // back-end cookie named like the session cookie takes that cookie's place in the
                // resent request.
                c->copyFrom(it.getConstCurrent());
                serverRequest->getCookies().put(c, CookieSet::replaceByName, nullptr);
            }
            *resend = true;
        }
        return st;
    }

    FakeServer* server(int i) { return static_cast<FakeServer*>(m_servers.get(i)); }

    // The server each built request asks for; null leaves the choice to the junction. It points to
    // a server the junction owns, so it must come from the same junction.
    JunctionServer* preferredServer = nullptr;
    std::vector<std::pair<std::string, std::string>> addedCookies;
    // Set together with answeredBy on each processed response, so both describe the latest one; a
    // test that must tell two requests apart clears them in between.
    bool newStatefulServer = false;
    JunctionServer* answeredBy = nullptr;
};

// Base of the junction tests. The settings vx_cfg and vx_derived are global and the tests change
// them freely, so SetUp gives the common ones their starting values again before each test.
class RemoteJunctionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        http_header_tables_init();
        // Tests compare message counts with absolute numbers such as 1 or 2, so the counts must
        // start at zero.
        jct_logged_reset();
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_ping_uri = const_cast<char*>("/");
        // Long intervals, so that a test which starts health-check threads sees the first ping and
        // then a waiting thread, not a stream of pings that would disturb its call counts.
        vx_cfg.junction_ping_time = 300;
        vx_cfg.junction_recovery_ping_time = 300;
        vx_cfg.junction_max_jct_read = 65536;
        vx_cfg.junction_http_timeout = 120;
        // On by default here, so a failure to read the answer may go to the next server;
        // ReadFailuresFailOverOnlyWithFailoverOnRead covers both values.
        vx_cfg.junction_failover_on_read = 1;
        vx_cfg.junction_use_new_stateful_on_error = 0;
        vx_cfg.junction_adjust_referer = 0;
        vx_cfg.server_authorize_jct_point_reqs = 0;
        vx_cfg.server_web_host_name = nullptr;
        vx_cfg.session_tcp_session_cookie_name = const_cast<char*>("vg-session");
        // Two different names on purpose of telling them apart: the Via header is expected to
        // carry "myhost", the host-name header "myhost.example".
        vx_derived.local_host_name = const_cast<char*>("myhost");
        vx_derived.canonical_host_name = const_cast<char*>("myhost.example");
        vx_derived.disabled_methods_remote.clear();
        vx_derived.header_names = nullptr;
        conf("");
    }
    // Tests may point header_names at a local array. Clearing it here also covers a test that
    // leaves early through an ASSERT, so the pointer does not outlive the array.
    void TearDown() override { vx_derived.header_names = nullptr; }

    // Writes the configuration file anew with the given lines in the section of junction /app,
    // replacing those of an earlier call. Call it before make, as configure reads the settings;
    // each setting line brings its own newline.
    void conf(const std::string& perJunction) {
        vx_set_config_file_path(
            m_cfg.write("vexgardd.conf", "[junction]\n[junction:/app]\n" + perJunction).c_str());
    }

    // A configured junction /app over servers named s0, s1, ...; null when refused (*status).
    std::unique_ptr<FakeJunction> make(int servers, uint32_t* status = nullptr) {
        JunctionDefinition d;
        d.point = xstrdup("/app");
        d.type = JCT_TYPE_TCP;
        d.remote.serverType = JCT_TYPE_TCP;
        for (int i = 0; i < servers; ++i) {
            JunctionServerRecord* s = d.addServer();
            s->type = JCT_TYPE_TCP;
            s->host = xstrdup(("s" + std::to_string(i)).c_str());
            s->port = 8080;
            s->operationalMode = JCT_SERVER_ONLINE;
            // Gives each server a UUID of its own: the first byte is the index plus one and the
            // rest are zero, so s0 starts with 1 and s1 with 2. configure refuses equal UUIDs, and
            // starting at 1 keeps the all-zero UUID free to stand for an unknown server.
            std::memset(&s->uuid, 0, sizeof(s->uuid));
            reinterpret_cast<unsigned char*>(&s->uuid)[0] = static_cast<unsigned char>(i + 1);
        }
        // The point must match the section name that conf writes, or the per-junction settings
        // would not apply.
        auto j = std::make_unique<FakeJunction>("/app");
        uint32_t st = j->configure(d);
        if (status != nullptr) {
            *status = st;
        }
        // The refused junction is deleted on return; the caller learns the reason from *status
        // alone.
        if (st != 0) {
            return nullptr;
        }
        return j;
    }

    // One GET through the junction's forwarding operation.
    uint32_t forward(FakeJunction* j, HTTPResponse* response, const char* method = "GET",
                     int64_t sessionTime = 0, int32_t webPort = 443) {
        // A client request with hop headers (Connection, TE) and a path below the junction point,
        // so that the mapping and the clean-up have something to act on: /app/page?x=1 should
        // reach the server as /page?x=1.
        HTTPRequest request;
        request.setMethod(method);
        request.setHTTPVersion("HTTP/1.1");
        request.getUrl().set("/app/page?x=1");
        request.getHeaders().put(HTTP_HDR_HOST, "proxy.example");
        request.getHeaders().put(HTTP_HDR_CONNECTION, "keep-alive");
        request.getHeaders().put(HTTP_HDR_TE, "trailers");
        // Zeroed, so whatever is not set here reads as absent. The web port ends up in the Via
        // header; a session time of 0 stands for a request without a session, which a throttled
        // server does not take.
        h_s_t context{};
        context.client_ident.type = CLIENT_IDENT_HTTP;
        context.client_ident.web_port = webPort;
        context.session_creation_time = static_cast<uint64_t>(sessionTime);
        return j->doHandleRequest(&context, nullptr, nullptr, &request, response);
    }
    // For tests that need the status and not the response, which is dropped here.
    uint32_t forward(FakeJunction* j, const char* method = "GET", int64_t sessionTime = 0) {
        HTTPResponse response;
        return forward(j, &response, method, sessionTime);
    }

    // One accounted exchange straight on the server.
    static uint32_t exchange(JunctionServer* s, uint32_t* code = nullptr) {
        HTTPRequest request;
        request.setMethod("GET");
        request.setHTTPVersion("HTTP/1.1");
        request.getUrl().set("/");
        HTTPResponse response;
        // Named with its class, so the base's accounting around doSendRequest is what runs: active
        // and total counts, health and contact messages. There is no junction involved, hence no
        // choice of server, no failover and no response processing; tests use it to bring a server
        // into a known health.
        uint32_t st = s->JunctionServer::sendRequest(&request, &response);
        if (code != nullptr) {
            *code = response.getStatusCode();
        }
        return st;
    }

    TempDir m_cfg;
};

// A snapshot without a server pointer, enough for chooseServer, which is tested on state alone. As
// the cases below name them, health 0 is not responding, 1 unknown, 2 error and 3 running, so a
// higher number is preferred.
ServerSnapshot snap(uint32_t health, uint32_t active, bool unavailable = false) {
    ServerSnapshot s;
    s.health = health;
    s.activeRequests = active;
    s.unavailable = unavailable ? 1 : 0;
    return s;
}

TEST_F(RemoteJunctionTest, ChoosesHealthiestThenLeastLoadedThenInTurn) {
    struct Case {
        const char* what;
        std::vector<ServerSnapshot> snaps;
        // Indexes into snaps; a value equal to the number of snapshots means that none can be
        // chosen, as 2 does for two unavailable servers.
        std::vector<uint32_t> picks;  // four choices in a row
    } cases[] = {
        {"running, least loaded wins", {snap(3, 0), snap(3, 2)}, {0, 0, 0, 0}},
        {"running, equal load alternates", {snap(3, 1), snap(3, 1)}, {0, 1, 0, 1}},
        {"running beats unknown however loaded", {snap(1, 0), snap(3, 50)}, {1, 1, 1, 1}},
        {"error beats unknown beats not responding", {snap(0, 0), snap(1, 0), snap(2, 9)},
         {2, 2, 2, 2}},
        {"not running: load is not compared", {snap(1, 9), snap(1, 0)}, {0, 1, 0, 1}},
        {"not responding is used when nothing else is", {snap(0, 0), snap(3, 0, true)},
         {0, 0, 0, 0}},
        {"nothing available", {snap(3, 0, true), snap(3, 0, true)}, {2, 2, 2, 2}},
        {"least loaded among three, then turns", {snap(3, 4), snap(3, 1), snap(3, 1)},
         {1, 2, 1, 2}},
        {"one server running", {snap(3, 7)}, {0, 0, 0, 0}},
        {"one server not responding", {snap(0, 0)}, {0, 0, 0, 0}},
        {"one server unknown", {snap(1, 0)}, {0, 0, 0, 0}},
        {"one server unavailable", {snap(3, 0, true)}, {1, 1, 1, 1}},
    };
    for (Case& c : cases) {
        // A new junction per case, because the round-robin counter lives in it: turns used up by
        // one case would shift the next, and {0, 1, 0, 1} could come out as {1, 0, 1, 0}.
        FakeJunction j("/app");
        std::vector<uint32_t> picks;
        for (int i = 0; i < 4; ++i) {
            // The four choices share the junction, so ties take turns. With loads 4, 1, 1 server 0
            // drops out and the other two alternate: 1, 2, 1, 2.
            picks.push_back(j.chooseServer(c.snaps.data(), static_cast<uint32_t>(c.snaps.size())));
        }
        EXPECT_EQ(picks, c.picks) << c.what;
    }
}

TEST_F(RemoteJunctionTest, FailsOverToTheNextServerWithinOneRequest) {
    auto j = make(2);
    ASSERT_NE(j, nullptr);
    // s0 running, s1 not tried yet: s0 is chosen, stops answering, s1 serves the request.
    ASSERT_EQ(exchange(j->server(0)), 0u);
    // One failure only: after it s0 would answer 200 again, so the later request shows that s0 is
    // avoided for its health and not because it still fails.
    j->server(0)->script({{JCT_S_NOT_RESPONDING, 0, {}}});
    HTTPResponse response;
    EXPECT_EQ(forward(j.get(), &response), 0u);
    EXPECT_EQ(response.getStatusCode(), 200u);
    EXPECT_EQ(j->answeredBy, j->server(1));
    EXPECT_EQ(j->server(0)->health(), JCT_HEALTH_NOT_RESPONDING);
    EXPECT_EQ(j->server(1)->health(), JCT_HEALTH_RUNNING);
    EXPECT_EQ(jct_logged_count(JCT_S_LOST_CONTACT), 1);
    // The next request goes to the running server only.
    EXPECT_EQ(forward(j.get()), 0u);
    // The two calls of s0 are the direct exchange and the failed attempt; the two of s1 are the
    // failover and the request just made.
    EXPECT_EQ(j->server(0)->calls(), 2u);
    EXPECT_EQ(j->server(1)->calls(), 2u);
    // Both fail: the last status is answered, mapped to 503.
    j->server(0)->script({{JCT_S_NOT_RESPONDING, 0, {}}});
    j->server(1)->script({{JCT_S_NOT_RESPONDING, 0, {}}});
    // Now s1 is tried first, being the running one, and s0 after it. s0 was already known as not
    // responding, so its second failure adds no message.
    EXPECT_EQ(forward(j.get()), static_cast<uint32_t>(RJ_S_SERVICE_UNAVAILABLE));
    EXPECT_EQ(jct_logged_count(JCT_S_LOST_CONTACT), 2);  // s1's loss, once

    // The back end's request: mapped URI, hop headers gone, Via of this proxy.
    Sent s = j->server(1)->sent().front();
    // Of the first request s1 got, the one that failed over, so the checks also show that a
    // request sent on to a second server is complete. The client's Host, proxy.example, is not
    // passed on.
    EXPECT_EQ(s.uri, "/page?x=1");
    EXPECT_EQ(s.via, "HTTP/1.1 myhost:443");
    EXPECT_EQ(s.host, "");
}

// The Via's port is the accepting interface's of each request, also when it changes between
// requests of one thread.
TEST_F(RemoteJunctionTest, ViaCarriesEachRequestsWebPort) {
    auto j = make(1);
    ASSERT_NE(j, nullptr);
    // A repeated port checks the unchanged case, and the final 443 that nothing sticks from the
    // ports before it. 0 and -1 are written as they are, so -1 gives "HTTP/1.1 myhost:-1".
    const int32_t ports[] = {443, 8443, 8443, 0, -1, 443};
    for (int32_t port : ports) {
        HTTPResponse response;
        ASSERT_EQ(forward(j.get(), &response, "GET", 0, port), 0u);
    }
    std::vector<Sent> sent = j->server(0)->sent();
    // Must hold before the loop, which uses the same index for sent and ports.
    ASSERT_EQ(sent.size(), std::size(ports));
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].via, "HTTP/1.1 myhost:" + std::to_string(ports[i])) << i;
    }
}

TEST_F(RemoteJunctionTest, ReadFailuresFailOverOnlyWithFailoverOnRead) {
    struct Case {
        int failoverOnRead;
        uint32_t failure;
        // Whether s1 gets the request after s0 fails. If so the request succeeds with 0, else the
        // failure itself is returned, not mapped to 503.
        bool secondTried;
    } cases[] = {
        {0, JCT_S_STATUS_UNREADABLE, false},
        {0, JCT_S_HEADERS_UNREADABLE, false},
        {1, JCT_S_STATUS_UNREADABLE, true},
        {1, JCT_S_HEADERS_UNREADABLE, true},
        {0, 0x38cf0001u, true},  // a failure before the request went out
    };
    for (const Case& c : cases) {
        vx_cfg.junction_failover_on_read = c.failoverOnRead;
        auto j = make(2);
        ASSERT_NE(j, nullptr);
        // s0 is the first choice here: both servers are still unknown, so they go in turn, and the
        // turn of a new junction starts at the first.
        j->server(0)->script({{c.failure, 0, {}}});
        uint32_t st = forward(j.get());
        EXPECT_EQ(j->server(1)->calls(), c.secondTried ? 1u : 0u) << std::hex << c.failure;
        EXPECT_EQ(st, c.secondTried ? 0u : c.failure) << std::hex << c.failure;
    }
}

TEST_F(RemoteJunctionTest, PartlySentBodyNeverGoesToASecondServer) {
    auto j = make(2);
    ASSERT_NE(j, nullptr);
    // Failover on read is on in this test, and the status still ends the request: what was already
    // read of the client's body could not be given to another server.
    j->server(0)->script({{RJ_S_REPLAY_FAILED, 0, {}}});
    EXPECT_EQ(forward(j.get()), static_cast<uint32_t>(RJ_S_REPLAY_FAILED));
    EXPECT_EQ(j->server(1)->calls(), 0u);
}

TEST_F(RemoteJunctionTest, OfflineAndThrottledServers) {
    auto j = make(2);
    ASSERT_NE(j, nullptr);
    j->setServerOperationalMode(j->server(0)->getUUID(), JCT_SERVER_OFFLINE);
    j->setServerOperationalMode(j->server(1)->getUUID(), JCT_SERVER_OFFLINE);
    // No connection is attempted.
    EXPECT_EQ(forward(j.get()), static_cast<uint32_t>(RJ_S_ALL_OFFLINE));
    EXPECT_EQ(j->server(0)->calls() + j->server(1)->calls(), 0u);

    // s1 throttled now: only sessions made before the throttle time still reach it.
    int64_t since = j->setServerOperationalMode(j->server(1)->getUUID(), JCT_SERVER_THROTTLED);
    ASSERT_GT(since, 0);
    // The mode comes with its time, in the state and in the definition.
    JunctionServerState state = j->server(1)->getState();
    EXPECT_EQ(state.mode, static_cast<uint32_t>(JCT_SERVER_THROTTLED));
    EXPECT_EQ(state.throttledSince, since);
    JunctionDefinition d;
    ASSERT_EQ(j->fillDefinition(&d), 0u);
    EXPECT_EQ(d.remote.servers[1].operationalMode, static_cast<uint32_t>(JCT_SERVER_THROTTLED));
    EXPECT_EQ(d.remote.servers[1].throttledSince, since);
    EXPECT_EQ(d.remote.servers[0].operationalMode, static_cast<uint32_t>(JCT_SERVER_OFFLINE));
    EXPECT_EQ(d.remote.servers[0].throttledSince, 0);
    // No session counts as a new one, so the throttled server refuses it just as it refuses the
    // session made 10 after the throttle time. The session made 10 before it is served.
    EXPECT_EQ(forward(j.get(), "GET", 0), static_cast<uint32_t>(RJ_S_ALL_OFFLINE));
    EXPECT_EQ(forward(j.get(), "GET", since + 10), static_cast<uint32_t>(RJ_S_ALL_OFFLINE));
    EXPECT_EQ(j->server(1)->calls(), 0u);
    EXPECT_EQ(forward(j.get(), "GET", since - 10), 0u);
    EXPECT_EQ(j->server(1)->calls(), 1u);
    // An unknown UUID changes nothing.
    ks_uuid_t other{};
    // 0 tells the caller that no server has this UUID; a mode that was set to throttled returned a
    // time above 0.
    EXPECT_EQ(j->setServerOperationalMode(other, JCT_SERVER_OFFLINE), 0);
    // Listings skip offline servers; all offline answers as such.
    std::vector<std::string> list;
    // s0 is offline and s1 throttled at this point: throttling turns away new sessions but does
    // not keep a server from being listed.
    EXPECT_EQ(j->doListObjects("/", &list), 0u);
    j->setServerOperationalMode(j->server(1)->getUUID(), JCT_SERVER_OFFLINE);
    EXPECT_EQ(j->doListObjects("/", &list), static_cast<uint32_t>(RJ_S_ALL_OFFLINE));
}

TEST_F(RemoteJunctionTest, StatefulRequestsGoToTheirServer) {
    for (int newOnError = 0; newOnError < 2; ++newOnError) {
        vx_cfg.junction_use_new_stateful_on_error = newOnError;
        auto j = make(2);
        ASSERT_NE(j, nullptr);
        ASSERT_EQ(exchange(j->server(0)), 0u);  // s0 running, s1 unknown
        ASSERT_EQ(exchange(j->server(1)), 0u);
        // Both servers run with equal load, and a new junction would start with s0; an answer from
        // s1 therefore shows that the preference was followed.
        j->preferredServer = j->server(1);
        EXPECT_EQ(forward(j.get()), 0u);
        EXPECT_EQ(j->answeredBy, j->server(1));
        EXPECT_FALSE(j->newStatefulServer);

        // The stateful server fails: another one only with use-new-stateful-on-error.
        j->server(1)->script({{JCT_S_NOT_RESPONDING, 0, {}}});
        j->answeredBy = nullptr;
        uint32_t st = forward(j.get());
        // With the option on, s0 takes over and the record is marked, so that the client can be
        // tied to its new server. With it off the failure is final although s0 is running.
        if (newOnError != 0) {
            EXPECT_EQ(st, 0u);
            EXPECT_EQ(j->answeredBy, j->server(0));
            EXPECT_TRUE(j->newStatefulServer);
        } else {
            EXPECT_EQ(st, static_cast<uint32_t>(RJ_S_SERVICE_UNAVAILABLE));
            EXPECT_EQ(j->server(0)->calls(), 1u);  // only the exchange above
        }

        // The stateful server offline.
        j->setServerOperationalMode(j->server(1)->getUUID(), JCT_SERVER_OFFLINE);
        // Counted here because the two passes differ: with the option off s0 has had 1 call and
        // stays at 1; with it on it has had 2, the second from the failover, and goes to 3.
        size_t before = j->server(0)->calls();
        st = forward(j.get());
        // With the option off the answer is RJ_S_ALL_OFFLINE even though s0 is online, since only
        // the stateful server counted.
        EXPECT_EQ(st, newOnError != 0 ? 0u : static_cast<uint32_t>(RJ_S_ALL_OFFLINE));
        EXPECT_EQ(j->server(0)->calls(), before + (newOnError != 0 ? 1u : 0u));
    }
}

TEST_F(RemoteJunctionTest, ResendAfter401PassesOnlyTheBackEndsOwnCookies) {
    auto j = make(1);
    ASSERT_NE(j, nullptr);
    // What the web-server junction puts into every server request: a jar cookie, the token
    // cookie, the session cookie and its "_2" form.
    j->addedCookies = {{"jarred", "j1"},
                       {"zorb-token", "t0ken"},
                       {"vg-session", "secret"},
                       {"vg-session_2", "secret2"}};
    // SetUp does not set this name, so the test puts it back to null itself right after the
    // request.
    vx_derived.tcp_session_cookie_name2 = const_cast<char*>("vg-session_2");
    // The 401 sets an ordinary cookie and one with the session cookie's name; the retry's answer
    // sets another. Both answers come from the same server within one client request.
    j->server(0)->script({{0, 401, {{"app", "42"}, {"vg-session", "forged"}}},
                          {0, 200, {{"later", "1"}}}});
    HTTPResponse response;
    EXPECT_EQ(forward(j.get(), &response), 0u);
    vx_derived.tcp_session_cookie_name2 = nullptr;
    EXPECT_EQ(response.getStatusCode(), 200u);
    std::vector<Sent> sent = j->server(0)->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].cookies.count("app=42"), 1u);  // the resend carried the 401's cookie

    std::set<std::string> toBrowser;
    CookieSetIterator it(&response.getCookies());
    while (it.moveNext() != 0) {
        toBrowser.insert(std::string(it.getConstCurrent()->name.c_str()) + "=" +
                         it.getConstCurrent()->value.c_str());
    }
    // Cookies of both answers reach the browser. Missing are those the junction had added to the
    // server request, which must not leak to the client, and the back end's own "vg-session",
    // which would overwrite the proxy's session cookie.
    EXPECT_EQ(toBrowser, (std::set<std::string>{"app=42", "later=1"}));
}

TEST_F(RemoteJunctionTest, HealthFollowsResponseCodeRules) {
    conf("response-code-rules = +2?? +3?? -*\n");
    auto j = make(1);
    ASSERT_NE(j, nullptr);
    FakeServer* s = j->server(0);
    struct Step {
        // What the server's own exchange returns; result is what the caller gets. They differ for
        // code 1234, where the exchange worked but the code is refused with JCT_S_BAD_STATUS_CODE
        // and the health stays as it was.
        uint32_t status;
        uint32_t code;
        uint32_t result;
        uint32_t health;
        // Running totals, not per-step counts. A step that repeats them logged nothing: 503 after
        // 500 leaves lost at 1, since contact was already lost.
        int lost;
        int regained;
    } steps[] = {
        {0, 200, 0, JCT_HEALTH_RUNNING, 0, 0},
        {0, 302, 0, JCT_HEALTH_RUNNING, 0, 0},
        {0, 500, 0, JCT_HEALTH_NOT_RESPONDING, 1, 0},
        {0, 503, 0, JCT_HEALTH_NOT_RESPONDING, 1, 0},
        {0, 204, 0, JCT_HEALTH_RUNNING, 1, 1},
        {0, 1234, JCT_S_BAD_STATUS_CODE, JCT_HEALTH_RUNNING, 1, 1},
        {JCT_S_NOT_RESPONDING, 0, JCT_S_NOT_RESPONDING, JCT_HEALTH_NOT_RESPONDING, 2, 1},
        {JCT_S_BODY_TOO_SHORT, 0, JCT_S_BODY_TOO_SHORT, JCT_HEALTH_NOT_RESPONDING, 2, 1},
        {JCT_S_CLIENT_READ, 0, JCT_S_CLIENT_READ, JCT_HEALTH_NOT_RESPONDING, 2, 1},
        {0x38cf0001u, 0, 0x38cf0001u, JCT_HEALTH_ERROR, 2, 1},
        {0, 200, 0, JCT_HEALTH_RUNNING, 2, 1},
        // A reset connection, then refused ones: contact was lost, said once.
        {0x38cf0001u, 0, 0x38cf0001u, JCT_HEALTH_ERROR, 2, 1},
        {JCT_S_NOT_RESPONDING, 0, JCT_S_NOT_RESPONDING, JCT_HEALTH_NOT_RESPONDING, 3, 1},
        {JCT_S_NOT_RESPONDING, 0, JCT_S_NOT_RESPONDING, JCT_HEALTH_NOT_RESPONDING, 3, 1},
        {0, 200, 0, JCT_HEALTH_RUNNING, 3, 2},
    };
    // Counts exchanges so far. It is raised inside the totalRequests check, so that check expects
    // 1 after the first step, and failure texts after it show a number one higher than those
    // before. Failed exchanges count in the total as well.
    uint32_t n = 0;
    for (const Step& step : steps) {
        s->script({{step.status, step.code, {}}});
        EXPECT_EQ(exchange(s), step.result) << n;
        JunctionServerState state = s->getState();
        EXPECT_EQ(state.health, step.health) << n;
        EXPECT_EQ(state.activeRequests, 0u) << n;
        EXPECT_EQ(state.totalRequests, ++n);
        EXPECT_EQ(jct_logged_count(JCT_S_LOST_CONTACT), step.lost) << n;
        EXPECT_EQ(jct_logged_count(JCT_S_REGAINED_CONTACT), step.regained) << n;
    }

    // A server down from the start: its first failure is logged, once, and so is its
    // coming up.
    j = make(1);
    ASSERT_NE(j, nullptr);
    // Replacing j deleted the first junction together with the server s points to, so s must not
    // be used from here on. The message counts go on from the table's end, 3 lost and 2 regained,
    // hence the comparison with the values taken here.
    int lostBefore = jct_logged_count(JCT_S_LOST_CONTACT);
    int regainedBefore = jct_logged_count(JCT_S_REGAINED_CONTACT);
    j->server(0)->script({{JCT_S_NOT_RESPONDING, 0, {}}, {JCT_S_NOT_RESPONDING, 0, {}},
                          {0, 200, {}}});
    exchange(j->server(0));
    EXPECT_EQ(jct_logged_count(JCT_S_LOST_CONTACT), lostBefore + 1);
    exchange(j->server(0));
    EXPECT_EQ(jct_logged_count(JCT_S_LOST_CONTACT), lostBefore + 1);
    exchange(j->server(0));
    EXPECT_EQ(jct_logged_count(JCT_S_REGAINED_CONTACT), regainedBefore + 1);

    conf("response-code-rules = -404\n");
    j = make(1);
    ASSERT_NE(j, nullptr);
    // The 404 arrives as a perfectly good exchange; the rule alone turns it into a server that is
    // not responding.
    j->server(0)->script({{0, 200, {}}, {0, 404, {}}});
    exchange(j->server(0));
    exchange(j->server(0));
    EXPECT_EQ(j->server(0)->health(), JCT_HEALTH_NOT_RESPONDING);

    // A rule without its sign refuses the junction.
    for (const char* bad : {"404", "+", "+2?? 5xx"}) {
        conf(std::string("response-code-rules = ") + bad + "\n");
        uint32_t st = 0;
        EXPECT_EQ(make(1, &st), nullptr) << bad;
        EXPECT_EQ(st, static_cast<uint32_t>(JCT_S_CONFIG_NOT_VALID)) << bad;
    }
}

// Lets exchanges on other threads in and out in a chosen order.
class Gate {
  public:
    // Reports the caller as inside, then waits for a permit and uses it up. A permit given earlier
    // is not lost, so arrive also returns at once after an open that came first.
    void arrive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_inside;
        // One condition serves both kinds of waiter, so all are woken: waking just one could pick
        // a thread waiting for a permit and leave waitInside asleep.
        m_cond.notify_all();
        m_cond.wait(lock, [&] { return m_open > 0; });
        --m_open;
    }
    // Returns once n threads have arrived since the gate was made. Arrivals are never taken back,
    // so a new round of counting needs a new Gate.
    void waitInside(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait(lock, [&] { return m_inside >= n; });
    }
    void open(int n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open += n;
        m_cond.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_inside = 0;
    int m_open = 0;
};

TEST_F(RemoteJunctionTest, AServerBusyOnAnotherThreadIsPassedOver) {
    auto j = make(2);
    ASSERT_NE(j, nullptr);
    FakeServer* busy = j->server(0);
    FakeServer* idle = j->server(1);
    // Load is compared only among running servers, so both are brought to that state before one is
    // kept busy.
    ASSERT_EQ(exchange(busy), 0u);
    ASSERT_EQ(exchange(idle), 0u);
    Gate gate;
    busy->hook([&](HTTPRequest*, HTTPResponse* r) {
        gate.arrive();
        r->setStatusCode(200);
        return 0u;
    });
    std::thread a([&] { exchange(busy); });
    // Until the helper is inside the hook, the busy server's active count may still be 0 and the
    // choice below could go either way.
    gate.waitInside(1);
    EXPECT_EQ(busy->getState().activeRequests, 1u);
    // The total already includes the exchange in progress: it is counted at the start, the first
    // being the one that made the server run.
    EXPECT_EQ(busy->getState().totalRequests, 2u);
    size_t before = idle->sent().size();
    for (int i = 0; i < 4; ++i) {
        // The loads are 1 against 0 each time, so all four go to the idle server; one sent to the
        // busy server would wait in the gate, which has no permit yet. An ASSERT failing here
        // would leave with the thread unjoined, and that ends the process.
        EXPECT_EQ(forward(j.get()), 0u) << i;
    }
    EXPECT_EQ(idle->sent().size(), before + 4);
    gate.open(1);
    a.join();
    EXPECT_EQ(busy->getState().activeRequests, 0u);
}

TEST_F(RemoteJunctionTest, OverlappingExchangesReportEachTransitionOnce) {
    auto j = make(1);
    ASSERT_NE(j, nullptr);
    FakeServer* s = j->server(0);
    ASSERT_EQ(exchange(s), 0u);  // running

    // Two exchanges that both began while the server ran both find it gone: one message.
    {
        Gate gate;
        s->hook([&](HTTPRequest*, HTTPResponse*) {
            gate.arrive();
            return static_cast<uint32_t>(JCT_S_NOT_RESPONDING);
        });
        std::thread a([&] { exchange(s); });
        std::thread b([&] { exchange(s); });
        // Both must be inside before either is let out. If one finished first, the other could
        // begin with the server already marked as gone, and nothing would overlap.
        gate.waitInside(2);
        gate.open(2);
        a.join();
        b.join();
        EXPECT_EQ(jct_logged_count(JCT_S_LOST_CONTACT), 1);
        EXPECT_EQ(s->health(), JCT_HEALTH_NOT_RESPONDING);
    }
    // Back: two overlapping successes, one message.
    {
        Gate gate;
        // The previous hook refers to the gate of the block that has just ended, so it has to be
        // replaced before the next exchange.
        s->hook([&](HTTPRequest*, HTTPResponse* r) {
            gate.arrive();
            r->setStatusCode(200);
            return 0u;
        });
        std::thread a([&] { exchange(s); });
        std::thread b([&] { exchange(s); });
        gate.waitInside(2);
        gate.open(2);
        a.join();
        b.join();
        EXPECT_EQ(jct_logged_count(JCT_S_REGAINED_CONTACT), 1);
        EXPECT_EQ(s->health(), JCT_HEALTH_RUNNING);
    }
    // A success that began before another exchange found the server gone does not undo it.
    {
        Gate slow;
        s->hook([&](HTTPRequest*, HTTPResponse* r) {
            slow.arrive();
            r->setStatusCode(200);
            return 0u;
        });
        std::thread a([&] { exchange(s); });
        // The slow exchange has passed the answer queue once it is inside. Scripting the failure
        // any earlier could let it take the answer meant for the second exchange.
        slow.waitInside(1);
        // The slow exchange keeps running its own copy of the hook; the next one no longer meets
        // the gate and uses the script.
        s->hook(nullptr);
        s->script({{JCT_S_NOT_RESPONDING, 0, {}}});
        exchange(s);
        slow.open(1);
        a.join();
        // The success ends last but began first, so what it learned is older than the failure: the
        // health stays, and no regained message is logged.
        EXPECT_EQ(s->health(), JCT_HEALTH_NOT_RESPONDING);
        EXPECT_EQ(jct_logged_count(JCT_S_LOST_CONTACT), 2);
        EXPECT_EQ(jct_logged_count(JCT_S_REGAINED_CONTACT), 1);
    }
    EXPECT_EQ(s->getState().activeRequests, 0u);
}

TEST_F(RemoteJunctionTest, HealthCheckPingsAndDowngradesTheProtocol) {
    conf("ping-uri = /health\nping-method = GET\n");
    auto j = make(1);
    ASSERT_NE(j, nullptr);
    FakeServer* s = j->server(0);
    // 505 says that the server does not accept the request's HTTP version, which makes the server
    // be addressed with HTTP/1.0 from then on, also for a client that speaks HTTP/1.1.
    s->script({{0, 505, {}}});
    s->ping();
    ASSERT_EQ(s->calls(), 1u);
    EXPECT_EQ(s->sent()[0].method, "GET");
    EXPECT_EQ(s->sent()[0].uri, "/health");
    EXPECT_EQ(s->sent()[0].version, "HTTP/1.1");
    EXPECT_FALSE(s->usesHttp11());
    EXPECT_EQ(forward(j.get()), 0u);
    EXPECT_EQ(s->sent()[1].version, "HTTP/1.0");

    // ping-time 0: a running server is not pinged, a not-responding one is.
    vx_cfg.junction_ping_time = 0;
    s->ping();
    // Still the first ping and the forwarded request. The failing exchange and the ping after it
    // then bring the count to 4.
    EXPECT_EQ(s->calls(), 2u);
    s->script({{JCT_S_NOT_RESPONDING, 0, {}}});
    exchange(s);
    s->ping();
    EXPECT_EQ(s->calls(), 4u);
    // An offline server is never pinged.
    j->setServerOperationalMode(s->getUUID(), JCT_SERVER_OFFLINE);
    s->ping();
    EXPECT_EQ(s->calls(), 4u);
}

TEST_F(RemoteJunctionTest, HealthCheckThreadStopsBetweenPings) {
    auto j = make(2);
    ASSERT_NE(j, nullptr);
    Gate pinged;
    // Here the gate works the other way round: the health thread gives a permit with each ping and
    // the test waits for one with arrive.
    j->server(0)->hook([&](HTTPRequest*, HTTPResponse* r) {
        pinged.open(1);
        r->setStatusCode(200);
        return 0u;
    });
    j->start(nullptr);
    EXPECT_TRUE(j->server(0)->healthCheckRunning());
    EXPECT_TRUE(j->server(1)->healthCheckRunning());
    pinged.arrive();  // the first ping came at once; the thread now waits ping-time
    // The ping's outcome is recorded once the exchange returns, on the health thread: wait
    // for it, as a stop during the exchange would leave the health unknown.
    for (int i = 0; i < 1000 && j->server(0)->health() != JCT_HEALTH_RUNNING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The hook refers to pinged, which is destroyed before j when the test ends, so the health
    // threads must have ended by then.
    j->stop();
    EXPECT_FALSE(j->server(0)->healthCheckRunning());
    EXPECT_FALSE(j->server(1)->healthCheckRunning());
    EXPECT_EQ(j->server(0)->health(), JCT_HEALTH_RUNNING);
    j->stop();  // nothing left to stop

    // A started junction that is deleted ends its health checks before its servers go.
    auto k = make(2);
    ASSERT_NE(k, nullptr);
    k->start(nullptr);
    k.reset();
}

TEST_F(RemoteJunctionTest, HealthCheckBlockedOnItsSocketIsShutDown) {
    // A time-out that would keep the stop waiting for hours if the socket stayed open.
    conf("http-timeout = 7200\n");
    auto j = make(1);
    ASSERT_NE(j, nullptr);
    FakeServer* s = j->server(0);
    int pair[2];
    // The other end stays open and silent, so the recv below gets neither data nor an end of file
    // and blocks until pair[0] itself is shut down.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Gate blocked;
    // Written by the health thread and read by the test only after stop, when that thread has
    // ended; so it needs no lock.
    bool sawEnd = false;
    s->hook([&](HTTPRequest*, HTTPResponse*) {
        // Makes the socket known to the server while the hook runs, so that stop can shut it down.
        // It has to come before blocked.open, which tells the test that it may stop the check.
        JunctionServer::PingSocket registered(*s, pair[0]);
        blocked.open(1);
        char byte;
        ssize_t n = ::recv(pair[0], &byte, 1, 0);  // the peer never writes
        sawEnd = n <= 0;
        return static_cast<uint32_t>(JCT_S_NOT_RESPONDING);
    });
    ASSERT_TRUE(s->startHealthCheck());
    // Wait until the check has registered its socket; an earlier stop could end the check before
    // it got that far and would not test the shutdown.
    blocked.arrive();
    s->stop();
    EXPECT_FALSE(s->healthCheckRunning());
    EXPECT_TRUE(sawEnd);
    // A check cut short by the stop says nothing about the server.
    EXPECT_EQ(s->health(), JCT_HEALTH_UNKNOWN);
    EXPECT_EQ(jct_logged_count(JCT_S_LOST_CONTACT), 0);
    EXPECT_EQ(s->getState().activeRequests, 0u);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(RemoteJunctionTest, ServerURLPrefixes) {
    struct Case {
        const char* host;
        uint16_t port;
        bool isDefault;
        std::vector<std::string> names;
    } cases[] = {
        {"host", 80, true, {"http://host", "http://host:", "http://host:80"}},
        {"Host", 8080, false, {"http://host:8080"}},
        {"host:80", 80, true, {"http://host:80"}},
        {"host:", 80, true, {"http://host:", "http://host:80"}},
        {"[::1]:8080", 8080, false, {"http://[::1]:8080"}},
    };
    for (const Case& c : cases) {
        auto j = make(1);
        ASSERT_NE(j, nullptr);
        // With the default port the expected prefixes are the bare host, the host with an empty
        // port and the host with the port, since a URL may use each form. Another port gives one
        // form. A host that already carries a port is not given a second, and the host is
        // lower-cased.
        j->server(0)->addServerURL("http", c.host, c.port, c.isDefault);
        j->server(0)->addHostName("HTTP://HOST:80");  // already there in another case
        std::vector<std::string> names;
        j->doAddServerHostNames(&names);
        std::vector<std::string> expected = c.names;
        // The extra name ends up in the list once: it is already there for "host" with port 80,
        // and for "Host" with port 8080 it is added at the end, in lower case.
        if (std::find(expected.begin(), expected.end(), "http://host:80") == expected.end()) {
            expected.push_back("http://host:80");
        }
        EXPECT_EQ(names, expected) << c.host;
    }
}

TEST_F(RemoteJunctionTest, HeaderNamesHeadersNeverPassAClientsOwn) {
    // The number selects the source of the value: 0 the configured server name, 3 the canonical
    // host name, 4 the client header named in the third field. The entry with a null name ends the
    // table.
    vx_derived_settings::header_name names[] = {
        {0, const_cast<char*>("kq-server"), nullptr},
        {1, const_cast<char*>("kq-ip"), nullptr},
        {3, const_cast<char*>("kq-host"), nullptr},
        {4, const_cast<char*>("kq-agent"), const_cast<char*>("user-agent")},
        {0, nullptr, nullptr},
    };
    vx_derived.header_names = names;
    vx_cfg.aznapi_configuration_azn_server_name = nullptr;

    // The health check's request: no context, no client request.
    HTTPRequest ping;
    ping.getHeaders().put("kq-server", "forged");
    ping.getHeaders().put("kq-ip", "6.6.6.6");
    ping.getHeaders().put("kq-agent", "forged");
    // Sources without a value here must remove the forged headers, not leave them: the server name
    // is null, and there is neither a context nor a client request. The host name is known even
    // so.
    insertHeaderNamesHeaders(nullptr, nullptr, &ping);
    EXPECT_EQ(ping.getHeaders().get("kq-server"), nullptr);
    EXPECT_EQ(ping.getHeaders().get("kq-ip"), nullptr);
    EXPECT_EQ(ping.getHeaders().get("kq-agent"), nullptr);
    ASSERT_NE(ping.getHeaders().get("kq-host"), nullptr);
    EXPECT_STREQ(ping.getHeaders().get("kq-host"), "myhost.example");

    // A client request without the named header: "NOT_FOUND"; with it, its value.
    HTTPRequest client;
    HTTPRequest server;
    server.getHeaders().put("kq-agent", "forged");
    insertHeaderNamesHeaders(nullptr, &client, &server);
    EXPECT_STREQ(server.getHeaders().get("kq-agent"), "NOT_FOUND");
    client.getHeaders().put(HTTP_HDR_USER_AGENT, "curl/8");
    vx_cfg.aznapi_configuration_azn_server_name = const_cast<char*>("vexgardd-host");
    // Run on the same server request again, so it also shows that an earlier value, here
    // "NOT_FOUND", is replaced and not added to.
    insertHeaderNamesHeaders(nullptr, &client, &server);
    EXPECT_STREQ(server.getHeaders().get("kq-agent"), "curl/8");
    EXPECT_STREQ(server.getHeaders().get("kq-server"), "vexgardd-host");
    vx_cfg.aznapi_configuration_azn_server_name = nullptr;
}

TEST_F(RemoteJunctionTest, DisabledMethodsAreRefusedBeforeAnyServer) {
    vx_derived.disabled_methods_remote = {"PUT", "DELETE"};
    auto j = make(1);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(forward(j.get(), "PUT"), static_cast<uint32_t>(RJ_S_METHOD_DISABLED));
    EXPECT_EQ(forward(j.get(), "put"), 0u);  // exact match only
    // The one call is the lower-case "put"; the refused "PUT" never reached the server.
    EXPECT_EQ(j->server(0)->calls(), 1u);
    vx_derived.disabled_methods_remote.clear();
}

TEST_F(RemoteJunctionTest, DefinitionAndConfiguration) {
    auto j = make(2);
    ASSERT_NE(j, nullptr);
    exchange(j->server(1));
    JunctionDefinition d;
    ASSERT_EQ(j->fillDefinition(&d), 0u);
    ASSERT_EQ(d.remote.serverCount, 2);
    EXPECT_EQ(d.remote.serverType, static_cast<uint32_t>(JCT_TYPE_TCP));
    // From the direct exchange on s1; s0 had none and stays unknown. The definition lists the
    // servers in the junction's own order.
    EXPECT_EQ(d.remote.servers[1].totalRequests, 1u);
    EXPECT_EQ(d.remote.servers[1].healthState, JCT_HEALTH_RUNNING);
    EXPECT_EQ(d.remote.servers[0].healthState, JCT_HEALTH_UNKNOWN);
    EXPECT_EQ(std::memcmp(&d.remote.servers[1].uuid, &j->server(1)->getUUID(), 16), 0);

    // Refused definitions: no servers, a server of another type, two servers with one UUID.
    uint32_t st = 0;
    EXPECT_EQ(make(0, &st), nullptr);
    EXPECT_EQ(st, static_cast<uint32_t>(RJ_S_BAD_PARAMETERS));
    JunctionDefinition twin;
    twin.point = xstrdup("/app");
    twin.type = JCT_TYPE_TCP;
    twin.remote.serverType = JCT_TYPE_TCP;
    // Neither record is given a UUID, so the two are equal.
    for (int i = 0; i < 2; ++i) {
        JunctionServerRecord* s = twin.addServer();
        s->type = JCT_TYPE_TCP;
        s->host = xstrdup("same");
        s->operationalMode = JCT_SERVER_ONLINE;
    }
    FakeJunction jt("/app");
    EXPECT_EQ(jt.configure(twin), static_cast<uint32_t>(JCT_S_SERVER_SAME_UUID));
    // A refused definition leaves no servers behind, not even the first, which was acceptable by
    // itself.
    EXPECT_EQ(jt.serverCount(), 0u);
    // The UUIDs are still equal, yet the answer is now RJ_S_BAD_PARAMETERS: the wrong type is
    // reported ahead of the duplicate.
    twin.remote.servers[1].type = JCT_TYPE_SSL;
    FakeJunction jw("/app");
    EXPECT_EQ(jw.configure(twin), static_cast<uint32_t>(RJ_S_BAD_PARAMETERS));
    EXPECT_EQ(jw.serverCount(), 0u);
}

}  // namespace
