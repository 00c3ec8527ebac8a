// The certificate document and the rules engine: values as the document carries them, the
// attributes a rule names, and a table of style sheets whose accepted results must equal
// xsltproc's output for the same sheet and document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "webruntime/authn/modules/certmapauthn/cert_document.h"
#include "webruntime/authn/modules/certmapauthn/certmap_status.h"
#include "webruntime/authn/modules/certmapauthn/rules_engine.h"

namespace {

namespace fs = std::filesystem;

// Runs certificate values through three layers: the value converter, the document import with its
// attribute map, and the whole rules engine. The engine tests write a style sheet into a temporary
// directory, initialize an engine from it and evaluate one certificate. For accepted results the
// test also rebuilds the document with the engine's own map and has xsltproc transform it, so a
// second processor confirms the text between the marks. That step needs xsltproc on the path; when
// it does not run, the output holds no marks and the case fails.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    std::array<char, 4096> buf{};
    size_t n;
    // fread gives 0 at end of output, so the last, partly filled block is still appended by its
    // own count n.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        out.append(buf.data(), n);
    }
    pclose(p);
    return out;
}

// Gives each test its own directory and removes it with everything in it when the test leaves,
// also when an ASSERT returns early.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/certmap-rules-XXXXXX";
        m_dir = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(m_dir); }
    std::string write(const std::string& name, const std::string& text) const {
        std::string path = m_dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is handed to an engine or to xsltproc.
        std::ofstream(path) << text;
        return path;
    }

  private:
    std::string m_dir;
};

std::string converted(const char* value, int32_t limit, bool dn) {
    std::string out;
    vrw_cert_append_value(&out, value, limit, dn);
    return out;
}

// In this table a limit of -1 leaves the value uncut, while 3 turns "abcdef" into "abc". The dn
// flag selects the DN rules, under which "\2C" stays as it came instead of becoming a comma.
struct ValueCase {
    const char* value;
    int32_t limit;
    bool dn;
    const char* expected;
};

