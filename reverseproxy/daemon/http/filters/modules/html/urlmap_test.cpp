// The URL map over a live junction table of the test kind: which junction fronts a back-end
// address (the serving junction preferred, else the last in table order; delimiters, default
// ports, case), rebuilding at table changes, and the client forms remapURL and remapLocation
// give back-end links and redirects.
#include "reverseproxy/daemon/http/filters/modules/html/urlmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::TempDir;

class URLMapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        jct_logged_reset();
        vx_cfg.junction_ping_method = const_cast<char*>("HEAD");
        vx_set_config_file_path(m_cfg.write("vexgardd.conf", "[junction]\n").c_str());
        m_factory.addFactory(new TestJunctionFactory({1, 2, 3, 4, 5, 6}));
        jct_set_factory(&m_factory);
        m_table = std::make_unique<JunctionTable>(m_dir.path.c_str(), false);
        ASSERT_EQ(m_table->loadFromDatabase(nullptr), 0u);
    }
    void TearDown() override {
        m_map.reset();
        m_table.reset();
        jct_set_factory(nullptr);
    }
    // Adds a junction of the type at the point whose one server is host:port.
    void add(const char* point, const char* host, uint32_t port, uint32_t type = JCT_TYPE_TCP,
             uint32_t flags = 0) {
        JunctionDefinition d;
        test_definition(&d, point, type, flags);
        if (type != JCT_TYPE_LOCAL) {
            free(d.remote.servers[0].host);
            d.remote.servers[0].host = xstrdup(host);
            d.remote.servers[0].port = port;
        }
        Junction* j = nullptr;
        ASSERT_EQ(d.createJunction(&j), 0u) << point;
        ASSERT_EQ(m_table->addJunction(j), 0u) << point;
    }
    Junction* junction(const char* point) {
        Junction* j = nullptr;
        EXPECT_EQ(m_table->getJunction(point, &j), 0u) << point;
        m_held.push_back(j);
        return j;
    }
    // What urlmap_find_junction gives for the URL through the junction: "prefix|matched", or
    // "-" for a miss.
    static std::string find(const Junction* current, const std::string& url) {
        uint32_t matched = 99;
        char* prefix = nullptr;
        if (!urlmap_find_junction(current, url.c_str(), static_cast<uint32_t>(url.size()),
                                  &matched, &prefix)) {
            EXPECT_EQ(prefix, nullptr);
            EXPECT_EQ(matched, 0u);
            return "-";
        }
        std::string out = std::string(prefix != nullptr ? prefix : "(null)") + "|" +
                          std::to_string(matched);
        kqfree_internal(prefix);
        return out;
    }
    void startMap() { m_map = std::make_unique<URLMap>(m_table.get()); }
    void releaseHeld() {
        for (Junction* j : m_held) {
            m_table->releaseJunction(j);
        }
        m_held.clear();
    }

    TempDir m_dir, m_cfg;
    CompoundJunctionFactory m_factory;
    std::unique_ptr<JunctionTable> m_table;
    std::unique_ptr<URLMap> m_map;
    std::vector<Junction*> m_held;
};

