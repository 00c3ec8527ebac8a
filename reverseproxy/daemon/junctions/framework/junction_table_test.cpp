// The junction base and the junction table: URL mapping, per-junction settings, worker
// limits and virtual hosts; the table's routing, its waits for users, the delete timeout,
// junctions that stop slowly, loading with a default root, and the host map; the read-mostly
// lock, and uses taken and given back on different processors while junctions change.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/host_map.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/junction_table.h"
#include "reverseproxy/daemon/junctions/framework/read_mostly_lock.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using namespace std::chrono_literals;
using vrwebtest::TempDir;

// Every test gets a fresh fixture: an empty junction database, a configuration file of its own,
// and process-wide settings put back to known values, because tests change some of them. Junctions
// are built from a definition through the installed factory, as TestJunction objects whose stops
// and destructions can be counted. They belong to the test until a table accepts them; from then
// on the test only borrows them by a find or get and must give each one back, since changes to a
// junction wait for its users.
class JunctionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        jct_logged_reset();
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        // Tests that want a removal to give up, or to fail quickly, lower this to 1. Setting it
        // again here keeps that from reaching the next test.
        vx_cfg.junction_delete_timeout = 50;
        // The worker limits are percentages of the worker threads; at 100 no junction is refused
        // unless a test sets a lower limit.
        vx_cfg.junction_worker_thread_hard_limit = 100;
        vx_cfg.junction_worker_thread_soft_limit = 100;
        // The stanza is present but empty, so junctions take the global values from vx_cfg unless
        // a test writes its own file.
        vx_set_config_file_path(m_cfg.write("vexgardd.conf", "[junction]\n").c_str());
        // The numbers are the junction types this factory builds; a definition of another type,
        // such as 9, is refused.
        m_factory.addFactory(new TestJunctionFactory({1, 2, 3, 4, 5, 6}));
        jct_set_factory(&m_factory);
        // The delay is static, shared by all tests, so a slow stop set by one must be cleared for
        // the next.
        TestJunction::stopDelayMs() = 0;
    }
    // m_factory dies with the fixture, so the global pointer to it has to be cleared first.
    void TearDown() override { jct_set_factory(nullptr); }

    // Builds a junction the way the product does, from a definition. A failed build is reported
    // but does not end the test; the caller owns the result until a table accepts it.
    Junction* make(const char* point, uint32_t type = JCT_TYPE_TCP, uint32_t flags = 0,
                   const char* vhost = nullptr) {
        JunctionDefinition d;
        test_definition(&d, point, type, flags, vhost);
        Junction* j = nullptr;
        EXPECT_EQ(d.createJunction(&j), 0u) << point;
        return j;
    }
    // The status of an add; a refused junction stays the caller's, and goes.
    static uint32_t add(JunctionTable* t, Junction* j) {
        uint32_t status = t->addJunction(j);
        if (status != 0) {
            delete j;
        }
        return status;
    }
    // An empty, active table on its own directory.
    std::unique_ptr<JunctionTable> table(bool vh = false) {
        auto t = std::make_unique<JunctionTable>(m_dir.path.c_str(), vh);
        // The load is what makes the table active. With a null root an empty database gives no
        // junctions, so a test that wants a fallback for unmatched URLs adds "/" itself.
        EXPECT_EQ(t->loadFromDatabase(nullptr), 0u);
        return t;
    }

    TempDir m_dir;  // the junction database
    TempDir m_cfg;
    CompoundJunctionFactory m_factory;
};

// The point is cut from the front of the raw URL, an escape counting as the one character it
// stands for, and the rest keeps its spelling. In "/ap%70/x" six raw characters match the four of
// "/app", leaving "/x"; "%2Fapp%2Fx" leaves "%2Fx", not decoded. No segment boundary is checked
// here ("/appx" gives "x"), since routing has done that before.
TEST_F(JunctionTest, MapRequestURL) {
    std::unique_ptr<Junction> app(make("/app"));
    std::unique_ptr<Junction> root(make("/"));
    struct Case {
        Junction* j;
        const char* url;
        const char* out;
    } cases[] = {
        {app.get(), "/app", "/"},
        {app.get(), "/app/x", "/x"},
        {app.get(), "/appx", "x"},
        {app.get(), "/ap", ""},
        {root.get(), "/x", "/x"},
        {app.get(), "%2Fapp%2Fx", "%2Fx"},
        {app.get(), "/ap%70/x", "/x"},
        {app.get(), "/ap%70", ""},
        {app.get(), "%u002Fap%70%u002fy", "%u002fy"},
    };
    for (const Case& c : cases) {
        // The seed differs from each expected result, so a call that leaves the output untouched
        // fails even in the rows that expect an empty string.
        std::string out = "unset";
        c.j->mapRequestURL(c.url, &out);
        EXPECT_EQ(out, c.out) << c.url;
    }
    // With a transparent path the server knows the point too, so the URL passes whole.
    std::unique_ptr<Junction> transparent(make("/t", JCT_TYPE_TCP, JCT_TRANSPARENTPATH));
    std::string out;
    transparent->mapRequestURL("/t/x", &out);
    EXPECT_EQ(out, "/t/x");
}

