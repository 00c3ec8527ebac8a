// The form assistant over real transaction objects and a login page file: recognising the
// submission, reading its fields, keeping the original request across the login (body size
// limit included), and restoring it afterwards only when the posted hidden fields are what this
// server sent and the target is on the request's own host.
#include "webplugin/proxy/module/framework/form_assistant.h"

#include <gtest/gtest.h>

#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/module/framework/form_assistant_test_util.h"

namespace {

using gtw_form_test::FormHost;
using gtw_form_test::formEncode;
using gtw_form_test::hiddenFields;
using gtw_form_test::post;
using gtw_i18n_test::body;
using gtw_i18n_test::code;
using gtw_i18n_test::txn;

// What generatePostResponse returns when it restores no request, so the tests use it both for
// refusals and for an empty state.
constexpr uint32_t kLoginSuccessPage = 0x35F0205D;

// Request commands the rebuilt POST appended: its headers, query and body.
struct Rebuilt {
    std::map<std::string, std::string> headers;
    std::string query = "<none>";
    std::string body = "<none>";
    bool any = false;
};
// Folds the transaction's command list into one record. A later command for the same header, query
// or body replaces the earlier one, and other kinds of command are skipped without setting any, so
// any stays false unless the request itself was changed.
Rebuilt rebuilt(gtw_web_test::Txn& t) {
    Rebuilt r;
    for (const auto& c : t.commands()) {
        if (c.id == gtw_req_set_header) {
            r.headers[c.a] = c.b;
        } else if (c.id == gtw_req_set_query) {
            r.query = c.a;
        } else if (c.id == gtw_req_set_body) {
            r.body = c.a;
        } else {
            continue;
        }
        r.any = true;
    }
    return r;
}

TEST(GTWFormAssistant, RecognisesItsSubmission) {
    FormHost f;
    ASSERT_EQ(f.status, 0);
    EXPECT_TRUE(f.assistant.pageHasURLField());
    EXPECT_TRUE(f.assistant.pageHasBodyField());
    EXPECT_TRUE(f.assistant.pageHasPostURLMacro());
    // A code of 0 stands for no answer set. The post URL counts as the whole path or as the query
    // after another path ("/app/x?/pkmslogin.form", the shape the login page's action has), but
    // not as the tail of a longer path ("/app/pkmslogin.form").
    struct Case {
        std::string raw;
        int status;
        int code;
    } cases[] = {
        {post("/pkmslogin.form", "username=a"), 0, 0},
        {"GET /pkmslogin.form HTTP/1.1\r\nHost: x\r\n\r\n", 0, 404},
        {post("/app/x?/pkmslogin.form", "username=a"), 0, 0},
        {post("/app/pkmslogin.form", "username=a"), 0x35F02002, 0},
        {"GET /other HTTP/1.1\r\nHost: x\r\n\r\n", 0x35F02002, 0},
    };
    for (const Case& c : cases) {
        auto t = txn(c.raw);
        // A GET to the post URL also returns 0: the request belongs to this form, and the 404 is
        // its answer. A caller therefore cannot take 0 alone to mean that there are fields to
        // read.
        EXPECT_EQ(f.assistant.verifyRequest(t->transaction.get()), c.status) << c.raw;
        EXPECT_EQ(code(*t), c.code) << c.raw;
        if (c.code == 404) {
            EXPECT_EQ(t->transaction->getAnswerCode(), gtw_send_default_rsp_to_client);
        }
    }
}

TEST(GTWFormAssistant, ReadsTheFields) {
    FormHost f;
    ASSERT_EQ(f.status, 0);
    GTWString values[2];
    {
        // The pairs have to be split before they are decoded: "p%26w" becomes "p&w", and decoding
        // first would end the password at "p".
        auto t = txn(post("/pkmslogin.form", "username=al+ice&password=p%26w"));
        ASSERT_EQ(f.assistant.retrievePostData(t->transaction.get(), values), 0);
        EXPECT_STREQ(values[0].getData(), "al ice");
        EXPECT_STREQ(values[1].getData(), "p&w");
    }
    {  // the optional field may be missing, the required one may not
        auto t = txn(post("/pkmslogin.form", "username=bob"));
        ASSERT_EQ(f.assistant.retrievePostData(t->transaction.get(), values), 0);
        // values[1] still held "p&w" from the block above, so the zero length also shows that a
        // missing optional field clears the old value.
        EXPECT_EQ(values[1].getLen(), 0);
        GTWMsgCapture log;
        auto u = txn(post("/pkmslogin.form", "password=x"));
        EXPECT_EQ(f.assistant.retrievePostData(u->transaction.get(), values), 0x35F02192);
        // A client's mistake (answered 400): traced, not logged.
        EXPECT_EQ(log.count(0x35F02193), 0u);
    }
    {  // a body still on its way is asked for
        std::string raw = post("/pkmslogin.form", "username=carol");
        // Content-Length still announces 14 bytes, but only the 11 of "username=ca" are there.
        raw.resize(raw.size() - 3);
        auto t = txn(raw);
        EXPECT_EQ(f.assistant.retrievePostData(t->transaction.get(), values),
                  static_cast<int>(GTW_S_NOT_AVAILABLE));
        EXPECT_EQ(t->transaction->getAnswerCode(), gtw_require_more_body_data);
    }
}

// A body of exactly the limit is kept in the page; one byte more is dropped with a warning and
// the Referer becomes the URL to return to.
TEST(GTWFormAssistant, BodyLimit) {
    FormHost f(16);
    ASSERT_EQ(f.status, 0);
    for (size_t size : {16u, 17u}) {
        GTWMsgCapture log;
        GTWSessionRef ref;
        // The "a=" takes two bytes, so 14 or 15 more make a body of exactly 16 or 17.
        std::string data = "a=" + std::string(size - 2, 'x');
        auto t = txn(post("/app/form", data, "Referer: http://www.example.com/back\r\n"));
        ASSERT_EQ(f.assistant.generateFormRequest(t->transaction.get(), &ref, nullptr, true), 0);
        auto fields = hiddenFields(body(*t));
        if (size == 16) {
            // The field's encoding is not checked here; the round trip in the next test shows that
            // the body comes back unchanged.
            EXPECT_FALSE(fields["gtw_http_body"].empty());
            EXPECT_EQ(fields["gtw_url"], "http://www.example.com/app/form");
            EXPECT_EQ(log.count(0x35F0245B), 0u);
        } else {
            EXPECT_EQ(fields["gtw_http_body"], "");
            EXPECT_EQ(fields["gtw_url"], "http://www.example.com/back");
            EXPECT_EQ(log.count(0x35F0245B), 1u);
        }
        // This ref is local to each size, so nothing kept for 16 bytes can affect 17, and
        // FormHost's destructor, which handles f.ref, does not cover it. The pointer is fetched
        // before the release and deleted after it.
        GTWSession* s = ref.getSession();
        ref.releaseSession();
        delete s;
    }
}

// The whole login round trip, and what a changed hidden field or a foreign target gives.
TEST(GTWFormAssistant, RestoresOnlyWhatItSent) {
    FormHost f;
    ASSERT_EQ(f.status, 0);
    auto first = txn(post("/app/buy?item=7", "qty=2&note=a+b",
                          "Referer: http://www.example.com/shop\r\nCookie: sid=abc\r\n"));
    ASSERT_EQ(f.assistant.generateFormRequest(first->transaction.get(), &f.ref, nullptr, true), 0);
    std::string page = body(*first);
    // The action is the original URL with its query "item=7" replaced by the post URL. The browser
    // thus posts to the path first asked for, and the lost query has to come back from the kept
    // state.
    EXPECT_NE(page.find("action=\"http://www.example.com/app/buy?/pkmslogin.form\""),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("sid=abc"), std::string::npos);  // no cookie reaches the page
    auto fields = hiddenFields(page);
    ASSERT_NE(f.ref.getSession(), nullptr);

    // Builds the login post from the hidden fields exactly as the page carried them, then lets
    // changed overwrite single ones, so each refusal below has one cause.
    auto submit = [&](std::map<std::string, std::string> changed) {
        std::map<std::string, std::string> form = {{"username", "alice"}, {"password", "pw"}};
        for (const char* name : {"gtw_url", "gtw_referer", "gtw_cookies", "gtw_http_body"})
            form[name] = fields[name];
        for (const auto& [k, v] : changed)
            form[k] = v;
        return txn(post("/app/buy?/pkmslogin.form", formEncode(form)));
    };
    // All four altered posts use the same session as the genuine one that follows. That one still
    // succeeds, so a refused post must not use up the kept request.
    for (const auto& changed : std::vector<std::map<std::string, std::string>>{
             {{"gtw_http_body", "cXR5PTk5OQ%3D%3D"}},
             {{"gtw_cookies", "sid=evil"}},
             {{"gtw_url", "http://evil.example/app/buy?item=7"}},
             {{"gtw_referer", "http://evil.example/"}}}) {
        auto t = submit(changed);
        EXPECT_EQ(f.assistant.generatePostResponse(t->transaction.get(), &f.ref),
                  static_cast<int>(kLoginSuccessPage))
            << changed.begin()->first;
        EXPECT_FALSE(rebuilt(*t).any);
    }
    auto t = submit({});
    ASSERT_EQ(f.assistant.generatePostResponse(t->transaction.get(), &f.ref), 0);
    Rebuilt r = rebuilt(*t);
    // The body returns byte for byte: the '+' is neither decoded to a space nor encoded again.
    EXPECT_EQ(r.body, "qty=2&note=a+b");
    // Set without the '?', this takes the place of the submission's own query, "/pkmslogin.form".
    EXPECT_EQ(r.query, "item=7");
    EXPECT_EQ(r.headers["Referer"], "http://www.example.com/shop");
    EXPECT_EQ(r.headers["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(r.headers.count("Cookie"), 0u);
    // The session also records where the login led, as the path without its query.
    GTWStringRef authnURI;
    ASSERT_EQ(f.ref.getSession()->getAuthnURI(authnURI), 0);
    EXPECT_EQ(std::string(authnURI.getData(), authnURI.getLen()), "/app/buy");
    // The kept request is used once.
    auto again = submit({});
    // This post is identical to the one that succeeded, so the session's used-up state alone makes
    // the difference.
    EXPECT_EQ(f.assistant.generatePostResponse(again->transaction.get(), &f.ref),
              static_cast<int>(kLoginSuccessPage));
}

TEST(GTWFormAssistant, RedirectsOnlyToItsOwnHost) {
    struct Case {
        const char* url;
        int status;
    } cases[] = {
        {"/app/page?x=1", 0},
        {"http://www.example.com/app/page", 0},
        {"HTTP://WWW.EXAMPLE.COM:8080/app", 0},
        {"http://other.example/app", static_cast<int>(kLoginSuccessPage)},
        {"http://www.example.com@other.example/", static_cast<int>(kLoginSuccessPage)},
        {"//other.example/app", static_cast<int>(kLoginSuccessPage)},
        {"/\\other.example/app", static_cast<int>(kLoginSuccessPage)},
        {"javascript:alert(1)", static_cast<int>(kLoginSuccessPage)},
    };
    for (const Case& c : cases) {
        FormHost f;
        ASSERT_EQ(f.status, 0);
        auto first = txn("GET /app/page HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
        GTWMacro::Elements values(first->transaction->allocator(), 0xFFFFFFFFu);
        // The given URL takes the place of the request's own "/app/page". generateFormRequest
        // returns 0 for foreign targets too, so the refusal shows only after the login.
        values.url.assign(c.url);
        ASSERT_EQ(f.assistant.generateFormRequest(first->transaction.get(), &f.ref, &values, true),
                  0);
        auto fields = hiddenFields(body(*first));
        // A GET leaves no body to keep, and the accepted rows are accordingly answered with a
        // redirect instead of a rebuilt POST.
        EXPECT_EQ(fields["gtw_http_body"], "");
        std::map<std::string, std::string> form = {{"username", "a"}};
        // The fields go back unaltered, so a refusal here comes from the target itself and not
        // from a mismatch with the session's copy.
        for (const char* name : {"gtw_url", "gtw_referer", "gtw_cookies", "gtw_http_body"})
            form[name] = fields[name];
        auto t = txn(post("/pkmslogin.form", formEncode(form)));
        EXPECT_EQ(f.assistant.generatePostResponse(t->transaction.get(), &f.ref), c.status)
            << c.url;
        if (c.status == 0) {
            // The target is sent as it was given, upper case and port included.
            EXPECT_EQ(gtw_i18n_test::header(*t, "Location"), c.url);
            EXPECT_EQ(t->transaction->getAnswerCode(), gtw_send_rsp_to_client);
        }
    }
}

TEST(GTWFormAssistant, NothingToRestore) {
    FormHost f;
    ASSERT_EQ(f.status, 0);
    auto first = txn("GET /app HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
    // With preserveRequest false the page gets a placeholder in gtw_url instead of the request's
    // URL; posting it back must restore nothing rather than be taken for a target.
    ASSERT_EQ(f.assistant.generateFormRequest(first->transaction.get(), &f.ref, nullptr, false), 0);
    auto fields = hiddenFields(body(*first));
    EXPECT_EQ(fields["gtw_url"], "gtw_url_to_be_ignored");
    auto t = txn(post("/pkmslogin.form", formEncode({{"username", "a"}, {"gtw_url", fields["gtw_url"]}})));
    EXPECT_EQ(f.assistant.generatePostResponse(t->transaction.get(), &f.ref),
              static_cast<int>(kLoginSuccessPage));
    // A login page file that does not exist has to fail in initialize, before any request is
    // served.
    FormHost missing(64, "no-such-page.html");
    EXPECT_NE(missing.status, 0);
}

}  // namespace
