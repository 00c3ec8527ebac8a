// ksksvd against the session client: the eleven operations through the client's stub, two
// members sharing sessions through the long poll over HTTPS, instances of one replica name told
// apart, the concurrent-session limit (also under concurrent logins), idle reports that end a
// session once no member holds it, client authentication, bounded requests and connections, the
// stanza file's and command line's refusals, the key roll-over, the detached daemon and its
// PID file, and the stop on SIGTERM during a poll. The tests of the store's behaviour run on both
// back ends (memory and a Redis of their own); two daemons over one Redis share sessions and
// outlive each other; a Redis stopped is answered and loses nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "tests/fixtures/dsess_events.h"
#include "tests/fixtures/redis_fixture.h"
#include "tests/fixtures/soap_relay.h"
#include "webruntime/dsess/client/dsess_stub.h"
#include "webruntime/dsess/client/vr_dsess.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kOk = 0x38c5812c;
constexpr const char* kUser = "com.kelvani.vr.qz.user-name";
// The hash of a password, made by the daemon's -hash-password.
std::string hash_of(const std::string& password) {
    std::string out = ssltest::output("echo '" + password + "' | " + KSKSVD_PATH + " -hash-password");
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The members authenticate with HTTP Basic ("member", "pw-1"): the session client presents no
// certificate.
const std::string& basic() {
    static const std::string lines = "ssl-client-cert = no\nbasic-auth-user = member\n"
                                     "basic-auth-passwd-hash = " +
                                     hash_of("pw-1") + "\n";
    return lines;
}

constexpr uint32_t kNotRegistered = 0x38c5812e;
constexpr uint32_t kLimit = 0x38c58130;
constexpr uint32_t kInUse = 0x38c58131;
constexpr uint32_t kNoSuchSet = 0x38c58132;
constexpr uint32_t kNotJoined = 0x38c58133;
constexpr uint32_t kOutOfDate = 0x38c58135;
constexpr uint32_t kNotFound = 0x38c58138;
constexpr uint32_t kAlready = 0x38c58146;

// One ksksvd child process with its stanza file.
class Daemon {
  public:
    explicit Daemon(fs::path dir) : dir_(std::move(dir)) {}
    ~Daemon() { stop(SIGKILL); }

    // Starts the daemon with the [ksksvd] lines; true once it listens.
    bool start(const std::string& lines) {
        fs::path portFile = dir_ / "port";
        fs::remove(portFile);
        conf_ = (dir_ / "ksksvd.conf").string();
        std::ofstream(conf_) << "[ksksvd]\nlisten = 127.0.0.1:0\nport-file = " << portFile.string()
                             << "\npid-file = " << (dir_ / "ksksvd.pid").string() << "\n"
                             << lines;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::string log = (dir_ / "ksksvd.log").string();
            freopen(log.c_str(), "w", stderr);
            execl(KSKSVD_PATH, "ksksvd", "-config", conf_.c_str(), "-foreground", nullptr);
            _exit(127);
        }
        if (!vrwtest::eventually([&] { return fs::exists(portFile) || exited(); })) {
            return false;
        }
        std::ifstream in(portFile);
        in >> port_;
        return port_ != 0;
    }
    bool exited() {
        if (pid_ <= 0) {
            return true;
        }
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = st;
            return true;
        }
        return false;
    }
    // Sends the signal and waits for the exit; the wait status.
    int stop(int sig) {
        if (pid_ > 0) {
            kill(pid_, sig);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }
    int port() const { return port_; }
    std::string log() const {
        std::ifstream in(dir_ / "ksksvd.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    fs::path dir_;
    std::string conf_;
    pid_t pid_ = -1;
    int port_ = 0;
    int status_ = -1;
};

using Events = kstest::DsessEvents;

// The events of a poll's answer, which it frees: "u:id/version " each update, then "t:id " each
// end.
std::string heard(GetUpdatesResponse* u) {
    std::string out;
    for (int i = 0; u != nullptr && i < u->updates.m_Size; ++i) {
        out += std::string("u:") + u->updates.m_Array[i]->key->sessionID + "/" +
               std::to_string(u->updates.m_Array[i]->version) + " ";
    }
    for (int i = 0; u != nullptr && i < u->terminations.m_Size; ++i) {
        out += std::string("t:") + u->terminations.m_Array[i]->sessionID + " ";
    }
    ksv_free_deep(u);
    return out;
}

// The result of one of the stub's answers, which it frees (-1 when none came).
template <class Answer>
int result(Answer* r) {
    int res = r != nullptr ? r->result : -1;
    ksv_free_deep(r);
    return res;
}

// The stub's later calls carry the header of a member that names its instance and the take of
// each call (instance null: none, as from a member of an older release).
void name_member(DSess& stub, const char* instance, int take) {
    stub.setHeader(instance == nullptr ? std::string()
                                       : "<ns1:instance>" + std::string(instance) +
                                             "</ns1:instance><ns1:take>" + std::to_string(take) +
                                             "</ns1:take>");
}

vr_dsess_data_item_t item(const char* cls, const char* value) {
    return {const_cast<char*>(cls), const_cast<char*>("ksv"), 0, -1, const_cast<char*>(value)};
}

// Sends the bytes on a new plain connection and reads until the daemon closes it (at most the
// seconds given): what came back, and whether the daemon closed the connection.
std::pair<std::string, bool> raw_exchange(int port, const std::string& bytes, int seconds = 10) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    bool closed = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return {got, closed};
}

class KsksvdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // One directory per test; a parameterised test's name ("Case/redis") is made flat, so
        // that removing the directory leaves nothing behind.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir = fs::temp_directory_path() / ("ksksvd-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        daemon = std::make_unique<Daemon>(dir);
    }
    void TearDown() override {
        for (void*& c : clients) {
            vr_dsess_shutdown(&c);
        }
        if (HasFailure()) {
            std::fprintf(stderr, "ksksvd's log:\n%s\n", daemon->log().c_str());
        }
        daemon.reset();
        fs::remove_all(dir);
    }

    // The daemon over HTTPS with the PKI's server certificate, trusting the PKI's CA.
    bool startTls(const std::string& extra = basic()) { return startTlsOn(*daemon, extra); }
    bool startTlsOn(Daemon& d, const std::string& extra) {
        if (!pki.ok || !pki.keydb("server.p12", "server", "server") ||
            trv_stash_write_file(pki.path("keydb.sth").c_str(), ssltest::Pki::kPassword,
                                 pki.stash_key().c_str()) != 0) {
            return false;
        }
        return d.start("ssl-keyfile = " + pki.path("server.p12") +
                       "\nssl-keyfile-stash = " + pki.path("keydb.sth") +
                       "\nssl-keyfile-label = server\nrealm = realm-one\n" + extra);
    }
    // A client configuration naming the daemon, with the Basic password given, or with no
    // Basic user and the key database's certificate of that label when label is given.
    vrw_soap_config_interface_t* config(const std::string& name, const std::string& password,
                                        const std::string& label = "") {
        fs::path file = dir / (name + ".conf");
        std::ofstream out(file);
        out << "[dsess]\ndsess-sess-id-pool-size = 4\ndsess-cluster-name = c1\n"
            << "[dsess-cluster]\ntimeout = 5\n"
            << "[dsess-cluster:c1]\n";
        int priority = 9;  // the first preferred, the next ones to fail over to
        for (int port : servers.empty() ? std::vector<int>{daemon->port()} : servers) {
            out << "server = " << priority-- << ",https://127.0.0.1:" << port
                << "/DSess/services/DSess\n";
        }
        out << "response-by = 2\n"
            << "ssl-keyfile = " << pki.path("keydb.p12")
            << "\nssl-keyfile-stash = " << pki.path("keydb.sth") << "\n"
            << (label.empty() ? "basic-auth-user = member\nbasic-auth-passwd = " + password
                              : "ssl-keyfile-label = " + label)
            << "\n[aznapi-configuration]\nazn-server-name = test-server\n";
        out.close();
        paths.push_back(file.string());
        records.push_back({&ksw_stanza_config_interface, nullptr, "dsess", nullptr});
        records.back().context = paths.back().c_str();
        return &records.back();
    }
    void* join(const char* replica, const char* set, Events* ev,
               const std::string& password = "pw-1", const std::string& label = "",
               uint32_t expect = 0) {
        void* c = nullptr;
        EXPECT_EQ(0u, vr_dsess_initialize(&c));
        clients.push_back(c);
        void* rs = nullptr;
        vr_dsess_callbacks_t cb = ev->callbacks();
        EXPECT_EQ(expect, vr_dsess_join_replica_set(
                              c, replica, set, config(std::string(replica) + set, password, label),
                              &cb, 600, &rs));
        return rs;
    }
    Events& events() { return events_.emplace_back(); }

    // An exchange with the daemon by curl: the body and the HTTP status after a space.
    // options: more of curl's (an https:// URL takes the PKI's CA).
    std::string post(const std::string& body, const std::string& action,
                     const std::string& options = "", const std::string& scheme = "http") {
        std::string file = (dir / "body").string();
        std::ofstream(file) << body;
        return ssltest::output(
            "curl -s -m 10 -w ' %{http_code}' -H 'SOAPAction: " + action + "' --data-binary @" +
            file + " --cacert " + pki.path("ca.pem") + " " + options + " " + scheme +
            "://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess");
    }

    ssltest::Pki pki;
    fs::path dir;
    std::unique_ptr<Daemon> daemon;
    // The ports of the daemons a member's cluster names, the first preferred (none: daemon's).
    std::vector<int> servers;
    std::deque<Events> events_;
    std::vector<void*> clients;
    std::deque<std::string> paths;
    std::deque<vrw_soap_config_interface_t> records;
};

// The tests of the store's behaviour run on each back end: the embedded one and a Redis of
// their own.
class KsksvdStoreTest : public KsksvdTest, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        KsksvdTest::SetUp();
        if (GetParam() == "redis") {
            std::string why;
            ASSERT_TRUE(redis.start(&why)) << why;
        }
    }
    // The [store] stanza that ends the daemon's file.
    std::string store() const {
        return GetParam() == "redis" ? "[store]\ntype = redis\naddress = " + redis.address() + "\n"
                                     : "[store]\ntype = memory\n";
    }
    kstest::RedisServer redis;
};

