// The pieces of plxseas that need no runtime: the XACML answer reader, the request writer and
// its escaping, the event record, the resource name and the ping's URL parsing and answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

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
const auto* const kMessages = ::testing::AddGlobalTestEnvironment(new Messages);

constexpr char kCtx[] = "urn:oasis:names:tc:xacml:2.0:context:schema:os";
constexpr char kPol[] = "urn:oasis:names:tc:xacml:2.0:policy:schema:os";
constexpr char kTrans[] = "urn:orvane:security:authentication:obligation.transactionId";

std::string result(const std::string& decision, const std::string& obligations = "",
                   const char* prefix = "c") {
    std::string p = prefix;
    return "<" + p + ":Result xmlns:" + p + "=\"" + kCtx + "\"><" + p + ":Decision>" + decision +
           "</" + p + ":Decision>" + obligations + "</" + p + ":Result>";
}

std::string obligation(const std::string& attrs, const std::string& trans = "") {
    std::string a = trans.empty() ? ""
                                  : "<p:AttributeAssignment AttributeId=\"" + std::string(kTrans) +
                                        "\">" + trans + "</p:AttributeAssignment>";
    return "<p:Obligations xmlns:p=\"" + std::string(kPol) + "\"><p:Obligation " + attrs + ">" +
           a + "</p:Obligation></p:Obligations>";
}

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
        EXPECT_EQ(0, r.parseText(c.text));
        EXPECT_EQ(c.permitted, r.isPermitted());
        EXPECT_EQ(c.decision, r.getDecision());
        EXPECT_STREQ(c.obligation, r.getObligationID());
        EXPECT_STREQ(c.trans, r.getTransID());
    }
}

TEST(PlxsResponseTest, FragmentsAreReadAsOneText) {
    std::string text = result("Permit");
    std::string a = text.substr(0, 20);
    std::string b = text.substr(20);
    char* parts[] = {a.data(), b.data()};
    PLXSAnyContent content{parts, 2};
    PLXSResponse r;
    r.parse(&content);
    EXPECT_TRUE(r.isPermitted());
}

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
    ASSERT_EQ(0, req.formatRequest(sample_data(), &events, true, true));
    std::string doc = as_document(req.text()) + "\n";
    std::string golden = std::string(std::getenv("KS_SOURCE_DIR")) +
                         "/rba/plxs-eas/testdata/xacml_request.golden.xml";
    EXPECT_EQ(read_file(golden), doc);
    std::string error;
    EXPECT_NE(nullptr, vrwsoap_parse_xml(doc, &error)) << error;
    EXPECT_EQ("a<b&c", events["user"]);
    EXPECT_EQ("10.0.0.1", events["ip-address"]);
    if (std::system("command -v xmllint >/dev/null 2>&1") == 0) {
        EXPECT_EQ(0, std::system(("xmllint --noout " + golden).c_str()));
    }
}

TEST(PlxsRequestTest, AnUnconvertibleLevelLeavesTheRequestIncomplete) {
    PLXSData d;
    d.credentials() = {{"AUTHENTICATION_LEVEL", "99999999999999999999999"}};
    PLXSRequest req("c", "v", "s", "/", "read", "");
    EXPECT_EQ(1, req.formatRequest(d, nullptr, true, false));
}

TEST(PlxsRequestTest, ValuesThatXmlCannotCarryAreReplaced) {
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
    PLXSEventMap events{{"user", "a<b&c></user><x>"}, {"bad key>", "v"}, {"9", "n"}};
    std::string record = plxs_event_record(events);
    EXPECT_EQ(
        "<plxs-event>\n    <x9>n</x9>\n    <bad_key_>v</bad_key_>\n"
        "    <user>a&lt;b&amp;c&gt;&lt;/user&gt;&lt;x&gt;</user>\n</plxs-event>\n",
        record);
    std::string error;
    EXPECT_NE(nullptr, vrwsoap_parse_xml(record, &error)) << error;
}

TEST(PlxsPingTest, HostAndPortOfTheAuthority) {
    struct Case {
        const char* authority;
        bool ssl;
        uint32_t status;
        const char* host;
        uint32_t port;
    } cases[] = {
        {"pdp.example", false, 0, "pdp.example", 80},
        {"pdp.example", true, 0, "pdp.example", 443},
        {"pdp.example:0x1bb", false, 0, "pdp.example", 443},
        {"[::1]:9443", false, 0, "::1", 9443},
        {"[::1]", true, 0, "::1", 443},
        {"[::1", false, 0x38cf043f, "", 0},
        {"pdp.example:", false, 0x38cf043f, "", 0},
        {"pdp.example:99999999999999999999", false, 0x38cf043f, "", 0},
        {"pdp.example:70000", false, 0x38cf043f, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authority);
        std::string host;
        uint32_t port = 0;
        EXPECT_EQ(c.status, extractHostAndPort(c.authority, c.ssl, &host, &port));
        if (c.status == 0) {
            EXPECT_EQ(c.host, host);
            EXPECT_EQ(c.port, port);
        }
    }
    PLXSPingCall call("ping", true, nullptr, nullptr);
    std::string host, path;
    uint32_t port = 0;
    for (const char* bad : {"http:/x/", "http://", "http://host", "nothing"}) {
        EXPECT_EQ(0x38cf043fu, call.parseURL(false, bad, &host, &port, &path)) << bad;
    }
    EXPECT_EQ(0u, call.parseURL(false, "http://h:81/a/b?c", &host, &port, &path));
    EXPECT_EQ("/a/b?c", path);
}

