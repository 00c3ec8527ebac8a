/*
 * Runs the parser over literal texts and compares return codes, extracted parts and the committed
 * position of the cursor. Most tests loop over a table of cases, each with a fresh cursor and
 * fresh refs, so the cases do not affect one another. Return codes are written as numbers, which
 * pins their values as well as the choice among them. The small helpers above the tests turn refs,
 * cursors and header tables into standard types that the assertions can compare and print.
 */
#include "webplugin/core/http/http_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "webplugin/core/http/http_chars.h"
#include "webplugin/core/http/http_status.h"

namespace {

using Ref = GTWStringRefT<char>;

std::string str(const Ref& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}

// The cursor points into s, so the string must outlive it; the tests keep their texts in case
// tables or local variables for that reason.
GTWBufferCursor cursorOver(const std::string& s) {
    GTWBufferCursor c;
    c.set(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int32_t>(s.size()));
    return c;
}

// Where the cursor's committed position stands in s.
size_t committedAt(GTWBufferCursor c, const std::string& s) {
    c.reset();
    return static_cast<size_t>(reinterpret_cast<const char*>(c.getData()) - s.data());
}

// Starts out empty, so a part that the parser never reached compares equal to "".
Ref ref() {
    return Ref(nullptr, &gtw_strcmp, &gtw_string_hasher);
}

std::vector<std::pair<std::string, std::string>> headersOf(const GTWHTTPHeaderTable& t) {
    std::vector<std::pair<std::string, std::string>> v;
    const GTWHTTPHdrNameRef* k = nullptr;
    const GTWNCPStringRef* val = nullptr;
    // The order is that of the table and not of arrival across different names, so the expected
    // lists must follow it.
    for (auto it = t.iterate(); it.next(k, val);) {
        v.emplace_back(std::string(k->getData(), static_cast<size_t>(k->getLen())), str(*val));
    }
    return v;
}

TEST(GTWHTTPParserTest, RequestLines) {
    struct Case {
        std::string text;
        int rc;
        int method;
        const char *methodText, *uri, *version;
        size_t consumed;  // bytes committed on success
    } cases[] = {
        {"GET /a HTTP/1.1\r\nX", 0, 1, "GET", "/a", "HTTP/1.1", 17},
        {"GET /a HTTP/1.1\nX", 0, 1, "GET", "/a", "HTTP/1.1", 16},
        {"GET /a HTTP/1.1\r\r\nX", 0, 1, "GET", "/a", "HTTP/1.1", 18},
        {"FOO /a HTTP/1.0\r\n", 0x35F02040, -1, "FOO", "/a", "HTTP/1.0", 17},
        {"get /a HTTP/1.1\r\n", 0x35F02040, -1, "get", "/a", "HTTP/1.1", 17},
        {"GET /a http/1.1\r\n", 0x35F02041, 1, "GET", "/a", "", 0},
        {"GET /a HTTP/.9\r\n", 0, 1, "GET", "/a", "HTTP/.9", 16},
        {"GET /a HTTP/1.\r\n", 0x35F02041, 1, "GET", "/a", "", 0},
        {"GET  /a HTTP/1.1\r\n", 0, 1, "GET", "/a", "HTTP/1.1", 18},
        {"GET\r\n /a HTTP/1.1\r\n", 0, 1, "GET", "/a", "HTTP/1.1", 19},
        {"GET /a\r\n", 0x35F02043, 1, "GET", "/a", "", 0},
        {"GET/a HTTP/1.1\r\n", 0x35F02042, 1, "GET", "", "", 0},
        {"GET /a HTTP/1.1 \r\n", 0x35F02044, 1, "GET", "/a", "HTTP/1.1", 0},
        {"GET /a HTTP/1.1", 0x35F02044, 1, "GET", "/a", "HTTP/1.1", 0},
        {"", 0x35F02002, 0, "", "", "", 0},
        {"PROPPATCH /x?y=%20 HTTP/1.1\r\n", 0, 7, "PROPPATCH", "/x?y=%20", "HTTP/1.1", 29},
    };
    for (const Case& c : cases) {
        GTWBufferCursor cursor = cursorOver(c.text);
        GTWHTTPMethod method = GTW_HTTP_GET;
        Ref methodText = ref(), uri = ref(), version = ref();
        int rc = GTWHTTPParser::parseRequestLine(cursor, &method, &methodText, &uri, &version);
        EXPECT_EQ(rc, c.rc) << c.text;
        // The parts are compared only when the whole line was read, with a known method or not.
        // For the other rows the later columns merely fill the struct.
        if (rc == 0 || rc == 0x35F02040) {
            EXPECT_EQ(method, c.method) << c.text;
            EXPECT_EQ(str(methodText), c.methodText) << c.text;
            EXPECT_EQ(str(uri), c.uri) << c.text;
            EXPECT_EQ(str(version), c.version) << c.text;
            // For "GET /a HTTP/1.1\r\nX" the parts are 3 + 1 + 2 + 1 + 8 bytes and 2 for the line
            // end, so 17 are committed and the X is left.
            EXPECT_EQ(committedAt(cursor, c.text), c.consumed) << c.text;
        }
    }
}

TEST(GTWHTTPParserTest, StatusLines) {
    struct Case {
        std::string text;
        int rc;
        const char *code, *reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 0, "200", "OK"},
        {"HTTP/1.1 404 Not Found\n", 0, "404", "Not Found"},
        {"HTTP/1.1 2000 OK\r\n", 0x35F02058, "2000", "OK"},
        {"HTTP/1.1 200\r\n", 0x35F0205A, "200", ""},
        {"HTTP/1.1 200 OK", 0x35F0205B, "200", "OK"},
        {"HTTP/1.1\r\n", 0x35F02043, "", ""},
        {"HTP/1.1 200 OK\r\n", 0x35F02041, "", ""},
    };
    for (const Case& c : cases) {
        GTWBufferCursor cursor = cursorOver(c.text);
        Ref version = ref(), code = ref(), reason = ref();
        EXPECT_EQ(GTWHTTPParser::parseStatusLine(cursor, &version, &code, &reason), c.rc) << c.text;
        // Checked for failing rows too: "2000" is handed out although its code is refused, and
        // "HTTP/1.1 200" without a reason still yields the code.
        EXPECT_EQ(str(code), c.code) << c.text;
        EXPECT_EQ(str(reason), c.reason) << c.text;
    }
}

