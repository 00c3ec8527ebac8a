// E-community single sign-on: the vouch-for URL to the master (ports left out when they are
// the default), the master's reading of it (only for a return host of the e-community domain),
// the "KS-ECC" cookie between two servers (its expiry, name, port attribute, and a master host
// outside the domain refused), key names, the master test and the redirect URL of the layer's
// identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "webruntime/ropq/ropq.h"
#include "reverseproxy/daemon/authn/modules/ecsso/sso.h"
#include "reverseproxy/daemon/authn/modules/ecsso/vx_authn_ecsso.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "webruntime/cdsso/cdsso.h"
#include "webruntime/cdsso/cdsso_keytab.h"

extern const char* vx_host_name;

namespace {

// Takes over a malloc'ed string, frees it and returns a copy. Null becomes "(null)", so the tables
// below can write "no result" as an ordinary expected string.
std::string take(char* s) {
    std::string out = s != nullptr ? s : "(null)";
    free(s);
    return out;
}

// The key table outlives a single test and SetUp runs before each one, so a key that is already
// held is not added again. The buffer is handed to the table and not freed here.
void add_key(const char* name) {
    if (cdsso_keytab_search(name) != 0) {
        const char key[] = "0123456789abcdefFEDCBA98";
        auto* k = static_cast<unsigned char*>(malloc(24));
        // The literal is 25 bytes with its closing zero; only the 24 key bytes are copied.
        std::memcpy(k, key, 24);
        cdsso_keytab_add_buffer(name, k, 24);
    }
}

// Saves and restores the three globals that the code under test reads. The zeroed context has
// neither a virtual host nor a connector, so the server-wide settings apply, the listener counts
// as HTTPS, and this server's port is 443 or 80 by scheme.
class Ecsso : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = vx_cfg;
        savedDerived = vx_derived;
        savedHost = vx_host_name;
        std::memset(&context, 0, sizeof(context));
        cdsso_set_ec_cookie_domain(".example.com");
        // An empty configuration file, so there is no key stanza; SetUpFailuresPrintTheirTexts
        // relies on that.
        VxAuthnEcsso::initialize("/dev/null");
        vx_cfg.e_community_sso_e_community_name = const_cast<char*>("Company");
        vx_cfg.e_community_sso_master_authn_server = const_cast<char*>("master.example.com");
        vx_cfg.e_community_sso_vf_url = const_cast<char*>("/qvmsvf");
        // In minutes: 300 gives a window of 18000 seconds either way. The expiry cases shift the
        // created time by 301 minutes to land just outside it.
        vx_cfg.e_community_sso_ec_cookie_lifetime = 300;
        vx_cfg.e_community_sso_ec_cookie_token_privacy = 1;
        vx_cfg.e_community_sso_ec_cookie_token_integrity = 1;
        // With HTTP not served, a cookie made here carries only the HTTPS port.
        vx_cfg.server_http = 0;
        vx_host_name = "member.example.com";
        add_key("example.com");
    }
    void TearDown() override {
        vx_cfg = saved;
        vx_derived = savedDerived;
        vx_host_name = savedHost;
        cdsso_set_ec_cookie_domain(nullptr);
    }
    // An e-community cookie token of issuer, made as the issuer would make it, with the
    // created time moved by shift seconds and the given port values.
    std::string token(const char* issuer, int64_t shift, std::initializer_list<const char*> ports,
                      const char* name = "Company") {
        cdsso_attrlist_t* list = ropq_create_usr_attr_list();
        cdsso_usr_attr_t* attr = ropq_create_usr_attr("ks-ecc-https");
        // The number of values is what the callers vary: none makes the reader use the default
        // port, one is taken as the port, and two make the token unusable.
        for (const char* p : ports) {
            ropq_add_value_to_attr(p, attr);
        }
        ropq_add_attr_to_list(attr, list);
        cdsso_ecc_t* t = nullptr;
        EXPECT_EQ(cdsso_ecc_create(issuer, name, "/qvmsvf", list, &t), 0u);
        // Moved before encoding, so the token is properly protected and only its age is wrong.
        // Changing the encoded text instead would make it fail at decoding.
        t->created += shift;
        char* text = nullptr;
        uint32_t length = 0;
        // Flags 3 are privacy (2) and integrity (1), the same protection that SetUp configures for
        // the reader. With other flags, or another key name than the reader derives from the
        // domain, decoding would fail before the checks under test.
        EXPECT_EQ(cdsso_token_encode(CDSSO_TOKEN_ECC, "example.com", 3, t, 0, &text, &length),
                  0u);
        cdsso_ecc_free(&t);
        std::string out(text, length);
        cdsso_free(text);
        return out;
    }
    vx_config_settings saved;
    vx_derived_settings savedDerived;
    const char* savedHost;
    h_s_t context;
};

