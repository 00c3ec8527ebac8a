// The session client against the session management server ksksvd (behind the fault-injecting
// relay of tests/fixtures, which gives the answers and events no sound server gives): the eleven
// operations, result mapping, two replica members sharing sessions, outages at join, lost
// transports and a server killed during a long poll.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "tests/fixtures/dsess_events.h"
#include "tests/fixtures/dsess_server.h"
#include "webruntime/dsess/client/dsess_stub.h"
#include "webruntime/dsess/client/ksv_replica_set.h"
#include "webruntime/dsess/client/ksv_session_id.h"
#include "webruntime/dsess/client/ksv_soap_calls.h"
#include "webruntime/dsess/client/vr_dsess.h"
#include "webruntime/soap/vrwsoap_http.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace fs = std::filesystem;

namespace {

int free_port() {
    int port = 0;
    close(vrwtest::loopback_socket(&port, 0));
    return port;
}

std::string url(int port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/DSess/services/DSess";
}

// True when a request of the operation that the server received holds the text.
bool received(kstest::DsessServer& server, const std::string& op, const std::string& text) {
    for (const kstest::SoapRelay::Request& r : server.relay().requests(op)) {
        if (r.body.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

using Events = kstest::DsessEvents;

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vrdsess-server-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        server = std::make_unique<kstest::DsessServer>(dir / "server");
    }
    void TearDown() override {
        for (void*& c : clients) {
            vr_dsess_shutdown(&c);
        }
        // The client hands session values to its call-back as texts.
        for (const Events& e : events_) {
            EXPECT_EQ(0, e.sizedValues.load());
        }
        if (HasFailure()) {
            std::fprintf(stderr, "ksksvd's log:\n%s\n", server->log().c_str());
        }
        server.reset();
        fs::remove_all(dir);
    }
    // A configuration file whose cluster "c1" has the server's URL (and the extra lines).
    vrw_soap_config_interface_t* config(int port, const std::string& name = "conf",
                                        const std::string& scheme = "http",
                                        const std::string& extra = "") {
        fs::path file = dir / (name + ".conf");
        std::ofstream out(file);
        out << "[dsess]\ndsess-sess-id-pool-size = 4\ndsess-cluster-name = c1\n"
            << "[dsess-cluster]\ntimeout = 5\n"
            << "[dsess-cluster:c1]\nserver = 9," << scheme << "://127.0.0.1:" << port
            << "/DSess/services/DSess\nresponse-by = 2\n"
            << extra << "[aznapi-configuration]\nazn-server-name = test-server\n";
        out.close();
        paths.push_back(file.string());
        records.push_back({&ksw_stanza_config_interface, nullptr, "dsess", nullptr});
        records.back().context = paths.back().c_str();
        return &records.back();
    }
    void* client() {
        void* c = nullptr;
        EXPECT_EQ(0u, vr_dsess_initialize(&c));
        clients.push_back(c);
        return c;
    }
    void* join(void* c, const char* replica, const char* set, Events* events, int port,
               uint32_t expect = 0) {
        void* rs = nullptr;
        vr_dsess_callbacks_t cb = events->callbacks();
        EXPECT_EQ(expect, vr_dsess_join_replica_set(c, replica, set, config(port), &cb, 600, &rs));
        return rs;
    }

    // Call-back targets live as long as the fixture, past the clients' shutdown.
    Events& events() { return events_.emplace_back(); }

    fs::path dir;
    std::unique_ptr<kstest::DsessServer> server;
    std::deque<Events> events_;
    std::vector<void*> clients;
    std::deque<std::string> paths;
    std::deque<vrw_soap_config_interface_t> records;
};

vr_dsess_data_item_t text_item(const char* cls, const char* value) {
    return {const_cast<char*>(cls), const_cast<char*>("inst"), 0, -1, const_cast<char*>(value)};
}

// Creates a session of one item with a pool identifier (written to internal).
uint32_t create_one(void* rs, char* internal) {
    vr_dsess_data_item_t items[] = {text_item("a", "b")};
    vr_dsess_data_t data{1, items};
    unsigned version = 0;
    int clear = 0;
    internal[0] = '\0';
    return vr_dsess_create_session(rs, &data, 0, internal, nullptr, &version, &clear);
}

TEST_F(ServerTest, ElevenOperationsRoundTrip) {
    ASSERT_TRUE(server->start()) << server->log();
    Events& ev = events();
    void* c = client();
    void* rs = join(c, "replica-a", "set-1", &ev, server->port());
    ASSERT_NE(nullptr, rs);
    EXPECT_EQ(1, ev.joined.load());
    EXPECT_EQ(1, ev.joinedNew.load());
    EXPECT_STREQ("local", VR_DSESS_RETRIEVE_LOCAL_SESSION);
    EXPECT_STREQ("ksv", VR_DSESS_PRIMARY_LIST_DATA_INSTANCE);

    char binary[] = {'\x01', '\x00', '\xff'};
    vr_dsess_data_item_t items[] = {
        text_item("com.kelvani.vr.qz.user-name", "alice"),
        {const_cast<char*>("blob"), const_cast<char*>("i"), 0, 3, binary}};
    vr_dsess_data_t data{2, items};
    char internal[55] = "";
    char external[97] = "";
    unsigned version = 99;
    int clear = 7;
    ASSERT_EQ(0u, vr_dsess_create_session(rs, &data, 3, internal, external, &version, &clear));
    EXPECT_EQ(52u, strlen(internal));
    EXPECT_EQ(90u, strlen(external));
    EXPECT_EQ(0u, version);
    EXPECT_EQ(0, clear);

    char back[55];
    int v = -1;
    int notCurrent = -1;
    ASSERT_EQ(0u, vr_dsess_validate_session_id(rs, external, 1, back, &v, &notCurrent));
    EXPECT_STREQ(internal, back);
    EXPECT_EQ(0, notCurrent);

    vr_dsess_data_t got{};
    int depth = -1;
    ASSERT_EQ(0u, vr_dsess_get_session(rs, internal, VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr, &got,
                                       &v, &depth));
    ASSERT_EQ(2, got.count);
    EXPECT_STREQ("alice", got.items[0].value);
    EXPECT_STREQ("AQD/", got.items[1].value);  // binary comes back as its base64 text
    EXPECT_EQ(-1, got.items[1].valueLength);
    EXPECT_EQ(0u, vr_dsess_free_session(&got));
    EXPECT_EQ(nullptr, got.items);

    vr_dsess_data_item_t change[] = {text_item("com.kelvani.vr.qz.user-name", "alice2")};
    vr_dsess_data_t cdata{1, change};
    int newVersion = 0;
    char external2[97] = "";
    ASSERT_EQ(0u, vr_dsess_change_session(rs, &cdata, internal, 0, 1, 3, external2, &newVersion,
                                          &depth, &clear));
    EXPECT_EQ(1, newVersion);
    ASSERT_EQ(0u, vr_dsess_validate_session_id(rs, external2, 1, back, &v, nullptr));
    EXPECT_EQ(1, v);
    EXPECT_EQ(0u, vr_dsess_validate_session_id_by_compare(rs, external, external2));

    char* realm = nullptr;
    ASSERT_EQ(0u, vr_dsess_get_realm_name(rs, &realm));
    EXPECT_STREQ("realm-one", realm);
    free(realm);
    EXPECT_EQ(0u, vr_dsess_register_auth_failure(rs, "bob", "bad password"));
    EXPECT_EQ(0u, vr_dsess_ksv_status(rs));
    EXPECT_EQ(0u, vr_dsess_terminate_session(rs, internal, 0, newVersion, 0x38c58096, &depth,
                                             &newVersion));
    // Idle time-outs are queued.
    char other[55] = "";
    ASSERT_EQ(0u, vr_dsess_create_session(rs, &data, 3, other, nullptr, &version, &clear));
    EXPECT_EQ(0u, vr_dsess_idle_timeout(rs, other));
    EXPECT_TRUE(vrwtest::eventually([&] { return server->calls("idleTimeout") == 1; }));
    EXPECT_EQ(0u, vr_dsess_terminate_session(rs, other, 0, 0, 0x38c5809b, nullptr, nullptr));
    EXPECT_TRUE(vrwtest::eventually([&] { return server->calls("terminateSession") == 2; }));

    DSess stub(url(server->port()).c_str(), 0);
    stub.setTransportProperty("SOAPAction", "ping");
    EXPECT_EQ(0x38c5812c, stub.ping(0));

    vr_dsess_shutdown(&clients[0]);
    EXPECT_EQ(1, server->calls("replicaShutdown"));
    EXPECT_GE(server->calls("getUpdates"), 1);

    // Every request the client sent is well-formed XML.
    std::set<std::string> ops;
    int n = 0;
    for (const kstest::SoapRelay::Request& r : server->relay().requests()) {
        ops.insert(r.op);
        fs::path file = dir / ("request-" + std::to_string(++n) + ".xml");
        std::ofstream(file) << r.body;
        std::string cmd = "xmllint --noout '" + file.string() + "' 2>&1";
        EXPECT_EQ(0, system(cmd.c_str())) << r.op << ": " << r.body;
    }
    EXPECT_EQ(11u, ops.size());
}

TEST_F(ServerTest, ResultCodesMapAsTheClientPromises) {
    ASSERT_TRUE(server->start()) << server->log();
    Events& ev = events();
    void* rs = join(client(), "replica-a", "set-1", &ev, server->port());
    ASSERT_NE(nullptr, rs);
    struct Case {
        const char* mode;
        uint32_t code;
        uint32_t expect;
    } cases[] = {
        {"result", 0x38c5812c, 0},
        {"result", 0x38c58130, 0x38c58130},
        {"result", 0x38c5813e, 0x38c5813e},
        {"result", 0x38c58146, 0x38c58146},
        {"result", 0x38c58131, 0x38a0a13d},
        {"result", 0x38c58138, 0x38a0a13e},
        {"result", 0x38c58132, 0x38c58132},
        {"result", 0x38c58135, 0x38c58135},
        {"result", 0x38c5813c, 0x38c5813c},
        {"result", 0x38c5812f, 0x38a0a12d},
        {"result", 0, 0},
        {"fault", 0, 0x38c5813b},  // the server could not complete the operation
        {"garbage", 0, 0x38a0a13c},
        {"noreturn", 0, 0x38a0a13c},
    };
    for (const Case& c : cases) {
        server->behave("registerAuthFailure", c.mode, c.code);
        EXPECT_EQ(c.expect, vr_dsess_register_auth_failure(rs, "bob", "why"))
            << c.mode << " " << std::hex << c.code;
    }
    // A typed operation answered without its return element is no answer either.
    server->behave("getSession", "noreturn");
    vr_dsess_data_t got{};
    int v = 0;
    int d = 0;
    EXPECT_EQ(0x38a0a13cu, vr_dsess_get_session(rs, "x", "local", nullptr, &got, &v, &d));
    // A server that answers nothing: no response, then unreachable until the member pings well.
    // (twice: a kept-alive connection closed without an answer is tried once more afresh)
    server->behave("registerAuthFailure", "silent", 0, 2);
    EXPECT_EQ(0x38a0a13cu, vr_dsess_register_auth_failure(rs, "bob", "why"));
    EXPECT_EQ(0x38a0a138u, vr_dsess_ksv_status(rs));
    EXPECT_EQ(0x38a0a138u, vr_dsess_register_auth_failure(rs, "bob", "why"));
    EXPECT_TRUE(vrwtest::eventually([&] { return vr_dsess_ksv_status(rs) == 0; }));
    EXPECT_EQ(0u, vr_dsess_register_auth_failure(rs, "bob", "why"));
}

// A server that answers without a result is named with what it answered, and one that does not
// answer with its URL; each once, at the first such call, and its return once, at the first
// call it serves again. A call that got no answer logs no NTXDS0309E.
TEST_F(ServerTest, AnAnswerWithoutAResultIsLoggedWithTheServerAndTheAnswer) {
    ASSERT_TRUE(server->start()) << server->log();
    Events& ev = events();
    void* rs = join(client(), "replica-a", "set-1", &ev, server->port());
    ASSERT_NE(nullptr, rs);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server->port()) + "/DSess/services/DSess";
    struct Case {
        const char* mode;
        uint32_t status;
        const char* answer;  // null: no answer at all
    } cases[] = {
        {"fault", 0x38c5813b, "its answer: a SOAP fault (soapenv:Server): steered fault."},
        {"garbage", 0x38a0a13c, "its answer: unreadable answer (HTTP 200)"},
        {"noreturn", 0x38a0a13c, "its answer: an answer without a result."},
        {"silent", 0x38a0a13c, nullptr},
    };
    const std::string back =
        "NTXDS0406I   The session management server " + url + " of cluster c1 answers again.";
    auto count = [](const std::string& log, const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        bool silent = std::string(c.mode) == "silent";
        // Two failing calls (a silent server is tried twice a call: a kept-alive connection
        // closed without an answer is tried once more afresh), then one served.
        server->behave("registerAuthFailure", c.mode, 0, 2);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status, vr_dsess_register_auth_failure(rs, "bob", "why"));
        if (silent) {
            EXPECT_EQ(0x38a0a138u, vr_dsess_register_auth_failure(rs, "bob", "why"));
            EXPECT_TRUE(vrwtest::eventually([&] { return vr_dsess_ksv_status(rs) == 0; }));
        } else {
            EXPECT_EQ(c.status, vr_dsess_register_auth_failure(rs, "bob", "why"));
        }
        EXPECT_EQ(0u, vr_dsess_register_auth_failure(rs, "bob", "why"));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0u, count(log, "NTXDS0309E")) << log;
        EXPECT_EQ(0u, count(log, "did not return a response")) << log;
        EXPECT_EQ(1u, count(log, back)) << log;
        if (c.answer != nullptr) {
            EXPECT_EQ(1u, count(log, "NTXDS0404E   The session management server " + url +
                                         " returned no result for the registerAuthFailure call "
                                         "of cluster c1; " +
                                         c.answer))
                << log;
            EXPECT_EQ(0u, count(log, "NTXDS0405W")) << log;
        } else {
            // The cluster's only member: nobody else takes its calls.
            EXPECT_EQ(1u, count(log, "NTXDS0409W   The session management server " + url +
                                         " of cluster c1 does not answer"))
                << log;
            EXPECT_EQ(0u, count(log, "NTXDS0405W")) << log;
            EXPECT_EQ(0u, count(log, "NTXDS0404E")) << log;
        }
    }
}

