// The add-on as the authentication layer loads it for "ssl": its module arguments and
// configuration file, the rule result as a DN, a user name or a registry search against a test
// directory server (slapd), the identity record it hands back and the statuses it leaves.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/ksira/registry.h"
#include "tests/fixtures/slapd_fixture.h"
#include "webruntime/authn/modules/certmapauthn/certmap_status.h"
#include "webruntime/ksauthnv2/ksauthnv2.h"

namespace {

namespace fs = std::filesystem;

// Entry points of the loaded module. A pointer stays null when the library did not load or lacks
// the symbol.
struct Addon {
    void* lib = nullptr;
    ks_pam_sm_fn init = nullptr;
    ks_pam_sm_fn authenticate = nullptr;
    ks_pam_sm_fn chauthtok = nullptr;
};

// Loads the library on the first call and returns the same object from then on. All tests
// therefore share one copy of the module, and the rule set by the latest init() stays in force for
// every later authenticate(). Nothing here closes the library.
Addon& addon() {
    static Addon a = [] {
        Addon x;
        const char* path = std::getenv("KS_CERTMAP_ADDON");
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test;
        // RTLD_LOCAL keeps the pam_sm_* names from serving other libraries' lookups.
        x.lib = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (x.lib != nullptr) {
            x.init = reinterpret_cast<ks_pam_sm_fn>(dlsym(x.lib, "pam_sm_init"));
            x.authenticate = reinterpret_cast<ks_pam_sm_fn>(dlsym(x.lib, "pam_sm_authenticate"));
            x.chauthtok = reinterpret_cast<ks_pam_sm_fn>(dlsym(x.lib, "pam_sm_chauthtok"));
        }
        return x;
    }();
    return a;
}

// The status is stored as the pointer value itself, not as the address of a number, so it must be
// cast and never dereferenced. The result 0xFFFFFFFF means that the handle holds no status.
uint32_t status_of(ks_pam_handle_t* h) {
    const void* st = nullptr;
    return ks_pam_get_data(h, KQ_STATUS, &st) == KS_PAM_SUCCESS
               ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(st))
               : 0xFFFFFFFFu;
}

// A status of 0xFFFFFFFF here means that the module stored none, so ModuleArguments compares the
// field only after a failed start.
struct InitResult {
    int pam = -1;
    uint32_t status = 0;
    std::string out;  // what the module wrote to standard output
};

