// Captured back-end responses (read lazily, page metadata recovered into the new answer), the
// read-only request of their transaction and the saved response that carries the first phase
// over to the second.
#include "webplugin/proxy/web/proxy_captured_response.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/http_peer_test_util.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/proxy/web/proxy_const_request.h"
#include "webplugin/proxy/web/proxy_response_session_data.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

using gtw_web_test::Cmd;
using gtw_web_test::str;
using gtw_web_test::Txn;

constexpr uint32_t kNA = 0x35F02002u;

// A captured-response transaction: the read-only request and the captured response on the
// allocator and answer of a transaction helper (whose own request stays unused).
struct Captured {
    explicit Captured(const std::string& rawResponse, int secure = 0)
        : raw(rawResponse), txn("GET / HTTP/1.1\r\nHost: x\r\n\r\n") {
        question.setRawResponse(GTWBuffer(raw.data(), static_cast<int32_t>(raw.size())));
        question.setSessionID(GTWStringRef("sess-1"));
        question.setVHostID(GTWStringRef("site1"));
        question.setSecurity(secure);
        response = std::make_unique<GTWProxyCapturedResponse>(&txn.allocator);
        request = std::make_unique<GTWProxyConstRequest>(&txn.allocator);
        status = response->initialize(&question, txn.answer.get());
        request->initialize(secure);
        transaction = std::make_unique<GTWProxyTransaction>(&txn.allocator);
        EXPECT_EQ(transaction->initialize(txn.answer.get(), request.get(), response.get()), 0u);
    }
    ~Captured() {
        transaction.reset();
        request.reset();
        response.reset();
    }
    std::string contentType() {
        GTWNCPStringRef t;
        return response->getContentType(&t) == 0 ? str(t) : "<none>";
    }
    std::vector<Cmd> commands() { return txn.commands(); }

    std::string raw;
    Txn txn;
    GTWWebRspQuestion question;
    std::unique_ptr<GTWProxyCapturedResponse> response;
    std::unique_ptr<GTWProxyConstRequest> request;
    std::unique_ptr<GTWProxyTransaction> transaction;
    uint32_t status = 1;
};

std::string html(const std::string& contentType, const std::string& page) {
    return "HTTP/1.1 200 OK\r\nServer: t\r\n" +
           (contentType.empty() ? std::string() : "Content-Type: " + contentType + "\r\n") +
           "\r\n" + page;
}

const Cmd kBeginNew{gtw_rsp_begin_new_rsp, "", ""};

TEST(GTWProxyCapturedResponseTest, PageMetadata) {
    struct Case {
        std::string raw;
        std::string contentType;
        std::vector<Cmd> commands;
    } cases[] = {
        // A cookie the page's head sets reaches the browser as a header.
        {html("text/html", "<html><head><meta http-equiv=\"Set-Cookie\" content=\"a=1; path=/\">"
                           "</head><body>x</body></html>"),
         "text/html",
         {kBeginNew, {gtw_rsp_add_header, "Set-Cookie", "a=1; path=/"}}},
        {html("", "<html><head><meta charset='utf-8'><title>t</title></head></html>"),
         "text/html; charset=utf-8", {kBeginNew}},
        // A declared type other than HTML ends the scan.
        {html("", "<html><head><meta http-equiv=Content-Type content=application/pdf>"
                  "<meta http-equiv=Set-Cookie content=b=2></head></html>"),
         "application/pdf", {kBeginNew}},
        // Only the first declaration counts.
        {html("", "<html><head><meta http-equiv=\"content-type\" content=\"text/html; "
                  "charset=iso-8859-1\"><meta charset=utf-8></head></html>"),
         "text/html; charset=iso-8859-1", {kBeginNew}},
        // Media types compare without case: scanned; a longer subtype is another type.
        {html("Text/HTML", "<html><head><meta http-equiv=Set-Cookie content=c=3></head></html>"),
         "Text/HTML", {kBeginNew, {gtw_rsp_add_header, "Set-Cookie", "c=3"}}},
        {html("text/htmlx", "<html><head><meta http-equiv=Set-Cookie content=c=3></head></html>"),
         "text/htmlx", {kBeginNew}},
        // Metas before the head or after its end are not the head's.
        {html("text/html; charset=utf-8",
              "<meta http-equiv=Set-Cookie content=d=4><html><head></head>"
              "<meta http-equiv=Set-Cookie content=e=5></html>"),
         "text/html; charset=utf-8", {kBeginNew}},
    };
    for (Case& c : cases) {
        Captured cap(c.raw);
        ASSERT_EQ(cap.status, 0u) << c.raw;
        EXPECT_EQ(cap.contentType(), c.contentType) << c.raw;
        EXPECT_EQ(cap.commands(), c.commands) << c.raw;
    }
}

