/*
 * Feeds requests written as text through the server's own HTTPParser, hands the parsed result to a
 * check or credential reader, and compares the return value, the status and whatever flags or
 * pointers the call leaves. Host syntax and token decoding are tested directly on strings, without
 * a parsed request. Configuration reaches the code under test through the global vx_cfg, so a test
 * fills it before the call and the fixture clears it afterwards; connection flags travel in the
 * fixture's zeroed ctx. Output variables often start at a marker such as 99 or 7, which shows
 * whether the call wrote them.
 */
#include "reverseproxy/daemon/authn/framework/request_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/protocol/cookie.h"
#include "reverseproxy/daemon/http/protocol/http_io_test_util.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/webcore/base64.h"

namespace {

// A request as a browser sends it, read by the server's own parser.
class Parsed {
  public:
    // The parser is local and gone once the constructor returns, while the scripted stream stays a
    // member beside the request. The form tests need that: they later call readPostArgs with just
    // this request and a zeroed context, so the body has to be reachable through the request.
    explicit Parsed(const std::string& text) : in_(text) {
        HTTPParser parser(1 << 20);
        status = parser.parseRequest(&in_.stream, &request, 0);
    }
    HTTPRequest request;
    // The parser's own result. Tests that depend on a well-formed request assert it is 0 first, so
    // that a parse failure is not mistaken for a refusal by the check under test.
    uint32_t status = 0;