// pam_sm_init with the arguments split at blanks, as the layer splits an entry's arguments.
InitResult init(const std::string& args) {
    std::vector<std::string> words;
    size_t p = 0;
    while (p < args.size()) {
        size_t e = args.find(' ', p);
        if (e == std::string::npos) e = args.size();
        // Empty pieces are dropped, so several blanks count as one. For example "debug= 4 rule=/r"
        // becomes the three words "debug=", "4" and "rule=/r".
        if (e > p) words.push_back(args.substr(p, e - p));
        p = e + 1;
    }
    std::vector<const char*> argv;
    // The pointers refer to the strings in words, which must not be changed or resized until the
    // module's init has returned.
    for (const auto& w : words) argv.push_back(w.c_str());
    ks_pam_handle_t* h = nullptr;
    ks_pam_start("ssl", nullptr, nullptr, &h);
    InitResult r;
    // The module traces to standard output; the capture spans just the init call, so out holds
    // nothing from the setup around it.
    testing::internal::CaptureStdout();
    r.pam = addon().init(h, 0, static_cast<int>(argv.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    // Read before ks_pam_end, because the status is kept in the handle.
    r.status = status_of(h);
    ks_pam_end(h, 0);
    return r;
}

// Holds copies of everything the module hands back, so a result can still be examined after its
// handle has ended. An empty identity stands both for a missing record and for a record without a
// name.
struct AuthResult {
    int pam = -1;
    uint32_t status = 0;
    uint32_t kind = 0;
    std::string identity;
    std::string mechanism;
    std::map<std::string, std::string> attrs;
};

// Runs one authentication on a fresh handle, so status and identity cannot carry over from an
// earlier call. What does carry over is the module's rule, so init() or use_rule() has to come
// first.
AuthResult authenticate(const std::vector<kqauthn_cert_item_t>& items, const char* method = "ssl") {
    kqauthn_cert_data_t cert{static_cast<uint32_t>(items.size()), 0, items.data()};
    kqauthn_info_t info{};
    info.data = &cert;
    ks_pam_handle_t* h = nullptr;
    ks_pam_start("ssl", nullptr, nullptr, &h);
    ks_pam_set_item(h, KS_PAM_KQ_METHOD, method);
    // The chain info, cert, items lives in this function and its caller, and outlasts ks_pam_end.
    // The null cleanup argument fits that: the handle has nothing to free.
    ks_pam_set_data(h, KQ_AUTH_INFO, &info, nullptr);
    AuthResult r;
    r.pam = addon().authenticate(h, 0, 0, nullptr);
    r.status = status_of(h);
    const void* v = nullptr;
    // After a refusal there may be no identity record; the fields of r then keep their defaults,
    // which is why refused cases compare identity with "".
    if (ks_pam_get_data(h, KQ_IDENT_INFO, &v) == KS_PAM_SUCCESS && v != nullptr) {
        const auto* id = static_cast<const kqauthn_ident_info_t*>(v);
        r.kind = id->kind;
        r.identity = id->identity != nullptr ? id->identity : "";
        r.mechanism = id->text3 != nullptr ? id->text3 : "";
        for (int32_t i = 0; i < id->count; ++i) {
            // If a name occurs more than once, the last value wins.
            r.attrs[id->attrs[i].name] = id->attrs[i].value;
        }
    }
    ks_pam_end(h, 0);
    return r;
}

// The length excludes the terminating NUL, so an empty value becomes an item of length 0.
kqauthn_cert_item_t item(int32_t id, const char* value) {
    return kqauthn_cert_item_t{id, value, static_cast<int32_t>(std::strlen(value))};
}

// Declares the two prefixes that the rule bodies use. The text output method keeps an XML
// declaration and markup escaping out of the result, which has to begin with the rule's own "!".
constexpr char kSheetHead[] =
    "<?xml version=\"1.0\"?>\n"
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"\n"
    "  xmlns:stsuuser=\"urn:orvane:names:ONEXO:1.0:stsuuser\"\n"
    "  xmlns:certmap=\"urn:orvane:names:certmap\">\n<xsl:output method=\"text\"/>\n";
// Goes inside a select attribute in double quotes, hence the single quotes around the attribute
// name in the path.
constexpr char kEmail[] =
    "certmap:ldap-filter-escape(//stsuuser:Attribute[@name='SubjectEmail']/stsuuser:Value)";

// The body is inserted as it stands, so it must be well-formed XML content. A bare ">" as in
// "(uid>=*)" is allowed in text, but "<" and "&" would have to be written as entities.
std::string sheet(const std::string& body) {
    return std::string(kSheetHead) + "<xsl:template match=\"/\">" + body +
           "</xsl:template>\n</xsl:stylesheet>\n";
}

// The directory, the server and the module are shared by all tests of the suite. A test that
// switches the registry has to switch it back, and one that needs a certain rule has to load it
// itself.
class CertMapAuthn : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/certmap-addon-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir + "/root/etc");
        // The mail entry of this stanza goes with the credential attribute "tagvalue_mail" that
        // RegistrySearchMapsToOneUser expects.
        std::ofstream(dir + "/root/etc/ks.conf") << "[ldap-ext-cred-tags-41]\nmail = mail\n";
        setenv("KS_INSTALL_ROOT", (dir + "/root").c_str(), 1);
        server = new kstest::Slapd;
        // The entries are added only if the server started, so why describes the first step that
        // failed. The twins share one address for the ambiguous search, and the last entry has a
        // comma inside its cn, written \2C in the DN, for PrincipalDnKeepsAnEscapedComma.
        ok = server->start(&why) &&
             server->add(
                 "dn: uid=alice,o=example\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice\n"
                 "sn: A\nmail: alice@example.com\n\n"
                 "dn: uid=twin1,o=example\nobjectClass: inetOrgPerson\nuid: twin1\ncn: Twin\n"
                 "sn: T\nmail: twin@example.com\n\n"
                 "dn: uid=twin2,o=example\nobjectClass: inetOrgPerson\nuid: twin2\ncn: Twin\n"
                 "sn: T\nmail: twin@example.com\n\n"
                 "dn: cn=a\\2CO=x,o=example\nobjectClass: inetOrgPerson\ncn: a,O=x\nsn: A\n\n",
                 &why);
        if (ok) {
            // The switch comes before the reset, so that lookups after it go to this server.
            server->use_as_registry();
            ksreg::reset_registry();
        }
    }
    static void TearDownTestSuite() {
        // The registry client is reset while the server still exists, and only then is the server
        // deleted.
        ksreg::reset_registry();
        delete server;
        fs::remove_all(dir);
    }
    void SetUp() override {
        // Checked before each test, so a library that failed to load shows up as a test failure
        // and not as a call through a null pointer.
        ASSERT_NE(addon().init, nullptr) << dlerror();
        ASSERT_TRUE(ok) << why;
    }
    // Writing to a name again replaces the old text. The stream closes at the end of its
    // statement, so the file is complete by the time the path is returned.
    static std::string write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    // Starts the add-on with the rule.
    static void use_rule(const std::string& body) {
        std::string path = write("rule.xsl", sheet(body));
        // Replaces the rule loaded before. ASSERT_EQ leaves only this helper: the calling test
        // records the failure but carries on.
        ASSERT_EQ(init("rule=" + path).pam, 0);
    }

    static inline std::string dir;
    static inline kstest::Slapd* server = nullptr;
    static inline bool ok = false;
    static inline std::string why;
};

