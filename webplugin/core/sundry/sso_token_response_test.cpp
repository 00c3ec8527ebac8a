// The single-sign-on token response with a test "sso-create" add-on loaded through the
// authentication library, against a recording fake of the transaction, its response and the
// localised form page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "webplugin/core/html/html.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/sundry/sso_create_test_addon.h"
#include "webplugin/core/sundry/sso_token_response.h"

namespace {

class FakeResponse : public GTWProxyResponse {
  public:
    std::vector<std::pair<std::string, std::string>> headers;
    int code = 0;
    uint32_t headerResult = 0;

    uint32_t getUTF8Header(const GTWStringRef&, GTWStringRef*) override { return 0x35F02002; }
    uint32_t getNCPHeader(const GTWStringRef&, GTWNCPStringRef*) override { return 0x35F02002; }
    uint32_t getNextUTF8Header(GTWStringRef*) override { return 0x35F02002; }
    uint32_t getNextNCPHeader(GTWNCPStringRef*) override { return 0x35F02002; }
    uint32_t setHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override {
        if (headerResult != 0) {
            return headerResult;
        }
        headers.emplace_back(std::string(name.getData(), name.getLen()),
                             std::string(value.getData(), value.getLen()));
        return 0;
    }
    uint32_t addHeader(const GTWStringRef& name, const GTWStringRefT<char>& value) override {
        return setHeader(name, value);
    }
    uint32_t setCookie(const GTWStringRef&, const GTWStringRefT<char>&, const GTWStringRefT<char>*,
                       const GTWStringRefT<char>*, const GTWStringRefT<char>*,
                       const GTWStringRefT<char>*, int, int) override {
        return 0;
    }
    uint32_t setBody(const char*) override { return 0; }
    uint32_t setBody(const GTWBuffer&) override { return 0; }
    uint32_t setCode(int status) override {
        code = status;
        return 0;
    }
    uint32_t setContentType(const GTWStringRefT<char>&) override { return 0; }
    uint32_t setIsDefaultBody(bool) override { return 0; }
};

class FakeTransaction : public GTWProxyTransaction {
  public:
    FakeResponse rsp;
    int answerCode = -1;
    uint32_t logMessage(gtw_log_levels_e, const char*) override { return 0; }
    using GTWTransaction::logMessage;
    GTWProxyResponse& response() override { return rsp; }
    uint32_t setAnswerCode(gtw_proxy_rsp_code_e code) override {
        answerCode = code;
        return 0;
    }
};

class FakePage : public GTWProxyi18nMacroFile {
  public:
    int sent = 0;
    int errorCode = 0;
    std::string postURL;
    std::string custom;
    uint32_t sendFile(GTWProxyTransaction&, GTWMacro::Elements& values) override {
        ++sent;
        errorCode = values.errorCode();
        postURL.assign(values.postURL().getData(), values.postURL().getLen());
        custom.assign(values.custom().getData(), values.custom().getLen());
        return 0;
    }
};

constexpr char kReferer[] = "KS-ECSSO-REF=https://a.example/";
constexpr char kToken[] = "KS-ECSSO-TOKEN=tok123";

class SSOTokenResponse : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_sso_XXXXXX";
        dir = mkdtemp(tmpl);
        const char* addon = std::getenv("KS_SSO_ADDON");
        ASSERT_NE(addon, nullptr);
        std::ofstream(dir + "/authn.conf")
            << "[authentication-mechanisms]\nsso-create = " << addon << "\n";
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init((dir + "/authn.conf").c_str(), &st), 0u) << std::hex << st;
    }
    static void TearDownTestSuite() {
        kqauthn_shutdown();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    static std::string dir;

    FakeTransaction trans;
    FakePage page;

    int run(std::vector<std::pair<const char*, const char*>> attrs, int threshold = 1000,
            int result = 0, uint32_t status = 0) {
        pairs.clear();
        for (auto& a : attrs) {
            pairs.push_back({const_cast<char*>(a.first), const_cast<char*>(a.second)});
        }
        GTWSSOCreateScript script{result, status, static_cast<int32_t>(pairs.size()), pairs.data()};
        return gtw_create_sso_token_response(&script, trans, threshold, &page,
                                             GTWStringRef("KS-ECSSO-POST"), GTWStringRef("www"),
                                             GTWStringRef("ECSSO"));
    }
    int three(const char* url, int threshold = 1000, const char* token = kToken,
              const char* referer = kReferer) {
        return run(
            {{"cdsso-token", token}, {"cdsso-redirect-url", url}, {"cdsso-referer", referer}},
            threshold);
    }
    std::string location() const {
        return trans.rsp.headers.size() == 1 && trans.rsp.headers[0].first == "Location"
                   ? trans.rsp.headers[0].second
                   : "<none>";
    }
    bool untouched() const {
        return trans.rsp.headers.empty() && trans.rsp.code == 0 && page.sent == 0 &&
               trans.answerCode == -1;
    }
    std::vector<kqauthn_ident_pair_t> pairs;
};
std::string SSOTokenResponse::dir;