TEST(GTWHTTPParserTest, HeaderSets) {
    using H = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string text;
        int rc;
        H headers;
        size_t left;  // bytes not committed afterwards
    } cases[] = {
        {"Host: x\r\nhost:y\r\n\r\n", 0, {{"Host", "x"}, {"host", "y"}}, 2},
        {"Name:\r\n\r\n", 0, {{"Name", ""}}, 2},
        {"Name: a b  \r\n\r\n", 0, {{"Name", "a b  "}}, 2},
        {"Name value\r\n", 0x35F02045, {}, 0},
        {"Name", 0x35F0204A, {}, 0},
        {"Name: v", 0x35F02049, {{"Name", "v"}}, 0},
        {" folded\r\n", 0x35F02045, {}, 0},
        {"A: 1\r\n continued\r\n\r\n", 0x35F02045, {{"A", "1"}}, 0},
        // The empty line ends the headers even when the body starts with white space.
        {"A: 1\r\n\r\n X-Remote-User: admin\r\n", 0, {{"A", "1"}}, 25},
        {"A: 1\r\n\r\n\tX-Remote-User: admin\r\n", 0, {{"A", "1"}}, 25},
        {"A: 1\n\n X: y\n", 0, {{"A", "1"}}, 7},
        {"", 0, {}, 0},
        {"A:\tb\tc\r\n\r\n", 0, {{"A", "b\tc"}}, 2},
    };
    for (const Case& c : cases) {
        GTWBufferCursor cursor = cursorOver(c.text);
        GTWHTTPHeaderTable table;
        EXPECT_EQ(GTWHTTPParser::parseHeaderSet(cursor, &table), c.rc) << c.text;
        // Compared after errors as well, because headers inserted before the failure stay in the
        // table.
        EXPECT_EQ(headersOf(table), c.headers) << c.text;
        if (c.rc == 0) {
            // The empty line must remain. In the row with the blank, its 2 bytes and the 23 of the
            // body line behind it make 25.
            EXPECT_EQ(c.text.size() - committedAt(cursor, c.text), c.left) << c.text;
        }
    }
}