TEST_F(CertMapAuthn, ModuleArguments) {
    std::string rule = write("dn.xsl", sheet("!<xsl:value-of select=\"//stsuuser:Principal//stsuuser:Value\"/>!"));
    // init() splits at blanks, so a path through this directory reaches the module as two words,
    // "cfgfile=.../with" and "blank/certmap.conf", which the module has to join again.
    fs::create_directories(dir + "/with blank");
    std::string cfg = dir + "/with blank/certmap.conf";
    std::ofstream(cfg) << "[cert-map-authn]\nrules-file = " << rule << "\n";
    // A readable configuration with the right stanza but no rules-file: its status is that of a
    // missing rule, not that of an unreadable file.
    std::string no_rules = write("norules.conf", "[cert-map-authn]\ndebug-level = 2\n");
    struct Case {
        const char* name;
        std::string args;
        int pam;
        uint32_t status;  // "KQ-STATUS" after a failure
        const char* out;  // a text the module traced, or null
    } cases[] = {
        // The path runs up to "rule=", less the blank; the rule= value is then not used.
        {"cfgfile with a blank", "cfgfile=" + cfg + " rule=/nonexistent.xsl", 0, 0, nullptr},
        {"debug and a separate number", "debug= 4 rule=" + rule, 0, 0,
         "setting debug to level 4"},
        {"no rules-file", "cfgfile=" + no_rules, CERTMAP_PAM_FAILURE, CERTMAP_E_GENERAL, nullptr},
        {"no rule at all", "debug=1", CERTMAP_PAM_FAILURE, CERTMAP_E_GENERAL,
         "No rule file was supplied"},
        {"unreadable configuration", "cfgfile=/nonexistent/certmap.conf", CERTMAP_PAM_FAILURE,
         CERTMAP_E_BAD_ARGUMENT, nullptr},
        {"rule that does not compile", "rule=" + write("bad.xsl", "<xsl:stylesheet"),
         CERTMAP_PAM_FAILURE, CERTMAP_E_RULE, nullptr},
    };
    for (const auto& c : cases) {
        InitResult r = init(c.args);
        EXPECT_EQ(r.pam, c.pam) << c.name;
        if (c.pam != 0) {
            // After a successful start the status is left unchecked; the table's 0 is only a
            // filler there.
            EXPECT_EQ(r.status, c.status) << c.name;
        }
        if (c.out != nullptr) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << ": " << r.out;
        }
        // A failed start leaves a module that refuses every authentication.
        if (c.pam != 0) {
            EXPECT_EQ(authenticate({item(616, "CN=x")}).pam, CERTMAP_PAM_FAILURE) << c.name;
        }
    }
    // The last case left the module refusing everything, so it is started again with a good rule
    // before the checks below.
    init("debug=0 rule=" + rule);
    // A DN the rule gives is attached unchanged; the registry must know its user (time of day).
    EXPECT_EQ(authenticate({item(616, "uid=alice,o=example")}, "SSL").identity,
              "uid=alice,o=example");
    // The method name "SSL" was served above in spite of its capitals. Another method gets a code
    // of its own, distinct from the failure code of a refused certificate.
    EXPECT_EQ(authenticate({item(616, "CN=x")}, "password").pam, CERTMAP_PAM_NOT_SERVED);

    ks_pam_handle_t* h = nullptr;
    ks_pam_start("ssl", nullptr, nullptr, &h);
    // Password changes are refused whatever the handle holds: it carries no method and no
    // certificate here, yet a status specific to this call is left behind.
    EXPECT_EQ(addon().chauthtok(h, 0, 0, nullptr), CERTMAP_PAM_FAILURE);
    EXPECT_EQ(status_of(h), CERTMAP_E_CHAUTHTOK);
    ks_pam_end(h, 0);
}

