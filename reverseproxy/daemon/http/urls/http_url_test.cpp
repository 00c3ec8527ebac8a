/*
 * Checks the URL object through its getters: the raw and decoded forms after set, the flags after
 * a refused target, copying, query edits and prefixes. Objects are often reused from one step to
 * the next, so a check may depend on what the previous target left behind. One test sends targets
 * with a real curl process to a local listener, then splits the received request line and decodes
 * its target as the parser would. The last test covers the request-line splitter alone.
 */
#include "reverseproxy/daemon/http/urls/http_url.h"

#include <gtest/gtest.h>

#include <string>

#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/http/urls/request_line.h"
#include "reverseproxy/daemon/http/urls/url_test_util.h"
#include "tests/fixtures/http_peer_test_util.h"

namespace {

class HTTPUrlTest : public UrlSettingsTest {};

TEST_F(HTTPUrlTest, SetGivesRawAndDecodedForms) {
    HTTPUrl url;
    ASSERT_EQ(url.set("/a/./b?x=1&y=%41"), 0u);
    EXPECT_STREQ(url.getURI().c_str(), "/a/./b?x=1&y=%41");
    EXPECT_STREQ(url.getRawRequestURI().c_str(), "/a/b?x=1&y=%41");
    EXPECT_STREQ(url.getRequestURI().c_str(), "/a/b?x=1&y=A");
    EXPECT_STREQ(url.getRawPath().c_str(), "/a/b");
    EXPECT_STREQ(url.getPath().c_str(), "/a/b");
    EXPECT_STREQ(url.getRawQuery().c_str(), "x=1&y=%41");
    EXPECT_STREQ(url.getQuery().c_str(), "x=1&y=A");
    EXPECT_TRUE(url.getHasQuery() && url.getHasDecodedQuery() && url.getHasURI() &&
                url.getIsParsed());
    // Counts the target as given, with the "/./" that the canonical path no longer has.
    EXPECT_EQ(url.getSize(), 16u);

    // An empty query is still a query: the flag is set and the '?' stays in the raw request URI.
    ASSERT_EQ(url.set("/a?"), 0u);
    EXPECT_TRUE(url.getHasQuery());
    EXPECT_STREQ(url.getRawQuery().c_str(), "");
    EXPECT_STREQ(url.getRawRequestURI().c_str(), "/a?");

    // A refused target leaves only the target and cleared flags.
    EXPECT_EQ(url.set("/../etc/passwd?x=1"), kVxBadRequest);
    EXPECT_TRUE(url.getHasURI());
    EXPECT_FALSE(url.getIsParsed() || url.getHasQuery() || url.getHasDecodedQuery());
    EXPECT_STREQ(url.getURI().c_str(), "/../etc/passwd?x=1");
    // The refused target leaves isParsed clear, so the prefix reaches the target text and not the
    // path forms.
    url.prependPath("/jct", "/jct");
    EXPECT_STREQ(url.getURI().c_str(), "/jct/../etc/passwd?x=1");
    EXPECT_STREQ(url.getRawPath().c_str(), "/a");  // stale, not to be read: unchanged

    // The length form reads exactly the bytes given.
    ASSERT_EQ(url.set("/p/q?z=%7E trailing", 10), 0u);
    EXPECT_STREQ(url.getRequestURI().c_str(), "/p/q?z=~");
    // The length has to be given here, since strlen would stop at the NUL and pass the valid path
    // "/a".
    EXPECT_EQ(url.set("/a\0b", 4), kVxBadRequest);  // a raw NUL byte is never part of a path

    // Stays off for the rest of this test; the targets in the table further down have no query, so
    // it does not affect them.
    vx_cfg.server_decode_query = 0;
    ASSERT_EQ(url.set("/a?b=%41"), 0u);
    EXPECT_STREQ(url.getRequestURI().c_str(), "/a");
    EXPECT_FALSE(url.getHasDecodedQuery());
    EXPECT_TRUE(url.getHasQuery());

    // The copy must own its strings: clearing the source afterwards leaves it as it was.
    HTTPUrl copy(url);
    url.clear();
    EXPECT_STREQ(copy.getRawRequestURI().c_str(), "/a?b=%41");
    EXPECT_FALSE(url.getHasURI());
    EXPECT_STREQ(url.getURI().c_str(), "");

    // Targets at the edges of an already canonical path: both path forms as the walk makes them.
    static const struct {
        const char* target;
        const char* path;
    } plain[] = {
        {"", "/"},          {"a/b", "/a/b"},   {"/a/", "/a/"},       {"//a", "/a"},
        {"/a//b", "/a/b"},  {"/.a/b", "/.a/b"}, {"/a/.b/.", "/a/.b/."}, {"/a.", "/a."},
        {"http://h/x/y", "/x/y"}, {"/a b", "/a b"}, {"/~u/a-b_c", "/~u/a-b_c"},
    };
    for (const auto& c : plain) {
        ASSERT_EQ(url.set(c.target), 0u) << c.target;
        EXPECT_STREQ(url.getRawPath().c_str(), c.path) << c.target;
        EXPECT_STREQ(url.getPath().c_str(), c.path) << c.target;
        // There is no query in these cases, so the raw request URI must equal the path.
        EXPECT_STREQ(url.getRawRequestURI().c_str(), c.path) << c.target;
    }
}

TEST_F(HTTPUrlTest, CopyFromItsOwnText) {
    HTTPUrl url;
    ASSERT_EQ(url.set("/b/c"), 0u);
    // Source, destination and text are all the same object, so the text must survive being
    // assigned to the string that holds it.
    url.copyFrom(url, url.getRawRequestURI().c_str());
    EXPECT_STREQ(url.getRawRequestURI().c_str(), "/b/c");
    // The text now starts inside the string it replaces: two bytes into "/b/c" is "/c".
    url.copyFrom(url, url.getRawRequestURI().c_str() + 2);
    EXPECT_STREQ(url.getRawRequestURI().c_str(), "/c");
    HTTPUrl other;
    ASSERT_EQ(other.set("/x/y?q=%41"), 0u);
    // The given text replaces the raw form alone; the decoded form still comes from other.
    url.copyFrom(other, "/given");
    EXPECT_STREQ(url.getRawRequestURI().c_str(), "/given");
    EXPECT_STREQ(url.getRequestURI().c_str(), "/x/y?q=A");
}

TEST_F(HTTPUrlTest, QueryArguments) {
    HTTPUrl url;
    ASSERT_EQ(url.set("/p?x=1&y=%41"), 0u);
    // A value left from before must not outlast a failed lookup, which the check for "z" below
    // shows.
    ZUTF8String value("stale");
    EXPECT_TRUE(url.getQueryArg("y", value));
    EXPECT_STREQ(value.c_str(), "%41");
    EXPECT_FALSE(url.getQueryArg("z", value));
    EXPECT_STREQ(value.c_str(), "");
    EXPECT_FALSE(url.getQueryArg("", value));
    // "y" is the end of another name and "b" stands inside a value, so neither is an argument. "x"
    // is one, and its value keeps the second '='.
    ASSERT_EQ(url.set("/p?xy=1&x=b=2"), 0u);
    EXPECT_FALSE(url.getQueryArg("y", value));
    EXPECT_FALSE(url.getQueryArg("b", value));
    EXPECT_TRUE(url.getQueryArg("x", value));
    EXPECT_STREQ(value.c_str(), "b=2");

    // Covers an argument in the middle, at the end, alone and repeated, and a name that also
    // occurs inside "ab" and inside a value.
    static const struct {
        const char* query;
        const char* name;
        const char* left;  // null: no query left
    } removals[] = {
        {"a=1&b=2&c=3", "b", "a=1&c=3"},
        {"a=1&c=3", "c", "a=1"},
        {"a=1", "a", nullptr},
        {"b=1&b=2", "b", nullptr},
        {"ab=1&b=2&x=b=3", "b", "ab=1&x=b=3"},
        {"a=1&b=2&b=3&c=4", "b", "a=1&c=4"},
    };
    for (const auto& r : removals) {
        std::string target = std::string("/p?") + r.query;
        ASSERT_EQ(url.set(target.c_str()), 0u);
        // The null and the empty name must be passed over without removing anything.
        ASSERT_EQ(url.removeQueryArgs(r.name, nullptr, ""), 0u);
        if (r.left == nullptr) {
            // Removing the last argument removes the '?' too, so "/p" is left rather than "/p?".
            EXPECT_FALSE(url.getHasQuery()) << r.query;
            EXPECT_FALSE(url.getHasDecodedQuery()) << r.query;
            EXPECT_STREQ(url.getRawRequestURI().c_str(), "/p") << r.query;
        } else {
            EXPECT_STREQ(url.getRawQuery().c_str(), r.left) << r.query;
            EXPECT_EQ(url.getRawRequestURI().c_str(), std::string("/p?") + r.left);
            // The decoded form equals the raw one because these queries hold no escapes.
            EXPECT_EQ(url.getRequestURI().c_str(), std::string("/p?") + r.left);
        }
    }
    ASSERT_EQ(url.set("/p?a=1&b=2&c=3"), 0u);
    // The names come in another order than the arguments: without c the query is "a=1&b=2",
    // without a it is "b=2", and without b it is empty.
    ASSERT_EQ(url.removeQueryArgs("c", "a", "b"), 0u);
    EXPECT_FALSE(url.getHasQuery());

    ASSERT_EQ(url.set("/p"), 0u);
    EXPECT_EQ(url.removeQueryArgs("a", nullptr, nullptr), 0u);
    // %ZZ is no valid escape. The object then counts as not parsed, and the set below makes it
    // usable again.
    EXPECT_EQ(url.setQuery("q=%ZZ"), kVxBadRequest);
    EXPECT_FALSE(url.getIsParsed());
    EXPECT_FALSE(url.getHasDecodedQuery());

    ASSERT_EQ(url.set("/a%20b"), 0u);
    ASSERT_EQ(url.setQuery("n=%C3%A9"), 0u);
    EXPECT_STREQ(url.getRawRequestURI().c_str(), "/a%20b?n=%C3%A9");
    EXPECT_STREQ(url.getRequestURI().c_str(), "/a b?n=\xC3\xA9");
    // Each prefix goes to its own forms: the escaped one to the raw path and raw request URI, the
    // decoded one to the other two. The query must stay as it was.
    url.prependPath("/j%20k", "/j k");
    EXPECT_STREQ(url.getRawRequestURI().c_str(), "/j%20k/a%20b?n=%C3%A9");
    EXPECT_STREQ(url.getRequestURI().c_str(), "/j k/a b?n=\xC3\xA9");
    EXPECT_STREQ(url.getPath().c_str(), "/j k/a b");
    EXPECT_STREQ(url.getQuery().c_str(), "n=\xC3\xA9");
    // Nothing is parsed again, so the raw path keeps its former value while the request-line text
    // changes.
    url.setRequestURI("/other");
    EXPECT_STREQ(url.getRawRequestURI().c_str(), "/other");
    EXPECT_STREQ(url.getRawPath().c_str(), "/j%20k/a%20b");
}

// Targets as a real client sends them with --path-as-is: the request line is split and the
// target decoded as the canonicalisation rules say.
TEST_F(HTTPUrlTest, CurlPathAsIsTargets) {
    // Dot segments are resolved after decoding: ".%2E" is "..", and so are the full-width stops
    // %EF%BC%8E and the %u002e form. In "/a/..%2f..%2fb" the first ".." reaches the root and the
    // second would pass above it, so the target is refused.
    static const struct {
        const char* target;
        const char* path;  // null: refused
    } cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/b/%2e%2e/c", "/a/c"},
        {"/a/b/.%2E/c/./d", "/a/c/d"},
        {"/a/..%2f..%2fb", "(null)"},
        {"/x/%EF%BC%8E%EF%BC%8E/y", "/y"},
        {"/a/%u002e%u002e/b", "/b"},
        {"/a%2Fb?q=%41", "/a/b"},
        {"/../../etc/passwd", "(null)"},
        {"/a/b%5Cc", "/a/b\\c"},
        {"/a/..%5Cb", "(null)"},
        {"/caf%C3%A9", "/caf\xC3\xA9"},
    };
    for (const auto& c : cases) {
        // A new listener for each case, so exactly one recorded request belongs to this target.
        gtw_peer_test::Listener listener;
        // Without --path-as-is curl would resolve the dot segments itself, and the targets under
        // test would not arrive as written.
        gtw_peer_test::run("curl --path-as-is -s -o /dev/null --max-time 10 'http://127.0.0.1:" +
                           std::to_string(listener.port()) + c.target + "'");
        ASSERT_EQ(listener.requests().size(), 1u) << c.target;
        std::string head = listener.requests()[0];
        // The request line ends at the first CR LF; the header lines after it are not part of this
        // test.
        std::string line = head.substr(0, head.find("\r\n"));
        char* parts[3];
        ASSERT_EQ(split_request_line(line.data(), parts), 3) << line;
        EXPECT_STREQ(parts[0], "GET");
        EXPECT_STREQ(parts[1], c.target);
        HTTPUrl url;
        uint32_t status = url.set(parts[1]);
        // A refused target is compared as the text "(null)", which also keeps the stale path of a
        // failed set from being read.
        EXPECT_EQ(status == 0 ? url.getPath().c_str() : "(null)", std::string(c.path))
            << c.target;
    }
}

