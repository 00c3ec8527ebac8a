// The WS-Trust request written from loaded request data (golden files, xmllint, read back) and
// the reading of token-service answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "webruntime/azn/oauth/oauth_eas.h"
#include "webruntime/azn/oauth/oauth_wstrust.h"
#include "webruntime/nexosso/vrwnexosso_wstrust.h"
#include "webruntime/soap/vrwsoap_xml.h"

namespace {

using Attrs = std::map<std::string, std::string>;

// Builds request data from a plain GET of /photos plus the entries in extra, where an entry of the
// same name replaces the base one. The load is checked with EXPECT because gtest's ASSERT macros
// return without a value and so can't be used in a function that returns one.
std::unique_ptr<VRWOAuthData> loaded(const Attrs& extra, const char* defaultMode,
                                     const char* modeParam = "mode") {
    azn_attrlist_h_t list = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&list);
    Attrs all = {{"HTTP_REQUEST_METHOD", "GET"},
                 {"HTTP_REQUEST_SCHEME", "https"},
                 {"HTTP_REQUEST_URI", "/photos"},
                 {"HTTP_HOST_HDR", "app.example.com"}};
    for (const auto& [k, v] : extra) {
        all[k] = v;
    }
    for (const auto& [k, v] : all) {
        azn_attrlist_add_entry(list, k.c_str(), v.c_str());
    }
    auto d = std::make_unique<VRWOAuthData>("fedid", modeParam, "https://sp.example.com/default",
                                            defaultMode);
    EXPECT_EQ(0u, d->loadData(list));
    azn_attrlist_delete(&list);
    return d;
}

// A file that can't be opened reads as empty text, so a missing golden file shows up as a failed
// comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The content as the child elements of the operation element, as the stub sends it.
std::string wrapped(const std::string& content) {
    // The content is a row of sibling elements and no document by itself; this gives it the single
    // root that xmllint and the XML reader need.
    return std::string("<wst:RequestSecurityToken xmlns:wst=\"") + VRW_NEXOSSO_WST_NS + "\">\n" +
           content + "</wst:RequestSecurityToken>\n";
}

// One case: the golden file's name, the entries added to the base request and the default mode
// given to the data object.
struct Golden {
    const char* file;
    Attrs attrs;
    const char* mode;
};

