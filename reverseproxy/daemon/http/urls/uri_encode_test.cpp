/*
 * Checks the encoders against an independent implementation and the URL parsers against tables of
 * cases. For each encoder, sample_texts supplies inputs, python_quote runs them through Python in
 * one batch, and the answers are compared by position. What quote cannot express, such as "%%" and
 * the extra character, is covered by written-out examples. Tests set vx_cfg directly before
 * encoding, because the query encoders read it on each call. The first test needs python3, a shell
 * and a writable /tmp.
 */
#include "reverseproxy/daemon/http/urls/uri_encode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/urls/url_test_util.h"

namespace {

class UriEncodeTest : public UrlSettingsTest {};

// Takes ownership: the encoder's result is freed here, so a call can stand directly inside
// EXPECT_EQ. Null becomes "(null)" because a std::string cannot be built from it.
std::string take(char* text) {
    std::string s = text != nullptr ? text : "(null)";
    free(text);
    return s;
}

std::string or_null_text(const char* text) {
    return text != nullptr ? text : "(null)";
}

// Python's urllib.parse.quote of each text (handed back in hex) with the safe set ('~' escaped when the encoder
// escapes it, which quote never does; quote_plus when plus is set).
std::vector<std::string> python_quote(const std::vector<std::string>& texts, const char* safe,
                                      bool plus, bool escape_tilde) {
    char dir[] = "/tmp/uri_encode_testXXXXXX";
    // EXPECT rather than ASSERT, here and below: the ASSERT macros return without a value, which
    // does not compile in a function returning a vector.
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string input = std::string(dir) + "/in";
    {
        // The texts include newlines and control bytes; as hex each stays on one line. The
        // enclosing block closes the stream, so the file is complete before Python opens it.
        std::ofstream out(input);
        for (const std::string& t : texts) {
            for (unsigned char c : t) {
                char hex[3];
                snprintf(hex, sizeof hex, "%02x", c);
                out << hex;
            }
            out << "\n";
        }
    }
    std::string script = std::string(
        "import sys, urllib.parse as u\n"
        "safe = sys.argv[1]; plus = sys.argv[2] == '1'; tilde = sys.argv[3] == '1'\n"
        "for line in open(sys.argv[4]):\n"
        "    b = bytes.fromhex(line.strip())\n"
        "    q = u.quote_plus(b, safe=safe) if plus else u.quote(b, safe=safe)\n"
        "    print((q.replace('~', '%7E') if tilde else q).encode('latin-1').hex())\n");
    std::string script_path = std::string(dir) + "/quote.py";
    std::ofstream(script_path) << script;
    std::string safe_arg;
    for (const char* p = safe; *p != '\0'; ++p) {
        // Inside single quotes the shell takes everything literally except the quote itself, which
        // has to be written as '\''.
        safe_arg += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    }
    std::string command = "python3 " + script_path + " '" + safe_arg + "' " + (plus ? "1" : "0") +
                          " " + (escape_tilde ? "1" : "0") + " " + input;
    std::vector<std::string> results;
    FILE* p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr);
    // An answer must fit in one read, or it would count as two results. The longest sample has 12
    // bytes, at most 36 characters once quoted and so 72 hex digits.
    char line[4096];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        // For a line holding only the newline, find_last_not_of gives npos, and npos + 1 wraps to
        // 0: the whole line is erased and the result is empty.
        s.erase(s.find_last_not_of('\n') + 1);
        std::string bytes;
        for (size_t i = 0; i + 1 < s.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
        }
        results.push_back(bytes);
    }
    if (p != nullptr) {
        pclose(p);
    }
    std::string cleanup = std::string("rm -rf ") + dir;
    (void)!system(cleanup.c_str());
    return results;
}

