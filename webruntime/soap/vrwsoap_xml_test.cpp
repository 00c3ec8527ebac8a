// The answer reader: namespaces, limits, refused document types and entities; the writer's
// escaping; envelopes and URLs.
#include <gtest/gtest.h>

#include <string>

#include "webruntime/soap/vrwsoap_http.h"
#include "webruntime/soap/vrwsoap_xml.h"

namespace {

TEST(VrwsoapXml, ReadsNamespacesTextAndAttributes) {
    std::string err;
    auto root = vrwsoap_parse_xml(
        "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:n=\"urn:x\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><e:Body>"
        "<n:opResponse><n:opReturn>a &amp; b<n:v xsi:nil=\"true\"/></n:opReturn></n:opResponse>"
        "</e:Body></e:Envelope>",
        &err);
    ASSERT_NE(nullptr, root) << err;
    const VRWSOAPNode* body = vrwsoap_body_element(root.get());
    ASSERT_NE(nullptr, body);
    EXPECT_EQ("urn:x", body->ns);
    EXPECT_EQ("opResponse", body->name);
    const VRWSOAPNode* ret = body->child("urn:x", "opReturn");
    ASSERT_NE(nullptr, ret);
    EXPECT_EQ("a & b", ret->text);
    ASSERT_NE(nullptr, ret->child("v"));
    EXPECT_TRUE(ret->child("v")->nil());
    EXPECT_EQ(nullptr, ret->child("other", "v"));
}

TEST(VrwsoapXml, RefusesDangerousOrOversizedInput) {
    const std::string entity =
        "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x \"xxxxxxxx\">]><a>&x;</a>";
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>";
    const std::string doctype = "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>";
    std::string deep;
    for (int i = 0; i < 100; ++i) {
        deep += "<a>";
    }
    for (int i = 0; i < 100; ++i) {
        deep += "</a>";
    }
    const std::string cases[] = {entity, external, doctype, deep, "<a>", "", "not xml",
                                 "<a></b>", "<a/><b/>"};
    for (const std::string& c : cases) {
        std::string err;
        EXPECT_EQ(nullptr, vrwsoap_parse_xml(c, &err)) << c;
        EXPECT_FALSE(err.empty());
    }
    VRWSOAPXmlLimits small;
    small.maxBytes = 10;
    EXPECT_EQ(nullptr, vrwsoap_parse_xml("<a>0123456789</a>", nullptr, small));
    small = VRWSOAPXmlLimits();
    small.maxElements = 3;
    EXPECT_EQ(nullptr, vrwsoap_parse_xml("<a><b/><b/><b/></a>", nullptr, small));
    EXPECT_NE(nullptr, vrwsoap_parse_xml("<a><b/><b/></a>", nullptr, small));
}

TEST(VrwsoapXml, EscapesEveryMarkupCharacter) {
    std::string out;
    vrwsoap_xml_escape(out, "<a href=\"x\">&'\x01\n");
    EXPECT_EQ("&lt;a href=&quot;x&quot;&gt;&amp;&apos;?\n", out);
    auto doc = vrwsoap_parse_xml("<v>" + out + "</v>", nullptr);
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ("<a href=\"x\">&'?\n", doc->text);
}

TEST(VrwsoapXml, BodyElementNeedsASoapEnvelope) {
    auto other = vrwsoap_parse_xml("<Envelope><Body><x/></Body></Envelope>", nullptr);
    EXPECT_EQ(nullptr, vrwsoap_body_element(other.get()));
    auto empty = vrwsoap_parse_xml(
        "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body/></e:Envelope>",
        nullptr);
    EXPECT_EQ(nullptr, vrwsoap_body_element(empty.get()));
}

TEST(VrwsoapUrl, ParsesOnlyPlainHttpAndHttpsUrls) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"http://127.0.0.1:9080/DSess/services/DSess", true, "127.0.0.1", 9080,
         "/DSess/services/DSess"},
        {"http://host", true, "host", 80, "/"},
        {"https://h.example:8443/p", true, "h.example", 8443, "/p"},
        {"http://[::1]:81/x", true, "::1", 81, "/x"},
        {"http://host:0/", false, "", 0, ""},
        {"http://host:65536/", false, "", 0, ""},
        {"http://host:/", false, "", 0, ""},
        {"http://ho st/", false, "", 0, ""},
        {"http:///path", false, "", 0, ""},
        {"ftp://host/", false, "", 0, ""},
        {"http://host/a b", false, "", 0, ""},
        {"http://a:b:c/", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        VRWSOAPUrl u;
        EXPECT_EQ(c.ok, vrwsoap_parse_url(c.text, &u)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.host, u.host);
            EXPECT_EQ(c.port, u.port);
            EXPECT_EQ(c.path, u.path);
        }
    }
}

}  // namespace
