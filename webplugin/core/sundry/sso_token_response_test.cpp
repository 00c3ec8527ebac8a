// The single-sign-on token response with a test "sso-create" add-on loaded through the
// authentication library, over the real transaction objects of a web-request question and a
// real localised form page whose copy shows the post URL, the fields and the error code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ksutil/settings.h"
#include "webplugin/config_mgr/config_mgr.h"
#include "webplugin/core/html/html.h"
#include "webplugin/core/system/install_dirs.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/sundry/sso_create_test_addon.h"
#include "webplugin/core/sundry/sso_token_response.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

// A response whose headers cannot be set.
class FailingResponse : public GTWProxyResponse {
  public:
    FailingResponse(GTWCachingAllocator* allocator, uint32_t result)
        : GTWProxyResponse(allocator), m_result(result) {}
    uint32_t setHeader(const GTWStringRef&, const GTWStringRefT<char>&) override { return m_result; }

  private:
    uint32_t m_result;
};

// The real transaction objects over a web-request question, and what their answer holds: the
// headers set, the response code (0 for none) and the answer code (-1 while it is untouched).
class RecordedTransaction {
  public:
    RecordedTransaction() { reset(); }
    void reset() {
        m_failing.reset();
        m_txn = std::make_unique<gtw_web_test::Txn>("GET /app HTTP/1.1\r\nHost: a.example\r\n\r\n");
    }
    void failHeaders(uint32_t result) {
        m_failing = std::make_unique<FailingResponse>(&m_txn->allocator, result);
        m_failing->initialize(m_txn->answer.get(), false);
        ASSERT_EQ(m_txn->transaction->initialize(m_txn->answer.get(), m_txn->request.get(),
                                                 m_failing.get()),
                  0u);
    }
    operator GTWProxyTransaction&() { return *m_txn->transaction; }  // NOLINT
    std::vector<std::pair<std::string, std::string>> headers() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& c : m_txn->commands())
            if (c.id == gtw_rsp_set_header || c.id == gtw_rsp_add_header)
                out.emplace_back(c.a, c.b);
        return out;
    }
    std::string body() {
        std::string out;
        for (const auto& c : m_txn->commands())
            if (c.id == gtw_rsp_set_body)
                out += c.a;
        return out;
    }
    int code() {
        int code = 0;
        for (const auto& c : m_txn->commands())
            if (c.id == gtw_rsp_set_response_code)
                code = std::stoi(c.a);
        return code;
    }
    int answerCode() const {
        gtw_proxy_rsp_code_e code = m_txn->transaction->getAnswerCode();
        return code == gtw_continue ? -1 : code;
    }

  private:
    std::unique_ptr<gtw_web_test::Txn> m_txn;
    std::unique_ptr<FailingResponse> m_failing;
};

// What the form page showed: its copy is "%POST_URL%\n--\n%CUSTOM%\n--\n%ERROR_CODE%".
struct ShownPage {
    int sent = 0;
    std::string postURL;
    std::string custom;
    std::string errorCode;
    explicit ShownPage(const std::string& body) {
        if (body.empty())
            return;
        sent = 1;
        size_t a = body.find("\n--\n");
        size_t b = body.find("\n--\n", a + 4);
        postURL = body.substr(0, a);
        custom = body.substr(a + 4, b - a - 4);
        errorCode = body.substr(b + 4);
    }
};

constexpr char kReferer[] = "KS-ECSSO-REF=https://a.example/";
constexpr char kToken[] = "KS-ECSSO-TOKEN=tok123";

