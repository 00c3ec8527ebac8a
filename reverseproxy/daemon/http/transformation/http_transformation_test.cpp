// The transformation engine over real Xalan-C: rule loading and its failures, request and
// response rules end to end on message objects, outputs beyond 4095 bytes and beyond the
// bound, echoed client text, the host and URI flags, rules shared by threads, and the rules'
// outputs against Debian's xsltproc for the same documents.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/transformation/http_transformation.h"
#include "reverseproxy/daemon/http/transformation/xml_http_message.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace fs = std::filesystem;

namespace {

// The xml output method escapes markup in text the rules copy, and leaving out the XML declaration
// lets the output begin with the change document itself. The stylesheet element stays open here,
// so kTail must end every sheet built on this.
const char kHead[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"xml\" omit-xml-declaration=\"yes\"/>";
const char kTail[] = "</xsl:stylesheet>";

// A template that writes $s doubled $n times.
const char kDouble[] =
    "<xsl:template name=\"dbl\"><xsl:param name=\"s\"/><xsl:param name=\"n\"/><xsl:choose>"
    "<xsl:when test=\"$n = 0\"><xsl:value-of select=\"$s\"/></xsl:when><xsl:otherwise>"
    "<xsl:call-template name=\"dbl\"><xsl:with-param name=\"s\" select=\"concat($s, $s)\"/>"
    "<xsl:with-param name=\"n\" select=\"$n - 1\"/></xsl:call-template></xsl:otherwise>"
    "</xsl:choose></xsl:template>";

// The body becomes the one template that matches the document root. extra is placed after that
// template because a named template such as kDouble must be a direct child of the stylesheet
// element.
std::string sheet(const std::string& rootTemplateBody, const std::string& extra = "") {
    // One operand has to be a std::string first, since two character arrays cannot be joined with
    // +.
    return std::string(kHead) + "<xsl:template match=\"/\">" + rootTemplateBody +
           "</xsl:template>" + extra + kTail;
}

// The name serves twice: as the rule name in the configuration and, with ".xsl" added, as the file
// name that path() builds.
struct Rule {
    const char* name;
    std::string text;
};

// The rules of these tests, written into a temporary directory.
std::vector<Rule> rules() {
    // The sizes follow from the doubling: "big" starts with 2 characters and doubles 12 times,
    // giving 2 * 4096 = 8192; "huge" doubles 20 times, giving 2097152, twice kMaxOutput. "broken"
    // never closes its Unclosed element or its template, so it cannot be parsed. A rule added here
    // is also loaded by SetUpTestSuite and changes the count that
    // LoadsRulesAndKeepsTheirTextWithoutComments expects.
    return {
        {"addxt",
         sheet("<!-- a comment --><HTTPRequestChange><Header action=\"add\" name=\"X-T\">"
               "<xsl:value-of select=\"HTTPRequest/RequestLine/Method\"/>-"
               "<xsl:value-of select=\"HTTPRequest/Headers/Header[@name='x-in']\"/>"
               "</Header></HTTPRequestChange>")},
        {"replace",
         sheet("<HTTPResponseChange action=\"replace\"><Version>HTTP/1.1</Version>"
               "<StatusCode>200</StatusCode><Reason>OK</Reason>"
               "<Body>%3Ch1%3Ereplaced <xsl:value-of select=\"HTTPRequest/RequestLine/URI\"/>"
               "%3C/h1%3E</Body></HTTPResponseChange>")},
        {"empty", std::string(kHead) + "<xsl:template match=\"/\"/>" + kTail},
        {"big",
         sheet("<HTTPRequestChange><Header action=\"add\" name=\"X-Big\">"
               "<xsl:call-template name=\"dbl\"><xsl:with-param name=\"s\" select=\"'ab'\"/>"
               "<xsl:with-param name=\"n\" select=\"12\"/></xsl:call-template>"
               "</Header></HTTPRequestChange>",
               kDouble)},
        {"huge",
         sheet("<HTTPRequestChange><Header action=\"add\" name=\"X-Huge\">"
               "<xsl:call-template name=\"dbl\"><xsl:with-param name=\"s\" select=\"'ab'\"/>"
               "<xsl:with-param name=\"n\" select=\"20\"/></xsl:call-template>"
               "</Header></HTTPRequestChange>",
               kDouble)},
        {"host",
         sheet("<HTTPRequestChange><Header action=\"update\" name=\"Host\">back.example"
               "</Header><URI>/other<xsl:value-of select=\"HTTPRequest/RequestLine/URI\"/></URI>"
               "</HTTPRequestChange>")},
        {"status",
         sheet("<HTTPResponseChange><StatusCode>203</StatusCode>"
               "<Header action=\"update\" name=\"X-Was\">"
               "<xsl:value-of select=\"HTTPResponse/ResponseLine/StatusCode\"/>"
               "<xsl:text> </xsl:text>"
               "<xsl:value-of select=\"HTTPResponse/Cookies/Cookie[@name='sid']/Path\"/>"
               "</Header>"
               "<xsl:for-each select=\"HTTPResponse/Headers/Header[@name='x-drop']\">"
               "<Header action=\"remove\" name=\"{@name}\"></Header></xsl:for-each>"
               "</HTTPResponseChange>")},
        {"broken", std::string(kHead) + "<xsl:template match=\"/\"><Unclosed>" + kTail},
    };
}

// Builds a configuration table in memory. The table holds raw pointers into this object's strings
// and vectors, so the Stanza must live as long as the table is read.
class Stanza {
  public:
    void add(const std::string& name, const std::string& value) {
        m_texts.push_back(name);
        m_texts.push_back(value);
    }
    // The entries are built from scratch on each call and not in add(), because a push_back there
    // may move the strings and leave earlier pointers dangling. A further add() or entries()
    // therefore ends the use of a table returned before.
    config_stanza_entries* entries() {
        m_entries.clear();
        // Names sit at even indexes and values at the odd index after them. Testing i + 1 < size()
        // also covers the empty list, where size() - 1 would wrap round.
        for (size_t i = 0; i + 1 < m_texts.size(); i += 2) {
            m_entries.push_back({m_texts[i].data(), m_texts[i + 1].data(),
                                 static_cast<uint32_t>(m_texts[i].size()),
                                 static_cast<uint32_t>(m_texts[i + 1].size())});
        }
        // The last pointer is one past the final entry; with no entries it equals the first.
        m_table = {nullptr, static_cast<uint32_t>(m_entries.size()), m_entries.data(),
                   m_entries.data() + m_entries.size()};
        return &m_table;
    }

  private:
    std::vector<std::string> m_texts;
    std::vector<config_stanza_entry> m_entries;
    config_stanza_entries m_table{};
};

// The sheets are compiled once and the one engine is shared by the whole suite, so a test must not
// depend on changing it. Tests that need a different rule set make their own engine, as
// StartFailures does.
class TransformationTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(http_header_tables_init(), 0u);
        // This must be a writable array: mkdtemp replaces the six X characters in place, and
        // pattern then holds the real directory name.
        char pattern[] = "/tmp/xform_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_dir = new fs::path(pattern);
        for (const Rule& r : rules()) {
            // The temporary stream is closed at the end of this statement, so each file is
            // complete on disk before initialize reads it.
            std::ofstream(*s_dir / (std::string(r.name) + ".xsl")) << r.text;
        }
        s_engine = new HTTPTransformationEngine();
        Stanza stanza;
        for (const Rule& r : rules()) {
            // The "broken" file is written but not configured, because a single sheet that fails
            // to compile makes the whole initialize fail.
            if (strcmp(r.name, "broken") != 0) {
                stanza.add(r.name, path(r.name));
            }
        }
        // An entry with an empty name and one with an empty path: neither may end the start or
        // count as a rule, which the status here and the later count of 7 show.
        stanza.add("", path("addxt"));
        stanza.add("nopath", "");
        ASSERT_EQ(s_engine->initialize(stanza.entries()), 0u);
    }
    static void TearDownTestSuite() {
        delete s_engine;
        fs::remove_all(*s_dir);
        delete s_dir;
    }
    // Clears the log record so that counts made by one test are not seen by the next.
    void SetUp() override { jct_logged_reset(); }