// A stanza named after the point overrides the global values for that junction alone. A value out
// of range or not allowed does not refuse the junction: it is replaced and logged.
TEST_F(JunctionTest, PerJunctionSettings) {
    vx_set_config_file_path(m_cfg.write("vexgardd.conf",
                                        "[junction]\nhttp-timeout = 120\n"
                                        "[junction:/app]\nmax-jct-read = 1000\nping-method = FETCH\n"
                                        "http-timeout = 7\nping-uri = /health\n")
                                .c_str());
    // The global value lives in vx_cfg, which writing the file does not fill, so the test sets
    // both to 120.
    vx_cfg.junction_http_timeout = 120;
    std::unique_ptr<Junction> app(make("/app"));
    const JunctionConfig& c = app->getConfig();
    // The configured 1000 is too small, so 65536 is assumed and the change is logged once.
    EXPECT_EQ(c.getInt(JunctionConfig::MAX_JCT_READ), 65536);
    EXPECT_EQ(jct_logged_count(JCT_S_CONFIG_ASSUMED), 1);
    // FETCH is not an accepted ping method; the global HEAD stays in force.
    EXPECT_STREQ(c.getString(JunctionConfig::PING_METHOD), "HEAD");
    EXPECT_EQ(jct_logged_count(JCT_S_BAD_PING_METHOD), 1);
    EXPECT_EQ(c.getInt(JunctionConfig::HTTP_TIMEOUT), 7);
    EXPECT_STREQ(c.getString(JunctionConfig::PING_URI), "/health");
    // Another junction keeps the global values.
    std::unique_ptr<Junction> other(make("/other"));
    EXPECT_EQ(other->getConfig().getInt(JunctionConfig::HTTP_TIMEOUT), 120);
    EXPECT_STREQ(other->getConfig().getString(JunctionConfig::PING_METHOD), "HEAD");
    // An unreadable configuration refuses the junction.
    vx_set_config_file_path((m_cfg / "missing.conf").c_str());
    JunctionDefinition d;
    test_definition(&d, "/x", JCT_TYPE_TCP);
    Junction* j = nullptr;
    // Settings are read while the junction is built, so the failure shows here and no object is
    // handed out.
    EXPECT_EQ(d.createJunction(&j), static_cast<uint32_t>(JCT_S_CONFIG_LOAD));
    EXPECT_EQ(j, nullptr);
}

TEST_F(JunctionTest, WrongTypeAndUnknownType) {
    JunctionDefinition d;
    test_definition(&d, "/s", JCT_TYPE_TCP);
    TestJunction ssl("/s", JCT_TYPE_SSL);
    // An object configures itself only from a definition of its own type; here an SSL junction is
    // given a TCP one.
    EXPECT_EQ(ssl.configure(d), static_cast<uint32_t>(JCT_S_WRONG_TYPE));
    d.type = 9;
    Junction* j = nullptr;
    EXPECT_EQ(d.createJunction(&j), static_cast<uint32_t>(JCT_S_TYPE_UNSUPPORTED));
}