TEST_F(CertMapAuthn, RegistrySearchMapsToOneUser) {
    use_rule("!userreg base='o=example' attr 'uid' !(mail=<xsl:value-of select=\"" +
             std::string(kEmail) + "\"/>)!");
    AuthResult r = authenticate({item(616, "CN=Alice,O=example"), item(619, "alice@example.com")});
    ASSERT_EQ(r.pam, 0) << std::hex << r.status;
    EXPECT_EQ(r.identity, "uid=alice,o=example");  // the user name through its DN
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.mechanism, "SSL Client Certificate");
    EXPECT_EQ(r.attrs["tagvalue_mail"], "alice@example.com");

    // An address maps only if exactly one entry carries it: two hits are refused just like none.
    // Escaping turns "*" into \2a, which the filter compares as a literal star instead of a
    // wildcard.
    struct Case {
        const char* email;
        uint32_t status;
    } refused[] = {
        {"twin@example.com", CERTMAP_E_NO_MATCH},   // two entries match
        {"*)(uid=*", CERTMAP_E_NO_MATCH},           // escaped: matches nobody
        {"*", CERTMAP_E_NO_MATCH},
        {"nobody@example.com", CERTMAP_E_NO_MATCH},
    };
    for (const auto& c : refused) {
        AuthResult f = authenticate({item(616, "CN=x"), item(619, c.email)});
        EXPECT_EQ(f.pam, CERTMAP_PAM_FAILURE) << c.email;
        EXPECT_EQ(f.status, c.status) << c.email;
        // A refused certificate must not leave a partial identity, even when the search did find
        // entries, as it does for the twins.
        EXPECT_EQ(f.identity, "") << c.email;
    }
}

// The sample rule shipped in data/: the certificate's e-mail address, escaped, in the filter.
TEST_F(CertMapAuthn, SampleRuleEscapesTheCertificateEmail) {
    std::string rule = std::string(std::getenv("KS_SOURCE_DIR")) + "/data/certmap/certmap-email.xsl";
    // The shipped stylesheet is loaded directly, without sheet(), so the file is tested exactly as
    // it stands.
    ASSERT_EQ(init("rule=" + rule).pam, 0);
    EXPECT_EQ(authenticate({item(616, "CN=A"), item(619, "alice@example.com")}).identity,
              "uid=alice,o=example");
    // The same address under another item number, 672 instead of 619, has to map to the same user.
    EXPECT_EQ(authenticate({item(616, "CN=A"), item(672, "alice@example.com")}).identity,
              "uid=alice,o=example");
    // The last value is the three characters \2a, a star that is already escaped. The backslash
    // must itself be escaped, giving \5c2a, or the filter would decode the value to a star.
    for (const char* email : {"*)(uid=*", "*", "alice@example.com)(uid=*", "\\2a"}) {
        AuthResult r = authenticate({item(616, "CN=A"), item(619, email)});
        EXPECT_EQ(r.pam, CERTMAP_PAM_FAILURE) << email;
        EXPECT_EQ(r.status, CERTMAP_E_NO_MATCH) << email;
    }
    AuthResult none = authenticate({item(616, "CN=A")});
    EXPECT_EQ(none.status, CERTMAP_E_NO_MATCH);  // "no-matching-rule"
}