TEST_F(SSOTokenResponse, RedirectsCarryTheTokenAndCleanTheQuery) {
    struct Case {
        const char* url;
        const char* location;
    } cases[] = {
        {"https://b.example/app",
         "https://b.example/app?KS-ECSSO-REF=https://a.example/&KS-ECSSO-TOKEN=tok123"},
        {"https://b.example/app?x=1",
         "https://b.example/app?x=1&KS-ECSSO-REF=https://a.example/&KS-ECSSO-TOKEN=tok123"},
        {"https://b.example/app?x=1&KS-ECSSO-POST=1&KS-ECSSO-TOKEN=old",
         "https://b.example/app?x=1&KS-ECSSO-REF=https://a.example/&KS-ECSSO-TOKEN=tok123"},
        {"https://b.example/app?KS-ECSSO-POST=1",
         "https://b.example/app?KS-ECSSO-REF=https://a.example/&KS-ECSSO-TOKEN=tok123"},
    };
    for (const auto& c : cases) {
        trans = FakeTransaction();
        ASSERT_EQ(three(c.url), 0) << c.url;
        EXPECT_EQ(location(), c.location);
        EXPECT_EQ(trans.rsp.code, 302);
        EXPECT_EQ(trans.answerCode, gtw_send_rsp_to_client);
        EXPECT_EQ(page.sent, 0);
    }
    // One attribute: a plain redirect, the URL as it is.
    trans = FakeTransaction();
    ASSERT_EQ(run({{"cdsso-redirect-url", "https://b.example/?KS-ECSSO-POST=1"}}), 0);
    EXPECT_EQ(location(), "https://b.example/?KS-ECSSO-POST=1");
    EXPECT_EQ(trans.rsp.code, 302);
}

TEST_F(SSOTokenResponse, ThresholdChoosesTheFormPage) {
    const char* url = "https://b.example/app";
    std::string composed = std::string(url) + "?" + kReferer + "&" + kToken;
    int exact = static_cast<int>(composed.size());

    ASSERT_EQ(three(url, exact + 1), 0);
    EXPECT_EQ(location(), composed);
    trans = FakeTransaction();
    ASSERT_EQ(three(url, -1), 0);  // never the form, however long
    EXPECT_EQ(location(), composed);

    trans = FakeTransaction();
    const char* token = "KS-ECSSO-TOKEN=a'b<c>\"d";
    ASSERT_EQ(three(url, exact, token), 0);
    EXPECT_TRUE(trans.rsp.headers.empty());
    EXPECT_EQ(trans.rsp.code, 0);
    EXPECT_EQ(trans.answerCode, gtw_send_rsp_to_client);
    ASSERT_EQ(page.sent, 1);
    EXPECT_EQ(page.errorCode, -1);
    EXPECT_EQ(page.postURL, "https://b.example/app?KS-ECSSO-POST=1");
    GTWString escaped;
    ASSERT_EQ(GTWHTML::escape(GTWStringRef("a'b<c>\"d"), &escaped, true), 0);
    std::string esc(escaped.getData(), escaped.getLen());
    EXPECT_EQ(esc.find_first_of("'<>\""), std::string::npos) << esc;
    EXPECT_EQ(page.custom,
              "<INPUT TYPE='HIDDEN' NAME='KS-ECSSO-TOKEN' VALUE='" + esc +
                  "'>\n<INPUT TYPE='HIDDEN' NAME='KS-ECSSO-REF' VALUE='https&#58;//a.example/'>\n");

    // A query gets "&" before the form marker.
    trans = FakeTransaction();
    page = FakePage();
    ASSERT_EQ(three("https://b.example/app?x=1", 0), 0);
    EXPECT_EQ(page.postURL, "https://b.example/app?x=1&KS-ECSSO-POST=1");

    // A token that cannot be split for the form.
    trans = FakeTransaction();
    page = FakePage();
    EXPECT_EQ(three(url, 0, "justatoken"), 0x35F02002);
    EXPECT_TRUE(untouched());
}