// A listener on the loopback address of the family that answers one connection with the
// canned bytes, keeping what it read in *received when given; the port it took.
int canned_listener(int family, const std::string& answer, std::thread* thread,
                    std::string* received = nullptr) {
    int fd = socket(family, SOCK_STREAM, 0);
    int port = 0;
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    listen(fd, 4);
    *thread = std::thread([fd, answer, received] {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) {
            char buf[2048];
            ssize_t n = read(c, buf, sizeof buf);
            if (received != nullptr && n > 0) {
                received->assign(buf, static_cast<size_t>(n));
            }
            ssize_t w = write(c, answer.data(), answer.size());
            (void)w;
            close(c);
        }
        close(fd);
    });
    return port;
}

TEST(PlxsPingTest, TheAnswerMustBeAnHttp11Ok) {
    struct Case {
        int family;
        const char* answer;
        uint32_t status;
    } cases[] = {
        {AF_INET, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {AF_INET, "HTTP/1.0 200 OK\r\n\r\n", 0x38cf043a},
        {AF_INET, "HTTP/1.1 401 Unauthorized\r\n\r\n", 0x38cf043a},
        {AF_INET, "", 0x38ad541f},
        {AF_INET6, "HTTP/1.1 200 OK\r\n\r\n", 0},
    };
    VRWSOAPHandleConfig config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::thread t;
        int port = canned_listener(c.family, c.answer, &t);
        if (port < 0) {
            GTEST_LOG_(INFO) << "no IPv6 loopback: skipped";
            continue;
        }
        std::string url = (c.family == AF_INET6 ? "http://[::1]:" : "http://127.0.0.1:") +
                          std::to_string(port) + "/plxs/ping";
        EXPECT_EQ(c.status, plxs_ping(config, url.c_str()));
        t.join();
    }
}

// A configuration with a Basic user pinging a plain http:// member sends no credentials.
TEST(PlxsPingTest, BasicCredentialsNeverGoInClear) {
    std::thread t;
    std::string received;
    int port = canned_listener(AF_INET, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &t,
                               &received);
    VRWSOAPHandleConfig config(false, "eas", "s3cr?t>", 5, nullptr);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/plxs/ping";
    EXPECT_EQ(0u, plxs_ping(config, url.c_str()));
    t.join();
    EXPECT_NE(std::string::npos, received.find("GET /plxs/ping HTTP/1.1\r\n")) << received;
    EXPECT_EQ(std::string::npos, received.find("Authorization")) << received;
}

// A listener whose accept queue is full never completes another connection: the connect
// gives up after the time-out instead of waiting for the system's own limit.
TEST(PlxsPingTest, AConnectThatIsNeverAcceptedEndsWithTheTimeOut) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(0, listen(fd, 0));
    std::vector<int> fillers;
    for (int i = 0; i < 16; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    usleep(200000);
    int sock = -1;
    auto begin = std::chrono::steady_clock::now();
    int rc = plxs_socket_connect("127.0.0.1", ntohs(a.sin_port), &sock, 1);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - begin)
                       .count();
    EXPECT_EQ(2, rc);
    EXPECT_LT(seconds, 20);
    if (sock >= 0) {
        close(sock);
    }
    for (int c : fillers) {
        close(c);
    }
    close(fd);
}

// The configuration file of a test: written to a temporary directory, removed at the end.
struct ConfigFile {
    explicit ConfigFile(const std::string& text) {
        char tmpl[] = "/tmp/plxs_cfg_XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        close(fd);
        std::ofstream(path) << text;
    }
    ~ConfigFile() { unlink(path.c_str()); }
    std::string path;
};

TEST(PlxsConfigTest, MappingTablesKeepTheFirstEntry) {
    ConfigFile f(
        "[azn-decision-info]\nHTTP_REQUEST_URI = uri\nHTTP_REQUEST_URI = other\n\n"
        "[obligations-levels-mapping]\notp = 2\notp = 3\nsms = 2\nhex = 0x10\nodd = 12abc\n\n"
        "[obligations-urls-mapping]\nregister = http://r.example/\n\n"
        "[user-attribute-definitions]\ndept.datatype = integer\ndept.category = Subject\n");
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
    EXPECT_EQ(12u, c.getAuthenticationLevel("odd"));
    EXPECT_THROW(c.getObligation(7), ObligationMissingException);
    testing::internal::CaptureStdout();
    EXPECT_THROW(c.getAuthenticationLevel("none"), AuthenticationLevelMissingException);
    EXPECT_THROW(c.getHeaderName("cookie"), HeaderNameMissingException);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("NTXBA0308W")) << out;
    std::string url;
    EXPECT_EQ(0, c.getObligationURL("register", &url));
    EXPECT_EQ(1, c.getObligationURL("otp", &url));
    std::string word;
    EXPECT_EQ(0, c.getAttrDataType("dept", &word));
    EXPECT_EQ("integer", word);
    EXPECT_EQ(0, c.getAttrCategory("dept", &word));
    EXPECT_EQ("Subject", word);
}

TEST(PlxsConfigTest, ALevelThatDoesNotConvertFailsTheTables) {
    ConfigFile f("[obligations-levels-mapping]\nbig = 99999999999999999999999\n");
    testing::internal::CaptureStdout();
    EXPECT_THROW(PLXSConfig c(f.path.c_str()), ParseException);
    testing::internal::GetCapturedStdout();
}

TEST(PlxsConfigTest, TheModuleStartStopsAtTheFirstMissingOrBadEntry) {
    const std::string base = "[plxs-eas]\ncluster-name = pdp\n";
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
        PLXSModule m;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.status, m.initialize(f.path.c_str()));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find(c.message)) << out;
        EXPECT_EQ(nullptr, m.cluster_);
    }
}

}  // namespace