INSTANTIATE_TEST_SUITE_P(Stores, KsksvdStoreTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

TEST_F(KsksvdTest, ElevenOperationsShareSessionsBetweenMembersOverHttps) {
    ASSERT_TRUE(startTls()) << daemon->log();
    Events& evA = events();
    Events& evB = events();
    void* a = join("replica-a", "set-1", &evA);
    void* b = join("replica-b", "set-1", &evB);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1, evA.joined.load());
    EXPECT_EQ(1, evB.joined.load());

    vr_dsess_data_item_t items[] = {item(kUser, "alice"), item("colour", "blue")};
    vr_dsess_data_t data{2, items};
    char internal[55] = "";
    char external[97] = "";
    unsigned version = 99;
    int clear = 7;
    ASSERT_EQ(0u, vr_dsess_create_session(a, &data, 0, internal, external, &version, &clear));
    EXPECT_EQ(0u, version);
    // The other member hears of the session and validates its identifier with the same keys.
    EXPECT_TRUE(
        vrwtest::eventually([&] { return evB.has(evB.changed, std::string(internal) + "|0|"); }));
    EXPECT_FALSE(evA.has(evA.changed, internal));
    char back[55];
    int v = -1;
    ASSERT_EQ(0u, vr_dsess_validate_session_id(b, external, 1, back, &v, nullptr));
    EXPECT_STREQ(internal, back);

    vr_dsess_data_t got{};
    int depth = -1;
    ASSERT_EQ(0u, vr_dsess_get_session(b, internal, VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr, &got,
                                       &v, &depth));
    ASSERT_EQ(2, got.count);
    EXPECT_STREQ("alice", got.items[0].value);
    EXPECT_STREQ("blue", got.items[1].value);
    EXPECT_EQ(0, v);
    EXPECT_EQ(1, depth);
    vr_dsess_free_session(&got);

    // A change from b keeps the items it does not name; a stale version is refused.
    vr_dsess_data_item_t change[] = {item("colour", "green")};
    vr_dsess_data_t cdata{1, change};
    int newVersion = 0;
    ASSERT_EQ(0u, vr_dsess_change_session(b, &cdata, internal, 0, 0, 0, nullptr, &newVersion,
                                          &depth, &clear));
    EXPECT_EQ(1, newVersion);
    EXPECT_EQ(0x38c58135u, vr_dsess_change_session(a, &cdata, internal, 0, 0, 0, nullptr,
                                                   &newVersion, &depth, &clear));
    EXPECT_TRUE(vrwtest::eventually([&] {
        return evA.has(evA.changed, std::string(internal) + "|1|" + kUser + "=alice;colour=green;");
    }));

    char* realm = nullptr;
    ASSERT_EQ(0u, vr_dsess_get_realm_name(a, &realm));
    EXPECT_STREQ("realm-one", realm);
    free(realm);
    EXPECT_EQ(0u, vr_dsess_register_auth_failure(a, "bob", "bad password"));

    // A log-out at a ends the session at b.
    EXPECT_EQ(0u, vr_dsess_terminate_session(a, internal, 0, 1, 0x38c58096, &depth, &newVersion));
    EXPECT_TRUE(vrwtest::eventually([&] { return evB.has(evB.terminated, internal); }));
    EXPECT_EQ(0x38a0a13eu, vr_dsess_get_session(b, internal, VR_DSESS_RETRIEVE_LOCAL_SESSION,
                                                nullptr, &got, &v, &depth));

    // An idle time-out (queued by the client) ends a session too.
    char other[55] = "";
    ASSERT_EQ(0u, vr_dsess_create_session(a, &data, 0, other, nullptr, &version, &clear));
    EXPECT_EQ(0u, vr_dsess_idle_timeout(a, other));
    EXPECT_TRUE(vrwtest::eventually([&] { return evB.has(evB.terminated, other); }));

    DSess stub(
        ("https://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess").c_str(),
        0);
    stub.setSecureSetting(
        0, ("ssl-keyfile=" + pki.path("keydb.p12") + ";ssl-keyfile-stash=" + pki.path("keydb.sth"))
               .c_str());
    stub.setTransportProperty("SOAPAction", "ping");
    stub.setTransportProperty("Authorization", "Basic bWVtYmVyOnB3LTE=");
    EXPECT_EQ(static_cast<int>(kOk), stub.ping(0));

    // replicaShutdown at a's shutdown: its membership goes, b's stays.
    vr_dsess_shutdown(&clients[0]);
    ASSERT_EQ(0u, vr_dsess_create_session(b, &data, 0, other, nullptr, &version, &clear));
}

TEST_P(KsksvdStoreTest, ConcurrentSessionLimitHoldsAcrossMembers) {
    ASSERT_TRUE(startTls(basic() + store())) << daemon->log();
    Events& evA = events();
    Events& evB = events();
    void* a = join("replica-a", "set-1", &evA);
    void* b = join("replica-b", "set-1", &evB);
    ASSERT_NE(nullptr, b);
    vr_dsess_data_item_t items[] = {item(kUser, "carol")};
    vr_dsess_data_t data{1, items};
    char first[55] = "", second[55] = "", third[55] = "";
    unsigned version = 0;
    int clear = 0;
    ASSERT_EQ(0u, vr_dsess_create_session(a, &data, 1, first, nullptr, &version, &clear));
    // Limit 1: a second session of the user is refused at the other member.
    EXPECT_EQ(0x38c58130u, vr_dsess_create_session(b, &data, 1, second, nullptr, &version, &clear));
    // Limit 2 admits it; -1 ("displace") ends the user's others, and every member hears it.
    ASSERT_EQ(0u, vr_dsess_create_session(b, &data, 2, second, nullptr, &version, &clear));
    ASSERT_EQ(0u, vr_dsess_create_session(b, &data, -1, third, nullptr, &version, &clear));
    EXPECT_TRUE(vrwtest::eventually(
        [&] { return evA.has(evA.terminated, first) && evA.has(evA.terminated, second); }));
    vr_dsess_data_t got{};
    int v = 0, depth = 0;
    EXPECT_EQ(0x38a0a13eu, vr_dsess_get_session(a, first, VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr,
                                                &got, &v, &depth));
    ASSERT_EQ(0u, vr_dsess_get_session(a, third, VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr, &got, &v,
                                       &depth));
    vr_dsess_free_session(&got);
}

constexpr const char* kPing =
    "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<e:Body><n:ping xmlns:n=\"urn:kelvani:vr:dsess\"><n:something>0</n:something></n:ping>"
    "</e:Body></e:Envelope>";

// Changes of one item through the stub's array pair.
struct Change {
    std::vector<SessionDataChange> items;
    std::vector<SessionDataChange*> pointers;
    Change(std::initializer_list<std::pair<const char*, const char*>> list) {
        for (const auto& [cls, value] : list) {
            SessionDataChange c;
            c.value = const_cast<char*>(value);
            c.dataClass = const_cast<char*>(cls);
            c.instance = const_cast<char*>("ksv");
            items.push_back(c);
        }
        for (SessionDataChange& c : items) {
            pointers.push_back(&c);
        }
    }
    SessionDataChange_ArrayTag tag() {
        return {pointers.data(), static_cast<int>(pointers.size())};
    }
};

// How many ends of the session of set-1 the instance's poll hands out (its queue is emptied).
int polled_ends(DSess& stub, const char* replica, const char* instance, const char* id) {
    stub.setTransportProperty("SOAPAction", "getUpdates");
    GetUpdatesResponse* u = stub.getUpdates(replica, instance, "set-1", 0);
    int n = 0;
    for (int i = 0; u != nullptr && i < u->terminations.m_Size; ++i) {
        n += std::string(u->terminations.m_Array[i]->sessionID) == id;
    }
    ksv_free_deep(u);
    return n;
}

// The eleven operations one after another through the client's stub, each row with the result
// it must get on the state the rows above left; a row's check looks at the rest of the answer.
TEST_P(KsksvdStoreTest, OperationsTable) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\nrealm = realm-one\nreplica-set = set-1\n"
                              "replica-set = set-2\n" +
                              store()))
        << daemon->log();
    std::string url = "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    auto as = [&](const char* op) { stub.setTransportProperty("SOAPAction", op); };
    std::string detail;  // what a row's check found wrong
    auto update = [&](SessionUpdateResponse* r, int version, int depth) {
        int res = r != nullptr ? r->result : -1;
        if (r != nullptr && res == static_cast<int>(kOk) &&
            (r->version != version || r->stackDepth != depth)) {
            detail = "version " + std::to_string(r->version) + " depth " +
                     std::to_string(r->stackDepth);
        }
        ksv_free_deep(r);
        return res;
    };
    // The items of the session as "class=value;...", its version and depth.
    auto session = [&](const char* id) {
        as("getSession");
        GetSessionResponse* g = stub.getSession("r-a", "set-1", id, "local", nullptr);
        std::string out;
        if (g != nullptr) {
            out = std::to_string(g->result == static_cast<int>(kOk) ? g->version : -1) + "/" +
                  std::to_string(g->stackDepth) + ":";
            for (int i = 0; i < g->data.m_Size; ++i) {
                out += std::string(g->data.m_Array[i]->dataClass) + "=" +
                       g->data.m_Array[i]->value + ";";
            }
        }
        ksv_free_deep(g);
        return out;
    };
    auto join = [&](const char* replica, const char* instance, const char* set) {
        as("joinReplicaSet");
        JoinReplicaSetResponse* j = stub.joinReplicaSet(replica, instance, 0, set);
        int res = j != nullptr ? j->result : -1;
        if (j != nullptr && res != static_cast<int>(kNoSuchSet) &&
            (j->currentKey == nullptr || j->currentKeyID != 1 || j->oldKey != nullptr)) {
            detail = "keys";
        }
        ksv_free_deep(j);
        return res;
    };
    // The other member's poll: its updates and terminations as "u:id/version", "t:id".
    auto poll = [&](const char* instance) {
        as("getUpdates");
        GetUpdatesResponse* u = stub.getUpdates("r-b", instance, "set-1", 1);
        std::string out = u == nullptr ? "none" : std::to_string(u->result) + " ";
        return out + heard(u);
    };
    Change alice{{kUser, "alice"}, {"colour", "blue"}};
    Change green{{"colour", "green"}};
    Change step{{"level", "two"}};
    const std::string ok = std::to_string(kOk) + " ";
    struct Row {
        const char* name;
        std::function<int()> call;
        uint32_t result;
        std::function<std::string()> check = nullptr;  // with the text it must give
        std::string expect = "";
    } rows[] = {
        {"ping", [&] { as("ping"); return stub.ping(0); }, kOk},
        {"realm", [&] {
             as("getRealmName");
             GetRealmNameResponse* r = stub.getRealmName("r-a", "set-1");
             int res = r != nullptr ? r->result : -1;
             detail = r != nullptr && r->realm != nullptr ? r->realm : "";
             ksv_free_deep(r);
             return res;
         }, kOk, [&] { return detail; }, "realm-one"},
        {"create before joining", [&] {
             as("createSession");
             return update(stub.createSession("r-a", "set-1", "s1", 0, alice.tag()), 0, 1);
         }, kNotJoined},
        {"join", [&] { return join("r-a", "inst-a", "set-1"); }, kOk},
        {"join again", [&] { return join("r-a", "inst-a", "set-1"); }, kAlready},
        {"join of the other member", [&] { return join("r-b", "inst-b", "set-1"); }, kOk},
        {"join of a member of the other set", [&] { return join("r-c", "inst-c", "set-2"); },
         kOk},
        {"join of a set not configured", [&] { return join("r-a", "inst-a", "set-9"); },
         kNoSuchSet},
        {"create", [&] {
             as("createSession");
             return update(stub.createSession("r-a", "set-1", "s1", 0, alice.tag()), 0, 1);
         }, kOk, [&] { return session("s1"); },
         std::string("0/1:") + kUser + "=alice;colour=blue;"},
        {"create with an identifier in use", [&] {
             as("createSession");
             return update(stub.createSession("r-a", "set-1", "s1", 0, alice.tag()), 0, 1);
         }, kInUse},
        {"the other member hears of it", [&] { return 0; }, 0, [&] { return poll("inst-b"); },
         ok + "u:s1/0 "},
        {"get of no session", [&] {
             as("getSession");
             GetSessionResponse* g = stub.getSession("r-a", "set-1", "nope", "local", nullptr);
             int res = g != nullptr ? g->result : -1;
             ksv_free_deep(g);
             return res;
         }, kNotFound},
        {"change", [&] {
             as("changeSession");
             return update(stub.changeSession("r-a", "set-1", "s1", 0, false_, 0, green.tag()),
                           1, 1);
         }, kOk, [&] { return session("s1"); },
         std::string("1/1:") + kUser + "=alice;colour=green;"},
        {"change of a stale version", [&] {
             as("changeSession");
             return update(stub.changeSession("r-a", "set-1", "s1", 0, false_, 0, green.tag()),
                           0, 0);
         }, kOutOfDate, [&] { return session("s1"); },
         std::string("1/1:") + kUser + "=alice;colour=green;"},
        {"push a level", [&] {
             as("changeSession");
             return update(stub.changeSession("r-a", "set-1", "s1", 1, true_, 0, step.tag()), 2,
                           2);
         }, kOk, [&] { return session("s1"); }, "2/2:level=two;"},
        {"pop the level", [&] {
             as("terminateSession");
             return update(stub.terminateSession("r-a", "set-1", "s1", -1, 2, 0x38c58096), 3,
                           1);
         }, kOk, [&] { return session("s1"); },
         std::string("3/1:") + kUser + "=alice;colour=green;"},
        {"second session of alice over the limit", [&] {
             as("createSession");
             return update(stub.createSession("r-a", "set-1", "s2", 1, alice.tag()), 0, 1);
         }, kLimit, [&] { return session("s2"); }, "-1/0:"},
        {"auth failure", [&] {
             as("registerAuthFailure");
             return stub.registerAuthFailure("r-a", "set-1", "bob", "bad password");
         }, kOk},
        {"idle time-out", [&] {
             as("idleTimeout");
             return stub.idleTimeout("r-a", "set-1", "s1");
         }, kOk, [&] { return session("s1"); }, "-1/0:"},
        {"idle time-out of no session", [&] {
             as("idleTimeout");
             return stub.idleTimeout("r-a", "set-1", "s1");
         }, kNotFound},
        {"terminate of no session", [&] {
             as("terminateSession");
             return update(stub.terminateSession("r-a", "set-1", "s1", 0, 3, 0x38c58096), 0, 0);
         }, kNotFound},
        // The ends include those of sessions asked for, changed or ended that the server does
        // not hold ("nope", s2, s1 after its end): a copy held elsewhere must not outlive them.
        {"the other member hears the rest", [&] { return 0; }, 0,
         [&] { return poll("inst-b"); }, ok + "u:s1/1 u:s1/2 u:s1/3 t:nope t:s2 t:s1 t:s1 t:s1 "},
        {"the other set's member hears nothing of them", [&] { return 0; }, 0,
         [&] { return poll("inst-c"); }, ok},
        {"poll of an instance that never joined", [&] { return 0; }, 0,
         [&] { return poll("inst-x"); }, std::to_string(kNotRegistered) + " "},
        {"shutdown of the other replica", [&] {
             as("replicaShutdown");
             return stub.replicaShutdown("r-b");
         }, kOk, [&] { return poll("inst-b"); }, std::to_string(kNotRegistered) + " "},
        {"create by the replica that shut down", [&] {
             as("createSession");
             return update(stub.createSession("r-b", "set-1", "s3", 0, alice.tag()), 0, 1);
         }, kNotJoined},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        detail.clear();
        int res = row.call();
        if (row.result != 0) {
            EXPECT_EQ(static_cast<int>(row.result), res);
        }
        if (row.check) {
            EXPECT_EQ(row.expect, row.check());
        } else {
            EXPECT_EQ("", detail);
        }
    }
}