TEST_F(ServerTest, TwoMembersOfOneReplicaSetShareSessions) {
    ASSERT_TRUE(server->start()) << server->log();
    Events& a = events();
    Events& b = events();
    void* ca = client();
    void* cb = client();
    void* ra = join(ca, "replica-a", "set-1", &a, server->port());
    void* rb = join(cb, "replica-b", "set-1", &b, server->port());
    ASSERT_NE(nullptr, ra);
    ASSERT_NE(nullptr, rb);
    // The same names twice fail and leave the first handle usable.
    Events& dup = events();
    EXPECT_EQ(nullptr, join(cb, "replica-b", "set-1", &dup, server->port(), 0x38a0a12d));

    vr_dsess_data_item_t items[] = {text_item("com.kelvani.vr.qz.user-name", "carol"),
                                    text_item("com.kelvani.vr.qz.credential", "secret-cred")};
    vr_dsess_data_t data{2, items};
    char internal[55] = "";
    char external[97] = "";
    unsigned version = 0;
    int clear = 0;
    ASSERT_EQ(0u, vr_dsess_create_session(ra, &data, 0, internal, external, &version, &clear));
    EXPECT_TRUE(vrwtest::eventually([&] { return b.hasChanged(std::string(internal) + "|0|"); }));
    EXPECT_FALSE(a.hasChanged(internal));
    // B checks A's cookie without asking the server, and reads the session.
    EXPECT_EQ(0u, vr_dsess_validate_session_id(rb, external, 1, nullptr, nullptr, nullptr));
    vr_dsess_data_t got{};
    int v = 0;
    int depth = 0;
    ASSERT_EQ(0u, vr_dsess_get_session(rb, internal, "local", nullptr, &got, &v, &depth));
    EXPECT_EQ(2, got.count);
    vr_dsess_free_session(&got);

    vr_dsess_data_item_t change[] = {text_item("com.kelvani.vr.qz.user-name", "carol2")};
    vr_dsess_data_t cdata{1, change};
    int nv = 0;
    ASSERT_EQ(0u,
              vr_dsess_change_session(ra, &cdata, internal, 0, 0, 0, nullptr, &nv, &depth, &clear));
    EXPECT_TRUE(vrwtest::eventually([&] {
        return b.hasChanged(std::string(internal) + "|1|") &&
               b.hasChanged(std::string(internal) +
                            "|1|com.kelvani.vr.qz.credential=secret-cred;"
                            "com.kelvani.vr.qz.user-name=carol2;");
    }));
    // Updates of another replica set are skipped (a server that sends one is scripted).
    kstest::DsessServer::Session foreign;
    foreign.found = true;
    foreign.depth = 1;
    foreign.data = {{"c", "i", "v"}};
    server->push({"replica-b"}, "set-2", "foreign", foreign);
    ASSERT_TRUE(vrwtest::eventually([&] { return server->delivered(); }));
    ASSERT_EQ(0u, vr_dsess_terminate_session(ra, internal, 0, nv, 0x38c58096, nullptr, nullptr));
    EXPECT_TRUE(vrwtest::eventually([&] { return b.hasTerminated(internal); }));
    EXPECT_FALSE(b.hasChanged("foreign"));

    // A new key reaches both members; cookies made with the old one are then not current,
    // and new ones made by one member validate as current at the other.
    server->newKey({"replica-a", "replica-b"});
    for (void* rs : {ra, rb}) {
        EXPECT_TRUE(vrwtest::eventually([&] {
            int flag = -1;
            return vr_dsess_validate_session_id(rs, external, 1, nullptr, nullptr, &flag) == 0 &&
                   flag == 1;
        }));
    }
    char ext[97] = "";
    ASSERT_EQ(0u, vr_dsess_generate_session_id(rb, "probe", 0, ext));
    int flag = -1;
    char back[55];
    EXPECT_EQ(0u, vr_dsess_validate_session_id(ra, ext, 1, back, nullptr, &flag));
    EXPECT_EQ(0, flag);
    EXPECT_STREQ("probe", back);
}

