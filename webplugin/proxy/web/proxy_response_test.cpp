// The server-side response and the transaction: the commands each setter appends, cookies
// turned into Set-Cookie headers at finalization, and the redirect builders.
#include "webplugin/proxy/web/proxy_response.h"

#include <gtest/gtest.h>

#include "serviceability/nqs/nqs.h"
#include "webplugin/core/msg/msg_init.h"
#include "serviceability/base/svc_handles.h"
#include "webplugin/proxy/web/proxy_web_test_util.h"

namespace {

using gtw_web_test::Cmd;
using gtw_web_test::Txn;

const char* kGet = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(GTWProxyResponse, SettersAndTheirCommands) {
    {  // one name, path and domain twice: one Set-Cookie with the second value
        Txn t(kGet);
        ASSERT_EQ(t.response->setCookie("sid", "one", "/", nullptr, nullptr, nullptr, -1, false, -1),
                  0u);
        ASSERT_EQ(t.response->setCookie("sid", "two", "/", nullptr, nullptr, nullptr, -1, true, -1),
                  0u);
        ASSERT_EQ(t.response->setCookie("other", "3", "/", nullptr, nullptr, nullptr, 1, false, -1),
                  0u);
        EXPECT_TRUE(t.commands().empty()) << "cookies wait for finalization";
        ASSERT_EQ(t.response->finalizeHeader(), 0u);
        auto cmds = t.commands();
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0].id, gtw_rsp_add_header);
        EXPECT_EQ(cmds[0].a, "Set-Cookie");
        EXPECT_EQ(cmds[0].b.rfind("sid=two", 0), 0u) << cmds[0].b;
        EXPECT_EQ(cmds[1].b.rfind("other=3", 0), 0u) << cmds[1].b;
        EXPECT_NE(cmds[1].b.find("ecure"), std::string::npos) << cmds[1].b;
    }
    {  // HEAD: no body of either kind
        Txn t("HEAD /a HTTP/1.1\r\n\r\n", {}, true);
        EXPECT_EQ(t.response->setBody(GTWBuffer("abc", 3)), 0u);
        EXPECT_EQ(t.response->setBody("/tmp/page.html"), 0u);
        EXPECT_TRUE(t.commands().empty());
    }
    {  // the setters in order
        Txn t(kGet);
        ASSERT_EQ(t.response->setNoCacheing(), 0u);
        ASSERT_EQ(t.response->setCode(403), 0u);
        ASSERT_EQ(t.response->setSubCode(7), 0u);
        ASSERT_EQ(t.response->setContentType("text/plain"), 0u);
        ASSERT_EQ(t.response->setBody(GTWBuffer("abc", 3)), 0u);
        ASSERT_EQ(t.response->setBodyToDefault(), 0u);
        ASSERT_EQ(t.response->captureResponse(GTWStringRef("cap1")), 0u);
        EXPECT_TRUE(t.response->isCapturingResponse());
        // The capture key: the id, "#" and the transaction's number.
        const std::string key = gtw_web_test::str(GTWStringRef(t.response->captureKey()));
        ASSERT_EQ(key.rfind("cap1#", 0), 0u) << key;
        EXPECT_EQ(key.find_first_not_of("0123456789", 5), std::string::npos) << key;
        EXPECT_EQ(t.commands(), (std::vector<Cmd>{{gtw_rsp_set_header, "Cache-control", "no-cache"},
                                                  {gtw_rsp_set_header, "Pragma", "no-cache"},
                                                  {gtw_rsp_set_response_code, "403", ""},
                                                  {gtw_rsp_set_response_sub_code, "7", ""},
                                                  {gtw_rsp_set_content_type, "text/plain", ""},
                                                  {gtw_rsp_set_body, "abc", ""},
                                                  {gtw_rsp_clear_existing_body, "", ""},
                                                  {gtw_rsp_set_body_to_default, "", ""},
                                                  {gtw_rsp_capture_rsp, key, ""}}));
        GTWStringRef v;
        EXPECT_EQ(t.response->getUTF8Header(GTWStringRef("Location"), &v), GTW_S_UNSUPPORTED);
    }
    {  // beginNew drops the request's commands too
        Txn t(kGet);
        ASSERT_EQ(t.request->setHeader("X-A", "1"), 0u);
        ASSERT_EQ(t.response->setCode(500), 0u);
        ASSERT_EQ(t.response->beginNew(), 0u);
        EXPECT_EQ(t.commands(), (std::vector<Cmd>{{gtw_rsp_begin_new_rsp, "", ""}}));
    }
}

// Each capturing transaction has its own capture key, kept however often its modules ask; the
// session id is the key's text before its number.
TEST(GTWProxyResponse, CaptureKeysNameTheTransaction) {
    Txn a(kGet);
    Txn b(kGet);
    ASSERT_EQ(a.response->captureResponse(GTWStringRef("sid")), 0u);
    const std::string first = gtw_web_test::str(GTWStringRef(a.response->captureKey()));
    ASSERT_EQ(a.response->captureResponse(GTWStringRef("sid")), 0u);
    EXPECT_EQ(gtw_web_test::str(GTWStringRef(a.response->captureKey())), first);
    ASSERT_EQ(b.response->captureResponse(GTWStringRef("sid")), 0u);
    const std::string other = gtw_web_test::str(GTWStringRef(b.response->captureKey()));
    EXPECT_NE(other, first);
    EXPECT_EQ(other.rfind("sid#", 0), 0u) << other;
    struct Case {
        const char* key;
        const char* session;
    } cases[] = {
        {"sid#12", "sid"}, {"sid", "sid"},     {"a#b#7", "a#b"}, {"sid#", "sid#"},
        {"sid#1x", "sid#1x"}, {"#5", ""},      {"", ""},
    };
    for (const Case& c : cases) {
        const GTWStringRef key(c.key);
        const std::string session = gtw_web_test::str(GTWProxyResponse::captureSessionID(key));
        EXPECT_EQ(session, c.session) << c.key;
        // The number is what follows the session id and its "#".
        const std::string number = gtw_web_test::str(GTWProxyResponse::captureNumber(key));
        EXPECT_EQ(number.empty() ? session : session + "#" + number, c.key) << c.key;
    }
}