    static std::string path(const char* name) { return (*s_dir / (std::string(name) + ".xsl")).string(); }

    // Without in there is no X-In header, and addxt then yields just "GET-". The function returns
    // void because ASSERT_EQ needs that; a failed assertion leaves only this helper, and the
    // calling test goes on.
    static void fill_request(HTTPRequest& r, const char* in = nullptr) {
        r.setMethod("GET");
        ASSERT_EQ(r.getUrl().set("/app/page"), 0u);
        r.setHTTPVersion("HTTP/1.1");
        r.getHeaders().put("Host", "front.example");
        if (in != nullptr) {
            r.getHeaders().put("X-In", in);
        }
    }

    static fs::path* s_dir;
    static HTTPTransformationEngine* s_engine;
};

fs::path* TransformationTest::s_dir = nullptr;
HTTPTransformationEngine* TransformationTest::s_engine = nullptr;

// Reads in pieces of up to 512 bytes until a read fails or gives nothing. An error ends the loop
// just as the end of the body does, so it shows only as a shorter text in the caller's comparison.
std::string body_of(HTTPResponse& response) {
    std::string out;
    char buffer[512];
    uint64_t n = 0;
    while (response.getMessageBody().doRead(buffer, sizeof buffer, &n) == 0 && n > 0) {
        out.append(buffer, n);
    }
    return out;
}