TEST_F(ServerTest, FirstJoinAnswers) {
    ASSERT_TRUE(server->start()) << server->log();
    // "Already registered": joined, the call-back says not new, and no keys came with it.
    server->behave("joinReplicaSet", "result", 0x38c58146);
    Events& known = events();
    void* c = client();
    void* rs = join(c, "replica-a", "set-1", &known, server->port());
    ASSERT_NE(nullptr, rs);
    EXPECT_EQ(1, known.joined.load());
    EXPECT_EQ(0, known.joinedNew.load());
    char ext[97];
    EXPECT_EQ(0x38a0a132u, vr_dsess_generate_session_id(rs, "abc", 0, ext));
    // Any other failure of the first join fails it.
    server->behave("joinReplicaSet", "result", 0x38c58132);
    Events& refused = events();
    EXPECT_EQ(nullptr, join(c, "replica-a", "set-2", &refused, server->port(), 0x38c58132));
    EXPECT_EQ(0, refused.joined.load());
}

// The server behind TLS with a certificate of a CA made here: the client trusts it through the
// key database (opened by its stash file) and compares the server's DN when one is set.
TEST_F(ServerTest, HttpsMemberIsVerifiedAndItsDNCompared) {
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_EQ(0, trv_stash_write_file(pki.path("keydb.sth").c_str(), ssltest::Pki::kPassword,
                                      pki.stash_key().c_str()));
    ASSERT_EQ(0, ssltest::sh("cd " + pki.dir +
                             " && openssl pkcs12 -export -name self -inkey rogue.key -in rogue.pem"
                             " -passout pass:secret -out untrusting.p12"));
    ASSERT_TRUE(pki.keydb("server.p12", "server", "server"));
    // No client certificate is asked for: the members present none.
    ASSERT_TRUE(server->start(0,
                              "ssl-keyfile = " + pki.path("server.p12") +
                                  "\nssl-keyfile-stash = " + pki.path("keydb.sth") +
                                  "\nssl-keyfile-label = server\nssl-client-cert = no\n",
                              false))
        << server->log();
    auto keys = [&](const std::string& db, const std::string& dn) {
        return "ssl-keyfile = " + pki.path(db) + "\nssl-keyfile-stash = " + pki.path("keydb.sth") +
               "\n" + (dn.empty() ? "" : "ssl-valid-server-dn = " + dn + "\n");
    };
    const std::string dn = pki.rfc2253("server.pem");
    ASSERT_EQ("CN=server.example,OU=Web,O=Test Org,C=US", dn);

    struct Case {
        const char* name;
        std::string extra;
        bool reached;
    } cases[] = {
        {"same-dn", keys("keydb.p12", dn), true},
        {"any-dn", keys("keydb.p12", ""), true},
        {"other-dn", keys("keydb.p12", "CN=other.example,O=Other Org,C=US"), false},
        {"untrusted", keys("untrusting.p12", ""), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Events& ev = events();
        void* rs = nullptr;
        vr_dsess_callbacks_t cb = ev.callbacks();
        ASSERT_EQ(0u, vr_dsess_join_replica_set(
                          client(), "replica-a", k.name,
                          config(server->daemonPort(), k.name, "https", k.extra), &cb, 600, &rs));
        ASSERT_NE(nullptr, rs);
        if (k.reached) {
            EXPECT_EQ(1, ev.joined.load());
            char internal[55];
            EXPECT_EQ(0u, create_one(rs, internal));
        } else {
            EXPECT_EQ(0, ev.joined.load());
            EXPECT_NE(0u, vr_dsess_ksv_status(rs));
        }
    }

    // An https:// member without a key database is refused at start.
    void* rs = nullptr;
    Events& ev = events();
    vr_dsess_callbacks_t cb = ev.callbacks();
    EXPECT_NE(0u, vr_dsess_join_replica_set(client(), "replica-a", "no-keys",
                                            config(server->daemonPort(), "no-keys", "https"), &cb,
                                            600, &rs));
    EXPECT_EQ(nullptr, rs);
}

// A recovery that runs while a first join is on the wire (the server lost the registrations
// of another set of the cluster) must neither turn a refused first join into success nor join
// the set behind the caller's back.
TEST_F(ServerTest, RefusedFirstJoinStaysRefusedWhileTheClusterRecovers) {
    ASSERT_TRUE(server->start()) << server->log();
    Events& ev = events();
    void* c = client();
    ASSERT_NE(nullptr, join(c, "replica-a", "set-1", &ev, server->port()));
    ASSERT_TRUE(vrwtest::eventually([&] { return server->polling() == 1; }));
    server->behave("joinReplicaSet", "result", 0x38c58132, 1, 2);
    Events& refused = events();
    std::thread refusedJoin([&] {
        EXPECT_EQ(nullptr, join(c, "replica-a", "set-2", &refused, server->port(), 0x38c58132));
    });
    // While the join waits at the relay, the daemon is started anew and has lost every
    // registration.
    ASSERT_TRUE(vrwtest::eventually([&] { return server->calls("joinReplicaSet") == 2; }));
    EXPECT_TRUE(server->restart()) << server->log();
    refusedJoin.join();
    EXPECT_EQ(0, refused.joined.load());
    // The first set joined again after the loss.
    EXPECT_TRUE(vrwtest::eventually([&] { return ev.joined.load() >= 2; }));
}

TEST_F(ServerTest, ServerDownAtFirstJoinThenStarts) {
    int port = free_port();
    Events& ev = events();
    void* c = client();
    void* rs = join(c, "replica-a", "set-1", &ev, port);
    ASSERT_NE(nullptr, rs);
    EXPECT_EQ(0, ev.joined.load());
    EXPECT_NE(0u, vr_dsess_ksv_status(rs));
    // A log-out made during the outage is kept and delivered after recovery.
    uint32_t st =
        vr_dsess_terminate_session(rs, "offline-session", 0, 0, 0x38c58096, nullptr, nullptr);
    EXPECT_TRUE(st == 0x38a0a138u || st == 0x38a0a13cu) << std::hex << st;
    // An end that must be done before it is answered fails and leaves nothing queued.
    st = vr_dsess_end_session(rs, "refused-session", 0, 0, 0x38c58096, nullptr, nullptr);
    EXPECT_TRUE(st == 0x38a0a138u || st == 0x38a0a13cu) << std::hex << st;
    ASSERT_TRUE(server->start(port)) << server->log();
    EXPECT_TRUE(vrwtest::eventually([&] { return ev.joined.load() >= 1; }));
    EXPECT_TRUE(vrwtest::eventually([&] { return server->calls("terminateSession") >= 1; }));
    EXPECT_TRUE(received(*server, "terminateSession", ">offline-session<"));
    // (a queued one would have followed the other at once)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(received(*server, "terminateSession", ">refused-session<"));
    // Sessions work once joined.
    char internal[55];
    EXPECT_EQ(0u, create_one(rs, internal));
}

// A server that is slow to answer one call but answers the pings sent meanwhile is waited for,
// not taken as hung: the call is sent once and answered, and the server stays in use.
TEST_F(ServerTest, ASlowAnswerIsWaitedForWhileTheServerAnswersPings) {
    ASSERT_TRUE(server->start()) << server->log();
    Events& ev = events();
    void* rs = join(client(), "replica-a", "set-1", &ev, server->port());
    ASSERT_NE(nullptr, rs);
    char internal[55];
    ASSERT_EQ(0u, create_one(rs, internal));
    server->behave("terminateSession", "pass", 0, 1, 4);
    const int pings = server->calls("ping");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0u, vr_dsess_end_session(rs, internal, 0, 0, 0x38c58096, nullptr, nullptr));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_GT(server->calls("ping"), pings);  // it was asked whether it lives
    EXPECT_EQ(1, server->calls("terminateSession"));
    EXPECT_EQ(0u, vr_dsess_ksv_status(rs));
    ASSERT_EQ(0u, create_one(rs, internal));
}