TEST_F(Ecsso, VouchForUrlLeavesDefaultPortsOutAndGoesOnlyToTheMasterOrTheDomain) {
    // master.example.com is allowed as the configured master and other.example.com as a host of
    // the domain. "example.com.evil.net" has the domain only at its front, so a search anywhere in
    // the name would wrongly let it through.
    struct Case {
        bool secure;
        const char* master;
        const char* port;
        const char* want;
    } const cases[] = {
        {true, "master.example.com", "443",
         "https://master.example.com/qvmsvf?Company&https://member.example.com/app/x?y=1"},
        {true, "master.example.com", "8443",
         "https://master.example.com:8443/qvmsvf?Company&https://member.example.com/app/x?y=1"},
        {false, "master.example.com", "80",
         "http://master.example.com/qvmsvf?Company&http://member.example.com/app/x?y=1"},
        {true, "other.example.com", "443",
         "https://other.example.com/qvmsvf?Company&https://member.example.com/app/x?y=1"},
        {true, "evil.example.net", "443", "(null)"},
        {true, "example.com.evil.net", "443", "(null)"},
        {true, "", "443", "(null)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(take(build_vf_redirect_url(&context, c.secure, c.master, c.port, "/qvmsvf",
                                             "/app/x?y=1")),
                  c.want)
            << c.master << ":" << c.port;
    }
}

TEST_F(Ecsso, MasterReadsTheVouchForUrlOnlyForAReturnHostOfTheDomain) {
    // The community name has to match exactly, so "company" fails. "example.com" fails as a return
    // host because a host must have at least one label in front of the domain; "a.b.example.com"
    // shows that several are fine.
    struct Case {
        const char* url;
        const char* want;
        unsigned long status;
    } const cases[] = {
        {"/qvmsvf?Company&https://member.example.com/app", "https://member.example.com/app", 0},
        {"/qvmsvf?Company&http://a.b.example.com:8080/x?q", "http://a.b.example.com:8080/x?q", 0},
        {"/qvmsvf?company&https://member.example.com/app", "(null)", SSO_BAD_URL},
        {"/qvmsvf?Other&https://member.example.com/app", "(null)", SSO_BAD_URL},
        {"/qvmsvf", "(null)", SSO_BAD_URL},
        {"/qvmsvf?Company", "(null)", SSO_BAD_URL},
        {"/qvmsvf?Company&", "(null)", SSO_BAD_URL},
        {"/qvmsvf?Company&https://evil.example.net/app", "(null)", SSO_BAD_URL},
        {"/qvmsvf?Company&https://example.com/app", "(null)", SSO_BAD_URL},
        {"/qvmsvf?Company&https://member.example.com@evil.net/", "(null)", SSO_BAD_URL},
        {"/qvmsvf?Company&/relative/path", "(null)", SSO_BAD_URL},
    };
    for (const Case& c : cases) {
        // 99 is neither 0 nor an expected failure, so each status compared below was really
        // written by the call.
        unsigned long st = 99;
        EXPECT_EQ(take(parse_vf_url(c.url, &st)), c.want) << c.url;
        EXPECT_EQ(st, c.status) << c.url;
    }
    // The master never vouches for a return host outside the domain (no library call).
    char* url = reinterpret_cast<char*>(1);
    unsigned long st = 0;
    sso_create_vouch_for(&context, 0, "https://evil.example.net/app", AZN_C_INVALID_HANDLE, &url,
                         &st);
    EXPECT_EQ(st, SSO_BAD_URL);
    EXPECT_EQ(url, nullptr);
}

