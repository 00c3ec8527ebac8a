// The server-side request over questions built by the proxy interface's marshaller: requests
// that curl and headless Chromium sent to a loopback listener, then the request's own cases
// (header walks, cookies, client addresses, method, URI, body) and the commands they append.
#include "webplugin/proxy/web/proxy_request.h"

#include "platform/ksauthzn/ksauthzn.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "tests/fixtures/http_peer_test_util.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

using gtw_web_test::Cmd;
using gtw_web_test::str;
using gtw_web_test::Txn;

// One header line of the raw request. Lines that repeat a name stay separate entries in their
// order, which the walk checks rely on.
struct Line {
    std::string name, value;
};

// An oracle independent of the parsers: the head split at line ends and first colons.
std::vector<Line> headerLines(const std::string& raw, std::string* body) {
    // The text must contain the empty line that ends the head, because the loop stops nowhere
    // else.
    std::vector<Line> out;
    // Skips the request line, which is not a header.
    size_t pos = raw.find('\n') + 1;
    for (;;) {
        size_t end = raw.find('\n', pos);
        std::string line = raw.substr(pos, end - pos);
        // Dropping the '\r' lets the same code split CR LF and bare LF line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Moved before the empty-line test, so that at the break pos already stands on the first
        // byte of the body.
        pos = end + 1;
        if (line.empty())
            break;
        size_t colon = line.find(':');
        // A value with nothing but spaces has no first character to find and becomes an empty
        // text.
        size_t v = line.find_first_not_of(' ', colon + 1);
        out.push_back({line.substr(0, colon), v == std::string::npos ? "" : line.substr(v)});
    }
    *body = raw.substr(pos);
    return out;
}

// Swaps the case of each letter, so "X-Multi" becomes "x-mULTI": a spelling that matches only if
// the look-up ignores case.
std::string flipCase(std::string s) {
    for (char& c : s)
        c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                        : static_cast<char>(std::toupper(c));
    return s;
}