TEST_F(ServerTest, CreateThatLosesTheTransportQueuesALogout) {
    ASSERT_TRUE(server->start()) << server->log();
    Events& ev = events();
    void* rs = join(client(), "replica-a", "set-1", &ev, server->port());
    ASSERT_NE(nullptr, rs);
    // A kept-alive connection that closes before any byte of the answer is tried once more on
    // a new one, so both attempts must go unanswered.
    server->behave("createSession", "silent", 0, 2);
    char internal[55];
    EXPECT_EQ(0x38a0a13cu, create_one(rs, internal));
    ASSERT_EQ(52u, strlen(internal));
    EXPECT_TRUE(vrwtest::eventually([&] { return server->calls("terminateSession") >= 1; }));
    EXPECT_TRUE(received(*server, "terminateSession", std::string(">") + internal + "<"));
    EXPECT_TRUE(received(*server, "terminateSession", "reason>952467606<"));  // 0x38c58096
}

// Copies a full cache displaced before their idle time are reported at that time by the
// client's own thread, with no further call of the member; a copy whose session the member
// takes again meanwhile is not reported, and past the bound of waiting reports a copy is not
// reported at all (the session is kept, never ended under a member that may serve it).
// Each report names the member's instance and its take, which the server reads.
TEST_F(ServerTest, IdleReportsGoOutAtTheirTimeAndNonePastTheBound) {
    ASSERT_TRUE(server->start()) << server->log();
    Events& ev = events();
    void* rs = join(client(), "replica-a", "set-1", &ev, server->port());
    ASSERT_NE(nullptr, rs);
    static_cast<VRWKSVReplicaSetClient*>(rs)->idleReports().setBound(3);
    char ids[4][55];
    for (char* id : ids) {
        ASSERT_EQ(0u, create_one(rs, id));
    }
    const int64_t idleAt = time(nullptr) + 2;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0u, vr_dsess_idle_timeout_at(rs, ids[i], idleAt)) << i;
    }
    EXPECT_NE(0u, vr_dsess_idle_timeout_at(rs, ids[3], idleAt)) << "past the bound";
    EXPECT_EQ(0, server->calls("idleTimeout")) << "a displaced copy reported before its time";
    vr_dsess_data_t got{};
    int version = 0;
    int depth = 0;
    ASSERT_EQ(0u, vr_dsess_get_session(rs, ids[0], VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr, &got,
                                       &version, &depth));
    vr_dsess_free_session(&got);
    EXPECT_TRUE(vrwtest::eventually([&] { return server->calls("idleTimeout") == 2; }));
    const bool live[] = {true, false, false, true};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(live[i], server->session("set-1", ids[i]).found) << i;
    }
    EXPECT_EQ(2, server->calls("idleTimeout")) << "a report of the copy taken again went out";
    EXPECT_TRUE(received(*server, "idleTimeout", "<ns1:take>"));
    EXPECT_TRUE(received(*server, "idleTimeout", ":test-server</ns1:instance>"));
}

