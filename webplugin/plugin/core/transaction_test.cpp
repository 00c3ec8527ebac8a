#include "webplugin/plugin/core/transaction.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "webplugin/core/msg/status.h"

namespace {

class TestServer : public GTWServer {
  public:
    TestServer(const char* name, int port) : m_name(name), m_port(port) {}
    uint32_t getVHostID(GTWStringRef* id) override {
        id->set("vh");
        return 0;
    }
    uint32_t getName(GTWStringRef* name) override {
        name->set(m_name);
        return 0;
    }
    uint32_t getPort(int* port) override {
        *port = m_port;
        return 0;
    }
    const char* m_name;
    int m_port;
};

// A request with a header list, a URI, a query and a security flag.
class TestRequest : public GTWCachedRequest {
  public:
    std::vector<std::pair<std::string, std::string>> headers;
    const char* query = nullptr;
    size_t next = 0;
    std::string asked;
    // Holds the server that the destructor frees. setServer fills only the inherited pointer, so a
    // test that creates a server assigns both.
    GTWServer* own = nullptr;
    void setServer(GTWServer* s) { m_server = s; }
    ~TestRequest() override { delete own; }
    // Remembers the asked name and stops one past the match, so getNextUTF8Header can go on from
    // there. With two Content-Length entries this call returns index 0 and leaves next at 1, and
    // the following call returns index 1.
    uint32_t getUTF8Header(const GTWStringRef& name, GTWStringRef* value) override {
        asked.assign(name.getData(), name.getLen());
        for (next = 0; next < headers.size(); ++next) {
            if (strcasecmp(headers[next].first.c_str(), asked.c_str()) == 0) {
                value->set(headers[next].second.c_str());
                ++next;
                return 0;
            }
        }
        return GTW_S_UNAVAILABLE;
    }
    uint32_t getNextUTF8Header(GTWStringRef* value) override {
        for (; next < headers.size(); ++next) {
            if (strcasecmp(headers[next].first.c_str(), asked.c_str()) == 0) {
                value->set(headers[next].second.c_str());
                ++next;
                return 0;
            }
        }
        return GTW_S_UNAVAILABLE;
    }
    // A null query means the request has none, while an empty one is still reported as present.
    // FullURLs depends on that difference.
    uint32_t getQuery(GTWStringRef* q) override {
        if (query == nullptr)
            return GTW_S_UNAVAILABLE;
        q->set(query);
        return 0;
    }
    // Names the GTWRequest version explicitly, so the URL is built from this class's server, URI
    // and query.
    uint32_t getFullURL(GTWStringRef* url) override { return GTWRequest::getFullURL(url); }
};

// A length is accepted only as decimal digits that fit 32 bits: "010" is 10 and not octal 8, and
// 4294967296 is one above the largest value. Repeated equal headers agree on 5, but 5 and 6 are
// refused even when the names differ in case. Transfer-Encoding beside a length is refused too. On
// each failing row the output keeps its initial 0.
TEST(Transaction, ContentLengthIsPlainDecimal) {
    struct {
        std::vector<std::pair<std::string, std::string>> headers;
        uint32_t status;
        unsigned value;
    } cases[] = {
        {{{"Content-Length", "16"}}, 0, 16},
        {{{"Content-Length", "0x10"}}, GTW_S_SYS_INVALID, 0},
        {{{"Content-Length", "010"}}, 0, 10},
        {{{"Content-Length", "-1"}}, GTW_S_SYS_INVALID, 0},
        {{{"Content-Length", "+5"}}, GTW_S_SYS_INVALID, 0},
        {{{"Content-Length", "12abc"}}, GTW_S_SYS_INVALID, 0},
        {{{"Content-Length", "4294967296"}}, GTW_S_SYS_INVALID, 0},
        {{{"Content-Length", ""}}, GTW_S_SYS_INVALID, 0},
        {{{"Content-Length", "5"}, {"Content-Length", "5"}}, 0, 5},
        {{{"Content-Length", "5"}, {"content-length", "6"}}, GTW_S_SYS_INVALID, 0},
        {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, GTW_S_SYS_INVALID, 0},
        {{}, GTW_S_UNAVAILABLE, 0},
    };
    for (auto& c : cases) {
        TestRequest r;
        r.headers = c.headers;
        unsigned length = 0;
        EXPECT_EQ(r.getContentLength(&length), c.status);
        EXPECT_EQ(length, c.value);
    }
}

// Port 80 without security and 443 with it are left out of the URL, while 8080 is written. An
// empty query keeps its "?", a missing one adds nothing.
TEST(Transaction, FullURLs) {
    struct {
        const char* host;
        int port;
        int secure;
        const char* query;
        const char* want;
    } cases[] = {
        {"alpha", 80, 0, "x=1", "http://alpha/a/b?x=1"},
        {"alpha", 8080, 0, "x=1", "http://alpha:8080/a/b?x=1"},
        {"alpha", 443, 1, nullptr, "https://alpha/a/b"},
        {"alpha", 80, 0, "", "http://alpha/a/b?"},
    };
    for (auto& c : cases) {
        TestRequest r;
        r.own = new TestServer(c.host, c.port);
        r.setServer(r.own);
        r.setURI(GTWStringRef("/a/b"));
        r.setSecurity(c.secure);
        r.query = c.query;
        GTWStringRef url;
        ASSERT_EQ(r.getFullURL(&url), 0u);
        EXPECT_EQ(std::string(url.getData(), url.getLen()), c.want);
        // The second call must return the first URL although the URI has changed, which shows that
        // the request keeps the URL once it is built.
        r.setURI(GTWStringRef("/changed"));
        r.getFullURL(&url);
        EXPECT_EQ(std::string(url.getData(), url.getLen()), c.want);
    }
    // 70000 is above the highest port, 65535. After that failure the same object must still
    // convert 81, so a refused port leaves nothing behind.
    TestServer far("h", 70000);
    GTWStringRef port;
    EXPECT_EQ(far.getPortString(&port), GTW_S_SYS_INVALID);
    far.m_port = 81;
    ASSERT_EQ(far.getPortString(&port), 0u);
    EXPECT_STREQ(port.getData(), "81");
}

class TestTransaction : public GTWTransaction {
  public:
    std::vector<std::string> logged;
    void setRequest(GTWRequest* r) { m_request = r; }
    // Overriding one overload hides the others of that name, hence the using declaration below it.
    uint32_t logMessage(gtw_log_levels_e, const char* text) override {
        logged.push_back(text);
        return 0;
    }
    using GTWTransaction::logMessage;
};

TEST(Transaction, ResultsRedirectsAndVersions) {
    TestTransaction t;
    EXPECT_EQ(t.setResult(gtw_send_default_rsp_to_client), 0u);
    EXPECT_EQ(t.result(), gtw_send_default_rsp_to_client);
    EXPECT_EQ(t.getURCVersion(), nullptr);
    unsigned char v[20] = {9};
    t.setURCVersion(v);
    ASSERT_NE(t.getURCVersion(), nullptr);

    TestRequest r;
    r.own = new TestServer("alpha", 8443);
    r.setServer(r.own);
    r.setSecurity(1);
    r.setURI(GTWStringRef("/app/page"));
    t.setRequest(&r);
    GTWString url;
    // The scheme, host and port come from the current request, and the given target replaces its
    // path. Port 8443 is not the https default, so it stays in the URL.
    ASSERT_EQ(t.buildRedirectURL(GTWStringRef("/login?x=1"), &url), 0u);
    EXPECT_STREQ(url.getData(), "https://alpha:8443/login?x=1");

    GTWCachedRequest cached(GTWStringRef("vh1"), GTWStringRef("/u"), 1);
    // The copy must answer with the same host id and URI through a server object of its own, so
    // neither request depends on the other's server.
    GTWCachedRequest copy(cached);
    GTWStringRef id, uri;
    ASSERT_EQ(copy.getServer()->getVHostID(&id), 0u);
    EXPECT_STREQ(id.getData(), "vh1");
    ASSERT_EQ(copy.getURI(&uri), 0u);
    EXPECT_STREQ(uri.getData(), "/u");
    EXPECT_NE(copy.getServer(), cached.getServer());
    EXPECT_EQ(copy.getQuery(&uri), GTW_S_UNSUPPORTED);
    EXPECT_EQ(copy.getConnectionID(&uri), GTW_S_UNAVAILABLE);
    unsigned length = 0;
    EXPECT_EQ(copy.getContentLength(&length), GTW_S_UNSUPPORTED);
}

}  // namespace