TEST_F(TransformationTest, LoadsRulesAndKeepsTheirTextWithoutComments) {
    EXPECT_TRUE(s_engine->isInitialized());
    // Eight rules less "broken"; the two entries with an empty name or path add nothing.
    EXPECT_EQ(s_engine->ruleCount(), 7u);
    const HTTPTransformationRule* rule = s_engine->findRule("addxt");
    ASSERT_NE(rule, nullptr);
    // In this sheet the word "comment" occurs only inside the XML comment, so its absence proves
    // the stripping, while X-T shows that the rest was kept.
    EXPECT_EQ(rule->getRuleText().find("comment"), std::string::npos);
    EXPECT_NE(rule->getRuleText().find("X-T"), std::string::npos);
    // A second initialisation changes nothing.
    Stanza other;
    // Compiling this sheet would fail, so a status of 0 shows that the second call did not even
    // try it.
    other.add("broken", path("broken"));
    EXPECT_EQ(s_engine->initialize(other.entries()), 0u);
    EXPECT_EQ(s_engine->findRule("broken"), nullptr);
}

TEST_F(TransformationTest, StartFailures) {
    // In the first case both sheets are valid by themselves, so only the repeated name can cause
    // the failure. The missing file is reported with the compile status too, not with
    // XFORM_S_FILE_OPEN.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        uint32_t status;
    } cases[] = {
        {"one rule name twice", {{"a", path("addxt")}, {"a", path("status")}}, 0x1005b3b4},
        {"a sheet that is not well formed", {{"b", path("broken")}}, 0x1005b3b4},
        {"a file that does not exist", {{"c", "/nonexistent/rule.xsl"}}, 0x1005b3b4},
    };
    for (const Case& c : cases) {
        // A new engine per case keeps s_engine out of it. It is destroyed at the end of each pass
        // while s_engine is still needed by other tests, so destroying one engine must leave the
        // XML platform usable.
        HTTPTransformationEngine engine;
        Stanza stanza;
        for (const auto& e : c.entries) {
            stanza.add(e.first, e.second);
        }
        EXPECT_EQ(engine.initialize(stanza.entries()), c.status) << c.name;
        EXPECT_FALSE(engine.isInitialized()) << c.name;
    }
}

TEST_F(TransformationTest, StripsCommentsForTrace) {
    // Blanks before a comment go with it, but those after it stay: "a <!-- x --> b" gives "a b".
    // Comments do not nest, so in the fourth case the first "-->" ends the comment and the second
    // remains as text.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a <!-- x --> b", "a b"},
        {"   <!--x-->y", "y"},
        {"a<!--1-->b<!--2", "ab<!--2"},
        {"a<!-- <!-- -->b-->", "ab-->"},
        {"none", "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xform_strip_comments(c.in), c.out) << c.in;
    }
}

TEST_F(TransformationTest, RequestRuleAddsAHeaderAndEchoedTextStaysText) {
    // addxt copies X-In into its output, so these values try to pass as part of the change
    // document. The last one has no angle brackets and so is not changed by escaping them; it
    // would mislead a search of the raw output for the replace marker, where looking at the parsed
    // root element would not.
    const char* echoes[] = {
        "plain",
        "</Header><Header action=\"add\" name=\"X-Evil\">1</Header>",
        "<HTTPResponseChange action=\"replace\"><Body>owned</Body></HTTPResponseChange>",
        "HTTPResponseChange action=\"replace\"",
    };
    for (const char* echo : echoes) {
        HTTPRequest request;
        HTTPResponse response;
        fill_request(request, echo);
        EXPECT_EQ(s_engine->processRequest("Request=addxt", &request, &response, nullptr), 0u)
            << echo;
        const char* xt = request.getHeaders().get("x-t");
        // Must stop here on null, since the next check builds a std::string from the pointer.
        ASSERT_NE(xt, nullptr) << echo;
        EXPECT_EQ(std::string(xt).substr(0, 4), "GET-") << echo;
        EXPECT_EQ(request.getHeaders().get("x-evil"), nullptr) << echo;
        // The status is still 0, so no echoed text was taken for a generated response.
        EXPECT_EQ(response.getStatusCode(), 0u) << echo;
    }
}