// What any captured request must give: the request line, every value of every header under
// any letter case and in order, every cookie, every query argument and every form field.
void checkCapture(const std::string& raw) {
    // A failed ASSERT returns from this function only, which is why it is void; the test then goes
    // on with its next capture.
    Txn t(raw);
    GTWProxyRequest& r = *t.request;
    std::string body;
    std::vector<Line> lines = headerLines(raw, &body);
    GTWStringRef s;
    ASSERT_EQ(r.getMethod(&s), 0u);
    // The expected method is cut straight from the raw text, up to the first space.
    EXPECT_EQ(str(s), raw.substr(0, raw.find(' ')));
    ASSERT_EQ(r.getVersion(&s), 0u);
    EXPECT_EQ(str(s), "HTTP/1.1");
    ASSERT_EQ(r.getURI(&s), 0u);
    EXPECT_EQ(str(s), t.uri);
    for (const Line& l : lines) {
        // Gathers the values of all lines with this name, in order. For the three X-Multi lines
        // that is one, two, three, whichever of them the outer loop has reached.
        std::vector<std::string> expected;
        for (const Line& m : lines)
            if (strcasecmp(m.name.c_str(), l.name.c_str()) == 0)
                expected.push_back(m.value);
        for (const std::string& name : {l.name, flipCase(l.name)}) {
            std::vector<std::string> got;
            GTWStringRef v;
            // The first call searches by name and the later ones walk on; any status other than 0
            // ends the loop. Comparing whole lists catches a missing, an extra or a misplaced
            // value alike.
            for (uint32_t rc = r.getUTF8Header(GTWStringRef(name.c_str()), &v); rc == 0;
                 rc = r.getNextUTF8Header(&v))
                got.push_back(str(v));
            EXPECT_EQ(got, expected) << name;
        }
        if (strcasecmp(l.name.c_str(), "Cookie") == 0) {
            // "a=1; b=2" style: every pair is a cookie.
            std::stringstream pairs(l.value);
            std::string pair;
            while (std::getline(pairs, pair, ';')) {
                // Removes the space after the semicolon, which would otherwise become part of the
                // name.
                pair.erase(0, pair.find_first_not_of(' '));
                std::string name = pair.substr(0, pair.find('='));
                std::string value = pair.substr(pair.find('=') + 1);
                GTWNCPStringRef got;
                // getCookie finds the first cookie of a name, so this check expects each name once
                // per header.
                ASSERT_EQ(r.getCookie(name.c_str(), &got, nullptr, nullptr, nullptr), 0u) << name;
                std::string g = str(got);
                // A quoted value may come back without its quotes, so both forms are accepted.
                EXPECT_TRUE(g == value || "\"" + g + "\"" == value) << name << "=" << g;
            }
        }
    }
    std::stringstream args(t.query);
    std::string arg;
    std::vector<std::string> seen;
    while (std::getline(args, arg, '&')) {
        GTWStringRef v;
        std::string name = arg.substr(0, arg.find('='));
        // getQueryArg gives the first value of a name. For "q=1&q=2" only the 1 may be compared,
        // and the second q has to be skipped.
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            continue;  // the walk of further values is checked on its own
        seen.push_back(name);
        ASSERT_EQ(r.getQueryArg(GTWStringRef(name.c_str()), &v), 0u) << name;
        // Query values are compared as sent: "r=x+y" must give "x+y" and "next=%2Fhome" must give
        // "%2Fhome", with nothing decoded.
        EXPECT_EQ(str(v), arg.substr(arg.find('=') + 1));
    }
    GTWBuffer posted;
    // Holds for a GET as well: a request without a body gives status 0 and an empty buffer.
    ASSERT_EQ(r.getPostData(&posted), 0u);
    EXPECT_EQ(str(posted), body);
    if (raw.rfind("POST", 0) == 0) {
        std::stringstream fields(body);
        std::string field;
        while (std::getline(fields, field, '&')) {
            GTWNCPStringRef v;
            std::string name = field.substr(0, field.find('='));
            // Only the presence of the field is checked, since form values come back decoded and
            // would differ from the raw text.
            EXPECT_EQ(r.getPostData(GTWStringRef(name.c_str()), &v), 0u) << name;
        }
    }
    unsigned int length = 0;
    ASSERT_EQ(r.getContentLength(&length), 0u);
    EXPECT_EQ(length, body.size());
    EXPECT_TRUE(t.commands().empty()) << "reading appends nothing";
}

