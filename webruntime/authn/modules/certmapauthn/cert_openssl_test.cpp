// Certificates made by openssl with hard subjects (an escaped comma, a multi-valued RDN,
// UTF-8, an e-mail address, alternative names), decoded by the toolkit: the document passes
// xmllint, holds only the attributes the rule names (not one named in an XML comment only),
// and a comma in the CN stays escaped in the principal DN that a rule returns.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/trvkit/trv_ssl.h"
#include "webruntime/authn/modules/certmapauthn/cert_document.h"
#include "webruntime/authn/modules/certmapauthn/rules_engine.h"

namespace {

namespace fs = std::filesystem;

// Runs openssl to make certificates with awkward subjects, decodes them through the toolkit and
// checks what the document writer and the rules engine make of them. The fixture gives a test its
// own directory for keys, certificates, rules and documents, and make returns the DER bytes that
// the tests decode. Expected results come partly from literals and partly from other tools:
// xmllint, xsltproc and openssl's own printing of the subject. The tests need those programs on
// the path, and commands go through a shell, which returns the combined output and the exit
// status.
int run(const std::string& command, std::string* out = nullptr) {
    // Standard error is folded into the output, so a failed command's message reaches the test
    // report.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        if (out != nullptr) out->append(buf.data(), n);
    }
    return pclose(p);
}

// A fixture object lives for one test, so the directory and the certificate counter start afresh
// with it.
class OpensslCertificates : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/certmap-openssl-XXXXXX";
        // mkdtemp replaces the X characters in place, which is why the template is a writable
        // array.
        m_dir = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // A self-signed certificate with the subject, as DER bytes.
    std::string make(const std::string& subject, const std::string& extra) {
        // The counter gives a certificate its own file names, and its value after the call still
        // names the latest one; a later test uses that to find the .der file again.
        std::string base = m_dir + "/c" + std::to_string(++m_n);
        std::string out;
        // The subject stands in single quotes for the shell, so it must hold none itself; its
        // backslashes then reach openssl unchanged. With -multivalue-rdn an unescaped "+" joins
        // two attributes into one RDN.
        int rc = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -utf8 "
                     "-multivalue-rdn -days 2 -keyout " + base + ".key -out " + base + ".pem -subj '" +
                     subject + "' " + extra + " && openssl x509 -in " + base + ".pem -outform der -out " +
                     base + ".der", &out);
        // A fatal assertion cannot be used in a function that returns a value. On failure the
        // caller gets an empty string and stops at its own check.
        EXPECT_EQ(rc, 0) << out;
        std::ifstream in(base + ".der", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string path = m_dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is handed to another program.
        std::ofstream(path) << text;
        return path;
    }

    std::string m_dir;
    int m_n = 0;
};

// The certificate (DER) as the toolkit decodes it, and in *result what the rule makes of it.
void evaluateDer(VRWCertRulesEngine& engine, const std::string& der, std::string* result) {
    // The result goes out through a pointer because ASSERT_EQ needs a void function; callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    trv_cert_info* info = nullptr;
    ASSERT_EQ(trv_cert_info_from_der(reinterpret_cast<const unsigned char*>(der.data()),
                                     static_cast<int>(der.size()), &info),
              0);
    // cert only borrows the toolkit's elements, so info must stay allocated until the engine is
    // done with them.
    vrw_cert_info_t cert{static_cast<uint32_t>(info->count), 0,
                         reinterpret_cast<const vrw_cert_elem_t*>(info->elements)};
    // A non-fatal check, so that the elements are still freed when it fails.
    EXPECT_EQ(engine.evaluate(cert, result), 0u);
    trv_free_cert_info(info);
}

// The rule prints "!", the principal, then "|" and a value for each selected attribute in document
// order, and a closing "!". The engine's result is the text between those marks. The XML comment
// names two attributes that the document must nevertheless lack.
constexpr char kSheet[] =
    "<?xml version=\"1.0\"?>\n"
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"\n"
    "  xmlns:stsuuser=\"urn:orvane:names:ONEXO:1.0:stsuuser\">\n"
    "<xsl:output method=\"text\"/>\n"
    "  <!-- SubjectEmail and IssuerOrganization are only mentioned here -->\n"
    "<xsl:template match=\"/\">!<xsl:value-of select=\"//stsuuser:Principal//stsuuser:Value\"/>"
    "<xsl:for-each select=\"//stsuuser:Attribute[@name='SubjectCN' or @name='AlternativeDNSName' "
    "or @name='AlternativeEmail' or @name='AlternativeIPAddress' or @name='SerialNumber']\">|"
    "<xsl:value-of select=\"stsuuser:Value\"/></xsl:for-each>!</xsl:template>\n"
    "</xsl:stylesheet>\n";