// Every single byte, and a few texts of several bytes.
std::vector<std::string> sample_texts(bool with_percent, bool ascii_only) {
    std::vector<std::string> texts;
    // Starts at 1 because a NUL would end the C string. ascii_only leaves out bytes from 0x80 up,
    // for an encoder that copies them: quote escapes them even when they are named as safe.
    for (int b = 1; b < (ascii_only ? 128 : 256); ++b) {
        if (b != '%' || with_percent) {
            texts.emplace_back(1, static_cast<char>(b));
        }
    }
    for (const char* t : {"a b@c", "/a?b=1 (c)", "caf\xC3\xA9 ~!*'()", "x+y&z=\"q\"#f"}) {
        if (ascii_only && std::string(t).find('\xC3') != std::string::npos) {
            continue;
        }
        texts.emplace_back(t);
    }
    return texts;
}

TEST_F(UriEncodeTest, EncodersAgreeWithPythonQuote) {
    static const struct {
        const char* name;
        char* (*encode)(const char*);
        // Has to be the complement of the encoder's escape set. A byte added to or taken from a
        // set in the encoder needs the opposite change here.
        const char* safe;  // quote's safe set beside letters, digits and "-._~"
        bool plus, tilde, with_percent, ascii_only;
        int fsso;
    } encoders[] = {
        {"location", uri_encode_location, "!$'()*+,/[]^`{|}", false, false, false, false, 0},
        {"RCF2068 location", uri_encode_RCF2068_location, "!#$&'*+^`|", false, false, true,
         false, 0},
        {"form arg", uri_encode_form_arg, "*@", true, true, true, false, 0},
        {"form arg, all", uri_encode_form_arg, "*", true, true, true, false, 1},
        {"redirect query", uri_encode_redirect_query, "*@", false, true, true, false, 0},
        {"redirect query, all", uri_encode_redirect_query, "*", false, true, true, false, 1},
        {"link location", uri_encode_link_location, "!\"#$%&'()*+,/:;<=>?@[\\]^`{|}", false,
         false, true, false, 0},
        {"link query", uri_encode_link_query,
         "\x01\x02\x03\x04\x05\x06\x07\x08\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
         "\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f!\"#$%&'()*+,/:;<=>?@[\\]^`{|}\x7f",
         false, false, true, true, 0},
        {"header", uri_encode_header, "!\"#$&'()*+,/:;<=>?@[\\]^`{|}", false, false, true, false,
         0},
    };
    for (const auto& e : encoders) {
        vx_cfg.server_uri_encode_all_fsso_args = e.fsso;
        std::vector<std::string> texts = sample_texts(e.with_percent, e.ascii_only);
        std::vector<std::string> expected = python_quote(texts, e.safe, e.plus, e.tilde);
        // Stops before the loop indexes past expected. It also catches a Python run that failed,
        // since that yields too few lines.
        ASSERT_EQ(expected.size(), texts.size()) << e.name;
        for (size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(take(e.encode(texts[i].c_str())), expected[i])
                << e.name << " of byte " << static_cast<int>(static_cast<unsigned char>(texts[i][0]));
        }
    }
}

TEST_F(UriEncodeTest, PercentRulesAndExamples) {
    // Blank, '?' and '=' are escaped and "%%" is copied; the '%' before 'f' has no partner and
    // becomes %25, though a hex digit follows it.
    EXPECT_EQ(take(uri_encode_location("/a b?c=d%%e%f")), "/a%20b%3Fc%3Dd%%e%25f");
    EXPECT_EQ(take(uri_encode_location("100%")), "100%25");
    // '/' is outside the location set, so only the extra argument can cause this escape.
    EXPECT_EQ(take(uri_encode_string("a/b", '/')), "a%2Fb");
    EXPECT_EQ(take(uri_encode_RCF2068_location("/a?b=1 (c)")), "%2Fa%3Fb%3D1%20%28c%29");
    EXPECT_EQ(take(uri_encode_form_arg("a b@c")), "a+b@c");
    EXPECT_EQ(take(uri_encode_redirect_query("a b@c")), "a%20b@c");
    vx_cfg.server_uri_encode_all_fsso_args = 1;
    EXPECT_EQ(take(uri_encode_form_arg("a b@c")), "a+b%40c");
    EXPECT_EQ(take(uri_encode_redirect_query("a b@c")), "a%20b%40c");
    EXPECT_EQ(take(uri_encode_query("~!/+", 0)), "%7E%21%2F%2B");
    EXPECT_EQ(take(uri_encode_header("100% x")), "100%25%20x");
    EXPECT_EQ(take(uri_encode_header("\xC3\xA9")), "%C3%A9");
    EXPECT_EQ(take(uri_encode_link_query("a b\t%&\xC3\xA9")), "a%20b%09%&\xC3\xA9");
    // An empty text gives an allocated empty result, unlike a null one, which gives null.
    EXPECT_EQ(take(uri_encode_location("")), "");
    EXPECT_EQ(uri_encode_location(nullptr), nullptr);
    EXPECT_EQ(uri_encode_header(nullptr), nullptr);
    EXPECT_EQ(uri_get_buf(nullptr), nullptr);
}

