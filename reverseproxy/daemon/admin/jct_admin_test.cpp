// The junction tables service in-process, over a junction database holding the root "/", a
// test-kind /app, virtual-host junctions and an unreadable file: look-ups, virtual hosts, URL
// rewriting, the default root, reloads while requests hold junctions, clean-up while held, and
// the object space (listings and canonical directory names).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <atomic>
#include <thread>

#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/azn/dynurl.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/http/server/vx_null_connector.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/junctions/local/framework/object_listing.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::TempDir;

class JctAdminTest : public ::testing::Test {
  protected:
    void SetUp() override {
        jct_logged_reset();
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_cfg.junction_match_vhj_first = 0;
        vx_cfg.junction_disable_local_junctions = 0;
        m_dbPath = m_db.path;
        m_docs = m_cfg.path;
        vx_cfg.junction_junction_db = m_dbPath.data();
        vx_cfg.content_doc_root = m_docs.data();
        vx_set_config_file_path(m_cfg.write("vexgardd.conf", "[junction]\n").c_str());
    }
    void TearDown() override {
        uint32_t status = 0;
        jct_mgmt_cleanup(&status);
        vx_cfg.junction_junction_db = nullptr;
        vx_cfg.content_doc_root = nullptr;
    }
    void write(const char* point, uint32_t type, uint32_t flags = 0, const char* vhost = nullptr) {
        JunctionDefinition d;
        test_definition(&d, point, type, flags, vhost);
        JunctionDB db(m_dbPath.c_str());
        int32_t status = -1;
        db.writeJunction(&d, point, &status);
        ASSERT_EQ(status, 0);
    }
    // The usual database: "/", /app, an unreadable file and two virtual-host junctions.
    void start() {
        write("/", JCT_TYPE_LOCAL);
        write("/app", JCT_TYPE_TCP);
        write("/t", JCT_TYPE_TCP, JCT_TRANSPARENTPATH);
        m_db.write("L2Jyb2tlbg==.xml", "<JUNCTION><NAME>/broken");
        write("shop", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "shop.example");
        write("shop-s", JCT_TYPE_SSL, JCT_VIRTUALHOSTJCT, "secure.example");
        jct_add_junction_factory(new TestJunctionFactory({1, 2}));
        uint32_t status = 1;
        jct_mgmt_init(&status);
        ASSERT_EQ(status, 0u);
    }
    static std::string find(const char* path) {
        Junction* j = nullptr;
        uint32_t status = 0;
        jct_find_junction(path, &j, &status);
        if (j == nullptr) {
            return "-";
        }
        std::string point = j->getPoint();
        jct_release_junction(j);
        return point;
    }

    TempDir m_db, m_cfg;
    std::string m_dbPath, m_docs;
};