// The other sample rule: the CN of a certificate under the organisation's CA (an issuer whose
// organisation is "Example", no other), escaped in the filter, names the user; the entry's DN
// is the identity. The certificate's elements are those the toolkit gives: the issuer's DN and
// each of its organisations.
TEST_F(CertMapAuthn, SampleRuleEscapesTheCertificateCn) {
    std::string rule = std::string(std::getenv("KS_SOURCE_DIR")) + "/data/certmap/certmap-cn.xsl";
    ASSERT_EQ(init("rule=" + rule).pam, 0);
    const char* ca = "CN=Users CA,O=Example,C=US";
    // The issuer's DN and its organisations are given separately because the DN text alone can
    // mislead: "OU=O=Example,O=Rogue" contains "O=Example", yet its only organisation is "Rogue".
    // The whole value has to agree, since "Examples" and "Example Holdings" also begin with the
    // right word. The second row shows that one matching organisation among several is enough.
    struct Case {
        const char* issuer;
        std::vector<const char*> organisations;
        const char* cn;
        const char* identity;  // "" when refused with 0x132120CA
    } cases[] = {
        {ca, {"Example"}, "alice", "uid=alice,o=example"},
        {"CN=Users CA,O=Other,O=Example", {"Other", "Example"}, "alice", "uid=alice,o=example"},
        {"CN=Other CA,O=Elsewhere", {"Elsewhere"}, "alice", ""},  // "no-matching-rule"
        {"CN=Users CA,O=Examples,C=US", {"Examples"}, "alice", ""},
        {"CN=Users CA,O=Example Holdings", {"Example Holdings"}, "alice", ""},
        {"CN=Users CA,O=Example\\, Inc.", {"Example, Inc."}, "alice", ""},
        // The organisation only inside another value of the DN.
        {"CN=Rogue\\,O=Example,O=Rogue", {"Rogue"}, "alice", ""},
        {"OU=O=Example,O=Rogue", {"Rogue"}, "alice", ""},
        {ca, {"Example"}, "*", ""},
        {ca, {"Example"}, "alice)(uid=*", ""},
        {ca, {"Example"}, "*)(objectClass=*", ""},
        {ca, {"Example"}, "", ""},
    };
    for (const auto& c : cases) {
        std::vector<kqauthn_cert_item_t> items = {item(616, "CN=x"), item(610, c.cn),
                                                  item(656, c.issuer)};
        // One item for each organisation, all with the same number, so an issuer with two of them
        // yields two 654 items in the order listed.
        for (const char* o : c.organisations)
            items.push_back(item(654, o));
        AuthResult r = authenticate(items);
        EXPECT_EQ(r.identity, c.identity) << c.issuer << " / " << c.cn;
        // An empty identity in the table marks a refusal, for which the return code and the status
        // are checked as well.
        if (*c.identity == '\0') {
            EXPECT_EQ(r.pam, CERTMAP_PAM_FAILURE) << c.cn;
            EXPECT_EQ(r.status, CERTMAP_E_NO_MATCH) << c.cn;
        }
    }
}

TEST_F(CertMapAuthn, ResultForms) {
    // The bodies are literal text, so the certificate passed in does not affect the result; each
    // row tests only how the text between the exclamation marks is read.
    struct Case {
        const char* name;
        std::string body;
        int pam;
        const char* identity;
    } cases[] = {
        {"attribute DN selects the entry's DN",
         "!userreg base='o=example' attr 'DN' !(uid=alice)!", 0, "uid=alice,o=example"},
        {"a DN, no search", "!uid=alice,o=example!", 0, "uid=alice,o=example"},
        {"a DN the registry does not know", "!uid=ghost,o=example!", CERTMAP_PAM_FAILURE, ""},
        {"no-matching-rule", "!rule said no-matching-rule here!", CERTMAP_PAM_FAILURE, ""},
        {"empty result", "!!", CERTMAP_PAM_FAILURE, ""},
        {"empty found value", "!userreg base='o=example' attr 'description' !(uid=alice)!",
         CERTMAP_PAM_FAILURE, ""},
        {"filter that does not parse", "!userreg base='o=example' attr 'uid' !(uid=alice!",
         CERTMAP_PAM_FAILURE, ""},
        {"filter with a bare star in an ordering match",
         "!userreg base='o=example' attr 'uid' !(uid>=*)!", CERTMAP_PAM_FAILURE, ""},
        {"one quote", "!userreg base='o=example!", CERTMAP_PAM_FAILURE, ""},
    };
    for (const auto& c : cases) {
        // Restarts the module for each row, so no row depends on the rule before it.
        use_rule(c.body);
        AuthResult r = authenticate({item(616, "CN=x")});
        EXPECT_EQ(r.pam, c.pam) << c.name;
        EXPECT_EQ(r.identity, c.identity) << c.name;
        if (c.pam != 0) {
            // A refusal may come from the mapping or from the later time-of-day check, as for a DN
            // that needs no search but is unknown to the registry. Either status is accepted, and
            // the table does not say which.
            EXPECT_TRUE(r.status == CERTMAP_E_NO_MATCH || r.status == CERTMAP_E_TOD)
                << c.name << std::hex << r.status;
        }
    }
}