TEST_F(UriEncodeTest, ExplodeAndPartial) {
    static const struct {
        const char* uri;
        // -1 for http marks rows where uri_explode must leave is_http unwritten, as the loop
        // starts it at -1.
        int result, full, http;
        unsigned port;
        const char* host;
        const char* path;
    } cases[] = {
        {"https://h/x", 1, 1, 0, 443, "h", "/x"},
        {"HTTP://h:8080/", 1, 1, 1, 8080, "h", "/"},
        {"http://h/a:b/c", 1, 1, 1, 80, "h", "/a:b/c"},
        {"http://h:0/", 0, 1, 1, 0, nullptr, nullptr},
        {"http://h:65536/", 0, 1, 1, 0, nullptr, nullptr},
        {"http://h:80x/", 0, 1, 1, 0, nullptr, nullptr},
        {"http://h:/", 0, 1, 1, 0, nullptr, nullptr},
        {"http://h", 0, 1, 1, 0, nullptr, nullptr},
        {"http://:80/", 0, 1, 1, 0, nullptr, nullptr},
        {"http:///x", 0, 1, 1, 0, nullptr, nullptr},
        {"/rel", 1, 0, -1, 0, nullptr, "/rel"},
        {"ftp://h/x", 1, 0, -1, 0, nullptr, "ftp://h/x"},
        {"", 0, 0, -1, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        int full = -1, http = -1;
        uint16_t port = 0;
        // Not null and not valid, so the test notices if uri_explode fails to overwrite the
        // pointers on some path; they are read and freed below.
        char* host = reinterpret_cast<char*>(1);
        char* path = reinterpret_cast<char*>(1);
        EXPECT_EQ(uri_explode(c.uri, &full, &http, &host, &port, &path), c.result) << c.uri;
        EXPECT_EQ(full, c.full) << c.uri;
        EXPECT_EQ(or_null_text(host), or_null_text(c.host)) << c.uri;
        EXPECT_EQ(or_null_text(path), or_null_text(c.path)) << c.uri;
        if (c.result == 1) {
            EXPECT_EQ(http, c.http) << c.uri;
            if (c.full == 1) {
                EXPECT_EQ(port, c.port) << c.uri;
            }
        }
        free(host);
        free(path);
    }
    int full = 0, http = 0;
    uint16_t port = 0;
    char* host = nullptr;
    char* path = nullptr;
    EXPECT_EQ(uri_explode(nullptr, &full, &http, &host, &port, &path), 0);

    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // let it be deduced.
    for (const char* partial : {"/a:b", "x/y:z", "plain", "", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(uri_is_partial(partial), 1) << (partial != nullptr ? partial : "(null)");
    }
    for (const char* absolute : {"mailto:a/b", "http://h/", "a:"}) {
        EXPECT_EQ(uri_is_partial(absolute), 0) << absolute;
    }
    const char text[] = "abcdef";
    // Offsets 1 to 3 are copied; the 'e' at offset 4, where end points, is not.
    EXPECT_EQ(take(str_span_dup(text + 1, text + 4)), "bcd");
}

}  // namespace