// Instances that share a replica name (every instance of a layout has the same server name)
// are members of their own: the changes one of them sends reach the others, whichever it is,
// and a replica shutdown under the shared name, which does not tell which of them stopped,
// drops none of them. A replica name of one instance keeps it out of its own changes.
TEST_P(KsksvdStoreTest, InstancesOfOneReplicaNameAreMembersOfTheirOwn) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\n" + store())) << daemon->log();
    std::string url = "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    auto as = [&](const char* op) { stub.setTransportProperty("SOAPAction", op); };
    for (const char* instance : {"uuid-1:host", "uuid-2:host", "uuid-3:host"}) {
        as("joinReplicaSet");
        ksv_free_deep(stub.joinReplicaSet("shared", instance, 15, "set-1"));
    }
    as("joinReplicaSet");
    ksv_free_deep(stub.joinReplicaSet("alone", "uuid-4:other", 15, "set-1"));
    // What each instance's poll hands out: "u:id" and "t:id", or the result when it is not ok.
    auto polls = [&] {
        std::string out;
        for (const char* instance : {"uuid-1:host", "uuid-2:host", "uuid-3:host", "uuid-4:other"}) {
            as("getUpdates");
            GetUpdatesResponse* u = stub.getUpdates("any", instance, nullptr, 0);
            out += std::string(instance) + "[";
            if (u != nullptr && u->result != static_cast<int>(kOk)) {
                out += std::to_string(u->result);
            }
            for (int i = 0; u != nullptr && i < u->updates.m_Size; ++i) {
                out += std::string(" u:") + u->updates.m_Array[i]->key->sessionID;
            }
            for (int i = 0; u != nullptr && i < u->terminations.m_Size; ++i) {
                out += std::string(" t:") + u->terminations.m_Array[i]->sessionID;
            }
            ksv_free_deep(u);
            out += "] ";
        }
        return out;
    };
    Change alice{{kUser, "alice"}};
    auto create = [&](const char* replica, const char* id) {
        as("createSession");
        ksv_free_deep(stub.createSession(replica, "set-1", id, 0, alice.tag()));
    };
    auto end = [&](const char* replica, const char* id) {
        as("terminateSession");
        ksv_free_deep(stub.terminateSession(replica, "set-1", id, 0, 0, 0x38c58096));
    };
    auto shutdown = [&](const char* replica) {
        as("replicaShutdown");
        stub.replicaShutdown(replica);
    };
    const struct {
        const char* name;
        std::function<void()> step;
        std::string heard;
    } rows[] = {
        {"a creation under the shared name", [&] { create("shared", "s1"); },
         "uuid-1:host[ u:s1] uuid-2:host[ u:s1] uuid-3:host[ u:s1] uuid-4:other[ u:s1] "},
        {"a log-out under the shared name", [&] { end("shared", "s1"); },
         "uuid-1:host[ t:s1] uuid-2:host[ t:s1] uuid-3:host[ t:s1] uuid-4:other[ t:s1] "},
        {"a creation by the replica of one instance", [&] { create("alone", "s2"); },
         "uuid-1:host[ u:s2] uuid-2:host[ u:s2] uuid-3:host[ u:s2] uuid-4:other[] "},
        {"the shared name shuts down", [&] { shutdown("shared"); },
         "uuid-1:host[] uuid-2:host[] uuid-3:host[] uuid-4:other[] "},
        {"the replica of one instance shuts down", [&] { shutdown("alone"); },
         "uuid-1:host[] uuid-2:host[] uuid-3:host[] uuid-4:other[" +
             std::to_string(kNotRegistered) + "] "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.step();
        EXPECT_EQ(row.heard, polls());
    }
}

// A member reports a session idle when it drops its copy (idle there, or displaced from its
// full cache); the session ends, every member told, only once no member holds a copy. The
// session operations name no instance, so copies count per replica name: both instances of
// "shared" that fetched the session hold one each, while a member that fetches again or
// changes the session it holds adds none. r-c hears of the session but never fetches it.
TEST_P(KsksvdStoreTest, IdleReportsEndASessionOnceNoMemberHoldsIt) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\n" + store())) << daemon->log();
    std::string url =
        "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    auto as = [&](const char* op) { stub.setTransportProperty("SOAPAction", op); };
    const std::pair<const char*, const char*> members[] = {{"r-a", "inst-a"},
                                                           {"r-b", "inst-b"},
                                                           {"shared", "shared-1"},
                                                           {"shared", "shared-2"},
                                                           {"r-c", "inst-c"}};
    for (const auto& [replica, instance] : members) {
        as("joinReplicaSet");
        ksv_free_deep(stub.joinReplicaSet(replica, instance, 0, "set-1"));
    }
    auto get = [&](const char* replica) {
        as("getSession");
        return result(stub.getSession(replica, "set-1", "s1", "local", nullptr));
    };
    auto idle = [&](const char* replica) {
        as("idleTimeout");
        return stub.idleTimeout(replica, "set-1", "s1");
    };
    // The terminations of s1 each member's poll hands out, as "instance:count ".
    auto ended = [&] {
        std::string out;
        for (const auto& [replica, instance] : members) {
            out += std::string(instance) + ":" +
                   std::to_string(polled_ends(stub, replica, instance, "s1")) + " ";
        }
        return out;
    };
    const std::string none = "inst-a:0 inst-b:0 shared-1:0 shared-2:0 inst-c:0 ";
    Change alice{{kUser, "alice"}};
    Change colour{{"colour", "red"}};
    as("createSession");
    ASSERT_EQ(static_cast<int>(kOk),
              result(stub.createSession("r-a", "set-1", "s1", 0, alice.tag())));
    for (const char* replica : {"r-b", "shared", "shared", "r-b"}) {
        ASSERT_EQ(static_cast<int>(kOk), get(replica)) << replica;
    }
    as("changeSession");
    ASSERT_EQ(static_cast<int>(kOk),
              result(stub.changeSession("shared", "set-1", "s1", 0, false_, 0, colour.tag())));
    ASSERT_EQ(none, ended());
    const struct {
        const char* name;
        const char* reporter;
        std::string heard;             // ended() after the report
        const char* served = nullptr;  // a holder whose get must still find the session
        uint32_t result = kOk;
    } rows[] = {
        {"the creator's report: b and shared hold it", "r-a", none, "r-b"},
        {"b's report: both instances of shared hold it", "r-b", none, "shared"},
        {"one instance of shared reports: the other holds it", "shared", none},
        {"the last holder's report ends it at every member", "shared",
         "inst-a:1 inst-b:1 shared-1:1 shared-2:1 inst-c:1 "},
        {"a report of the ended session", "r-a", none, nullptr, kNotFound},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(row.result), idle(row.reporter));
        EXPECT_EQ(row.heard, ended());
        if (row.served != nullptr) {
            EXPECT_EQ(static_cast<int>(kOk), get(row.served));
        }
    }
    EXPECT_EQ(static_cast<int>(kNotFound), get("r-c"));
}