TEST_F(CertMapAuthn, PrincipalDnKeepsAnEscapedComma) {
    use_rule("!<xsl:value-of select=\"//stsuuser:Principal//stsuuser:Value\"/>!");
    // The C++ literal holds a backslash followed by 2C, the hexadecimal escape of a comma in a DN.
    // Were it decoded to a bare comma, the name would read CN=a,O=x,O=example and gain a
    // component.
    AuthResult r = authenticate({item(616, "CN=a\\2CO=x,O=example")});
    ASSERT_EQ(r.pam, 0) << std::hex << r.status;
    // The spelling is the certificate's, with capital CN and O, although the directory entry was
    // added in lower case: the DN is passed on, not replaced by the entry's own.
    EXPECT_EQ(r.identity, "CN=a\\2CO=x,O=example");
}

// A time-of-day refusal, with the registry file whose user may log in at no time.
TEST_F(CertMapAuthn, TimeOfDayRefusal) {
    // A day that is not today (UTC).
    static const char* const days[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    time_t now = time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    // Adding 3 modulo 7 cannot give today: on a Friday, 5 + 3 = 8 and 8 % 7 = 1, "mon". The chosen
    // day is at least three days off in either direction, so passing midnight during the test does
    // no harm. The entry says utc to agree with gmtime_r.
    std::string reg = write("registry.conf", std::string("[user:night]\ndn = cn=night,o=example\n") +
                                                 "tod-access = " + days[(t.tm_wday + 3) % 7] +
                                                 " 0000-2359 utc\n");
    // Turns the registry from the slapd to the file just written. The environment is changed first
    // and the reset follows, so that the next lookup uses the file.
    unsetenv("KS_KSIRA_TYPE");
    setenv("KS_KSIRA_REGISTRY_FILE", reg.c_str(), 1);
    ksreg::reset_registry();
    // The rule gives the DN outright, so no directory search takes part and the refusal comes from
    // the user's tod-access entry.
    use_rule("!cn=night,o=example!");
    AuthResult r = authenticate({item(616, "CN=night")});
    EXPECT_EQ(r.pam, CERTMAP_PAM_FAILURE);
    EXPECT_EQ(r.status, CERTMAP_E_TOD);
    // The environment and the registry client belong to the whole process, so the slapd has to be
    // put back for any test that runs after this one.
    unsetenv("KS_KSIRA_REGISTRY_FILE");
    server->use_as_registry();
    ksreg::reset_registry();
}

}  // namespace

namespace {

// The authentication layer loads the add-on from a cert-ssl entry with its arguments and
// serves the method "ssl" with it: the mapped DN becomes a credential of the directory user.
TEST_F(CertMapAuthn, LoadedByTheAuthenticationLayerForSsl) {
    std::string rule = std::string(std::getenv("KS_SOURCE_DIR")) + "/data/certmap/certmap-email.xsl";
    // The text before " & " is the library to load, and what follows is passed to it as module
    // arguments.
    std::string conf = write("layer.conf", "[authentication-mechanisms]\ncert-ssl = " +
                                               std::string(std::getenv("KS_CERTMAP_ADDON")) +
                                               " & debug=0 rule=" + rule + "\n");
    uint32_t st = 1;
    ASSERT_EQ(kqauthn_init(conf.c_str(), &st), 0u);
    kqpam_mech_t mech = nullptr;
    EXPECT_EQ(kqpam_mech_select("ssl", &mech, &st), 0u);
    std::vector<kqauthn_cert_item_t> items = {item(616, "CN=A"), item(619, "alice@example.com")};
    // cert keeps the address of the items' storage, so the vector must not grow while it is in
    // use.
    kqauthn_cert_data_t cert{static_cast<uint32_t>(items.size()), 0, items.data()};
    kqauthn_info_t info{};
    info.data = &cert;
    azn_creds_h_t creds = AZN_C_INVALID_HANDLE;
    char* user = nullptr;
    int32_t unavailable = 0;
    EXPECT_EQ(kqauthn_authenticate3("ssl", &info, &creds, &user, &st, &unavailable), 0u);
    EXPECT_EQ(st, 0u);
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user, "uid=alice,o=example");
    free(user);
    // The handle goes in by address. The check for AZN_C_INVALID_HANDLE at the end holds only if
    // this call or the refused authentication clears it.
    azn_creds_delete(&creds);

    // Replaces the element in place, without moving the storage, so cert and info still describe
    // the certificate and the second call sees the new address.
    items[1] = item(619, "*)(uid=*");
    // The old pointer has been freed; it is cleared so that the null check below tells whether the
    // refused call set a name.
    user = nullptr;
    kqauthn_authenticate3("ssl", &info, &creds, &user, &st, &unavailable);
    EXPECT_EQ(st, CERTMAP_E_NO_MATCH);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(creds, AZN_C_INVALID_HANDLE);
    kqauthn_shutdown();
}

}  // namespace