TEST(GTWProxyCapturedResponseTest, ReadersAndCookies) {
    Captured cap(
        "HTTP/1.1 404 Not Found\r\nSet-Cookie: a=1; Path=/x, b=2\r\nX-A: 1\r\n"
        "Set-Cookie: c=3\r\nx-a: 2\r\nContent-Type: text/plain\r\n\r\nbody");
    ASSERT_EQ(cap.status, 0u);
    int code = 0;
    ASSERT_EQ(cap.response->getCode(&code), 0u);
    EXPECT_EQ(code, 404);
    GTWBuffer body;
    ASSERT_EQ(cap.response->getBody(&body), 0u);
    EXPECT_EQ(str(body), "body");
    GTWStringRef value;
    ASSERT_EQ(cap.response->getUTF8Header("X-A", &value), 0u);
    EXPECT_EQ(str(value), "1");
    ASSERT_EQ(cap.response->getNextUTF8Header(&value), 0u);
    EXPECT_EQ(str(value), "2");
    EXPECT_EQ(cap.response->getNextUTF8Header(&value), kNA);
    GTWHTTPHeaderTable* headers = nullptr;
    ASSERT_EQ(cap.response->getHeaderSet(&headers), 0u);
    GTWNCPStringRef v;
    ASSERT_EQ(headers->find(GTWStringRef("set-cookie"), v), 0u);
    EXPECT_EQ(str(v), "a=1; Path=/x, b=2");
    ASSERT_EQ(headers->findNext(v), 0u);
    EXPECT_EQ(str(v), "c=3");
    // Only the first Set-Cookie header's cookies; the walk goes on whatever the name.
    GTWNCPStringRef path;
    int version = 0;
    ASSERT_EQ(cap.response->getCookie("A", &v, &path, nullptr, &version), 0u);
    EXPECT_EQ(str(v), "1");
    EXPECT_EQ(str(path), "/x");
    EXPECT_EQ(version, -1);
    ASSERT_EQ(cap.response->getNextCookie(&v, &path, nullptr, nullptr), 0u);
    EXPECT_EQ(str(v), "2");
    EXPECT_EQ(str(path), "");
    EXPECT_EQ(cap.response->getNextCookie(&v, nullptr, nullptr, nullptr), kNA);
    EXPECT_EQ(cap.response->getCookie("c", &v, nullptr, nullptr, nullptr), kNA);
    // reset starts the answer over.
    cap.response->setCode(500);
    cap.response->reset();
    EXPECT_EQ(cap.commands(), (std::vector<Cmd>{kBeginNew}));
}

TEST(GTWProxyCapturedResponseTest, Unparseable) {
    struct Case {
        std::string raw;
        uint32_t init;
    } cases[] = {
        {"garbage\r\n\r\n", 0},
        {"", 0},
        {"HTTP/1.1 200 OK\r\nbad header line\r\n\r\n", 0},
        // An HTML response whose headers never end has no body to scan.
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", kNA},
    };
    for (Case& c : cases) {
        Captured cap(c.raw);
        EXPECT_EQ(cap.status, c.init) << c.raw;
        int code = 0;
        GTWBuffer b;
        GTWHTTPHeaderTable* headers = nullptr;
        if (c.init == 0) {
            EXPECT_EQ(cap.response->getHeaderSet(&headers), kNA) << c.raw;
            EXPECT_EQ(cap.response->getHeaderSet(&headers), kNA) << c.raw;
        }
        EXPECT_EQ(cap.response->getBody(&b), kNA) << c.raw;
        EXPECT_EQ(cap.response->getHTTPBuffer(&b), 0u);
        EXPECT_EQ(str(b), c.raw);
        if (c.raw.rfind("HTTP/", 0) != 0) {
            EXPECT_EQ(cap.response->getCode(&code), kNA) << c.raw;
        }
    }
}