  private:
    ScriptedInput in_;
};

// Each header in the argument must bring its own CRLF; the CRLF added last is then the blank line
// that ends the head. With "Host: a\r\n" the text ends in "a\r\n\r\n", and with no headers the
// request line is followed directly by the blank line.
std::string head(const char* requestLine, const std::string& headers) {
    return std::string(requestLine) + "\r\n" + headers + "\r\n";
}

// Takes a std::string rather than a C string so that the length comes from size() and a NUL inside
// the raw bytes is encoded too; the decoding test depends on this. The encoder's buffer is copied
// before it is freed.
std::string b64(const std::string& raw) {
    char* text = base64_std_encode(reinterpret_cast<const unsigned char*>(raw.data()),
                                   static_cast<uint32_t>(raw.size()));
    std::string out(text);
    free(text);
    return out;
}

// Googletest builds a new fixture object for each test, so ctx is never shared between them,
// whereas vx_cfg is global and carries over unless it is reset.
class RequestChecksTest : public ::testing::Test {
  protected:
    // ctx has no initializer, so without this the flags and the peer address pointer would start
    // out indeterminate.
    void SetUp() override { std::memset(&ctx, 0, sizeof ctx); }
    // Several of these settings point at arrays on the stack of the test body, which has already
    // returned here, so they must be dropped before another test reads them.
    // server_request_body_max_read is not reset: a test that reads a body sets its own limit
    // first, as the two below do.
    void TearDown() override {
        vx_cfg.server_restricted_user_agent = nullptr;
        vx_cfg.server_trusted_delegating_peers = nullptr;
        vx_cfg.forms_default_login_form_type = nullptr;
        vx_cfg.forms_allow_empty_form_fields = 0;
        vx_cfg.auth_headers = {};
        vx_cfg.auth_cookies = {};
    }
    h_s_t ctx;
};

TEST_F(RequestChecksTest, HostValues) {
    struct Case {
        std::string host;
        bool valid;
    } cases[] = {
        {"www.example.com", true},
        {"www.example.com:8443", true},
        {"www.example.com:", true},  // an empty port is accepted
        {"10.1.2.3:80", true},
        {"[::1]", true},
        {"[2001:db8::7]:443", true},
        {"[2001:db8::7]", true},
        {"[::1]x", false},    // only ":" may follow "]"
        {"[::1]/80", false},
        {"[::1", false},      // no "]"
        {"[zz::1]:80", false},
        {"[10.1.2.3]", false},
        {"www.example.com:http", false},
        {"www.example.com:99999", false},
        {"a%20b:80", true},   // the name ends at the port's colon
        {"a%2:80", false},    // an escape cut short by the colon
        {"a%2", false},
        {"bad host", false},
        {"a/b", false},
        {"", false},
        {std::string(499, 'a'), false},  // isHostName stops at 255 bytes
        {std::string(500, 'a'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidHostHeader(c.host.c_str()), c.valid) << c.host;
    }
    // Kept out of the table because its host column is a std::string, which cannot be built from a
    // null pointer.
    EXPECT_FALSE(isValidHostHeader(nullptr));
}

TEST_F(RequestChecksTest, BadHostIsRefusedAndRemoved) {
    struct Case {
        const char* headers;
        unsigned long status;
        bool hostKept;
    } cases[] = {
        {"Host: [2001:db8::7]:8443\r\n", 0, true},
        {"Host: [2001:db8::7]x\r\n", VX_CHECK_BAD_REQUEST, false},
        {"Host: [2001:db8::7\r\n", VX_CHECK_BAD_REQUEST, false},
        {"", 0, false},  // no Host: this check lets it pass (the version check decides)
    };
    for (const Case& c : cases) {
        Parsed p(head("GET / HTTP/1.1", c.headers));
        ASSERT_EQ(p.status, 0u) << c.headers;
        // Starting at 99 proves that a passing check writes 0 itself. The row without a Host
        // header needs this, since there the function has nothing to validate or remove.
        unsigned long st = 99;
        EXPECT_EQ(verifyHostHeader(&p.request, &st), c.status) << c.headers;
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(p.request.getHeaders().get("host") != nullptr, c.hostKept) << c.headers;
    }
}

TEST_F(RequestChecksTest, VersionAndConnection) {
    struct Case {
        const char* line;
        const char* headers;
        unsigned long status;
        bool keepAlive;
    } cases[] = {
        {"GET / HTTP/1.1", "Host: a\r\n", 0, true},
        {"GET / HTTP/1.1", "", VX_CHECK_BAD_REQUEST, true},  // HTTP/1.1 needs a Host
        {"GET / HTTP/1.1", "Host: a\r\nConnection: CLOSE\r\n", 0, false},
        {"GET / HTTP/1.0", "", 0, false},  // HTTP/1.0 closes unless asked to keep
        {"GET / HTTP/1.0", "Connection: Keep-Alive\r\n", 0, true},
    };
    for (const Case& c : cases) {
        Parsed p(head(c.line, c.headers));
        ASSERT_EQ(p.status, 0u) << c.line << c.headers;
        // Set again for each row, because ctx lives through the whole loop and verifyVersion
        // clears the flag when the connection must close. The HTTP/1.1 row without a Host is
        // refused yet expects the flag still set: a refusal alone does not end keep-alive.
        ctx.flags = HST_KEEP_ALIVE;
        unsigned long st = 99;
        EXPECT_EQ(verifyVersion(&ctx, &p.request, &st), c.status) << c.line << " " << c.headers;
        EXPECT_EQ((ctx.flags & HST_KEEP_ALIVE) != 0, c.keepAlive) << c.line << " " << c.headers;
    }
    // A version the parser let through but this server does not speak.
    Parsed p(head("GET / HTTP/1.1", "Host: a\r\n"));
    // The version is changed after parsing, so the outcome does not depend on which versions the
    // parser accepts. A Host is present, which leaves the version as the reason for the refusal.
    p.request.setHTTPVersion("HTTP/2.0");
    unsigned long st = 0;
    EXPECT_EQ(verifyVersion(&ctx, &p.request, &st), VX_CHECK_BAD_REQUEST);
}

// POST with "-1" expects HST_READ_BODY although the request is refused, so the flag alone does not
// mean that the method check passed; callers have to look at the status.
TEST_F(RequestChecksTest, MethodAndContentLength) {
    struct Case {
        const char* method;
        const char* length;  // null: no content-length
        unsigned long status;
        bool bodyFlag;
        uint32_t noBody;
    } cases[] = {
        {"GET", nullptr, 0, false, 1},
        {"GET", "0", 0, false, 1},
        {"GET", "12", VX_CHECK_BAD_REQUEST, false, 1},  // a body on a method without one
        {"POST", "12", 0, true, 0},
        {"POST", "-1", VX_CHECK_BAD_REQUEST, true, 0},
        {"PUT", "0", 0, true, 0},
        {"BREW", nullptr, VX_CHECK_BAD_REQUEST, false, 7},  // unknown: noBody untouched
    };
    for (const Case& c : cases) {
        Parsed p(head("GET / HTTP/1.1", "Host: a\r\n"));
        // Method and length are put into a request already parsed as a plain GET. Values such as
        // "BREW" or "-1" thus reach verifyMethod without passing through the parser.
        p.request.setMethod(c.method);
        if (c.length != nullptr) {
            p.request.getHeaders().put("content-length", c.length);
        }
        ctx.flags = 0;
        // 7 is neither of the values a known method yields (0 or 1), so the "BREW" row can tell an
        // untouched output from a written one.
        uint32_t noBody = 7;
        unsigned long st = 99;
        EXPECT_EQ(verifyMethod(&ctx, &p.request, &noBody, &st), c.status) << c.method;
        EXPECT_EQ((ctx.flags & HST_READ_BODY) != 0, c.bodyFlag) << c.method;
        EXPECT_EQ(noBody, c.noBody) << c.method;
    }
}

// Patterns are written in lower case because the agent is lower-cased before matching:
// "BadBot/1.0" becomes "badbot/1.0" and fits "badbot*". "*msie 6*" needs both stars, since the
// text sits in the middle of the agent string. A null pointer ends the list.
TEST_F(RequestChecksTest, RestrictedUserAgents) {
    char p1[] = "*msie 6*";
    char p2[] = "badbot*";
    char* patterns[] = {p1, p2, nullptr};
    vx_cfg.server_restricted_user_agent = patterns;
    struct Case {
        const char* agent;
        unsigned long status;
    } cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", VX_CHECK_NOT_IMPLEMENTED},
        {"BadBot/1.0", VX_CHECK_NOT_IMPLEMENTED},
        {"curl/7.88.1", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string headers = "Host: a\r\n";
        // A null agent leaves the header out altogether, which must pass even while patterns are
        // configured.
        if (c.agent != nullptr) {
            headers += std::string("User-Agent: ") + c.agent + "\r\n";
        }
        Parsed p(head("GET / HTTP/1.1", headers));
        unsigned long st = 99;
        EXPECT_EQ(verifyUserAgent(&ctx, &p.request, &st), c.status)
            << (c.agent != nullptr ? c.agent : "none");
    }
}

// Scheme names match in any letter case, and an unknown item such as Digest is skipped in favour
// of a later known one. A name must be followed by a space and a token: "Basic" alone and
// "Basicdxnlcg==" both count as unknown.
TEST_F(RequestChecksTest, AuthorizationHeaderSchemes) {
    struct Case {
        const char* header;  // null: none
        int found;
        uint32_t scheme;
        const char* token;
        unsigned long status;
    } cases[] = {
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 1, VX_AUTH_SCHEME_BASIC,
         "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 0},
        // Negotiate first, basic second: negotiate with its token up to the comma.
        {"Negotiate YIIC1gYGKwYB, Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 1, VX_AUTH_SCHEME_NEGOTIATE,
         "YIIC1gYGKwYB", 0},
        {"Digest username=\"a\", basic dXNlcjpwdw==", 1, VX_AUTH_SCHEME_BASIC, "dXNlcjpwdw==", 0},
        {"LDAPPWD AAAA", 1, VX_AUTH_SCHEME_LDAPPWD, "AAAA", 0},
        {"Digest username=\"a\"", 0, VX_AUTH_SCHEME_NONE, nullptr, VX_AUTH_UNKNOWN_SCHEME},
        {"Basic", 0, VX_AUTH_SCHEME_NONE, nullptr, VX_AUTH_UNKNOWN_SCHEME},
        {"Basicdxnlcg==", 0, VX_AUTH_SCHEME_NONE, nullptr, VX_AUTH_UNKNOWN_SCHEME},
        {nullptr, 0, VX_AUTH_SCHEME_NONE, nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string headers = "Host: a\r\n";
        if (c.header != nullptr) {
            headers += std::string("Authorization: ") + c.header + "\r\n";
        }
        Parsed p(head("GET / HTTP/1.1", headers));
        const char* token = nullptr;
        uint32_t length = 0;
        // 9 is outside the VX_AUTH_SCHEME_* values, so the rows without a match prove that the
        // parser resets the scheme to NONE instead of leaving it alone.
        uint32_t scheme = 9;
        unsigned long st = 99;
        const char* name = c.header != nullptr ? c.header : "none";
        EXPECT_EQ(parseAuthorizationHeader(&p.request, &token, &length, &scheme, &st), c.found)
            << name;
        EXPECT_EQ(scheme, c.scheme) << name;
        EXPECT_EQ(st, c.status) << name;
        EXPECT_EQ(token != nullptr ? std::string(token, length) : "<none>",
                  c.token != nullptr ? c.token : "<none>")
            << name;
    }
}

// Builds the raw ldappwd layout: a two-byte length, low byte first, then the user, then the same
// for the password. "alice" and "secret" give 05 00 alice 06 00 secret, 15 bytes in all. Two bytes
// hold lengths up to 65535.
std::string ldappwd(const std::string& user, const std::string& password) {
    std::string r;
    r.push_back(static_cast<char>(user.size() & 0xff));
    r.push_back(static_cast<char>(user.size() >> 8));
    r += user;
    r.push_back(static_cast<char>(password.size() & 0xff));
    r.push_back(static_cast<char>(password.size() >> 8));
    r += password;
    return r;
}

// The two overrun rows carry lengths larger than the data. Cutting the 15-byte token to 11 leaves
// "se" where the password length says 6; "\xff\x00" announces a 255-byte user with 6 bytes left.
// The NUL row passes its size, 10, explicitly, because a plain literal would stop at the NUL.
TEST_F(RequestChecksTest, DecodeCredentials) {
    struct Case {
        const char* name;
        std::string token;
        uint32_t scheme;
        int decoded;
        const char* user;
        const char* password;
        unsigned long status;
    } cases[] = {
        // RFC 7617's example.
        {"rfc7617", "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", VX_AUTH_SCHEME_BASIC, 1, "Aladdin",
         "open sesame", 0},
        {"colon in password", b64("alice:a:b"), VX_AUTH_SCHEME_BASIC, 1, "alice", "a:b", 0},
        {"utf-8", b64("j\xc3\xb6rg:p\xc3\xa4ss"), VX_AUTH_SCHEME_BASIC, 1, "j\xc3\xb6rg",
         "p\xc3\xa4ss", 0},
        {"empty password", b64("user:"), VX_AUTH_SCHEME_BASIC, 0, nullptr, nullptr,
         VX_AUTH_NO_PASSWORD},
        {"no colon", b64("useronly"), VX_AUTH_SCHEME_BASIC, 0, nullptr, nullptr,
         VX_AUTH_NO_PASSWORD},
        {"too short", b64("a:"), VX_AUTH_SCHEME_BASIC, 0, nullptr, nullptr, VX_AUTH_NO_PASSWORD},
        {"not base64", "!!!!", VX_AUTH_SCHEME_BASIC, 0, nullptr, nullptr, VX_AUTH_NO_PASSWORD},
        // A NUL would cut the user name short: refused, never "alice".
        {"nul in user", b64(std::string("alice\0x:pw", 10)), VX_AUTH_SCHEME_BASIC, 0, nullptr,
         nullptr, VX_AUTH_NO_PASSWORD},
        {"ldappwd", b64(ldappwd("alice", "secret")), VX_AUTH_SCHEME_LDAPPWD, 1, "alice", "secret",
         0},
        {"ldappwd no password", b64(ldappwd("alice", "")), VX_AUTH_SCHEME_LDAPPWD, 0, nullptr,
         nullptr, VX_AUTH_NO_PASSWORD},
        {"ldappwd password length past the end", b64(ldappwd("alice", "secret").substr(0, 11)),
         VX_AUTH_SCHEME_LDAPPWD, 0, nullptr, nullptr, VX_AUTH_NO_PASSWORD},
        {"ldappwd user length past the end", b64(std::string("\xff\x00" "abcdef", 8)),
         VX_AUTH_SCHEME_LDAPPWD, 0, nullptr, nullptr, VX_AUTH_NO_PASSWORD},
        {"negotiate", "YIIC", VX_AUTH_SCHEME_NEGOTIATE, 0, nullptr, nullptr, 77},  // unchanged
    };
    for (const Case& c : cases) {
        // Both pointers start as a non-null marker, so a failing call has to set them to null
        // itself, even for the Negotiate scheme whose status stays unchanged. A marker left in
        // place would be read as text and passed to free below.
        char* user = reinterpret_cast<char*>(1);
        char* password = reinterpret_cast<char*>(1);
        unsigned long st = 77;
        EXPECT_EQ(decodeAuthorizationCredentials(c.token.data(),
                                                 static_cast<uint32_t>(c.token.size()), c.scheme,
                                                 &user, &password, &st),
                  c.decoded)
            << c.name;
        // Success leaves the caller's status as it was, so 77 is expected there and the row's own
        // status is not compared.
        EXPECT_EQ(st, c.decoded == 1 ? 77 : c.status) << c.name;
        EXPECT_EQ(user != nullptr ? std::string(user) : "<null>",
                  c.user != nullptr ? c.user : "<null>")
            << c.name;
        EXPECT_EQ(password != nullptr ? std::string(password) : "<null>",
                  c.password != nullptr ? c.password : "<null>")
            << c.name;
        // The decoded texts belong to the caller. Rows that fail need no branch, because free
        // accepts null.
        free(user);
        free(password);
    }
}

TEST_F(RequestChecksTest, AuthenticationHeadersThenCookies) {
    char header[] = "header";
    char iv[] = "iv-user";
    char cookie[] = "cookie";
    char token[] = "LtpaToken";
    // The numbers are the lengths of the two texts: 6 for "header", 7 for "iv-user". The second
    // text is the header, or below the cookie, that is looked up in the request.
    config_stanza_entry headers[] = {{header, iv, 6, 7}};
    config_stanza_entry cookies[] = {{cookie, token, 6, 9}};
    struct Case {
        const char* headers;
        int found;
        const char* name;
        const char* value;
    } cases[] = {
        {"iv-user: alice\r\nCookie: LtpaToken=abc\r\n", 1, "iv-user", "alice"},
        {"Cookie: other=1; LtpaToken=abc\r\n", 1, "LtpaToken", "abc"},
        {"Cookie: LtpaToken=\r\n", 0, nullptr, nullptr},  // an empty cookie does not count
        {"", 0, nullptr, nullptr},
    };
    // Declared outside the loop on purpose to note: the second row leaves "LtpaToken" and "abc"
    // here, and the third expects null, so a failed look-up must clear both. The value points into
    // the row's request and may be read only while that request exists.
    const char* name = nullptr;
    const char* value = nullptr;
    Parsed none(head("GET / HTTP/1.1", "Host: a\r\niv-user: alice\r\n"));
    EXPECT_EQ(getHTTPAuthHeader(&none.request, &name, &value), 0);  // nothing configured
    // The last two pointers bound the entries, from the first to one past the end, so the
    // one-element array is passed as headers and headers + 1.
    vx_cfg.auth_headers = {nullptr, 1, headers, headers + 1};
    vx_cfg.auth_cookies = {nullptr, 1, cookies, cookies + 1};
    for (const Case& c : cases) {
        Parsed p(head("GET / HTTP/1.1", std::string("Host: a\r\n") + c.headers));
        EXPECT_EQ(getHTTPAuthHeader(&p.request, &name, &value), c.found) << c.headers;
        EXPECT_STREQ(name, c.name) << c.headers;
        EXPECT_STREQ(value, c.value) << c.headers;
    }
}

// "kq-ssl-jct" from anybody but a configured delegating server is ignored.
TEST_F(RequestChecksTest, DelegatedOnlyFromTrustedPeers) {
    char peer[] = "10.0.0.5";
    char* peers[] = {peer, nullptr};
    char junk[] = "not an address";
    char peer6[] = "2001:db8::7";
    // An entry that is no address comes first, to show that it is passed over and the valid peer
    // after it still counts.
    char* v6[] = {junk, peer6, nullptr};
    struct Case {
        char** trusted;
        const char* address;
        const char* headers;
        bool delegated;
    } cases[] = {
        {nullptr, "10.0.0.5", "kq-ssl-jct: 1\r\n", false},  // default: nobody
        {peers, "10.0.0.6", "kq-ssl-jct: 1\r\n", false},
        {peers, "10.0.0.5", "kq-ssl-jct: 1\r\n", true},
        {peers, "10.0.0.5", "", false},
        {peers, nullptr, "kq-ssl-jct: 1\r\n", false},
        {peers, "::ffff:10.0.0.5", "kq-ssl-jct: 1\r\n", true},  // the same address
        {peers, "10.0.0.5x", "kq-ssl-jct: 1\r\n", false},
        {v6, "2001:DB8:0::7", "kq-ssl-jct: 1\r\n", true},
        {v6, "2001:db8::8", "kq-ssl-jct: 1\r\n", false},
    };
    for (const Case& c : cases) {
        vx_cfg.server_trusted_delegating_peers = c.trusted;
        Parsed p(head("GET / HTTP/1.1", std::string("Host: a\r\n") + c.headers));
        ctx.client_ident.peer_address = c.address;
        ctx.flags = HST_SSL_JUNCTION;  // left from an earlier request on the connection
        markDelegatedRequest(&ctx, &p.request);
        EXPECT_EQ((ctx.flags & HST_SSL_JUNCTION) != 0, c.delegated)
            << (c.address != nullptr ? c.address : "none") << " " << c.headers;
    }
}

// The form is chosen by its login-form-type field, or by the configured default when that is
// absent; with neither, nothing is taken. A missing field gives type 0, while an empty one reports
// the form's type, except for the token form's own fields: empty tokenuser and passcode report
// nothing and still let a complete pwd form in the same body succeed.
TEST_F(RequestChecksTest, LoginForms) {
    struct Case {
        const char* body;
        uint32_t mask;
        const char* defaultType;
        int allowEmpty;
        int taken;
        uint32_t type;
        const char* user;
        const char* password;
    } cases[] = {
        {"username=alice&password=secret&login-form-type=pwd", 0x10, nullptr, 0, 1, 0x10,
         "alice", "secret"},
        {"username=alice&password=secret", 0x10, "pwd", 0, 1, 0x10, "alice", "secret"},
        {"username=alice&password=secret", 0x10, nullptr, 0, 0, 0, nullptr, nullptr},
        {"username=alice&password=secret&login-form-type=pwd", 0x08, nullptr, 0, 0, 0, nullptr,
         nullptr},  // forms not allowed
        {"username=alice&login-form-type=pwd", 0x10, nullptr, 0, 0, 0, nullptr, nullptr},
        // An empty field tells which form was incomplete.
        {"username=alice&password=&login-form-type=pwd", 0x10, nullptr, 0, 0, 0x10, nullptr,
         nullptr},
        {"username=&password=123456&login-form-type=token", 0x18, nullptr, 0, 0, 0x8, nullptr,
         nullptr},
        {"username=alice&password=&login-form-type=pwd", 0x10, nullptr, 1, 1, 0x10, "alice", ""},
        {"username=alice&password=123456&login-form-type=token", 0x08, nullptr, 0, 1, 0x8,
         "alice", "123456"},
        // The token form's own fields.
        {"tokenuser=bob&passcode=287082", 0x08, "token", 0, 1, 0x8, "bob", "287082"},
        {"tokenuser=bob", 0x08, "token", 0, 0, 0, nullptr, nullptr},
        {"tokenuser=&passcode=&password=x", 0x08, "token", 0, 0, 0, nullptr, nullptr},
        {"tokenuser=&passcode=&username=alice&password=pw&login-form-type=pwd", 0x18, "token", 0,
         1, 0x10, "alice", "pw"},
    };
    for (const Case& c : cases) {
        std::string text = "POST /pkmslogin.form HTTP/1.1\r\nHost: a\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(strlen(c.body)) + "\r\n\r\n" + c.body;
        Parsed p(text);
        ASSERT_EQ(p.status, 0u) << c.body;
        unsigned long st = 0;
        vx_cfg.server_request_body_max_read = 4096;
        // Must run before getFormsCredentials, which looks for the fields in the post arguments
        // this call fills. The limit of 4096 set just above is far larger than these bodies, so it
        // plays no part here.
        ASSERT_EQ(readPostArgs(&ctx, &p.request, &st), 0u) << c.body;
        vx_cfg.forms_default_login_form_type = const_cast<char*>(c.defaultType);
        vx_cfg.forms_allow_empty_form_fields = c.allowEmpty;
        uint32_t type = 99;
        char* user = nullptr;
        const char* password = nullptr;
        EXPECT_EQ(getFormsCredentials(&p.request, c.mask, &type, &user, &password), c.taken)
            << c.body;
        EXPECT_EQ(type, c.type) << c.body;
        EXPECT_STREQ(user, c.user) << c.body;
        EXPECT_STREQ(password, c.password) << c.body;
        // Frees the user copy alone; the password points into the request's post arguments and is
        // released with them.
        free(user);
    }
}

TEST_F(RequestChecksTest, FormBodyOverTheReadLimit) {
    // The fixed part is 24 bytes, so the body has 624 against a limit of 512. Content-Length
    // states the true size, which makes the limit, not a short body, the cause of the refusal.
    std::string body = "username=alice&password=" + std::string(600, 'x');
    Parsed p("POST /qvmslogin.form HTTP/1.1\r\nHost: a\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    vx_cfg.server_request_body_max_read = 512;
    unsigned long st = 0;
    EXPECT_EQ(readPostArgs(&ctx, &p.request, &st), VX_CHECK_BODY_TOO_LARGE);
    EXPECT_EQ(st, VX_CHECK_BODY_TOO_LARGE);
}

}  // namespace