TEST_F(URLMapTest, FindsTheJunctionFrontingAServer) {
    add("/", "", 0, JCT_TYPE_LOCAL);
    add("/a", "srv", 80);
    add("/b", "srv", 80);
    add("/s", "Secure", 443, JCT_TYPE_SSL);
    add("/t", "tp", 8080, JCT_TYPE_TCP, JCT_TRANSPARENTPATH);
    add("/c d", "spaced", 81);
    startMap();
    Junction* a = junction("/a");
    Junction* b = junction("/b");
    Junction* root = junction("/");
    // Whichever of /a and /b the table lists later wins for a third junction.
    std::vector<std::string> points;
    ASSERT_EQ(m_table->listJunctionPoints(&points), 0u);
    std::string later;
    for (const std::string& p : points) {
        if (p == "/a" || p == "/b") {
            later = p;
        }
    }
    struct Case {
        const Junction* current;
        const char* url;
        std::string expected;
    } cases[] = {
        {b, "http://srv/x", "/b|10"},
        {a, "http://srv/x", "/a|10"},
        {root, "http://srv/x", later + "|10"},
        {nullptr, "http://srv/x", later + "|10"},
        {b, "http://srvx/y", "-"},
        {b, "http://srv:80/x", "/b|13"},
        {b, "http://srv:/x", "/b|11"},
        {b, "http://SRV/x", "/b|10"},
        {b, "HTTP://srv", "/b|10"},            // the whole URL
        {b, "http://srv?q", "/b|10"},          // each delimiter ends the host
        {b, "http://srv#f", "/b|10"},
        {b, "http://srv\"", "/b|10"},
        {b, "http://srv-x/", "-"},             // not a delimiter
        {b, "https://srv/x", "-"},             // another scheme
        {b, "ftp://srv/x", "-"},
        {b, "http://", "-"},                   // shorter than 8
        {b, "https://secure/x", "/s|14"},      // default port: without it, lower case
        {b, "https://secure:443/x", "/s|18"},
        {b, "http://secure/x", "-"},
        {b, "http://tp:8080/x", "|14"},        // transparent path: nothing in its place
        {b, "http://tp/x", "-"},               // not the default port
        {b, "http://spaced:81/", "/c%20d|16"},  // the point URL-encoded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(find(c.current, c.url), c.expected);
    }
    std::string text = "http://srv:80/x?y=1";
    EXPECT_TRUE(urlmap_rewrite_url(b, &text));
    EXPECT_EQ(text, "/b/x?y=1");
    text = "http://other/x";
    EXPECT_FALSE(urlmap_rewrite_url(b, &text));
    EXPECT_EQ(text, "http://other/x");
    releaseHeld();
}

// Prefixes with a delimiter in the host ("srv%41") are compared one by one beside those found by
// their text: a URL that both match gets the entry the table's order gives.
TEST_F(URLMapTest, PrefixesWithDelimitersKeepTheTableOrder) {
    add("/a", "srv", 80);
    add("/p", "srv%41", 80);
    add("/b", "srv", 80);
    startMap();
    Junction* a = junction("/a");
    Junction* p = junction("/p");
    // The last of the three, and the last of /a and /b, in the table's order.
    std::vector<std::string> points;
    ASSERT_EQ(m_table->listJunctionPoints(&points), 0u);
    std::string last, lastPlain;
    for (const std::string& point : points) {
        if (point == "/p") {
            last = "/p|13";
        } else if (point == "/a" || point == "/b") {
            last = lastPlain = point + "|10";
        }
    }
    EXPECT_EQ(find(p, "http://srv%41/x"), "/p|13");
    EXPECT_EQ(find(a, "http://srv%41/x"), "/a|10");
    EXPECT_EQ(find(nullptr, "http://srv%41/x"), last);
    EXPECT_EQ(find(p, "http://SRV%41:80/x"), "/p|16");
    EXPECT_EQ(find(p, "http://srv%4/x"), lastPlain);  // p's prefixes do not match
    releaseHeld();
}

TEST_F(URLMapTest, RebuildsWhenTheTableChanges) {
    add("/a", "srv", 80);
    startMap();
    EXPECT_EQ(find(nullptr, "http://srv/x"), "/a|10");
    EXPECT_EQ(find(nullptr, "http://new:8000/x"), "-");
    add("/n", "new", 8000);
    EXPECT_EQ(find(nullptr, "http://new:8000/x"), "/n|15");
    ASSERT_EQ(m_table->removeJunction("/a", false), 0u);
    EXPECT_EQ(find(nullptr, "http://srv/x"), "-");
    // A new table object is adopted and listened to from then on.
    TempDir other;
    JunctionTable fresh(other.path.c_str(), false);
    ASSERT_EQ(fresh.loadFromDatabase(nullptr), 0u);
    m_map->junctionTableChanged(&fresh);
    EXPECT_EQ(m_map->size(), 0u);
    JunctionDefinition d;
    test_definition(&d, "/f", JCT_TYPE_TCP);
    Junction* j = nullptr;
    ASSERT_EQ(d.createJunction(&j), 0u);
    ASSERT_EQ(fresh.addJunction(j), 0u);
    EXPECT_EQ(find(nullptr, "http://backend1:8080/x"), "/f|20");
    m_map.reset();  // stops listening to the fresh table before it goes
    EXPECT_EQ(urlmap_instance(), nullptr);
    EXPECT_EQ(find(nullptr, "http://backend1:8080/x"), "-");
}