TEST_F(JctAdminTest, NoRootFileGivesOneRootAndItsFile) {
    write("/app", JCT_TYPE_TCP);
    jct_add_junction_factory(new TestJunctionFactory({1}));
    uint32_t status = 1;
    jct_mgmt_init(&status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(find("/app/x"), "/");
    EXPECT_EQ(vrwebtest::run("ls '" + m_dbPath + "'"), "L2FwcA==.xml\nLw==.xml\n");
    JunctionDB db(m_dbPath.c_str());
    JunctionDefinition root;
    int32_t read = -1;
    db.readJunction(&root, "/", &read);
    ASSERT_EQ(read, 0);
    EXPECT_EQ(root.type, static_cast<uint32_t>(JCT_TYPE_LOCAL));
    EXPECT_STREQ(root.local.documentRoot, m_docs.c_str());
}

TEST_F(JctAdminTest, LookUps) {
    start();
    EXPECT_EQ(jct_logged_count(0x38983150), 1);  // the unreadable file
    struct Case {
        const char* path;
        const char* point;
    } cases[] = {{"/app/page", "/app"}, {"/apple", "/"}, {"/app", "/app"}, {"/broken/x", "/"},
                 {"/shop", "/"}};
    for (const Case& c : cases) {
        EXPECT_EQ(find(c.path), c.point) << c.path;
    }
}

TEST_F(JctAdminTest, VirtualHostOfARequest) {
    start();
    VxNullConnector http(nullptr, "", "", AZN_C_INVALID_HANDLE);
    http.setType(1);
    VxNullConnector https(nullptr, "", "", AZN_C_INVALID_HANDLE);
    https.setType(2);
    struct Case {
        VxConnector* connector;
        const char* path;
        const char* host;  // null: no Host header
        int matchFirst;
        const char* label;  // null: no virtual host
    } cases[] = {
        {&http, "/index.html", "shop.example", 0, "shop"},
        {&http, "/app/x", "shop.example", 0, nullptr},  // a standard junction other than "/"
        {&http, "/app/x", "shop.example", 1, "shop"},
        {&http, "/index.html", nullptr, 0, nullptr},
        {&http, "/index.html", "shop.example:80", 0, "shop"},
        {&https, "/index.html", "shop.example", 0, nullptr},
        {&https, "/index.html", "SECURE.example", 0, "shop-s"},
        {&http, "/index.html", "secure.example", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + (c.host != nullptr ? c.host : "(none)"));
        vx_cfg.junction_match_vhj_first = c.matchFirst;
        HTTPRequest request;
        ASSERT_EQ(request.getUrl().set(c.path), 0u);
        if (c.host != nullptr) {
            request.getHeaders().put("host", c.host);
        }
        VxHost* host = jct_find_virtual_host(c.connector, &request);
        ASSERT_EQ(host != nullptr, c.label != nullptr);
        if (host != nullptr) {
            EXPECT_EQ(host->getVhJct()->getPoint(), c.label);
            EXPECT_EQ(host->getVhJct()->activeUsers(), 1);
            bool http_junction = std::string(c.label) == "shop";
            EXPECT_STREQ(host->getHostname(), http_junction ? "shop.example" : "secure.example");
            EXPECT_EQ(host->getHttpPort(), http_junction ? 80 : 0);
            EXPECT_EQ(host->getHttpsPort(), http_junction ? 0 : 443);
            Junction* j = host->getVhJct();
            delete host;  // releases the junction
            EXPECT_EQ(j->activeUsers(), 0);
        }
    }
    std::string label;
    EXPECT_TRUE(jct_map_host(1, "shop.example", &label));
    EXPECT_EQ(label, "shop");
}

TEST_F(JctAdminTest, MapUrl) {
    {
        // An SSL junction whose server listens on the default port.
        JunctionDefinition d;
        test_definition(&d, "/s", JCT_TYPE_SSL);
        free(d.remote.servers[0].host);
        d.remote.servers[0].host = xstrdup("secure1");
        d.remote.servers[0].port = 443;
        JunctionDB db(m_dbPath.c_str());
        int32_t status = -1;
        db.writeJunction(&d, "/s", &status);
        ASSERT_EQ(status, 0);
    }
    start();
    struct Case {
        const char* point;
        const char* text;
        int scheme;
        bool mapped;
        const char* replacement;
        uint32_t length;
    } cases[] = {
        {"/app", "/images/a.gif", 98, true, "/app", 0},
        {"/t", "/images/a.gif", 98, false, nullptr, 0},   // transparent path
        {"/", "/images/a.gif", 98, false, nullptr, 0},    // the root junction
        {"/", "server1/x", -1, false, nullptr, 0},        // a local junction has no scheme
        {"/app", "server1/x", 7, false, nullptr, 0},      // no such scheme code
        {"/app", "server1:80/x", 98, false, nullptr, 0},  // no junction fronts server1
        // Absolute links through the URL map: the replaced length leaves out the scheme.
        {"/app", "backend1:8080/x", 98, true, "/app", 13},
        {"/app", "backend1:8080/x", -1, true, "/app", 13},  // TCP: http by default
        {"/app", "backend1:8080/x", 99, false, nullptr, 0},
        {"/app", "secure1:443/x", 99, true, "/s", 11},      // name plus a 4-character port
        {"/app", "SECURE1/x", 99, true, "/s", 7},
        {"/s", "secure1/x", -1, true, "/s", 7},             // SSL: https by default
        {"/app", "secure1:443/x", 98, false, nullptr, 0},
        {"/app", "backend1:8080", 98, true, "/app", 13},    // the text ends at the port
        {"/t", "backend1:8080/x", 98, true, "", 13},  // the serving (transparent) one wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " " + c.text);
        Junction* j = nullptr;
        uint32_t status = 0;
        jct_find_junction(c.point, &j, &status);
        ASSERT_NE(j, nullptr);
        ASSERT_EQ(j->getPoint(), c.point);
        char* replacement = nullptr;
        uint32_t length = 99;
        EXPECT_EQ(jct_map_url(j, c.text, static_cast<uint32_t>(strlen(c.text)), c.scheme,
                              &replacement, &length),
                  c.mapped);
        EXPECT_EQ(length, c.length);
        if (c.replacement != nullptr) {
            EXPECT_STREQ(replacement, c.replacement);
        } else {
            EXPECT_EQ(replacement, nullptr);
        }
        kqfree_internal(replacement);
        jct_release_junction(j);
    }
}

TEST_F(JctAdminTest, ReloadWhileARequestHoldsAJunction) {
    start();
    Junction* held = nullptr;
    uint32_t status = 0;
    jct_find_junction("/app/page", &held, &status);
    ASSERT_NE(held, nullptr);
    int destroyed = TestJunction::destroyed().load();
    write("/new", JCT_TYPE_TCP);
    jct_reload_result first;
    jct_reload(&first);
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(jct_generations(false), 2);
    EXPECT_EQ(find("/new/x"), "/new");
    // The held junction still works; the previous generation's other junctions are gone.
    EXPECT_EQ(held->getPoint(), "/app");
    EXPECT_GT(TestJunction::destroyed().load(), destroyed);
    // A second reload while the first drains: skipped for the standard kind, and said so.
    write("/newer", JCT_TYPE_TCP);
    jct_reload_result second;
    jct_reload(&second);
    EXPECT_EQ(second.result, static_cast<uint32_t>(JCT_S_RELOAD_STD_SKIPPED));
    EXPECT_EQ(second.warnings, std::vector<uint32_t>{JCT_S_RELOAD_STD_SKIPPED});
    EXPECT_EQ(jct_logged_count(JCT_S_RELOAD_STD_SKIPPED), 1);
    EXPECT_EQ(find("/newer/x"), "/");
    // The release frees the old table, with the held junction.
    destroyed = TestJunction::destroyed().load();
    jct_release_junction(held);
    EXPECT_EQ(TestJunction::destroyed().load(), destroyed + 1);
    EXPECT_EQ(jct_generations(false), 1);
    jct_reload_result third;
    jct_reload(&third);
    EXPECT_EQ(third.result, 0u);
    EXPECT_EQ(find("/newer/x"), "/newer");
}

TEST_F(JctAdminTest, CleanUpWhileHeldFreesAtTheRelease) {
    start();
    Junction* held = nullptr;
    uint32_t status = 0;
    jct_find_junction("/app", &held, &status);
    ASSERT_NE(held, nullptr);
    int destroyed = TestJunction::destroyed().load();
    int stopped = TestJunction::stopped().load();
    jct_mgmt_cleanup(&status);
    EXPECT_EQ(status, 0u);
    EXPECT_FALSE(jct_initialized());
    EXPECT_GT(TestJunction::stopped().load(), stopped);
    int after_cleanup = TestJunction::destroyed().load();
    EXPECT_GT(after_cleanup, destroyed);  // the others went at once
    EXPECT_EQ(held->getPoint(), "/app");  // still there for its request
    jct_release_junction(held);
    EXPECT_EQ(TestJunction::destroyed().load(), after_cleanup + 1);
}

TEST_F(JctAdminTest, ThreadsFindAndReleaseDuringReloads) {
    start();
    std::atomic<bool> done{false};
    std::atomic<long> found{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            while (!done.load()) {
                Junction* j = nullptr;
                uint32_t status = 0;
                jct_find_junction(i % 2 == 0 ? "/app/x" : "/other", &j, &status);
                if (j == nullptr || j->getPoint() != (i % 2 == 0 ? "/app" : "/")) {
                    ++wrong;
                } else {
                    ++found;
                }
                if (i == 0 && found.load() % 64 == 0) {
                    std::this_thread::yield();  // holds across a reload now and then
                }
                jct_release_junction(j);
            }
        });
    }
    int skipped = 0;
    for (int round = 0; round < 30; ++round) {
        jct_reload_result r;
        jct_reload(&r);
        skipped += r.result != 0 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0);
    EXPECT_LT(skipped, 30);
    EXPECT_EQ(jct_generations(false), 1);
}