class SSOTokenResponse : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gtw_sso_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv(ks_settings_env_name("registry", std::string(GTW_PLUGIN_REGISTRY_KEY) + "\\Path")
                   .c_str(),
               dir.c_str(), 1);
        ks_settings_reload();
        std::string pages = dir + "/nls/html/C/utf-8";
        ASSERT_EQ(std::system(("mkdir -p '" + pages + "'").c_str()), 0);
        std::ofstream(pages + "/sso.html") << "%POST_URL%\n--\n%CUSTOM%\n--\n%ERROR_CODE%";
        std::ofstream(dir + "/gtw.conf") << "[ksweb-plugins]\n";
        ASSERT_EQ(configMgr.initialize((dir + "/gtw.conf").c_str()), 0u);
        ASSERT_EQ(macroFile.initialize(configMgr, GTWStringRef("www"), "sso.html", 0x3FFFF, false),
                  0);
        const char* addon = std::getenv("KS_SSO_ADDON");
        ASSERT_NE(addon, nullptr);
        std::ofstream(dir + "/authn.conf")
            << "[authentication-mechanisms]\nsso-create = " << addon << "\n";
        uint32_t st = 0;
        ASSERT_EQ(kqauthn_init((dir + "/authn.conf").c_str(), &st), 0u) << std::hex << st;
    }
    static void TearDownTestSuite() {
        macroFile.shutdown();
        kqauthn_shutdown();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    static std::string dir;
    static GTWConfigMgr configMgr;
    static GTWProxyi18nMacroFile macroFile;

    RecordedTransaction trans;
    ShownPage page() { return ShownPage(trans.body()); }

    int run(std::vector<std::pair<const char*, const char*>> attrs, int threshold = 1000,
            int result = 0, uint32_t status = 0) {
        pairs.clear();
        for (auto& a : attrs) {
            pairs.push_back({const_cast<char*>(a.first), const_cast<char*>(a.second)});
        }
        GTWSSOCreateScript script{result, status, static_cast<int32_t>(pairs.size()), pairs.data()};
        return gtw_create_sso_token_response(&script, trans, threshold, &macroFile,
                                             GTWStringRef("KS-ECSSO-POST"), GTWStringRef("www"),
                                             GTWStringRef("ECSSO"));
    }
    int three(const char* url, int threshold = 1000, const char* token = kToken,
              const char* referer = kReferer) {
        return run(
            {{"cdsso-token", token}, {"cdsso-redirect-url", url}, {"cdsso-referer", referer}},
            threshold);
    }
    std::string location() {
        return trans.headers().size() == 1 && trans.headers()[0].first == "Location"
                   ? trans.headers()[0].second
                   : "<none>";
    }
    bool untouched() {
        return trans.headers().empty() && trans.code() == 0 && page().sent == 0 &&
               trans.answerCode() == -1;
    }
    std::vector<kqauthn_ident_pair_t> pairs;
};
std::string SSOTokenResponse::dir;
GTWConfigMgr SSOTokenResponse::configMgr;
GTWProxyi18nMacroFile SSOTokenResponse::macroFile;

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
        trans.reset();
        ASSERT_EQ(three(c.url), 0) << c.url;
        EXPECT_EQ(location(), c.location);
        EXPECT_EQ(trans.code(), 302);
        EXPECT_EQ(trans.answerCode(), gtw_send_rsp_to_client);
        EXPECT_EQ(page().sent, 0);
    }
    // One attribute: a plain redirect, the URL as it is.
    trans.reset();
    ASSERT_EQ(run({{"cdsso-redirect-url", "https://b.example/?KS-ECSSO-POST=1"}}), 0);
    EXPECT_EQ(location(), "https://b.example/?KS-ECSSO-POST=1");
    EXPECT_EQ(trans.code(), 302);
}

