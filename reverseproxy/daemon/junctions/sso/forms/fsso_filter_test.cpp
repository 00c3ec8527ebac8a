#include "reverseproxy/daemon/junctions/sso/forms/fsso_filter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso.h"
#include "webruntime/webcore/config_item.h"

namespace {

uint32_t collect(void* ctx, filter_pipe*, const char* data, uint64_t length, uint64_t* consumed,
                 uint32_t* status) {
    static_cast<std::string*>(ctx)->append(data, length);
    *consumed = length;
    *status = 0;
    return 0;
}

struct Scan {
    uint32_t formStatus = 0;
    std::string action;
    std::string method;
    std::vector<std::string> inputs;  // name=value
    std::string forwarded;
};

// A login page whose form action matches the pattern.
class ScanTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static config_stanza_entry type{const_cast<char*>("type"), const_cast<char*>("text/html"),
                                        4, 9};
        vx_cfg.filter_content_types = config_stanza_entries{nullptr, 1, &type, &type + 1};
        url_filter_init();
    }

    void SetUp() override {
        char dir[] = "/tmp/fsso_scan_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // The page written in pieces of the size (0: one write).
    Scan scan(const std::string& html, const char* actionPattern, size_t piece = 0,
              const char* type = "text/html", const char* encoding = nullptr) {
        const std::string file = m_dir + "/fsso.conf";
        std::ofstream(file) << "[forms-sso-login-pages]\nlogin-page-stanza = p\n[p]\n"
                               "login-page = /login\nlogin-form-action = "
                            << actionPattern
                            << "\nvyq-resource = app\nargument-stanza = a\n[a]\n";
        FssoConfig config;
        std::string errors;
        uint32_t status = 0;
        config.readConfigFile(file.c_str(), true, &errors, &status);
        EXPECT_EQ(status, 0u) << errors;
        auto* t = new fsso_transaction;
        t->loginPage = config.getLoginPages()[0].get();
        Scan result;
        filter_pipe sink{};
        filter_pipe_init(&sink, nullptr, &result.forwarded, nullptr, collect, nullptr);
        filter_pipe capture{};
        fsso_filter_init(&capture, &sink, t, &status);
        EXPECT_EQ(status, 0u);
        HTTPResponse response;
        if (type != nullptr) {
            response.getHeaders().put("content-type", type);
        }
        if (encoding != nullptr) {
            response.getHeaders().put("content-encoding", encoding);
        }
        EXPECT_EQ(filter_pipe_header(&capture, &response, nullptr), 0u);
        const size_t step = piece == 0 ? html.size() : piece;
        for (size_t at = 0; at < html.size(); at += step) {
            filter_pipe_write(&capture, html.data() + at, std::min(step, html.size() - at),
                              &status);
            EXPECT_EQ(status, 0u);
        }
        if (flushAtEnd) {
            filter_pipe_write(&capture, nullptr, 0, &status);
        }
        result.formStatus = fsso_filter_form_status(&capture);
        const char* action = fsso_filter_get_action(&capture);
        result.action = action != nullptr ? action : "(null)";
        const char* method = fsso_filter_get_method(&capture);
        result.method = method != nullptr ? method : "(null)";
        for (const auto& input : fsso_filter_get_inputs(&capture)->inputs()) {
            char* name = input->getLocalName();
            char* value = input->getLocalValue();
            result.inputs.push_back(std::string(name) + "=" + value);
            free(name);
            free(value);
        }
        uint32_t closeStatus = 0;
        filter_pipe_close(&capture, 0, &closeStatus);
        fsso_transaction_cleanup(&t);
        EXPECT_EQ(t, nullptr);
        return result;
    }

    std::string m_dir;
    bool flushAtEnd = false;
};

using Inputs = std::vector<std::string>;

