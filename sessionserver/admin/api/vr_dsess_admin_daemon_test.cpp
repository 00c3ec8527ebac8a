// The client API against ksksvd over HTTPS (certificates of a CA made here, the administrators
// in a file registry): every operation the daemon serves round-trips, only an administrator of
// the configured group is served, and the listings and the ending of sessions see what members
// of the session service made, on either store.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "platform/trvkit/trv_stash.h"
#include "platform/trvkit/trv_test_pki.h"
#include "sessionserver/admin/api/vr_dsess_admin.h"
#include "sessionserver/core/svcutl/vrs_svc.h"
#include "tests/fixtures/ksksvd_tls.h"
#include "tests/fixtures/redis_fixture.h"
#include "webruntime/webcore/webcore_test_util.h"

namespace fs = std::filesystem;

namespace {

// In decimal 952467759, in the same range of server result codes as the decimal numbers looked for
// in the session service's answers below.
constexpr uint32_t kNotAuthorized = 0x38C5812Fu;

// Gives each test a ksksvd of its own, started in SetUp and stopped in TearDown. A derived fixture
// changes the configuration through extra(), so whatever its extra() reads must be ready before
// DaemonTest::SetUp runs.
class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(1, vrsmsg_init("vr_dsess_admin_daemon_test", 1));
        // extra() is called here and not in a constructor, where an override in a derived class
        // would not be reached. If the start fails, GoogleTest skips the test body, so the tests
        // can rely on a running daemon.
        ASSERT_TRUE(daemon_.start(extra())) << daemon_.log();
        dir_ = daemon_.dir;
        port_ = daemon_.port;
    }
    void TearDown() override { daemon_.stop(); }
    // More lines of the daemon's stanza file.
    virtual std::string extra() const { return ""; }
    std::string log() const { return daemon_.log(); }

    kstest::KsksvdTls daemon_{KSKSVD_PATH};
    // Refers to a member of daemon_, which therefore has to be declared first.
    ssltest::Pki& pki_ = daemon_.pki;
    fs::path dir_;
    int port_ = 0;
};