TEST_F(OpensslCertificates, DocumentParsesAndCarriesOnlyTheNamedAttributes) {
    std::string der = make("/CN=Smith, John/O=Example+OU=Sales/CN=Z\xC3\xA9" "lie/emailAddress=j@example.com",
                           "-addext 'subjectAltName=DNS:a.example,email:alt@example.com,IP:127.0.0.1'");
    ASSERT_FALSE(der.empty());
    trv_cert_info* info = nullptr;
    ASSERT_EQ(trv_cert_info_from_der(reinterpret_cast<const unsigned char*>(der.data()),
                                     static_cast<int>(der.size()), &info),
              0);
    std::string rule = write("rule.xsl", kSheet);
    VRWCertRulesEngine engine;
    ASSERT_EQ(engine.initialize(rule.c_str()), 0u);
    vrw_cert_info_t cert{static_cast<uint32_t>(info->count), 0,
                         reinterpret_cast<const vrw_cert_elem_t*>(info->elements)};
    VRWXMLCertificate doc;
    // The document is built here with the engine's own map, so the test sees the XML itself and
    // not just the rule's result.
    ASSERT_EQ(doc.import(engine.attrMap(), cert), 0u);
    std::string xml = write("cert.xml", doc.text());
    std::string lint;
    EXPECT_EQ(run("xmllint --noout '" + xml + "'", &lint), 0) << lint << doc.text();
    // The quotes in the search text make it match a whole attribute name; without them
    // IssuerOrganization would also be found inside IssuerOrganizationalUnit.
    for (const char* absent : {"\"SubjectEmail\"", "\"IssuerOrganization\"", "\"DerCertificate\"",
                               "\"IssuerDN\""}) {
        EXPECT_EQ(doc.text().find(absent), std::string::npos) << absent;
    }
    for (const char* present : {"\"SubjectCN\"", "\"AlternativeDNSName\"", "\"AlternativeEmail\"",
                                "\"AlternativeIPAddress\"", "\"SerialNumber\""}) {
        EXPECT_NE(doc.text().find(present), std::string::npos) << present;
    }

    std::string result;
    ASSERT_EQ(engine.evaluate(cert, &result), 0u);
    // The principal runs up to the first "|", the separator that the rule writes before an
    // attribute value.
    std::string principal = result.substr(0, result.find('|'));
    // The CN's comma stays escaped, so the DN keeps its RDNs; UTF-8 comes through decoded.
    EXPECT_NE(principal.find("CN=Smith\\, John"), std::string::npos) << principal;
    EXPECT_NE(principal.find("CN=Z\xC3\xA9lie"), std::string::npos) << principal;
    EXPECT_NE(principal.find("O=Example+OU=Sales"), std::string::npos) << principal;
    // As an attribute of its own the CN is plain text, so its comma carries no backslash here,
    // unlike in the DN above.
    EXPECT_NE(result.find("|Smith, John"), std::string::npos) << result;
    EXPECT_NE(result.find("|a.example|alt@example.com|127.0.0.1"), std::string::npos) << result;

    std::string peer;
    ASSERT_EQ(run("xsltproc '" + rule + "' '" + xml + "'", &peer), 0) << peer;
    // Cuts out what lies between the first and last "!": for "!ab!" the positions are 0 and 3,
    // giving two characters from position 1. Whatever the tool prints around the marks is dropped.
    EXPECT_EQ(peer.substr(peer.find('!') + 1, peer.rfind('!') - peer.find('!') - 1), result);
    trv_free_cert_info(info);
}