// The hard limit is a share of all workers: 50 percent of 20 threads is 10, so the tenth user is
// still let in and the eleventh is refused.
TEST_F(JunctionTest, HardLimitRefusesTheEleventhOfTwentyThreads) {
    auto t = table();
    JunctionDefinition d;
    test_definition(&d, "/app", JCT_TYPE_TCP);
    d.hardLimit = 50;
    Junction* app = nullptr;
    ASSERT_EQ(d.createJunction(&app), 0u);
    ASSERT_EQ(t->addJunction(app), 0u);
    std::vector<Junction*> held;
    uint32_t status = 0;
    // Each find adds a user that is kept, so at the check the junction has exactly "user" users,
    // the asking one included.
    for (int user = 1; user <= 11; ++user) {
        Junction* j = nullptr;
        ASSERT_EQ(t->findJunction("/app/x", &j), 0u);
        held.push_back(j);
        bool refused = j->checkWorkerLimits(20, &status);
        EXPECT_EQ(refused, user == 11) << user;
    }
    EXPECT_EQ(status, static_cast<uint32_t>(JCT_S_HARD_LIMIT));
    // Only the refused call logs; the ten before it were within the limit.
    EXPECT_EQ(jct_logged_count(JCT_S_HARD_LIMIT), 1);
    for (Junction* j : held) {
        t->releaseJunction(j);
    }
    // With the limit at 100 nobody is refused; all twenty in the junction is logged.
    Junction* root = make("/");
    ASSERT_EQ(t->addJunction(root), 0u);
    // The refusal above was logged under the same code, so the count must restart before the
    // second half.
    jct_logged_reset();
    held.clear();
    for (int user = 1; user <= 20; ++user) {
        Junction* j = nullptr;
        // "/x" is not under "/app" and falls to the root junction, whose count starts from
        // nothing.
        ASSERT_EQ(t->findJunction("/x", &j), 0u);
        held.push_back(j);
        EXPECT_FALSE(j->checkWorkerLimits(20, &status));
    }
    // 100 percent of 20 is 20, which the twentieth user reaches but does not pass: it gets in, yet
    // the full junction is logged once.
    EXPECT_EQ(jct_logged_count(JCT_S_HARD_LIMIT), 1);
    for (Junction* j : held) {
        t->releaseJunction(j);
    }
}

// The domain is demanded only where the e-community setting covers the junction's protocol: "both"
// covers TCP, "https" covers SSL but not TCP, and "none" covers neither.
TEST_F(JunctionTest, VirtualHostNeedsAnECommunityDomainWhereECommunityServesIt) {
    struct Case {
        const char* auth;
        uint32_t type;
        uint32_t status;
    } cases[] = {{"both", JCT_TYPE_TCP, JCT_S_ECSSO_DOMAIN},
                 {"https", JCT_TYPE_TCP, 0},
                 {"https", JCT_TYPE_SSL, JCT_S_ECSSO_DOMAIN},
                 {"none", JCT_TYPE_SSL, 0}};
    for (const Case& c : cases) {
        vx_cfg.e_community_sso_e_community_sso_auth = const_cast<char*>(c.auth);
        JunctionDefinition d;
        test_definition(&d, "vh", c.type, JCT_VIRTUALHOSTJCT, "shop.example");
        Junction* j = nullptr;
        EXPECT_EQ(d.createJunction(&j), c.status) << c.auth << " " << c.type;
        // In the refused rows j is still null, and deleting null does nothing.
        delete j;
    }
    // SetUp does not reset this setting, so the test has to clear it before it ends.
    vx_cfg.e_community_sso_e_community_sso_auth = nullptr;
    std::unique_ptr<Junction> standard(make("/app"));  // standard junctions are not checked
    EXPECT_NE(standard, nullptr);
}

// The host text is split into name, port and domain. Without a port the junction type decides it
// (443 for SSL), and the domain is the name from its first dot on, empty for an IP address.
TEST_F(JunctionTest, SetVirtualHost) {
    TestJunction https("vh", JCT_TYPE_SSL);
    https.setVirtualHost("www.shop.example:8443");
    EXPECT_EQ(https.getVirtualHost(), "www.shop.example");
    EXPECT_EQ(https.getVirtualHostPort(), 8443);
    EXPECT_EQ(https.getVirtualHostDomain(), ".shop.example");
    // The second call must leave nothing of the first: 8443 goes back to 443 and the domain is
    // cleared.
    https.setVirtualHost("10.1.2.3");
    EXPECT_EQ(https.getVirtualHost(), "10.1.2.3");
    EXPECT_EQ(https.getVirtualHostPort(), 443);
    EXPECT_EQ(https.getVirtualHostDomain(), "");
    TestJunction http("vh", JCT_TYPE_TCP);
    // The colons inside the brackets belong to the address; only the one after the closing bracket
    // starts the port.
    http.setVirtualHost("[::1]:81");
    EXPECT_EQ(http.getVirtualHost(), "[::1]");
    EXPECT_EQ(http.getVirtualHostPort(), 81);
}