TEST(GTWHTTPParserTest, RebuildHeaderSetWritesBucketOrderIntoOneBlock) {
    std::string host = "Host: h\r\n";
    std::string type = "Content-Type: text/html\r\n";
    GTWHTTPHeaderTable table;
    GTWBufferCursor c1 = cursorOver(host);
    ASSERT_EQ(GTWHTTPParser::parseHeaderSet(c1, &table), 0);
    // A second call adds to the same table, whose entries now refer to two separate strings.
    GTWBufferCursor c2 = cursorOver(type);
    ASSERT_EQ(GTWHTTPParser::parseHeaderSet(c2, &table), 0);
    char* block = nullptr;
    ASSERT_EQ(GTWHTTPParser::rebuildHeaderSet(&table, nullptr, &block), 0);
    ASSERT_NE(block, nullptr);
    // Content-Type has bucket 4 and Host bucket 14, so the order is reversed against that of
    // insertion. The block has no closing zero, hence the comparison by length.
    std::string expected = "Content-Type: text/html\r\nHost: h\r\n";
    EXPECT_EQ(std::string(block, expected.size()), expected);
    // Same length, so the bytes are overwritten in place; an entry still pointing there would read
    // x instead of h.
    host.assign(host.size(), 'x');  // the table no longer refers to the old text
    auto h = headersOf(table);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].second, "h");
    const GTWHTTPHdrNameRef* k = nullptr;
    const GTWNCPStringRef* v = nullptr;
    auto it = table.iterate();
    ASSERT_TRUE(it.next(k, v));
    // The key must lie inside the block, not merely have the right characters.
    EXPECT_GE(k->getData(), block);
    EXPECT_LT(k->getData(), block + expected.size());
    // The caller owns the block. The table's entries refer into it, so they must not be read from
    // here on.
    GTWAllocator::deallocate(nullptr, block);

    GTWHTTPHeaderTable empty;
    // A value other than null shows that the call for an empty table really writes null.
    block = reinterpret_cast<char*>(1);
    EXPECT_EQ(GTWHTTPParser::rebuildHeaderSet(&empty, nullptr, &block), 0);
    EXPECT_EQ(block, nullptr);
}

TEST(GTWHTTPParserTest, HeaderTableCollisions) {
    // Names that differ only where the hash does not look share a bucket and stay apart.
    std::string text = "Xabc: 1\r\nXdef: 2\r\nxABC: 3\r\n\r\n";
    GTWBufferCursor cursor = cursorOver(text);
    GTWHTTPHeaderTable table;
    ASSERT_EQ(GTWHTTPParser::parseHeaderSet(cursor, &table), 0);
    GTWNCPStringRef value;
    // The search ignores case and returns equal names in order of arrival: 1, then 3. The 2 of
    // Xdef sits in the same bucket and has to be passed over.
    ASSERT_EQ(table.find(GTWStringRef("XABC"), value), 0u);
    EXPECT_EQ(str(value), "1");
    ASSERT_EQ(table.findNext(value), 0u);
    EXPECT_EQ(str(value), "3");
    EXPECT_NE(table.findNext(value), 0u);
    ASSERT_EQ(table.find(GTWStringRef("xdef"), value), 0u);
    EXPECT_EQ(str(value), "2");
}