TEST_F(TransformationTest, RequestRuleOutcomes) {
    // logged is the code that must appear in the log, which can differ from the returned status:
    // an unknown rule returns 0 and lets the request go on, yet is logged. "Req" is shorter than
    // the "Request=" prefix and must be handled as an unknown rule.
    struct Case {
        const char* rule;
        uint32_t status;
        uint32_t logged;
    } cases[] = {
        {"Request=nosuchrule", 0, XFORM_S_RULE_NOT_DEFINED},
        {"Request=empty", XFORM_S_FAILED, 0x1005b3b5},
        {"Request=huge", XFORM_S_FAILED, XFORM_S_FAILED},
        {"Req", 0, XFORM_S_RULE_NOT_DEFINED},
    };
    for (const Case& c : cases) {
        // Two cases expect the same code, so without this reset the last could pass on the message
        // logged by the first.
        jct_logged_reset();
        HTTPRequest request;
        HTTPResponse response;
        fill_request(request);
        EXPECT_EQ(s_engine->processRequest(c.rule, &request, &response, nullptr), c.status)
            << c.rule;
        EXPECT_GE(jct_logged_count(c.logged), 1) << c.rule;
        EXPECT_EQ(request.getHeaders().get("x-huge"), nullptr) << c.rule;
        // The request must be left as it was whenever no change was applied.
        EXPECT_STREQ(request.getHeaders().get("host"), "front.example") << c.rule;
    }
}

TEST_F(TransformationTest, OutputBeyond4095BytesAppliesWhole) {
    HTTPRequest request;
    HTTPResponse response;
    fill_request(request);
    ASSERT_EQ(s_engine->processRequest("Request=big", &request, &response, nullptr), 0u);
    const char* big = request.getHeaders().get("x-big");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(strlen(big), 8192u);
    // Together with the length check this shows that every character is an a or a b, so nothing
    // foreign was mixed into the long value.
    EXPECT_EQ(strspn(big, "ab"), 8192u);
}

TEST_F(TransformationTest, RequestRuleReplacesTheResponse) {
    HTTPRequest request;
    HTTPResponse response;
    fill_request(request);
    response.setHTTPVersion("HTTP/1.1");
    EXPECT_EQ(s_engine->processRequest("Request=replace", &request, &response, nullptr),
              XFORM_S_RESPONSE_GENERATED);
    EXPECT_EQ(response.getStatusCode(), 200u);
    EXPECT_STREQ(response.getStatusMsg().c_str(), "OK");
    // The sheet writes its tags percent-encoded, so "%3Ch1%3E" must come back as "<h1>", with the
    // request's URI inserted between the tags.
    EXPECT_EQ(body_of(response), "<h1>replaced /app/page</h1>");
    // The rule names no content type, so this value is the default given to a generated response.
    EXPECT_STREQ(response.getHeaders().get("content-type"), "text/html;charset=UTF-8");
    EXPECT_STREQ(request.getHeaders().get("host"), "front.example");
}

TEST_F(TransformationTest, HostAndUriChangesSetTheContextFlags) {
    HTTPRequest request;
    HTTPResponse response;
    fill_request(request);
    // Value-initialised, so flags starts at 0 and both bits, 0x1000 for the host and 0x2000 for
    // the URI, must come from the call.
    h_s_t context{};
    ASSERT_EQ(s_engine->processRequest("Request=host", &request, &response, &context), 0u);
    EXPECT_EQ(context.flags & 0x3000u, 0x3000u);
    EXPECT_STREQ(request.getHeaders().get("host"), "back.example");
    EXPECT_STREQ(request.getUrl().getPath().c_str(), "/other/app/page");
}

