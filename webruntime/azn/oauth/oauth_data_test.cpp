// The request's OAuth data as the authorization runtime hands it over: requests signed by
// oauthlib in each place, the published examples, and the forms that must be refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "webruntime/azn/oauth/oauth_data.h"
#include "webruntime/azn/oauth/oauth_eas.h"

namespace {

using Attrs = std::map<std::string, std::string>;

// An application context with the four required attributes, then the given ones over them.
class Context {
  public:
    // The map settles the overrides before the list is filled, so a test that sets
    // HTTP_REQUEST_METHOD to POST leaves one entry of that name, not GET and POST side by side.
    explicit Context(const Attrs& extra) {
        azn_attrlist_create(&list_);
        Attrs all = {{"HTTP_REQUEST_METHOD", "GET"},
                     {"HTTP_REQUEST_SCHEME", "https"},
                     {"HTTP_REQUEST_URI", "/photos"},
                     {"HTTP_HOST_HDR", "app.example.com"}};
        for (const auto& [k, v] : extra) {
            all[k] = v;
        }
        for (const auto& [k, v] : all) {
            if (v != "<none>") {
                azn_attrlist_add_entry(list_, k.c_str(), v.c_str());
            }
        }
    }
    // The list goes when load() returns, before the test reads the result, so the data object must
    // hold its values itself and not point into the context.
    ~Context() { azn_attrlist_delete(&list_); }
    azn_attrlist_h_t get() const { return list_; }

  private:
    azn_attrlist_h_t list_ = AZN_C_INVALID_HANDLE;
};

// The framing is 11 characters in front and 12 behind, 23 in all. The case "body shorter than its
// framing" passes 20 characters (the opening tag and nine letters), too few to hold both tags.
std::string body(const std::string& text) { return "<VRVX_pb_*>" + text + "</VRVX_pb_*>"; }

// Matched as the whole header value without regard to case: "Application/X-WWW-Form-URLEncoded"
// counts as a form post, while the same type followed by "; charset=utf-8" does not.
constexpr char kForm[] = "application/x-www-form-urlencoded";

// Keeps the object next to the status because the refused cases also read valid() after a status
// other than 0.
struct Loaded {
    uint32_t status;
    std::unique_ptr<VRWOAuthData> data;
};

// Runs loadData() once on a fresh object. The defaults fix the parameter names "fedid" and "mode"
// that the request texts below use; defaultMode applies when the request has no mode parameter of
// its own.
Loaded load(const Attrs& attrs, const char* defaultMode = "oauth10",
            const char* fedParam = "fedid", const char* modeParam = "mode") {
    Context c(attrs);
    auto d = std::make_unique<VRWOAuthData>(fedParam, modeParam, "https://sp.example.com",
                                            defaultMode);
    uint32_t st = d->loadData(c.get());
    return {st, std::move(d)};
}

// One request from the signing script: where its OAuth parameters travel (header, query or another
// word, taken as body), the text to put there, and the values expected back, keyed by parameter
// name.
struct Signed {
    std::string kind, text;
    std::map<std::string, std::string> values;
};

// Reads tab-separated lines from the script. A line of two fields, kind and text, starts a
// request; a line of three adds an expected value to the request before it, with the name in the
// second field and the value in the third.
std::vector<Signed> sign_with_oauthlib() {
    std::string cmd = std::string("/usr/bin/python3 ") + OAUTH_TESTDATA + "/oauth_sign.py";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<Signed> out;
    // An empty result stands for every failure to sign. A missing interpreter does not end up
    // here, since popen() still starts a shell, but it prints nothing to the pipe and gives the
    // same empty vector, which the caller's count check catches.
    if (p == nullptr) {
        return out;
    }
    std::string all;
    char buf[4096];
    size_t n;
    // Takes in everything up to the end of the output before pclose(). The length goes to append()
    // because fread() puts no terminating zero in buf.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        all.append(buf, n);
    }
    pclose(p);
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::istringstream ls(line);
        // getline() yields no field after a trailing tab, so an expected value must not be empty:
        // "value", tab, "realm", tab would split into two fields and be taken for a new request.
        // Texts and values must hold no tab either.
        for (std::string part; std::getline(ls, part, '\t');) {
            f.push_back(part);
        }
        if (f.size() == 2) {
            out.push_back({f[0], f[1], {}});
        } else if (f.size() == 3 && !out.empty()) {
            out.back().values[f[1]] = f[2];
        }
    }
    return out;
}

