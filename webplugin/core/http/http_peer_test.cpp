// Real peers: requests that curl and headless Chromium send to a loopback listener, and
// Set-Cookie headers that nginx and apache2 (run as this test's own processes, each with a
// configuration in a temporary directory) send to curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/process_util.h"
#include "webplugin/core/http/auth_hdr.h"
#include "webplugin/core/http/cookie_set.h"
#include "webplugin/core/http/http_parser.h"
#include "tests/fixtures/http_peer_test_util.h"

// Checks the HTTP parser, the cookie sets and the authorization header against bytes that real
// programs produce. Two tests let a client talk to a Listener and turn each recorded request into
// a Parsed through parseRequest. The other two start a Server, fetch from it with curl -si, and
// pass the output through setCookies to checkCookies, which compares the cookies with a table of
// Expect rows. A test whose program is not installed is skipped.
extern char** environ;

using gtw_peer_test::haveProgram;
using gtw_peer_test::probePort;
using gtw_peer_test::Server;
using gtw_peer_test::Listener;
using gtw_peer_test::run;
using gtw_peer_test::tempDir;

namespace {

using Ref = GTWStringRefT<char>;

// Copies by length, so the text needs no terminating zero and the result no longer depends on the
// buffer the ref was set on.
std::string str(const Ref& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}
Ref ref() {
    return Ref(nullptr, &gtw_strcmp, &gtw_string_hasher);
}
GTWBufferCursor cursorOver(const std::string& s) {
    GTWBufferCursor c;
    c.set(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int32_t>(s.size()));
    return c;
}
// One parsed request. rc is 0 when the whole head was read, otherwise the parser's status, or -2
// when the headers parsed but no line end followed them. On failure only the fields filled before
// that step hold anything, so tests assert rc before they look at the rest.
struct Parsed {
    int rc = -1;
    GTWHTTPMethod method = GTW_HTTP_UNRECOGNIZED;
    std::string uri, version;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string cookieHeader;
    std::string body;
};

// Parses a request head the way request processing does, and once more header by header to
// see the arrival order.
Parsed parseRequest(const std::string& raw) {
    Parsed p;
    GTWBufferCursor cursor = cursorOver(raw);
    Ref methodText = ref(), uri = ref(), version = ref();
    p.rc = GTWHTTPParser::parseRequestLine(cursor, &p.method, &methodText, &uri, &version);
    if (p.rc != 0) {
        return p;
    }
    p.uri = str(uri);
    p.version = str(version);
    // The copy is taken after the request line and before parseHeaderSet moves the cursor, so both
    // walks start at the first header.
    GTWBufferCursor byLine = cursor;
    GTWHTTPHeaderTable table;
    p.rc = GTWHTTPParser::parseHeaderSet(cursor, &table);
    // parseHeaderSet stops in front of the blank line that closes the head. That line has to be
    // consumed here, or it would become the start of the body.
    if (p.rc != 0 || !GTWHTTPParser::wasteTerminator(cursor)) {
        p.rc = p.rc != 0 ? p.rc : -2;
        return p;
    }
    cursor.commit();
    // The body is everything left after the blank line. Content-Length is not applied here; the
    // listener has already used it to decide how much to receive.
    p.body.assign(reinterpret_cast<const char*>(cursor.getData()), static_cast<size_t>(cursor.getLen()));
    for (;;) {
        Ref name = ref(), value = ref();
        // At the blank line there is no further header to read, so parseHeader returns nonzero and
        // the loop ends. After each header its line end has to be skipped and committed before the
        // next name can be read.
        if (GTWHTTPParser::parseHeader(byLine, &name, &value) != 0) {
            break;
        }
        p.headers.emplace_back(str(name), str(value));
        GTWHTTPParser::wasteTerminator(byLine);
        byLine.commit();
    }
    GTWNCPStringRef cookie;
    if (table.find(gtw_hdr_cookie, cookie) == 0) {
        p.cookieHeader = str(cookie);
    }
    // Every header the line-by-line walk saw is in the table too.
    size_t inTable = 0;
    const GTWHTTPHdrNameRef* k = nullptr;
    const GTWNCPStringRef* v = nullptr;
    for (auto it = table.iterate(); it.next(k, v);) {
        ++inTable;
    }
    // Only the counts are compared. A table that folded two headers of the same name into one
    // would come out one short here.
    EXPECT_EQ(inTable, p.headers.size());
    return p;
}

// Gives the name and value pairs of a Cookie header in the order the set iterates them: "a=1; b=2"
// becomes {a, 1}, {b, 2}. The checks are EXPECT, so a failure is reported and the caller still
// gets the list.
std::vector<std::pair<std::string, std::string>> cookiesOf(const std::string& header) {
    std::vector<std::pair<std::string, std::string>> v;
    GTWReqCookieSet set;
    EXPECT_EQ(set.setFromHeaderValue(GTWStringRef(header.data(), static_cast<int32_t>(header.size()))), 0);
    for (auto it = set.begin(); it != set.end(); ++it) {
        GTWStringRef name;
        GTWNCPStringRef value;
        EXPECT_EQ(it->getName(&name), 0);
        EXPECT_EQ(it->getValue(&value), 0);
        v.emplace_back(str(name), str(value));
    }
    return v;
}

// Header names compare without regard to case, and the first match wins. An absent header and an
// empty one both give "".
std::string headerValue(const Parsed& p, const char* name) {
    for (auto& h : p.headers) {
        if (strcasecmp(h.first.c_str(), name) == 0) {
            return h.second;
        }
    }
    return "";
}

TEST(GTWHTTPPeerTest, RequestsFromCurl) {
    if (!haveProgram("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    Listener listener;
    std::string base = "http://127.0.0.1:" + std::to_string(listener.port());
    // The single quotes keep the shell from acting on "&" and "?" in the URL. run returns only
    // after curl has ended, and the listener records a request before answering it, so both
    // requests are in the list when it is read below.
    run("curl -s -o /dev/null -b 'a=1; b=2' -u 'Aladdin:open sesame' '" + base + "/curl/path?q=1&r=x+y'");
    run("curl -s -o /dev/null -X POST -d 'user=alice&pw=x+y%2B' '" + base + "/form'");
    auto requests = listener.requests();
    ASSERT_EQ(requests.size(), 2u);

    Parsed get = parseRequest(requests[0]);
    ASSERT_EQ(get.rc, 0) << requests[0];
    EXPECT_EQ(get.method, GTW_HTTP_GET);
    EXPECT_EQ(get.uri, "/curl/path?q=1&r=x+y");
    EXPECT_EQ(get.version, "HTTP/1.1");
    // Host, Authorization, User-Agent, Accept and Cookie make five. The assertion also guards the
    // fixed indexes used next.
    ASSERT_GE(get.headers.size(), 5u);
    EXPECT_EQ(get.headers[0].first, "Host");
    EXPECT_EQ(get.headers[0].second, "127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_EQ(get.headers[1].first, "Authorization");
    EXPECT_EQ(get.headers[2].first, "User-Agent");
    EXPECT_EQ(get.headers[2].second.substr(0, 5), "curl/");
    EXPECT_EQ(cookiesOf(get.cookieHeader),
              (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));
    // curl sends -u as a Basic credential, the base64 form of "Aladdin:open sesame". The getters
    // have to return the two halves decoded, with the blank in the password kept.
    GTWHTTPAuthHdr auth;
    std::string authorization = headerValue(get, "Authorization");
    ASSERT_EQ(auth.set(GTWStringRef(authorization.data(), static_cast<int32_t>(authorization.size()))), 0);
    GTWStringRefT<char> user = ref(), password = ref();
    ASSERT_EQ(auth.getUserName(&user), 0);
    ASSERT_EQ(auth.getPassword(&password), 0);
    EXPECT_EQ(str(user), "Aladdin");
    EXPECT_EQ(str(password), "open sesame");
    GTWArgTable query;
    // The URI was kept raw above, "r=x+y"; only the argument table holds the decoded "x y".
    ASSERT_EQ(GTWHTTPParser::parseQueryArgsSet(GTWStringRef(get.uri.data(), static_cast<int32_t>(get.uri.size())), &query), 0);
    GTWStringRef r;
    ASSERT_EQ(query.find(GTWStringRef("r"), r), 0u);
    EXPECT_EQ(str(r), "x y");

    Parsed post = parseRequest(requests[1]);
    ASSERT_EQ(post.rc, 0) << requests[1];
    EXPECT_EQ(post.method, GTW_HTTP_POST);
    EXPECT_EQ(headerValue(post, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(post.body, "user=alice&pw=x+y%2B");
    GTWBufferCursor body = cursorOver(post.body);
    GTWPostArgTable form;
    ASSERT_EQ(GTWHTTPParser::parsePostDataSet(body, &form), 0);
    GTWNCPStringRef pw;
    ASSERT_EQ(form.find(GTWStringRef("pw"), pw), 0u);
    // In "x+y%2B" the literal plus turns into a blank and the escape into a plus, giving "x y+".
    // The plus that comes out of the escape is not decoded a second time.
    EXPECT_EQ(str(pw), "x y+");
    // The cursor was set on post.body itself, so this would fail if the parser decoded in place.
    EXPECT_EQ(post.body, "user=alice&pw=x+y%2B") << "the captured body stays as it came";
}

TEST(GTWHTTPPeerTest, RequestsFromHeadlessChromium) {
    const char* browser = haveProgram("chromium") ? "chromium" : nullptr;
    if (browser == nullptr) {
        GTEST_SKIP() << "chromium is not installed";
    }
    Listener listener;
    // A fresh profile holds no cookies, which is why the first request is expected to carry no
    // Cookie header.
    std::string profile = tempDir("chromium");
    std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
    std::string dom = run(std::string("timeout 60 ") + browser +
                          " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                          profile + " --dump-dom '" + url + "' 2>/dev/null");
    // The listener answers "/" with a redirect and any other path with the "done" page, so finding
    // this text shows that the browser followed the redirect.
    EXPECT_NE(dom.find("done"), std::string::npos);
    run("rm -rf '" + profile + "'");
    auto requests = listener.requests();
    // At least two, since a browser may ask for more than the page and its redirect target.
    ASSERT_GE(requests.size(), 2u);
    Parsed first = parseRequest(requests[0]);
    ASSERT_EQ(first.rc, 0) << requests[0];
    EXPECT_EQ(first.uri, "/");
    EXPECT_EQ(first.headers[0].first, "Host");
    EXPECT_NE(headerValue(first, "User-Agent").find("HeadlessChrome"), std::string::npos);
    EXPECT_TRUE(first.cookieHeader.empty());
    Parsed next = parseRequest(requests[1]);
    ASSERT_EQ(next.rc, 0) << requests[1];
    EXPECT_EQ(next.uri, "/next?x=1&y=a+b");
    EXPECT_GE(next.headers.size(), 8u);
    // The two cookies come from the redirect's Set-Cookie headers. The quotes around dark are part
    // of the value and have to survive the trip through the browser and the parser.
    EXPECT_EQ(cookiesOf(next.cookieHeader),
              (std::vector<std::pair<std::string, std::string>>{{"sid", "abc123"}, {"pref", "\"dark\""}}));
}

// ---- Set-Cookie from real servers ---------------------------------------------------------

// The Set-Cookie values of a response that curl fetched, read with the response parser.
std::vector<std::string> setCookies(const std::string& response) {
    std::vector<std::string> v;
    GTWBufferCursor cursor = cursorOver(response);
    Ref version = ref(), code = ref(), reason = ref();
    EXPECT_EQ(GTWHTTPParser::parseStatusLine(cursor, &version, &code, &reason), 0) << response;
    GTWHTTPHeaderTable table;
    EXPECT_EQ(GTWHTTPParser::parseHeaderSet(cursor, &table), 0) << response;
    GTWNCPStringRef value;
    // Set-Cookie may occur several times in one response, so find gives the first and findNext the
    // others until a nonzero status ends the loop.
    for (uint32_t rc = table.find(gtw_hdr_set_cookie, value); rc == 0; rc = table.findNext(value)) {
        v.push_back(str(value));
    }
    return v;
}

// What one cookie should look like. An empty path, domain, expires or maxAge means the attribute
// is absent. "*" stands for text that changes with each run: a value then only has to be longer
// than 8 bytes, an expires only has to look like a date, and a rebuilt form containing it is not
// compared.
struct Expect {
    std::string name, value, path, domain, expires, maxAge;
    bool secure, httpOnly;
    std::string rebuilt;  // the form a copy in a set writes
};

void checkCookies(const std::vector<std::string>& headers, const std::vector<Expect>& expected) {
    GTWRespCookieSet set;
    for (size_t i = 0; i < headers.size(); ++i) {
        GTWStringRef h(headers[i].data(), static_cast<int32_t>(headers[i].size()));
        // The first header fills the set and the later ones add to it, so cookies from several
        // headers end up in one set in arrival order.
        int rc = i == 0 ? set.setFromHeaderValue(h) : set.addFromHeaderValue(h);
        EXPECT_EQ(rc, 0) << headers[i];
    }
    size_t n = 0;
    for (auto it = set.begin(); it != set.end(); ++it, ++n) {
        // Stops at a cookie beyond the expected list before expected[n] is read; the count after
        // the loop catches cookies that are missing.
        ASSERT_LT(n, expected.size());
        const Expect& e = expected[n];
        GTWRespCookie* c = *it;
        GTWStringRef name;
        GTWNCPStringRef part;
        ASSERT_EQ(c->getName(&name), 0);
        EXPECT_EQ(str(name), e.name);
        if (e.value.rfind("*", 0) == 0) {
            ASSERT_EQ(c->getValue(&part), 0);
            EXPECT_GT(part.getLen(), 8);
        } else {
            ASSERT_EQ(c->getValue(&part), 0);
            EXPECT_EQ(str(part), e.value);
        }
        // A nonzero status from a getter is read as "", which matches the empty field of Expect.
        EXPECT_EQ(c->getPath(&part) == 0 ? str(part) : "", e.path) << e.name;
        EXPECT_EQ(c->getDomain(&part) == 0 ? str(part) : "", e.domain) << e.name;
        std::string expires = c->getExpires(&part) == 0 ? str(part) : "";
        if (e.expires == "*") {
            EXPECT_NE(expires.find(", "), std::string::npos) << e.name;  // the date's comma stays
            EXPECT_NE(expires.find(" GMT"), std::string::npos) << e.name;
        } else {
            EXPECT_EQ(expires, e.expires) << e.name;
        }
        EXPECT_EQ(c->getMaxAge(&part) == 0 ? str(part) : "", e.maxAge) << e.name;
        bool flag = false;
        EXPECT_EQ(c->getSecure(&flag) == 0 && flag, e.secure) << e.name;
        ASSERT_EQ(c->getHttpOnly(&flag), 0);
        EXPECT_EQ(flag, e.httpOnly) << e.name;
        GTWNCPString out;
        ASSERT_EQ(c->get(&out), 0);
        std::string rebuilt(out.getData(), static_cast<size_t>(out.getLen()));
        if (e.rebuilt.find('*') == std::string::npos) {
            EXPECT_EQ(rebuilt, e.rebuilt);
        }
        // What a set writes parses back to the same cookie.
        GTWRespCookieSet again;
        ASSERT_EQ(again.setFromHeaderValue(GTWStringRef(rebuilt.data(), static_cast<int32_t>(rebuilt.size()))), 0) << rebuilt;
        GTWRespCookie* back = *again.begin();
        ASSERT_NE(back, nullptr);
        GTWNCPString twice;
        ASSERT_EQ(back->get(&twice), 0);
        // Compares the second writing with the first, which also covers the cookies marked "*",
        // whose exact text is not checked above.
        EXPECT_EQ(std::string(twice.getData(), static_cast<size_t>(twice.getLen())), rebuilt);
    }
    EXPECT_EQ(n, expected.size());
}

TEST(GTWHTTPPeerTest, SetCookieFromNginx) {
    if (!haveProgram("nginx") || !haveProgram("curl")) {
        GTEST_SKIP() << "nginx or curl is not installed";
    }
    std::string dir = tempDir("nginx");
    int port = probePort();
    // With daemon off and master_process off the spawned process is itself the server, so the pid
    // that Server signals and waits for is the right one. The temporary stream closes at the end
    // of this statement, so the file is complete before nginx reads it.
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "error_log " << dir << "/error.log;\npid " << dir << "/nginx.pid;\n"
        << "events { worker_connections 16; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
        << "  fastcgi_temp_path " << dir << "/tmp;\n  uwsgi_temp_path " << dir << "/tmp;\n"
        << "  scgi_temp_path " << dir << "/tmp;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location /headers {\n"
        << "      add_header Set-Cookie \"sid=abc123; Path=/; HttpOnly; SameSite=Strict\";\n"
        << "      add_header Set-Cookie \"pref=dark; Expires=Wed, 09 Jun 2031 10:18:14 GMT; Path=/app; Secure\";\n"
        << "      return 200 \"ok\";\n    }\n"
        << "    location /uid {\n      userid on;\n      userid_name uid;\n      userid_path /;\n"
        << "      userid_expires 365d;\n      userid_flags httponly samesite=lax;\n"
        << "      return 200 \"ok\";\n    }\n  }\n}\n";
    mkdir((dir + "/tmp").c_str(), 0700);
    Server nginx({"nginx", "-p", dir, "-c", dir + "/nginx.conf"}, port);
    // started() only tells that the process was spawned. A server that never opened its port shows
    // up below, as curl output without a status line.
    ASSERT_TRUE(nginx.started());
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The rebuilt text is not a copy of the header: SameSite is dropped, and the attributes come
    // in the set's own order, so pref arrives with Expires before Path and is written with Path
    // first.
    checkCookies(setCookies(run("curl -si '" + base + "/headers'")),
                 {{"sid", "abc123", "/", "", "", "", false, true, "sid=abc123; Path=/; HttpOnly"},
                  {"pref", "dark", "/app", "", "Wed, 09 Jun 2031 10:18:14 GMT", "", true, false,
                   "pref=dark; Path=/app; Expires=Wed, 09 Jun 2031 10:18:14 GMT; Secure"}});
    // nginx makes up the uid value and computes its expiry from the current time, hence the "*"
    // fields.
    checkCookies(setCookies(run("curl -si '" + base + "/uid'")),
                 {{"uid", "*", "/", "", "*", "", false, true, "*"}});
    run("rm -rf '" + dir + "'");
}

TEST(GTWHTTPPeerTest, SetCookieFromApache) {
    if (!haveProgram("apache2") || !haveProgram("curl")) {
        GTEST_SKIP() << "apache2 or curl is not installed";
    }
    std::string dir = tempDir("apache2");
    int port = probePort();
    kstest::write_apache_site(
        dir, port,
        "Header always add Set-Cookie \"sess=xyz; Path=/; HttpOnly; SameSite=Lax\"\n"
        "Header always add Set-Cookie \"theme=\\\"blue\\\"; Max-Age=600; Domain=.example.test; Path=/; Secure\"\n"
        "CookieTracking on\nCookieName trk\nCookieExpires \"2 weeks\"\nCookieStyle Netscape\n");
    // FOREGROUND keeps apache2 from detaching, so the pid held by Server stays the server's own.
    Server apache({"apache2", "-f", dir + "/httpd.conf", "-DFOREGROUND"}, port);
    ASSERT_TRUE(apache.started());
    std::string response = run("curl -si 'http://127.0.0.1:" + std::to_string(port) + "/index.html'");
    // trk is expected first although its directives stand last in the configuration. For theme the
    // quotes, the leading dot of the domain and the text "600" are kept as sent, while the written
    // form puts Domain and Path before Max-Age.
    checkCookies(setCookies(response),
                 {{"trk", "*", "/", "", "*", "", false, false, "*"},
                  {"sess", "xyz", "/", "", "", "", false, true, "sess=xyz; Path=/; HttpOnly"},
                  {"theme", "\"blue\"", "/", ".example.test", "", "600", true, false,
                   "theme=\"blue\"; Domain=.example.test; Path=/; Max-Age=600; Secure"}});
    run("rm -rf '" + dir + "'");
}

}  // namespace