TEST(GTWProxyConstRequestTest, RefusesChangesAndReadsNothingUnbound) {
    Captured cap(html("text/plain", "x"), 1);
    GTWProxyConstRequest& r = *cap.request;
    EXPECT_EQ(r.setHeader(GTWStringRef("A"), GTWStringRef("b")), GTW_S_NOT_SUPPORTED);
    EXPECT_EQ(r.addHeader(GTWStringRef("A"), GTWStringRef("b")), GTW_S_NOT_SUPPORTED);
    EXPECT_EQ(r.removeHeader(GTWStringRef("A")), GTW_S_NOT_SUPPORTED);
    EXPECT_EQ(r.setURI(GTWStringRef("/x")), GTW_S_NOT_SUPPORTED);
    EXPECT_EQ(r.setMethod(GTW_HTTP_POST), GTW_S_NOT_SUPPORTED);
    EXPECT_EQ(r.setBody(GTWBuffer("x", 1)), GTW_S_NOT_SUPPORTED);
    GTWStringRef s;
    GTWNCPStringRef n;
    EXPECT_EQ(r.getUTF8Header(GTWStringRef("Host"), &s), kNA);
    EXPECT_EQ(r.getCookie(GTWStringRef("a"), &n, nullptr, nullptr, nullptr), kNA);
    EXPECT_EQ(r.getURI(&s), kNA);
    EXPECT_EQ(r.getClientIP(s), kNA);
    int secure = 0;
    EXPECT_EQ(r.getSecurity(&secure), 0u);
    EXPECT_EQ(secure, 1);
    EXPECT_EQ(r.finalizeHeader(), 0u);
    EXPECT_EQ(cap.commands(), (std::vector<Cmd>{kBeginNew}));
}

// The first phase: a request whose response is captured, with response commands around the
// capture; its saved response.
std::unique_ptr<GTWProxyResponseSessionData> firstPhase(const std::string& rawRequest,
                                                        bool head) {
    Txn first(rawRequest, Txn::Setup(), head);
    first.response->setHeader(GTWStringRef("X-Keep"), GTWStringRef("1"));
    first.response->captureResponse(GTWStringRef("cap"));
    first.response->setCode(201);
    first.response->setBody(GTWBuffer("first", 5));
    first.request->setHeader(GTWStringRef("X-Req"), GTWStringRef("r"));
    EXPECT_EQ(first.transaction->finalize(), 0u);
    first.commands();  // writes the answer's head, as the worker does before it is sent
    auto saved = std::make_unique<GTWProxyResponseSessionData>(nullptr);
    EXPECT_EQ(saved->saveResponse(first.transaction.get()), 0);
    return saved;
}