// The longest point that ends at a segment boundary wins, and case matters. "/a/b/c" goes to
// "/a/b", but "/a/bc" only to "/a"; "/apple" is not under "/app" and falls to "/".
TEST_F(JunctionTest, Routing) {
    auto t = table();
    for (const char* p : {"/", "/app", "/a", "/a/b"}) {
        ASSERT_EQ(t->addJunction(make(p)), 0u) << p;
    }
    struct Case {
        const char* url;
        const char* point;
    } cases[] = {{"/app", "/app"},   {"/app/x", "/app"}, {"/apple", "/"},  {"/", "/"},
                 {"/a/b/c", "/a/b"}, {"/a/bc", "/a"},    {"/APP/x", "/"}, {"/a/b", "/a/b"}};
    for (const Case& c : cases) {
        Junction* j = nullptr;
        ASSERT_EQ(t->findJunction(c.url, &j), 0u) << c.url;
        EXPECT_EQ(j->getPoint(), c.point) << c.url;
        // Each find is paired with a release; a use left on "/" would hold up its removal below.
        EXPECT_EQ(t->releaseJunction(j), 0u);
    }
    Junction* j = nullptr;
    // getJunction takes the exact point only, where findJunction would have matched "/app" as a
    // prefix.
    EXPECT_EQ(t->getJunction("/app/x", &j), static_cast<uint32_t>(JCT_S_NOT_FOUND));
    ASSERT_EQ(t->removeJunction("/", true), 0u);
    // With "/" gone, a URL that no other point covers has no junction at all.
    EXPECT_EQ(t->findJunction("/APP/x", &j), static_cast<uint32_t>(JCT_S_NOT_FOUND));
    // A standard table takes only points that begin with "/".
    EXPECT_EQ(add(t.get(), make("app")), static_cast<uint32_t>(JCT_S_ILLEGAL_POINT));
    // A junction not of this table is not released here.
    std::unique_ptr<Junction> stray(make("/stray"));
    // The junction was never added, so the table refuses the release and the test still owns the
    // object.
    EXPECT_EQ(t->releaseJunction(stray.get()), static_cast<uint32_t>(JCT_S_NOT_FOUND));
}

TEST_F(JunctionTest, AddOverAPointInUseWaitsForTheRelease) {
    auto t = table();
    ASSERT_EQ(t->addJunction(make("/app")), 0u);
    Junction* held = nullptr;
    ASSERT_EQ(t->findJunction("/app/page", &held), 0u);
    // The stateful flag tells the two junctions apart while both exist.
    Junction* replacement = make("/app", JCT_TYPE_TCP, JCT_STATEFUL);
    // The add blocks until the old junction has no users, so it needs a thread of its own. Up to
    // the release only EXPECT is used: an early return would leave the future's destructor waiting
    // for an add that itself waits for the release.
    auto added = std::async(std::launch::async, [&] { return t->addJunction(replacement); });
    EXPECT_EQ(added.wait_for(300ms), std::future_status::timeout);
    // Meanwhile the held junction still serves its request.
    EXPECT_EQ(held->getFlags() & JCT_STATEFUL, 0u);
    // This was the last use, so the add may now destroy the old junction; held must not be touched
    // after it.
    EXPECT_EQ(t->releaseJunction(held), 0u);
    EXPECT_EQ(added.get(), 0u);
    Junction* next = nullptr;
    ASSERT_EQ(t->findJunction("/app", &next), 0u);
    // The table keeps the very object it was given, so the pointers can be compared.
    EXPECT_EQ(next, replacement);
    t->releaseJunction(next);
}

TEST_F(JunctionTest, RemovePastTheDeleteTimeoutLeavesTheJunction) {
    vx_cfg.junction_delete_timeout = 1;
    auto t = table();
    ASSERT_EQ(t->addJunction(make("/app")), 0u);
    Junction* held = nullptr;
    ASSERT_EQ(t->findJunction("/app", &held), 0u);
    // The removal waits for the user, gives up at the limit, and has to open the entry again;
    // otherwise the find below would fail or hang.
    EXPECT_EQ(t->removeJunction("/app", true), static_cast<uint32_t>(JCT_S_DELETE_TIMEOUT));
    EXPECT_EQ(jct_logged_count(JCT_S_DB_DELETE_MSG), 1);
    Junction* again = nullptr;
    ASSERT_EQ(t->findJunction("/app", &again), 0u);
    EXPECT_EQ(again, held);
    // again and held are the same junction with two uses; both must go back, or the second removal
    // would time out as well.
    t->releaseJunction(again);
    t->releaseJunction(held);
    EXPECT_EQ(t->removeJunction("/app", true), 0u);
    EXPECT_EQ(t->findJunction("/app", &again), static_cast<uint32_t>(JCT_S_NOT_FOUND));
}