// The principal a rule reads is the subject as openssl writes it in RFC 2253 form (with UTF-8
// as it stands): none of the value escapes that keep the DN's structure and values is lost.
TEST_F(OpensslCertificates, PrincipalIsTheSubjectAsOpensslWritesIt) {
    // A doubled backslash in the subject, as openssl reads it, is one backslash in the value. The
    // CN a\41 therefore appears in the DN as a\\41 and must not turn into "aA". Other entries put
    // spaces at both ends, a leading "#", an "=" and XML's special characters into values.
    const char* const subjects[] = {
        "/CN=Smith, John/O=Example+OU=Sales",
        "/CN=a\\\\2CO=x/O=Example",  // a backslash in the CN, then "2C"
        "/CN=a\\\\41/O=b\\+c",
        "/CN= admin /O=#hash/OU=x=y",
        "/CN=x;y<z>\"q\"&/O=Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
    };
    std::string rule =
        write("principal.xsl",
              "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\" "
              "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
              "xmlns:stsuuser=\"urn:orvane:names:ONEXO:1.0:stsuuser\">\n"
              "<xsl:output method=\"text\"/><xsl:template match=\"/\">!<xsl:value-of "
              "select=\"//stsuuser:Principal//stsuuser:Value\"/>!</xsl:template>"
              "</xsl:stylesheet>\n");
    VRWCertRulesEngine engine;
    ASSERT_EQ(engine.initialize(rule.c_str()), 0u);
    for (const char* subject : subjects) {
        std::string der = make(subject, "");
        ASSERT_FALSE(der.empty()) << subject;
        std::string shown;
        // -esc_msb switches off the escaping of bytes above 0x7F, so UTF-8 is printed as it stands
        // and can be compared directly.
        ASSERT_EQ(run("openssl x509 -inform der -in " + m_dir + "/c" + std::to_string(m_n) +
                          ".der -noout -subject -nameopt RFC2253,-esc_msb",
                      &shown),
                  0)
            << shown;
        ASSERT_EQ(shown.rfind("subject=", 0), 0u) << shown;
        // 8 is the length of "subject=". For "subject=CN=x" and a newline the last kept character
        // is at 11, so the length is 11 - 7 = 4, "CN=x".
        shown = shown.substr(8, shown.find_last_not_of('\n') - 7);
        std::string result;
        SCOPED_TRACE(subject);
        ASSERT_NO_FATAL_FAILURE(evaluateDer(engine, der, &result));
        EXPECT_EQ(result, shown) << subject;
    }
}

// The sample rule data/certmap/certmap-cn.xsl over self-signed certificates (the issuer is the
// subject): an issuer of the organisation "Example" maps the CN, one of a longer name or with
// "O=Example" inside another value maps no one.
TEST_F(OpensslCertificates, SampleCnRuleTakesTheWholeOrganisation) {
    VRWCertRulesEngine engine;
    // KS_SOURCE_DIR must be set to the source tree, since a std::string cannot be built from a
    // null pointer.
    ASSERT_EQ(engine.initialize(
                  (std::string(std::getenv("KS_SOURCE_DIR")) + "/data/certmap/certmap-cn.xsl")
                      .c_str()),
              0u);
    const std::string search = "userreg base='o=example' attr 'DN' !(&(objectClass=person)(uid=";
    // The accepted cases hold O=Example as an attribute of its own, alone, within a multi-valued
    // RDN or beside another O. In "/OU=x,O=Example" the comma belongs to the OU's value, so there
    // is no such attribute.
    struct Case {
        const char* subject;
        std::string result;
    } cases[] = {
        {"/CN=alice/O=Example", search + "alice))"},
        {"/CN=alice/O=Example+OU=Sales", search + "alice))"},
        {"/O=Other/O=Example/CN=alice", search + "alice))"},
        {"/CN=alice/O=Examples", "no-matching-rule"},
        {"/CN=alice/O=Example Holdings", "no-matching-rule"},
        {"/CN=alice/O=Example, Inc.", "no-matching-rule"},
        {"/OU=x,O=Example/CN=alice/O=Rogue", "no-matching-rule"},
        {"/OU=O=Example/CN=alice", "no-matching-rule"},
    };
    for (const Case& c : cases) {
        std::string der = make(c.subject, "");
        ASSERT_FALSE(der.empty()) << c.subject;
        std::string result;
        SCOPED_TRACE(c.subject);
        ASSERT_NO_FATAL_FAILURE(evaluateDer(engine, der, &result));
        EXPECT_EQ(result, c.result) << c.subject;
    }
}

TEST_F(OpensslCertificates, DerThatIsNoCertificateIsRefused) {
    std::string der = make("/CN=ok", "");
    trv_cert_info* info = nullptr;
    // One byte short, the outer DER length promises more than is there; info has to stay null.
    EXPECT_EQ(trv_cert_info_from_der(reinterpret_cast<const unsigned char*>(der.data()),
                                     static_cast<int>(der.size()) - 1, &info),
              TRV_ERR_BAD_CERT);
    EXPECT_EQ(info, nullptr);
    // A surplus byte behind a complete certificate is refused too, so the input must be used up
    // exactly.
    std::string extended = der + "x";
    EXPECT_EQ(trv_cert_info_from_der(reinterpret_cast<const unsigned char*>(extended.data()),
                                     static_cast<int>(extended.size()), &info),
              TRV_ERR_BAD_CERT);
}

}  // namespace