TEST_F(TransformationTest, ResponseRule) {
    HTTPResponse response;
    response.setHTTPVersion("HTTP/1.1");
    response.setStatusCode(200);
    response.setStatusMsg("OK");
    response.getHeaders().put("X-Drop", "1");
    response.getHeaders().put("Content-Length", "4");
    addSetCookieToSet(response, ZUTF8String("sid=1; Path=/app"));
    auto* body = new BufferStream();
    body->doWrite("keep", 4);
    response.setMessageBody(body, 1);
    ASSERT_EQ(s_engine->processResponse("Response=status", &response), 0u);
    EXPECT_EQ(response.getStatusCode(), 203u);
    // The sheet reads the document written before any change, so it sees 200 although the same
    // rule sets 203; "/app" is the Path of the sid cookie.
    EXPECT_STREQ(response.getHeaders().get("x-was"), "200 /app");
    EXPECT_EQ(response.getHeaders().get("x-drop"), nullptr);
    // The change document has no Body element, so the original body has to survive.
    EXPECT_EQ(body_of(response), "keep");
    // A request rule's output is no response change.
    HTTPResponse other;
    // The output of addxt has HTTPRequestChange as its root, which fails for a response, whereas
    // an unknown rule is passed over with 0.
    EXPECT_EQ(s_engine->processResponse("Response=addxt", &other), XFORM_S_FAILED);
    EXPECT_EQ(s_engine->processResponse("Response=nosuchrule", &other), 0u);
}

TEST_F(TransformationTest, ThreadsShareTheCompiledRules) {
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start, so each thread writes only its own
    // element and no lock is needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 40; ++i) {
                HTTPRequest request;
                HTTPResponse response;
                // The text differs for each thread and pass, for example "3:17", so a result that
                // leaked from another call would not equal "GET-3:17".
                std::string in = std::to_string(t) + ":" + std::to_string(i);
                fill_request(request, in.c_str());
                // The null test must come before the comparison, which builds a std::string from
                // the header value.
                if (s_engine->processRequest("Request=addxt", &request, &response, nullptr) != 0 ||
                    request.getHeaders().get("x-t") == nullptr ||
                    std::string(request.getHeaders().get("x-t")) != "GET-" + in) {
                    ++failures[t];
                }
            }
        });
    }
    // The threads refer to failures, so all must have ended before it is read or goes out of
    // scope.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// What a program wrote to its standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    // A command that cannot be started gives an empty string, and the exit status from pclose is
    // dropped, so callers notice a failure only through the output.
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Removes newlines and spaces from the end only, so that two outputs differing just in their final
// newline compare equal.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

TEST_F(TransformationTest, OutputsEqualXsltproc) {
    // The shell's exit status is not 0 when the program is absent; the test is then skipped, not
    // failed.
    if (system("command -v xsltproc >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "xsltproc is not installed (scripts/install-deps)";
    }
    HTTPRequest request;
    // Markup characters, both kinds of quote and a tab make both processors parse and escape the
    // same awkward values.
    fill_request(request, "a<b & \"c\" 'd'\t");
    addCookieToSet(request, ZUTF8String("sid=x; other=\"y\""));
    XMLHTTPRequest requestDoc(nullptr);
    requestDoc.import(&request);

    HTTPResponse response;
    response.setHTTPVersion("HTTP/1.1");
    response.setStatusCode(404);
    response.setStatusMsg("Not <Found>");
    response.getHeaders().put("X-Drop", "1");
    addSetCookieToSet(response, ZUTF8String("sid=1; Path=/app&co; Secure"));
    XMLHTTPResponse responseDoc(nullptr);
    responseDoc.import(&response);

    // The cases point into requestDoc and responseDoc, which must outlive the loop. "huge" has no
    // place here because its output is refused.
    struct Case {
        const char* rule;
        const std::string* document;
    } cases[] = {
        {"addxt", &requestDoc.getXML()}, {"replace", &requestDoc.getXML()},
        {"big", &requestDoc.getXML()},   {"host", &requestDoc.getXML()},
        {"status", &responseDoc.getXML()},
    };
    for (const Case& c : cases) {
        fs::path doc = *s_dir / "doc.xml";
        // The file is rewritten for each case, and the temporary stream closes it before xsltproc
        // reads it.
        std::ofstream(doc, std::ios::binary) << *c.document;
        std::string ours;
        ASSERT_EQ(s_engine->transformDocument(c.rule, *c.document, &ours), 0u) << c.rule;
        // The quotes keep the shell from splitting the paths. xsltproc reads the very sheet file
        // from which s_engine compiled its rule.
        std::string theirs = run("xsltproc '" + path(c.rule) + "' '" + doc.string() + "'");
        EXPECT_EQ(trimmed(ours), trimmed(theirs)) << c.rule;
    }
}

}  // namespace