TEST(CertDocumentTest, ValuesAreDecodedAndEscapedForXml) {
    const ValueCase cases[] = {
        {"a\\2Cb", -1, false, "a,b"},
        {"ends\\", -1, false, "ends\\"},
        {"\\4xyz", -1, false, "\\04yz"},  // one digit: the letter behind it goes too
        {"x\\4", -1, false, "x\\04"},                              // one digit at the very end
        {"a\x01" "b\tc", -1, false, "a\\01b\tc"},
        {"<&>\"'", -1, false, "&lt;&amp;&gt;&quot;&apos;"},
        {"abcdef", 3, false, "abc"},
        {"caf\\C3\\A9", -1, false, "caf\xC3\xA9"},
        {"bad\xFF", -1, false, "bad\\FF"},
        // In a DN an escape of a character that DN values must escape stays as it came.
        {"CN=a\\2CO=x,O=y", -1, true, "CN=a\\2CO=x,O=y"},
        {"CN=a\\2BO=x", -1, true, "CN=a\\2BO=x"},
        {"CN=a\\,b", -1, true, "CN=a\\,b"},
        {"CN=caf\\C3\\A9", -1, true, "CN=caf\xC3\xA9"},
        {"CN=x\\3Cy", -1, true, "CN=x\\3Cy"},
        // A DN's own escapes are pairs: "\ a" is an escaped blank and "\\41" a backslash
        // and "41", never decoded further; escapes of blanks, '#' and '=' stay too.
        {"CN=\\ admin\\ ", -1, true, "CN=\\ admin\\ "},
        {"CN=x\\\\41,O=y", -1, true, "CN=x\\\\41,O=y"},
        {"CN=\\23x\\20,O=a\\3Db", -1, true, "CN=\\23x\\20,O=a\\3Db"},
        {"CN=\\4x", -1, true, "CN=\\4x"},
        {"CN=x\\", -1, true, "CN=x\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(converted(c.value, c.limit, c.dn), c.expected) << c.value;
    }
}

// A length of -2 means "measure the value". Other lengths go through unchanged, which is how a
// test passes -1 to mark an item that the import must leave out.
vrw_cert_elem_t elem(int32_t id, const char* value, int32_t length = -2) {
    return vrw_cert_elem_t{id, value, length == -2 ? static_cast<int32_t>(strlen(value)) : length};
}

TEST(CertDocumentTest, HoldsOnlyTheAttributesTheRuleNames) {
    VRWTRVkitAttrMap map;
    // The rule text names IssuerCN and SerialNumber only. The subject DN (616) is expected in the
    // document all the same, as the principal's value, but not as an attribute called SubjectDN.
    map.initialize("<x select=\"IssuerCN\"/> SerialNumber");
    std::vector<vrw_cert_elem_t> items = {
        elem(616, "CN=bob,O=example"), elem(650, "CA one"), elem(602, "0A"),
        elem(650, "CA two"), elem(619, "bob@example.com"), elem(602, "0B", -1)};
    // info only points into items, so the vector must neither grow nor go away while info is in
    // use.
    vrw_cert_info_t info{static_cast<uint32_t>(items.size()), 0, items.data()};
    VRWXMLCertificate doc;
    ASSERT_EQ(doc.import(map, info), 0u);
    const std::string& t = doc.text();
    EXPECT_NE(t.find("<stsuuser:Value>CN=bob,O=example</stsuuser:Value>"), std::string::npos);
    // Repeated items of one id must all appear, in the order they came in.
    size_t one = t.find("CA one");
    size_t two = t.find("CA two");
    ASSERT_NE(one, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(one, two);
    EXPECT_NE(t.find("<stsuuser:Value>0A</stsuuser:Value>"), std::string::npos);
    EXPECT_EQ(t.find("0B"), std::string::npos);  // negative length: left out
    EXPECT_EQ(t.find("bob@example.com"), std::string::npos);
    EXPECT_EQ(t.find("\"SubjectDN\""), std::string::npos);

    // The same object is imported into a second time; a certificate without items gives the
    // principal value "unknown" rather than an empty one.
    vrw_cert_info_t none{0, 0, nullptr};
    ASSERT_EQ(doc.import(map, none), 0u);
    EXPECT_NE(doc.text().find("<stsuuser:Value>unknown</stsuuser:Value>"), std::string::npos);
}

TEST(CertDocumentTest, CommentsDoNotNameAttributes) {
    // The blanks in front of a comment go with it, so "a  <!-- SubjectEmail -->b" becomes "ab". A
    // comment that never closes is left as text.
    EXPECT_EQ(vrw_certmap_strip_comments("a  <!-- SubjectEmail -->b<!--x-->c"), "abc");
    EXPECT_EQ(vrw_certmap_strip_comments("a <!-- open"), "a <!-- open");
}

constexpr char kSheetHead[] =
    "<?xml version=\"1.0\"?>\n"
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"\n"
    "  xmlns:stsuuser=\"urn:orvane:names:ONEXO:1.0:stsuuser\">\n";

// The head leaves xsl:stylesheet open and this closes it, with the body as the only template,
// matched at the root. With method "xml" the output begins with an XML declaration, with "text" it
// holds the body's text alone.
std::string sheet(const std::string& output_method, const std::string& body) {
    return std::string(kSheetHead) + "<xsl:output method=\"" + output_method + "\"/>\n" +
           "<xsl:template match=\"/\">" + body + "</xsl:template>\n</xsl:stylesheet>\n";
}

struct SheetCase {
    const char* name;
    std::string text;
    uint32_t status;
    const char* result;  // when accepted
};

TEST(RulesEngineTest, StyleSheetsGiveTheResultOrTheRuleStatus) {
    TempDir dir;
    const std::string cn =
        "<xsl:value-of select=\"//stsuuser:Attribute[@name='SubjectCN']/stsuuser:Value\"/>";
    // 2100 characters are more than the 2055 bytes of output kept, so the closing mark is cut off
    // and the result counts as unmarked.
    const std::string long_text(2100, 'a');
    // Blanks outside the marks are dropped and those inside kept: "\n  ! bob,jr !\n " gives "
    // bob,jr ". "!!" is a valid empty result, whereas no output at all is an error. A sheet that
    // terminates after writing "!x!" must fail too, although its output looks complete.
    const SheetCase cases[] = {
        {"dn", sheet("text", "!<xsl:value-of select=\"//stsuuser:Principal//stsuuser:Value\"/>!"), 0,
         "CN=bob\\2Cjr,O=example"},
        {"user", sheet("text", "!" + cn + "!"), 0, "bob,jr"},
        {"blanks", sheet("text", "\n  ! " + cn + " !\n "), 0, " bob,jr "},
        {"lone", sheet("text", "!"), CERTMAP_E_RULE, nullptr},
        {"open", sheet("text", "!" + cn), CERTMAP_E_RULE, nullptr},
        {"declaration", sheet("xml", "!" + cn + "!"), CERTMAP_E_RULE, nullptr},
        {"empty-marks", sheet("text", "!!"), 0, ""},
        {"nothing", sheet("text", ""), CERTMAP_E_RULE, nullptr},
        {"too-long", sheet("text", "!" + long_text + "!"), CERTMAP_E_RULE, nullptr},
        {"fails-after", sheet("text", "!x!<xsl:message terminate=\"yes\">stop</xsl:message>"),
         CERTMAP_E_RULE, nullptr},
    };
    // Both values carry the escape "\2C". The DN keeps it, as a bare comma would split the name,
    // while the plain SubjectCN is decoded to "bob,jr".
    std::vector<vrw_cert_elem_t> items = {elem(616, "CN=bob\\2Cjr,O=example"),
                                          elem(610, "bob\\2Cjr")};
    vrw_cert_info_t info{static_cast<uint32_t>(items.size()), 0, items.data()};
    for (const auto& c : cases) {
        std::string path = dir.write(std::string(c.name) + ".xsl", c.text);
        VRWCertRulesEngine engine;
        ASSERT_EQ(engine.initialize(path.c_str()), 0u) << c.name;
        // The old content shows whether evaluate clears the result on failure, so that a caller
        // can't take an earlier identity for this one.
        std::string result = "stale";
        EXPECT_EQ(engine.evaluate(info, &result), c.status) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(result, "") << c.name;
            continue;
        }
        EXPECT_EQ(result, c.result) << c.name;
        // The same sheet over the same document with the second engine.
        VRWXMLCertificate doc;
        // Importing with the engine's own attribute map gives xsltproc the attributes that this
        // sheet names.
        doc.import(engine.attrMap(), info);
        std::string xml = dir.write(std::string(c.name) + ".xml", doc.text());
        std::string peer = run("xsltproc '" + path + "' '" + xml + "'");
        // The first and the last mark bound the result, the same cut that is expected of the
        // engine; e > b rules out a lone mark.
        size_t b = peer.find('!');
        size_t e = peer.rfind('!');
        ASSERT_TRUE(b != std::string::npos && e > b) << c.name << ": " << peer;
        EXPECT_EQ(peer.substr(b + 1, e - b - 1), result) << c.name;
    }
}

TEST(RulesEngineTest, SheetsThatDoNotCompileOrFilesThatDoNotOpenFail) {
    TempDir dir;
    VRWCertRulesEngine engine;
    EXPECT_EQ(engine.initialize(dir.write("bad.xsl", "<xsl:stylesheet").c_str()), CERTMAP_E_RULE);
    VRWCertRulesEngine missing;
    EXPECT_EQ(missing.initialize("/nonexistent/rule.xsl"), CERTMAP_E_RULE);
}

TEST(RulesEngineTest, FilterEscapeFunctionEscapesCertificateValues) {
    TempDir dir;
    // sizeof counts the closing NUL, so minus 3 drops the NUL, the newline and the ">" of the
    // head. The start tag is thus still open and takes one more namespace declaration.
    std::string text = std::string(kSheetHead, sizeof(kSheetHead) - 3) +
                       " xmlns:certmap=\"" + VRW_CERTMAP_XSLT_NS + "\">\n"
                       "<xsl:output method=\"text\"/><xsl:template match=\"/\">!(mail=<xsl:value-of "
                       "select=\"certmap:ldap-filter-escape(//stsuuser:Attribute[@name='SubjectEmail']/"
                       "stsuuser:Value)\"/>)!</xsl:template></xsl:stylesheet>\n";
    VRWCertRulesEngine engine;
    ASSERT_EQ(engine.initialize(dir.write("escape.xsl", text).c_str()), 0u);
    // The document first decodes "\5C" to a backslash, and the extension function then escapes
    // that again as "\5c". Every character special to a filter therefore arrives escaped and the
    // value can't add a condition of its own.
    std::vector<vrw_cert_elem_t> items = {elem(619, "*)(uid=*\\5C")};
    vrw_cert_info_t info{1, 0, items.data()};
    std::string result;
    ASSERT_EQ(engine.evaluate(info, &result), 0u);
    EXPECT_EQ(result, "(mail=\\2a\\29\\28uid=\\2a\\5c)");
    EXPECT_EQ(vrw_certmap_filter_escape("a*(b)\\"), "a\\2a\\28b\\29\\5c");
}

}  // namespace
