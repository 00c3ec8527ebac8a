#include "reverseproxy/daemon/http/urls/finduri.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/urls/http_url.h"
#include "reverseproxy/daemon/http/urls/url_test_util.h"

namespace {

struct Texts {
    char* whole = nullptr;
    char* query = nullptr;
    char* raw_query = nullptr;
    char* path = nullptr;
    char* raw_path = nullptr;
    uint32_t status = 0;
    ~Texts() {
        free(whole), free(query), free(raw_query), free(path), free(raw_path);
    }
};

std::string or_null(const char* text) {
    return text != nullptr ? text : "(null)";
}

class CanonicalisationTest : public UrlSettingsTest {};

// Canonical raw path and decoded path of a target; "(null)" when it is refused.
struct PathCase {
    const char* target;
    const char* raw;
    const char* decoded;
};

void check_paths(const PathCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const PathCase& c = cases[i];
        Texts t;
        finduri_path(c.target, &t.path, &t.raw_path, &t.status);
        EXPECT_EQ(or_null(t.raw_path), c.raw) << c.target;
        if (c.raw == std::string("(null)")) {
            EXPECT_EQ(t.status, kVxBadRequest) << c.target;
            EXPECT_EQ(t.path, nullptr) << c.target;
        } else {
            EXPECT_EQ(or_null(t.path), c.decoded) << c.target;
            EXPECT_EQ(t.status, c.decoded == std::string("(null)") ? kVxBadRequest : 0u)
                << c.target;
        }
    }
}

TEST_F(CanonicalisationTest, DotSegmentsSlashesAndEscapes) {
    static const PathCase cases[] = {
        {"/a/b/../c", "/a/c", "/a/c"},
        {"/a/b/%2e%2e/c", "/a/c", "/a/c"},
        {"/a/%2e%2e/c", "/c", "/c"},
        {"/a/..%2f", "/", "/"},
        {"/a/%2E%2E", "/", "/"},
        {"/a/..", "/", "/"},
        {"/..", "(null)", ""},
        {"/../x", "(null)", ""},
        {"/a/../../b", "(null)", ""},
        {"/%2e%2e/x", "(null)", ""},
        {"//a///b/./c", "/a/b/c", "/a/b/c"},
        {"a/b", "/a/b", "/a/b"},
        {"", "/", "/"},
        {"/a/.", "/a/.", "/a/."},
        {"/.../.x/..y", "/.../.x/..y", "/.../.x/..y"},
        {"http://host:8080/x/y", "/x/y", "/x/y"},
        {"HTTPS://host/x", "/x", "/x"},
        {"http:/x", "/x", "/x"},
        {"http://host", "/", "/"},
        {"/a%2Fb", "/a%2Fb", "/a/b"},
        {"%2Fa", "%2Fa", "/a"},
        {"/a/%u002e%u002e/b", "/b", "/b"},
        {"/a/&#46;&#x2E;/b", "/b", "/b"},
        {"/a/..&#47;b", "/b", "/b"},
        {"/a&#47;b", "/a&#47;b", "/a/b"},
        {"/&#0;/&#x00;", "/&#0;/&#x00;", "/&#0;/&#x00;"},
        {"/&#256;", "/&#256;", "/&#256;"},
        {"/%%41", "/%%41", "/%%41"},
        {"/caf%C3%A9", "/caf%C3%A9", "/caf\xC3\xA9"},
        {"/a%u1234b", "/a%u1234b", "/a\xE1\x88\xB4" "b"},
        // Refused escapes: NUL, bad hex digits, too short.
        {"/a%00", "(null)", ""},
        {"/a%u0000", "(null)", ""},
        {"/a%zz", "(null)", ""},
        {"/a%4", "(null)", ""},
        {"/a%u12", "(null)", ""},
        // Overlong UTF-8 is no UTF-8: canonical, but decoding refuses it.
        {"/%C0%AE", "/%C0%AE", "(null)"},
        {"/a/b%FF", "/a/b%FF", "(null)"},
    };
    check_paths(cases, std::size(cases));
}