TEST(OAuthRST, GoldenFilesPassXmllintAndReadBack) {
    // The first case leans on the defaults for mode and federation id. The second overrides both
    // in the query and carries reserved characters, percent-encoded, in header and query, plus a
    // repeated parameter.
    const Golden cases[] = {
        {"rst_bearer.xml", {{"HTTP_AZN_HDR", "Bearer mF_9.B5f-4.1JqM"}}, "oauth20bearer"},
        {"rst_oauth10.xml",
         {{"HTTP_AZN_HDR",
           "OAuth realm=\"Photos\", oauth_consumer_key=\"c%26k%3C\", oauth_token=\"tok\", "
           "oauth_signature_method=\"HMAC-SHA1\", oauth_timestamp=\"137131201\", "
           "oauth_nonce=\"7d8f3e4a\", oauth_signature=\"bYT5CMsGcbgUdFHObYMEfcx6bsw%3D\", "
           "oauth_version=\"1.0\""},
          {"HTTP_REQUEST_URI", "/photos?fedid=https%3A%2F%2Fsp.example.com%2Fa%3Fb%3D1%26c&"
                               "tag=a&tag=%3Cb%3E&mode=oauth10"}},
         "oauth20bearer"},
    };
    for (const Golden& g : cases) {
        SCOPED_TRACE(g.file);
        auto d = loaded(g.attrs, g.mode);
        ASSERT_TRUE(d->valid());
        VRWOAuthRST rst;
        ASSERT_EQ(0u, rst.build(*d));
        const std::string text = rst.text();
        EXPECT_EQ(VRWOAuthRST::kFragments, rst.getContent()->_size);
        std::string joined;
        for (int i = 0; i < rst.getContent()->_size; ++i) {
            // Goes through the raw pointers on purpose: they must follow the fragment strings
            // after build has reassigned them, or the two texts differ.
            joined += rst.getContent()->_array[i];
        }
        EXPECT_EQ(text, joined);
        const std::string golden = std::string(OAUTH_TESTDATA) + "/" + g.file;
        // With KS_WRITE_GOLDEN set the file is rewritten just before it is compared, so the
        // comparison then says nothing. Use it to regenerate the files and read the resulting
        // diff.
        if (getenv("KS_WRITE_GOLDEN") != nullptr) {
            std::ofstream(golden) << text;
        }
        EXPECT_EQ(read_file(golden), text);

        // mkstemp fills in the X's and creates the file, so parallel runs don't share a name.
        char tmpl[] = "/tmp/oauth_rst_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        std::string doc = wrapped(text);
        ASSERT_EQ(static_cast<ssize_t>(doc.size()), write(fd, doc.data(), doc.size()));
        close(fd);
        // 0 means that xmllint ran and accepted the document. The tool has to be on the PATH;
        // where it is missing the shell's status is not 0 and the test fails.
        EXPECT_EQ(0, system(("xmllint --noout " + std::string(tmpl)).c_str()));
        unlink(tmpl);

        // The values read back as they came in.
        std::string error;
        auto root = vrwsoap_parse_xml(doc, &error);
        ASSERT_NE(nullptr, root) << error;
        std::map<std::string, std::string> values;
        const VRWSOAPNode* base = root->child(VRW_NEXOSSO_WST_NS, "Base");
        ASSERT_NE(nullptr, base);
        const VRWSOAPNode* ctx =
            base->child(VRWOAUTH_STSUUSER_NS, "STSUniversalUser")->child("ContextAttributes");
        // Collects the values by attribute name and ends each with ';', so that repeated values
        // stay visible: "tag" with a and b would read "a;b;".
        for (const auto& a : ctx->children) {
            for (const auto& v : a->children) {
                values[*a->attribute("", "name")] += v->text + ";";
            }
        }
        const std::string applies = root->child(VRWOAUTH_WSP_NS, "AppliesTo")
                                        ->child("EndpointReference")
                                        ->child("Address")
                                        ->text;
        // Both cases have the same default mode, so the number of added entries tells them apart:
        // one for bearer, two for OAuth 1.0.
        if (g.mode == std::string("oauth20bearer") && g.attrs.size() == 1) {
            EXPECT_EQ("https://sp.example.com/default", applies);
            // The whole map is compared, which also proves what is absent: a mode or federation id
            // that came from the defaults is not sent as an attribute.
            EXPECT_EQ((std::map<std::string, std::string>{{"access_token", "mF_9.B5f-4.1JqM;"},
                                                           {"host", "app.example.com;"},
                                                           {"method", "GET;"},
                                                           {"path", "/photos;"},
                                                           {"scheme", "https;"}}),
                      values);
        } else {
            // The request's own fedid wins over the default. Its percent-encoding is gone and the
            // '&' has survived the XML escaping: "%3Fb%3D1%26c" went in and "?b=1&c" comes back.
            EXPECT_EQ("https://sp.example.com/a?b=1&c", applies);
            EXPECT_EQ("c&k<;", values["oauth_consumer_key"]);
            EXPECT_EQ("a;<b>;", values["tag"]);
            EXPECT_EQ("oauth10;", values["mode"]);
            const std::string issuer =
                root->child(VRW_NEXOSSO_WST_NS, "Issuer")->child("Address")->text;
            // The consumer key "c%26k%3C" arrives decoded here as well, appended to the OAuth 1.0
            // issuer prefix.
            EXPECT_EQ("urn:orvane:ONEXO:oauth:consumer:c&k<", issuer);
        }
    }
}

TEST(OAuthRST, NoNameNoAttributeAndABadModeIsRefused) {
    // Without a mode parameter name, a parameter of empty name is a plain query parameter.
    auto d = loaded({{"HTTP_REQUEST_URI", "/p?access_token=t&=x"}}, "oauth20bearer", "");
    VRWOAuthRST rst;
    ASSERT_EQ(0u, rst.build(*d));
    // The searched text is the type of the fixed parameters followed by the value x. The query
    // type ends in "query:param" and can't match it, so x may still be there as a plain query
    // parameter.
    EXPECT_EQ(std::string::npos, rst.text().find("oauth:param\"><stsuuser:Value>x<"));
    EXPECT_NE(std::string::npos, rst.text().find("urn:orvane:ONEXO:oauth20:token:bearer<"));

    // Nothing is loaded into this object, so its mode is the default "oauth30", which begins with
    // neither accepted prefix.
    VRWOAuthData other("fedid", "mode", "https://sp", "oauth30");
    VRWOAuthRST bad;
    EXPECT_EQ(VRWOAUTH_S_INVALID_DATA, bad.build(other));
}

// ---- answers --------------------------------------------------------------------------------