TEST_F(ScanTest, Pages) {
    struct Case {
        const char* name;
        std::string html;
        const char* pattern;
        uint32_t status;
        const char* action;
        Inputs inputs;
    };
    const std::string form =
        "<html><body><form method=\"POST\" action=\"/app/login.do\">"
        "<input type=\"text\" name=\"user\" value=\"\">"
        "<input type=\"hidden\" name=\"token\" value=\"t1\">"
        "<INPUT TYPE=Hidden NAME=\"lang\" VALUE='en'></form>"
        "<input type=hidden name=after value=x></body></html>";
    const Case cases[] = {
        {"one form", form, "*login.do", 0, "/app/login.do", {"token=t1", "lang=en"}},
        {"FORM inside a comment ignored",
         "<!-- <form action=\"/app/login.do\"><input type=hidden name=c value=1> -->" + form,
         "*login.do", 0, "/app/login.do", {"token=t1", "lang=en"}},
        {"comment ends at three hyphens",
         "<!-- x --->" + form, "*login.do", 0, "/app/login.do", {"token=t1", "lang=en"}},
        {"two hyphens and a space do not end a comment",
         "<!-- x -- >" + form + "-->", "*login.do", FSSO_S_NO_FORM, "(null)", {}},
        {"second of two forms chosen by its action",
         "<form action=\"/search\"><input type=hidden name=q value=1></form>"
         "<input type=hidden name=between value=2>" +
             form,
         "*login.do", 0, "/app/login.do", {"token=t1", "lang=en"}},
        {"no matching form", form, "*other.do", FSSO_S_NO_FORM, "(null)", {}},
        {"form without action nor method not noticed",
         "<form><input type=hidden name=a value=1></form>", "*", FSSO_S_NO_FORM, "(null)", {}},
        {"empty action allowed by the pattern", "<form method=post></form>", "", 0, "", {}},
        {"base /app/ and login.do",
         "<head><base href=\"/app/\"></head><form action=\"login.do\"></form>", "login.do", 0,
         "/app/login.do", {}},
        {"base naming a file gives a sibling",
         "<head><base href=\"/app/page.html\"></head><form action=\"login.do\"></form>",
         "login.do", 0, "/app/login.do", {}},
        {"base with dot segments",
         "<base href=\"http://h.example/a/b/c.html\"><form action=\"../login.do?x=1\"></form>",
         "*", 0, "http://h.example/a/login.do?x=1", {}},
        {"server-relative action kept",
         "<base href=\"/app/\"><form action=\"/other/login.do\"></form>", "*", 0,
         "/other/login.do", {}},
        {"absolute action kept",
         "<base href=\"/app/\"><form action=\"https://x.example/login.do\"></form>", "*", 0,
         "https://x.example/login.do", {}},
        {"base after the head ignored",
         "<head></head><base href=\"/app/\"><form action=\"login.do\"></form>", "*", 0,
         "login.do", {}},
        {"base without closing head",
         "<head><base href=\"/app/\"><form action=\"login.do\"><input type=hidden name=a "
         "value=1></form>",
         "*", 0, "/app/login.do", {"a=1"}},
        {"two NAME attributes: the first counts",
         "<form action=x><input type=hidden name=first name=second value=v></form>", "x", 0,
         "x", {"first=v"}},
        {"same hidden name twice: one field, later value",
         "<form action=x><input type=hidden name=a value=1><input type=hidden name=a "
         "value=2></form>",
         "x", 0, "x", {"a=2"}},
        {"character references",
         "<form action=\"x\"><input type=hidden name=v value=\"a&amp;b&#33;\">"
         "<input type=hidden name=e value=\"&#233;t&#xE9;\">"
         "<input type=hidden name=h value=\"&#x41;&#X42\">"
         "<input type=hidden name=n value=\"&nbsp;&#;&#0;&lt;&quot;\"></form>",
         "x", 0, "x",
         {"v=a&b!", "e=\xc3\xa9t\xc3\xa9", "h=AB", "n=&nbsp;&#;&#0;<\""}},
        {"action with references", "<form action=\"/a?x=1&amp;y=2\"></form>", "/a?x=1&y=2",
         0, "/a?x=1&y=2", {}},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
            const Scan s = scan(c.html, c.pattern, piece);
            EXPECT_EQ(s.formStatus, c.status) << c.name << " piece " << piece;
            if (c.status == 0) {
                EXPECT_EQ(s.action, c.action) << c.name << " piece " << piece;
            }
            EXPECT_EQ(s.inputs, c.inputs) << c.name << " piece " << piece;
            EXPECT_EQ(s.forwarded, c.html) << c.name << " piece " << piece;
        }
    }
}