// Looked up with at(), which throws on a name not listed here, so a further parameter printed by
// the script needs its entry in this table.
const std::map<std::string, int> kIndex = {
    {"realm", VRWOAuthData::kRealm},
    {"oauth_consumer_key", VRWOAuthData::kConsumerKey},
    {"oauth_token", VRWOAuthData::kToken},
    {"oauth_signature_method", VRWOAuthData::kSignatureMethod},
    {"oauth_timestamp", VRWOAuthData::kTimestamp},
    {"oauth_nonce", VRWOAuthData::kNonce},
    {"oauth_signature", VRWOAuthData::kSignature},
    {"oauth_version", VRWOAuthData::kVersion},
};

TEST(OAuthData, RequestsSignedByOAuthlibGiveTheirValuesFromEachPlace) {
    std::vector<Signed> cases = sign_with_oauthlib();
    // Without this check an empty vector would skip the loop and the test would pass with nothing
    // compared.
    ASSERT_EQ(3u, cases.size()) << "oauthlib did not sign (python3-oauthlib installed?)";
    for (const Signed& s : cases) {
        SCOPED_TRACE(s.kind);
        Attrs a;
        if (s.kind == "header") {
            // The query here holds no OAuth parameter, so it does not clash with the header, and
            // it shows that kPath comes out without "?size=original".
            a = {{"HTTP_AZN_HDR", s.text}, {"HTTP_REQUEST_URI", "/photos/list?size=original"}};
        } else if (s.kind == "query") {
            // The request attribute holds path and query only, so whatever precedes "/photos" is
            // cut off. substr() throws if the text has no "/photos".
            a = {{"HTTP_REQUEST_URI", s.text.substr(s.text.find("/photos"))}};
        } else {
            a = {{"HTTP_REQUEST_METHOD", "POST"}, {"HTTP_CONTENT_TYPE_HDR", kForm},
                 {"VRVX_pb_*", body(s.text)}, {"HTTP_REQUEST_URI", "/photos/list"}};
        }
        Loaded l = load(a);
        ASSERT_EQ(0u, l.status);
        EXPECT_TRUE(l.data->valid());
        // The loop below checks just the names the script printed, so a script that printed few of
        // them would otherwise pass unnoticed.
        ASSERT_GE(s.values.size(), 7u);
        for (const auto& [name, value] : s.values) {
            EXPECT_EQ(value, l.data->value(kIndex.at(name))) << name;
        }
        EXPECT_EQ("/photos/list", l.data->value(VRWOAuthData::kPath));
        EXPECT_EQ("app.example.com", l.data->value(VRWOAuthData::kHost));
        EXPECT_EQ("https", l.data->value(VRWOAuthData::kScheme));
        if (s.kind == "query") {
            // An encoded "&" stays inside its value.
            auto* tag = l.data->queryParameters().find("tag");
            ASSERT_NE(nullptr, tag);
            EXPECT_EQ("a&b", tag->front());
        }
        if (s.kind == "body") {
            ASSERT_NE(nullptr, l.data->bodyParameters().find("greeting"));
            EXPECT_EQ("POST", l.data->value(VRWOAuthData::kMethod));
        }
    }
}