TEST_F(CanonicalisationTest, TraversalAliases) {
    static const PathCase unaliased[] = {
        {"/a/%uff0e%uff0e/b", "/b", "/b"},
        {"/a/%UFF0E%Uff0E/b", "/b", "/b"},
        {"/a/%EF%BC%8E%EF%BC%8E/b", "/b", "/b"},
        {"/a/%ef%bc%8e%ef%bc%8e/b", "/b", "/b"},
        {"/a/\xEF\xBC\x8E\xEF\xBC\x8E/b", "/b", "/b"},
        {"/a/%EF\xBC\x8E%EF\xBC\x8E/b", "/b", "/b"},
        {"/a/..%uff0fb", "/b", "/b"},
        {"/a%EF%BC%8Eb", "/a%EF%BC%8Eb", "/a.b"},
        {"/%uff0e%uff0e", "(null)", ""},
    };
    check_paths(unaliased, std::size(unaliased));

    vx_cfg.server_unalias_directory_traversal_characters = 0;
    static const PathCase plain[] = {
        {"/a/%uff0e%uff0e/b", "/a/%uff0e%uff0e/b", "/a/\xEF\xBC\x8E\xEF\xBC\x8E/b"},
        {"/a/%EF%BC%8E%EF%BC%8E/b", "/a/%EF%BC%8E%EF%BC%8E/b", "/a/\xEF\xBC\x8E\xEF\xBC\x8E/b"},
        {"/a%EF%BC%8Eb", "/a%EF%BC%8Eb", "/a\xEF\xBC\x8E" "b"},
    };
    check_paths(plain, std::size(plain));
}

TEST_F(CanonicalisationTest, DoubleByteEscapes) {
    vx_cfg.server_double_byte_encoding = 1;
    static const PathCase cases[] = {
        {"/a%41b", "(null)", ""},
        {"/a%00%41b", "/a%00%41b", "/aAb"},
        {"/a%c3%a9b", "/a%c3%a9b", "/a\xEC\x8E\xA9" "b"},
        {"/a%00%00", "(null)", ""},
        {"/a/%00%2e%00%2e/b", "/b", "/b"},
        {"/a%%b", "/a%%b", "/a%%b"},
    };
    check_paths(cases, std::size(cases));
}

// A back end that reads '\' as '/' must not be led above the authorised path: a dot segment
// that a backslash (raw or escaped) delimits is refused; other backslashes stay text.
TEST_F(CanonicalisationTest, BackslashDotSegmentsAreRefused) {
    static const PathCase cases[] = {
        {"/a/..\\b", "(null)", ""},
        {"/a/..%5Cb", "(null)", ""},
        {"/a/..%5cb", "(null)", ""},
        {"/a\\..\\b", "(null)", ""},
        {"/a\\..", "(null)", ""},
        {"/a/.\\b", "(null)", ""},
        {"/a%5C%2e%2e/b", "(null)", ""},
        {"/a\\%u002e./b", "(null)", ""},
        {"\\..\\etc", "(null)", ""},
        {"/a\\b", "/a\\b", "/a\\b"},
        {"/a%5Cb", "/a%5Cb", "/a\\b"},
        {"/a\\..b/.x\\c", "/a\\..b/.x\\c", "/a\\..b/.x\\c"},
        {"/a/...\\b", "/a/...\\b", "/a/...\\b"},
    };
    check_paths(cases, std::size(cases));
}

