// The Set-Cookie lines of managed cookies as real clients keep them: a loopback listener
// serves what sending put into the answer, curl's cookie jar and headless Chromium (which
// sends the cookies back for a page's image) show what each client kept.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/fixtures/http_peer_test_util.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"
#include "webplugin/proxy/module/framework/managed_cookie.h"

namespace {

// The Set-Cookie values that sending the cookie puts into the answer.
std::vector<std::string> sent(const std::string& config, bool secure, const char* value) {
    auto mgr = gtw_i18n_test::configMgr(config);
    GTWManagedCookieConfig cc;
    EXPECT_EQ(cc.initialize(mgr.get(), "dsess", "www", 7), 0);
    auto t = gtw_i18n_test::txn("GET / HTTP/1.1\r\nHost: www.example.com\r\n\r\n", 80, secure);
    GTWManagedCookie cookie;
    cookie.initialize(t->transaction.get(), cc, false);
    cookie.setCookieValue(GTWNCPStringRef(value), false);
    EXPECT_EQ(cookie.send(false, true), 0);
    EXPECT_EQ(t->transaction->finalize(), 0u);
    std::vector<std::string> out;
    for (const auto& c : t->commands())
        if (c.id == gtw_rsp_add_header && c.a == "Set-Cookie")
            out.push_back(c.b);
    return out;
}

TEST(GTWManagedCookiePeerTest, ClientsKeepTheCookies) {
    using namespace gtw_peer_test;
    std::vector<std::string> lines =
        sent("[dsess]\nuse-same-cookie = true\ncookie-for-domain = true\nhttp-cookie-name = DOM\n"
             "[ksweb-plugins]\nhttponly-kswebgtw-cookies = true\n",
             false, "d1");
    for (const std::string& l :
         sent("[dsess]\nuse-same-cookie = true\nhttp-cookie-name = HOST\n", false, "h1"))
        lines.push_back(l);
    for (const std::string& l : sent("[dsess]\nhttp-cookie-name = P\nhttps-cookie-name = SEC\n",
                                     true, "s1"))
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DOM=d1; Domain=.example.com; Path=/; HttpOnly");
    EXPECT_EQ(lines[2], "SEC=s1; Path=/; Secure");

    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    for (const std::string& l : lines)
        head += "Set-Cookie: " + l + "\r\n";
    const std::string page = "<html><body><img src=\"/next\"></body></html>";
    Listener listener({{"/set", head + "Content-Length: " + std::to_string(page.size()) +
                                    "\r\nConnection: close\r\n\r\n" + page}});
    const std::string port = std::to_string(listener.port());
    const std::string url = "http://www.example.com:" + port + "/set";

    if (haveProgram("curl")) {
        const std::string dir = tempDir("cookie_jar");
        run("curl -s -o /dev/null -c '" + dir + "/jar' --resolve www.example.com:" + port +
            ":127.0.0.1 '" + url + "'");
        std::ifstream in(dir + "/jar");
        std::stringstream jar;
        jar << in.rdbuf();
        // The domain cookie for the whole domain, HttpOnly; the host cookie for the host; a
        // Secure cookie is not taken from a plain connection.
        EXPECT_NE(jar.str().find("#HttpOnly_.example.com\tTRUE\t/\tFALSE\t0\tDOM\td1"),
                  std::string::npos)
            << jar.str();
        EXPECT_NE(jar.str().find("www.example.com\tFALSE\t/\tFALSE\t0\tHOST\th1"),
                  std::string::npos)
            << jar.str();
        EXPECT_EQ(jar.str().find("SEC"), std::string::npos) << jar.str();
        run("rm -rf '" + dir + "'");
    }
    if (haveProgram("chromium")) {
        const std::string profile = tempDir("chromium_cookie");
        run("timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
            "--user-data-dir=" + profile + " --host-resolver-rules='MAP www.example.com 127.0.0.1'"
            " --dump-dom '" + url + "' >/dev/null 2>&1");
        run("rm -rf '" + profile + "'");
        std::string back;
        for (const std::string& raw : listener.requests())
            if (raw.rfind("GET /next ", 0) == 0)
                back = raw;
        ASSERT_FALSE(back.empty()) << "chromium did not load the page's image";
        EXPECT_NE(back.find("DOM=d1"), std::string::npos) << back;
        EXPECT_NE(back.find("HOST=h1"), std::string::npos) << back;
        EXPECT_EQ(back.find("SEC=s1"), std::string::npos) << back;
    }
}

}  // namespace