// The examples of the OAuth 1.0 and bearer token documents.
TEST(OAuthData, PublishedExamples) {
    // The line breaks and indentation between the header's parameters are part of the check: the
    // parser has to skip them and still find each name.
    Loaded oauth1 = load({{"HTTP_AZN_HDR",
                           "OAuth realm=\"Example\",\n"
                           "       oauth_consumer_key=\"9djdj82h48djs9d2\",\n"
                           "       oauth_token=\"kkg2d1bg8f75shh5\",\n"
                           "       oauth_signature_method=\"HMAC-SHA1\",\n"
                           "       oauth_timestamp=\"137131201\",\n"
                           "       oauth_nonce=\"7d8f3e4a\",\n"
                           "       oauth_signature=\"bYT5CMsGcbgUdFHObYMEfcx6bsw%3D\""},
                          {"HTTP_REQUEST_URI", "/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b"}});
    ASSERT_EQ(0u, oauth1.status);
    EXPECT_TRUE(oauth1.data->valid());
    EXPECT_EQ("Example", oauth1.data->value(VRWOAuthData::kRealm));
    EXPECT_EQ("bYT5CMsGcbgUdFHObYMEfcx6bsw=", oauth1.data->value(VRWOAuthData::kSignature));
    EXPECT_EQ("kkg2d1bg8f75shh5", oauth1.data->value(VRWOAuthData::kToken));
    const VRWOAuthAttrList& q = oauth1.data->queryParameters();
    ASSERT_NE(nullptr, q.find("b5"));
    // Escapes come off exactly once: in "%3D%253D" the "%3D" gives "=", the "%25" gives "%", and
    // the "3D" after it stays, so "=%3D". A second pass would give "==".
    EXPECT_EQ("=%3D", q.find("b5")->front());
    ASSERT_NE(nullptr, q.find("c@"));
    // Names are decoded as well as values ("c%40" is "c@"), and a parameter with an empty value is
    // kept, so find() returns an entry and not null.
    EXPECT_EQ("", q.find("c@")->front());
    EXPECT_EQ("r b", q.find("a2")->front());

    Loaded bearer = load({{"HTTP_AZN_HDR", "Bearer mF_9.B5f-4.1JqM"}}, "oauth20bearer");
    ASSERT_EQ(0u, bearer.status);
    EXPECT_TRUE(bearer.data->valid());
    EXPECT_EQ("mF_9.B5f-4.1JqM", bearer.data->value(VRWOAuthData::kAccessToken));

    Loaded form = load({{"HTTP_REQUEST_METHOD", "POST"}, {"HTTP_CONTENT_TYPE_HDR", kForm},
                        {"VRVX_pb_*", body("access_token=mF_9.B5f-4.1JqM")}},
                       "oauth20bearer");
    ASSERT_EQ(0u, form.status);
    EXPECT_EQ("mF_9.B5f-4.1JqM", form.data->value(VRWOAuthData::kAccessToken));

    Loaded query = load({{"HTTP_REQUEST_URI", "/resource?access_token=mF_9.B5f-4.1JqM"}},
                        "oauth20bearer");
    ASSERT_EQ(0u, query.status);
    EXPECT_EQ("mF_9.B5f-4.1JqM", query.data->value(VRWOAuthData::kAccessToken));
    EXPECT_EQ("/resource", query.data->value(VRWOAuthData::kPath));
}

// The smallest OAuth 1.0 header that passes: PLAINTEXT needs neither timestamp nor nonce, while
// HMAC-SHA1 without a nonce is refused below.
constexpr char kPlain[] =
    "OAuth oauth_consumer_key=\"ck\", oauth_signature_method=\"PLAINTEXT\", "
    "oauth_signature=\"sig\"";

// A status of 0 with valid false means the request held no OAuth data to judge, such as a Basic
// header; data that was found and refused has a status other than 0.
struct Case {
    const char* name;
    Attrs attrs;
    const char* mode;
    uint32_t status;
    bool valid;
};