// Members of their own replica names, of an older release (no header): a report sent again
// (its answer lost) takes no second copy, and a replica that shuts down gives back the copies
// it held, so that a session the others let go idle ends then rather than at the end of its
// lifetime. A second such instance joining under a name that another has is warned of, naming
// both instances and the name.
TEST_P(KsksvdStoreTest, CopiesOfAReplicaCountOnceAndGoWithItsShutdown) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\n" + store())) << daemon->log();
    std::string url =
        "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    auto as = [&](const char* op) { stub.setTransportProperty("SOAPAction", op); };
    const std::pair<const char*, const char*> members[] = {
        {"r-a", "inst-a"}, {"r-b", "inst-b"}, {"r-c", "inst-c"}, {"twice", "twice-1"},
        {"twice", "twice-2"}};
    for (const auto& [replica, instance] : members) {
        as("joinReplicaSet");
        ksv_free_deep(stub.joinReplicaSet(replica, instance, 0, "set-1"));
    }
    std::string log = daemon->log();
    int warnings = 0;
    for (size_t at = log.find("HVJSC0611W"); at != std::string::npos;
         at = log.find("HVJSC0611W", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(1, warnings) << log;
    EXPECT_NE(std::string::npos,
              log.find("The member instance twice-2 joined replica set set-1 under the replica "
                       "name twice, which the instance twice-1 has"))
        << log;
    Change alice{{kUser, "alice"}};
    as("createSession");
    ksv_free_deep(stub.createSession("r-a", "set-1", "s1", 0, alice.tag()));
    for (const char* replica : {"r-b", "r-c"}) {
        as("getSession");
        ksv_free_deep(stub.getSession(replica, "set-1", "s1", "local", nullptr));
    }
    auto ended = [&] { return polled_ends(stub, "r-c", "inst-c", "s1"); };
    auto idle = [&](const char* replica) {
        as("idleTimeout");
        return stub.idleTimeout(replica, "set-1", "s1");
    };
    EXPECT_EQ(static_cast<int>(kOk), idle("r-c"));
    EXPECT_EQ(static_cast<int>(kOk), idle("r-c"));
    EXPECT_EQ(0, ended()) << "r-c's report sent twice took r-a's or r-b's copy";
    as("replicaShutdown");
    EXPECT_EQ(static_cast<int>(kOk), stub.replicaShutdown("r-a"));
    EXPECT_EQ(0, ended()) << "the shutdown of r-a ended a session r-b holds";
    EXPECT_EQ(static_cast<int>(kOk), idle("r-b"));
    EXPECT_EQ(1, ended()) << "r-a's copy outlived its shutdown";
}

// Members that name their instance and the take of each call in the SOAP header keep one copy
// each, whatever replica name they share: a report counts once, a report made before the
// member's later take of the session (sent again, or late) takes nothing, and a shutdown that
// names the instance gives back its copy under a shared name. A member of an older release
// (no header) still counts under its replica name beside them. Each row: the call, the result
// it must get, and the terminations of s1 that r-c's poll hands out after it.
TEST_P(KsksvdStoreTest, CopiesAreKeptPerMemberAndAReportTakesOnlyTheCopyBeforeIt) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\n" + store())) << daemon->log();
    std::string url =
        "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    auto header = [&](const char* instance, int take) { name_member(stub, instance, take); };
    auto as = [&](const char* op) { stub.setTransportProperty("SOAPAction", op); };
    const struct {
        const char* replica;
        const char* instance;
        bool named;
    } members[] = {{"r-a", "inst-a", true},       {"shared", "shared-1", true},
                   {"shared", "shared-2", true},  {"old", "old-1", false},
                   {"r-c", "inst-c", true}};
    for (const auto& m : members) {
        header(m.named ? m.instance : nullptr, 1);
        as("joinReplicaSet");
        ksv_free_deep(stub.joinReplicaSet(m.replica, m.instance, 0, "set-1"));
    }
    header(nullptr, 0);
    EXPECT_EQ(std::string::npos, daemon->log().find("HVJSC0611W"))
        << "instances that name themselves share a replica name unwarned: " << daemon->log();
    Change alice{{kUser, "alice"}};
    auto ended = [&] {
        header("inst-c", 0);
        return polled_ends(stub, "r-c", "inst-c", "s1");
    };
    // inst-a makes s1 (take 10); shared-1, shared-2 and old-1 fetch it.
    header("inst-a", 10);
    as("createSession");
    ASSERT_EQ(static_cast<int>(kOk),
              result(stub.createSession("r-a", "set-1", "s1", 0, alice.tag())));
    for (const char* instance : {"shared-1", "shared-2", static_cast<const char*>(nullptr)}) {
        header(instance, 10);
        as("getSession");
        ASSERT_EQ(static_cast<int>(kOk),
                  result(stub.getSession(instance != nullptr ? "shared" : "old", "set-1", "s1",
                                         "local", nullptr)));
    }
    ASSERT_EQ(0, ended());
    using Step = std::function<int()>;
    auto idle = [&](const char* replica, const char* instance, int take) -> Step {
        return [&, replica, instance, take] {
            header(instance, take);
            as("idleTimeout");
            return stub.idleTimeout(replica, "set-1", "s1");
        };
    };
    auto get = [&](const char* replica, const char* instance, int take) -> Step {
        return [&, replica, instance, take] {
            header(instance, take);
            as("getSession");
            return result(stub.getSession(replica, "set-1", "s1", "local", nullptr));
        };
    };
    auto shutdown = [&](const char* replica, const char* instance) -> Step {
        return [&, replica, instance] {
            header(instance, 0);
            as("replicaShutdown");
            return stub.replicaShutdown(replica);
        };
    };
    const struct {
        const char* name;
        Step step;
        int heard;
        int result = static_cast<int>(kOk);
    } rows[] = {
        {"inst-a's report after its creation gives its copy back", idle("r-a", "inst-a", 11), 0},
        {"inst-a takes s1 again", get("r-a", "inst-a", 12), 0},
        {"inst-a's report sent again after that take takes nothing", idle("r-a", "inst-a", 11),
         0},
        {"one instance of the shared name reports", idle("shared", "shared-1", 11), 0},
        {"its report counts once", idle("shared", "shared-1", 11), 0},
        {"the other instance of the name shuts down, naming itself",
         shutdown("shared", "shared-2"), 0},
        {"the member of an older release reports under its name", idle("old", nullptr, 0), 0},
        {"inst-a's report after its last take: no copy is left", idle("r-a", "inst-a", 13), 1},
        {"a report of the ended session", idle("r-a", "inst-a", 14), 0,
         static_cast<int>(kNotFound)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result, row.step());
        EXPECT_EQ(row.heard, ended());
    }
}

// The last two holders of each of many sessions report it idle at the same moment: each
// session ends and its end is told once (neither both reports taken for the last, nor neither).
TEST_P(KsksvdStoreTest, LastIdleReportsAtOnceEndEachSessionOnce) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\n" + store())) << daemon->log();
    std::string url =
        "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    for (const auto& [replica, instance] :
         {std::pair{"r-a", "inst-a"}, std::pair{"r-b", "inst-b"}, std::pair{"r-c", "inst-c"}}) {
        stub.setTransportProperty("SOAPAction", "joinReplicaSet");
        ksv_free_deep(stub.joinReplicaSet(replica, instance, 0, "set-1"));
    }
    constexpr int kSessions = 40;
    auto id = [](int i) { return "race-" + std::to_string(i); };
    Change alice{{kUser, "alice"}};
    for (int i = 0; i < kSessions; ++i) {
        stub.setTransportProperty("SOAPAction", "createSession");
        ksv_free_deep(stub.createSession("r-a", "set-1", id(i).c_str(), 0, alice.tag()));
        stub.setTransportProperty("SOAPAction", "getSession");
        ksv_free_deep(stub.getSession("r-b", "set-1", id(i).c_str(), "local", nullptr));
    }
    std::atomic<bool> go{false};
    std::map<std::string, int> answers;  // "replica result" -> count
    std::mutex mutex;
    std::vector<std::thread> reporters;
    for (const char* replica : {"r-a", "r-b"}) {
        reporters.emplace_back([&, replica] {
            DSess own(url.c_str(), 0);
            own.setTransportProperty("SOAPAction", "idleTimeout");
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kSessions; ++i) {
                int res = own.idleTimeout(replica, "set-1", id(i).c_str());
                std::lock_guard<std::mutex> lock(mutex);
                ++answers[std::string(replica) + " " + std::to_string(res)];
            }
        });
    }
    go = true;
    for (std::thread& t : reporters) {
        t.join();
    }
    EXPECT_EQ(kSessions, answers["r-a " + std::to_string(static_cast<int>(kOk))]);
    EXPECT_EQ(kSessions, answers["r-b " + std::to_string(static_cast<int>(kOk))]);
    // r-c, which held none of them, hears of each end once, and none serves any more.
    stub.setTransportProperty("SOAPAction", "getUpdates");
    GetUpdatesResponse* u = stub.getUpdates("r-c", "inst-c", "set-1", 0);
    ASSERT_NE(nullptr, u);
    std::map<std::string, int> ends;
    for (int i = 0; i < u->terminations.m_Size; ++i) {
        ++ends[u->terminations.m_Array[i]->sessionID];
    }
    ksv_free_deep(u);
    stub.setTransportProperty("SOAPAction", "getSession");
    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE(id(i));
        EXPECT_EQ(1, ends[id(i)]);
        GetSessionResponse* g = stub.getSession("r-c", "set-1", id(i).c_str(), "local", nullptr);
        EXPECT_EQ(static_cast<int>(kNotFound), g != nullptr ? g->result : -1);
        ksv_free_deep(g);
    }
}

// Logins of one user on many threads at once: the limit holds, for creations and for changes
// that give anonymous sessions the user.
TEST_P(KsksvdStoreTest, ConcurrentLoginsDoNotPassTheLimit) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\n" + store())) << daemon->log();
    std::string url = "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    {
        DSess stub(url.c_str(), 0);
        stub.setTransportProperty("SOAPAction", "joinReplicaSet");
        JoinReplicaSetResponse* j = stub.joinReplicaSet("r-a", "inst-a", 0, "set-1");
        ASSERT_NE(nullptr, j);
        ksv_free_deep(j);
    }
    constexpr int kThreads = 8;
    // Each thread's call on its own stub; the results counted by code.
    auto race = [&](const std::function<int(DSess&, int)>& call) {
        std::vector<int> results(kThreads, -1);
        std::vector<std::thread> threads;
        std::atomic<bool> go{false};
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                DSess stub(url.c_str(), 0);
                while (!go) {
                    std::this_thread::yield();
                }
                results[static_cast<size_t>(i)] = call(stub, i);
            });
        }
        go = true;
        for (std::thread& t : threads) {
            t.join();
        }
        std::map<int, int> counts;
        for (int r : results) {
            ++counts[r];
        }
        return counts;
    };
    auto result = [](SessionUpdateResponse* r) {
        int res = r != nullptr ? r->result : -1;
        ksv_free_deep(r);
        return res;
    };
    Change dave{{kUser, "dave"}};
    std::map<int, int> created = race([&](DSess& stub, int i) {
        stub.setTransportProperty("SOAPAction", "createSession");
        std::string id = "d" + std::to_string(i);
        return result(stub.createSession("r-a", "set-1", id.c_str(), 1, dave.tag()));
    });
    EXPECT_EQ(1, created[static_cast<int>(kOk)]);
    EXPECT_EQ(kThreads - 1, created[static_cast<int>(kLimit)]);

    Change anonymous{{"colour", "red"}};
    DSess stub(url.c_str(), 0);
    stub.setTransportProperty("SOAPAction", "createSession");
    for (int i = 0; i < kThreads; ++i) {
        std::string id = "e" + std::to_string(i);
        ASSERT_EQ(static_cast<int>(kOk),
                  result(stub.createSession("r-a", "set-1", id.c_str(), 1, anonymous.tag())));
    }
    Change erin{{kUser, "erin"}};
    std::map<int, int> changed = race([&](DSess& s, int i) {
        s.setTransportProperty("SOAPAction", "changeSession");
        std::string id = "e" + std::to_string(i);
        return result(s.changeSession("r-a", "set-1", id.c_str(), 0, false_, 2, erin.tag()));
    });
    EXPECT_EQ(2, changed[static_cast<int>(kOk)]);
    EXPECT_EQ(kThreads - 2, changed[static_cast<int>(kLimit)]);

    // Logins with the limit -1 at once, by creations and by changes of anonymous sessions:
    // each ends the others of the user, so one survives.
    for (const bool byChange : {false, true}) {
        SCOPED_TRACE(byChange ? "changes" : "creations");
        const std::string prefix = byChange ? "g" : "f";
        Change user{{kUser, byChange ? "gina" : "frank"}};
        stub.setTransportProperty("SOAPAction", "createSession");
        for (int i = 0; byChange && i < kThreads; ++i) {
            std::string id = prefix + std::to_string(i);
            ASSERT_EQ(static_cast<int>(kOk),
                      result(stub.createSession("r-a", "set-1", id.c_str(), -1, anonymous.tag())));
        }
        std::map<int, int> displacing = race([&](DSess& s, int i) {
            std::string id = prefix + std::to_string(i);
            s.setTransportProperty("SOAPAction", byChange ? "changeSession" : "createSession");
            return result(byChange ? s.changeSession("r-a", "set-1", id.c_str(), 0, false_, -1,
                                                     user.tag())
                                   : s.createSession("r-a", "set-1", id.c_str(), -1, user.tag()));
        });
        EXPECT_EQ(kThreads, displacing[static_cast<int>(kOk)]);
        int live = 0;
        stub.setTransportProperty("SOAPAction", "getSession");
        for (int i = 0; i < kThreads; ++i) {
            std::string id = prefix + std::to_string(i);
            GetSessionResponse* g = stub.getSession("r-a", "set-1", id.c_str(), "local", nullptr);
            live += g != nullptr && g->result == static_cast<int>(kOk);
            ksv_free_deep(g);
        }
        EXPECT_EQ(1, live);
    }

    // Once erin holds her two sessions, changing one of them is no new log-in: a lower limit
    // does not refuse it.
    stub.setTransportProperty("SOAPAction", "getSession");
    std::string held;
    for (int i = 0; i < kThreads && held.empty(); ++i) {
        std::string id = "e" + std::to_string(i);
        GetSessionResponse* g = stub.getSession("r-a", "set-1", id.c_str(), "local", nullptr);
        if (g != nullptr && g->version == 1) {
            held = id;
        }
        ksv_free_deep(g);
    }
    ASSERT_FALSE(held.empty());
    Change colour{{"colour", "blue"}};
    stub.setTransportProperty("SOAPAction", "changeSession");
    EXPECT_EQ(static_cast<int>(kOk),
              result(stub.changeSession("r-a", "set-1", held.c_str(), 1, false_, 1, colour.tag())));
}