// Goes through the operations in an order where each step checks the one before: a level is set
// and read back, a key is rolled and found again in the cluster information, and refused calls are
// followed by a read that shows nothing changed.
TEST_F(DaemonTest, OperationsRoundTripForAdministratorsOnly) {
    std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/DSess/services/DSessAdmin";
    // The C structs hold non-const char pointers, so the texts are kept in named variables that
    // last as long as the manager and handle using them.
    char* urls[] = {url.data()};
    vr_dsess_admin_mv_string_t list{1, urls};
    std::string dn = pki_.rfc2253("server.pem"), key = pki_.path("keydb.p12"),
                stash = pki_.path("keydb.sth");
    char* dns[] = {dn.data()};
    char label[] = "client";
    // One accepted server DN, then the key database, its stash, the certificate's label and FIPS
    // mode off.
    vr_dsess_admin_ssl_config_t ssl{{1, dns}, key.data(), stash.data(), label, 0};
    vr_dsess_admin_mgr_t* mgr = nullptr;
    // The time-out is 10, and the null means that no trace call-back is given.
    ASSERT_EQ(0u, vr_dsess_admin_initialize(10, &list, &ssl, nullptr, &mgr));
    vr_dsess_admin_handle_t* h = nullptr;
    ASSERT_EQ(0u, vr_dsess_admin_create_handle(mgr, &h));

    vr_dsess_admin_mv_string_t versions{};
    ASSERT_EQ(0u, vr_dsess_admin_get_server_version(h, &versions)) << log();
    ASSERT_EQ(1, versions.count);
    EXPECT_STREQ("6.0.0.0", versions.values[0]);
    // The count here may be 0, because a text list carries its own count; value is the struct's
    // address.
    vr_dsess_admin_free_t fv{VR_DSESS_ADMIN_FREE_MV_STRING, 0, &versions};
    vr_dsess_admin_free(&fv);

    char user[] = "sec_master", pw[] = "admin-pw";
    vr_dsess_admin_auth_t auth{user, nullptr, nullptr, pw};
    // Starts at a value the daemon is not expected to give, so the 0 checked below must have been
    // written by the call.
    int level = -1;
    ASSERT_EQ(0u, vr_dsess_admin_get_trace_level(h, &auth, &level));
    EXPECT_EQ(0, level);
    ASSERT_EQ(0u, vr_dsess_admin_set_trace_level(h, &auth, 6));
    ASSERT_EQ(0u, vr_dsess_admin_get_trace_level(h, &auth, &level));
    EXPECT_EQ(6, level);

    vr_dsess_admin_key_info_t before{}, rolled{}, after{};
    int realms = 0;
    vr_dsess_admin_realm_info_t* realm = nullptr;
    ASSERT_EQ(0u, vr_dsess_admin_get_cluster_info(h, &auth, &realms, &realm, &before));
    ASSERT_EQ(1, realms);
    EXPECT_STREQ("realm-x", realm[0].realm_name);
    ASSERT_EQ(2, realm[0].replica_sets.count);
    EXPECT_STREQ("rs1", realm[0].replica_sets.values[0]);
    EXPECT_STREQ("rs2", realm[0].replica_sets.values[1]);
    // Shows that the two times arrive in the right fields: a key made at 1000 would have to expire
    // at 4600.
    EXPECT_EQ(before.creation_time + 3600, before.expiry_time);
    // Holds the address of realm, not the array, so freeing also sets realm to null and the same
    // struct can serve for the next answer.
    vr_dsess_admin_free_t fr{VR_DSESS_ADMIN_FREE_REALMS, realms, &realm};
    vr_dsess_admin_free(&fr);
    ASSERT_EQ(0u, vr_dsess_admin_generate_new_key(h, &auth, &rolled));
    EXPECT_STRNE(before.key_id, rolled.key_id);
    // The cluster's current key is the new one.
    ASSERT_EQ(0u, vr_dsess_admin_get_cluster_info(h, &auth, &realms, &realm, &after));
    EXPECT_STREQ(rolled.key_id, after.key_id);
    // fr still has the count 1 from the first answer, which fits as long as the second also has
    // one realm.
    vr_dsess_admin_free(&fr);
    for (auto* k : {&before, &rolled, &after}) {
        // For a key, value is the struct itself; only the id inside is freed.
        vr_dsess_admin_free_t fk{VR_DSESS_ADMIN_FREE_KEY, 0, k};
        vr_dsess_admin_free(&fk);
    }

    // A wrong password and a user outside the group are refused, with or without a password.
    char wrong[] = "nope", bob[] = "bob", bobPw[] = "bob-pw";
    vr_dsess_admin_auth_t refused[] = {{user, nullptr, nullptr, wrong},
                                       {bob, nullptr, nullptr, bobPw},
                                       {bob, nullptr, nullptr, nullptr}};
    // Each attempt asks for level 1, so one that took effect would show in the read that follows,
    // which still expects 6.
    for (const auto& a : refused) {
        EXPECT_EQ(kNotAuthorized, vr_dsess_admin_set_trace_level(h, &a, 1)) << a.user_name;
    }
    ASSERT_EQ(0u, vr_dsess_admin_get_trace_level(h, &auth, &level));
    EXPECT_EQ(6, level);
    // This client presents its certificate, so the administrator's name alone is taken.
    vr_dsess_admin_auth_t named{user, nullptr, nullptr, nullptr};
    // Level 2 differs from the 6 set before, so reading it back proves that the call without a
    // password was carried out.
    ASSERT_EQ(0u, vr_dsess_admin_set_trace_level(h, &named, 2));
    ASSERT_EQ(0u, vr_dsess_admin_get_trace_level(h, &named, &level));
    EXPECT_EQ(2, level);

    // The handle goes back before its manager is deleted.
    vr_dsess_admin_release_handle(mgr, &h);
    vr_dsess_admin_shutdown(&mgr);
}