TEST(GTWProxyResponseSessionDataTest, SavedAndReplayed) {
    auto saved = firstPhase("GET /app?q=1 HTTP/1.1\r\nHost: www.example.com\r\n\r\n", false);
    std::vector<int> ids;
    for (auto it = saved->commands().begin(); *it != nullptr; ++it)
        ids.push_back((*it)->cmd);
    EXPECT_EQ(ids, (std::vector<int>{gtw_rsp_set_header, gtw_rsp_set_response_code,
                                     gtw_rsp_set_body}));

    Captured cap(html("text/html", "<html><head><meta http-equiv=Set-Cookie content=m=1>"
                                   "</head></html>"));
    EXPECT_FALSE(cap.request->isBound());
    GTWSharedMemIterator iterator;
    GTWWebReqQuestionUnmarshaller question;
    ASSERT_EQ(saved->restoreResponse(cap.transaction.get(), &iterator, &question), 0);
    EXPECT_EQ(cap.commands(),
              (std::vector<Cmd>{kBeginNew,
                                {gtw_rsp_add_header, "Set-Cookie", "m=1"},
                                {gtw_rsp_set_header, "X-Keep", "1"},
                                {gtw_rsp_set_response_code, "201", ""},
                                {gtw_rsp_set_body, "first", ""}}));
    // The second phase reads the first phase's request and still changes nothing of it.
    GTWStringRef uri;
    ASSERT_EQ(cap.request->getURI(&uri), 0u);
    EXPECT_EQ(str(uri), "/app");
    GTWStringRef host;
    ASSERT_EQ(cap.request->getUTF8Header(GTWStringRef("Host"), &host), 0u);
    EXPECT_EQ(str(host), "www.example.com");
    EXPECT_EQ(cap.request->setHeader(GTWStringRef("A"), GTWStringRef("b")), GTW_S_NOT_SUPPORTED);
    for (auto it = saved->commands().begin(); *it != nullptr; ++it)
        EXPECT_EQ((*it)->data.getLen(), 0);
}

// A session's saved responses, one per capturing transaction: each is found by its capture
// key, and past the most a session keeps the oldest goes.
TEST(GTWProxyResponseSessionDataTest, ChainKeepsEachTransactionsOwn) {
    GTWProxyResponseSessionData* head = nullptr;
    std::vector<std::string> keys;
    for (int i = 0; i <= GTWProxyResponseSessionData::kMaxSaved; ++i) {
        GTWProxyResponseSessionData* saved =
            firstPhase("GET /app HTTP/1.1\r\nHost: www.example.com\r\n\r\n", false).release();
        keys.push_back(str(GTWStringRef(saved->captureKey())));
        head = GTWProxyResponseSessionData::add(head, saved);
    }
    EXPECT_EQ(GTWProxyResponseSessionData::take(&head, GTWStringRef(keys[0].c_str())), nullptr);
    EXPECT_EQ(GTWProxyResponseSessionData::take(&head, GTWStringRef("cap")), nullptr);
    EXPECT_EQ(GTWProxyResponseSessionData::take(&head, GTWStringRef("cap#0")), nullptr);
    // Taken from the middle, the end and the front alike.
    std::vector<size_t> order;
    for (size_t i = keys.size() / 2; i < keys.size(); ++i)
        order.push_back(i);
    for (size_t i = 1; i < keys.size() / 2; ++i)
        order.push_back(i);
    for (size_t i : order) {
        GTWProxyResponseSessionData* d =
            GTWProxyResponseSessionData::take(&head, GTWStringRef(keys[i].c_str()));
        ASSERT_NE(d, nullptr) << keys[i];
        EXPECT_EQ(str(GTWStringRef(d->captureKey())), keys[i]);
        d->deleteMe();
        EXPECT_EQ(GTWProxyResponseSessionData::take(&head, GTWStringRef(keys[i].c_str())),
                  nullptr);
    }
    EXPECT_EQ(head, nullptr);
}

TEST(GTWProxyResponseSessionDataTest, RestoredHeadKeepsBodySilent) {
    auto saved = firstPhase("HEAD /app HTTP/1.1\r\nHost: www.example.com\r\n\r\n", true);
    Captured cap(html("text/plain", "x"));
    GTWSharedMemIterator iterator;
    GTWWebReqQuestionUnmarshaller question;
    ASSERT_EQ(saved->restoreResponse(cap.transaction.get(), &iterator, &question), 0);
    EXPECT_TRUE(cap.response->isHeadRequest());
    const size_t before = cap.commands().size();
    EXPECT_EQ(cap.response->setBody(GTWBuffer("later", 5)), 0u);
    EXPECT_EQ(cap.commands().size(), before);
}

