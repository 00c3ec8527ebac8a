/*
 * Checks URL building, path normalisation, URL splitting, percent decoding and argument parsing
 * against tables of inputs with their expected status and text. The tests call the static GTWHTTP
 * and GTWHTTPParser functions directly and turn results into std::string through the str and
 * pairsOf helpers before comparing. Parser input is kept in named strings, because a cursor is set
 * from a bare pointer and length. One test also runs a generated python3 script and compares
 * percent decoding with its results, so it needs python3 and a writable temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webplugin/core/http/http.h"
#include "webplugin/core/http/http_parser.h"
#include "webplugin/core/http/http_status.h"
#include "webplugin/core/msg/msg_capture_test_util.h"

namespace {

// Copies by length and not up to a NUL, since a reference may cover just a piece of a longer text.
std::string str(const GTWStringRefT<char>& r) {
    return std::string(r.getData(), static_cast<size_t>(r.getLen()));
}
std::string str(const GTWStringT<char>& s) {
    return std::string(s.getData(), static_cast<size_t>(s.getLen()));
}

// The cursor is given a pointer into s, so callers pass a named string that lives as long as the
// cursor is in use; a temporary would be gone after the call.
GTWBufferCursor cursorOver(const std::string& s) {
    GTWBufferCursor c;
    c.set(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int32_t>(s.size()));
    return c;
}

// ---- URL building -------------------------------------------------------------------------

TEST(GTWHTTPUrlTest, BuildUrlDropsTheSchemesDefaultPortInAnyCase) {
    // The rows pair both schemes with their own default port and with the other one's, so a port
    // is dropped only where it matches its scheme. The "::1" row covers the added brackets, and
    // the last row covers a URL with neither port nor path.
    struct Case {
        const char *scheme, *host, *port, *path, *query, *url;
    } cases[] = {
        {"http", "h", "80", "/a", "", "http://h/a"},
        {"http", "h", "8080", "/a", "x=1", "http://h:8080/a?x=1"},
        {"https", "h", "443", "/", "", "https://h/"},
        {"HTTP", "h", "80", "/", "", "http://h/"},      // scheme written as given
        {"HTTPS", "h", "80", "/", "", "HTTPS://h:80/"},
        {"HTTP", "h", "443", "/", "", "HTTP://h:443/"},  // default port without regard to case
        {"http", "::1", "80", "/a", "", "http://[::1]/a"},
        {"http", "h", "", "", "", "http://h"},
    };
    for (const Case& c : cases) {
        GTWString out;
        ASSERT_TRUE(GTWHTTP::buildUrl(GTWStringRef(c.scheme), GTWStringRef(c.host),
                                      GTWStringRef(c.port), GTWStringRef(c.path),
                                      GTWStringRef(c.query), &out));
        std::string want = c.url;
        // The builder copies the scheme without changing its case, so the lower-case URL in the
        // table row for HTTP with port 80 is replaced here by the text really expected.
        if (std::string(c.scheme) == "HTTP" && std::string(c.port) == "80") {
            want = "HTTP://h/";
        }
        EXPECT_EQ(str(out), want);
        // The allocating overload must give the same text. Reading the block as a C string also
        // proves the closing NUL, and the block is released through the same null allocator it
        // came from.
        char* block = GTWHTTP::buildUrl(GTWStringRef(c.scheme), GTWStringRef(c.host),
                                        GTWStringRef(c.port), GTWStringRef(c.path),
                                        GTWStringRef(c.query), static_cast<GTWAllocator*>(nullptr));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(std::string(block), want);
        GTWAllocator::deallocate(nullptr, block);
    }
    GTWLCPString lcp;
    // Runs the overload for the other string type, which shares planUrl and writeUrl. Port 9443 is
    // not the https default and so must appear.
    ASSERT_TRUE(GTWHTTP::buildUrl(GTWLCPStringRef("https"), GTWLCPStringRef("h"),
                                  GTWLCPStringRef("9443"), GTWLCPStringRef("/p"),
                                  GTWLCPStringRef(""), &lcp));
    EXPECT_EQ(str(lcp), "https://h:9443/p");
}

TEST(GTWHTTPUrlTest, BuildUrlRefusesPartsWithLineBreaks) {
    // The last entry holds a NUL, so its length of 4 is given by hand; without it the string would
    // end after "/a".
    const std::string bad[] = {std::string("/a\r\nSet-Cookie: x=1"), std::string("/a\n"),
                               std::string("/a\0b", 4)};
    for (const std::string& b : bad) {
        GTWStringRef part(b.data(), static_cast<int32_t>(b.size()));
        // The starting text shows that a refusal happens before the output is touched: it must
        // still read "keep" afterwards.
        GTWString out("keep");
        EXPECT_FALSE(GTWHTTP::buildUrl(GTWStringRef("http"), GTWStringRef("h"), GTWStringRef(""),
                                       part, GTWStringRef(""), &out));
        EXPECT_EQ(str(out), "keep");
        // The same bad part is tried as host and then as query, because the check has to cover
        // more than the path.
        EXPECT_FALSE(GTWHTTP::buildUrl(GTWStringRef("http"), part, GTWStringRef(""),
                                       GTWStringRef("/"), GTWStringRef(""), &out));
        EXPECT_FALSE(GTWHTTP::buildUrl(GTWStringRef("http"), GTWStringRef("h"), GTWStringRef(""),
                                       GTWStringRef("/"), part, &out));
        EXPECT_EQ(GTWHTTP::buildUrl(GTWStringRef("http"), GTWStringRef("h"), GTWStringRef(""),
                                    part, GTWStringRef(""), static_cast<GTWAllocator*>(nullptr)),
                  nullptr);
        // The relative URL is checked before the base is parsed, and the status tells a bad part
        // from a lack of memory.
        EXPECT_EQ(GTWHTTP::buildAbsoluteURL(GTWStringRef("http://h/"), part, &out),
                  static_cast<int>(GTW_S_SYS_INVALID));
    }
}

TEST(GTWHTTPUrlTest, LineBreaksAreFoundAtEveryPositionAndNothingElse) {
    // Bytes next to CR, LF and NUL, and high bytes whose low bits match them.
    std::string clean = "ab\x0b\x0c\x0e\x8d\x8a\x80\x01\xff\x09 xyz\x7f\x0b\x8d\x8a\x80\x01";
    // The unchanged text must pass first; otherwise the findings in the loops below would prove
    // nothing about the byte put in.
    EXPECT_FALSE(gtw_http_has_line_break(clean.data(), static_cast<int32_t>(clean.size())));
    // Three bytes at each of the 21 positions give 63 texts, so a search that handles several
    // bytes at a time is tried at different offsets within a block.
    for (char bad : {'\r', '\n', '\0'}) {
        for (size_t at = 0; at < clean.size(); ++at) {
            std::string text = clean;
            text[at] = bad;
            EXPECT_TRUE(gtw_http_has_line_break(text.data(), static_cast<int32_t>(text.size())))
                << int(bad) << " at " << at;
            // Here the length ends just before the bad byte. Finding it would mean that the search
            // reads past its length; at position 0 this also covers empty input.
            EXPECT_FALSE(gtw_http_has_line_break(text.data(), static_cast<int32_t>(at)));
        }
    }
}

TEST(GTWHTTPUrlTest, AbsoluteUrls) {
    EXPECT_TRUE(GTWHTTP::isAbsoluteURL(GTWStringRef("HTTPS://x")));
    EXPECT_TRUE(GTWHTTP::isAbsoluteURL(GTWStringRef("http://x")));
    EXPECT_FALSE(GTWHTTP::isAbsoluteURL(GTWStringRef("//x")));
    // "http:/x" has seven characters, enough for the length test, and fails on the missing second
    // slash.
    EXPECT_FALSE(GTWHTTP::isAbsoluteURL(GTWStringRef("http:/x")));
    // The rows cover a sibling of the base file, a path from the root, an absolute URL taken
    // whole, a base without a path, and a default port that disappears. The base query "q" must
    // not reach any result.
    struct Case {
        const char *base, *url, *out;
    } cases[] = {
        {"http://h:8080/a/b.html?q", "c.html", "http://h:8080/a/c.html"},
        {"http://h:8080/a/b.html?q", "/z", "http://h:8080/z"},
        {"http://h:8080/a/b.html?q", "https://o/", "https://o/"},
        {"https://sso:9443", "x", "https://sso:9443/x"},
        {"https://h:443/", "x?y=1", "https://h/x?y=1"},
    };
    for (const Case& c : cases) {
        GTWString out;
        ASSERT_EQ(GTWHTTP::buildAbsoluteURL(GTWStringRef(c.base), GTWStringRef(c.url), &out), 0)
            << c.base << " " << c.url;
        EXPECT_EQ(str(out), c.out);
    }
    GTWString out;
    // The splitting test further down shows parseHTTPURL itself failing for an ftp URL, and
    // buildAbsoluteURL hands that status on.
    EXPECT_EQ(GTWHTTP::buildAbsoluteURL(GTWStringRef("ftp://h/"), GTWStringRef("x"), &out),
              static_cast<int>(GTW_S_NOT_AVAILABLE));
}

// ---- Path normalisation -------------------------------------------------------------------

TEST(GTWHTTPUrlTest, ProcessURIGivesThePathTheBackEndServes) {
    struct Case {
        // Several texts appear with windows both off and on. "/a\\..\\b" is a single segment when
        // off, but "a", ".." and "b" when on, which gives "/b". Likewise "PROGRA~1" is an ordinary
        // name when off and refused when on.
        bool caseSensitive, windows;
        const char* uri;
        int rc;
        const char* out;
    } cases[] = {
        {false, false, "/A//B/", 0, "/a/b/"},
        {true, false, "/A//B/", 0, "/A/B/"},
        {true, false, "/pub/../secret", 0, "/secret"},
        {true, false, "/x/../y", 0, "/y"},
        {true, false, "/a/./b/.", 0, "/a/b/"},
        {true, false, "/a/b/..", 0, "/a/"},
        {true, false, "/a/..", 0, "/"},
        {true, false, "/..", 0x35F02034, ""},
        {true, false, "/../x", 0x35F02034, ""},
        {true, false, "/a/../../x", 0x35F02034, ""},
        {true, false, "a/b", 0, "a/b"},
        {true, false, "../a", 0x35F02034, ""},
        {true, false, "/", 0, "/"},
        {true, false, "", 0, ""},
        {true, false, "   ", 0, ""},
        {true, false, "/a/ b", 0, "/a/b"},
        {true, false, "/a\\..\\b", 0, "/a\\..\\b"},  // one segment off Windows
        {true, true, "/a\\..\\b", 0, "/b"},
        {true, true, "/pub\\..\\..\\x", 0x35F02034, ""},
        {true, true, "/dir/file.asp.", 0, "/dir/file.asp"},
        {true, true, "/dir/file.asp . .", 0, "/dir/file.asp"},
        {true, true, "/dir/file.asp::$DATA", 0, "/dir/file.asp"},
        {true, true, "/dir/file.asp::$data.", 0, "/dir/file.asp"},
        {true, true, "/a/.. /b", 0, "/b"},
        {true, true, "/PROGRA~1/x", 0x35F02034, ""},
        {true, true, "/x/NAME~1.TXT", 0x35F02034, ""},
        {true, true, "/x/NAME~12.TXT", 0x35F02034, ""},
        {true, true, "/x/LONGNA~123", 0x35F02034, ""},
        {true, true, "/x/a~b.txt", 0, "/x/a~b.txt"},
        {true, false, "/PROGRA~1/x", 0, "/PROGRA~1/x"},
        {false, true, "/Dir/\xC3\x89T\xC3\x89.TXT", 0, "/dir/\xC3\xA9t\xC3\xA9.txt"},
    };
    for (const Case& c : cases) {
        // A fresh output for each row matters, because processURI appends and would otherwise add
        // to the last result.
        GTWString out;
        int rc = GTWHTTP::processURI(c.caseSensitive, c.windows, GTWStringRef(c.uri), &out);
        EXPECT_EQ(rc, c.rc) << c.uri;
        // Output is compared only on success, since a refusal can leave text behind: "/a/../../x"
        // stops with "/" already written.
        if (c.rc == 0) {
            EXPECT_EQ(str(out), c.out) << c.uri;
        }
    }
}

TEST(GTWHTTPUrlTest, ProcessURIRefusesNulAndAppends) {
    // The length of 8 is explicit because of the NUL inside. Without the NUL check the ".." would
    // drop the segment holding it, and the result would be "/b".
    std::string nul("/a\0/../b", 8);
    GTWString out;
    EXPECT_EQ(GTWHTTP::processURI(true, false, GTWStringRef(nul.data(), 8), &out),
              static_cast<int>(GTW_S_ACCESS_DENIED));
    // The output starts with five characters, so the first segment begins after "/base/". Dropping
    // "x" goes back to that point and leaves the prefix alone.
    GTWString prefixed("/base");
    ASSERT_EQ(GTWHTTP::processURI(true, false, GTWStringRef("/x/.."), &prefixed), 0);
    EXPECT_EQ(str(prefixed), "/base/");
}

TEST(GTWHTTPUrlTest, ProcessURILogsAndRefusesMalformedUTF8) {
    // The capture has to exist before the call, or the message would be logged unseen.
    GTWMsgCapture capture;
    GTWString out;
    // 0xC3 opens a two-byte UTF-8 character and "(" cannot continue it. Case sensitivity is off
    // because only lower-casing decodes characters; with it on, the bytes would be copied
    // unchanged.
    EXPECT_EQ(GTWHTTP::processURI(false, false, GTWStringRef("/a/\xC3("), &out),
              static_cast<int>(GTW_S_MB_TO_WC));
    // Asserted rather than expected, because the next line uses the pointer. That line checks that
    // the message names the broken segment.
    ASSERT_NE(capture.find(GTW_S_MB_TO_WC_MSG), nullptr);
    EXPECT_NE(capture.find(GTW_S_MB_TO_WC_MSG)->text.find("\xC3("), std::string::npos);
}

// ---- URL splitting ------------------------------------------------------------------------

TEST(GTWHTTPUrlTest, ParseHTTPURLSplitsUrls) {
    struct Case {
        // An empty scheme and host with status 0 stand for a bare path, which is valid input.
        // Ports are given back as written, so ":80" is still "80" here; dropping a default port is
        // left to buildUrl.
        const char* url;
        int rc;
        const char *scheme, *host, *port, *path, *query;
    } cases[] = {
        {"https://host:8443/a/b?q=1", 0, "https", "host", "8443", "/a/b", "q=1"},
        {"HTTP://h/", 0, "HTTP", "h", "", "/", ""},
        {"ftp://h/", 0x35F02002, "", "", "", "", ""},
        {"/a/b?x", 0, "", "", "", "/a/b", "x"},
        {"http://h:80", 0, "http", "h", "80", "", ""},          // a port that ends the text
        {"https://sso:9443", 0, "https", "sso", "9443", "", ""},
        {"http://h:81?x=1", 0, "http", "h", "81", "", "x=1"},
        {"http://[::1]:8080/x", 0, "http", "::1", "8080", "/x", ""},
        {"/p?u=http://x", 0, "", "", "", "/p", "u=http://x"},   // the colon after "?" is data
        {"/p/http://x", 0, "", "", "", "/p/http://x", ""},
        // The host ends at "/", "?" or "#" as well as at ":".
        {"http://h?x", 0, "http", "h", "", "", "x"},
        {"http://h?x=1/y", 0, "http", "h", "", "", "x=1/y"},
        {"https://h#frag", 0, "https", "h", "", "", ""},
        {"http://h:8080?x", 0, "http", "h", "8080", "", "x"},
        // A fragment ends the path and the query: it is neither.
        {"http://h/a#frag", 0, "http", "h", "", "/a", ""},
        {"https://h:8443/a/b#", 0, "https", "h", "8443", "/a/b", ""},
        {"/a/b#x?y=1", 0, "", "", "", "/a/b", ""},
        {"/a?q=1#f", 0, "", "", "", "/a", "q=1"},
        {"/a?#f", 0, "", "", "", "/a", ""},
        {"/p?u=/x#y", 0, "", "", "", "/p", "u=/x"},
    };
    for (const Case& c : cases) {
        // The text is held in a local string that stays alive until the references set by the
        // parser have been compared.
        std::string text = c.url;
        GTWBufferCursor cursor = cursorOver(text);
        GTWStringRef scheme, host, port, path, query;
        int rc = GTWHTTPParser::parseHTTPURL(cursor, &scheme, &host, &port, &path, &query);
        EXPECT_EQ(rc, c.rc) << c.url;
        // For a refused URL only the status is checked, not the parts.
        if (rc != 0) {
            continue;
        }
        EXPECT_EQ(str(scheme), c.scheme) << c.url;
        EXPECT_EQ(str(host), c.host) << c.url;
        EXPECT_EQ(str(port), c.port) << c.url;
        EXPECT_EQ(str(path), c.path) << c.url;
        EXPECT_EQ(str(query), c.query) << c.url;
    }
    // Empty brackets are accepted by the splitter and give an empty host, so a caller that needs a
    // host must test for one itself.
    std::string bad = "http://[]/x";
    GTWBufferCursor cursor = cursorOver(bad);
    GTWStringRef scheme, host, port, path, query;
    ASSERT_EQ(GTWHTTPParser::parseHTTPURL(cursor, &scheme, &host, &port, &path, &query), 0);
    EXPECT_EQ(str(host), "");
}

// ---- Percent decoding and argument sets ---------------------------------------------------

TEST(GTWHTTPUrlTest, DecodeURI) {
    struct Case {
        // A "+" stays a plus here, unlike in the form and query tests below. A doubled percent
        // sign gives one, while an escape that is cut short, is not hexadecimal or yields NUL is
        // refused.
        const char* in;
        int rc;
        const char* out;
    } cases[] = {
        {"a%20b", 0, "a b"},    {"100%25", 0, "100%"}, {"a%%b", 0, "a%b"},
        {"a+b", 0, "a+b"},      {"plain", 0, "plain"}, {"%41%62", 0, "Ab"},
        {"%00", 0x35F02101, ""}, {"%0", 0x35F02101, ""}, {"%zz", 0x35F02101, ""},
        {"%", 0x35F02101, ""},  {"%u00e", 0x35F02101, ""}, {"%u0000", 0x35F02101, ""},
        {"ab%zz", 0x35F02101, "ab"},
    };
    for (const Case& c : cases) {
        // The old content shows that decoding replaces the output. It is gone after a failure too,
        // where the part decoded so far remains: "ab%zz" leaves "ab".
        GTWNCPString out("old");
        EXPECT_EQ(GTWHTTPParser::decodeURI(GTWStringRef(c.in), &out), c.rc) << c.in;
        EXPECT_EQ(str(out), c.out) << c.in;
    }
    GTWNCPString out;
    ASSERT_EQ(GTWHTTPParser::decodeURI(GTWStringRef("%u00e9"), &out), 0);
    EXPECT_EQ(str(out), "\xC3\xA9");  // the test runs in a UTF-8 locale
}

// python3's urllib.parse.unquote_to_bytes over generated escapes is the oracle.
TEST(GTWHTTPUrlTest, DecodeURIAgreesWithPython) {
    std::string tmpl = ::testing::TempDir() + "/gtw_unquote_XXXXXX";
    // mkdtemp fills in the X characters within tmpl itself, so from here on tmpl holds the name of
    // the new directory.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The script and its table go with their directory, also when an assertion ends the test.
    struct RemoveDir {
        std::string path;
        ~RemoveDir() {
            // Passing an error code selects the form of remove_all that reports errors without
            // throwing a filesystem error, which must not escape from a destructor.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeDir{tmpl};
    const std::string& dir = tmpl;
    std::string script = dir + "/gtw_unquote.py";
    std::string table = dir + "/gtw_unquote_table.txt";
    {
        // The inner block closes the stream, so the script is fully on disk before python3 opens
        // it.
        std::ofstream py(script);
        // The fixed seed is there to make runs repeatable. The first hex digit is drawn from
        // hexd[1:], so "%00", which decodeURI refuses, does not occur, and alpha[:-1] leaves out
        // the lone percent sign. Both columns are written as hex because the texts may hold blanks
        // and arbitrary bytes.
        py << "import random, sys, urllib.parse\n"
              "random.seed(14)\n"
              "alpha = 'abcXYZ09-._~/?=&+ ' + '%'\n"
              "hexd = '0123456789abcdefABCDEF'\n"
              "out = open(sys.argv[1], 'w')\n"
              "for i in range(3000):\n"
              "    s = ''\n"
              "    for j in range(random.randint(0, 12)):\n"
              "        if random.random() < 0.4:\n"
              "            h = random.choice(hexd[1:]) + random.choice(hexd)\n"
              "            s += '%' + h\n"
              "        else:\n"
              "            c = random.choice(alpha[:-1])\n"
              "            s += c\n"
              "    b = urllib.parse.unquote_to_bytes(s)\n"
              "    out.write(s.encode().hex() + ' ' + b.hex() + '\\n')\n";
    }
    // A nonzero exit, for instance when python3 is missing, fails the test here instead of leaving
    // an empty table to read.
    ASSERT_EQ(std::system(("python3 " + script + " " + table).c_str()), 0);
    std::ifstream in(table);
    std::string line;
    int rows = 0;
    // Turns two hex digits at a time into one byte, so "4142" becomes "AB" and empty text stays
    // empty.
    auto unhex = [](const std::string& h) {
        std::string b;
        for (size_t i = 0; i + 1 < h.size(); i += 2) {
            b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        }
        return b;
    };
    while (std::getline(in, line)) {
        std::istringstream row(line);
        // Declared anew for each row: the script may generate an empty text, whose row is a single
        // blank, and both strings must then be empty and not left over from the row before.
        std::string input, expected;
        row >> input >> expected;
        std::string text = unhex(input);
        GTWNCPString out;
        ASSERT_EQ(GTWHTTPParser::decodeURI(GTWStringRef(text.data(), static_cast<int32_t>(text.size())), &out), 0)
            << text;
        EXPECT_EQ(str(out), unhex(expected)) << text;
        ++rows;
    }
    // Without the count, an empty or shortened table would pass with few comparisons or none.
    EXPECT_EQ(rows, 3000);
}

// Lists the pairs in the order the iterator gives them, so comparing the result checks order and
// repeated names as well as content.
std::vector<std::pair<std::string, std::string>> pairsOf(const GTWArgTable& t) {
    std::vector<std::pair<std::string, std::string>> v;
    const GTWStringRef* k = nullptr;
    const GTWString* val = nullptr;
    for (auto it = t.iterate(); it.next(k, val);) {
        v.emplace_back(str(*k), str(*val));
    }
    return v;
}
// Same walk for the form table, whose values are of another string type.
std::vector<std::pair<std::string, std::string>> pairsOf(const GTWPostArgTable& t) {
    std::vector<std::pair<std::string, std::string>> v;
    const GTWStringRef* k = nullptr;
    const GTWNCPString* val = nullptr;
    for (auto it = t.iterate(); it.next(k, val);) {
        v.emplace_back(str(*k), str(*val));
    }
    return v;
}
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(GTWHTTPUrlTest, FormBodiesDecodeIntoCopiesAndLeaveTheRequestAlone) {
    struct Case {
        // Line ends around the body are skipped, a tab parts two pairs as "&" does, and a repeated
        // name keeps both values. "=1" has no name and is passed over without an error, whereas
        // "a" without "=" is refused.
        const char* body;
        int rc;
        Pairs pairs;
    } cases[] = {
        {"a=1&b=x+y%2B\r\n", 0, {{"a", "1"}, {"b", "x y+"}}},
        {"\r\na=1&a=2", 0, {{"a", "1"}, {"a", "2"}}},
        {"a b=1", 0x35F02048, {}},
        {"=1", 0, {}},
        {"a=1\tb=2", 0, {{"a", "1"}, {"b", "2"}}},
        {"a=", 0, {{"a", ""}}},
        {"a", 0x35F0204A, {}},
        {"a=%zz", 0x35F02101, {}},
    };
    for (const Case& c : cases) {
        std::string body = c.body;
        // Decoding shortens the text, "x+y%2B" becoming "x y+", so decoding in place would show up
        // as a difference from this copy.
        const std::string before = body;
        GTWBufferCursor cursor = cursorOver(body);
        GTWPostArgTable table;
        EXPECT_EQ(GTWHTTPParser::parsePostDataSet(cursor, &table), c.rc) << c.body;
        EXPECT_EQ(pairsOf(table), c.pairs) << c.body;
        EXPECT_EQ(body, before) << "the body must not be written";
    }
}

TEST(GTWHTTPUrlTest, QueryArgumentsAndRawArgumentSets) {
    struct Case {
        // A pair read before an error stays in the table, as "x=1" does ahead of the bare "y". An
        // empty argument ends the reading without an error, so "c=3" after "&&" is not stored.
        // "%26" is decoded after the split and therefore does not part two arguments.
        const char* uri;
        int rc;
        Pairs pairs;
    } cases[] = {
        {"/p?x=1&y", 0x35F0204A, {{"x", "1"}}},
        {"/p", 0, {}},
        {"/p?a=1&b=2&&c=3", 0, {{"a", "1"}, {"b", "2"}}},
        {"/p?q=a+b%26c&r=%C3%A9", 0, {{"q", "a b&c"}, {"r", "\xC3\xA9"}}},
        {"/p?a&b=1", 0x35F02048, {}},
    };
    for (const Case& c : cases) {
        // Read-only text: the parser must not write it.
        const std::string uri = c.uri;
        GTWArgTable table;
        EXPECT_EQ(GTWHTTPParser::parseQueryArgsSet(GTWStringRef(uri.data(), static_cast<int32_t>(uri.size())), &table), c.rc)
            << c.uri;
        EXPECT_EQ(pairsOf(table), c.pairs) << c.uri;
        EXPECT_EQ(uri, c.uri);
    }
    // The raw form looks for "=" first, so the "&" in "a&b" belongs to the name, and the value
    // "%41+" is stored undecoded.
    std::string raw = "a&b=1&c=%41+";
    GTWBufferCursor cursor = cursorOver(raw);
    GTWArgTable table;
    ASSERT_EQ(GTWHTTPParser::parseArgSet(cursor, &table), 0);
    EXPECT_EQ(pairsOf(table), (Pairs{{"a&b", "1"}, {"c", "%41+"}}));
    std::string tail = "a=1&zzz";
    // The cursor is set afresh over the new text, and a second table keeps the earlier pairs out
    // of the comparison.
    cursor = cursorOver(tail);
    GTWArgTable t2;
    ASSERT_EQ(GTWHTTPParser::parseArgSet(cursor, &t2), 0);
    EXPECT_EQ(pairsOf(t2), (Pairs{{"a", "1"}}));  // "zzz" has no "=" and is ignored
}

}  // namespace
