// The XML view of requests and responses, byte for byte, and the application of change
// documents: request and status lines, headers (host tracking, decoding, refused values),
// cookies in both forms, bodies, the response replacement, and malformed documents.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/transformation/xml_http_message.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

class XMLHTTPMessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(http_header_tables_init(), 0u);
        jct_logged_reset();
    }
};

std::string body_of(HTTPResponse& response) {
    std::string out;
    char buffer[512];
    uint64_t n = 0;
    while (response.getMessageBody().doRead(buffer, sizeof buffer, &n) == 0 && n > 0) {
        out.append(buffer, n);
    }
    return out;
}

const char* header(const HTTPMessage& m, const char* name) {
    const char* v = m.getHeaders().get(name);
    return v != nullptr ? v : "<none>";
}

TEST_F(XMLHTTPMessageTest, RequestDocumentIsExact) {
    HTTPRequest request;
    request.setMethod("POST");
    ASSERT_EQ(request.getUrl().set("/app/a%20b?x=1&y='2'"), 0u);
    request.setHTTPVersion("HTTP/1.1");
    request.getHeaders().put("Host", "www.example.com");
    request.getHeaders().put("X-Odd", "a<b>\"c\"\x07\tz");
    addCookieToSet(request, ZUTF8String("s=\"q&1\"; t=2"));

    XMLHTTPRequest doc(nullptr);
    ASSERT_EQ(doc.import(&request), 0u);
    EXPECT_EQ(doc.getXML(),
              "<?xml version=\"1.0\" encoding='UTF-8'?><HTTPRequest><RequestLine>"
              "<Method>POST</Method><URI>/app/a%20b?x=1&amp;y=&apos;2&apos;</URI>"
              "<Version>HTTP/1.1</Version></RequestLine><Headers>"
              "<Header name=\"host\">www.example.com</Header>"
              "<Header name=\"x-odd\">a&lt;b&gt;&quot;c&quot;&#x07;\tz</Header></Headers>"
              "<Cookies><Cookie name=\"s\">&quot;q&amp;1&quot;</Cookie>"
              "<Cookie name=\"t\">2</Cookie></Cookies></HTTPRequest>");

    HTTPRequest bare;
    bare.setMethod("GET");
    ASSERT_EQ(bare.getUrl().set("/"), 0u);
    bare.setHTTPVersion("HTTP/1.0");
    XMLHTTPRequest empty(nullptr);
    empty.import(&bare);
    EXPECT_EQ(empty.getXML(),
              "<?xml version=\"1.0\" encoding='UTF-8'?><HTTPRequest><RequestLine>"
              "<Method>GET</Method><URI>/</URI><Version>HTTP/1.0</Version></RequestLine>"
              "<Headers></Headers><Cookies></Cookies></HTTPRequest>");
}

TEST_F(XMLHTTPMessageTest, ResponseDocumentIsExact) {
    HTTPResponse response;
    response.setHTTPVersion("HTTP/1.1");
    response.setStatusCode(302);
    response.setStatusMsg("Found & moved");
    response.getHeaders().put("Location", "/x");
    addSetCookieToSet(response, ZUTF8String("sid=abc; Path=/app; Domain=.example.com; "
                                            "Expires=Wed, 09 Jun 2027 10:18:14 GMT; Secure"));
    addSetCookieToSet(response, ZUTF8String("h=1"));
    response.getCookies().getByName("h")->httpOnly = 1;

    XMLHTTPResponse doc(nullptr);
    ASSERT_EQ(doc.import(&response), 0u);
    EXPECT_EQ(doc.getXML(),
              "<?xml version=\"1.0\" encoding='UTF-8'?><HTTPResponse><ResponseLine>"
              "<Version>HTTP/1.1</Version><StatusCode>302</StatusCode>"
              "<Reason>Found &amp; moved</Reason></ResponseLine><Headers>"
              "<Header name=\"location\">/x</Header></Headers><Cookies>"
              "<Cookie name=\"sid\"><Value>abc</Value><Path>/app</Path>"
              "<Domain>.example.com</Domain><Expires>Wed, 09 Jun 2027 10:18:14 GMT</Expires>"
              "<Secure>1</Secure><HTTPOnly>0</HTTPOnly></Cookie>"
              "<Cookie name=\"h\"><Value>1</Value><Path></Path><Domain></Domain>"
              "<Expires></Expires><Secure>0</Secure><HTTPOnly>1</HTTPOnly></Cookie>"
              "</Cookies></HTTPResponse>");
}