// The daemon over each store, its members' sessions made through the session service by curl:
// without a client certificate or a Basic user the daemon serves any client.
class SessionsTest : public DaemonTest, public ::testing::WithParamInterface<std::string> {
  protected:
    void SetUp() override {
        // Redis has to be up before the base SetUp, since that calls extra(), which writes the
        // address of the store into the daemon's configuration.
        if (GetParam() == "redis") {
            std::string why;
            ASSERT_TRUE(redis_.start(&why)) << why;
        }
        DaemonTest::SetUp();
    }
    void TearDown() override {
        // The log is printed before the daemon is stopped, and only for a failed test.
        if (HasFailure()) {
            std::fprintf(stderr, "ksksvd's log:\n%s\n", log().c_str());
        }
        DaemonTest::TearDown();
    }
    std::string extra() const override {
        // This line comes before the [store] heading, as anything after the heading would belong
        // to that stanza.
        return "ssl-client-cert = no\n" +
               (GetParam() == "redis"
                    ? "[store]\ntype = redis\naddress = " + redis_.address() + "\n"
                    : std::string("[store]\ntype = memory\n"));
    }
    // One operation of the session service: its answer.
    std::string call(const std::string& op, const std::string& inner) {
        std::string file = (dir_ / "body").string();
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // when curl reads it. Each call overwrites it. inner is inserted as it is and must be
        // well-formed XML.
        std::ofstream(file) << "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas."
                               "xmlsoap.org/soap/envelope/\"><e:Body><n:"
                            << op << " xmlns:n=\"urn:kelvani:vr:dsess\">" << inner << "</n:" << op
                            << "></e:Body></e:Envelope>";
        // curl trusts the test CA and offers no certificate of its own, which the daemon accepts
        // because of the ssl-client-cert line in extra(). The path is that of the session service,
        // not the DSessAdmin one used by the client API.
        return ssltest::output("curl -s -m 10 -H 'SOAPAction: " + op + "' --data-binary @" + file +
                               " --cacert " + pki_.path("ca.pem") + " https://127.0.0.1:" +
                               std::to_string(port_) + "/DSess/services/DSess");
    }
    // The instance is derived from the name, replica-a giving i-replica-a, so that joining and
    // asking for updates present the same member.
    static std::string member(const std::string& replica) {
        return "<n:replica>" + replica + "</n:replica><n:instance>i-" + replica + "</n:instance>";
    }
    void join(const std::string& replica, const std::string& set) {
        std::string a = call("joinReplicaSet", member(replica) +
                                                   "<n:capabilities>0</n:capabilities>"
                                                   "<n:replicaSet>" +
                                                   set + "</n:replicaSet>");
        // The code that the tests here expect in the answer to a call that was served, 0x38C5812C
        // in hexadecimal.
        EXPECT_NE(std::string::npos, a.find(">952467756<")) << a;
    }
    // A session of the user with its index item, made by the replica.
    void login(const std::string& replica, const std::string& set, const std::string& id,
               const std::string& user, const std::string& index) {
        // Builds one data item. All items get the instance ksv, which the filters below name as
        // well.
        auto data = [](const std::string& cls, const std::string& value) {
            return "<n:data><n:value>" + value + "</n:value><n:dataClass>" + cls +
                   "</n:dataClass><n:instance>ksv</n:instance></n:data>";
        };
        // The user's name is stored twice, under the user-name class and under kUserClass; the
        // latter is the class that the filters search.
        std::string a =
            call("createSession", "<n:replica>" + replica + "</n:replica><n:replicaSet>" + set +
                                      "</n:replicaSet><n:sessionID>" + id +
                                      "</n:sessionID><n:sessionLimit>0</n:sessionLimit>" +
                                      data("com.kelvani.vr.qz.user-name", user) +
                                      data(kUserClass, user) +
                                      data("com.kelvani.vr.ksv.session-index", index));
        EXPECT_NE(std::string::npos, a.find(">952467756<")) << a;
    }
    // What the replica's member hears next.
    std::string updates(const std::string& replica, const std::string& set) {
        // What one call returns is not expected again from the next, so the tests also use it to
        // clear out earlier news.
        return call("getUpdates", member(replica) + "<n:replicaSet>" + set +
                                      "</n:replicaSet><n:responseBy>1</n:responseBy>");
    }

    static constexpr const char* kUserClass = "com.kelvani.vr.ksv.concurrent-session-key-class";
    kstest::RedisServer redis_;
};

