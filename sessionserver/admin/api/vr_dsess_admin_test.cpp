// The client API over HTTP against canned peers on the loopback: fail-over between servers,
// what a request carries, and how answers are read.
#include "sessionserver/admin/api/vr_dsess_admin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sessionserver/admin/api/dsess_admin_stub.h"
#include "sessionserver/admin/api/vrksv_admin_conn.h"
#include "sessionserver/core/svcutl/vrs_svc.h"
#include "tests/fixtures/dsess_admin_peer.h"
#include "tests/fixtures/http_peer_test_util.h"

namespace {

// The status a canned peer gives for success. The client calls turn it into 0, while another
// status, as in the "refused" case below, reaches the caller unchanged.
constexpr uint32_t kOk = 0x38C5812Cu;

using dsess_admin_test::attr;
using dsess_admin_test::CannedPeer;
using dsess_admin_test::execute_return;

// A loopback URL at a port picked by probePort(). The tests that use it count on nothing listening
// there while they run.
std::string down_url() {
    return "http://127.0.0.1:" + std::to_string(gtw_peer_test::probePort()) + "/DSessAdmin";
}

// A manager over the URLs (plain HTTP) and one handle.
struct Client {
    // The pointer array ends with this constructor, and the tests mostly pass temporary URL
    // strings, so nothing here keeps the texts alive for later calls.
    explicit Client(const std::vector<std::string>& urls, uint32_t timeout = 5) {
        std::vector<char*> texts;
        for (const std::string& u : urls) {
            texts.push_back(const_cast<char*>(u.c_str()));
        }
        vr_dsess_admin_mv_string_t list{static_cast<int>(texts.size()), texts.data()};
        EXPECT_EQ(0u, vr_dsess_admin_initialize(timeout, &list, nullptr, nullptr, &mgr));
        // EXPECT_EQ does not stop the constructor, so a failed initialize has to be caught here;
        // the handle then stays null.
        if (mgr != nullptr) {
            EXPECT_EQ(0u, vr_dsess_admin_create_handle(mgr, &handle));
        }
    }
    // The handle goes first because its release needs the manager, which shutdown then ends.
    ~Client() {
        vr_dsess_admin_release_handle(mgr, &handle);
        vr_dsess_admin_shutdown(&mgr);
    }
    vr_dsess_admin_mgr_t* mgr = nullptr;
    vr_dsess_admin_handle_t* handle = nullptr;
};

// The buffers are static because the returned struct only points at them. Every caller shares the
// same four texts, so a test must not alter them.
vr_dsess_admin_auth_t admin() {
    static char user[] = "sec_master", registry[] = "reg", session[] = "sess1", pw[] = "secret";
    return {user, registry, session, pw};
}

// Counts overlapping hits too, since the search resumes one character after the last hit: "aa" is
// found twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class AdminClient : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. Several tests look for HVJSC codes in the
    // captured stderr, so the message set-up has to come first.
    static void SetUpTestSuite() { ASSERT_EQ(1, vrsmsg_init("vr_dsess_admin_test", 1)); }
};

// The second round must log the failure again, which shows that a server that failed is not
// dropped: after a success on the second URL, the next operation starts at the first one again.
TEST_F(AdminClient, FirstServerDownEachOperationTriesItTwiceThenTheSecond) {
    CannedPeer up({execute_return(kOk, {attr("Level", {"7"})})});
    Client c({down_url(), up.url()});
    auto auth = admin();
    for (int round = 1; round <= 2; ++round) {
        testing::internal::CaptureStderr();
        int level = -1;
        EXPECT_EQ(0u, vr_dsess_admin_get_trace_level(c.handle, &auth, &level));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(7, level);
        // One message covers a server, however many attempts were made on it.
        EXPECT_EQ(1, count(log, "HVJSC0302E")) << log;
        // The peer keeps every body it has received, so the total equals the round number: one
        // request reaches it per operation.
        EXPECT_EQ(round, static_cast<int>(up.bodies().size()));
    }
}