TEST(GTWProxyTransaction, AnswerCodeAndFinalization) {
    Txn t(kGet);
    GTWProxyTransaction& x = *t.transaction;
    EXPECT_EQ(x.getAnswerCode(), gtw_continue);
    EXPECT_FALSE(x.rspIsPending());
    EXPECT_FALSE(x.isProxied());
    EXPECT_EQ(&x.request(), t.request.get());
    EXPECT_EQ(x.logMessage(gtw_log_error, "text"), GTW_S_UNSUPPORTED);
    x.setAnswerCode(gtw_continue_uninteresting);
    EXPECT_FALSE(x.rspIsPending());
    x.setAnswerCode(gtw_send_rsp_to_client);
    EXPECT_TRUE(x.rspIsPending());
    ASSERT_EQ(t.request->setCookie("c", "1", nullptr, nullptr, -1), 0u);
    ASSERT_EQ(t.response->setCookie("d", "2", nullptr, nullptr, nullptr, nullptr, -1, false, -1), 0u);
    // finalizeBody of both answers 0x35F02001: no failure, the code is written.
    ASSERT_EQ(x.finalize(), 0u);
    int code = -1;
    auto cmds = t.commands(&code);
    EXPECT_EQ(code, gtw_send_rsp_to_client);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], (Cmd{gtw_req_set_header, "Cookie", "c=1"}));
    EXPECT_EQ(cmds[1].a, "Set-Cookie");

    void* block = t.allocator.allocate(16);
    memcpy(block, "0123456789abcdef", 16);
    void* copy = x.duplicate(block);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, block, 16), 0);
    void* bigger = x.reallocate(copy, 64);
    ASSERT_NE(bigger, nullptr);
    EXPECT_EQ(memcmp(bigger, "0123456789abcdef", 16), 0);

    Txn fresh(kGet);
    ASSERT_EQ(fresh.transaction->finalize(), 0u);
    fresh.commands(&code);
    EXPECT_EQ(code, gtw_continue);
}

// Redirect targets: cut before CR, LF, NUL, '"', '<' and '>' in the Location value, the href
// and the link text; '&' escaped only in the link text.
TEST(GTWProxyResponse, Redirects) {
    struct Case {
        std::string target;
        std::string location;
        std::string link;
    } cases[] = {
        {"/next?a=1", "/next?a=1", "/next?a=1"},
        {"/x\"onmouseover=alert(1)", "/x", "/x"},
        {"/a<script>", "/a", "/a"},
        {"/b>c", "/b", "/b"},
        {std::string("/n\0evil", 7), "/n", "/n"},
        {"/l\r\nSet-Cookie: x=1", "/l", "/l"},
        {"<x", "", ""},
        {"/q?a=1&b=2", "/q?a=1&b=2", "/q?a=1&amp;b=2"},
    };
    ASSERT_EQ(gtwmsg_init("/opt/plugin/bin/kswebgtw", 0), 1);
    std::string localCharset = nqs_get_cs_name(gtwsvc_get_local_code_page());
    for (const Case& c : cases) {
        Txn t(kGet);
        GTWStringRef target(c.target.data(), static_cast<int32_t>(c.target.size()));
        ASSERT_EQ(t.response->generateNCPRedirect(target, nullptr, nullptr), 0u);
        auto cmds = t.commands();
        ASSERT_EQ(cmds.size(), 8u) << c.target;
        EXPECT_EQ(cmds[0], (Cmd{gtw_rsp_set_header, "Location", c.location}));
        EXPECT_EQ(cmds[1].id, gtw_rsp_set_keep_alive);
        EXPECT_EQ(cmds[2], (Cmd{gtw_rsp_set_response_code, "302", ""}));
        EXPECT_EQ(cmds[3].a, "Cache-control");
        EXPECT_EQ(cmds[4].a, "Pragma");
        EXPECT_EQ(cmds[5], (Cmd{gtw_rsp_set_content_type, "text/html", ""}));
        EXPECT_EQ(cmds[6].id, gtw_rsp_clear_existing_body);
        ASSERT_EQ(cmds[7].id, gtw_rsp_set_body);
        const std::string& page = cmds[7].a;
        EXPECT_NE(page.find("<a href=\"" + c.location + "\">" + c.link + "</a>"), std::string::npos)
            << page;
        EXPECT_NE(page.find("charset=" + localCharset + "\""), std::string::npos) << page;
        EXPECT_NE(page.find("click the following link"), std::string::npos);
        EXPECT_EQ(page.find('\0'), std::string::npos);
    }
    {  // HEAD: the header-level effects only
        Txn t("HEAD /a HTTP/1.1\r\n\r\n", {}, true);
        ASSERT_EQ(t.response->generateUTF8Redirect(GTWStringRef("/caf\xc3\xa9"), "en", "UTF-8"), 0u);
        auto cmds = t.commands();
        std::vector<int> ids;
        for (auto& c : cmds)
            ids.push_back(c.id);
        EXPECT_EQ(ids, (std::vector<int>{gtw_rsp_set_header, gtw_rsp_set_keep_alive,
                                         gtw_rsp_set_response_code, gtw_rsp_set_header,
                                         gtw_rsp_set_header, gtw_rsp_set_content_type}));
    }
}

}  // namespace