// The parameter is also the suffix of the test's name, so a failure shows which store it came
// from.
INSTANTIATE_TEST_SUITE_P(Stores, SessionsTest, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

// Makes three sessions in two replica sets through the session service, then lists, refreshes and
// ends them through the client API. The effects are checked from both sides: in the listing, and
// in what the members hear. The steps build on one another, as the sessions left by one are those
// the next expects.
TEST_P(SessionsTest, ReplicasAndSessionsAreListedEndedAndRefreshed) {
    // Taken before the first join, as the lower bound for the joining and creation times checked
    // below.
    const int64_t before = std::time(nullptr);
    join("replica-a", "rs1");
    join("replica-b", "rs1");
    join("replica-c", "rs2");
    login("replica-a", "rs1", "s-1", "alice", "idx-1");
    login("replica-c", "rs2", "s-2", "alice", "idx-2");
    login("replica-a", "rs1", "s-3", "bob", "idx-3");
    // What the members heard of the log-ins.
    updates("replica-a", "rs1");
    // The answers are dropped on purpose: with the log-ins out of the way, the later checks see
    // only the refresh and the terminations.
    updates("replica-b", "rs1");
    updates("replica-c", "rs2");

    std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/DSess/services/DSessAdmin";
    char* urls[] = {url.data()};
    vr_dsess_admin_mv_string_t list{1, urls};
    std::string dn = pki_.rfc2253("server.pem"), key = pki_.path("keydb.p12"),
                stash = pki_.path("keydb.sth");
    char* dns[] = {dn.data()};
    char label[] = "client";
    vr_dsess_admin_ssl_config_t ssl{{1, dns}, key.data(), stash.data(), label, 0};
    vr_dsess_admin_mgr_t* mgr = nullptr;
    ASSERT_EQ(0u, vr_dsess_admin_initialize(10, &list, &ssl, nullptr, &mgr));
    vr_dsess_admin_handle_t* h = nullptr;
    ASSERT_EQ(0u, vr_dsess_admin_create_handle(mgr, &h));
    char user[] = "sec_master", pw[] = "admin-pw";
    vr_dsess_admin_auth_t auth{user, nullptr, nullptr, pw};

    // Replicas of a replica set, each once, with when they joined.
    const std::pair<const char*, std::vector<std::string>> sets[] = {
        {"rs1", {"replica-a", "replica-b"}}, {"rs2", {"replica-c"}}, {"rs9", {}}};
    for (const auto& [set, want] : sets) {
        int count = -1;
        // Has to start as null: for rs9, which nobody joined, the call succeeds with count 0 and
        // does not write the pointer.
        vr_dsess_admin_replica_info_t* replicas = nullptr;
        ASSERT_EQ(0u, vr_dsess_admin_get_replica_set_info(h, &auth, set, &count, &replicas)) << set;
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) {
            got.emplace_back(replicas[i].replica_name);
            EXPECT_GE(replicas[i].joined, before);
            EXPECT_LE(replicas[i].joined, std::time(nullptr));
        }
        // Compared unsorted, so the order of the replicas is checked too.
        EXPECT_EQ(want, got) << set;
        if (replicas != nullptr) {
            vr_dsess_admin_free_t f{VR_DSESS_ADMIN_FREE_REPLICAS, count, &replicas};
            vr_dsess_admin_free(&f);
        }
    }

    char realm[] = "realm-x", other[] = "realm-y", inst[] = "ksv";
    std::string userClass = kUserClass;
    char* cls = userClass.data();
    // The sessions a filter's pattern matches, across replica sets, at most max: the count of
    // matches and the (index, name) of those returned.
    auto listing = [&](char* r, const char* pattern, int max) {
        char* values[] = {const_cast<char*>(pattern)};
        vr_dsess_admin_session_filter_t f{r, cls, inst, 1, values, 0, nullptr};
        // Starting at -1 tells a count of 0 that was written from one that was not.
        int matches = -1, count = -1;
        vr_dsess_admin_session_info_t* sessions = nullptr;
        // EXPECT and not ASSERT, as GoogleTest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_EQ(0u, vr_dsess_admin_list_sessions(h, &auth, &f, max, &matches, &count, &sessions));
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) {
            got.push_back(std::string(sessions[i].session_index) + " " + sessions[i].session_name);
            EXPECT_GE(sessions[i].creation_time, before);
        }
        // Sorted so that the order in which the daemon returns the sessions does not matter. Which
        // ones a limit keeps still shows.
        std::sort(got.begin(), got.end());
        if (sessions != nullptr) {
            vr_dsess_admin_free_t fs{VR_DSESS_ADMIN_FREE_SESSIONS, count, &sessions};
            vr_dsess_admin_free(&fs);
        }
        return std::make_pair(matches, got);
    };
    using Got = std::pair<int, std::vector<std::string>>;
    // A max of -1 sets no limit. For alice with a max of 1, two sessions match but only idx-1 is
    // returned, which shows that the count of matches is independent of the limit. In the patterns
    // * stands for any text and ? for one character, so b?b finds bob alone.
    const struct {
        char* realm;
        const char* pattern;
        int max;
        Got want;
    } lists[] = {
        {realm, "alice", -1, {2, {"idx-1 alice", "idx-2 alice"}}},
        {realm, "*", -1, {3, {"idx-1 alice", "idx-2 alice", "idx-3 bob"}}},
        {realm, "b?b", -1, {1, {"idx-3 bob"}}},
        {realm, "alice", 1, {2, {"idx-1 alice"}}},  // the earliest first
        {realm, "carol", -1, {0, {}}},
        {other, "*", -1, {0, {}}},  // a realm the daemon does not serve
    };
    for (const auto& l : lists) {
        EXPECT_EQ(l.want, listing(l.realm, l.pattern, l.max)) << l.pattern << " " << l.max;
    }

    // Refreshing hands the members the session anew; a pattern is no name to end sessions by.
    auto filter = [&](const char* value, vr_dsess_admin_session_filter_t* f, char** values) {
        // f keeps a pointer to the caller's array, so values has to outlive f, and each call of
        // filter replaces the value used before.
        values[0] = const_cast<char*>(value);
        *f = {realm, cls, inst, 1, values, 0, nullptr};
    };
    char* values[1];
    vr_dsess_admin_session_filter_t f;
    filter("bob", &f, values);
    ASSERT_EQ(0u, vr_dsess_admin_refresh_sessions(h, &auth, &f));
    for (const char* replica : {"replica-a", "replica-b"}) {
        std::string heard = updates(replica, "rs1");
        // Only replica-a made s-3, yet replica-b hears of it too, as both are in rs1. s-1 must be
        // absent, since the refresh named bob and the log-ins were already fetched.
        EXPECT_NE(std::string::npos, heard.find("<ns1:sessionID>s-3<")) << replica << heard;
        EXPECT_EQ(std::string::npos, heard.find("s-1")) << replica << heard;
    }
    filter("*", &f, values);
    // Here * is compared as a plain name, unlike in a listing. No user has it, so the call
    // succeeds and all three sessions remain.
    ASSERT_EQ(0u, vr_dsess_admin_terminate_sessions(h, &auth, &f));
    EXPECT_EQ((Got{3, {"idx-1 alice", "idx-2 alice", "idx-3 bob"}}), listing(realm, "*", -1));

    // Ending a user's sessions tells the members of each one's replica set, and leaves the
    // others' sessions.
    filter("alice", &f, values);
    ASSERT_EQ(0u, vr_dsess_admin_terminate_sessions(h, &auth, &f));
    const std::pair<const char*, const char*> heard[] = {
        {"replica-a", "rs1"}, {"replica-b", "rs1"}, {"replica-c", "rs2"}};
    for (const auto& [replica, set] : heard) {
        std::string got = updates(replica, set);
        // alice has s-1 in rs1 and s-2 in rs2, and each member hears only of the one in its own
        // set.
        const std::string ended = std::string(set) == "rs1" ? "s-1" : "s-2";
        EXPECT_NE(std::string::npos,
                  got.find("<ns1:terminations><ns1:replicaSet>" + std::string(set) +
                           "</ns1:replicaSet><ns1:sessionID>" + ended + "<"))
            << replica << got;
        // bob's refresh was already fetched by the rs1 members, so any s-3 here would mean that
        // his session had been touched again.
        EXPECT_EQ(std::string::npos, got.find("s-3")) << replica << got;
    }
    EXPECT_EQ((Got{1, {"idx-3 bob"}}), listing(realm, "*", -1));
    auto get = [&](const char* id) {
        // Asked as replica-b, which made neither session, so the answer shows what the store holds
        // for the whole set.
        return call("getSession",
                    "<n:replica>replica-b</n:replica><n:replicaSet>rs1</n:replicaSet>"
                    "<n:sessionID>" +
                        std::string(id) +
                        "</n:sessionID>"
                        "<n:ssoType>local</n:ssoType><n:ssoSource></n:ssoSource>");
    };
    EXPECT_NE(std::string::npos, get("s-1").find(">952467768<")) << get("s-1");  // not found
    EXPECT_NE(std::string::npos, get("s-3").find(">952467756<")) << get("s-3");

    // An administrator only.
    char wrong[] = "nope";
    vr_dsess_admin_auth_t refused{user, nullptr, nullptr, wrong};
    int count = 0;
    vr_dsess_admin_replica_info_t* replicas = nullptr;
    EXPECT_EQ(kNotAuthorized,
              vr_dsess_admin_get_replica_set_info(h, &refused, "rs1", &count, &replicas));
    // f still names alice, whose sessions are gone, so the refusal has to come from the wrong
    // password and not from the filter.
    EXPECT_EQ(kNotAuthorized, vr_dsess_admin_terminate_sessions(h, &refused, &f));

    vr_dsess_admin_release_handle(mgr, &h);
    vr_dsess_admin_shutdown(&mgr);
}

}  // namespace