// Four operations over two servers must leave two requests at each. Only the totals are compared,
// so the test does not fix which server goes first. A peer with one canned answer repeats it for
// each further request.
TEST_F(AdminClient, ServersThatAnswerTakeTurns) {
    const std::string answer = execute_return(kOk, {attr("Level", {"1"})});
    CannedPeer a({answer}), b({answer});
    Client c({a.url(), b.url()});
    auto auth = admin();
    for (int i = 0; i < 4; ++i) {
        int level = 0;
        ASSERT_EQ(0u, vr_dsess_admin_get_trace_level(c.handle, &auth, &level));
    }
    EXPECT_EQ(2u, a.bodies().size());
    EXPECT_EQ(2u, b.bodies().size());
}

// Covers both ways a server can fail: one that gives no connection, and one that takes the request
// but stays silent, which is what the second argument of the peer asks for. The client's time-out
// is one second to keep the test short.
TEST_F(AdminClient, NoServerAnswers) {
    CannedPeer silent({execute_return(kOk, {})}, true);
    Client c({down_url(), silent.url()}, 1);
    auto auth = admin();
    testing::internal::CaptureStderr();
    // A steady clock, so that a change of the system time cannot upset the measured duration.
    auto began = std::chrono::steady_clock::now();
    // The status of an operation for which all servers failed, whatever the reason was at each of
    // them.
    EXPECT_EQ(0x38C5212Fu, vr_dsess_admin_set_trace_level(c.handle, &auth, 3));
    auto took = std::chrono::steady_clock::now() - began;
    std::string log = testing::internal::GetCapturedStderr();
    // Two messages for two URLs, although the silent peer alone received two requests: the log has
    // one entry per server and not one per attempt.
    EXPECT_EQ(2, count(log, "HVJSC0302E")) << log;
    EXPECT_EQ(2u, silent.bodies().size());
    // Two attempts of one second each on the silent one; nothing waits for ever.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// The attribute names of a request, in order.
std::vector<std::string> names_in(const std::string& body) {
    // A closing tag does not match the search, because its slash comes before "ns1". Names are
    // therefore found once each, in the order in which they were sent.
    std::vector<std::string> out;
    for (size_t at = body.find("<ns1:name>"); at != std::string::npos;
         at = body.find("<ns1:name>", at + 1)) {
        size_t end = body.find("</ns1:name>", at);
        // Ten is the length of the opening tag. With that tag at 0 and the closing one at 15, the
        // name starts at 10 and takes 15 - 0 - 10 = 5 characters, as "Level" does.
        out.push_back(body.substr(at + 10, end - at - 10));
    }
    return out;
}

// Three calls go to one peer, and bodies[0] to bodies[2] hold them in call order. Comparing whole
// name vectors checks order and absence as well as presence, so an added or moved attribute fails
// here.
TEST_F(AdminClient, RequestCarriesOwnThenBaseAttributesAndNoPasswordOverHttp) {
    CannedPeer peer({execute_return(kOk, {})});
    Client c({peer.url()});
    auto auth = admin();
    // The edge case of addInt: the magnitude of INT32_MIN is 2147483648, which does not fit in an
    // int32_t, and it must still go out as a sign and 0x80000000.
    ASSERT_EQ(0u, vr_dsess_admin_set_trace_level(c.handle, &auth, INT32_MIN));
    char realm[] = "r1", cls[] = "c", inst[] = "i", v1[] = "u1", v2[] = "u2", s1[] = "s1";
    char* values[] = {v1, v2};
    char* names[] = {s1};
    // Realm, class and instance, then two data values and one session name, each array preceded by
    // its count.
    vr_dsess_admin_session_filter_t f{realm, cls, inst, 2, values, 1, names};
    ASSERT_EQ(0u, vr_dsess_admin_terminate_sessions(c.handle, &auth, &f));
    // Without credentials, the user, registry and session attributes are left out and only
    // "Version" remains of the base ones.
    ASSERT_EQ(0u, vr_dsess_admin_refresh_sessions(c.handle, nullptr, &f));
    auto bodies = peer.bodies();
    ASSERT_EQ(3u, bodies.size());
    EXPECT_EQ((std::vector<std::string>{"Level", "Version", "UserName", "RegistryName",
                                        "UserSession"}),
              names_in(bodies[0]));
    EXPECT_NE(std::string::npos, bodies[0].find("<ns1:values>-0x80000000</ns1:values>"));
    EXPECT_NE(std::string::npos, bodies[0].find("<ns1:request>setTraceLevel</ns1:request>"));
    // The credentials do hold a password, so its absence from the body is the client's doing on a
    // plain HTTP connection.
    EXPECT_EQ(std::string::npos, bodies[0].find("secret"));
    // "SessionDataValue" is listed once although the filter has two values: they travel as two
    // value elements of a single attribute, which the next check looks at.
    EXPECT_EQ((std::vector<std::string>{"SessionRealm", "SessionDataClass",
                                        "SessionDataInstance", "SessionDataValue",
                                        "SessionName", "Version", "UserName", "RegistryName",
                                        "UserSession"}),
              names_in(bodies[1]));
    EXPECT_NE(std::string::npos,
              bodies[1].find("<ns1:values>u1</ns1:values><ns1:values>u2</ns1:values>"));
    // The filter is the same as before, but a refresh leaves out its session names, so
    // "SessionName" is missing here.
    EXPECT_EQ((std::vector<std::string>{"SessionRealm", "SessionDataClass",
                                        "SessionDataInstance", "SessionDataValue", "Version"}),
              names_in(bodies[2]));

    // An absent filter text is refused before anything is sent.
    vr_dsess_admin_session_filter_t absent{nullptr, cls, inst, 0, nullptr, 0, nullptr};
    testing::internal::CaptureStderr();
    EXPECT_EQ(0x38C52097u, vr_dsess_admin_refresh_sessions(c.handle, &auth, &absent));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(3u, peer.bodies().size());
}

// One operation is run against good and bad answers, each with its own peer and client. The three
// malformed answers differ in their message: HVJSC0305E for two values where one is allowed,
// HVJSC0306E for a missing attribute and HVJSC0304E for text that is not a number.
TEST_F(AdminClient, AnswersAsRead) {
    auto auth = admin();
    // The times cover two edges of the number reader: "0x10" is hexadecimal and must give 16, and
    // 4294967295 is the largest value that fits in 32 bits.
    const std::string key = attr("KeyId", {"k7"}) + attr("KeyCreationTime", {"0x10"}) +
                            attr("KeyExpiryTime", {"4294967295"});
    struct Case {
        const char* what;
        std::string answer;
        uint32_t status;
        const char* logged;  // a message the call must log, or null
    } cases[] = {
        {"a key", execute_return(kOk, {key}), 0, nullptr},
        {"two key ids",
         execute_return(kOk, {attr("KeyId", {"a", "b"}) + attr("KeyCreationTime", {"1"}) +
                              attr("KeyExpiryTime", {"2"})}),
         0x38C52131u, "HVJSC0305E"},
        {"no expiry", execute_return(kOk, {attr("KeyId", {"a"}) + attr("KeyCreationTime", {"1"})}),
         0x38C52133u, "HVJSC0306E"},
        {"creation time not a number",
         execute_return(kOk, {attr("KeyId", {"a"}) + attr("KeyCreationTime", {"soon"}) +
                              attr("KeyExpiryTime", {"2"})}),
         0x38C52131u, "HVJSC0304E"},
        {"refused", execute_return(0x38C5812Fu, {key}), 0x38C5812Fu, nullptr},
    };
    for (const Case& c : cases) {
        CannedPeer peer({c.answer});
        Client client({peer.url()});
        // Starts zeroed, so that the null check after a failed call and the free at the end of the
        // loop have defined values to work on.
        vr_dsess_admin_key_info_t k{};
        testing::internal::CaptureStderr();
        uint32_t st = vr_dsess_admin_generate_new_key(client.handle, &auth, &k);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.status, st) << c.what;
        if (c.logged != nullptr) {
            EXPECT_NE(std::string::npos, log.find(c.logged)) << c.what << ": " << log;
        }
        // Only the first case succeeds, so the expected values are those of the shared key text.
        if (st == 0) {
            EXPECT_STREQ("k7", k.key_id);
            EXPECT_EQ(16u, k.creation_time);
            EXPECT_EQ(4294967295u, k.expiry_time);
        } else if (st != 0) {
            // Holds even where the answer had a usable key id, as in "no expiry" and "refused": a
            // failed call hands out no part of the key.
            EXPECT_EQ(nullptr, k.key_id) << c.what;
        }
        // Done after failures as well, so freeing a key that was never filled in has to work.
        vr_dsess_admin_free_t f{VR_DSESS_ADMIN_FREE_KEY, 0, &k};
        vr_dsess_admin_free(&f);
    }
}