TEST_F(JunctionTest, OthersAreServedWhileAJunctionStopsSlowly) {
    auto t = table();
    // The delay is set only around the building of "/slow": the test relies on a junction taking
    // its delay when it is built, so "/fast" stops at once.
    TestJunction::stopDelayMs() = 3000;
    ASSERT_EQ(t->addJunction(make("/slow")), 0u);
    TestJunction::stopDelayMs() = 0;
    ASSERT_EQ(t->addJunction(make("/fast")), 0u);
    auto removed = std::async(std::launch::async, [&] { return t->removeJunction("/slow", true); });
    // Wait until the removal is stopping the junction (slow under a sanitizer on a busy machine).
    int stops = TestJunction::stopped().load();
    // The stop counter shows that the removal has reached the stop. The wait ends after at most
    // 1000 steps of 10 ms, and the assertion below then reports it.
    for (int i = 0; i < 1000 && TestJunction::stopped().load() == stops; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(TestJunction::stopped().load(), stops);
    auto start = std::chrono::steady_clock::now();
    Junction* j = nullptr;
    // The stop is now running, and a table that kept its list locked during it would block this
    // look-up.
    ASSERT_EQ(t->findJunction("/fast/x", &j), 0u);
    t->releaseJunction(j);
    std::vector<std::string> points;
    t->listJunctionPoints(&points);
    // Replacing another junction does not wait for the stop either.
    ASSERT_EQ(t->addJunction(make("/fast")), 0u);
    // The limit is half of the 3000 ms stop, which leaves room for a slow machine but not for an
    // operation that waited the stop out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    // "/slow" leaves the list before it is stopped, so it is already missing here.
    EXPECT_EQ(points, std::vector<std::string>{"/fast"});
    // The removal itself does wait for the stop; only the others are spared.
    EXPECT_EQ(removed.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(removed.get(), 0u);
}

TEST_F(JunctionTest, LoadWithoutRootFileGivesOneRootAndItsFile) {
    JunctionTable t(m_dir.path.c_str(), false);
    // The database is empty, so the given root becomes the only junction and is also written to
    // disk.
    ASSERT_EQ(t.loadFromDatabase(make("/", JCT_TYPE_LOCAL)), 0u);
    std::vector<std::string> points;
    t.listJunctionPoints(&points);
    EXPECT_EQ(points, std::vector<std::string>{"/"});
    EXPECT_EQ(vrwebtest::run("ls '" + m_dir.path + "' | grep xml"), "Lw==.xml\n");
    // With the file there, a second table reads it and drops the given root; a file of a
    // kind no factory builds, and an unreadable one, are logged and skipped.
    m_dir.write("L2ZpbGU=.xml", "<JUNCTION><NAME>/file</NAME><JUCTYPE>tcp</JUCTYPE></JUNCTION>");
    // The text breaks off inside its elements and cannot be parsed, which accounts for the one
    // fetch message expected below.
    m_dir.write("L2JhZA==.xml", "<JUNCTION><NAME>/bad");
    JunctionDefinition d;
    test_definition(&d, "/odd", 6);
    int32_t status = -1;
    // Writing straight to the database skips the first table, which never lists "/odd"; only the
    // next load meets the file.
    t.getDatabase().writeJunction(&d, "/odd", &status);
    CompoundJunctionFactory some;
    some.addFactory(new TestJunctionFactory({1, 3}));
    // This factory builds types 1 and 3 only, so "/odd" with type 6 gives the one build message.
    // The root made below must be of a type it knows.
    jct_set_factory(&some);
    JunctionTable second(m_dir.path.c_str(), false);
    Junction* unused_root = make("/", JCT_TYPE_LOCAL);
    // Files that cannot be used do not fail the load; the status stays 0 and the other junctions
    // are served.
    ASSERT_EQ(second.loadFromDatabase(unused_root), 0u);
    points.clear();
    second.listJunctionPoints(&points);
    EXPECT_EQ(points, (std::vector<std::string>{"/file", "/"}));  // file name order
    EXPECT_EQ(jct_logged_count(JCT_S_BUILD_MSG), 1);
    EXPECT_EQ(jct_logged_count(JCT_S_DB_FETCH_MSG), 1);
    // some is a local of this test, so the global pointer must leave it before the body ends.
    jct_set_factory(&m_factory);
}

// The host map turns protocol and host name into the label of a virtual-host junction. One host
// can be served over both protocols by two junctions, the later one naming the earlier as its
// partner.
TEST_F(JunctionTest, HostMapPartnersAndPorts) {
    auto vh = table(true);
    HostMap map(vh.get());
    std::string label;
    EXPECT_FALSE(map.mapHost(1, "shop.example", &label));  // empty table
    ASSERT_EQ(vh->addJunction(make("shop-http", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "shop.example")),
              0u);
    // The flag says partner but no partner is named, so the table refuses it; the helper then
    // deletes the junction.
    ASSERT_EQ(add(vh.get(), make("shop-https", JCT_TYPE_SSL, JCT_VIRTUALHOSTJCT | JCT_ISPARTNER,
                                 "shop.example")),
              static_cast<uint32_t>(JCT_S_VH_NO_PARTNER));
    JunctionDefinition d;
    test_definition(&d, "shop-https", JCT_TYPE_SSL, JCT_VIRTUALHOSTJCT | JCT_ISPARTNER,
                    "shop.example");
    // make() cannot name a partner, so this definition is filled in by hand.
    d.partner = xstrdup("shop-http");
    Junction* partner = nullptr;
    ASSERT_EQ(d.createJunction(&partner), 0u);
    ASSERT_EQ(vh->addJunction(partner), 0u);
    ASSERT_EQ(vh->addJunction(make("alt", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "alt.example:8443")),
              0u);
    // Protocol 1 matches the TCP junctions and 2 the SSL ones, and the case of the host is
    // ignored. A missing port means the protocol's default: "shop.example:80" equals
    // "shop.example" for protocol 1, while "alt.example" means port 80 and misses the junction on
    // 8443.
    struct Case {
        int protocol;
        const char* host;
        const char* label;  // null: no mapping
    } cases[] = {{1, "SHOP.example", "shop-http"},  {2, "shop.EXAMPLE", "shop-https"},
                 {1, "shop.example:80", "shop-http"}, {1, "alt.example", nullptr},
                 {1, "alt.example:8443", "alt"},     {2, "shop.example:8443", nullptr}};
    for (const Case& c : cases) {
        label.clear();
        bool mapped = map.mapHost(c.protocol, c.host, &label);
        EXPECT_EQ(mapped, c.label != nullptr) << c.host;
        if (c.label != nullptr) {
            EXPECT_EQ(label, c.label) << c.host;
        }
    }
    Junction* j = nullptr;
    ASSERT_EQ(vh->getJunction("shop-http", &j), 0u);
    // Adding the partner also changed the junction already in the table: it now names the other
    // label and its port.
    EXPECT_EQ(j->getPartner(), "shop-https");
    EXPECT_EQ(j->getPartnerPort(), 443);
    // Given back before the removals below, which would otherwise wait for this user.
    vh->releaseJunction(j);
    // The same host name and protocol twice; the partnered one cannot go first.
    EXPECT_EQ(add(vh.get(), make("shop2", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "shop.example")),
              static_cast<uint32_t>(JCT_S_VH_DUPLICATE_HOST));
    // The junction that the other one names as partner cannot go while the partnership stands; the
    // naming one has to be removed first.
    EXPECT_EQ(vh->removeJunction("shop-http", true), static_cast<uint32_t>(JCT_S_VH_DELETE_PARTNERED));
    ASSERT_EQ(vh->removeJunction("shop-https", true), 0u);
    ASSERT_EQ(vh->getJunction("shop-http", &j), 0u);
    // Removing the partner undid the link on the remaining junction, which is why it could now be
    // removed too.
    EXPECT_EQ(j->getPartner(), "");
    EXPECT_EQ(j->getPartnerPort(), 0);
    vh->releaseJunction(j);
    // The map was built before any junction existed and is never refreshed by the test, so it has
    // to follow the table's changes itself.
    EXPECT_FALSE(map.mapHost(2, "shop.example", &label));
}

// "/" stays in the table throughout, so each look-up of "/app/x" must succeed with either "/app"
// or the root, whatever the changer is doing. A failed find or another point counts as a miss.
TEST_F(JunctionTest, ManyThreadsFindWhileJunctionsChange) {
    auto t = table();
    ASSERT_EQ(t->addJunction(make("/")), 0u);
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                Junction* j = nullptr;
                if (t->findJunction("/app/x", &j) != 0) {
                    ++misses;
                    continue;
                }
                // This refers to a string inside the junction, valid only while the use is held,
                // so the release comes after the comparison.
                const std::string& p = j->getPoint();
                if (p != "/" && p != "/app") {
                    ++misses;
                }
                t->releaseJunction(j);
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        // Each round covers the three kinds of change: a new point, a replacement that must wait
        // for the readers' uses, and a removal.
        ASSERT_EQ(t->addJunction(make("/app")), 0u);
        ASSERT_EQ(t->addJunction(make("/app")), 0u);
        ASSERT_EQ(t->removeJunction("/app", false), 0u);
    }
    done = true;
    for (std::thread& r : readers) {
        r.join();
    }
    EXPECT_EQ(misses.load(), 0);
}

// Pins the calling thread to the n-th processor it may run on (wrapping), so that threads
// count their uses on different processors.
void pin_to_nth_cpu(int n) {
    cpu_set_t allowed;
    // If the mask cannot be read or holds a single processor, the thread stays where it is; the
    // tests remain valid but exercise less.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
        return;
    }
    n %= CPU_COUNT(&allowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        // n goes down only on allowed processors, because the left side is tested first. With 2, 5
        // and 7 allowed and n = 1, processor 2 takes n to 0 and processor 5 is chosen.
        if (CPU_ISSET(cpu, &allowed) && n-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            return;
        }
    }
}

