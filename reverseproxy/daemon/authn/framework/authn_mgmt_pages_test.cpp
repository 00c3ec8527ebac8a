// The management pages' request checks: the page code of a URI, the referer host and its
// patterns, the secret token without a session, and where the temporary-session page may
// redirect.
#include "reverseproxy/daemon/authn/framework/authn_mgmt_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/urls/http_url.h"
#include "reverseproxy/daemon/init/config_settings.h"

namespace {

// The code under test reads the global vx_cfg, so each test's changes to it are undone from the
// copy in TearDown. GoogleTest runs TearDown even when a fatal ASSERT leaves the test body early,
// so a failure here doesn't spill into the next test.
class MgmtPagesTest : public ::testing::Test {
  protected:
    void SetUp() override { saved = vx_cfg; }
    void TearDown() override { vx_cfg = saved; }

    // Sets [acnt-mgt] allowed-referers (kept alive by the fixture).
    void patterns(std::vector<std::string> list) {
        // The strings must be in place before their addresses are taken: pointers holds addresses
        // of the characters inside texts, so changing texts later would leave the setting
        // dangling.
        texts = std::move(list);
        pointers.clear();
        for (std::string& t : texts) {
            pointers.push_back(t.data());
        }
        // The null entry marks the end of the pattern list, as the setting carries no count.
        pointers.push_back(nullptr);
        // An empty list is passed as a null setting, not as an array holding just the terminator;
        // GoodReferers relies on this for its "validation is off" case.
        vx_cfg.acnt_mgt_allowed_referers = texts.empty() ? nullptr : pointers.data();
    }