// Each element of the braces given to execute_return becomes one attribute list of the answer. A
// record is made from one list, and these blocks check that values from different lists are not
// mixed.
TEST_F(AdminClient, ListsOfTheAnswer) {
    auto auth = admin();
    const std::string key =
        attr("KeyId", {"k"}) + attr("KeyCreationTime", {"1"}) + attr("KeyExpiryTime", {"2"});
    {
        // Realms with their replica sets in their own lists; one realm without any.
        CannedPeer peer({execute_return(
            kOk, {key, attr("SessionRealm", {"r1"}) + attr("ReplicaSet", {"a", "b"}),
                  attr("SessionRealm", {"r2"})})});
        Client c({peer.url()});
        int n = 0;
        vr_dsess_admin_realm_info_t* realms = nullptr;
        vr_dsess_admin_key_info_t k{};
        // The key comes from the first list and the realms from the two after it, so a list
        // without "SessionRealm" must not count as a realm.
        ASSERT_EQ(0u, vr_dsess_admin_get_cluster_info(c.handle, &auth, &n, &realms, &k));
        ASSERT_EQ(2, n);
        EXPECT_STREQ("r1", realms[0].realm_name);
        ASSERT_EQ(2, realms[0].replica_sets.count);
        EXPECT_STREQ("b", realms[0].replica_sets.values[1]);
        EXPECT_STREQ("r2", realms[1].realm_name);
        // Replica sets are optional: a realm without any is reported with a count of 0 and a null
        // array, not as an error, unlike the missing "Joined" further down.
        EXPECT_EQ(0, realms[1].replica_sets.count);
        EXPECT_EQ(nullptr, realms[1].replica_sets.values);
        // The free call gets the address of the array pointer along with the element count, which
        // lets it set the caller's pointer to null.
        vr_dsess_admin_free_t fr{VR_DSESS_ADMIN_FREE_REALMS, n, &realms};
        vr_dsess_admin_free(&fr);
        EXPECT_EQ(nullptr, realms);
        vr_dsess_admin_free_t fk{VR_DSESS_ADMIN_FREE_KEY, 0, &k};
        vr_dsess_admin_free(&fk);
    }
    {
        // Each replica with the "Joined" of its own list.
        CannedPeer peer({execute_return(kOk, {attr("Replica", {"m1"}) + attr("Joined", {"1"}),
                                              attr("Joined", {"2"}) + attr("Replica", {"m2"}),
                                              attr("Replica", {"m3"}) + attr("Joined", {"3"})})});
        Client c({peer.url()});
        int n = 0;
        vr_dsess_admin_replica_info_t* replicas = nullptr;
        ASSERT_EQ(0u, vr_dsess_admin_get_replica_set_info(c.handle, &auth, "set", &n, &replicas));
        ASSERT_EQ(3, n);
        // The second list has "Joined" before "Replica", so the order within a list must not
        // matter: at i = 1 the result has to be m2 with 2.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ("m" + std::to_string(i + 1), replicas[i].replica_name);
            EXPECT_EQ(static_cast<uint32_t>(i + 1), replicas[i].joined);
        }
        vr_dsess_admin_free_t f{VR_DSESS_ADMIN_FREE_REPLICAS, n, &replicas};
        vr_dsess_admin_free(&f);
    }
    {
        // A replica whose list lacks "Joined" fails the whole call and hands out nothing.
        CannedPeer peer({execute_return(kOk, {attr("Replica", {"m1"}) + attr("Joined", {"1"}),
                                              attr("Replica", {"m2"})})});
        Client c({peer.url()});
        int n = 0;
        vr_dsess_admin_replica_info_t* replicas = nullptr;
        testing::internal::CaptureStderr();
        // The same status as for the key without an expiry time: a required attribute is missing.
        EXPECT_EQ(0x38C52133u,
                  vr_dsess_admin_get_replica_set_info(c.handle, &auth, "set", &n, &replicas));
        testing::internal::GetCapturedStderr();
        // The first replica was complete, yet it is not handed out either, so the caller has
        // nothing to free.
        EXPECT_EQ(nullptr, replicas);
    }
    {
        // The first list carries the totals and each later list one session. Five matched but only
        // two came back, so the array is as long as the second number.
        CannedPeer peer({execute_return(
            kOk, {attr("NumResults", {"5"}) + attr("ReturnedResults", {"2"}),
                  attr("SessionIndex", {"i1"}) + attr("SessionName", {"alice"}) +
                      attr("SessionCreation", {"100"}),
                  attr("SessionIndex", {"i2"}) + attr("SessionName", {"bob"}) +
                      attr("SessionCreation", {"200"})})});
        Client c({peer.url()});
        char realm[] = "r", cls[] = "c", inst[] = "i", pattern[] = "*";
        char* values[] = {pattern};
        vr_dsess_admin_session_filter_t f{realm, cls, inst, 1, values, 0, nullptr};
        int matches = 0, returned = 0;
        vr_dsess_admin_session_info_t* sessions = nullptr;
        // The -1 is the caller's limit on results; the check at the end of the block looks for it
        // in the request.
        ASSERT_EQ(0u, vr_dsess_admin_list_sessions(c.handle, &auth, &f, -1, &matches, &returned,
                                                   &sessions));
        EXPECT_EQ(5, matches);
        ASSERT_EQ(2, returned);
        EXPECT_STREQ("i2", sessions[1].session_index);
        EXPECT_STREQ("bob", sessions[1].session_name);
        EXPECT_EQ(200u, sessions[1].creation_time);
        // The count here is the number returned, 2, and not the number of matches, 5, which would
        // run past the array.
        vr_dsess_admin_free_t fs{VR_DSESS_ADMIN_FREE_SESSIONS, returned, &sessions};
        vr_dsess_admin_free(&fs);
        // A negative number is sent as a sign and a hexadecimal magnitude, so -1 becomes -0x1.
        EXPECT_NE(std::string::npos, peer.bodies()[0].find("<ns1:values>-0x1</ns1:values>"));
    }
}