TEST(GTWProxyRequestPeer, RequestsFromCurl) {
    if (!gtw_peer_test::haveProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    gtw_peer_test::Listener listener;
    std::string base = "http://127.0.0.1:" + std::to_string(listener.port());
    // The header is sent under two spellings and the query repeats q, so the capture exercises
    // both the walk and the first-value rule.
    gtw_peer_test::run("curl -s -o /dev/null -H 'X-Multi: one' -H 'X-Multi: two' -H 'x-multi: three'"
                       " -b 'a=1; b=2; c=3' '" + base + "/curl/path?q=1&q=2&r=x+y'");
    // The --data option makes curl send a POST. The body repeats user and encodes pw, for the
    // checks further down.
    gtw_peer_test::run("curl -s -o /dev/null -H 'Accept: text/html' --data 'user=alice&pw=x+y%2B&user=bob'"
                       " '" + base + "/form?next=%2Fhome'");
    auto requests = listener.requests();
    // Has to stop the test on failure, because requests[1] is read below.
    ASSERT_EQ(requests.size(), 2u);
    for (const std::string& raw : requests)
        checkCapture(raw);

    // A fresh transaction is built because those inside checkCapture are gone when it returns.
    Txn post(requests[1]);
    GTWNCPStringRef v;
    ASSERT_EQ(post.request->getPostData(GTWStringRef("user"), &v), 0u);
    EXPECT_EQ(str(v), "alice");
    ASSERT_EQ(post.request->getNextPostData(&v), 0u);
    EXPECT_EQ(str(v), "bob");
    // The walk ends after the second user; the pw field between the two was passed over.
    EXPECT_EQ(post.request->getNextPostData(&v), GTW_S_NOT_AVAILABLE);
    ASSERT_EQ(post.request->getPostData(GTWStringRef("pw"), &v), 0u);
    // Unlike query arguments, form values are decoded: in "x+y%2B" the plus becomes a space and
    // %2B becomes a plus.
    EXPECT_EQ(str(v), "x y+");
    GTWHTTPMethod m;
    ASSERT_EQ(post.request->getMethod(&m), 0u);
    EXPECT_EQ(m, GTW_HTTP_POST);
}

TEST(GTWProxyRequestPeer, RequestsFromHeadlessChromium) {
    if (!gtw_peer_test::haveProgram("chromium"))
        GTEST_SKIP() << "chromium is not installed";
    gtw_peer_test::Listener listener;
    // A profile directory of its own keeps the run apart from other browser state; it is removed
    // again once the browser has ended.
    std::string profile = gtw_peer_test::tempDir("chromium_req");
    std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
    // The time limit keeps a hanging browser from blocking the test run.
    gtw_peer_test::run("timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                       "--user-data-dir=" + profile + " --dump-dom '" + url + "' >/dev/null 2>&1");
    gtw_peer_test::run("rm -rf '" + profile + "'");
    // Connections the browser opened ahead and closed unused bring no request.
    std::vector<std::string> requests;
    // Besides dropping empty connections, this guarantees the blank line without which headerLines
    // would not stop.
    for (const std::string& raw : listener.requests())
        if (raw.find("\r\n\r\n") != std::string::npos)
            requests.push_back(raw);
    // The first page and the one after the redirect make at least two; the browser may ask for
    // more of its own accord.
    ASSERT_GE(requests.size(), 2u);
    for (const std::string& raw : requests)
        checkCapture(raw);
    // The request after the redirect carries the cookies it set.
    auto after = std::find_if(requests.begin(), requests.end(),
                              [](const std::string& raw) { return raw.rfind("GET /next", 0) == 0; });
    // Must hold before the iterator is dereferenced in the next line.
    ASSERT_NE(after, requests.end());
    Txn next(*after);
    GTWNCPStringRef value;
    ASSERT_EQ(next.request->getCookie("sid", &value, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(str(value), "abc123");
    EXPECT_NE(str(next.request->userAgent()).find("HeadlessChrome"), std::string::npos);
}

// Shared by most cases below. Accept appears twice in different letter case, the query repeats a,
// and there is no Cookie header.
const char* kGet =
    "GET /a/b?a=1&a=2 HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\nUser-Agent: t/1\r\n"
    "accept: */*\r\n\r\n";

// The request's own cases, each with the commands it must append (and nothing else).
TEST(GTWProxyRequest, CasesAndTheirCommands) {
    {  // two Accept lines, any case; then the end, then the first again
        Txn t(kGet);
        GTWStringRef v;
        ASSERT_EQ(t.request->getUTF8Header("ACCEPT", &v), 0u);
        EXPECT_EQ(str(v), "text/html");
        ASSERT_EQ(t.request->getNextUTF8Header(&v), 0u);
        EXPECT_EQ(str(v), "*/*");
        EXPECT_EQ(t.request->getNextUTF8Header(&v), GTW_S_NOT_AVAILABLE);
        GTWNCPStringRef n;
        // A new search by the predefined name starts at the first Accept again, although the walk
        // before it had reached its end.
        ASSERT_EQ(t.request->getNCPHeader(gtw_hdr_accept, &n), 0u);
        EXPECT_EQ(str(n), "text/html");
        EXPECT_EQ(t.request->getUTF8Header("Referer", &v), GTW_S_NOT_AVAILABLE);
        // The miss on Referer leaves the shared cursor after the first Accept, so the walk still
        // arrives at the second.
        ASSERT_EQ(t.request->getNextUTF8Header(&v), 0u) << "a failed look-up keeps the walk";
        EXPECT_EQ(str(v), "*/*");
        EXPECT_TRUE(t.commands().empty());
    }
    {  // query a=1&a=2; names are case-sensitive
        Txn t(kGet);
        GTWStringRef v;
        ASSERT_EQ(t.request->getQueryArg(GTWStringRef("a"), &v), 0u);
        EXPECT_EQ(str(v), "1");
        ASSERT_EQ(t.request->getNextQueryArg(&v), 0u);
        EXPECT_EQ(str(v), "2");
        EXPECT_EQ(t.request->getNextQueryArg(&v), GTW_S_NOT_AVAILABLE);
        EXPECT_EQ(t.request->getQueryArg(GTWStringRef("A"), &v), GTW_S_NOT_AVAILABLE);
    }
    {  // no Cookie header, then setCookie: exactly one set-header for Cookie
        Txn t(kGet);
        GTWNCPStringRef v;
        // This first look-up also parses the set: with no header it is read as empty, and
        // setCookie below can add to it.
        EXPECT_EQ(t.request->getCookie("sid", &v, nullptr, nullptr, nullptr), GTW_S_NOT_AVAILABLE);
        {
            std::string name = "sid", value = "abc";  // gone before finalization
            ASSERT_EQ(t.request->setCookie(name.c_str(), value.c_str(), nullptr, nullptr, -1), 0u);
            // Overwrites the caller's strings. A set that still referred to them could not give
            // "sid=abc" at finalization.
            name.assign("XXX");
            value.assign("YYY");
        }
        EXPECT_TRUE(t.commands().empty()) << "nothing before finalization";
        ASSERT_EQ(t.request->finalizeHeader(), 0u);
        // The second call finds no change left to send, which is why exactly one command is
        // expected below.
        ASSERT_EQ(t.request->finalizeHeader(), 0u);
        EXPECT_EQ(t.commands(), (std::vector<Cmd>{{gtw_req_set_header, "Cookie", "sid=abc"}}));
        // The cookie that was set is visible to getCookie at once, and under another letter case.
        ASSERT_EQ(t.request->getCookie("SID", &v, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(str(v), "abc");
    }
    {  // getCookie by any case, then getNextCookie walks the rest of the set
        Txn t("GET / HTTP/1.1\r\nCookie: x=0; a=1; b=2\r\n\r\n");
        GTWNCPStringRef value, path;
        // Starts at 0 so that the -1 expected below can only have been written by getCookie.
        int version = 0;
        ASSERT_EQ(t.request->getCookie("A", &value, &path, nullptr, &version), 0u);
        EXPECT_EQ(str(value), "1");
        EXPECT_EQ(str(path), "");
        EXPECT_EQ(version, -1);
        // The walk is not tied to the name: after a it gives b, the next cookie of the set.
        ASSERT_EQ(t.request->getNextCookie(&value, nullptr, nullptr, nullptr), 0u);
        EXPECT_EQ(str(value), "2");
        EXPECT_EQ(t.request->getNextCookie(&value, nullptr, nullptr, nullptr), GTW_S_NOT_AVAILABLE);
    }
    {  // client addresses
        // One row holds the address, its family as text and as number, and the status and text of
        // the binary form. The last row has no colon and so counts as AF_INET, yet it is no
        // complete address and has no binary form.
        struct {
            const char* address;
            const char* family;
            int number;
            uint32_t binStatus;
            const char* bin;
        } cases[] = {
            {"2001:db8::1", "AF_INET6", 23, GTW_S_NOT_AVAILABLE, ""},
            {"10.0.0.1", "AF_INET", 2, 0, "0x0A000001"},
            {"192.168.1.254", "AF_INET", 2, 0, "0xC0A801FE"},
            {"10.0.0", "AF_INET", 2, GTW_S_NOT_AVAILABLE, ""},
        };
        for (auto& c : cases) {
            // Runs each address twice, since getClientIPBin has to work out the family itself when
            // nobody has asked for it before.
            for (bool familyFirst : {false, true}) {
                Txn t(kGet, [&](GTWWebReqQuestionMarshaller& q) {
                    q.setClientIPAddress(GTWStringRef(c.address));
                });
                GTWStringRef text;
                int number = 0;
                if (familyFirst) {
                    ASSERT_EQ(t.request->getClientIPFamily(text), 0u);
                    EXPECT_EQ(str(text), c.family);
                }
                GTWStringRef bin;
                ASSERT_EQ(t.request->getClientIPBin(bin), c.binStatus) << c.address;
                if (c.binStatus == 0) {
                    EXPECT_EQ(str(bin), c.bin);
                }
                // Asked after the binary form, so it also shows that a failed conversion leaves
                // the family usable.
                ASSERT_EQ(t.request->getClientIPFamily(number), 0u);
                EXPECT_EQ(number, c.number);
                ASSERT_EQ(t.request->getClientIP(text), 0u);
                EXPECT_EQ(str(text), c.address);
            }
        }
    }
    {  // setMethod changes getMethod; setURI leaves getURI and the full URL
        // The callback changes the question before the request reads it; here it sets a port that
        // takes part in the full URL.
        Txn t(kGet, [](GTWWebReqQuestionMarshaller& q) { q.getServer().setPort(8080); });
        ASSERT_EQ(t.request->setMethod(GTWStringRef("POST")), 0u);
        GTWStringRef s;
        GTWHTTPMethod m;
        ASSERT_EQ(t.request->getMethod(&s), 0u);
        EXPECT_EQ(str(s), "POST");
        ASSERT_EQ(t.request->getMethod(&m), 0u);
        EXPECT_EQ(m, GTW_HTTP_POST);
        ASSERT_EQ(t.request->setURI("/other"), 0u);
        // The new URI exists only as a command, so the request still reports its own, unlike the
        // method above.
        ASSERT_EQ(t.request->getURI(&s), 0u);
        EXPECT_EQ(str(s), "/a/b");
        ASSERT_EQ(t.request->getFullURL(&s), 0u);
        // Looks only for the path and query, so the test does not fix how the scheme, host and
        // port are written.
        EXPECT_NE(str(s).find("/a/b?a=1&a=2"), std::string::npos) << str(s);
        ASSERT_EQ(t.request->setWebLogUser(GTWStringRef("u"), GTWStringRef("v"), GTWStringRef("w")),
                  0u);
        ASSERT_EQ(t.request->removeHeader(GTWStringRef("Accept")), 0u);
        // The commands have to appear in the order of the calls, and the reads in between must
        // have added none.
        EXPECT_EQ(t.commands(), (std::vector<Cmd>{{gtw_req_set_method, "POST", ""},
                                                  {gtw_req_set_uri, "/other", ""},
                                                  {gtw_req_set_web_log_user, "u|v|w|", ""},
                                                  {gtw_req_remove_header, "Accept", ""}}));
    }
    {  // the body was requested already: refused, no command; otherwise command 9
        Txn t(kGet, [](GTWWebReqQuestionMarshaller& q) { q.setFlag(GTW_BODY_REQUESTED, true); });
        EXPECT_EQ(t.request->retrieveBody(100), 0x35F023F6u);
        EXPECT_TRUE(t.commands().empty());
        // Needs a transaction of its own, because the flag was read when the first request was
        // initialized.
        Txn u(kGet);
        ASSERT_EQ(u.request->retrieveBody(100), 0u);
        EXPECT_EQ(u.commands(), (std::vector<Cmd>{{gtw_req_get_body, "100", ""}}));
    }
}

// What getCookie tells of a name, the cookie after it, and the Cookie header the request sends
// on after a change of the cookie; forceParse first asks for a name the header lacks, which
// parses the whole cookie set.
std::string cookieReading(const std::string& header, const char* name, bool forceParse) {
    Txn t("GET / HTTP/1.1\r\nHost: h\r\nCookie: " + header + "\r\n\r\n");
    GTWNCPStringRef value, path, domain;
    // Starts at 7, a value no case expects, so a version that was never written shows up in the
    // text.
    int version = 7;
    // The name is not in the header, so the shortcut for a plain cookie cannot apply and the set
    // is parsed. The result does not matter; what counts is the state it leaves behind.
    if (forceParse)
        t.request->getCookie("zz-not-there", &value, nullptr, nullptr, nullptr);
    std::ostringstream out;
    uint32_t st = t.request->getCookie(name, &value, &path, &domain, &version);
    out << st;
    if (st == 0)
        out << " [" << str(value) << "] [" << str(path) << "] [" << str(domain) << "] " << version;
    // After the shortcut the set is unparsed, after a forced parse the cursor stands behind the
    // cookie. Both have to give the same answer here.
    st = t.request->getNextCookie(&value, nullptr, nullptr, nullptr);
    out << " next " << st;
    if (st == 0)
        out << " [" << str(value) << "]";
    // If the shortcut was taken, this call is the first to parse the set. It shows that the
    // shortcut left nothing behind that disturbs a later change.
    out << " set " << t.request->setCookie(name, "new", nullptr, nullptr, -1);
    out << " fin " << t.request->finalizeHeader();
    // The commands go into the text too, so two readings are equal only if the Cookie header sent
    // on is the same.
    for (const Cmd& c : t.commands())
        out << " " << c;
    return out.str();
}

// A header of one plain cookie is read without parsing the cookie set: every reading (value,
// attributes, the walk after it, a change sent on) must be the one the parsed set gives, for
// plain headers and for each near miss of one.
TEST(GTWProxyRequest, PlainCookieHeaderReadsAsTheParsedSet) {
    // The first three rows fit the shortcut. The others each miss it by a detail such as letter
    // case, length, a second cookie, blanks, quotes or a "$" name; "sid==abc" still fits, since
    // '=' is a plain value byte.
    const struct {
        const char* header;
        const char* name;
    } cases[] = {
        {"sid=abc", "sid"},
        {"KS-DSESS=1_AbC+/09z_AAAAAAE=_x.y-Z=", "KS-DSESS"},
        {"a.b_c-d=x==y", "a.b_c-d"},
        {"sid==abc", "sid"},      // a value that starts with "="
        {"sid=abc", "SID"},       // another letter case
        {"sid=abc", "si"},        // a prefix of the name
        {"sidx=abc", "sid"},      // the name a prefix
        {"sid=", "sid"},          // empty value
        {"sid=abc; x=1", "sid"},  // two cookies
        {"x=1; sid=abc", "sid"},
        {"sid=abc; sid=def", "sid"},  // the name twice
        {"sid=abc;", "sid"},
        {"sid = abc", "sid"},
        {" sid=abc", "sid"},
        {"sid=\"abc\"", "sid"},
        {"sid=a,b", "sid"},
        {"sid=Wed, 09 Jun 2021 10:18:14 GMT", "sid"},
        {"$Version=1; sid=abc", "sid"},
        {"sid=abc; $Path=/a; $Domain=.example.com", "sid"},
        {"$sid=abc", "$sid"},
        {"s d=abc", "s d"},
    };
    for (const auto& c : cases) {
        // The two readings are compared with each other, not with a written result, so the table
        // need not say what the parser makes of an odd header.
        EXPECT_EQ(cookieReading(c.header, c.name, true), cookieReading(c.header, c.name, false))
            << c.header << " / " << c.name;
    }
    // Pins one reading to a fixed text, because two readings that were wrong in the same way would
    // still be equal. The 18 characters reach up to the n of "next" and leave out the statuses
    // after it.
    EXPECT_EQ(cookieReading("sid=abc", "sid", false).substr(0, 18), "0 [abc] [] [] -1 n");
}

TEST(GTWProxyRequest, SecurityServerAndUserAgent) {
    Txn plain(kGet);
    // Starts at 1 so that the 0 below must have been written by the call.
    int secure = 1;
    ASSERT_EQ(plain.request->getSecurity(&secure), 0u);
    EXPECT_EQ(secure, 0);
    EXPECT_EQ(plain.request->getSSLSession(), nullptr);
    EXPECT_EQ(str(plain.request->userAgent()), "t/1");
    EXPECT_EQ(str(plain.request->qopString()), "None");
    // Without a session the transport decides: none here, and privacy for the secure request
    // further down.
    EXPECT_EQ(plain.request->getQoP(nullptr), azn_perminfo_qop_value_none);
    GTWStringRef s;
    ASSERT_EQ(plain.request->getServer()->getVHostID(&s), 0u);
    EXPECT_EQ(str(s), "site1");
    // Any number other than the expected 80 will do, to show that getPort writes its output.
    int port = 77;
    EXPECT_EQ(plain.request->getServer()->getPort(&port), 0u);  // the question's port
    EXPECT_EQ(port, 80);

    // A request without the header, for the fallback text; kGet carries a User-Agent.
    Txn none("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(str(none.request->userAgent()), "None");

    // Marking the SSL session as present is what makes the request count as secure.
    Txn tls(kGet, [](GTWWebReqQuestionMarshaller& q) {
        q.setSSLSessionPresent();
        q.getSSLSession().setID(GTWBuffer("sess", 4));
    });
    ASSERT_EQ(tls.request->getSecurity(&secure), 0u);
    EXPECT_EQ(secure, 1);
    EXPECT_EQ(tls.request->getQoP(nullptr), azn_perminfo_qop_value_privacy);
    GTWProxySSLSession* ssl = tls.request->getSSLSession();
    ASSERT_NE(ssl, nullptr);
    // A secure request need not have a certificate; the pointer stays null unless the question
    // flags one, as withCert does below.
    EXPECT_EQ(ssl->getClientCert(), nullptr) << "no client certificate in the question";
    // A certificate object that was never bound to a question reports its fields as not available.
    GTWProxyCertificate cert;
    EXPECT_EQ(cert.getSubjectDN(&s), GTW_S_NOT_AVAILABLE);
    GTWBuffer id;
    ASSERT_EQ(ssl->getID(&id), 0u);
    EXPECT_EQ(str(id), "sess");
    // Asked twice on purpose: the two calls are not merged, and two equal commands are expected.
    ASSERT_EQ(ssl->requestClientCert(), 0u);
    ASSERT_EQ(ssl->requestClientCert(), 0u);
    EXPECT_EQ(tls.commands(), (std::vector<Cmd>{{gtw_rsp_req_client_cert, "", ""},
                                                {gtw_rsp_req_client_cert, "", ""}}));

    Txn withCert(kGet, [](GTWWebReqQuestionMarshaller& q) {
        q.setSSLSessionPresent();
        // The flag and the certificate's contents are set separately; the flag announces that
        // there is a certificate to read.
        q.getSSLSession().setFlag(GTW_SSL_HAS_CERT, true);
        q.getSSLSession().getCertificate().setSubjectDN(GTWStringRef("cn=alice"));
    });
    GTWProxyCertificate* c = withCert.request->getSSLSession()->getClientCert();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->getSubjectDN(&s), 0u);
    EXPECT_EQ(str(s), "cn=alice");
    // Only the subject was filled in, and a field the question lacks is reported as not available
    // instead of as an empty text.
    EXPECT_EQ(c->getIssuerDN(&s), GTW_S_NOT_AVAILABLE);
}

}  // namespace