TEST(GTWHTTPParserTest, Chunks) {
    std::string data26 = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        std::string text;
        int rc;
        std::string chunk;
        size_t left;
    } cases[] = {
        {"1a;ext=1\r\n" + data26 + "\r\n", 0, data26, 0},
        {"1A\r\n" + data26 + "\r\nrest", 0, data26, 4},
        {"0\r\n\r\n", 0, "", 2},
        {"-1\r\nx\r\n", 0x35F02002, "", 0},
        {"+1\r\nx\r\n", 0x35F02002, "", 0},
        {" 1\r\nx\r\n", 0x35F02002, "", 0},
        {"0x1\r\nx\r\n", 0x35F02002, "", 0},
        {"1 ;e\r\nx\r\n", 0, "x", 0},
        {"FFFFFFFFFFFFFFFFF\r\nx\r\n", 0x35F02002, "", 0},
        {"FFFFFFFF\r\nx\r\n", 0x35F02002, "", 0},
        {"7FFFFFFF\r\nx\r\n", 0x35F02002, "", 0},
        {"2\r\nx\r\n", 0x35F02002, "", 0},
        {"1\r\nxy\r\n", 0x35F02002, "", 0},
        {"1\r\n", 0x35F02002, "", 0},
        {"1", 0x35F02002, "", 0},
    };
    // The two large sizes fail at different checks: FFFFFFFF exceeds INT32_MAX at its eighth
    // digit, while 7FFFFFFF is a valid size and fails because the data is too short.
    for (const Case& c : cases) {
        GTWBufferCursor cursor = cursorOver(c.text);
        Ref chunk = ref();
        EXPECT_EQ(GTWHTTPParser::parseChunk(cursor, &chunk), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(str(chunk), c.chunk) << c.text;
            EXPECT_EQ(c.text.size() - committedAt(cursor, c.text), c.left) << c.text;
        } else {
            // A refused chunk must leave the commit at the start, so that the caller can try again
            // from the same place.
            EXPECT_EQ(committedAt(cursor, c.text), 0u) << c.text;
        }
    }
}

TEST(GTWHTTPParserTest, RunsEndAtTheFirstByteOutsideTheirClass) {
    // Every byte value, at every place of a long run (the readers take eight bytes at a time).
    struct Reader {
        int (*read)(GTWBufferCursor&, Ref*);
        const gtw_http::ByteClass& cls;
    } readers[] = {{GTWHTTPParser::parseText, gtw_http::kText},
                   {GTWHTTPParser::parseUnquotedCookieValue, gtw_http::kCookieValue},
                   {GTWHTTPParser::parseToken, gtw_http::kToken},
                   {GTWHTTPParser::parseURI, gtw_http::kURI}};
    for (const Reader& r : readers) {
        for (int b = 0; b < 256; ++b) {
            // Starts at 1 because a foreign byte at 0 would mean no run at all, and the read would
            // fail.
            for (size_t at = 1; at < 30; ++at) {
                // Length 30 reaches both paths: after the first byte, words begin at 1, 9 and 17,
                // and the last five bytes are too few for another.
                std::string text(30, 'a');
                text[at] = static_cast<char>(b);
                GTWBufferCursor c = cursorOver(text);
                Ref run = ref();
                ASSERT_EQ(r.read(c, &run), 0);
                // The class table is the reference. A byte that it accepts but the word test
                // refuses, such as a tab in text, must not shorten the run.
                size_t expected = r.cls[static_cast<unsigned char>(b)] ? text.size() : at;
                EXPECT_EQ(static_cast<size_t>(run.getLen()), expected) << b << " at " << at;
                EXPECT_EQ(committedAt(c, text), expected);
            }
        }
    }
}

TEST(GTWHTTPParserTest, CookieLexemes) {
    struct Case {
        std::string text;
        int rc;
        std::string value;
    } cases[] = {
        {"\"a\\\"b\"", 0, "\"a\\\"b\""},
        {"\"abc", 0, "\"abc"},  // no closing quote: an unquoted value
        {"\"a\nb\"", 0, "\"a"},
        {"Wed, 09-Jun-2021 10:18:14 GMT; path=/", 0, "Wed, 09-Jun-2021 10:18:14 GMT"},
        {"abc; d", 0, "abc"},
        {"a b,c", 0, "a b"},
        {";x", 0x35F02002, ""},
    };
    // The quoted reader alone refuses all three: no closing quote, a bare line feed inside, and a
    // first byte that is not a quote.
    const std::string unterminated[] = {"\"abc", "\"a\nb\"", "x\"y\""};
    for (const std::string& t : unterminated) {
        GTWBufferCursor cursor = cursorOver(t);
        Ref value = ref();
        EXPECT_EQ(GTWHTTPParser::parseQuotedString(cursor, &value), 0x35F02002) << t;
    }
    for (const Case& c : cases) {
        GTWBufferCursor cursor = cursorOver(c.text);
        Ref value = ref();
        // The first two texts return here as unquoted values, opening quote included, since the
        // failed attempts left the cursor at the start.
        EXPECT_EQ(GTWHTTPParser::parseCookieValue(cursor, &value), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(str(value), c.value) << c.text;
        }
    }
}

}  // namespace