TEST_F(SSOTokenResponse, ThresholdChoosesTheFormPage) {
    const char* url = "https://b.example/app";
    std::string composed = std::string(url) + "?" + kReferer + "&" + kToken;
    int exact = static_cast<int>(composed.size());

    ASSERT_EQ(three(url, exact + 1), 0);
    EXPECT_EQ(location(), composed);
    trans.reset();
    ASSERT_EQ(three(url, -1), 0);  // never the form, however long
    EXPECT_EQ(location(), composed);

    trans.reset();
    const char* token = "KS-ECSSO-TOKEN=a'b<c>\"d";
    ASSERT_EQ(three(url, exact, token), 0);
    // The page's own headers only: no redirect.
    for (const auto& h : trans.headers())
        EXPECT_NE(h.first, "Location");
    EXPECT_EQ(trans.code(), 200);
    EXPECT_EQ(trans.answerCode(), gtw_send_rsp_to_client);
    ASSERT_EQ(page().sent, 1);
    EXPECT_EQ(page().errorCode, "0x00000000");
    EXPECT_EQ(page().postURL, "https://b.example/app?KS-ECSSO-POST=1");
    GTWString escaped;
    ASSERT_EQ(GTWHTML::escape(GTWStringRef("a'b<c>\"d"), &escaped, true), 0);
    std::string esc(escaped.getData(), escaped.getLen());
    EXPECT_EQ(esc.find_first_of("'<>\""), std::string::npos) << esc;
    EXPECT_EQ(page().custom,
              "<INPUT TYPE='HIDDEN' NAME='KS-ECSSO-TOKEN' VALUE='" + esc +
                  "'>\n<INPUT TYPE='HIDDEN' NAME='KS-ECSSO-REF' VALUE='https&#58;//a.example/'>\n");

    // A query gets "&" before the form marker.
    trans.reset();
    ASSERT_EQ(three("https://b.example/app?x=1", 0), 0);
    EXPECT_EQ(page().postURL, "https://b.example/app?x=1&KS-ECSSO-POST=1");

    // A token that cannot be split for the form.
    trans.reset();
    EXPECT_EQ(three(url, 0, "justatoken"), 0x35F02002);
    EXPECT_TRUE(untouched());
}

// The form's fields split each argument at its first "=": the rest, with any "=" it holds (a
// base64 token's padding), is the value.
TEST_F(SSOTokenResponse, FormFieldsKeepEveryEqualsSignOfTheValue) {
    struct Case {
        const char* token;
        const char* name;
        const char* value;
    } cases[] = {
        {"KS-ECSSO-TOKEN=abc==", "KS-ECSSO-TOKEN", "abc=="},
        {"KS-ECSSO-TOKEN=a=b=c", "KS-ECSSO-TOKEN", "a=b=c"},
        {"KS-ECSSO-TOKEN=x=", "KS-ECSSO-TOKEN", "x="},
        {"T==", "T", "="},
    };
    for (const auto& c : cases) {
        trans.reset();
        ASSERT_EQ(three("https://b.example/app", 0, c.token), 0) << c.token;
        ASSERT_EQ(page().sent, 1) << c.token;
        const std::string field = page().custom.substr(0, page().custom.find('\n'));
        GTWString escaped;
        ASSERT_EQ(GTWHTML::escape(GTWStringRef(c.value), &escaped, true), 0);
        EXPECT_EQ(field, std::string("<INPUT TYPE='HIDDEN' NAME='") + c.name + "' VALUE='" +
                             std::string(escaped.getData(), escaped.getLen()) + "'>")
            << c.token;
    }
    // An argument without a value still cannot be split for the form.
    for (const char* token : {"KS-ECSSO-TOKEN=", "=abc"}) {
        trans.reset();
        EXPECT_EQ(three("https://b.example/app", 0, token), 0x35F02002) << token;
        EXPECT_TRUE(untouched()) << token;
    }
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
        trans.reset();
        EXPECT_EQ(run(c.attrs), 0x35F02035) << c.attrs.size();
        EXPECT_TRUE(untouched());
    }
    // A query value that decodes to a line break cannot reach the header either.
    trans.reset();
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
    trans.reset();
    trans.failHeaders(0x35F02001);
    EXPECT_EQ(run({{"cdsso-redirect-url", "https://b/"}}), 0x35F02001);
    m = log.find(0x35F02305);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->text.find("[www:ECSSO]"), std::string::npos) << m->text;
    EXPECT_NE(m->text.find("'Location'"), std::string::npos) << m->text;
    EXPECT_EQ(trans.answerCode(), -1);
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