std::string rstr(const std::string& code, const std::string& attributes,
                 const char* prefix = "wst", const char* ns = VRW_NEXOSSO_WST_NS) {
    // Writes a complete answer around a status code and attribute markup. prefix and ns change
    // only Status and Code, which lets a test vary the prefix and the namespace separately. Both
    // texts go in unescaped, so a caller can also pass broken markup.
    return std::string("<wst:RequestSecurityTokenResponseCollection xmlns:wst=\"") +
           VRW_NEXOSSO_WST_NS + "\"><wst:RequestSecurityTokenResponse><" + prefix +
           ":Status xmlns:" + prefix + "=\"" + ns + "\"><" + prefix + ":Code>" + code + "</" +
           prefix + ":Code></" + prefix + ":Status>" +
           "<stsuuser:STSUniversalUser xmlns:stsuuser=\"urn:orvane:names:ONEXO:1.0:stsuuser\">" +
           "<stsuuser:AttributeList>" + attributes +
           "</stsuuser:AttributeList></stsuuser:STSUniversalUser>" +
           "</wst:RequestSecurityTokenResponse></wst:RequestSecurityTokenResponseCollection>";
}

// The one status text the reader accepts, built the same way as in parseNode.
const std::string kValid = std::string(VRW_NEXOSSO_WST_NS) + "/status/valid";

// A null name or type leaves that XML attribute out altogether, which is not the same as an empty
// one. Values are inserted unescaped.
std::string attr(const char* name, const char* type, std::initializer_list<const char*> values) {
    std::string out = "<stsuuser:Attribute";
    if (name != nullptr) {
        out += std::string(" name=\"") + name + "\"";
    }
    if (type != nullptr) {
        out += std::string(" type=\"") + type + "\"";
    }
    out += ">";
    for (const char* v : values) {
        out += std::string("<stsuuser:Value>") + v + "</stsuuser:Value>";
    }
    return out + "</stsuuser:Attribute>";
}

constexpr const char* kDecision = VRWOAUTH_TYPE_RESPONSE_DECISION;
constexpr const char* kAttr = VRWOAUTH_TYPE_RESPONSE_ATTR;

TEST(OAuthRSTR, StatusAndDecisionCompareWhole) {
    // status is what parseText returns and is separate from failed: an invalid status code gives 0
    // with failed set, while text that is not well-formed gives VRWOAUTH_S_ATTR_MISSING.
    struct Row {
        const char* name;
        std::string text;
        uint32_t status;
        bool failed;
        bool authorized;
    } rows[] = {
        {"valid and authorized", rstr(kValid, attr("authorized", kDecision, {"TRUE"})), 0, false,
         true},
        {"lower-case true", rstr(kValid, attr("authorized", kDecision, {"true"})), 0, false, true},
        {"empty authorized value", rstr(kValid, attr("authorized", kDecision, {""})), 0, false,
         false},
        {"authorized value beginning with TRUE",
         rstr(kValid, attr("authorized", kDecision, {"TRUEISH"})), 0, false, false},
        {"no decision attribute", rstr(kValid, attr("uid", kAttr, {"u"})), 0, false, false},
        {"authorized as a plain attribute", rstr(kValid, attr("authorized", kAttr, {"TRUE"})), 0,
         false, false},
        {"decision name that begins with authorized",
         rstr(kValid, attr("authorizedX", kDecision, {"TRUE"})), 0, false, false},
        {"later decision overrides",
         rstr(kValid, attr("authorized", kDecision, {"TRUE"}) +
                          attr("authorized", kDecision, {"FALSE"})),
         0, false, false},
        {"invalid status", rstr(std::string(VRW_NEXOSSO_WST_NS) + "/status/invalid",
                                attr("authorized", kDecision, {"TRUE"})),
         0, true, false},
        {"valid URI with more text", rstr(kValid + "x", attr("authorized", kDecision, {"TRUE"})),
         0, true, false},
        {"valid URI inside an attribute value",
         rstr("x", attr("authorized", kDecision, {"TRUE"}) + attr("note", kAttr, {kValid.c_str()})),
         0, true, false},
        {"another prefix of the same namespace",
         rstr(kValid, attr("authorized", kDecision, {"TRUE"}), "t"), 0, false, true},
        {"the prefix wst of another namespace",
         rstr(kValid, attr("authorized", kDecision, {"TRUE"}), "wst", "urn:other"), 0, true,
         false},
        {"not well-formed", rstr(kValid, "<stsuuser:Attribute name=\"authorized\" type=\"x\">"),
         VRWOAUTH_S_ATTR_MISSING, true, false},
        {"document type declaration", "<!DOCTYPE x [<!ENTITY e \"TRUE\">]>" + rstr(kValid, ""),
         VRWOAUTH_S_ATTR_MISSING, true, false},
    };
    for (const Row& r : rows) {
        // A new object for each row, so no result carries over from the row before.
        VRWOAuthRSTR a;
        EXPECT_EQ(r.status, a.parseText(r.text)) << r.name;
        EXPECT_EQ(r.failed, a.failed()) << r.name;
        EXPECT_EQ(r.authorized, a.authorized()) << r.name;
    }
}