// The writer always sets both fields to the same number under one write hold, so a reader that
// finds them different got in during a write.
TEST(ReadMostlyLockTest, ReadersNeverSeeAHalfDoneWrite) {
    ReadMostlyLock lock;
    // Plain fields: only the lock orders them (a sanitizer sees any gap).
    long first = 0, second = 0;
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] {
            pin_to_nth_cpu(i + 1);
            while (!done.load()) {
                // The hold ends with each turn of the loop, which lets the writer in between
                // reads.
                ReadHoldGuard hold(lock);
                if (first != second) {
                    ++torn;
                }
                ++reads;
            }
        });
    }
    pin_to_nth_cpu(0);
    auto until = std::chrono::steady_clock::now() + 300ms;
    // Runs for at least 300 ms, and on a slow machine until 1000 reads have happened, so that a
    // pass means readers really ran.
    for (long round = 1; std::chrono::steady_clock::now() < until || reads.load() < 1000; ++round) {
        // Odd rounds take the write hold directly, even ones by way of the intent hold: round 1
        // stores 1, round 2 sees 1 and stores 2.
        if ((round & 1) != 0) {
            WriteHoldGuard hold(lock);
            first = round;
            second = round;
        } else {
            // Intent shares the lock with readers until it upgrades.
            lock.intentLock();
            long seen = first;
            // Nothing may be written before the upgrade returns, as readers can still be inside
            // under the intent hold.
            lock.upgrade();
            first = seen + 1;
            second = seen + 1;
            lock.unlock();
        }
    }
    done = true;
    for (std::thread& r : readers) {
        r.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

TEST(ReadMostlyLockTest, AForkChildStillWrites) {
    // The parent's process-wide barrier was set up before the fork; the child's writer must
    // still get it (or set it up again), not stop.
    ReadMostlyLock lock;
    { WriteHoldGuard hold(lock); }
    { ReadHoldGuard hold(lock); }
    // Only the calling thread exists in the child, so its writer must not depend on another thread
    // of the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            ReadHoldGuard hold(lock);
        }
        {
            WriteHoldGuard hold(lock);
        }
        // Leaves at once, without the exit handlers and the rest of the test run, which belong to
        // the parent.
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has not exited normally and fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(JunctionTest, UsesGivenBackOnOtherProcessorsHoldTheJunction) {
    // Finders take /app on their own processors and hand it to a releaser on another one; a
    // changer replaces and removes /app meanwhile. No holder may see its junction stopped,
    // and every change must end once the junction's users have gone.
    auto t = table();
    ASSERT_EQ(t->addJunction(make("/")), 0u);
    ASSERT_EQ(t->addJunction(make("/app")), 0u);
    std::mutex handed_mutex;
    std::deque<Junction*> handed;
    std::atomic<bool> done{false};
    // Tells the releaser when no more junctions can arrive; each finder lowers it only after its
    // last hand-over.
    std::atomic<int> finders_left{3};
    std::atomic<long> stopped_while_held{0}, uses{0};
    auto check = [&](Junction* j) {
        // The cast holds because the fixture's factory builds only TestJunction objects.
        if (static_cast<TestJunction*>(j)->isStopped()) {
            ++stopped_while_held;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            pin_to_nth_cpu(i + 1);
            // Even if the changer finishes early, each finder makes at least 200 turns.
            for (int n = 0; !done.load() || n < 200; ++n) {
                Junction* j = nullptr;
                if (t->findJunction("/app/page", &j) != 0) {
                    continue;
                }
                check(j);
                ++uses;
                // Odd turns give the junction back themselves, after a yield that offers a changer
                // the chance to stop it wrongly; even turns leave the release to the other thread.
                if ((n & 1) != 0) {
                    std::this_thread::yield();
                    check(j);
                    t->releaseJunction(j);
                } else {
                    std::lock_guard<std::mutex> lock(handed_mutex);
                    handed.push_back(j);
                }
                // A change waits for a moment without users (new ones are not held off):
                // leave such moments.
                if (n % 8 == 7) {
                    std::this_thread::sleep_for(1ms);
                }
            }
            --finders_left;
        });
    }
    threads.emplace_back([&] {
        pin_to_nth_cpu(4);
        for (;;) {
            Junction* j = nullptr;
            {
                std::lock_guard<std::mutex> lock(handed_mutex);
                if (!handed.empty()) {
                    j = handed.front();
                    handed.pop_front();
                } else if (finders_left.load() == 0) {
                    return;
                }
            }
            if (j != nullptr) {
                check(j);
                // Released outside the queue's mutex, so finders can go on handing over meanwhile.
                t->releaseJunction(j);
            } else {
                std::this_thread::yield();
            }
        }
    });
    pin_to_nth_cpu(0);
    // Each round replaces, removes and adds "/app", and so ends with the point present for the
    // next replacement.
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(t->addJunction(make("/app")), 0u);
        ASSERT_EQ(t->removeJunction("/app", false), 0u);
        ASSERT_EQ(t->addJunction(make("/app")), 0u);
    }
    done = true;
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(stopped_while_held.load(), 0);
    EXPECT_GT(uses.load(), 0);
    // Every use came back: the junction is idle and goes at once.
    Junction* j = nullptr;
    ASSERT_EQ(t->getJunction("/app", &j), 0u);
    // Uses were taken and released on different threads, so only the sum of the counts is
    // meaningful: it must be exactly this one use.
    EXPECT_EQ(j->activeUsers(), 1);
    t->releaseJunction(j);
    // j may still be read after its release because the table owns it and no changer is running
    // any more.
    EXPECT_EQ(j->activeUsers(), 0);
    // A use lost in the counts would make the removal fail soon instead of after the long limit.
    vx_cfg.junction_delete_timeout = 1;
    EXPECT_EQ(t->removeJunction("/app", false), 0u);
}