// The entries of a listing as "name:type", sorted (a directory lists in the file system's
// order).
std::string entries(const ObjectListing& listing) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < listing.count; ++i) {
        out.push_back(std::string(listing.entries[i].name) + ":" +
                      std::to_string(listing.entries[i].type));
    }
    std::sort(out.begin(), out.end());
    std::string text;
    for (const std::string& e : out) {
        text += (text.empty() ? "" : " ") + e;
    }
    return text;
}

// The object space over the root "/" on a document root with a file and a directory, a
// local /docs on a directory of its own, the test kind's /app, /deep/jct and transparent-path
// /t, the virtual-host junction "shop", and one dynamic-URL object /dyn/report.
class ObjectSpaceTest : public JctAdminTest {
  protected:
    void SetUp() override {
        JctAdminTest::SetUp();
        m_www = m_cfg / "www";
        mkdir(m_www.c_str(), 0755);
        m_cfg.write("www/index.html", "x");
        mkdir((m_www + "/img").c_str(), 0755);
        m_cfg.write("www/img/a.gif", "x");
        const std::string docs = m_cfg / "docs";
        mkdir(docs.c_str(), 0755);
        m_cfg.write("docs/guide.txt", "x");
        mkdir((docs + "/sub").c_str(), 0755);

        writeLocal("/", m_www);
        writeLocal("/docs", docs);
        write("/app", JCT_TYPE_TCP);
        write("/deep/jct", JCT_TYPE_TCP);
        write("/t", JCT_TYPE_TCP, JCT_TRANSPARENTPATH);
        write("shop", JCT_TYPE_TCP, JCT_VIRTUALHOSTJCT, "shop.example");

        m_dynurl = m_cfg.write("dynurl.conf", "/dyn/report /cgi-bin/report*\n");
        vx_cfg.server_dynurl_map = m_dynurl.data();
        ASSERT_EQ(dynurl_load(), 0u);
    }
    void TearDown() override {
        unlink(m_dynurl.c_str());
        dynurl_init();  // no file: an empty table again
        vx_cfg.server_dynurl_map = nullptr;
        JctAdminTest::TearDown();
    }
    void writeLocal(const char* point, const std::string& root) {
        JunctionDefinition d;
        test_definition(&d, point, JCT_TYPE_LOCAL);
        free(d.local.documentRoot);
        d.local.documentRoot = xstrdup(root.c_str());
        JunctionDB db(m_dbPath.c_str());
        int32_t status = -1;
        db.writeJunction(&d, point, &status);
        ASSERT_EQ(status, 0);
    }
    void startService() {
        jct_add_junction_factory(new TestJunctionFactory({1}));
        uint32_t status = 1;
        jct_mgmt_init(&status);
        ASSERT_EQ(status, 0u);
    }

