// The page copy chosen for requests that curl and headless Chromium really send (their
// Accept-Language and Accept-Charset headers), captured by a loopback listener.
#include <gtest/gtest.h>

#include "tests/fixtures/http_peer_test_util.h"
#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/proxy/i18n/i18n_macro_file.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"

namespace {

using gtw_i18n_test::body;
using gtw_i18n_test::code;
using gtw_i18n_test::txn;

// The requests the listener received that carry a whole head (browsers open spare
// connections), the page's favicon left out.
std::vector<std::string> captured(gtw_peer_test::Listener& listener) {
    std::vector<std::string> out;
    // rfind with position 0 matches only at the very start, so a request that merely mentions the
    // favicon in a later header, such as a referer, is kept.
    for (const std::string& raw : listener.requests())
        if (raw.find("\r\n\r\n") != std::string::npos && raw.rfind("GET /favicon", 0) != 0)
            out.push_back(raw);
    return out;
}

// The expected page is compared with the whole body, so each test copy is expected to contain its
// own "language/character set" as text.
struct Expect {
    std::string page;  // the copy sent, empty for 406
    size_t noFileLog;
};

void check(GTWProxyi18nMacroFile& page, const std::string& raw, const Expect& want) {
    // The capture starts after the page was initialised, so messages from set-up do not enter the
    // count.
    GTWMsgCapture log;
    auto t = txn(raw);
    // sendFile returns 0 for a 406 as well; the refusal shows only in the response code, the empty
    // body and the log count.
    ASSERT_EQ(page.sendFile(t->transaction.get(), nullptr), 0);
    EXPECT_EQ(body(*t), want.page) << raw;
    EXPECT_EQ(code(*t), want.page.empty() ? 406 : 200) << raw;
    EXPECT_EQ(log.count(0x35F02318), want.noFileLog) << raw;
}

TEST(I18nPeers, CopiesForCurlRequests) {
    if (!gtw_peer_test::haveProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    gtw_i18n_test::root();
    auto mgr = gtw_i18n_test::configMgr();
    GTWProxyi18nMacroFile page;
    ASSERT_EQ(page.initialize(*mgr, GTWStringRef("www"), "choice.html", 0x3FFFF, false), 0);
    // The first case and the two agent cases pass no language option and differ only in the user
    // agent, yet star-agent/1 is expected to get the English copy. "de,en;q=0.5" expects 406
    // although an en/utf-8 copy exists.
    struct Case {
        const char* options;
        Expect want;
    } cases[] = {
        {"", {"C/utf-8", 0}},
        {"-H 'Accept-Language: en-GB,en;q=0.8'", {"en/utf-8", 0}},
        {"-H 'Accept-Language: fr' -H 'Accept-Charset: iso-8859-1, utf-8;q=0.5'",
         {"fr/iso-8859-1", 0}},
        {"-H 'Accept-Language: fr'", {"", 1}},
        {"-H 'Accept-Language: de,en;q=0.5'", {"", 1}},
        {"-H 'Accept-Language: en' -H 'Accept-Charset: UTF-8'", {"en/utf-8", 0}},
        {"-A 'star-agent/1'", {"en/utf-8", 0}},
        {"-A 'upper-agent/1'", {"C/utf-8", 0}},
    };
    for (const Case& c : cases) {
        // A new listener for each case keeps the requests apart, so exactly one can be demanded of
        // curl.
        gtw_peer_test::Listener listener;
        gtw_peer_test::run(std::string("curl -s -o /dev/null ") + c.options + " http://127.0.0.1:" +
                           std::to_string(listener.port()) + "/app");
        auto requests = captured(listener);
        ASSERT_EQ(requests.size(), 1u) << c.options;
        check(page, requests[0], c.want);
    }
}

// Headless Chromium takes its Accept-Language from --accept-lang; --lang alone leaves it at the
// system's.
TEST(I18nPeers, CopiesForHeadlessChromium) {
    if (!gtw_peer_test::haveProgram("chromium"))
        GTEST_SKIP() << "chromium is not installed";
    gtw_i18n_test::root();
    auto mgr = gtw_i18n_test::configMgr();
    GTWProxyi18nMacroFile page;
    ASSERT_EQ(page.initialize(*mgr, GTWStringRef("www"), "choice.html", 0x3FFFF, false), 0);
    struct Case {
        const char* lang;
        Expect want;
    } cases[] = {
        {"en-US", {"en/utf-8", 0}},
        {"fr", {"", 1}},  // French exists only in iso-8859-1, which Chromium never asks for
    };
    for (const Case& c : cases) {
        gtw_peer_test::Listener listener;
        // Each run gets its own profile directory, so no browser state passes from one language to
        // the next; it is removed as soon as the browser has ended.
        std::string profile = gtw_peer_test::tempDir("chromium_lang");
        // --dump-dom makes the browser exit by itself after loading the page, and timeout ends it
        // after 60 seconds if it hangs.
        gtw_peer_test::run(std::string("timeout 60 chromium --headless --no-sandbox --disable-gpu "
                                       "--no-first-run --user-data-dir=") +
                           profile + " --lang=" + c.lang + " --accept-lang=" + c.lang +
                           " --dump-dom http://127.0.0.1:" + std::to_string(listener.port()) +
                           "/app >/dev/null 2>&1");
        gtw_peer_test::run("rm -rf '" + profile + "'");
        auto requests = captured(listener);
        // Unlike curl, the browser may send several requests, so at least one is required and the
        // first is used.
        ASSERT_FALSE(requests.empty()) << c.lang;
        // Checks first that the browser really asked for the language, so a wrong header is told
        // apart from a wrong choice of copy. Only the beginning is compared: "en-US,en;q=0.9"
        // satisfies "en-US".
        EXPECT_NE(requests[0].find(std::string("Accept-Language: ") + c.lang), std::string::npos)
            << requests[0];
        check(page, requests[0], c.want);
    }
}

}  // namespace