// The test sets up neither the key files nor the server it names, so acceptance rests on the
// configuration alone and no connection is needed for it.
TEST_F(AdminClient, ConfigurationsRefused) {
    char url[] = "https://127.0.0.1:1/x", plain[] = "http://127.0.0.1:1/x";
    char* urls[] = {url};
    char* plains[] = {plain};
    vr_dsess_admin_mv_string_t list{1, urls}, plainList{1, plains}, none{0, nullptr};
    char key[] = "/k/db.p12", stash[] = "/k/db.sth";
    // The members are the accepted DNs (none here), the key database, its stash, the label and the
    // FIPS switch. The two variants below each lack one of the required files.
    vr_dsess_admin_ssl_config_t ssl{{0, nullptr}, key, stash, nullptr, 0};
    vr_dsess_admin_ssl_config_t noStash{{0, nullptr}, key, nullptr, nullptr, 0};
    vr_dsess_admin_ssl_config_t noKey{{0, nullptr}, nullptr, stash, nullptr, 0};
    struct Case {
        const char* what;
        const vr_dsess_admin_mv_string_t* urls;
        // Null asks for plain HTTP, the only way in which an http URL is accepted here.
        const vr_dsess_admin_ssl_config_t* ssl;
        uint32_t status;
    } cases[] = {
        {"TLS", &list, &ssl, 0},
        {"plain HTTP asked for", &plainList, nullptr, 0},
        {"no stash", &list, &noStash, 0x38C5209Eu},
        {"no key database", &list, &noKey, 0x38C5209Eu},
        {"a plain URL under TLS", &plainList, &ssl, 0x38C5209Eu},
        {"no server", &none, &ssl, 0x38C5212Du},
    };
    for (const Case& c : cases) {
        vr_dsess_admin_mgr_t* mgr = nullptr;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status, vr_dsess_admin_initialize(5, c.urls, c.ssl, nullptr, &mgr)) << c.what;
        testing::internal::GetCapturedStderr();
        // A manager exists exactly when the status is 0. The shutdown that follows therefore also
        // runs with a null manager.
        EXPECT_EQ(c.status == 0, mgr != nullptr) << c.what;
        vr_dsess_admin_shutdown(&mgr);
    }
}

