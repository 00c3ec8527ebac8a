// The pieces of plxseas that need no runtime: the XACML answer reader, the request writer and
// its escaping, the event record, the resource name and the ping's log of a bad URL.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rba/plxs-eas/plxs_eas.h"
#include "serviceability/svc/ks_svc.h"

namespace {

// The service's messages, as its start defines them.
class Messages : public ::testing::Environment {
  public:
    void SetUp() override {
        error_status_t st = 0;
        ks_msg_define_msg_table(rba_svc_g_table, 18, &st);
    }
};
// The initializer does the work here: it registers the environment before the tests run, and
// GoogleTest takes ownership of the object and deletes it. The constant itself is not read.
const auto* const kMessages = ::testing::AddGlobalTestEnvironment(new Messages);

constexpr char kCtx[] = "urn:oasis:names:tc:xacml:2.0:context:schema:os";
constexpr char kPol[] = "urn:oasis:names:tc:xacml:2.0:policy:schema:os";
constexpr char kTrans[] = "urn:orvane:security:authentication:obligation.transactionId";

// Builds one complete Result element. The prefix can be chosen so that a case can show that the
// reader does not depend on "c", and two of these strings in a row make a text with two root
// elements, which the reader has to accept as well.
std::string result(const std::string& decision, const std::string& obligations = "",
                   const char* prefix = "c") {
    std::string p = prefix;
    return "<" + p + ":Result xmlns:" + p + "=\"" + kCtx + "\"><" + p + ":Decision>" + decision +
           "</" + p + ":Decision>" + obligations + "</" + p + ":Result>";
}

// An empty trans leaves the assignment out altogether, while a single blank writes an assignment
// whose text is blank. The cases need both, as both have to end in no transaction id.
std::string obligation(const std::string& attrs, const std::string& trans = "") {
    std::string a = trans.empty() ? ""
                                  : "<p:AttributeAssignment AttributeId=\"" + std::string(kTrans) +
                                        "\">" + trans + "</p:AttributeAssignment>";
    return "<p:Obligations xmlns:p=\"" + std::string(kPol) + "\"><p:Obligation " + attrs + ">" +
           a + "</p:Obligation></p:Obligations>";
}

// The rows fix what counts as permission: a Decision element has to say Permit, and one Deny among
// several results overrides it. The word Permit in a status message, an attribute value or a text
// that is not XML does not count. An obligation is reported just when the decision is Permit and
// the obligation is to be fulfilled on Permit.
TEST(PlxsResponseTest, DecisionsObligationsAndTransactionIds) {
    struct Case {
        const char* what;
        std::string text;
        bool permitted;
        const char* decision;
        const char* obligation;  // null: none
        const char* trans;       // null: none
    } cases[] = {
        {"permit", result("Permit"), true, "Permit", nullptr, nullptr},
        {"any prefix, blanks around the word", result(" Permit\n", "", "xacml-ctx"), true,
         "Permit", nullptr, nullptr},
        {"deny", result("Deny"), false, "Deny", nullptr, nullptr},
        {"indeterminate", result("Indeterminate"), false, "Indeterminate", nullptr, nullptr},
        {"not applicable", result("NotApplicable"), false, "NotApplicable", nullptr, nullptr},
        {"no decision", "<c:Result xmlns:c=\"x\"/>", false, "", nullptr, nullptr},
        {"deny echoing >Permit</ in CDATA",
         result("Deny", "<c:Status><c:StatusMessage><![CDATA[>Permit</]]></c:StatusMessage>"
                        "</c:Status>"),
         false, "Deny", nullptr, nullptr},
        {"deny echoing >Permit</ in an attribute value",
         "<c:Result xmlns:c=\"x\" ResourceId=\"a&gt;Permit&lt;/b\"><c:Decision>Deny</c:Decision>"
         "</c:Result>",
         false, "Deny", nullptr, nullptr},
        {"two results, one deny", result("Permit") + result("Deny"), false, "Deny", nullptr,
         nullptr},
        {"two permits", result("Permit") + result("Permit"), true, "Permit", nullptr, nullptr},
        {"obligation with transaction id",
         result("Permit", obligation("ObligationId=\"otp\" FulfillOn=\"Permit\"", "7")), true,
         "Permit", "otp", "7"},
        {"another attribute after ObligationId",
         result("Permit", obligation("ObligationId=\"otp\" FulfillOn=\"Permit\" x=\"y\"")), true,
         "Permit", "otp", nullptr},
        {"obligation fulfilled on Deny", result("Permit", obligation("ObligationId=\"o\" FulfillOn=\"Deny\"")),
         true, "Permit", nullptr, nullptr},
        {"deny with obligation",
         result("Deny", obligation("ObligationId=\"otp\" FulfillOn=\"Permit\"", "7")), false,
         "Deny", nullptr, nullptr},
        {"empty transaction id",
         result("Permit", obligation("ObligationId=\"otp\" FulfillOn=\"Permit\"", " ")), true,
         "Permit", "otp", nullptr},
        {"not XML", ">Permit</", false, "", nullptr, nullptr},
        {"a document type is refused",
         "<!DOCTYPE r [<!ENTITY p \"Permit\">]>" + result("&p;"), false, "", nullptr, nullptr},
        {"an entity is not expanded", result("&p;"), false, "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PLXSResponse r;
        // Parsing answers 0 even for text that is not XML; such an answer shows as not permitted
        // with an empty decision.
        EXPECT_EQ(0, r.parseText(c.text));
        EXPECT_EQ(c.permitted, r.isPermitted());
        EXPECT_EQ(c.decision, r.getDecision());
        // EXPECT_STREQ takes a null pointer as equal to another null pointer alone, so a null in
        // the table tells a missing id from an empty one.
        EXPECT_STREQ(c.obligation, r.getObligationID());
        EXPECT_STREQ(c.trans, r.getTransID());
    }
}

TEST(PlxsResponseTest, FragmentsAreReadAsOneText) {
    std::string text = result("Permit");
    // The cut after 20 characters falls inside the namespace value of the opening tag, so neither
    // half could be read by itself.
    std::string a = text.substr(0, 20);
    std::string b = text.substr(20);
    // The pieces belong to the two strings above, so this content must not be handed to
    // plxs_eas_cleanup, which would free them.
    char* parts[] = {a.data(), b.data()};
    PLXSAnyContent content{parts, 2};
    PLXSResponse r;
    r.parse(&content);
    EXPECT_TRUE(r.isPermitted());
}

// The values are picked for their edge cases: a header that occurs twice, one with an empty value,
// a quote in a name, markup characters in the address and the user name, several group ids and a
// list with stray blanks. The golden file depends on each of them, so a change here needs a new
// golden file.
PLXSData sample_data() {
    PLXSData d;
    d.context() = {{"header:Accept", "text/html"},
                   {"header:Accept", "*/*"},
                   {"uri", "/app/a?x=1&y=<2>"},
                   {"method", "GET"},
                   {"client_ip", "192.0.2.9"},
                   {"header:X-Odd\"name", "v"},
                   {"header:Empty", ""}};
    d.credentials() = {{"AZN_CRED_PRINCIPAL_NAME", "a<b&c"},
                       {"AUTHENTICATION_LEVEL", "2"},
                       {"AZN_CRED_NETWORK_ADDRESS_STR", "10.0.0.1"},
                       {"AZN_CRED_REGISTRY_ID", "cn=a,secAuthority=Default"},
                       {"AZN_CRED_GROUP_REGISTRY_IDS", "cn=g1,secAuthority=Default"},
                       {"AZN_CRED_GROUP_REGISTRY_IDS", "cn=g2"},
                       {"authenticationTypes", " password , otp,cert "}};
    return d;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened gives an empty string, so a missing golden file shows as a
    // failed comparison.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The document as the stub sends it: the fragments inside the namespace-declaring Request.
std::string as_document(const std::string& body) {
    return std::string("<ns1:Request xmlns:ns1=\"") + kCtx + "\">" + body + "</ns1:Request>";
}

TEST(PlxsRequestTest, TheRequestMatchesItsGoldenFileAndParses) {
    PLXSRequest req("ctx&1", "7.0", "web\"1", "/app/a", "read", "/Vexgard/web1/app");
    PLXSEventMap events;
    // Stops the test on failure, since the later checks read the text and the events that this
    // call fills.
    ASSERT_EQ(0, req.formatRequest(sample_data(), &events, true, true));
    std::string doc = as_document(req.text()) + "\n";
    // KS_SOURCE_DIR must be set in the environment, because a std::string cannot be built from the
    // null that getenv returns otherwise.
    std::string golden = std::string(std::getenv("KS_SOURCE_DIR")) +
                         "/rba/plxs-eas/testdata/xacml_request.golden.xml";
    EXPECT_EQ(read_file(golden), doc);
    std::string error;
    // The comparison alone would accept a golden file that is itself malformed, so the document is
    // parsed too.
    EXPECT_NE(nullptr, vrwsoap_parse_xml(doc, &error)) << error;
    EXPECT_EQ("a<b&c", events["user"]);
    EXPECT_EQ("10.0.0.1", events["ip-address"]);
    // A second parser checks the golden file where xmllint is installed; elsewhere this step is
    // skipped and the test can still pass.
    if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
        EXPECT_EQ(0, std::system(("xmllint --noout " + golden).c_str()));
    }
}

// The level is too large for a 64-bit number. The request then reports 1 instead of going out
// without a usable level. The call also shows that the event map may be null.
TEST(PlxsRequestTest, AnUnconvertibleLevelLeavesTheRequestIncomplete) {
    PLXSData d;
    d.credentials() = {{"AUTHENTICATION_LEVEL", "99999999999999999999999"}};
    PLXSRequest req("c", "v", "s", "/", "read", "");
    EXPECT_EQ(1, req.formatRequest(d, nullptr, true, false));
}

TEST(PlxsRequestTest, ValuesThatXmlCannotCarryAreReplaced) {
    // Each byte that cannot stand in the output becomes one question mark, so a three-byte
    // surrogate gives three. Valid UTF-8 passes unchanged. The literal in the second row is split
    // because b is a hex digit and would otherwise be read as part of the escape before it.
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"<a>&\"'", "&lt;a&gt;&amp;&quot;&apos;"},
        {std::string("a\x01" "b\x7f", 4), "a?b?"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xc3", "?"},
        {"\xed\xa0\x80", "???"},      // a surrogate
        {"\xc0\xaf", "??"},          // an overlong "/"
        {"\xef\xbf\xbe", "???"},      // U+FFFE
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xff\xbf\xbf", "???"},      // no lead byte at all
        {"\xf8\x88\x80\x80\x80", "?????"},
    };
    for (const Case& c : cases) {
        std::string out;
        PLXSRequest::replaceSpecialXMLChars(c.in, &out);
        EXPECT_EQ(c.out, out);
    }
}

TEST(PlxsDecisionTest, ResourceWithoutPrefix) {
    // The first two path components are dropped and the rest is kept with its slash. When nothing
    // is left the answer is "/", also for an empty name. In "//x/y" the first component is empty
    // and x is the second, so "/y" remains.
    struct Case {
        const char* object;
        const char* resource;
    } cases[] = {
        {"/Vexgard/web1/app/page.html", "/app/page.html"},
        {"/Vexgard/web1/", "/"},
        {"/Vexgard/web1", "/"},
        {"/Vexgard", "/"},
        {"", "/"},
        {"//x/y", "/y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.resource, plxs_resource_without_prefix(c.object)) << c.object;
    }
}

TEST(PlxsDecisionTest, EventRecordsEscapeKeysAndValues) {
    // Keys become element names, so characters that a name cannot hold turn into underscores, and
    // "9" gets an x in front because an XML name cannot start with a digit. The records come out
    // in the order of the original keys: "9", "bad key>", "user".
    PLXSEventMap events{{"user", "a<b&c></user><x>"}, {"bad key>", "v"}, {"9", "n"}};
    std::string record = plxs_event_record(events);
    EXPECT_EQ(
        "<plxs-event>\n    <x9>n</x9>\n    <bad_key_>v</bad_key_>\n"
        "    <user>a&lt;b&amp;c&gt;&lt;/user&gt;&lt;x&gt;</user>\n</plxs-event>\n",
        record);
    std::string error;
    EXPECT_NE(nullptr, vrwsoap_parse_xml(record, &error)) << error;
}

// A member URL that does not parse is logged with the service's own message.
TEST(PlxsPingTest, ABadMemberUrlIsLoggedWithTheServiceMessage) {
    VRWSOAPHandleConfig config;
    // The message goes to standard output, so the capture has to start before the ping and end
    // before the check.
    testing::internal::CaptureStdout();
    uint32_t st = plxs_ping(config, "http://pdp.example");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0x38cf043fu, st);
    EXPECT_NE(std::string::npos, out.find("NTXBA0314E")) << out;
}

// The configuration file of a test: written to a temporary directory, removed at the end.
struct ConfigFile {
    explicit ConfigFile(const std::string& text) {
        char tmpl[] = "/tmp/plxs_cfg_XXXXXX";
        // mkstemp creates the file under a unique name and fills that name into tmpl. The
        // descriptor is not needed further, as the text is written through a stream.
        int fd = mkstemp(tmpl);
        path = tmpl;
        close(fd);
        // The stream is a temporary that is closed at the end of this statement, so the whole text
        // is in the file before a test reads it.
        std::ofstream(path) << text;
    }
    ~ConfigFile() { unlink(path.c_str()); }
    std::string path;
};

// Repeated keys keep their first value: uri and not other, level 2 and not 3 for otp. The same
// tables are also searched backwards, from request name to attribute and from level to obligation.
TEST(PlxsConfigTest, MappingTablesKeepTheFirstEntry) {
    ConfigFile f(
        "[azn-decision-info]\nHTTP_REQUEST_URI = uri\nHTTP_REQUEST_URI = other\n\n"
        "[obligations-levels-mapping]\notp = 2\notp = 3\nsms = 2\nhex = 0x10\nodd = 12abc\n\n"
        "[obligations-urls-mapping]\nregister = http://r.example/\n\n"
        "[user-attribute-definitions]\ndept.datatype = integer\ndept.category = Subject\n");
    // Takes up whatever loading prints, so that it does not mix with the test's own output.
    testing::internal::CaptureStdout();
    PLXSConfig c(f.path.c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ("uri", c.getHeaderName("HTTP_REQUEST_URI"));
    std::string key;
    EXPECT_EQ(0, c.getAppContextKey("uri", &key));
    EXPECT_EQ("HTTP_REQUEST_URI", key);
    EXPECT_EQ(2u, c.getAuthenticationLevel("otp"));
    EXPECT_EQ("otp", c.getObligation(2));  // the first obligation of the level
    EXPECT_EQ(16u, c.getAuthenticationLevel("hex"));
    // "12abc" is accepted with the number at its front, as plxs_strtoul does.
    EXPECT_EQ(12u, c.getAuthenticationLevel("odd"));
    EXPECT_THROW(c.getObligation(7), ObligationMissingException);
    testing::internal::CaptureStdout();
    EXPECT_THROW(c.getAuthenticationLevel("none"), AuthenticationLevelMissingException);
    EXPECT_THROW(c.getHeaderName("cookie"), HeaderNameMissingException);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("NTXBA0308W")) << out;
    std::string url;
    EXPECT_EQ(0, c.getObligationURL("register", &url));
    // otp has a level but no URL entry, and the two tables are looked up separately.
    EXPECT_EQ(1, c.getObligationURL("otp", &url));
    std::string word;
    EXPECT_EQ(0, c.getAttrDataType("dept", &word));
    EXPECT_EQ("integer", word);
    EXPECT_EQ(0, c.getAttrCategory("dept", &word));
    EXPECT_EQ("Subject", word);
}

// The exception leaves the constructor, so no configuration object with half-filled tables can
// exist.
TEST(PlxsConfigTest, ALevelThatDoesNotConvertFailsTheTables) {
    ConfigFile f("[obligations-levels-mapping]\nbig = 99999999999999999999999\n");
    testing::internal::CaptureStdout();
    EXPECT_THROW(PLXSConfig c(f.path.c_str()), ParseException);
    testing::internal::GetCapturedStdout();
}

TEST(PlxsConfigTest, TheModuleStartStopsAtTheFirstMissingOrBadEntry) {
    // The text ends inside the plxs-eas stanza, so an entry that a row appends directly still
    // belongs to that stanza.
    const std::string base = "[plxs-eas]\ncluster-name = pdp\n";
    // The rows build on each other: each of the missing-entry rows supplies what the one before
    // lacked, which pins down the order of the checks. Missing entries share one status and are
    // told apart by the entry name in the output; a bad value and an empty cluster have a status
    // and a message of their own.
    struct Case {
        std::string text;
        uint32_t status;
        const char* message;
    } cases[] = {
        {"[plxs-eas]\ntrace-component = x\n", 0x1005b3a6, "cluster-name"},
        {base, 0x1005b3a6, "apply-ksx-native-policy"},
        {base + "apply-ksx-native-policy = true\n", 0x1005b3a6, "version"},
        {base + "apply-ksx-native-policy = true\n[vexgard-config]\nversion = 7\n", 0x1005b3a6,
         "server-name"},
        {base + "apply-ksx-native-policy = maybe\n[vexgard-config]\nversion = 7\n[server]\n"
                "server-name = s\n",
         0x38cfc19c, "NTXBA0304E"},
        // All there, but the cluster has no members.
        {base + "apply-ksx-native-policy = false\n[vexgard-config]\nversion = 7\n[server]\n"
                "server-name = s\n",
         0x38a0a12c, "NTXBA0306E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigFile f(c.text);
        // A new module for each row keeps a failed start from affecting the next one.
        PLXSModule m;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.status, m.initialize(f.path.c_str()));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find(c.message)) << out;
        // A failed start must leave no cluster behind, whichever check stopped it.
        EXPECT_EQ(nullptr, m.cluster_);
    }
}

}  // namespace