TEST_F(JunctionTest, CleanUpWhileHeldFreesAtTheReleaseAndTheTableStartsAfresh) {
    JunctionTable t(m_dir.path.c_str(), false);
    ASSERT_EQ(t.loadFromDatabase(make("/")), 0u);
    ASSERT_EQ(t.addJunction(make("/app")), 0u);
    // Two uses of /app, taken on one processor and given back on others.
    Junction* held[2] = {nullptr, nullptr};
    std::thread([&] {
        pin_to_nth_cpu(1);
        ASSERT_EQ(t.findJunction("/app/a", &held[0]), 0u);
        ASSERT_EQ(t.findJunction("/app/b", &held[1]), 0u);
    }).join();
    // An ASSERT inside the thread's lambda leaves only the lambda, so the result is checked again
    // here.
    ASSERT_NE(held[1], nullptr);
    EXPECT_EQ(held[0]->activeUsers(), 2);
    // The counter is static and includes earlier tests, so only differences from this value mean
    // anything.
    int destroyed = TestJunction::destroyed().load();
    // Both junctions leave the table. "/" has no users and is destroyed at once, while "/app"
    // lives on, outside any table, until its two uses are returned.
    EXPECT_EQ(t.removeAll(), 0u);
    EXPECT_EQ(TestJunction::destroyed().load(), destroyed + 1);  // "/" at once
    // The table no longer knows the junction and drops no reference; the use is still there for
    // releaseOrphan.
    EXPECT_EQ(t.releaseJunction(held[0]), static_cast<uint32_t>(JCT_S_NOT_FOUND));
    std::thread([&] {
        pin_to_nth_cpu(2);
        // One of two uses goes back, so the junction must survive.
        EXPECT_TRUE(JunctionTable::releaseOrphan(held[0]));
    }).join();
    EXPECT_EQ(TestJunction::destroyed().load(), destroyed + 1);
    // Loaded again, the table counts its new junctions from nothing.
    ASSERT_EQ(t.loadFromDatabase(nullptr), 0u);
    Junction* fresh = nullptr;
    ASSERT_EQ(t.findJunction("/app/c", &fresh), 0u);
    // The old junction is still held, so its address cannot have been reused and the comparison is
    // meaningful.
    EXPECT_NE(fresh, held[1]);
    EXPECT_EQ(fresh->activeUsers(), 1);
    EXPECT_EQ(t.releaseJunction(fresh), 0u);
    // This is the last use of the old junction, which is destroyed here; both held pointers are
    // dead afterwards.
    EXPECT_EQ(JunctionTable::releaseAnywhere(held[1]), 0u);
    EXPECT_EQ(TestJunction::destroyed().load(), destroyed + 2);
    vx_cfg.junction_delete_timeout = 1;
    // Releasing the old "/app" must not have disturbed the new one's counts, or this removal would
    // run into the limit.
    EXPECT_EQ(t.removeJunction("/app", false), 0u);
}

}  // namespace