TEST_F(Ecsso, EcCookieOfAnotherServerLeadsToItsMasterAndOfThisServerToNothing) {
    // This server makes the cookie; as the master it finds its own cookie.
    vx_host_name = "master.example.com";
    unsigned long st = 99;
    std::string value = take(build_ec_cookie_value(&context, &st));
    ASSERT_EQ(st, 0u);
    ASSERT_NE(value, "(null)");
    ASSERT_GT(value.size(), strlen("!.example.com"));
    // "!.example.com" is 13 characters long, the "!" and the 12 of the domain. The later cuts at
    // size - 13 rely on this check.
    EXPECT_EQ(value.substr(value.size() - 13), "!.example.com");
    EXPECT_EQ(take(consume_ec_cookie(&context, value.c_str(), true, "/qvmsvf", "/app")),
              "(null)");
    // A member reads it and goes to the master.
    vx_host_name = "member.example.com";
    EXPECT_EQ(take(consume_ec_cookie(&context, value.c_str(), true, "/qvmsvf", "/app")),
              "https://master.example.com/qvmsvf?Company&https://member.example.com/app");
    // The domain as the plug-in writes it, without the leading ".": the same domain.
    std::string bare = value.substr(0, value.size() - 13) + "!example.com";
    EXPECT_EQ(take(consume_ec_cookie(&context, bare.c_str(), true, "/qvmsvf", "/app")),
              "https://master.example.com/qvmsvf?Company&https://member.example.com/app");
    // Another domain after the "!", or none: not used.
    for (const char* d : {"!.example.net", "!ample.com", "!"}) {
        std::string other = value.substr(0, value.size() - 13) + d;
        EXPECT_EQ(take(consume_ec_cookie(&context, other.c_str(), true, "/qvmsvf", "/app")),
                  "(null)")
            << d;
    }

    // These cases call the other overload, which takes the token without the "!" part and reports
    // a status. Each token decodes well, so every refusal comes from one of the checks made after
    // decoding.
    struct Case {
        const char* issuer;
        int64_t shift;
        std::initializer_list<const char*> ports;
        const char* name;
        unsigned long status;
        const char* want;
    } const cases[] = {
        {"master.example.com", 0, {"8443"}, "Company", 0,
         "https://master.example.com:8443/qvmsvf?Company&https://member.example.com/app"},
        {"master.example.com", 0, {}, "Company", 0,
         "https://master.example.com/qvmsvf?Company&https://member.example.com/app"},
        {"master.example.com", 0, {"443", "8443"}, "Company", SSO_ECC_UNDECODABLE, "(null)"},
        {"master.example.com", -301 * 60, {"443"}, "Company", SSO_ECC_EXPIRED, "(null)"},
        {"master.example.com", 301 * 60, {"443"}, "Company", SSO_ECC_EXPIRED, "(null)"},
        {"master.example.com", 0, {"443"}, "Other", SSO_ECC_NAME_MISMATCH, "(null)"},
        {"evil.example.net", 0, {"443"}, "Company", SSO_BAD_URL, "(null)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        std::string t = token(c.issuer, c.shift, c.ports, c.name);
        char* url = nullptr;
        unsigned long s = 99;
        consume_ec_cookie(&context, true, t.c_str(), "/app", &url, &s);
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(take(url), c.want);
    }

    // Neither privacy nor integrity: no cookie is made or read.
    vx_cfg.e_community_sso_ec_cookie_token_privacy = 0;
    vx_cfg.e_community_sso_ec_cookie_token_integrity = 0;
    vx_cfg.server_pre_410_compatible_tokens = 0;
    EXPECT_EQ(take(build_ec_cookie_value(&context, &st)), "(null)");
    EXPECT_EQ(take(consume_ec_cookie(&context, value.c_str(), true, "/qvmsvf", "/app")),
              "(null)");
}

TEST_F(Ecsso, KeyNamesAndTheMasterTest) {
    add_key("dept.corp");
    add_key("sales.corp:corp");
    // The domain is one label deeper than the key, and the shorter name that is held is found.
    // Without such a key the answer is an empty string.
    EXPECT_EQ(VxAuthnEcsso::traditionalKeyNameFor(".a.dept.corp"), "dept.corp");
    EXPECT_EQ(VxAuthnEcsso::traditionalKeyNameFor(".nothing.here"), "");
    // With a prefix the name sought has the form "prefix:domain". A plain "dept.corp" key
    // therefore doesn't satisfy the second case, while the third, without a prefix, finds it for a
    // host below that domain.
    struct Case {
        const char* prefix;
        const char* host;
        const char* want;
    } const cases[] = {
        {"sales.corp", "sales.corp", "sales.corp:corp"},  // sales.corp:sales.corp is not held
        {"dept.corp", "dept.corp", "(null)"},
        {nullptr, "x.dept.corp", "dept.corp"},
    };
    for (const Case& c : cases) {
        char* key = nullptr;
        bool found = VxAuthnEcsso::getEcCookieKeyName(c.prefix, c.host, &key);
        EXPECT_EQ(found, std::strcmp(c.want, "(null)") != 0) << c.host;
        EXPECT_EQ(take(key), c.want) << c.host;
    }
    // Added only now, because the second case above needs them to be absent. With both held, the
    // name whose domain part is the longer one wins.
    add_key("dept.corp:dept.corp");
    add_key("dept.corp:corp");
    char* key = nullptr;
    EXPECT_TRUE(VxAuthnEcsso::getEcCookieKeyName("dept.corp", "dept.corp", &key));
    EXPECT_EQ(take(key), "dept.corp:dept.corp");

    vx_derived.ecsso_master_http_port = 80;
    vx_derived.ecsso_master_https_port = 443;
    // One master test each: the configured role, which protocols are enabled, and the host and
    // port asked about. The port decides which protocol must be enabled, so port 80 fails when
    // only HTTPS is on.
    struct Mas {
        int master;
        int http, https;
        const char* host;
        uint16_t port;
        int want;
    } const mas[] = {
        {1, 1, 1, "master.example.com", 443, 1},
        {1, 1, 1, "MASTER.example.com", 80, 1},
        {1, 0, 1, "master.example.com", 80, 0},  // HTTP not enabled
        {1, 1, 1, "master.example.com", 8443, 0},
        {1, 1, 1, "member.example.com", 443, 0},
        {0, 1, 1, "master.example.com", 443, 0},
        {1, 1, 1, nullptr, 443, 0},
    };
    for (const Mas& m : mas) {
        vx_cfg.e_community_sso_is_master_authn_server = m.master;
        vx_derived.auth_ecsso[0] = m.http;
        vx_derived.auth_ecsso[1] = m.https;
        EXPECT_EQ(VxAuthnEcsso::isMas(m.host, m.port), m.want)
            << (m.host ? m.host : "-") << ":" << m.port;
    }
}

// The set-up's failures are logged with their own texts (the reverse proxy's catalogue), not
// as unknown messages.
TEST_F(Ecsso, SetUpFailuresPrintTheirTexts) {
    // No key stanza in the configuration file: the key table cannot be configured.
    vx_derived.auth_ecsso[0] = vx_derived.auth_ecsso[1] = 1;
    // The log goes to stderr here, so the capture has to start before the set-up that writes to
    // it.
    testing::internal::CaptureStderr();
    uint32_t st = 0;
    EXPECT_FALSE(VxAuthnEcsso::setupConfigHandles(&st));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(st, 0u);
    EXPECT_NE(out.find("NTXAD0454E   Unable to configure the eCSSO authentication module for "
                       "domain/host 'member.example.com': status 0x13212064"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Unknown message"), std::string::npos) << out;
    // A failed set-up also switches the module off, so the 1 set above must be gone.
    EXPECT_EQ(vx_derived.auth_ecsso[0], 0);
}

TEST_F(Ecsso, RedirectUrlOfTheLayersIdentity) {
    // Kind 1 needs a URL in the first pair, kind 3 needs three pairs with the right names in the
    // right places, and kind 2 gives nothing even with a good URL. An empty token counts as
    // missing.
    struct Case {
        uint32_t kind;
        const char* names[3];
        const char* values[3];
        int32_t count;
        const char* want;
    } const cases[] = {
        {1, {"cdsso-redirect-url"}, {"https://b.example.com/x"}, 1, "https://b.example.com/x"},
        {1, {"cdsso-token"}, {"https://b.example.com/x"}, 1, "(null)"},
        {3, {"cdsso-redirect-url", "cdsso-token", "cdsso-referer"},
         {"https://b.example.com/x", "KS-CDSSO=tok", "KS-REFERER=r"}, 3,
         "https://b.example.com/x?KS-REFERER=r&KS-CDSSO=tok"},
        {3, {"cdsso-redirect-url", "cdsso-token", "cdsso-referer"},
         {"https://b.example.com/x?a=1", "KS-CDSSO=tok", "KS-REFERER=r"}, 3,
         "https://b.example.com/x?a=1&KS-REFERER=r&KS-CDSSO=tok"},
        {3, {"cdsso-redirect-url", "cdsso-token", "cdsso-referer"},
         {"https://b.example.com/x", "", "KS-REFERER=r"}, 3, "(null)"},
        {3, {"cdsso-redirect-url", "cdsso-token"}, {"https://b.example.com/x", "t"}, 2,
         "(null)"},
        {2, {"cdsso-redirect-url"}, {"https://b.example.com/x"}, 1, "(null)"},
    };
    for (const Case& c : cases) {
        // Entries beyond count stay null. The identity only borrows this array, so nothing in it
        // is to be freed.
        kqauthn_ident_pair_t pairs[3] = {};
        for (int i = 0; i < c.count; ++i) {
            pairs[i].name = const_cast<char*>(c.names[i]);
            pairs[i].value = const_cast<char*>(c.values[i]);
        }
        kqauthn_ident_info_t ident{};
        ident.kind = c.kind;
        ident.count = c.count;
        ident.attrs = pairs;
        EXPECT_EQ(take(build_sso_redirect_url(&ident)), c.want) << c.kind << " " << c.count;
    }
}

}  // namespace