    vx_config_settings saved;
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

// The cross-domain page hands the target URL on as the browser sent it, though the request's
// canonical path has merged its "//" and decoded it.
TEST_F(MgmtPagesTest, CrossDomainTargetAsSent) {
    const struct {
        const char* target;
        const char* want;
    } cases[] = {
        {"/qvmscdsso/http://b.example.com/app/x?y=1&z", "/http://b.example.com/app/x?y=1&z"},
        {"/QVMSCDSSO/https://b.example.com:8443/a%20b", "/https://b.example.com:8443/a%20b"},
        {"http://a.example.com:8080/qvmscdsso/http://b.example.com/",
         "/http://b.example.com/"},
        {"/qvmscdsso", ""},
        {"/qvmscdsso/", "/"},
        // Not the page's name as sent: the canonical form's text after it.
        {"/./qvmscdsso/http://b.example.com/", "/http:/b.example.com/"},
    };
    for (const auto& c : cases) {
        HTTPUrl url;
        ASSERT_EQ(url.set(c.target), 0u) << c.target;
        EXPECT_EQ(cdsso_request_target(url.getURI().c_str(), url.getRequestURI().c_str()),
                  c.want)
            << c.target;
    }
}

TEST_F(MgmtPagesTest, PageCodes) {
    // The two settings differ in form: the vouch-for URL has its leading slash, the switch-user
    // page is a bare file name that must match "/switchuser.html". The casts are needed because
    // the fields are char*; the literals must not be written through them.
    vx_cfg.e_community_sso_vf_url = const_cast<char*>("/qvmsvf");
    vx_cfg.acnt_mgt_switch_user = const_cast<char*>("switchuser.html");
    // The names match at the start of the path, without regard to case, and a query is ignored.
    // Since "/qvmslogoutanything" counts as a logout, the longer "-nomas" name has to be told
    // apart from the plain logout prefix, and "/private/qvmslogout" is no management page at all.
    const struct {
        const char* uri;
        uint32_t code;
    } cases[] = {
        {"/QVMSLOGOUT-NOMAS", MGMT_CODE_LOGOUT_NOMAS},
        {"/qvmslogout-nomas?token=1", MGMT_CODE_LOGOUT_NOMAS},
        {"/qvmslogout", MGMT_CODE_LOGOUT},
        {"/qvmslogoutanything", MGMT_CODE_LOGOUT},
        {"/qvmspasswd.form", MGMT_CODE_PASSWD_FORM},
        {"/QvmsPasswd", MGMT_CODE_PASSWD_PAGE},
        {"/qvmscdsso/x", MGMT_CODE_CDSSO},
        {"/qvmslogin.form", MGMT_CODE_LOGIN_FORM},
        {"/qvmsvf?x", MGMT_CODE_VOUCH_FOR},
        {"/switchuser.html", MGMT_CODE_SWITCH_USER_PAGE},
        {"/qvmssu.form", MGMT_CODE_SWITCH_USER_FORM},
        {"/qvmscertpromptstage2", MGMT_CODE_CERT_PROMPT},
        {"/qvmscertpromptstagen", MGMT_CODE_CERT_PROMPT},
        {"/qvmscertpromptinit", MGMT_CODE_NONE},
        {"/qvmsdisplace", MGMT_CODE_DISPLACE},
        {"/qvmsskip", MGMT_CODE_SKIP},
        {"/qvmstempsession?url=/", MGMT_CODE_TEMP_SESSION},
        {"/qvmsother", MGMT_CODE_NONE},
        {"/private/qvmslogout", MGMT_CODE_NONE},
        {"", MGMT_CODE_NONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_mgmt_uri_text(c.uri), c.code) << c.uri;
    }
    // With both settings null the same "/qvmsvf" that gave MGMT_CODE_VOUCH_FOR above must give
    // none, so a null name has to be taken as "no such page" and not compared.
    vx_cfg.e_community_sso_vf_url = nullptr;
    vx_cfg.acnt_mgt_switch_user = nullptr;
    EXPECT_EQ(classify_mgmt_uri_text("/qvmsvf"), MGMT_CODE_NONE);
    EXPECT_EQ(classify_mgmt_uri_text("/x"), MGMT_CODE_NONE);
}

TEST_F(MgmtPagesTest, RefererHosts) {
    // The text starts after the scheme's "//". Leading blanks, user information up to the "@", and
    // port, path, query or fragment are dropped, while an IPv6 host keeps its brackets so that its
    // colons aren't taken for a port.
    const struct {
        const char* text;
        const char* host;
    } cases[] = {
        {"www.example", "www.example"},
        {" \twww.example:8080/a/b", "www.example"},
        {"[::1]:8443/page", "[::1]"},
        {"[fe80::1%25eth0]/x", "[fe80::1%25eth0]"},
        {"[::1]", "[::1]"},
        {"good.example@evil.example/", "evil.example"},
        {"user:pw@evil.example:81/", "evil.example"},
        {"evil.example?good.example", "evil.example"},
        {"evil.example#good.example", "evil.example"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(referer_host(c.text), c.host) << c.text;
    }
}

TEST_F(MgmtPagesTest, GoodReferers) {
    auto good = [](const std::string& host, const std::string& referer) {
        return isGoodReferer(host.data(), host.size(), referer.data(), referer.size());
    };
    patterns({});
    EXPECT_TRUE(good("a", "b"));  // no patterns: referer validation is off
    // "%HOST%" stands for the request's own host. "*.trusted.example" needs a label before the
    // dot, so "app.trusted.example" passes and "trusted.example" alone doesn't.
    patterns({"%HOST%", "*.trusted.example"});
    // The long names probe the length limit: 511 characters still match, 600 don't, even when both
    // sides are equal. A referer of 511 plus "evil" must fail, because a comparison that cut it to
    // 511 would find the two equal.
    const std::string base(500, 'x');
    const struct {
        std::string host;
        std::string referer;
        bool good;
    } cases[] = {
        {"WWW.Example", "www.example", true},
        {"www.example", "www.example.evil", false},
        {"www.example", "app.trusted.example", true},
        {"www.example", "trusted.example", false},
        {"[::1]", "[::1]", true},
        {base + ".example", base + ".example", true},             // 508 characters
        {std::string(511, 'h'), std::string(511, 'h'), true},
        {std::string(511, 'h'), std::string(511, 'h') + "evil", false},  // no cut at 511
        {std::string(600, 'h'), std::string(600, 'h'), false},
        {"www.example", std::string(600, 'a') + ".trusted.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(good(c.host, c.referer), c.good) << c.host.size() << " " << c.referer;
    }
}

TEST_F(MgmtPagesTest, RefererOfARequest) {
    patterns({"%HOST%"});
    const struct {
        uint32_t code;
        const char* host;
        const char* referer;
        unsigned long status;
    } cases[] = {
        {MGMT_CODE_PASSWD_FORM, "srv:8080", "http://srv:8080/qvmspasswd", 0},
        {MGMT_CODE_PASSWD_FORM, "srv:8080", "HTTPS://SRV/page", 0},
        {MGMT_CODE_PASSWD_FORM, "srv:8080", nullptr, MGMT_S_BAD_REFERER},
        {MGMT_CODE_PASSWD_FORM, nullptr, "http://srv/", MGMT_S_BAD_REFERER},
        {MGMT_CODE_PASSWD_FORM, "srv", "ftp://srv/", MGMT_S_BAD_REFERER},
        {MGMT_CODE_PASSWD_FORM, "srv", "//srv/", MGMT_S_BAD_REFERER},
        {MGMT_CODE_LOGOUT, "srv", "http://other/", MGMT_S_BAD_REFERER},
        {MGMT_CODE_LOGOUT, "[::1]:8443", "https://[::1]:8443/x", 0},
        {MGMT_CODE_LOGOUT, "[::1]:8443", "https://[::2]:8443/x", MGMT_S_BAD_REFERER},
        {MGMT_CODE_PASSWD_PAGE, "srv", nullptr, 0},  // the page itself is not checked
        {MGMT_CODE_TEMP_SESSION, "srv", "http://other/", 0},
    };
    for (const auto& c : cases) {
        // A new request for each case keeps headers of the previous one from standing in for a
        // missing Host or Referer.
        HTTPRequest request;
        if (c.host != nullptr) {
            request.getHeaders().put("Host", c.host);
        }
        if (c.referer != nullptr) {
            request.getHeaders().put("Referer", c.referer);
        }
        // Starting at 1 shows that a 0 was written by validateReferer and isn't just the initial
        // value.
        unsigned long status = 1;
        validateReferer(c.code, &request, &status);
        EXPECT_EQ(status, c.status) << c.code << " " << (c.referer ? c.referer : "-");
    }
}

TEST_F(MgmtPagesTest, SecretTokenWithoutASession) {
    HTTPRequest request;
    ASSERT_EQ(request.getUrl().set("/qvmslogout?token=abc"), 0u);
    unsigned long status = 1;
    vx_cfg.acnt_mgt_enable_secret_token_validation = 0;
    validate_secret_token(MGMT_CODE_LOGOUT, nullptr, &request, nullptr, &status);
    EXPECT_EQ(status, 0u);
    // Turning validation on changes the outcome of the same request from 0 to a bad token,
    // although it carries "token=abc".
    vx_cfg.acnt_mgt_enable_secret_token_validation = 1;
    validate_secret_token(MGMT_CODE_LOGOUT, nullptr, &request, nullptr, &status);
    EXPECT_EQ(status, MGMT_S_BAD_SECRET_TOKEN);  // an empty session index never matches
    // The password page isn't subject to the token check. The status still holds the previous
    // error here, so the 0 also shows that the call resets it.
    validate_secret_token(MGMT_CODE_PASSWD_PAGE, nullptr, &request, nullptr, &status);
    EXPECT_EQ(status, 0u);
}

TEST_F(MgmtPagesTest, TemporarySessionRedirects) {
    const struct {
        const char* url;
        bool withPatterns;
        bool ok;
    } cases[] = {
        {"/app/", false, true},
        {"/", false, true},
        {"//elsewhere/", false, false},
        {"/\\elsewhere/", false, false},
        {"http://elsewhere/", false, false},
        {"http://srv:8080/app", false, false},  // no patterns: no other host at all
        {"http://srv:8080/app", true, true},
        {"https://SRV/app", true, true},
        {"http://elsewhere/", true, false},
        {"http://srv@elsewhere/", true, false},
        {"http://srv\\@elsewhere/", true, false},
        {"javascript:alert(1)", true, false},
        {"https://[/", true, false},                 // no host a browser would go to
        {"https://[::1]:8080/", true, false},        // another host than srv
        {"http://srv%2eevil.example/", true, false},
        {"http://.srv/", true, false},
        {"/a\r\nSet-Cookie: x=1", false, false},
        {"/a b", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // The patterns are set anew for each case, as vx_cfg keeps its value from one turn of the
        // loop to the next.
        patterns(c.withPatterns ? std::vector<std::string>{"%HOST%"} : std::vector<std::string>{});
        EXPECT_EQ(temp_session_redirect_ok("srv:8080", c.url), c.ok) << c.url;
    }
}

}  // namespace