TEST(RequestLine, SplitsAtTheFirstBlankOrTabWhereverItFalls) {
    // The method's end at each place of the first eight bytes and past them, by blank or tab;
    // lines too short for a word's step; blanks around and inside the target.
    struct Case {
        const char* line;
        int result;
        const char* method;
        const char* target;
        const char* version;
    } cases[] = {
        {"A /x HTTP/1.1", 3, "A", "/x", "HTTP/1.1"},
        {"ab\t/x HTTP/1.1", 3, "AB", "/x", "HTTP/1.1"},
        {"ABCDEFG\t/x HTTP/1.1", 3, "ABCDEFG", "/x", "HTTP/1.1"},
        {"ABCDEFGH /x HTTP/1.1", 3, "ABCDEFGH", "/x", "HTTP/1.1"},
        {"abcdefghi\t/x\tHTTP/1.0", 3, "ABCDEFGHI", "/x", "HTTP/1.0"},
        {"ABCDEFGHIJKLMNOP\t\t/x  HTTP/1.1 \t", 3, "ABCDEFGHIJKLMNOP", "/x", "HTTP/1.1"},
        {" \tget /x HTTP/1.1", 3, "GET", "/x", "HTTP/1.1"},
        {"GET /x", 2, "GET", "/x", nullptr},
        {"GET /a b HTTP/1.1", 2, "GET", "/a b HTTP/1.1", nullptr},
        {"GET /", 0, nullptr, nullptr, nullptr},
        {"GET", 0, nullptr, nullptr, nullptr},
        {"ABCDEFGHIJKLMNOPQ", 0, nullptr, nullptr, nullptr},
        {"ABCDEFGHIJKLMNOPQ ", 0, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::string line = c.line;
        char* parts[3];
        ASSERT_EQ(c.result, split_request_line(line.data(), parts)) << c.line;
        // Turns a null part into a text, since a std::string cannot be built from null. The parts
        // are compared for result 0 as well, so the splitter must set them to null when it refuses
        // a line.
        auto text = [](const char* p) { return std::string(p != nullptr ? p : "(null)"); };
        EXPECT_EQ(text(c.method), text(parts[0])) << c.line;
        EXPECT_EQ(text(c.target), text(parts[1])) << c.line;
        EXPECT_EQ(text(c.version), text(parts[2])) << c.line;
    }
}

}  // namespace