TEST(OAuthData, ChecksOfPlaceAndForm) {
    const uint32_t kBad = VRWOAUTH_S_INVALID_DATA;
    // Rows may combine a header with a query's mode parameter, but OAuth parameters in two places
    // are refused even when no name repeats, as with access_token in the body and realm in the
    // query. The request's mode wins over the default and is matched by its beginning: "oauth10a"
    // passes under a bearer default, "oauth2" is refused under oauth10.
    const Case cases[] = {
        {"Basic header is no OAuth data", {{"HTTP_AZN_HDR", "Basic dTpw"}}, "oauth20bearer", 0,
         false},
        {"bearer token with a space", {{"HTTP_AZN_HDR", "Bearer ab cd"}}, "oauth20bearer", kBad,
         false},
        {"bearer header without token", {{"HTTP_AZN_HDR", "Bearer "}}, "oauth20bearer", kBad,
         false},
        {"bearer token with a quote", {{"HTTP_AZN_HDR", "Bearer ab\"cd"}}, "oauth20bearer", kBad,
         false},
        {"bearer token of all allowed punctuation but the quote",
         {{"HTTP_AZN_HDR", "Bearer !#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"}}, "oauth20bearer", 0, true},
        {"header token and query access token",
         {{"HTTP_AZN_HDR", "Bearer abc"}, {"HTTP_REQUEST_URI", "/p?access_token=x"}},
         "oauth20bearer", kBad, false},
        {"OAuth header and OAuth query parameter",
         {{"HTTP_AZN_HDR", kPlain}, {"HTTP_REQUEST_URI", "/p?oauth_nonce=n"}}, "oauth10", kBad,
         false},
        {"body and query",
         {{"HTTP_CONTENT_TYPE_HDR", kForm}, {"VRVX_pb_*", body("access_token=a")},
          {"HTTP_REQUEST_URI", "/p?realm=r"}},
         "oauth20bearer", kBad, false},
        {"repeated access token", {{"HTTP_REQUEST_URI", "/p?access_token=a&access_token=b"}},
         "oauth20bearer", kBad, false},
        {"repeated OAuth parameter in the header",
         {{"HTTP_AZN_HDR", std::string(kPlain) + ", oauth_signature=\"x\""}}, "oauth10", kBad,
         false},
        {"repeated realm", {{"HTTP_REQUEST_URI", "/p?realm=a&access_token=t&realm=b"}},
         "oauth20bearer", kBad, false},
        {"repeated fed-id in body and query",
         {{"HTTP_CONTENT_TYPE_HDR", kForm}, {"VRVX_pb_*", body("fedid=a&access_token=t")},
          {"HTTP_REQUEST_URI", "/p?fedid=b"}},
         "oauth20bearer", kBad, false},
        {"repeated mode", {{"HTTP_REQUEST_URI", "/p?mode=oauth10&access_token=t&mode=x"}},
         "oauth20bearer", kBad, false},
        {"smuggled access token stays in its value",
         {{"HTTP_REQUEST_URI", "/p?q=%26access_token%3Dx"}}, "oauth20bearer", 0, false},
        {"name that only begins with an OAuth name",
         {{"HTTP_REQUEST_URI", "/p?oauth_tokenX=t&access_tokenX=t"}}, "oauth20bearer", 0,
         false},
        {"form post with a charset is no form post",
         {{"HTTP_CONTENT_TYPE_HDR", "application/x-www-form-urlencoded; charset=utf-8"},
          {"VRVX_pb_*", body("access_token=a")}},
         "oauth20bearer", 0, false},
        {"chunked form post is no form post",
         {{"HTTP_CONTENT_TYPE_HDR", kForm}, {"HTTP_TRANSFER_ENCODING_HDR", "Chunked"},
          {"VRVX_pb_*", body("access_token=a")}},
         "oauth20bearer", 0, false},
        {"body shorter than its framing",
         {{"HTTP_CONTENT_TYPE_HDR", kForm}, {"VRVX_pb_*", "<VRVX_pb_*>abcdefghi"}},
         "oauth20bearer", VRWOAUTH_S_ATTR_MISSING, false},
        {"required attribute missing", {{"HTTP_HOST_HDR", "<none>"}}, "oauth20bearer",
         VRWOAUTH_S_ATTR_MISSING, false},
        {"bad escape", {{"HTTP_REQUEST_URI", "/p?access_token=%zz"}}, "oauth20bearer",
         VRWOAUTH_S_DECODE, false},
        {"escape of zero", {{"HTTP_REQUEST_URI", "/p?access_token=a%00"}}, "oauth20bearer",
         VRWOAUTH_S_DECODE, false},
        {"mode from the request beginning with oauth10",
         {{"HTTP_AZN_HDR", kPlain}, {"HTTP_REQUEST_URI", "/p?mode=oauth10a"}}, "oauth20bearer", 0,
         true},
        {"unknown mode", {{"HTTP_REQUEST_URI", "/p?access_token=t&mode=oauth2"}}, "oauth10",
         kBad, false},
        {"bearer mode with only OAuth 1.0 data", {{"HTTP_AZN_HDR", kPlain}}, "oauth20bearer",
         kBad, false},
        {"PLAINTEXT without timestamp and nonce", {{"HTTP_AZN_HDR", kPlain}}, "oauth10", 0, true},
        {"HMAC-SHA1 without nonce",
         {{"HTTP_REQUEST_URI",
           "/p?oauth_consumer_key=c&oauth_signature_method=HMAC-SHA1&oauth_signature=s&"
           "oauth_timestamp=1"}},
         "oauth10", kBad, false},
        {"signature method in lower case",
         {{"HTTP_REQUEST_URI",
           "/p?oauth_consumer_key=c&oauth_signature_method=plaintext&oauth_signature=s"}},
         "oauth10", kBad, false},
        {"hexadecimal timestamp",
         {{"HTTP_REQUEST_URI",
           "/p?oauth_consumer_key=c&oauth_signature_method=PLAINTEXT&oauth_signature=s&"
           "oauth_timestamp=0x10"}},
         "oauth10", 0, true},
        {"negative timestamp",
         {{"HTTP_REQUEST_URI",
           "/p?oauth_consumer_key=c&oauth_signature_method=PLAINTEXT&oauth_signature=s&"
           "oauth_timestamp=-1"}},
         "oauth10", kBad, false},
        {"version other than 1.0",
         {{"HTTP_REQUEST_URI",
           "/p?oauth_consumer_key=c&oauth_signature_method=PLAINTEXT&oauth_signature=s&"
           "oauth_version=2.0"}},
         "oauth10", kBad, false},
    };
    for (const Case& c : cases) {
        Loaded l = load(c.attrs, c.mode);
        // EXPECT, not ASSERT, lets the remaining rows run after a mismatch, and the row's name
        // tells which one failed.
        EXPECT_EQ(c.status, l.status) << c.name;
        EXPECT_EQ(c.valid, l.data->valid()) << c.name;
    }
}