TEST_F(XMLHTTPMessageTest, EscapesEveryByteAsTheTableSays) {
    std::string all;
    for (int c = 1; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    std::string out;
    XMLHTTPMessage::escape(all.data(), all.size(), out);
    std::string expected;
    for (int c = 1; c < 256; ++c) {
        char buf[8];
        if (c == '"') {
            expected += "&quot;";
        } else if (c == '&') {
            expected += "&amp;";
        } else if (c == '\'') {
            expected += "&apos;";
        } else if (c == '<') {
            expected += "&lt;";
        } else if (c == '>') {
            expected += "&gt;";
        } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            snprintf(buf, sizeof buf, "&#x%02x;", c);
            expected += buf;
        } else {
            expected += static_cast<char>(c);
        }
    }
    EXPECT_EQ(out, expected);
}

// A request to change: GET /app/page HTTP/1.1 with a Host, an Accept and two cookies.
void fill_request(HTTPRequest& r) {
    r.setMethod("GET");
    ASSERT_EQ(r.getUrl().set("/app/page"), 0u);
    r.setHTTPVersion("HTTP/1.1");
    r.getHeaders().put("Host", "front.example");
    r.getHeaders().put("Accept", "*/*");
    addCookieToSet(r, ZUTF8String("a=1; b=2"));
}