// A client certificate of the key database's CA, or the Basic user and password, is served;
// nothing else is, unless ssl-client-cert = no without a Basic user (warned).
TEST_F(KsksvdTest, ClientsAreAuthenticated) {
    ASSERT_TRUE(pki.ok);
    std::string cert = "--cert " + pki.path("client.pem") + " --key " + pki.path("client.key");
    std::string rogue = "--cert " + pki.path("rogue.pem") + " --key " + pki.path("rogue.key");
    struct Case {
        const char* name;
        std::string daemon;  // [ksksvd] lines
        std::string curl;    // curl's options
        bool served;
        bool unauthorized;  // a 401 fault rather than no answer at all
    } cases[] = {
        {"certificate", "", cert, true, false},
        {"no certificate", "", "", false, false},
        {"certificate of another CA", "", rogue, false, false},
        {"password", basic(), "-u member:pw-1", true, false},
        {"wrong password", basic(), "-u member:pw-2", false, true},
        {"other user", basic(), "-u other:pw-1", false, true},
        {"no password", basic(), "", false, true},
        {"certificate and no password", basic(), cert, false, true},
        {"no check", "ssl-client-cert = no\n", "", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        daemon->stop(SIGTERM);
        ASSERT_TRUE(startTls(k.daemon)) << daemon->log();
        std::string answer = post(kPing, "ping", k.curl, "https");
        if (k.served) {
            EXPECT_NE(std::string::npos, answer.find("<ns1:pingReturn>952467756<")) << answer;
        } else {
            EXPECT_EQ(std::string::npos, answer.find("pingReturn")) << answer;
        }
        if (k.unauthorized) {
            EXPECT_NE(std::string::npos, answer.find("Fault>")) << answer;
            EXPECT_NE(std::string::npos, answer.find(" 401")) << answer;
        }
    }
    EXPECT_NE(std::string::npos, daemon->log().find("any client")) << daemon->log();
    // The session client with a wrong password is refused its join (the refused login is its
    // status), and the daemon logs the refusal with the client's address, once for several
    // attempts; plain HTTP to the TLS port gets nothing.
    daemon->stop(SIGTERM);
    ASSERT_TRUE(startTls()) << daemon->log();
    EXPECT_EQ(std::string::npos, daemon->log().find("any client")) << daemon->log();
    Events& ev = events();
    EXPECT_EQ(nullptr, join("replica-a", "set-1", &ev, "pw-2", "", 0x38a0a197));
    EXPECT_EQ(nullptr, join("replica-b", "set-1", &ev, "pw-2", "", 0x38a0a197));
    EXPECT_EQ(0, ev.joined.load());
    std::string log = daemon->log();
    size_t refused = log.find("HVJSC0610W   A client at 127.0.0.1 was refused");
    EXPECT_NE(std::string::npos, refused) << log;
    EXPECT_EQ(std::string::npos, log.find("HVJSC0610W", refused + 1)) << log;
    EXPECT_EQ(std::string::npos, post(kPing, "ping").find("Envelope"));
    // The session client presents the certificate its ssl-keyfile-label names.
    daemon->stop(SIGTERM);
    ASSERT_TRUE(startTls("")) << daemon->log();
    Events& byCert = events();
    void* member = join("replica-b", "set-1", &byCert, "", "client");
    ASSERT_NE(nullptr, member);
    EXPECT_EQ(1, byCert.joined.load()) << daemon->log();
}

// Over plain HTTP no client is vouched for: an administrator named without a password is
// refused, one who logs in with the password is served.
TEST_F(KsksvdTest, PlainHttpVouchesForNoAdministrator) {
    std::ofstream(dir / "registry.conf") << "[user:adm]\npassword = " << hash_of("adm-pw")
                                         << "\ngroup = ksv-admin\n[group:ksv-admin]\n";
    setenv("KS_KSIRA_REGISTRY_FILE", (dir / "registry.conf").c_str(), 1);
    bool started = daemon->start("allow-plain-http = yes\n");
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    ASSERT_TRUE(started) << daemon->log();
    auto traceLevel = [&](const std::string& login) {
        std::string file = (dir / "admin.xml").string();
        std::ofstream(file) << "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas."
                               "xmlsoap.org/soap/envelope/\"><e:Body><a:execute xmlns:a=\"urn:"
                               "kelvani:vr:dsess:admin\"><a:request>getTraceLevel</a:request>"
                               "<a:inAttrs>"
                            << login << "</a:inAttrs></a:execute></e:Body></e:Envelope>";
        return ssltest::output("curl -s -m 10 -H 'SOAPAction: execute' --data-binary @" + file +
                               " http://127.0.0.1:" + std::to_string(daemon->port()) +
                               "/DSess/services/DSessAdmin");
    };
    auto attr = [](const char* name, const char* value) {
        return std::string("<a:attributes><a:name>") + name + "</a:name><a:values>" + value +
               "</a:values></a:attributes>";
    };
    EXPECT_NE(std::string::npos, traceLevel(attr("UserName", "adm"))
                                     .find("<ns1:result>" + std::to_string(0x38c5812f) + "<"));
    std::string served = traceLevel(attr("UserName", "adm") + attr("Password", "adm-pw"));
    EXPECT_NE(std::string::npos, served.find("<ns1:result>" + std::to_string(kOk) + "<"))
        << served;
}

// Requests past a bound, malformed or outside the service get a fault and change nothing.
TEST_F(KsksvdTest, BadRequestsGetAFaultAndChangeNothing) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\nmax-request = 65536\n")) << daemon->log();
    EXPECT_NE(std::string::npos, daemon->log().find("allow-plain-http"));
    auto env = [](const std::string& op, const std::string& inner) {
        return "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/"
               "envelope/\"><e:Body><n:" +
               op + " xmlns:n=\"urn:kelvani:vr:dsess\">" + inner + "</n:" + op +
               "></e:Body></e:Envelope>";
    };
    auto join = env("joinReplicaSet",
                    "<n:replica>r</n:replica><n:instance>i</n:instance>"
                    "<n:capabilities>0</n:capabilities><n:replicaSet>s"
                    "</n:replicaSet>");
    ASSERT_NE(std::string::npos, post(join, "joinReplicaSet").find("<ns1:result>952467756<"));
    auto create = [&](const std::string& id, const std::string& items) {
        return env("createSession",
                   "<n:replica>r</n:replica><n:replicaSet>s</n:replicaSet>"
                   "<n:sessionID>" +
                       id +
                       "</n:sessionID><n:sessionLimit>0"
                       "</n:sessionLimit>" +
                       items);
    };
    std::string one =
        "<n:data><n:value>v</n:value><n:dataClass>c</n:dataClass>"
        "<n:instance>i</n:instance><n:changePolicy>0</n:changePolicy></n:data>";
    std::string many;
    for (int i = 0; i < 1100; ++i) {
        many += one;
    }
    struct Case {
        const char* name;
        std::string body;
        std::string action;
    } cases[] = {
        {"not XML", "this is not XML <<<", "createSession"},
        {"too many items", create("s2", many), "createSession"},
        {"oversized",
         create("s3", "<n:data><n:value>" + std::string(70000, 'x') + "</n:value></n:data>"),
         "createSession"},
        {"other SOAPAction", create("s4", one), "getSession"},
        {"unknown operation", env("dropAll", ""), "dropAll"},
        {"out of order",
         env("getSession",
             "<n:sessionID>s5</n:sessionID><n:replica>r"
             "</n:replica>"),
         "getSession"},
        {"entity", "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x \"y\">]><e/>", "ping"},
        {"id too long", create(std::string(2000, 'i'), one), "createSession"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string answer = post(k.body, k.action);
        EXPECT_NE(std::string::npos, answer.find("Fault>")) << answer;
        EXPECT_NE(std::string::npos, answer.find(" 500") + answer.find(" 413") + 1) << answer;
    }
    std::string get = env("getSession",
                          "<n:replica>r</n:replica><n:replicaSet>s</n:replicaSet>"
                          "<n:sessionID>s2</n:sessionID>");
    for (const char* id : {"s2", "s3", "s4"}) {
        std::string g = get;
        g.replace(g.find("s2"), 2, id);
        EXPECT_NE(std::string::npos, post(g, "getSession").find("<ns1:result>952467768<")) << id;
    }
    // A refused request closes its connection, also one the client asked to keep; a good one
    // keeps it open.
    auto request = [&](const std::string& body, const std::string& action) {
        return "POST /DSess/services/DSess HTTP/1.1\r\nHost: x\r\nSOAPAction: " + action +
               "\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    auto [bad, badClosed] = raw_exchange(daemon->port(), request("<<<", "ping"));
    EXPECT_NE(std::string::npos, bad.find("Fault>")) << bad;
    EXPECT_TRUE(badClosed);
    auto [big, bigClosed] = raw_exchange(
        daemon->port(), "POST /DSess/services/DSess HTTP/1.1\r\nContent-Length: 70000\r\n\r\n");
    EXPECT_NE(std::string::npos, big.find(" 413 ")) << big;
    EXPECT_NE(std::string::npos, big.find("Fault>")) << big;
    EXPECT_TRUE(bigClosed);
    auto [good, goodClosed] = raw_exchange(daemon->port(), request(kPing, "ping"), 2);
    EXPECT_NE(std::string::npos, good.find("pingReturn")) << good;
    EXPECT_FALSE(goodClosed);
    // The daemon still answers.
    EXPECT_NE(std::string::npos,
              post(create("s6", one), "createSession").find("<ns1:result>952467756<"));
}

TEST_F(KsksvdTest, StanzaFileAndCommandLineRefusals) {
    struct Case {
        const char* name;
        std::string lines;
        const char* message;
    } cases[] = {
        {"HTTPS without keys", "", "HTTPS needs ssl-keyfile"},
        {"unknown entry", "allow-plain-http = yes\ncolour = red\n", "unknown entry colour"},
        {"bad yes/no", "allow-plain-http = perhaps\n", "bad value of allow-plain-http"},
        {"unknown store", "allow-plain-http = yes\n[store]\ntype = floppy\n", "bad value of type"},
        {"Redis without its address", "allow-plain-http = yes\n[store]\ntype = redis\n",
         "type = redis needs its address"},
        {"unknown stanza", "allow-plain-http = yes\n[other]\n", "unknown stanza [other]"},
        {"line without '='", "allow-plain-http = yes\nrealm\n", "line 6 is malformed"},
        {"password in clear", "basic-auth-user = m\nbasic-auth-passwd-hash = pw-1\n",
         "not a $pbkdf2-sha256$ hash"},
        {"Basic over plain HTTP",
         "allow-plain-http = yes\nbasic-auth-user = m\nbasic-auth-passwd-hash = " +
             hash_of("pw-1") + "\n",
         "basic-auth-user needs HTTPS"},
        {"port out of range", "allow-plain-http = yes\nlisten = 127.0.0.1:70000\n",
         "bad value of listen"},
        // A colon or semicolon would end the file's name in the message routing, a percent sign
        // be replaced.
        {"log file with a colon", "allow-plain-http = yes\nlog-file = a:b\n",
         "bad value of log-file"},
        {"log file with a semicolon", "allow-plain-http = yes\nlog-file = a;STDOUT\n",
         "bad value of log-file"},
        {"log file with a percent sign", "allow-plain-http = yes\nlog-file = a%d\n",
         "bad value of log-file"},
        {"too many log generations", "allow-plain-http = yes\nlog-generations = 100\n",
         "bad value of log-generations"},
        {"negative log messages", "allow-plain-http = yes\nlog-messages = -1\n",
         "bad value of log-messages"},
        {"log file in no directory", "allow-plain-http = yes\nlog-file = /nonexistent/k.log\n",
         "HVJSC0162E   Could not open file /nonexistent/k.log"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_FALSE(daemon->start(k.lines));
        EXPECT_TRUE(vrwtest::eventually([&] { return daemon->exited(); }));
        EXPECT_NE(std::string::npos, daemon->log().find(k.message)) << daemon->log();
        EXPECT_NE(std::string::npos, daemon->log().find(" ERROR wsc core ")) << daemon->log();
        EXPECT_EQ(std::string::npos, daemon->log().find("pw-1")) << daemon->log();
    }
    // -hash-password salts: two hashes of one password differ (ClientsAreAuthenticated shows
    // that each verifies it).
    std::string hash = hash_of("pw-1");
    EXPECT_EQ(0u, hash.rfind("$pbkdf2-sha256$", 0)) << hash;
    EXPECT_NE(hash, hash_of("pw-1"));
    EXPECT_EQ(0, system((std::string(KSKSVD_PATH) + " -help >/dev/null").c_str()));
    EXPECT_EQ(2,
              WEXITSTATUS(system((std::string(KSKSVD_PATH) + " -nonsense 2>/dev/null").c_str())));
    for (const char* args : {"", " -config", " -config a -config b", " -config a -foreground x",
                             " -config a -colour red", " -hash-password -config a"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(2, WEXITSTATUS(system(
                         (std::string(KSKSVD_PATH) + args + " 2>/dev/null").c_str())));
    }
    // A file that cannot be read is no usage error.
    EXPECT_EQ(1, WEXITSTATUS(system(
                     (std::string(KSKSVD_PATH) + " -config /nonexistent 2>/dev/null").c_str())));
}

// With a log file the messages go there, not to standard error: the file moves to the next of
// its generations after log-messages records, every start begins a fresh one, and once all
// generations exist the one written longest ago is replaced.
TEST_F(KsksvdTest, MessagesGoToTheRotatedLogFile) {
    fs::path file = dir / "messages.log";
    auto text = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto has = [&](const fs::path& p, const char* what) {
        return vrwtest::eventually([&] { return text(p).find(what) != std::string::npos; });
    };
    std::string lines =
        "allow-plain-http = yes\nrealm = realm-one\nlog-generations = 2\nlog-file = " +
        file.string() + "\n";
    constexpr const char* kWarning = "HVJSC0601W   allow-plain-http = yes";
    constexpr const char* kServing =
        "HVJSC0606I   The session management server is serving realm realm-one";
    constexpr const char* kStopped = "HVJSC0607I";

    // One record a file: the warning, then the notice that it serves, then the stop.
    ASSERT_TRUE(daemon->start(lines + "log-messages = 1\n")) << daemon->log();
    EXPECT_TRUE(has(file, kServing)) << text(file);
    EXPECT_TRUE(has(fs::path(file.string() + ".1"), kWarning));
    EXPECT_EQ(0, daemon->stop(SIGTERM));
    EXPECT_TRUE(has(file, kStopped)) << text(file);
    EXPECT_TRUE(has(fs::path(file.string() + ".2"), kServing));
    EXPECT_NE(std::string::npos, text(file).find(" NOTICE wsc core ")) << text(file);
    EXPECT_EQ("", daemon->log());

    // The next start moves the last run's file over the oldest generation (.1) and starts afresh.
    ASSERT_TRUE(daemon->start(lines + "log-messages = 100\n")) << daemon->log();
    EXPECT_TRUE(has(file, kServing)) << text(file);
    EXPECT_EQ(std::string::npos, text(file).find(kStopped)) << text(file);
    EXPECT_NE(std::string::npos, text(file).find(kWarning)) << text(file);
    EXPECT_NE(std::string::npos, text(fs::path(file.string() + ".1")).find(kStopped));
    EXPECT_NE(std::string::npos, text(fs::path(file.string() + ".2")).find(kServing));
    EXPECT_EQ(0, daemon->stop(SIGTERM));

    // log-messages = 0: the file never rotates, and later starts append to it.
    ASSERT_TRUE(daemon->start(lines + "log-messages = 0\n")) << daemon->log();
    EXPECT_EQ(0, daemon->stop(SIGTERM));
    ASSERT_TRUE(daemon->start(lines + "log-messages = 0\n")) << daemon->log();
    EXPECT_EQ(0, daemon->stop(SIGTERM));
    std::string all = text(file);
    size_t stops = 0;
    for (size_t at = all.find(kStopped); at != std::string::npos; at = all.find(kStopped, at + 1)) {
        ++stops;
    }
    EXPECT_EQ(3u, stops) << all;
    EXPECT_NE(std::string::npos, text(fs::path(file.string() + ".1")).find(kStopped));
}

// Without -foreground the program returns once the daemon listens; the daemon is the process of
// the PID file and stops on SIGTERM sent to it. A second start on its stanza file (another
// port: listen names port 0), in either mode, is refused with status 3 (not the file's fault)
// and the running PID before it touches the log, the PID file or the port file.
TEST_F(KsksvdTest, DetachesAndStopsThroughItsPidFile) {
    fs::path conf = dir / "detached.conf";
    fs::path pidFile = dir / "detached.pid";
    fs::path portFile = dir / "detached.port";
    fs::path logFile = dir / "detached.msg";
    std::ofstream(conf) << "[ksksvd]\nlisten = 127.0.0.1:0\nallow-plain-http = yes\nport-file = "
                        << portFile.string() << "\npid-file = " << pidFile.string()
                        << "\nlog-file = " << logFile.string() << "\n";
    // Whatever fails below, the daemon started here does not outlive the test.
    struct Reaper {
        fs::path pidFile;
        pid_t pid = 0;
        ~Reaper() {
            if (pid == 0) {
                std::ifstream(pidFile) >> pid;
            }
            if (pid > 0 && kill(pid, 0) == 0) {
                kill(pid, SIGKILL);
            }
        }
    } reaper{pidFile};
    auto start = [&](const fs::path& file) {
        return system((std::string(KSKSVD_PATH) + " -config " + file.string() + " 2>" +
                       (dir / "detached.log").string())
                          .c_str());
    };
    // The command returns once the detached daemon has written its PID and port files, so
    // that a script reads them at once; one that cannot write its PID file fails the command.
    fs::path unwritable = dir / "unwritable.conf";
    std::ofstream(unwritable) << "[ksksvd]\nlisten = 127.0.0.1:0\nallow-plain-http = yes\n"
                              << "pid-file = " << (dir / "no-such-dir" / "d.pid").string() << "\n";
    EXPECT_NE(0, start(unwritable));
    EXPECT_NE(std::string::npos, ssltest::output("cat " + (dir / "detached.log").string())
                                     .find("no-such-dir/d.pid"));
    ASSERT_EQ(0, start(conf));
    ASSERT_TRUE(fs::exists(pidFile));
    ASSERT_TRUE(fs::exists(portFile));
    pid_t pid = 0;
    std::ifstream(pidFile) >> pid;
    int port = 0;
    std::ifstream(portFile) >> port;
    ASSERT_GT(pid, 0);
    reaper.pid = pid;
    EXPECT_EQ(0, kill(pid, 0));
    std::string ping = "POST /DSess/services/DSess HTTP/1.1\r\nSOAPAction: ping\r\nContent-Length: " +
                       std::to_string(std::strlen(kPing)) + "\r\nConnection: close\r\n\r\n" + kPing;
    EXPECT_NE(std::string::npos, raw_exchange(port, ping).first.find("pingReturn"));
    std::string pidText = ssltest::output("cat " + pidFile.string());
    std::string portText = ssltest::output("cat " + portFile.string());
    std::string logText = ssltest::output("cat " + logFile.string());
    for (const char* mode : {"", " -foreground"}) {
        SCOPED_TRACE(mode);
        fs::path said = dir / "second.out";
        int second = system((std::string(KSKSVD_PATH) + " -config " + conf.string() + mode +
                             " 2>" + said.string())
                                .c_str());
        ASSERT_TRUE(WIFEXITED(second));
        EXPECT_EQ(3, WEXITSTATUS(second));
        EXPECT_NE(std::string::npos,
                  ssltest::output("cat " + said.string())
                      .find("is held by the running daemon (PID " + std::to_string(pid) + ")"))
            << ssltest::output("cat " + said.string());
        EXPECT_EQ(pidText, ssltest::output("cat " + pidFile.string()));
        EXPECT_EQ(portText, ssltest::output("cat " + portFile.string()));
        EXPECT_EQ(logText, ssltest::output("cat " + logFile.string()));
        EXPECT_FALSE(fs::exists(logFile.string() + ".1"));
    }
    EXPECT_NE(std::string::npos, raw_exchange(port, ping).first.find("pingReturn"));
    kill(pid, SIGTERM);
    bool stopped = vrwtest::eventually([&] { return !fs::exists(pidFile) && kill(pid, 0) != 0; });
    EXPECT_TRUE(stopped);
    if (stopped) {
        reaper.pid = -1;  // gone: its number may be another process's by now
    }
}

// The files the detached daemon writes (its log, PID and port files) are readable by their
// owner and group only, whatever the umask (0 here, so that only the daemon's modes count).
TEST_F(KsksvdTest, ItsLogPidAndPortFilesAreOwnerAndGroupOnly) {
    const fs::path conf = dir / "modes.conf";
    const std::vector<fs::path> files = {dir / "modes.log", dir / "modes.pid", dir / "modes.port"};
    std::ofstream(conf) << "[ksksvd]\nlisten = 127.0.0.1:0\nallow-plain-http = yes\nlog-file = "
                        << files[0].string() << "\npid-file = " << files[1].string()
                        << "\nport-file = " << files[2].string() << "\n";
    const mode_t umask_before = umask(0);
    const int started = system((std::string(KSKSVD_PATH) + " -config " + conf.string()).c_str());
    umask(umask_before);
    ASSERT_EQ(0, started);
    pid_t pid = 0;
    std::ifstream(files[1]) >> pid;
    ASSERT_GT(pid, 0);
    for (const fs::path& f : files) {
        struct stat st{};
        EXPECT_TRUE(vrwtest::eventually([&] { return stat(f.c_str(), &st) == 0; })) << f;
        EXPECT_EQ(st.st_mode & 0137, 0u) << f << " has mode " << std::oct << (st.st_mode & 07777);
    }
    kill(pid, SIGTERM);
    EXPECT_TRUE(vrwtest::eventually([&] { return kill(pid, 0) != 0; }));
}

// Two daemons over one Redis serve one realm: members on either share sessions, the
// concurrent-session limit counts the sessions made through both, a log-out through one ends
// the session for the other's members, and a member whose daemon is killed goes on through the
// other with its sessions.
TEST_F(KsksvdTest, TwoDaemonsOverOneRedisShareSessions) {
    kstest::RedisServer redis;
    std::string why;
    ASSERT_TRUE(redis.start(&why)) << why;
    const std::string shared =
        basic() + "[store]\ntype = redis\naddress = " + redis.address() + "\n";
    ASSERT_TRUE(startTls(shared)) << daemon->log();
    fs::create_directories(dir / "second");
    Daemon second(dir / "second");
    ASSERT_TRUE(startTlsOn(second, shared)) << second.log();

    Events& evA = events();
    Events& evB = events();
    servers = {daemon->port(), second.port()};
    void* a = join("replica-a", "set-1", &evA);
    servers = {second.port()};
    void* b = join("replica-b", "set-1", &evB);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);

    vr_dsess_data_item_t items[] = {item(kUser, "alice"), item("colour", "blue")};
    vr_dsess_data_t data{2, items};
    char first[55] = "", refused[55] = "", external[97] = "";
    unsigned version = 0;
    int clear = 0;
    ASSERT_EQ(0u, vr_dsess_create_session(a, &data, 1, first, external, &version, &clear));
    EXPECT_TRUE(
        vrwtest::eventually([&] { return evB.has(evB.changed, std::string(first) + "|0|"); }));
    char back[55];
    int v = -1, depth = -1;
    ASSERT_EQ(0u, vr_dsess_validate_session_id(b, external, 1, back, &v, nullptr));
    EXPECT_STREQ(first, back);
    vr_dsess_data_t got{};
    ASSERT_EQ(0u, vr_dsess_get_session(b, first, VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr, &got, &v,
                                       &depth));
    ASSERT_EQ(2, got.count);
    EXPECT_STREQ("blue", got.items[1].value);
    vr_dsess_free_session(&got);

    // Limit 1: alice's second log-in, through the other daemon, is refused.
    EXPECT_EQ(kLimit, vr_dsess_create_session(b, &data, 1, refused, nullptr, &version, &clear));

    vr_dsess_data_item_t change[] = {item("colour", "green")};
    vr_dsess_data_t cdata{1, change};
    int newVersion = 0;
    ASSERT_EQ(0u, vr_dsess_change_session(b, &cdata, first, 0, 0, 0, nullptr, &newVersion, &depth,
                                          &clear));
    EXPECT_TRUE(vrwtest::eventually([&] {
        return evA.has(evA.changed, std::string(first) + "|1|" + kUser + "=alice;colour=green;");
    }));
    EXPECT_EQ(0u, vr_dsess_terminate_session(a, first, 0, 1, 0x38c58096, &depth, &newVersion));
    EXPECT_TRUE(vrwtest::eventually([&] { return evB.has(evB.terminated, first); }));
    EXPECT_EQ(0x38a0a13eu, vr_dsess_get_session(b, first, VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr,
                                                &got, &v, &depth));

    // The daemon a prefers dies: a goes on through the other, with its session, and still
    // hears b's changes.
    char kept[55] = "";
    ASSERT_EQ(0u, vr_dsess_create_session(a, &data, 1, kept, nullptr, &version, &clear));
    daemon->stop(SIGKILL);
    ASSERT_EQ(0u, vr_dsess_get_session(a, kept, VR_DSESS_RETRIEVE_LOCAL_SESSION, nullptr, &got, &v,
                                       &depth));
    EXPECT_EQ(2, got.count);
    vr_dsess_free_session(&got);
    ASSERT_EQ(0u, vr_dsess_change_session(b, &cdata, kept, 0, 0, 0, nullptr, &newVersion, &depth,
                                          &clear));
    EXPECT_TRUE(
        vrwtest::eventually([&] { return evA.has(evA.changed, std::string(kept) + "|1|"); }));
    char later[55] = "";
    EXPECT_EQ(kLimit, vr_dsess_create_session(a, &data, 1, later, nullptr, &version, &clear));
    if (HasFailure()) {
        std::fprintf(stderr, "the second ksksvd's log:\n%s\n", second.log().c_str());
    }
}

// With Redis stopped the daemon answers the store's failure (a soapenv:Server fault) and
// invents nothing; once Redis is back, what it held before is served again.
TEST_F(KsksvdTest, RedisStoppedIsAnsweredAndNothingIsLost) {
    kstest::RedisServer redis;
    std::string why;
    ASSERT_TRUE(redis.start(&why)) << why;
    ASSERT_TRUE(daemon->start(
        "allow-plain-http = yes\n[store]\ntype = redis\naddress = " + redis.address() + "\n"))
        << daemon->log();
    std::string url =
        "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    auto as = [&](const char* op) { stub.setTransportProperty("SOAPAction", op); };
    Change alice{{kUser, "alice"}, {"colour", "blue"}};
    as("joinReplicaSet");
    ASSERT_EQ(static_cast<int>(kOk), result(stub.joinReplicaSet("r-a", "inst-a", 0, "set-1")));
    as("createSession");
    ASSERT_EQ(static_cast<int>(kOk),
              result(stub.createSession("r-a", "set-1", "s1", 0, alice.tag())));

    redis.stop();
    const std::string getS1 =
        "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<e:Body><n:getSession xmlns:n=\"urn:kelvani:vr:dsess\"><n:replica>r-a</n:replica>"
        "<n:replicaSet>set-1</n:replicaSet><n:sessionID>s1</n:sessionID>"
        "<n:ssoType>local</n:ssoType></n:getSession></e:Body></e:Envelope>";
    std::string answer = post(getS1, "getSession");
    EXPECT_NE(std::string::npos, answer.find("soapenv:Server")) << answer;
    EXPECT_EQ(" 500", answer.substr(answer.size() - 4)) << answer;
    as("createSession");
    EXPECT_ANY_THROW(ksv_free_deep(stub.createSession("r-a", "set-1", "s2", 0, alice.tag())));

    ASSERT_TRUE(redis.start(&why)) << why;
    as("getSession");
    GetSessionResponse* g = stub.getSession("r-a", "set-1", "s1", "local", nullptr);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(static_cast<int>(kOk), g->result);
    EXPECT_EQ(2, g->data.m_Size);
    ksv_free_deep(g);
    EXPECT_EQ(static_cast<int>(kNotFound),
              result(stub.getSession("r-a", "set-1", "s2", "local", nullptr)));
}

// Redis hangs right after it took a write, past the store's time-out of 5 seconds (a relay in
// front of it, tests/fixtures/redis_hang_relay.py, makes it so): the daemon answers the store's
// failure, and Redis carries the write out afterwards. Each such write is settled once Redis
// answers again: a change is told to every member, its sender too; an end as well, and the end
// of a session whose last copy a member gave back; a creation (whose caller dropped the
// session) is removed, so that the user's limit does not count it, and the ends of the
// sessions it displaced are told; and a poll whose events Redis handed out after the time-out
// loses none of them. About 40 seconds: each row waits for the time-out.
TEST_F(KsksvdTest, WritesRedisCarriesOutAfterTheTimeOutAreSettled) {
    kstest::RedisServer redis;
    std::string why;
    ASSERT_TRUE(redis.start(&why)) << why;
    const fs::path hang = dir / "hang";
    pid_t relay = fork();
    if (relay == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(KS_REDIS_HANG_RELAY, "redis_hang_relay.py", (dir / "relay.port").c_str(),
              redis.address().c_str(), hang.c_str(), nullptr);
        _exit(127);
    }
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } stopRelay{relay};
    ASSERT_TRUE(vrwtest::eventually([&] { return fs::exists(dir / "relay.port"); }));
    int relayPort = 0;
    std::ifstream(dir / "relay.port") >> relayPort;
    ASSERT_TRUE(
        daemon->start("allow-plain-http = yes\n[store]\ntype = redis\naddress = 127.0.0.1:" +
                      std::to_string(relayPort) + "\n"))
        << daemon->log();
    std::string url =
        "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    auto as = [&](const char* op) { stub.setTransportProperty("SOAPAction", op); };
    // The member's poll: "u:id/version" and "t:id" of its events; "fault" when it got none.
    auto poll = [&](const char* replica, const char* instance) {
        as("getUpdates");
        try {
            return heard(stub.getUpdates(replica, instance, "set-1", 0));
        } catch (const std::exception&) {
            return std::string("fault");
        }
    };
    // What each member heard since the row began.
    std::string heardA, heardB;
    auto polls = [&] {
        heardA += poll("r-a", "inst-a");
        heardB += poll("r-b", "inst-b");
        return heardA + "| " + heardB;
    };
    // Whether Redis holds the session (asked directly: a daemon asked for a session it does not
    // hold tells the members its end).
    auto stored = [&](const char* id) {
        return ssltest::output("redis-cli -s " + redis.socket() +
                               " EXISTS ksksvd:default:s:5:set-1" + id);
    };
    // The session's version and colour.
    auto session = [&](const char* id) {
        as("getSession");
        GetSessionResponse* g = stub.getSession("r-a", "set-1", id, "local", nullptr);
        std::string out = "none";
        if (g != nullptr && g->result == static_cast<int>(kOk)) {
            out = std::to_string(g->version);
            for (int i = 0; i < g->data.m_Size; ++i) {
                if (std::string(g->data.m_Array[i]->dataClass) == "colour") {
                    out += std::string(" ") + g->data.m_Array[i]->value;
                }
            }
        }
        ksv_free_deep(g);
        return out;
    };
    Change alice{{kUser, "alice"}, {"colour", "blue"}};
    Change bob{{kUser, "bob"}};
    Change carol{{kUser, "carol"}};
    Change late{{"colour", "late-green"}};
    Change later{{"colour", "later-red"}};
    for (const auto& [replica, instance] : {std::pair{"r-a", "inst-a"}, {"r-b", "inst-b"}}) {
        as("joinReplicaSet");
        ASSERT_EQ(static_cast<int>(kOk),
                  result(stub.joinReplicaSet(replica, instance, 0, "set-1")));
    }
    for (const char* id : {"s-change", "s-end"}) {
        as("createSession");
        ASSERT_EQ(static_cast<int>(kOk),
                  result(stub.createSession("r-a", "set-1", id, 0, alice.tag())));
    }
    // A member that names its instance and the take of its calls: inst-a's copy of s-idle is
    // the only one.
    auto member = [&](const char* instance, int take) { name_member(stub, instance, take); };
    member("inst-a", 1);
    as("createSession");
    ASSERT_EQ(static_cast<int>(kOk),
              result(stub.createSession("r-a", "set-1", "s-idle", 0, alice.tag())));
    member(nullptr, 0);
    as("createSession");
    ASSERT_EQ(static_cast<int>(kOk),
              result(stub.createSession("r-a", "set-1", "s-carol", 0, carol.tag())));
    polls();
    const struct Row {
        const char* name;
        const char* text;             // Redis hangs after it took the first command holding it
        std::function<void()> write;  // answered with the store's failure: throws
        std::function<std::string()> check;
        std::string expect;
    } rows[] = {
        {"a change: done, and told to both members", "late-green",
         [&] {
             as("changeSession");
             ksv_free_deep(
                 stub.changeSession("r-a", "set-1", "s-change", 0, false_, 0, late.tag()));
         },
         [&] { return session("s-change") + ", " + polls(); },
         "1 late-green, u:s-change/1 | u:s-change/1 "},
        {"an end: done, and told to both members", "s-end",
         [&] {
             as("terminateSession");
             ksv_free_deep(stub.terminateSession("r-a", "set-1", "s-end", 0, 0, 0x38c58096));
         },
         [&] { return stored("s-end") + ", " + polls(); }, "0\n, t:s-end | t:s-end "},
        {"the last copy given back: the session's end told to both members", "s-idle",
         [&] {
             member("inst-a", 2);
             as("idleTimeout");
             stub.idleTimeout("r-a", "set-1", "s-idle");
         },
         [&] {
             member(nullptr, 0);
             return stored("s-idle") + ", " + polls();
         },
         "0\n, t:s-idle | t:s-idle "},
        {"a poll: its events come with the next one", "inst-b",
         [&] {
             // An event for inst-b first (Redis does not hang on it).
             as("changeSession");
             int changed = -1;
             try {
                 changed = result(
                     stub.changeSession("r-a", "set-1", "s-change", 1, false_, 0, later.tag()));
             } catch (const std::exception&) {
             }
             EXPECT_EQ(static_cast<int>(kOk), changed);
             as("getUpdates");
             ksv_free_deep(stub.getUpdates("r-b", "inst-b", "set-1", 0));
         },
         [&] { return polls(); }, "| u:s-change/2 "},
        {"a creation that displaces the user's other sessions: removed, the others' end told",
         "$5\\r\\ncarol\\r\\n",
         [&] {
             as("createSession");
             ksv_free_deep(stub.createSession("r-a", "set-1", "s-carol-2", -1, carol.tag()));
         },
         [&] { return stored("s-carol") + stored("s-carol-2") + polls(); },
         "0\n0\nt:s-carol | t:s-carol "},
        {"a creation: removed, and bob's limit of one lets him log in", "$3\\r\\nbob\\r\\n",
         [&] {
             as("createSession");
             ksv_free_deep(stub.createSession("r-a", "set-1", "s-new", 1, bob.tag()));
         },
         [&] {
             if (stored("s-new") != "0\n") {
                 return std::string("s-new is there");
             }
             as("createSession");
             return std::to_string(
                 result(stub.createSession("r-a", "set-1", "s-bob", 1, bob.tag())));
         },
         std::to_string(kOk)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        heardA.clear();
        heardB.clear();
        fs::remove(hang.string() + ".done");
        std::ofstream(hang) << "6 " << row.text;
        EXPECT_ANY_THROW(row.write());
        ASSERT_TRUE(vrwtest::eventually([&] { return fs::exists(hang.string() + ".done"); }));
        // Settled once Redis answers again.
        std::string got;
        EXPECT_TRUE(vrwtest::eventually([&] { return (got = row.check()) == row.expect; })) << got;
    }
}

// The recorded exchanges of tests/fixtures/dsess_golden, sent in order: each answer is the
// recorded one, namespace prefixes and declarations aside, the signing keys and key age masked.
TEST_F(KsksvdTest, AnswersMatchTheRecordedExchanges) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\nrealm = realm-one\n")) << daemon->log();
    auto normal = [](std::string x) {
        x = std::regex_replace(x, std::regex(R"(<\?xml[^>]*\?>)"), "");
        x = std::regex_replace(x, std::regex(R"(\s+xmlns(:\w+)?="[^"]*")"), "");
        x = std::regex_replace(x, std::regex(R"(\s+xsi:\w+="[^"]*")"), "");
        x = std::regex_replace(x, std::regex(R"(<(/?)\w+:)"), "<$1");
        x = std::regex_replace(
            x, std::regex(R"(<(currentKey|oldKey|newKey|currentKeyAge)>[^<]*</)"), "<$1>*</");
        while (!x.empty() && std::isspace(static_cast<unsigned char>(x.back()))) {
            x.pop_back();
        }
        return x;
    };
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    fs::path golden = fs::path(std::getenv("KS_SOURCE_DIR")) / "tests/fixtures/dsess_golden";
    std::vector<fs::path> requests;
    for (const auto& e : fs::directory_iterator(golden)) {
        std::string name = e.path().filename().string();
        if (name.size() > 12 && name.substr(name.size() - 12) == ".request.xml") {
            requests.push_back(e.path());
        }
    }
    std::sort(requests.begin(), requests.end());
    ASSERT_FALSE(requests.empty());
    for (const fs::path& request : requests) {
        std::string name = request.filename().string();
        SCOPED_TRACE(name);
        std::string op = name.substr(3, name.find('.') - 3);
        std::string body = slurp(request);
        body.erase(body.find_last_not_of('\n') + 1);
        std::string answer = post(body, op);
        ASSERT_GE(answer.size(), 4u);
        EXPECT_EQ(" 200", answer.substr(answer.size() - 4));
        std::string response = name.substr(0, name.find('.')) + ".response.xml";
        EXPECT_EQ(normal(slurp(golden / response)), normal(answer.substr(0, answer.size() - 4)));
    }
}

// The relay in front of the daemon answers steered calls as told and passes the others on: a
// steered answer changes nothing at the daemon, but for the "already registered" join, which
// the daemon then holds.
TEST_F(KsksvdTest, FaultRelayAnswersAsSteered) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\nrealm = realm-one\n")) << daemon->log();
    kstest::SoapRelay relay(daemon->port());
    std::string why;
    ASSERT_TRUE(relay.start(&why)) << why;
    auto url = [](int port) {
        return "http://127.0.0.1:" + std::to_string(port) + "/DSess/services/DSess";
    };
    DSess viaRelay(url(relay.port()).c_str(), 0);
    DSess direct(url(daemon->port()).c_str(), 0);
    Change alice{{kUser, "alice"}};
    // The call's result code, or -1 when no answer of the operation came.
    auto result = [](auto call) {
        try {
            auto* r = call();
            int res = r != nullptr ? r->result : -1;
            ksv_free_deep(r);
            return res;
        } catch (const std::exception&) {
            return -1;
        }
    };
    auto get = [&](DSess& stub, const char* id) {
        stub.setTransportProperty("SOAPAction", "getSession");
        return result([&] { return stub.getSession("r-a", "set-1", id, "local", nullptr); });
    };
    auto create = [&](DSess& stub, const char* id) {
        stub.setTransportProperty("SOAPAction", "createSession");
        return result([&] { return stub.createSession("r-a", "set-1", id, 0, alice.tag()); });
    };
    using Mode = kstest::SoapRelay::Mode;
    relay.behave("joinReplicaSet", Mode::result, kAlready);
    viaRelay.setTransportProperty("SOAPAction", "joinReplicaSet");
    EXPECT_EQ(static_cast<int>(kAlready),
              result([&] { return viaRelay.joinReplicaSet("r-a", "inst-a", 0, "set-1"); }));
    EXPECT_EQ(static_cast<int>(kOk), create(direct, "s0"));  // the daemon holds the member

    struct Case {
        const char* name;
        Mode mode;
        uint32_t code;
        int expect;     // the result seen through the relay
        int times = 1;  // a closed connection is tried again once by the client
    } cases[] = {
        {"chosen result", Mode::result, kInUse, static_cast<int>(kInUse)},
        {"fault", Mode::fault, 0, -1},
        {"garbage", Mode::garbage, 0, -1},
        {"no return element", Mode::noreturn, 0, -1},
        {"silence", Mode::silent, 0, -1, 2},
    };
    int created = 0;
    int calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = std::string("s-") + std::to_string(++created);
        relay.behave("createSession", c.mode, c.code, c.times);
        calls += c.times + 1;
        EXPECT_EQ(c.expect, create(viaRelay, id.c_str()));
        EXPECT_EQ(static_cast<int>(kNotFound), get(direct, id.c_str()));
        // The next call is passed on.
        EXPECT_EQ(static_cast<int>(kOk), create(viaRelay, id.c_str()));
        EXPECT_EQ(static_cast<int>(kOk), get(direct, id.c_str()));
    }
    EXPECT_EQ(calls, relay.calls("createSession"));
    std::vector<kstest::SoapRelay::Request> sent = relay.requests("createSession");
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(std::string::npos, sent.back().body.find("s-5")) << sent.back().body;

    // A delay holds the answer back.
    relay.behave("getSession", Mode::pass, 0, 1, 1);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(static_cast<int>(kOk), get(viaRelay, "s-1"));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

// session-lifetime drops a session nobody asked for that long, but each use renews it; a
// dropped session no longer counts against its user's limit.
TEST_P(KsksvdStoreTest, SessionLifetimeDropsOnlyUnusedSessions) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\nsession-lifetime = 3\n" + store()))
        << daemon->log();
    std::string url =
        "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    auto get = [&](const char* id) {
        stub.setTransportProperty("SOAPAction", "getSession");
        return result(stub.getSession("r-a", "set-1", id, "local", nullptr));
    };
    Change dave{{kUser, "dave"}};
    auto create = [&](const char* id) {
        stub.setTransportProperty("SOAPAction", "createSession");
        return result(stub.createSession("r-a", "set-1", id, 1, dave.tag()));
    };
    stub.setTransportProperty("SOAPAction", "joinReplicaSet");
    ASSERT_EQ(static_cast<int>(kOk), result(stub.joinReplicaSet("r-a", "inst-a", 0, "set-1")));
    ASSERT_EQ(static_cast<int>(kOk), create("used"));
    for (int i = 0; i < 4; ++i) {  // 4 s in all, each get well within the lifetime of the last
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(static_cast<int>(kOk), get("used")) << i;
    }
    EXPECT_EQ(static_cast<int>(kLimit), create("second"));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(static_cast<int>(kNotFound), get("used"));
    EXPECT_EQ(static_cast<int>(kOk), create("second"));
}

// A key older than key-lifetime is replaced: members hear the new one through getUpdates, and a
// join then gives the new key with the previous one.
TEST_P(KsksvdStoreTest, SigningKeysRollOver) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\nkey-lifetime = 2\n" + store()))
        << daemon->log();
    std::string url = "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    stub.setTransportProperty("SOAPAction", "joinReplicaSet");
    JoinReplicaSetResponse* j = stub.joinReplicaSet("r-a", "inst-a", 0, "set-1");
    ASSERT_NE(nullptr, j);
    ASSERT_NE(nullptr, j->currentKey);
    std::string first = j->currentKey;
    int firstId = j->currentKeyID;
    EXPECT_EQ(nullptr, j->oldKey);
    ksv_free_deep(j);

    stub.setTransportProperty("SOAPAction", "getUpdates");
    GetUpdatesResponse* u = stub.getUpdates("r-a", "inst-a", "set-1", 10);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(static_cast<int>(kOk), u->result);
    ASSERT_NE(nullptr, u->newKey);
    std::string second = u->newKey;
    EXPECT_NE(first, second);
    EXPECT_EQ(firstId + 1, u->newKeyID);
    ksv_free_deep(u);

    stub.setTransportProperty("SOAPAction", "joinReplicaSet");
    j = stub.joinReplicaSet("r-b", "inst-b", 0, "set-1");
    ASSERT_NE(nullptr, j);
    ASSERT_NE(nullptr, j->currentKey);
    ASSERT_NE(nullptr, j->oldKey);
    // A further roll may have come in between: the keys are consecutive and the old one is
    // either the first or the second.
    EXPECT_EQ(j->oldKeyID + 1, j->currentKeyID);
    EXPECT_TRUE(std::string(j->oldKey) == first || std::string(j->oldKey) == second);
    EXPECT_GE(j->currentKeyAge, 0);
    EXPECT_LE(j->currentKeyAge, 2);
    ksv_free_deep(j);
}

// Connections beyond max-connections are closed at once; those served stay usable.
TEST_F(KsksvdTest, ConnectionsBeyondTheBoundAreClosed) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\nmax-connections = 2\n")) << daemon->log();
    auto open_idle = [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(daemon->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        return fd;
    };
    int one = open_idle();
    int two = open_idle();
    usleep(200000);  // both accepted
    std::string ping = "POST /DSess/services/DSess HTTP/1.1\r\nSOAPAction: ping\r\nContent-Length: " +
                       std::to_string(std::strlen(kPing)) + "\r\n\r\n" + kPing;
    auto [third, closed] = raw_exchange(daemon->port(), ping);
    EXPECT_EQ("", third);
    EXPECT_TRUE(closed);
    ASSERT_EQ(static_cast<ssize_t>(ping.size()), send(one, ping.data(), ping.size(), MSG_NOSIGNAL));
    char buf[4096];
    pollfd p{one, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    ssize_t n = recv(one, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string::npos, std::string(buf, static_cast<size_t>(n)).find("pingReturn"));
    close(one);
    close(two);
    // With those gone, a new connection is served again.
    EXPECT_TRUE(vrwtest::eventually([&] {
        return raw_exchange(daemon->port(), ping, 1).first.find("pingReturn") != std::string::npos;
    }));
}

// SIGTERM answers the open long poll and ends the daemon with status 0 and its PID file gone.
TEST_P(KsksvdStoreTest, SigtermAnswersOpenPollsAndStops) {
    ASSERT_TRUE(daemon->start("allow-plain-http = yes\n" + store())) << daemon->log();
    ASSERT_TRUE(fs::exists(dir / "ksksvd.pid"));
    std::string url =
        "http://127.0.0.1:" + std::to_string(daemon->port()) + "/DSess/services/DSess";
    DSess stub(url.c_str(), 0);
    stub.setTransportProperty("SOAPAction", "joinReplicaSet");
    JoinReplicaSetResponse* j = stub.joinReplicaSet("r", "inst-1", 0, "s");
    ASSERT_NE(nullptr, j);
    EXPECT_EQ(static_cast<int>(kOk), j->result);
    ksv_free_deep(j);
    std::atomic<int> result{0};
    auto started = std::chrono::steady_clock::now();
    std::thread poll([&] {
        DSess s(url.c_str(), 0);
        s.setTransportProperty("SOAPAction", "getUpdates");
        GetUpdatesResponse* u = s.getUpdates("r", "inst-1", "s", 60);
        result = u != nullptr ? u->result : -1;
        ksv_free_deep(u);
    });
    usleep(300000);
    int st = daemon->stop(SIGTERM);
    poll.join();
    EXPECT_EQ(static_cast<int>(kOk), result.load());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_FALSE(fs::exists(dir / "ksksvd.pid"));
}

}  // namespace