TEST_F(URLMapTest, RemapURL) {
    add("/jct", "srv", 80);
    add("/t", "tp", 80, JCT_TYPE_TCP, JCT_TRANSPARENTPATH);
    add("/", "", 0, JCT_TYPE_LOCAL);
    startMap();
    Junction* jct = junction("/jct");
    Junction* tp = junction("/t");
    Junction* root = junction("/");
    struct Case {
        const Junction* junction;
        const char* uri;
        const char* url;
        bool result;
        const char* expected;
    } cases[] = {
        {jct, "/jct/dir/page1.html", "page2.html", true, "/jct/dir/page2.html"},
        {jct, "page1.html", "page2.html", true, "/page2.html"},
        {jct, "/jct/dir/page1.html", "/img/a.gif", true, "/jct/img/a.gif"},
        {tp, "/x", "/img/a.gif", true, "/img/a.gif"},
        {root, "/x", "/img/a.gif", true, "/img/a.gif"},
        {jct, "/x", "http://srv/img/a.gif", true, "/jct/img/a.gif"},
        {jct, "/x", "http://tp/a", true, "/a"},
        {jct, "/x", "http://elsewhere/a", false, "http://elsewhere/a"},
        {jct, "/x", "mailto:someone", false, "mailto:someone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string url = c.url;
        EXPECT_EQ(m_map->remapURL(c.junction, c.uri, &url), c.result);
        EXPECT_EQ(url, c.expected);
    }
    releaseHeld();
}

TEST_F(URLMapTest, RemapLocation) {
    add("/jct", "srv", 80);
    add("/t", "tp", 80, JCT_TYPE_TCP, JCT_TRANSPARENTPATH);
    startMap();
    Junction* jct = junction("/jct");
    char webHost[] = "www.example.com";
    vx_cfg.server_web_host_name = webHost;
    client_ident_t https{};
    https.type = CLIENT_IDENT_HTTPS;
    https.web_port = 8443;
    client_ident_t http{};
    http.type = CLIENT_IDENT_HTTP;
    http.web_port = 80;
    struct Case {
        const client_ident_t* client;
        const char* host;  // null: no Host header
        const char* location;
        bool result;
        const char* expected;
    } cases[] = {
        {&https, nullptr, "http://srv/a/b", true, "https://www.example.com:8443/jct/a/b"},
        {&https, "proxy.example:8443", "http://srv/a/b", true, "https://proxy.example:8443/jct/a/b"},
        {&http, nullptr, "/a", true, "http://www.example.com/jct/a"},
        {&http, "proxy.example", "rel.html", true, "http://proxy.example/jct/dir/rel.html"},
        {&https, nullptr, "http://unknown/x", false, "http://unknown/x"},
        // What follows a server prefix replaced by nothing stays in the path.
        {&https, nullptr, "http://tp@evil.example/x", true, "https://www.example.com:8443/@evil.example/x"},
        {&http, nullptr, "http://tp", true, "http://www.example.com/"},
        // A Host that fails the Host check never reaches a Location.
        {&https, "x\"><script>", "/a", true, "https://www.example.com:8443/jct/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        HTTPRequest request;
        ASSERT_EQ(request.getUrl().set("/jct/dir/page.html?q=/x"), 0u);
        if (c.host != nullptr) {
            request.getHeaders().put("host", c.host);
        }
        std::string url = c.location;
        EXPECT_EQ(m_map->remapLocation(c.client, &request, jct, &url), c.result);
        EXPECT_EQ(url, c.expected);
    }
    vx_cfg.server_web_host_name = nullptr;
    releaseHeld();
}

TEST(URLMapServerNames, Prefixes) {
    struct Case {
        const char* scheme;
        const char* host;
        uint32_t port;
        std::vector<std::string> expected;
    } cases[] = {
        {"http", "Srv", 80, {"http://srv:80", "http://srv", "http://srv:"}},
        {"https", "srv", 443, {"https://srv:443", "https://srv", "https://srv:"}},
        {"http", "srv", 8080, {"http://srv:8080"}},
        {"http", "srv:8080", 8080, {"http://srv:8080"}},
        {"http", "[::1]", 80, {"http://[::1]:80"}},
        {"http", "", 80, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::vector<std::string> list;
        jct_add_server_host_names(c.scheme, c.host, c.port, &list);
        jct_add_server_host_names(c.scheme, c.host, c.port, &list);  // no duplicates
        EXPECT_EQ(list, c.expected);
    }
}

}  // namespace