TEST_F(ServerTest, ServerKilledDuringALongPollIsSurvived) {
    ASSERT_TRUE(server->start()) << server->log();
    int port = server->port();
    Events& ev = events();
    void* rs = join(client(), "replica-a", "set-1", &ev, port);
    ASSERT_NE(nullptr, rs);
    ASSERT_TRUE(vrwtest::eventually([&] { return server->polling() == 1; }));
    server->stop(SIGKILL);
    ASSERT_TRUE(server->start(port)) << server->log();
    // The cluster recovers and the replica set joins the new server again.
    EXPECT_TRUE(vrwtest::eventually([&] { return ev.joined.load() >= 2; }));
    EXPECT_TRUE(vrwtest::eventually([&] { return server->calls("getUpdates") >= 1; }));
    char internal[55];
    EXPECT_EQ(0u, create_one(rs, internal));
}

std::mutex g_trace_mutex;
std::vector<std::string> g_trace_lines;

void collect_trace(int, const char* text) {
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    g_trace_lines.emplace_back(text);
}

// The internal identifier is a cookie's value on its own ("<partition>_<internal id>" names a
// held local copy), so no line shows it or the external form: sessions appear as their tag.
// The session index (the logout URL's secret token) is shown by its tag too.
TEST_F(ServerTest, TracesNeverShowCookiesOrCredentials) {
    ASSERT_TRUE(server->start()) << server->log();
    VRWSOAPTrace::setSink(collect_trace);
    Events& a = events();
    Events& b = events();
    void* ra = join(client(), "replica-a", "set-1", &a, server->port());
    void* rb = join(client(), "replica-b", "set-1", &b, server->port());
    ASSERT_NE(nullptr, rb);
    vr_dsess_data_item_t items[] = {text_item("com.kelvani.vr.qz.user-name", "dave"),
                                    text_item("com.kelvani.vr.qz.credential", "CRED-VALUE"),
                                    text_item("app.api-token", "TOKEN-VALUE"),
                                    text_item("com.kelvani.vr.ksv.session-index", "INDEX-VALUE")};
    vr_dsess_data_t data{4, items};
    char internal[55] = "";
    char external[97] = "";
    unsigned version = 0;
    int clear = 0;
    ASSERT_EQ(0u, vr_dsess_create_session(ra, &data, 0, internal, external, &version, &clear));
    EXPECT_TRUE(vrwtest::eventually([&] { return b.hasChanged(internal); }));
    EXPECT_EQ(0u, vr_dsess_validate_session_id(rb, external, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, vr_dsess_validate_session_id_by_compare(rb, external, external));
    vr_dsess_data_t got{};
    int v = 0;
    int d = 0;
    ASSERT_EQ(0u, vr_dsess_get_session(rb, internal, "local", nullptr, &got, &v, &d));
    vr_dsess_free_session(&got);
    int nv = 0;
    char changed[97] = "";
    ASSERT_EQ(0u, vr_dsess_change_session(rb, &data, internal, v, 0, 0, changed, &nv, &d, &clear));
    EXPECT_EQ(0u, vr_dsess_terminate_session(ra, internal, 0, nv, 0x38c58096, nullptr, nullptr));
    EXPECT_TRUE(vrwtest::eventually([&] { return b.hasTerminated(internal); }));
    char other[55] = "";
    ASSERT_EQ(0u, vr_dsess_create_session(rb, &data, 0, other, nullptr, &version, &clear));
    EXPECT_EQ(0u, vr_dsess_idle_timeout(rb, other));
    EXPECT_TRUE(vrwtest::eventually([&] { return server->calls("idleTimeout") == 1; }));
    VRWSOAPTrace::setSink(nullptr);
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    EXPECT_GT(g_trace_lines.size(), 20u);
    std::string signature = std::string(external).substr(62);
    std::string tag = ksv_trace_id(internal);
    bool sawDump = false;
    bool sawTag = false;
    for (const std::string& line : g_trace_lines) {
        EXPECT_EQ(std::string::npos, line.find(internal)) << line;
        EXPECT_EQ(std::string::npos, line.find(other)) << line;
        EXPECT_EQ(std::string::npos, line.find(signature)) << line;
        sawTag = sawTag || line.find(tag) != std::string::npos;
        EXPECT_EQ(std::string::npos, line.find("CRED-VALUE")) << line;
        EXPECT_EQ(std::string::npos, line.find("TOKEN-VALUE")) << line;
        EXPECT_EQ(std::string::npos, line.find("INDEX-VALUE")) << line;
        sawDump = sawDump || line.find("user-name - inst - 0 - dave") != std::string::npos;
    }
    EXPECT_TRUE(sawDump);
    EXPECT_TRUE(sawTag);
    // Both forms of one session carry the same tag; another session's differs.
    EXPECT_EQ(tag, ksv_trace_id(external));
    EXPECT_EQ(tag, ksv_trace_id(changed));
    EXPECT_NE(tag, ksv_trace_id("another"));
    EXPECT_EQ("NULL", ksv_trace_id(nullptr));
}

}  // namespace