TEST_F(XMLHTTPMessageTest, RequestChanges) {
    struct Case {
        const char* name;
        const char* output;
        uint32_t status;
        uint32_t logged;  // a message that must have been logged, or 0
        bool host;
        bool uri;
        std::function<void(HTTPRequest&)> check;
    } cases[] = {
        {"self-closed change element changes nothing",
         "<?xml version=\"1.0\"?><HTTPRequestChange/>", 0, 0, false, false,
         [](HTTPRequest& r) { EXPECT_STREQ(r.getMethod().c_str(), "GET"); }},
        {"an empty change element counts as missing",
         "<HTTPRequestChange></HTTPRequestChange>", XFORM_S_INVALID_DOCUMENT,
         XFORM_S_NO_REQUEST_CHANGE, false, false, nullptr},
        {"no change element", "<Other>x</Other>", XFORM_S_INVALID_DOCUMENT,
         XFORM_S_NO_REQUEST_CHANGE, false, false, nullptr},
        {"request line, texts as they stand",
         "<HTTPRequestChange><Method>PUT</Method><URI>/other/x%41?q=1</URI>"
         "<Version>HTTP/1.0</Version></HTTPRequestChange>",
         0, 0, false, true,
         [](HTTPRequest& r) {
             EXPECT_STREQ(r.getMethod().c_str(), "PUT");
             EXPECT_STREQ(r.getUrl().getURI().c_str(), "/other/x%41?q=1");
             EXPECT_STREQ(r.getUrl().getPath().c_str(), "/other/xA");
             EXPECT_STREQ(r.getHTTPVersion().c_str(), "HTTP/1.0");
         }},
        {"add decodes, keeps an entity as its five characters, joins an existing header",
         "<HTTPRequestChange><Header action=\"add\" name=\"X-T\">a%20b&amp;c</Header>"
         "<Header name=\"accept\" action=\"add\">text/html</Header></HTTPRequestChange>",
         0, 0, false, false,
         [](HTTPRequest& r) {
             EXPECT_STREQ(header(r, "x-t"), "a b&amp;c");
             EXPECT_STREQ(header(r, "accept"), "*/*, text/html");
         }},
        {"update replaces, remove removes, self-closed remove",
         "<HTTPRequestChange><Header action=\"update\" name=\"Accept\">x/y</Header>"
         "<Header action=\"remove\" name=\"Nope\"></Header>"
         "<Header action=\"remove\" name=\"ACCEPT-x\"/></HTTPRequestChange>",
         0, 0, false, false, [](HTTPRequest& r) { EXPECT_STREQ(header(r, "accept"), "x/y"); }},
        {"a header named host in another case is noticed",
         "<HTTPRequestChange><Header action=\"update\" name=\"HoSt\">back.example</Header>"
         "</HTTPRequestChange>",
         0, 0, true, false, [](HTTPRequest& r) { EXPECT_STREQ(header(r, "host"), "back.example"); }},
        {"removing host is noticed too",
         "<HTTPRequestChange><Header action=\"remove\" name=\"host\"></Header></HTTPRequestChange>",
         0, 0, true, false, [](HTTPRequest& r) { EXPECT_STREQ(header(r, "host"), "<none>"); }},
        {"values that do not decode or would break the header line change nothing",
         "<HTTPRequestChange><Header action=\"update\" name=\"Accept\">%zz</Header>"
         "<Header action=\"add\" name=\"X-Split\">a%0d%0aX-Evil: 1</Header>"
         "<Header action=\"add\" name=\"Bad Name\">v</Header>"
         "<Header action=\"add\" name=\"X-Bytes\">%ff</Header></HTTPRequestChange>",
         0, 0, false, false,
         [](HTTPRequest& r) {
             EXPECT_STREQ(header(r, "accept"), "*/*");
             EXPECT_STREQ(header(r, "x-split"), "<none>");
             EXPECT_STREQ(header(r, "x-evil"), "<none>");
             EXPECT_STREQ(header(r, "x-bytes"), "<none>");
         }},
        {"a Headers wrapper reads as a header without its attributes",
         "<HTTPRequestChange><Headers><Header action=\"add\" name=\"X\">1</Header></Headers>"
         "</HTTPRequestChange>",
         XFORM_S_INVALID_DOCUMENT, XFORM_S_ATTRIBUTE_MISSING, false, false, nullptr},
        {"a header without its end tag",
         "<HTTPRequestChange><Header action=\"add\" name=\"X\">1</HTTPRequestChange>",
         XFORM_S_INVALID_DOCUMENT, XFORM_S_ELEMENT_MISSING, false, false, nullptr},
        {"an unterminated attribute value",
         "<HTTPRequestChange><Header action=\"add name=x>1</Header></HTTPRequestChange>",
         XFORM_S_INVALID_DOCUMENT, 0, false, false, nullptr},
        {"an unknown action; earlier changes stay",
         "<HTTPRequestChange><Header action=\"add\" name=\"X-1\">1</Header>"
         "<Header action=\"append\" name=\"X-2\">2</Header></HTTPRequestChange>",
         XFORM_S_INVALID_DOCUMENT, XFORM_S_UNKNOWN_ACTION, false, false,
         [](HTTPRequest& r) { EXPECT_STREQ(header(r, "x-1"), "1"); }},
        {"cookies: add new, add existing is refused, update ignores case, remove",
         "<HTTPRequestChange><Cookie action=\"add\" name=\"c\">3</Cookie>"
         "<Cookie action=\"add\" name=\"a\">9</Cookie>"
         "<Cookie action=\"update\" name=\"B\">%20x</Cookie>"
         "<Cookie action=\"remove\" name=\"a\"/></HTTPRequestChange>",
         0, XFORM_S_COOKIE_EXISTS, false, false,
         [](HTTPRequest& r) {
             EXPECT_EQ(r.getCookies().getByName("a"), nullptr);
             EXPECT_EQ(r.getCookies().getByName("b"), nullptr);
             ASSERT_NE(r.getCookies().getByName("B"), nullptr);
             EXPECT_STREQ(r.getCookies().getByName("B")->value.c_str(), "%20x");
             ASSERT_NE(r.getCookies().getByName("c"), nullptr);
             EXPECT_STREQ(r.getCookies().getByName("c")->value.c_str(), "3");
         }},
        {"a cookie change without its name",
         "<HTTPRequestChange><Cookie action=\"add\">3</Cookie></HTTPRequestChange>",
         XFORM_S_INVALID_DOCUMENT, XFORM_S_ATTRIBUTE_MISSING, false, false, nullptr},
        {"the response replacement wins", 
         "<HTTPResponseChange action=\"replace\"><StatusCode>200</StatusCode>"
         "</HTTPResponseChange><HTTPRequestChange><Method>PUT</Method></HTTPRequestChange>",
         XFORM_S_RESPONSE_GENERATED, 0, false, false,
         [](HTTPRequest& r) { EXPECT_STREQ(r.getMethod().c_str(), "GET"); }},
        // Client text a rule copies into its output arrives escaped: "<" never stands raw in
        // it, so it cannot open a change of its own.
        {"client text cannot ask for the response replacement",
         "<HTTPRequestChange><Header action=\"add\" name=\"X-Echo\">"
         "HTTPResponseChange action=\"replace\" &lt;HTTPResponseChange action=\"replace\"&gt;"
         "</Header></HTTPRequestChange>",
         0, 0, false, false,
         [](HTTPRequest& r) {
             EXPECT_STREQ(header(r, "x-echo"),
                          "HTTPResponseChange action=\"replace\" &lt;HTTPResponseChange "
                          "action=\"replace\"&gt;");
         }},
        {"client text cannot open the change element",
         "<Echo>xHTTPRequestChange&gt;&lt;Method&gt;DELETE</Echo><HTTPRequestChange/>", 0, 0,
         false, false, [](HTTPRequest& r) { EXPECT_STREQ(r.getMethod().c_str(), "GET"); }},
        // Texts that would split the head sent to the back end.
        {"a method with a blank",
         "<HTTPRequestChange><Method>GET /x HTTP/1.1\r\nX: y</Method></HTTPRequestChange>",
         XFORM_S_INVALID_DOCUMENT, 0, false, false,
         [](HTTPRequest& r) { EXPECT_STREQ(r.getMethod().c_str(), "GET"); }},
        {"a version with a line break",
         "<HTTPRequestChange><Version>HTTP/1.1\nX: y</Version></HTTPRequestChange>",
         XFORM_S_INVALID_DOCUMENT, 0, false, false,
         [](HTTPRequest& r) { EXPECT_STREQ(r.getHTTPVersion().c_str(), "HTTP/1.1"); }},
        {"a cookie value with a line break is dropped",
         "<HTTPRequestChange><Cookie action=\"add\" name=\"n\">\n  v\n</Cookie>"
         "</HTTPRequestChange>",
         0, 0, false, false, [](HTTPRequest& r) { EXPECT_EQ(r.getCookies().getByName("n"), nullptr); }},
        {"a longer element name is not the change element",
         "<HTTPRequestChangeX><Method>PUT</Method></HTTPRequestChangeX>",
         XFORM_S_INVALID_DOCUMENT, XFORM_S_NO_REQUEST_CHANGE, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jct_logged_reset();
        HTTPRequest request;
        fill_request(request);
        XMLHTTPRequest doc(nullptr);
        doc.import(&request);
        EXPECT_EQ(doc.applyChanges(c.output, strlen(c.output)), c.status);
        if (c.logged != 0) {
            EXPECT_GE(jct_logged_count(c.logged), 1);
        }
        EXPECT_EQ(doc.hostHeaderChanged(), c.host);
        EXPECT_EQ(doc.uriChanged(), c.uri);
        if (c.check) {
            c.check(request);
        }
    }
}

// A response to change: 200 OK with a gzip-encoded HTML body and a cookie.
void fill_response(HTTPResponse& r) {
    r.setHTTPVersion("HTTP/1.1");
    r.setStatusCode(200);
    r.setStatusMsg("OK");
    r.getHeaders().put("Content-Type", "text/plain");
    r.getHeaders().put("Content-Encoding", "gzip");
    r.getHeaders().put("Content-Length", "3");
    r.getHeaders().put("X-Keep", "k");
    addSetCookieToSet(r, ZUTF8String("sid=abc; Path=/app"));
    auto* body = new BufferStream();
    body->doWrite("old", 3);
    r.setMessageBody(body, 1);
}

TEST_F(XMLHTTPMessageTest, ResponseChanges) {
    struct Case {
        const char* name;
        const char* output;
        uint32_t status;
        uint32_t logged;
        std::function<void(HTTPResponse&)> check;
    } cases[] = {
        {"only the status code: everything else stays",
         "<HTTPResponseChange><StatusCode>404 and text</StatusCode></HTTPResponseChange>", 0, 0,
         [](HTTPResponse& r) {
             EXPECT_EQ(r.getStatusCode(), 404u);
             EXPECT_STREQ(r.getStatusMsg().c_str(), "OK");
             EXPECT_STREQ(header(r, "x-keep"), "k");
             EXPECT_EQ(body_of(r), "old");
             EXPECT_NE(r.getCookies().getByName("sid"), nullptr);
         }},
        {"a status code without digits is 0",
         "<HTTPResponseChange><StatusCode>x</StatusCode><Reason>Odd</Reason>"
         "<Version>HTTP/1.0</Version></HTTPResponseChange>", 0, 0,
         [](HTTPResponse& r) {
             EXPECT_EQ(r.getStatusCode(), 0u);
             EXPECT_STREQ(r.getStatusMsg().c_str(), "Odd");
             EXPECT_STREQ(r.getHTTPVersion().c_str(), "HTTP/1.0");
         }},
        {"a body is decoded and replaces the old one and its coding",
         "<HTTPResponseChange><Body>%3Cp%3Ecaf%C3%A9%3C/p%3E</Body></HTTPResponseChange>", 0, 0,
         [](HTTPResponse& r) {
             EXPECT_EQ(body_of(r), "<p>caf\xc3\xa9</p>");
             EXPECT_STREQ(header(r, "content-length"), "12");
             EXPECT_STREQ(header(r, "content-type"), "text/html;charset=UTF-8");
             EXPECT_STREQ(header(r, "content-encoding"), "<none>");
         }},
        {"a body that does not decode is taken as it stands",
         "<HTTPResponseChange><Body>100%</Body></HTTPResponseChange>", 0, 0,
         [](HTTPResponse& r) {
             EXPECT_EQ(body_of(r), "100%");
             EXPECT_STREQ(header(r, "content-length"), "4");
         }},
        {"the replacement clears the response first; the version stays",
         "<HTTPResponseChange action=\"replace\"><StatusCode>403</StatusCode>"
         "<Header action=\"add\" name=\"X-New\">n</Header><Body>no</Body></HTTPResponseChange>",
         0, 0,
         [](HTTPResponse& r) {
             EXPECT_EQ(r.getStatusCode(), 403u);
             EXPECT_STREQ(r.getStatusMsg().c_str(), "");
             EXPECT_STREQ(r.getHTTPVersion().c_str(), "HTTP/1.1");
             EXPECT_STREQ(header(r, "x-keep"), "<none>");
             EXPECT_STREQ(header(r, "x-new"), "n");
             EXPECT_EQ(r.getCookies().getByName("sid"), nullptr);
             EXPECT_EQ(body_of(r), "no");
         }},
        {"response cookies: fields, a Value child drops that change only",
         "<HTTPResponseChange><Cookie action=\"update\" name=\"sid\"><Content>new</Content>"
         "<Secure>1</Secure><HTTPOnly>1</HTTPOnly></Cookie>"
         "<Cookie action=\"add\" name=\"v\"><Value>x</Value></Cookie>"
         "<Cookie action=\"add\" name=\"w\"><Content>w1</Content><Path>/p</Path>"
         "<Domain>.d</Domain><Expires>Thu, 01 Jan 2037 00:00:00 GMT</Expires></Cookie>"
         "<Cookie action=\"add\" name=\"e\"><Content></Content></Cookie>"
         "</HTTPResponseChange>",
         0, XFORM_S_UNKNOWN_COOKIE_ATTR,
         [](HTTPResponse& r) {
             const Cookie* sid = r.getCookies().getByName("sid");
             ASSERT_NE(sid, nullptr);
             EXPECT_STREQ(sid->value.c_str(), "new");
             EXPECT_STREQ(sid->path.c_str(), "/app");
             EXPECT_EQ(sid->secure, 1);
             EXPECT_EQ(sid->httpOnly, 1);
             EXPECT_EQ(r.getCookies().getByName("v"), nullptr);
             EXPECT_EQ(r.getCookies().getByName("e"), nullptr);
             const Cookie* w = r.getCookies().getByName("w");
             ASSERT_NE(w, nullptr);
             EXPECT_STREQ(w->value.c_str(), "w1");
             EXPECT_STREQ(w->path.c_str(), "/p");
             EXPECT_STREQ(w->domain.c_str(), ".d");
             EXPECT_STREQ(w->expires.c_str(), "Thu, 01 Jan 2037 00:00:00 GMT");
         }},
        {"a reason with a line break",
         "<HTTPResponseChange><Reason>OK\r\nSet-Cookie: x=1</Reason></HTTPResponseChange>",
         XFORM_S_INVALID_DOCUMENT, 0, [](HTTPResponse& r) { EXPECT_STREQ(r.getStatusMsg().c_str(), "OK"); }},
        {"a cookie field with a line break drops that change; children may stand on lines",
         "<HTTPResponseChange><Cookie action=\"add\" name=\"x\">\n <Content>1</Content>\n"
         " <Path>/a\r\nX: 1</Path></Cookie>"
         "<Cookie action=\"add\" name=\"y\">\n <Content>2</Content>\n</Cookie></HTTPResponseChange>",
         0, 0,
         [](HTTPResponse& r) {
             EXPECT_EQ(r.getCookies().getByName("x"), nullptr);
             ASSERT_NE(r.getCookies().getByName("y"), nullptr);
             EXPECT_STREQ(r.getCookies().getByName("y")->value.c_str(), "2");
         }},
        {"no response change element", "<HTTPRequestChange/>", XFORM_S_INVALID_DOCUMENT,
         XFORM_S_NO_RESPONSE_CHANGE, nullptr},
        {"self-closed response change", "<HTTPResponseChange/>", 0, 0,
         [](HTTPResponse& r) { EXPECT_EQ(body_of(r), "old"); }},
        {"an element inside needs its end tag within the change",
         "<HTTPResponseChange><StatusCode>500</HTTPResponseChange></StatusCode>", 0, 0,
         [](HTTPResponse& r) { EXPECT_EQ(r.getStatusCode(), 200u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        jct_logged_reset();
        HTTPResponse response;
        fill_response(response);
        XMLHTTPResponse doc(nullptr);
        doc.import(&response);
        EXPECT_EQ(doc.applyChanges(c.output, strlen(c.output)), c.status);
        if (c.logged != 0) {
            EXPECT_GE(jct_logged_count(c.logged), 1);
        }
        if (c.check) {
            c.check(response);
        }
    }
}

TEST_F(XMLHTTPMessageTest, ElementSearch) {
    struct Case {
        const char* text;
        bool topLevel;
        XMLHTTPMessage::ElementResult result;
        const char* found;
    } cases[] = {
        {"<A>x</A>", true, XMLHTTPMessage::elementFound, "x"},
        {"<A b=\"1\">x</A>", false, XMLHTTPMessage::elementFound, "x"},
        {"<A>x", true, XMLHTTPMessage::elementFound, "x"},
        {"<A>x", false, XMLHTTPMessage::elementMissing, nullptr},
        {"<A></A>", true, XMLHTTPMessage::elementMissing, nullptr},
        {"<A/>", true, XMLHTTPMessage::elementSelfClosed, nullptr},
        {"<AB>x</AB>", true, XMLHTTPMessage::elementMissing, nullptr},
        {"A>x</A>", true, XMLHTTPMessage::elementMissing, nullptr},
        {"<B>A</B><A>y</A>", true, XMLHTTPMessage::elementFound, "y"},
        {"<A", true, XMLHTTPMessage::elementMissing, nullptr},
    };
    for (const Case& c : cases) {
        size_t start = 0;
        size_t length = 0;
        auto r = XMLHTTPMessage::getElementText(c.text, strlen(c.text), "A", c.topLevel, &start,
                                                &length);
        EXPECT_EQ(r, c.result) << c.text;
        if (c.found != nullptr && r == XMLHTTPMessage::elementFound) {
            EXPECT_EQ(std::string(c.text + start, length), c.found) << c.text;
        }
    }
}

}  // namespace