TEST_F(AdminClient, HandlesReleasedOnce) {
    CannedPeer peer({execute_return(kOk, {})});
    Client c({peer.url()});
    // From here on, c.handle, h and copy all point at the same handle, but a release clears only
    // the pointer it is given.
    vr_dsess_admin_handle_t* h = c.handle;
    vr_dsess_admin_handle_t* copy = h;
    EXPECT_EQ(0u, vr_dsess_admin_release_handle(c.mgr, &h));
    EXPECT_EQ(nullptr, h);
    // The second release finds nothing and only clears the pointer.
    EXPECT_EQ(0u, vr_dsess_admin_release_handle(c.mgr, &copy));
    EXPECT_EQ(nullptr, copy);
    // The client still holds the released pointer. Clearing it lets the destructor pass a null
    // handle instead of a stale one.
    c.handle = nullptr;
    vr_dsess_admin_mgr_t* none = nullptr;
    EXPECT_EQ(0u, vr_dsess_admin_shutdown(&none));
}

// The stubs of a TLS handle carry the key database, its stash, the label and the FIPS switch;
// the settings between carry nothing (no fixed texts go to the transport).
TEST_F(AdminClient, TlsStubsCarryOnlyTheirOwnSettings) {
    char url[] = "https://127.0.0.1:1/x";
    char* urls[] = {url};
    vr_dsess_admin_mv_string_t list{1, urls};
    char key[] = "/k/db.p12", stash[] = "/k/db.sth", label[] = "admin";
    struct Case {
        char* label;
        int fips;
        // By index: 0 the key database, 1 the stash, 2 the label, 3 to 5 the settings between, and
        // 6 the FIPS switch as text.
        const char* expected[7];
    } cases[] = {
        {label, 1, {"/k/db.p12", "/k/db.sth", "admin", "", "", "", "true"}},
        {nullptr, 0, {"/k/db.p12", "/k/db.sth", "", "", "", "", "false"}},
    };
    for (const Case& c : cases) {
        vr_dsess_admin_ssl_config_t ssl{{0, nullptr}, key, stash, c.label, c.fips};
        vr_dsess_admin_mgr_t* mgr = nullptr;
        ASSERT_EQ(0u, vr_dsess_admin_initialize(5, &list, &ssl, nullptr, &mgr));
        vr_dsess_admin_handle_t* h = nullptr;
        ASSERT_EQ(0u, vr_dsess_admin_create_handle(mgr, &h));
        DSessAdmin* stub = h->getStub();
        for (int i = 0; i < 7; ++i) {
            // A setting without a value is an empty string and not null, so the comparison below
            // can always read it.
            ASSERT_NE(nullptr, stub->getSecureSetting(i)) << i;
            EXPECT_STREQ(c.expected[i], stub->getSecureSetting(i)) << i;
        }
        // The time-out given to initialize has to arrive at the stub unchanged.
        EXPECT_EQ(5, stub->getTimeout());
        vr_dsess_admin_release_handle(mgr, &h);
        vr_dsess_admin_shutdown(&mgr);
    }
}