TEST(OAuthData, FormPostWithoutBodyAsksForIt) {
    // The method is still GET from Context, so the content type alone asks for the body. valid()
    // stays false although the header has a well-formed token, so a caller must look at
    // bodyNeeded() before taking the data as absent.
    Loaded l = load({{"HTTP_CONTENT_TYPE_HDR", "Application/X-WWW-Form-URLEncoded"},
                     {"HTTP_AZN_HDR", "Bearer abc"}},
                    "oauth20bearer");
    EXPECT_EQ(0u, l.status);
    EXPECT_TRUE(l.data->bodyNeeded());
    EXPECT_FALSE(l.data->valid());
}

TEST(OAuthData, BodyEntitiesAreFramingAndComeOffBeforeTheSplit) {
    // Three steps in order: entities give "a=1&access_token=t%26u&fedid=%3Cid%3E&b=<", the split
    // at "&" gives four pairs, and percent-decoding turns "t%26u" into "t&u". Percent-decoding
    // before the split would cut the token to "t".
    Loaded l = load({{"HTTP_CONTENT_TYPE_HDR", kForm},
                     {"VRVX_pb_*", body("a=1&amp;access_token=t%26u&amp;fedid=%3Cid%3E&amp;b=&lt;")}},
                    "oauth20bearer");
    ASSERT_EQ(0u, l.status);
    EXPECT_TRUE(l.data->valid());
    EXPECT_EQ("t&u", l.data->value(VRWOAuthData::kAccessToken));
    EXPECT_EQ("<id>", l.data->value(VRWOAuthData::kFedId));
    ASSERT_NE(nullptr, l.data->bodyParameters().find("b"));
    EXPECT_EQ("<", l.data->bodyParameters().find("b")->front());
}

// The sink is a plain function that can carry no state, so the traced text gathers in a global,
// which a test has to clear before use.
std::string g_traced;
void collect_trace(int, const char* text) {
    g_traced += text;
    g_traced += '\n';
}