TEST(OAuthRSTR, AttributesAndTheirValues) {
    VRWOAuthRSTR a;
    // Four attributes go in and two are kept: "notype" has no type, and the type of "other" is
    // neither of the two response types.
    std::string text = rstr(kValid, attr("notype", nullptr, {"x"}) +
                                        attr("uid", kAttr, {"a b", "c%,d"}) +
                                        attr("other", "urn:other", {"o"}) +
                                        attr("authorized", kDecision, {"TRUE"}));
    // Two fragments, as the stub may hand them over.
    std::string first = text.substr(0, text.size() / 2), second = text.substr(text.size() / 2);
    // The pointers borrow from first and second, which therefore have to live until parse returns.
    char* parts[] = {first.data(), second.data()};
    VRWOAuthAnyContent content{parts, 2};
    ASSERT_EQ(0u, a.parse(&content));
    EXPECT_FALSE(a.failed());
    EXPECT_TRUE(a.authorized());
    EXPECT_EQ(2u, a.attributes().size());
    ASSERT_NE(nullptr, a.attributes().find("uid"));
    // Two values are stored as one entry. The space and the '%' are encoded, but the comma inside
    // "c%,d" is kept and looks just like the joining one.
    EXPECT_EQ("a%20b,c%25,d", a.attributes().find("uid")->front());
    EXPECT_EQ(nullptr, a.attributes().find("notype"));
    EXPECT_EQ(nullptr, a.attributes().find("other"));
    EXPECT_EQ("TRUE", a.attributes().find("authorized")->front());
}

// Takes the expected seconds from the date command, a source independent of the code under test.
// If the command can't be run or prints nothing the result is empty, which equals no number, so
// the comparison fails.
std::string date_u(const char* when, const char* tz) {
    std::string cmd = std::string("TZ=") + tz + " date -u -d '" + when + "' +%s";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {};
    if (p != nullptr) {
        if (fgets(buf, sizeof buf, p) == nullptr) {
            buf[0] = '\0';
        }
        pclose(p);
    }
    return std::string(buf).substr(0, std::string(buf).find('\n'));
}

TEST(OAuthRSTR, ExpiryIsUtcWhateverTheZone) {
    const char* saved = getenv("TZ");
    // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
    std::string keep = saved != nullptr ? saved : "";
    // Two of the zones are away from UTC and observe daylight saving, Lord Howe with a shift of
    // half an hour, so a conversion by local time would miss the expected value.
    for (const char* tz : {"UTC", "America/New_York", "Australia/Lord_Howe"}) {
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        // Makes the C library take up the TZ value just set.
        tzset();
        for (const char* when : {"2026-07-01 12:30:05", "2026-12-31 23:59:59"}) {
            std::string stamp = std::string(when);
            // Index 10 is the space after the ten characters of the date: "2026-07-01 12:30:05"
            // becomes "2026-07-01T12:30:05", and the Z follows.
            stamp[10] = 'T';
            stamp += "Z";
            VRWOAuthRSTR a;
            ASSERT_EQ(0u, a.parseText(rstr(kValid, attr("EXPIRES_AT", kAttr, {stamp.c_str()}))));
            EXPECT_EQ(date_u(when, tz), std::to_string(a.expiry())) << stamp;
        }
        // In turn a fraction, an offset, a missing Z and no date at all. The answer still parses
        // with result 0, and the expiry keeps its initial 0.
        for (const char* bad : {"2026-07-01T12:30:05.5Z", "2026-07-01T12:30:05+01:00",
                                "2026-07-01T12:30:05", "soon"}) {
            VRWOAuthRSTR a;
            EXPECT_EQ(0u, a.parseText(rstr(kValid, attr("expires", kAttr, {bad}))));
            EXPECT_EQ(0, a.expiry()) << bad;
        }
    }
    // Puts the zone back for tests that run later in this process. A variable that was unset is
    // removed again, since an empty TZ is not the same as none.
    if (saved != nullptr) {
        setenv("TZ", keep.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(OAuthRSTR, LastReleaseDeletes) {
    // Reports its destruction through an int outside the object, which can still be read once the
    // object is gone. The call arrives through the virtual destructor of VRWRefCount.
    struct Counted : VRWOAuthRSTR {
        explicit Counted(int* d) : deleted(d) {}
        ~Counted() override { ++*deleted; }
        int* deleted;
    };
    int deleted = 0;
    auto* r = new Counted(&deleted);
    // A new object starts at count 0, so its first holder must take a reference too. The count
    // goes 1, 2, then back to 1 with the object alive, and the release to 0 deletes it; r must not
    // be used after that.
    r->addRef();
    r->addRef();
    r->release();
    EXPECT_EQ(0, deleted);
    r->release();
    EXPECT_EQ(1, deleted);
}

}  // namespace
