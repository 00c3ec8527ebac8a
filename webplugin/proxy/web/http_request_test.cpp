// The raw-request view over hand-made request texts: where the header block ends for each
// line ending, how Content-Length frames the body, unknown methods, and new text after a parse.
#include "webplugin/proxy/web/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string str(const GTWBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getLen()));
}
GTWBuffer over(const std::string& s) {
    return GTWBuffer(s.data(), static_cast<int32_t>(s.size()));
}

TEST(GTWHTTPRequestView, HeaderBlockForEveryLineEnding) {
    for (const char* eol : {"\r\n", "\n", "\r\r\n"}) {
        std::string head = std::string("GET /a HTTP/1.1") + eol + "Host: x" + eol + eol;
        std::string text = head + "BODY";
        GTWHTTPRequest view;
        view.setBuffer(over(text));
        GTWBuffer block, body;
        ASSERT_EQ(view.getHTTPHeader(&block), 0u) << eol;
        EXPECT_EQ(str(block), head);
        ASSERT_EQ(view.getBody(&body), 0u);
        EXPECT_EQ(str(body), "BODY");
        EXPECT_EQ(view.getBodyLength(), 4u);
        GTWNCPStringRef host;
        ASSERT_EQ(view.getHeaders().find(gtw_hdr_host, host), 0u);
        EXPECT_EQ(std::string(host.getData(), static_cast<size_t>(host.getLen())), "x");
    }
}

// Content-Length values: only plain decimal digits within 32 bits, all alike, frame a body.
TEST(GTWHTTPRequestView, ContentLengthFramesTheBody) {
    struct Case {
        const char* headers;
        uint32_t status;
        const char* body;
        uint32_t length;
    } cases[] = {
        {"", 0, "BODY", 4},
        {"Content-Length: 2\r\n", 0, "BO", 2},
        {"Content-Length: 10\r\n", 0, "BODY", 10},
        {"Content-Length: 2\r\nContent-Length: 2\r\n", 0, "BO", 2},
        {"Content-Length: 2x\r\n", GTW_STATUS_NOT_AVAILABLE, "", 0},
        {"Content-Length: +2\r\n", GTW_STATUS_NOT_AVAILABLE, "", 0},
        {"Content-Length: 4294967297\r\n", GTW_STATUS_NOT_AVAILABLE, "", 0},
        {"Content-Length: 2\r\nContent-Length: 3\r\n", GTW_STATUS_NOT_AVAILABLE, "", 0},
        {"Content-Length: \r\n", GTW_STATUS_NOT_AVAILABLE, "", 0},
    };
    for (const Case& c : cases) {
        std::string text = std::string("POST /a HTTP/1.1\r\nHost: x\r\n") + c.headers + "\r\nBODY";
        GTWHTTPRequest view;
        view.setBuffer(over(text));
        for (int round = 0; round < 2; ++round) {
            GTWBuffer body;
            ASSERT_EQ(view.getBody(&body), c.status) << c.headers << " round " << round;
            if (c.status == 0) {
                EXPECT_EQ(str(body), c.body);
                EXPECT_EQ(view.getBodyLength(), c.length);
            }
        }
    }
}

TEST(GTWHTTPRequestView, UnknownMethodStillParses) {
    std::string text = "FOO / HTTP/1.1\r\nHost: x\r\n\r\nBODY";
    GTWHTTPRequest view;
    view.setBuffer(over(text));
    ASSERT_EQ(view.parse(), 0u);
    EXPECT_EQ(view.getMethod(), GTW_HTTP_UNRECOGNIZED);
    EXPECT_EQ(std::string(view.getMethodText().getData(), 3), "FOO");
    GTWBuffer body;
    ASSERT_EQ(view.getBody(&body), 0u);
    EXPECT_EQ(str(body), "BODY");
}

TEST(GTWHTTPRequestView, UnparsableTextAndNoText) {
    GTWHTTPRequest empty;
    GTWBuffer b;
    EXPECT_EQ(empty.parse(), GTW_STATUS_NOT_AVAILABLE);
    EXPECT_EQ(empty.getHTTPHeader(&b), GTW_STATUS_NOT_AVAILABLE);
    for (const char* text : {"", "GET\r\n\r\n", "GET / HTTP/1.1\r\nno colon\r\n\r\n",
                             "GET / HTTP/1.1\r\nHost: x\r\n"}) {
        std::string t = text;
        GTWHTTPRequest view;
        view.setBuffer(over(t));
        EXPECT_EQ(view.getHTTPHeader(&b), GTW_STATUS_NOT_AVAILABLE) << text;
        EXPECT_EQ(view.getBody(&b), GTW_STATUS_NOT_AVAILABLE) << text;
    }
}

// New text after headers and POST data were read: nothing of the earlier text remains.
TEST(GTWHTTPRequestView, NewTextIsParsedAgain) {
    std::string first =
        "POST /a HTTP/1.1\r\nAccept: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 7\r\n\r\nuser=al";
    std::string second = "POST /b HTTP/1.0\r\nHost: y\r\nContent-Length: 3\r\n\r\nx=1";
    GTWHTTPRequest view;
    view.setBuffer(over(first));
    GTWPostArgTable* table = nullptr;
    ASSERT_EQ(view.getPostDataSet(&table), 0u);
    GTWNCPStringRef value;
    ASSERT_EQ(table->find(GTWStringRef("user"), value), 0u);
    EXPECT_EQ(std::string(value.getData(), 2), "al");

    view.setBuffer(over(second));
    GTWNCPStringRef v;
    ASSERT_EQ(view.parse(), 0u);
    EXPECT_EQ(std::string(view.getVersionText().getData(), 8), "HTTP/1.0");
    EXPECT_EQ(view.getHeaders().find(gtw_hdr_accept, v), GTW_STATUS_NOT_AVAILABLE);
    EXPECT_EQ(view.getHeaders().find(gtw_hdr_host, v), 0u);
    GTWBuffer body;
    ASSERT_EQ(view.getBody(&body), 0u);
    EXPECT_EQ(str(body), "x=1");
    ASSERT_EQ(view.getPostDataSet(&table), 0u);
    EXPECT_EQ(table->find(GTWStringRef("user"), value), GTW_STATUS_NOT_AVAILABLE);
    ASSERT_EQ(table->find(GTWStringRef("x"), value), 0u);
    EXPECT_EQ(std::string(value.getData(), 1), "1");
}

}  // namespace