// RFC 3986 section 5.4 against the base path /b/c/d;p: the reference is joined to the base's
// directory and the result canonicalised. The Part keeps a final single-dot segment, so "."
// and "./g/." are left out; every abnormal reference that climbs above the root is refused.
TEST_F(CanonicalisationTest, Rfc3986ReferenceResolution) {
    static const struct {
        const char* reference;
        const char* result;
    } cases[] = {
        {"g", "/b/c/g"},           {"./g", "/b/c/g"},          {"g/", "/b/c/g/"},
        {";x", "/b/c/;x"},         {"g;x", "/b/c/g;x"},        {"./", "/b/c/"},
        {"..", "/b/"},             {"../", "/b/"},             {"../g", "/b/g"},
        {"../..", "/"},            {"../../", "/"},            {"../../g", "/g"},
        {"g.", "/b/c/g."},         {".g", "/b/c/.g"},          {"g..", "/b/c/g.."},
        {"..g", "/b/c/..g"},       {"./../g", "/b/g"},         {"g/./h", "/b/c/g/h"},
        {"g/../h", "/b/c/h"},      {"g;x=1/./y", "/b/c/g;x=1/y"}, {"g;x=1/../y", "/b/c/y"},
        {"../../../g", nullptr},   {"../../../../g", nullptr},
    };
    for (const auto& c : cases) {
        std::string target = std::string("/b/c/") + c.reference;
        Texts t;
        finduri_path(target.c_str(), &t.path, &t.raw_path, &t.status);
        if (c.result == nullptr) {
            EXPECT_EQ(t.status, kVxBadRequest) << c.reference;
        } else {
            EXPECT_EQ(or_null(t.raw_path), c.result) << c.reference;
        }
    }
    // Absolute references: "/./g" and "/../g".
    Texts ok;
    finduri_path("/./g", &ok.path, &ok.raw_path, &ok.status);
    EXPECT_EQ(or_null(ok.path), "/g");
    Texts above;
    finduri_path("/../g", &above.path, &above.raw_path, &above.status);
    EXPECT_EQ(above.status, kVxBadRequest);
}