// Responses of a real nginx as curl receives them, and HTML pages the system ships.
TEST(GTWProxyCapturedResponsePeerTest, NginxResponsesAndSystemPages) {
    using namespace gtw_peer_test;
    if (!haveProgram("nginx") || !haveProgram("curl"))
        GTEST_SKIP() << "nginx or curl is not installed";
    const std::string dir = tempDir("capture");
    const int port = probePort();
    std::ofstream(dir + "/page.html")
        << "<html><head><meta http-equiv=\"Set-Cookie\" content=\"page=1; Path=/\">"
           "<title>p</title></head><body>" << std::string(2000, 'x') << "</body></html>";
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "error_log " << dir << "/error.log;\npid " << dir << "/nginx.pid;\n"
        << "events { worker_connections 16; }\nhttp {\n  access_log off;\n"
        << "  types { text/html html; }\n"
        << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
        << "  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
        << "  scgi_temp_path " << dir << "/tmp;\n  gzip on;\n  gzip_min_length 10;\n"
        << "  gzip_types text/html;\n  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    root " << dir << ";\n"
        << "    location /two {\n      add_header Set-Cookie \"a=1; Path=/\";\n"
        << "      add_header Set-Cookie \"b=2; Path=/\";\n      return 200 \"ok\";\n    }\n"
        << "  }\n}\n";
    run("mkdir -p '" + dir + "/tmp'");
    Server nginx({"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, port);
    ASSERT_TRUE(nginx.started());
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    {
        Captured cap(run("curl -si --raw '" + base + "/two'"));
        ASSERT_EQ(cap.status, 0u);
        GTWNCPStringRef v;
        ASSERT_EQ(cap.response->getCookie("a", &v, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(str(v), "1");
        EXPECT_EQ(cap.response->getCookie("b", &v, nullptr, nullptr, nullptr), kNA);
    }
    {
        // Compressed: the page cannot be read, and nothing is recovered from it.
        Captured cap(run("curl -si --raw -H 'Accept-Encoding: gzip' '" + base + "/page.html'"));
        ASSERT_EQ(cap.status, 0u);
        GTWStringRef enc;
        ASSERT_EQ(cap.response->getUTF8Header("Content-Encoding", &enc), 0u);
        EXPECT_EQ(str(enc), "gzip");
        EXPECT_EQ(cap.commands(), (std::vector<Cmd>{kBeginNew}));
    }
    {
        Captured cap(run("curl -si --raw '" + base + "/page.html'"));
        ASSERT_EQ(cap.status, 0u);
        EXPECT_EQ(cap.commands(),
                  (std::vector<Cmd>{kBeginNew, {gtw_rsp_add_header, "Set-Cookie", "page=1; Path=/"}}));
    }
    {
        const std::string first = run("curl -si --raw '" + base + "/page.html'");
        const size_t at = first.find("ETag: ");
        ASSERT_NE(at, std::string::npos);
        const std::string etag = first.substr(at + 6, first.find('\r', at) - at - 6);
        Captured cap(
            run("curl -si --raw -H 'If-None-Match: " + etag + "' '" + base + "/page.html'"));
        int code = 0;
        ASSERT_EQ(cap.response->getCode(&code), 0u);
        EXPECT_EQ(code, 304);
        EXPECT_EQ(cap.status, 0u);
    }
    // Pages the system ships (none sets a cookie in its head).
    std::istringstream pages(run("find /usr/share/doc -name '*.html' -size -64k 2>/dev/null | head -40"));
    for (std::string path; std::getline(pages, path);) {
        std::ifstream in(path, std::ios::binary);
        std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Captured cap(html("", page));
        EXPECT_EQ(cap.status, 0u) << path;
        // A page declares its type or nothing is recovered; the answer only starts anew.
        const std::string type = cap.contentType();
        EXPECT_TRUE(type == "<none>" || type.rfind("text/html", 0) == 0) << path << " " << type;
        EXPECT_EQ(cap.commands(), (std::vector<Cmd>{kBeginNew})) << path;
    }
    run("rm -rf '" + dir + "'");
}

}  // namespace