    std::string m_www, m_dynurl;
};

TEST_F(ObjectSpaceTest, ListingsOfPaths) {
    startService();
    struct Case {
        const char* path;
        uint32_t status;
        const char* entries;
    } cases[] = {
        // Files and directories of the root, the dynamic-URL object's first name, and the
        // junction points (a point further down makes a container).
        {"/", 0, "@shop:4 app:4 deep:3 docs:4 dyn:1 img:3 index.html:1 t:4"},
        {"/img", 0, "a.gif:1"},
        {"/img/", 0, "a.gif:1"},
        {"/index.html", 0x38cf04b4, ""},
        {"/nosuch/", 0x38cf04b2, ""},
        // Missing from the document root, but a junction point lies below.
        {"/deep", 0, "jct:4"},
        {"/dyn/", 0, "report:1"},
        // A local junction of its own, its paths below its point.
        {"/docs", 0, "guide.txt:1 sub:3"},
        {"/docs/sub/", 0, ""},
        {"/docs/guide.txt", 0x38cf04b4, ""},
        {"/app/", 0, ""},
        {"/app/x", 0x38cf04b2, ""},
        // The virtual-host junction's space; an unknown label is a path of the root.
        {"/@shop", 0, ""},
        {"/@shop/x", 0x38cf04b2, ""},
        {"/@nosuch/", 0x38cf04b2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ObjectListing listing;
        uint32_t status = 1;
        dirlist_build(c.path, &listing, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(entries(listing), c.entries);
        if (status == 0) {
            EXPECT_STREQ(listing.path, c.path);
        } else {
            EXPECT_EQ(listing.path, nullptr);
        }
        dirlist_free(&listing);
    }
}

// A junction's names below a path: a name holding "/" is cut to its first component, which
// becomes a container, and names already there keep a single entry.
TEST_F(ObjectSpaceTest, NamesWithSlashesAreCutToTheLevelBelow) {
    class Lister : public TestJunction {
      public:
        using TestJunction::TestJunction;
        uint32_t doListObjects(const char*, std::vector<std::string>* list) override {
            *list = {"a/b/c", "a", "leaf", "dir/", "/rooted"};
            return 0;
        }
    };
    class ListerFactory : public JunctionFactory {
      public:
        bool handlesType(uint32_t type) const override { return type == JCT_TYPE_TCP; }
        Junction* create(const char* point, uint32_t type) override {
            return new Lister(point, type);
        }
    };
    jct_add_junction_factory(new ListerFactory());
    uint32_t status = 1;
    jct_mgmt_init(&status);
    ASSERT_EQ(status, 0u);
    ObjectListing listing;
    jct_list_objects("/app/x", &listing, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(entries(listing), "a:3 dir:3 leaf:1 rooted:1");
    dirlist_free(&listing);
}

TEST_F(ObjectSpaceTest, CanonicalDirectoryNames) {
    uint32_t status = 0;
    EXPECT_EQ(jct_canonical_dir_path("/docs", &status), nullptr);
    EXPECT_EQ(status, static_cast<uint32_t>(JCT_S_NOT_FOUND));  // before start-up
    startService();
    struct Case {
        const char* path;
        uint32_t status;
        const char* name;  // null: none
    } cases[] = {
        {"/", 0, "/"},
        {"/img", 0, "/img/"},
        {"/docs", 0, "/docs/"},
        {"/docs/sub/", 0, "/docs/sub/"},
        {"/app/x", 0, "/app/x/"},
        {"/t/x", 0, "/t/x/"},  // a transparent path is its own name
        {"/@shop", 0, "/@shop/"},
        {"/@shop/x", 0, "/@shop/x/"},
        {"/docs/~user/", JCT_S_INVALID_URL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char* name = jct_canonical_dir_path(c.path, &status);
        EXPECT_EQ(status, c.status);
        if (c.name != nullptr) {
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(name, nullptr);
        }
        kqfree_internal(name);
    }
}

}  // namespace

namespace {

std::vector<std::string> listed(int virtualHost, int all,
                                const std::function<bool(const std::string&)>& mayList) {
    std::vector<std::string> points;
    uint32_t status = 1;
    jct_list_junctions(mayList, virtualHost, all, &points, &status);
    EXPECT_EQ(status, 0u);
    return points;
}

}  // namespace

TEST_F(JctAdminTest, AdministrationBackEnds) {
    uint32_t status = 0;
    JunctionDefinition d;
    jct_get_definition("/app", 0, &d, &status);
    EXPECT_EQ(status, 0x38cf04b1u);  // before start-up
    start();
    struct Removal {
        const char* point;
        uint32_t status;
    } removals[] = {{"/", JCT_S_DELETE_ROOT}, {"/nope", 0x38cf04b1}, {nullptr, 0x38cf04c0}};
    for (const Removal& r : removals) {
        jct_remove_junction(r.point, 0, &status);
        EXPECT_EQ(status, r.status) << (r.point != nullptr ? r.point : "(null)");
    }
    EXPECT_EQ(find("/x"), "/");
    jct_get_definition(nullptr, 0, &d, &status);
    EXPECT_EQ(status, 0x38cf04c0u);
    EXPECT_EQ(d.point, nullptr);

    auto every = [](const std::string&) { return true; };
    // In table order.
    EXPECT_EQ(listed(0, 1, every), (std::vector<std::string>{"/app", "/t", "/"}));
    EXPECT_EQ(listed(0, 0, every), (std::vector<std::string>{"/app", "/t"}));  // no local one
    std::vector<std::string> asked;
    auto notApp = [&asked](const std::string& object) {
        asked.push_back(object);
        return object != "/app";
    };
    EXPECT_EQ(listed(0, 1, notApp), (std::vector<std::string>{"/t", "/"}));
    EXPECT_EQ(listed(1, 1, notApp), (std::vector<std::string>{"shop", "shop-s"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"/app", "/t", "/", "/@shop", "/@shop-s"}));

    // A new junction goes into the table and the database; its definition comes back.
    JunctionDefinition fresh;
    test_definition(&fresh, "/new", JCT_TYPE_TCP, 0, nullptr);
    jct_add_junction(&fresh, 0, &status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(find("/new/x"), "/new");
    jct_get_definition("/new", 0, &d, &status);
    ASSERT_EQ(status, 0u);
    EXPECT_STREQ(d.point, "/new");
    char* file = nullptr;
    jct_get_db_file_name("/new", 0, &file, &status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(std::string(file), m_dbPath + "/L25ldw==.xml");
    struct stat st{};
    EXPECT_EQ(stat(file, &st), 0);

    // A junction whose file cannot be read again keeps running as it was.
    m_db.write("L25ldw==.xml", "<JUNCTION><NAME>/new");
    EXPECT_NE(jct_reload_junction("/new", 0), 0u);
    EXPECT_EQ(find("/new/x"), "/new");
    jct_remove_junction("/new", 0, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(find("/new/x"), "/");
    EXPECT_NE(stat(file, &st), 0);
    free(file);
}

// Export and import through an archive: what was exported comes back after a delete; an export
// while reloads run walks only live tables.
TEST_F(JctAdminTest, ArchiveExportAndImport) {
    vx_cfg.meta_info_version = const_cast<char*>("7.0.0.0");
    start();
    const std::string archive = m_cfg.path + "/jdb.archive";
    uint32_t status = 1;
    jct_jdb_export(archive.c_str(), &status);
    ASSERT_EQ(status, 0u);
    jct_remove_junction("/app", 0, &status);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(find("/app/x"), "/");
    jct_jdb_import(archive.c_str(), {}, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(find("/app/x"), "/app");
    std::atomic<bool> done{false};
    std::thread reloads([&done] {
        while (!done.load()) {
            jct_reload_result r;
            jct_reload(&r);
        }
    });
    for (int i = 0; i < 50; ++i) {
        uint32_t st = 1;
        jct_jdb_export(archive.c_str(), &st);
        EXPECT_EQ(st, 0u);
    }
    done = true;
    reloads.join();
    vx_cfg.meta_info_version = nullptr;
}