TEST_F(CanonicalisationTest, FullDecoding) {
    static const struct {
        const char* text;
        int mode, double_byte, ignore_trailing;
        const char* decoded;
    } cases[] = {
        {"%%41", 1, 0, 0, "%%41"},
        {"a%20b+c", 1, 0, 0, "a b+c"},
        {"&#x41;&#66;&#0;", 1, 0, 0, "AB&#0;"},
        {"%u0041%u00e9", 1, 0, 0, "A\xC3\xA9"},
        {"%uff0e%uff0f", 1, 0, 0, "./"},
        {"%41x%c3%a9", 1, 1, 0, "Ax\xC3\xA9"},     // a single byte first: pairs end there
        {"%c3%a9%41", 1, 1, 0, nullptr},             // a single byte after a pair
        {"%c3%a9%41", 1, 1, 1, "\xEC\x8E\xA9"},     // ... or the end with ignore-trailing
        {"%00%41%00%42", 0, 1, 0, "AB"},
        {"%00%00", 1, 1, 0, nullptr},
        {"%C0%AE", 1, 0, 0, nullptr},
        {"%C3%A9", 0, 0, 0, "\xC3\xA9"},            // the local code page here is UTF-8
        {"%C3%A9", 2, 0, 0, "\xC3\xA9"},
        {"a=%ZZ", 1, 0, 0, nullptr},
        {"abc%4", 1, 0, 0, nullptr},
        {"abc%4", 1, 0, 1, "abc"},
        {"abc%u12", 1, 0, 1, "abc"},
        {"caf%C3", 1, 0, 0, nullptr},
        {"caf%C3", 1, 0, 1, "caf"},
        {"caf%C3x", 1, 0, 1, "caf"},                 // the byte that ended it is the last
        {"caf%C3xy", 1, 0, 1, nullptr},
        {"%80", 1, 0, 0, nullptr},
        {"%00", 1, 0, 0, nullptr},
        {"%u0000", 1, 0, 0, nullptr},
        {"%uZZ41", 1, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        uint32_t length = 12345;
        char* out = uridecode_full(c.text, c.mode, c.double_byte, c.ignore_trailing, &length);
        EXPECT_EQ(or_null(out), or_null(c.decoded))
            << c.text << " mode " << c.mode << " pairs " << c.double_byte << " ignore "
            << c.ignore_trailing;
        if (out != nullptr) {
            EXPECT_EQ(length, strlen(out)) << c.text;
        }
        free(out);
    }
    char* utf8 = uridecode_utf8("%E2%82%AC");
    EXPECT_STREQ(utf8, "\xE2\x82\xAC");
    free(utf8);
}

// A decoded path holds no control character (C0, DEL, C1) however it was spelt, and only
// well-formed UTF-8 (RFC 3629): no overlong form, surrogate, code point above U+10FFFF or
// 5- and 6-byte form. Both the C family and HTTPUrl::set refuse such a target.
TEST_F(CanonicalisationTest, DecodedPathRefusesControlsAndMalformedUtf8) {
    vx_derived.utf8_url_support = 1;
    static const struct {
        const char* target;
        bool accepted;
    } cases[] = {
        {"/a%0D%0ASet-Cookie:%20x=1", false},
        {"/a%0Ab", false},
        {"/a%09b", false},
        {"/a%1Fb", false},
        {"/a%7Fb", false},
        {"/a%u000Ab", false},
        {"/a&#10;b", false},
        {"/a&#x0D;b", false},
        {"/a%C2%85b", false},           // U+0085, a C1 control
        {"/a%C2%9Fb", false},
        {"/a	b", false},               // raw as well as escaped
        {"/a%F8%88%80%80%80", false},   // 5-byte form
        {"/a%FC%84%80%80%80%80", false},  // 6-byte form
        {"/a%ED%A0%80", false},         // U+D800
        {"/a%ED%BF%BF", false},         // U+DFFF
        {"/a%uD800", false},
        {"/a%F4%90%80%80", false},      // U+110000
        {"/a%F5%80%80%80", false},
        {"/a%E0%80%AF", false},         // overlong '/'
        {"/a%F0%80%80%AF", false},
        {"/a%C1%BF", false},
        {"/a%20b", true},
        {"/a%C2%A0b", true},            // U+00A0, the first character after the C1 block
        {"/a%C2%80", false},
        {"/a%ED%9F%BF", true},          // U+D7FF
        {"/a%EE%80%80", true},          // U+E000
        {"/a%F0%9F%98%80", true},       // U+1F600
        {"/a%F4%8F%BF%BF", true},       // U+10FFFF
        {"/a%u00A9", true},
    };
    for (const auto& c : cases) {
        Texts t;
        finduri_path(c.target, &t.path, &t.raw_path, &t.status);
        EXPECT_EQ(t.status, c.accepted ? 0u : kVxBadRequest) << c.target;
        EXPECT_EQ(t.path != nullptr, c.accepted) << c.target;
        HTTPUrl url;
        EXPECT_EQ(url.set(c.target), c.accepted ? 0u : kVxBadRequest) << c.target;
    }
    // The automatic mode takes malformed UTF-8 as the local code page (UTF-8 here): refused.
    vx_derived.utf8_url_support = 2;
    for (const char* target : {"/a%F8%88%80%80%80", "/a%ED%A0%80", "/a%F4%90%80%80"}) {
        HTTPUrl url;
        EXPECT_EQ(url.set(target), kVxBadRequest) << target;
    }
    // A query may carry line ends (a form field's text); only the path is held to this.
    HTTPUrl url;
    ASSERT_EQ(url.set("/a?text=one%0D%0Atwo"), 0u);
    EXPECT_STREQ(url.getQuery().c_str(), "text=one\r\ntwo");
}

TEST_F(CanonicalisationTest, MalformedUtf8IsRefusedWherever) {
    static const char* const refused[] = {
        "%F8%88%80%80%80", "%FC%84%80%80%80%80", "%ED%A0%80", "%ED%B0%80%ED%A0%80",
        "%F4%90%80%80",    "%F7%BF%BF%BF",       "%E0%9F%BF", "%F0%8F%BF%BF",
        "%C0%80",          "%FE",                "%FF",
    };
    for (const char* text : refused) {
        for (int mode : {1, 2}) {
            char* out = uridecode_full(text, mode, 0, 0, nullptr);
            EXPECT_EQ(out, nullptr) << text << " mode " << mode;
            free(out);
        }
    }
    // A sequence cut off at the end is still cut with ignore-trailing; a malformed one is not.
    char* cut = uridecode_full("ab%F0%9F%98", 1, 0, 1, nullptr);
    EXPECT_STREQ(cut, "ab");
    free(cut);
    char* bad = uridecode_full("ab%ED%A0", 1, 0, 1, nullptr);
    EXPECT_EQ(bad, nullptr);
    free(bad);
}

// A path is taken as already canonical only when it is: each text that breaks that, put at
// every place of letter paths of 1 to 40 bytes (the first byte, block edges, the last byte).
TEST_F(CanonicalisationTest, PlainPathsTellEveryBreakWherever) {
    struct Break {
        const char* text;
        bool plain_first;  // the path's first bytes
        bool plain;        // after a letter
    };
    static const Break breaks[] = {
        {"/", true, true},      {"a.", true, true},      {"~-_=+;,!*", true, true},
        {".", false, true},     {".b", false, true},     {"//", false, false},
        {"/.", false, false},   {"%41", false, false},   {"&", false, false},
        {"\\", false, false}, {" ", false, false},     {"\x7f", false, false},
        {"\x80", false, false}, {"\xef", false, false}, {"\t", false, false},
        {"\x01", false, false},
    };
    for (size_t length = 1; length <= 40; ++length) {
        for (size_t at = 0; at < length; ++at) {
            for (const Break& b : breaks) {
                std::string path(length, 'b');
                path.replace(at, std::strlen(b.text), b.text);
                std::string raw;
                bool plain = !(at == 0 ? b.plain_first : b.plain);
                bool ok = vxurl::canonicalize_path(path.data(), path.size(), raw, &plain);
                EXPECT_EQ(plain, at == 0 ? b.plain_first : b.plain)
                    << "length " << length << " at " << at << ": " << path;
                if (plain) {
                    EXPECT_TRUE(ok) << path;
                    EXPECT_EQ(raw, path[0] == '/' ? path : "/" + path) << path;
                }
            }
        }
    }
}

TEST_F(CanonicalisationTest, FinduriSplitsAndJoins) {
    char target[] = "/a/./b?x=1&y=%41";
    Texts t;
    finduri(target, &t.whole, &t.query, &t.raw_query, &t.path, &t.raw_path, &t.status);
    EXPECT_EQ(t.status, 0u);
    EXPECT_EQ(or_null(t.whole), "/a/b?x=1&y=A");
    EXPECT_EQ(or_null(t.query), "x=1&y=A");
    EXPECT_EQ(or_null(t.raw_query), "x=1&y=%41");
    EXPECT_EQ(or_null(t.path), "/a/b");
    EXPECT_EQ(or_null(t.raw_path), "/a/b");

    // A fragment means nothing here; a second '?' belongs to the query.
    char fragment[] = "/a#x/../b?q=1?r#s";
    Texts f;
    finduri(fragment, &f.whole, &f.query, &f.raw_query, &f.path, &f.raw_path, &f.status);
    EXPECT_EQ(or_null(f.raw_path), "/b");
    EXPECT_EQ(or_null(f.raw_query), "q=1?r#s");

    char bad_query[] = "/p?a=%ZZ";
    Texts q;
    finduri(bad_query, &q.whole, &q.query, &q.raw_query, &q.path, &q.raw_path, &q.status);
    EXPECT_EQ(q.status, kVxBadRequest);
    EXPECT_EQ(q.whole, nullptr);

    vx_cfg.server_validate_query_as_ga = 1;
    char accepted[] = "/p?a=%ZZ";
    Texts a;
    finduri(accepted, &a.whole, &a.query, &a.raw_query, &a.path, &a.raw_path, &a.status);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.query, nullptr);
    EXPECT_EQ(or_null(a.raw_query), "a=%ZZ");
    EXPECT_EQ(or_null(a.whole), "/p");

    vx_cfg.server_decode_query = 0;
    char undecoded[] = "/p?a=%41";
    Texts u;
    finduri(undecoded, &u.whole, &u.query, &u.raw_query, &u.path, &u.raw_path, &u.status);
    EXPECT_EQ(u.query, nullptr);
    EXPECT_EQ(or_null(u.whole), "/p");
    EXPECT_EQ(or_null(u.raw_query), "a=%41");
}

}  // namespace