TEST_F(AdminClient, NextUrlGoesRoundOnce) {
    std::vector<std::string> texts = {"http://a/x", "http://b/x", "http://c/x"};
    std::vector<char*> ptrs;
    for (auto& t : texts) {
        // These pointers lead into the strings of `texts`, which must not be resized or changed
        // while the list is in use.
        ptrs.push_back(t.data());
    }
    vr_dsess_admin_mv_string_t list{3, ptrs.data()};
    VRKSVAdminMgr m;
    ASSERT_EQ(0u, m.initialize(5, &list, nullptr));
    VRKSVAdminHandle* h = nullptr;
    ASSERT_EQ(0u, m.createHandle(&h));
    // Starting at b, index 1, the calls give c (2) and a (0); the third comes back to 1 and ends
    // the round with null. The starting URL itself is not handed out.
    h->currentIndex = 1;
    // -1 marks a new round. The same variable has to be passed to every call of the round, since
    // the handle's own index moves on.
    int start = -1;
    EXPECT_STREQ("http://c/x", h->nextURL(&start));
    EXPECT_STREQ("http://a/x", h->nextURL(&start));
    EXPECT_EQ(nullptr, h->nextURL(&start));
    EXPECT_EQ(1, h->currentIndex);

    vr_dsess_admin_mv_string_t one{1, ptrs.data()};
    VRKSVAdminMgr single;
    ASSERT_EQ(0u, single.initialize(5, &one, nullptr));
    VRKSVAdminHandle* s = nullptr;
    ASSERT_EQ(0u, single.createHandle(&s));
    start = -1;
    // With one URL there is no other to move to, so the round ends at once and the index stays 0.
    EXPECT_EQ(nullptr, s->nextURL(&start));
    EXPECT_EQ(0, s->currentIndex);
}

}  // namespace