TEST_F(SSOTokenResponse, RefusesBadIdentityRecordsAndValues) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> attrs;
    } cases[] = {
        {{{"cdsso-token", kToken}, {"cdsso-token", kToken}, {"cdsso-referer", kReferer}}},
        {{{"cdsso-token", kToken}, {"cdsso-redirect-url", "https://b/"}}},
        {{{"cdsso-token", kToken}, {"cdsso-redirect-url", "https://b/"}, {"other", "x"}}},
        {{{"cdsso-token", ""}, {"cdsso-redirect-url", "https://b/"}, {"cdsso-referer", kReferer}}},
        {{{"cdsso-token", kToken},
          {"cdsso-redirect-url", "https://b/\r\nSet-Cookie: a=b"},
          {"cdsso-referer", kReferer}}},
        {{{"cdsso-token", "KS-ECSSO-TOKEN=a\r\nX: y"},
          {"cdsso-redirect-url", "https://b/"},
          {"cdsso-referer", kReferer}}},
        {{{"cdsso-redirect-url", "https://b/\nX: y"}}},
        {{}},
    };
    for (auto& c : cases) {
        trans = FakeTransaction();
        EXPECT_EQ(run(c.attrs), 0x35F02035) << c.attrs.size();
        EXPECT_TRUE(untouched());
    }
    // A query value that decodes to a line break cannot reach the header either.
    trans = FakeTransaction();
    EXPECT_EQ(three("https://b/?x=%0D%0ASet-Cookie:a&KS-ECSSO-POST=1"), 0x35F02035);
    EXPECT_TRUE(untouched());
}

TEST_F(SSOTokenResponse, MechanismResults) {
    GTWMsgCapture log;
    EXPECT_EQ(run({}, 1000, 3, 0x13212064), 0x13212064);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(run({}, 1000, 3, 0), 0x35F02035);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(run({{"cdsso-redirect-url", "https://b/"}}, 1000, 0, 0x13212065), 0x13212065);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(log.messages().empty());

    // A library failure is logged with its code and reported as a system failure.
    EXPECT_EQ(run({}, 1000, KS_PAM_AUTH_ERR), 0x35F02016);
    const GTWCapturedMsg* m = log.find(0x35F02017);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("0x13212065"), std::string::npos) << m->text;
    EXPECT_TRUE(untouched());

    // The Location header that cannot be set is logged and returned.
    trans = FakeTransaction();
    trans.rsp.headerResult = 0x35F02001;
    EXPECT_EQ(run({{"cdsso-redirect-url", "https://b/"}}), 0x35F02001);
    m = log.find(0x35F02305);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("[www:ECSSO]"), std::string::npos) << m->text;
    EXPECT_NE(m->text.find("'Location'"), std::string::npos) << m->text;
    EXPECT_EQ(trans.answerCode, -1);
}

TEST(CdssoKeyName, Canonical) {
    struct Case {
        const char* first;
        const char* second;
        const char* out;
    } cases[] = {
        {"key", "..example.com", "key:example.com"},
        {"key", "example.com", "key:example.com"},
        {"", ".example.com", ":example.com"},
        {"key", "...", "key:"},
        {"key", "a.b.", "key:a.b."},
    };
    for (const auto& c : cases) {
        GTWString out("stale");
        EXPECT_EQ(gtw_cdsso_canonicalize_key_name(GTWString(c.first), GTWString(c.second), out), 0);
        EXPECT_EQ(std::string(out.getData(), out.getLen()), c.out);
    }
}

}  // namespace