TEST(OAuthData, TracesShowNoTokenSignatureHeaderOrBody) {
    const std::string kSecrets[] = {"SECRETBEARER", "SECRETQUERY", "SECRETBODY", "SECRETSIG",
                                    "SECRETTOKEN"};
    g_traced.clear();
    // The sink is set through a static call and outlives this test's scope, so it is taken off
    // again before the checks begin.
    VRWSOAPTrace::setSink(collect_trace);
    load({{"HTTP_AZN_HDR", "Bearer SECRETBEARER"}}, "oauth20bearer");
    load({{"HTTP_REQUEST_URI", "/p?access_token=SECRETQUERY&x=1"}}, "oauth20bearer");
    load({{"HTTP_CONTENT_TYPE_HDR", kForm}, {"VRVX_pb_*", body("access_token=SECRETBODY")}},
         "oauth20bearer");
    load({{"HTTP_AZN_HDR",
           "OAuth oauth_consumer_key=\"ck\", oauth_signature_method=\"PLAINTEXT\", "
           "oauth_signature=\"SECRETSIG\", oauth_token=\"SECRETTOKEN\""}});
    VRWSOAPTrace::setSink(nullptr);
    // Proves that tracing ran at all; with an empty trace the searches below would find nothing
    // and pass without meaning.
    EXPECT_NE(std::string::npos, g_traced.find("Fixed data: ")) << g_traced;
    for (const std::string& s : kSecrets) {
        EXPECT_EQ(std::string::npos, g_traced.find(s)) << s << " in\n" << g_traced;
    }
}

TEST(OAuthDecode, Escapes) {
    // The "%u" rows give UTF-8: U+00E9 becomes c3 a9 and U+20AC becomes e2 82 ac, with "u" in
    // either case. "ab%4" ends in mid-escape and succeeds with "ab", whereas "%4g" is complete but
    // wrong and fails. An unknown entity such as "&bogus;" is left as it stands.
    struct Row {
        const char* in;
        bool entities;
        bool ok;
        const char* out;
    } rows[] = {
        {"a%41b", false, true, "aAb"},
        {"a+b", false, true, "a+b"},
        {"%u00e9%U20AC", false, true, "\xc3\xa9\xe2\x82\xac"},
        {"50%%", false, true, "50%%"},
        {"ab%", false, true, "ab"},
        {"ab%4", false, true, "ab"},
        {"ab%u00", false, true, "ab"},
        {"%4g", false, false, ""},
        {"%00", false, false, ""},
        {"%u0000", false, false, ""},
        {"%u00g0", false, false, ""},
        {"&amp;%41&lt;&bogus;", true, true, "&A<&bogus;"},
        {"&amp;", false, true, "&amp;"},
    };
    for (const Row& r : rows) {
        std::string out;
        EXPECT_EQ(r.ok, vrw_oauth_decode(r.in, r.entities, &out)) << r.in;
        // The output is compared only on success, so what a failed call leaves in it is not laid
        // down here.
        if (r.ok) {
            EXPECT_EQ(r.out, out) << r.in;
        }
    }
}

TEST(OAuthAttrList, LaterValuesFollowTheFirstAndPutReplaces) {
    VRWOAuthAttrList l;
    l.addValue("n", "A");
    l.addValue("n", "B");
    l.addValue("n", "C");
    l.addValue("m", "");
    std::vector<std::string> seen;
    // Values of other names come in between according to their buckets, so the callback keeps
    // those of "n" and the test does not depend on where "m" falls.
    l.forEach([&](const std::string& name, const std::string& v) {
        if (name == "n") {
            seen.push_back(v);
        }
    });
    // B goes in after A, then C also goes in right after A and pushes B back. Only the first value
    // keeps its place, which is why front() gives the value added first.
    EXPECT_EQ((std::vector<std::string>{"A", "C", "B"}), seen);
    // size() counts names, not values: four values were added under two names. Replacing the list
    // of "n" with put() therefore leaves it at 2.
    EXPECT_EQ(2u, l.size());
    l.put("n", {"Z"});
    EXPECT_EQ(2u, l.size());
    EXPECT_EQ("Z", l.find("n")->front());
    l.clear();
    EXPECT_EQ(0u, l.size());
    EXPECT_EQ(nullptr, l.find("n"));
}

}  // namespace