TEST_F(ScanTest, ActionCutOverTwoWrites) {
    const std::string html = "<p>x</p><form method=post action=\"/app/login.do\">"
                             "<input type=hidden name=t value=1></form>";
    const size_t cut = html.find("login.do");
    for (size_t at : {cut, cut + 3, html.find("<form") + 1}) {
        Scan whole = scan(html, "/app/login.do", at);
        EXPECT_EQ(whole.formStatus, 0u) << at;
        EXPECT_EQ(whole.action, "/app/login.do") << at;
        EXPECT_EQ(whole.method, "post") << at;
        EXPECT_EQ(whole.inputs, Inputs{"t=1"}) << at;
    }
}

TEST_F(ScanTest, PageEndingInsideATagAfterAFlush) {
    // The unfinished tag is forwarded when the pipe closes, also after a flush.
    const std::string html = "<p>x</p><form action=\"/app/login.do\"";
    flushAtEnd = true;
    const Scan s = scan(html, "*", 4);
    flushAtEnd = false;
    EXPECT_EQ(s.forwarded, html);
}

TEST_F(ScanTest, NotScanned) {
    const std::string html = "<form action=x><input type=hidden name=a value=1></form>";
    EXPECT_EQ(scan(html, "x", 0, "text/html", "gzip").formStatus, FSSO_S_NO_FORM);
    EXPECT_EQ(scan(html, "x", 0, "application/json").formStatus, FSSO_S_NO_FORM);
    EXPECT_EQ(scan(html, "x", 0, nullptr).formStatus, 0u);  // no header: scanned
    // A tag longer than the buffer passes unparsed.
    const std::string longTag = "<form action=x " + std::string(5000, 'a') + "></form>";
    const Scan s = scan(longTag, "x", 0);
    EXPECT_EQ(s.formStatus, FSSO_S_NO_FORM);
    EXPECT_EQ(s.forwarded, longTag);
}

TEST(ScanState, NoState) {
    filter_pipe plain{};
    filter_pipe_init(&plain, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(fsso_filter_form_status(&plain), FSSO_S_INTERNAL);
    EXPECT_EQ(fsso_filter_get_action(&plain), nullptr);
    EXPECT_EQ(fsso_filter_get_inputs(&plain), nullptr);
}

TEST(FormInputs, TransportForms) {
    FssoFormInput utf8("na me", "a b@c/\xc3\xa9", FSSO_INPUT_UTF8);
    char* n = utf8.getTransportName();
    char* v = utf8.getTransportValue();
    EXPECT_STREQ(n, "na+me");
    EXPECT_STREQ(v, "a+b@c%2F%C3%A9");
    free(n);
    free(v);
    FssoFormInput encoded("x", "a%20b", FSSO_INPUT_UTF8 | FSSO_INPUT_ENCODED);
    v = encoded.getTransportValue();
    EXPECT_STREQ(v, "a%20b");
    free(v);
    v = encoded.getLocalValue();
    EXPECT_STREQ(v, "a b");
    free(v);
    FssoFormInputList list;
    list.setFormInput("a", "1", 5);
    list.setFormInput("b", "2", 5);
    list.setFormInput("a", "3", 0);
    ASSERT_EQ(list.inputs().size(), 2u);
    EXPECT_EQ(list.findFormInput("a"), list.inputs()[0].get());
    EXPECT_EQ(list.findFormInput(nullptr), nullptr);
    v = list.inputs()[0]->getTransportValue();
    EXPECT_STREQ(v, "3");
    free(v);
}

}  // namespace
