// The localised responses over a plug-in root of page copies: the copy a request gets, the
// macro values and their escaping in a sent page, macro redirects, message pages in the
// client's language, the slash rule of macro responses and the error-page map.
#include <gtest/gtest.h>

#include <cstdio>

#include "webplugin/core/msg/msg_capture_test_util.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxy/i18n/error_page_map.h"
#include "webplugin/proxy/i18n/i18n_macro_url.h"
#include "webplugin/proxy/i18n/i18n_msg.h"
#include "webplugin/proxy/i18n/i18n_test_util.h"
#include "webplugin/proxy/i18n/macro_response.h"

namespace {

using gtw_i18n_test::body;
using gtw_i18n_test::code;
using gtw_i18n_test::header;
using gtw_i18n_test::lines;
using gtw_i18n_test::root;
using gtw_i18n_test::txn;

// Each header line passed in must carry its own CRLF; the blank line that ends the request head is
// added here.
std::string request(const std::string& headers, const char* target = "/app/x?y=1") {
    return std::string("GET ") + target + " HTTP/1.1\r\nHost: www.example.com\r\n" + headers +
           "\r\n";
}

// Returns only what the command prints. The exit status is dropped, so a caller that needs it has
// the shell echo it, and a command that could not be started gives an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

// The root of page copies is asked for once, before the first test, and is shared by all of them,
// so pages written by a test need names of their own. The configuration manager is new for each
// test.
class I18nPages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { root(); }
    void SetUp() override { mgr = gtw_i18n_test::configMgr(); }
    std::unique_ptr<GTWConfigMgr> mgr;
};

// One page object goes through two refused set-ups and then a good one, which shows that a failed
// initialize leaves it unset and free to be tried again.
TEST_F(I18nPages, SetUpRefusesDotsAndNeedsTheDefaultUTF8Copy) {
    GTWMsgCapture log;
    GTWProxyi18nMacroFile page;
    // Two dots inside a plain file name are enough for the refusal; no directory separator is
    // needed.
    EXPECT_EQ(page.initialize(*mgr, GTWStringRef("www"), "a..b.html", 0x3FFFF, false),
              static_cast<int>(GTW_S_SYS_INVALID));
    EXPECT_EQ(log.count(0x35F02547), 1u);
    EXPECT_FALSE(page.isInitialized());
    // Only the French copy exists: the default language (en) has no utf-8 copy.
    gtw_i18n_test::writeFile(root().dir + "/nls/html/fr/iso-8859-1/only-fr.html", "x");
    EXPECT_EQ(page.initialize(*mgr, GTWStringRef("www"), "only-fr.html", 0x3FFFF, false),
              static_cast<int>(GTW_S_FILE_OPEN));
    // The log line has to name the file, language and character set that were looked for, since
    // that is what an administrator needs to add the copy.
    ASSERT_NE(log.find(0x35F02478), nullptr);
    EXPECT_NE(log.find(0x35F02478)->text.find("only-fr.html (lang: en charset: utf-8)"),
              std::string::npos)
        << log.find(0x35F02478)->text;
    ASSERT_EQ(page.initialize(*mgr, GTWStringRef("www"), "choice.html", 0x3FFFF, false), 0);
    EXPECT_STREQ(page.defaultLanguage().getData(), "en");
}

// The copy each request gets (the language directories are case-sensitive, the character-set
// directories are not; "*" is the default language; once a language is chosen, no other is
// tried).
TEST_F(I18nPages, CopyChoice) {
    GTWProxyi18nMacroFile page;
    ASSERT_EQ(page.initialize(*mgr, GTWStringRef("www"), "choice.html", 0x3FFFF, false), 0);
    // One row is a request's headers and the choice expected for it. The two log columns count the
    // lines for no usable language and for no fitting file. A row that expects the second kind
    // fails with 0x35F02002 whatever its status column says.
    struct Case {
        const char* headers;
        int status;
        const char* language;
        const char* charset;
        size_t noLanguageLog;
        size_t noFileLog;
    } cases[] = {
        {"", 0, "C", "utf-8", 1, 0},
        {"Accept-Language: en\r\n", 0, "en", "utf-8", 0, 0},
        {"Accept-Language: fr\r\nAccept-Charset: iso-8859-1\r\n", 0, "fr", "iso-8859-1", 0, 0},
        {"Accept-Language: de, en\r\n", 0, "de", "", 0, 1},
        {"Accept-Language: fr\r\n", 0x35F02002, "fr", "", 0, 1},
        {"User-Agent: star-agent/1\r\n", 0, "*", "utf-8", 0, 0},
        {"User-Agent: upper-agent/1\r\n", 0, "C", "utf-8", 1, 0},
        {"Accept-Language: en\r\nAccept-Charset: UTF-8\r\n", 0, "en", "UTF-8", 0, 0},
    };
    for (const Case& c : cases) {
        GTWMsgCapture log;
        auto t = txn(request(c.headers));
        std::string language, charset;
        int st = GTWProxyi18nMacroFileTest::choose(page, t->transaction.get(), &language, &charset);
        // The row "de, en" shows this: its status column holds 0, but noFileLog is 1, so
        // 0x35F02002 is expected. The language stays "de" although an "en" copy exists.
        int expected = c.noFileLog ? 0x35F02002 : c.status;
        EXPECT_EQ(st, expected) << c.headers;
        EXPECT_EQ(language, c.language) << c.headers;
        // The character set is compared as the client spelt it: "UTF-8" from the header stays in
        // capitals, while a request that names none gets "utf-8".
        EXPECT_EQ(charset, c.charset) << c.headers;
        EXPECT_EQ(log.count(0x35F0230E), c.noLanguageLog) << c.headers;
        EXPECT_EQ(log.count(0x35F02318), c.noFileLog) << c.headers;
    }
    // A copy that fits nothing: 406 and the plug-in's default response, no page.
    auto t = txn(request("Accept-Language: fr\r\n"));
    // sendFile returns 0 here because the request has been answered, with a 406; the answer code,
    // not the return value, tells the two kinds of outcome apart.
    ASSERT_EQ(page.sendFile(t->transaction.get(), nullptr), 0);
    EXPECT_EQ(code(*t), 406);
    EXPECT_EQ(t->transaction->getAnswerCode(), gtw_send_default_rsp_to_client);
    EXPECT_EQ(body(*t), "");
}

// Lines that any client can cause by its headers are rate-limited.
TEST_F(I18nPages, HeaderCausedLogLinesAreLimited) {
    GTWProxyi18nMacroFile page;
    ASSERT_EQ(page.initialize(*mgr, GTWStringRef("www"), "choice.html", 0x3FFFF, false), 0);
    GTWMsgCapture log;
    for (int i = 0; i < 40; ++i) {
        auto t = txn(request("Accept-Language: fr\r\n"));
        ASSERT_EQ(page.sendFile(t->transaction.get(), nullptr), 0);
        EXPECT_EQ(code(*t), 406);
    }
    // An upper bound and not an exact count: the windows belong to the process, so lines logged by
    // an earlier test may already have used part of the 20.
    EXPECT_LE(log.count(0x35F02318), 20u);
}

TEST_F(I18nPages, MacroValues) {
    GTWProxyi18nMacroFile page;
    ASSERT_EQ(page.initialize(*mgr, GTWStringRef("www"), "macros.html", 0x3FFFF, false), 0);
    // Each row checks only the letters it lists, where a letter stands for one line of
    // macros.html. The rows cover the request's own values, the forms of the error code, and the
    // port rule: 80 and 443 are left out of the server address, while 8080 and 8443 are kept.
    struct Case {
        int port;
        bool secure;
        uint32_t errorCode;  // 1: no values
        std::map<char, std::string> want;
    } cases[] = {
        {80, false, 1,
         {{'E', ""}, {'L', "http://www.example.com/app/x?y=1"}, {'H', "www.example.com"},
          {'B', "http://www.example.com"}, {'S', ""}, {'R', "Unknown"}, {'K', "/"},
          {'N', "HOME"}, {'T', ""}}},
        {80, false, 0x35F0200C, {{'E', "0x35F0200C"}, {'T', "QLBIC0012E   Memory could not be allocated."}}},
        {80, false, 0xFFFFFFFF, {{'E', "0x00000000"}, {'T', ""}}},
        {80, false, 0x80000000, {{'E', "0x80000000"}}},
        {443, true, 0, {{'B', ""}, {'S', "https://www.example.com"}}},
        {8443, true, 0, {{'B', ""}, {'S', "https://www.example.com:8443"}}},
        {8080, false, 0, {{'B', "http://www.example.com:8080"}, {'S', ""}}},
    };
    for (const Case& c : cases) {
        auto t = txn(request("Accept-Language: en\r\n"), c.port, c.secure);
        GTWMacro::Elements values(t->transaction->allocator(), c.errorCode);
        // An errorCode of 1 is a marker of this table and never reaches a page: such a row passes
        // null in place of the values.
        ASSERT_EQ(page.sendFile(t->transaction.get(), c.errorCode == 1 ? nullptr : &values), 0);
        auto got = lines(body(*t));
        for (const auto& [letter, value] : c.want)
            EXPECT_EQ(got[letter], value) << letter << " port " << c.port;
        // Sending the page changes the caller's object: 0xFFFFFFFF has become 0, which is also why
        // the row expects "0x00000000" and an empty error text.
        if (c.errorCode == 0xFFFFFFFF) {
            EXPECT_EQ(values.errorCode, 0u);
        }
        EXPECT_EQ(code(*t), 200);
        EXPECT_EQ(header(*t, "Cache-control"), "no-cache");
        EXPECT_EQ(t->transaction->getAnswerCode(), gtw_send_rsp_to_client);
    }
    // Without a values object the page still goes out with the request's values.
    auto t = txn(request("Referer: http://r.example/a b\r\n"));
    ASSERT_EQ(page.sendFile(t->transaction.get(), nullptr), 0);
    auto got = lines(body(*t));
    EXPECT_EQ(got['E'], "");
    // The blank in the header comes out as %20, and the same header turns the link's label from
    // HOME to BACK.
    EXPECT_EQ(got['R'], "http://r.example/a%20b");
    EXPECT_EQ(got['N'], "BACK");
    EXPECT_EQ(got['O'], "");  // never the live Cookie header
    // A name that is not a known macro stays in the page as it was written, percent signs
    // included.
    EXPECT_EQ(got['M'], "%METHOD%");
}

// A value made to break out of its place comes out escaped in every macro, and the built-in
// error page stays well-formed HTML.
TEST_F(I18nPages, HostileValuesAreEscapedEverywhere) {
    // The text first closes an attribute and its tag, then opens a script, and ends with a line
    // break and a made-up header, so one value tries the ways out of HTML and of a header line.
    const std::string evil = "\"><script>alert(1)</script>\r\nX-Injected: 1";
    GTWProxyi18nMacroFile page;
    ASSERT_EQ(page.initialize(*mgr, GTWStringRef("www"), "macros.html", 0x3FFFF, false), 0);
    auto t = txn(request("Accept-Language: en\r\nReferer: /r\"><script>\r\n"
                         "Cookie: sid=secret\r\n"));
    GTWMacro::Elements values(t->transaction->allocator(), 0x35F02002);
    for (GTWString* s : {&values.userName, &values.custom, &values.postUrl, &values.url,
                         &values.hostName, &values.cookies})
        s->assign(evil.c_str());
    std::string bodyText = "a=" + evil;
    values.body = GTWBuffer(bodyText.data(), static_cast<int32_t>(bodyText.size()));
    values.bodyIsEncoded = 1;
    values.referer.assign(evil.c_str());
    ASSERT_EQ(page.sendFile(t->transaction.get(), &values), 0);
    std::string out = body(*t);
    // All lines of the page are checked and not a chosen few, so a macro added to macros.html is
    // covered without a change here. The word "secret" occurs only in the Cookie header, so
    // finding it would mean that the live header had leaked.
    for (const auto& [letter, value] : lines(out)) {
        EXPECT_EQ(value.find_first_of("<>\"\r"), std::string::npos) << letter << ": " << value;
        EXPECT_EQ(value.find("secret"), std::string::npos) << letter;
    }
    EXPECT_EQ(lines(out)['H'], "");  // the host stops at its first odd character

    GTWProxyi18nMacroFile errorPage;
    ASSERT_EQ(errorPage.initialize(*mgr, GTWStringRef("www"), "errorpage.html", 0x3FFFF, false),
              0);
    auto e = txn(request("Referer: /r\"><script>\r\n"));
    GTWMacro::Elements evilValues(e->transaction->allocator(), 0x35F02002);
    evilValues.userName.assign(evil.c_str());
    evilValues.url.assign(evil.c_str());
    ASSERT_EQ(errorPage.sendFileWithServerError(e->transaction.get(), &evilValues), 0);
    std::string html = body(*e);
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    // The quotes and the colon around the request's path are expected as character references, and
    // the query "y=1" of the target does not appear in the message.
    EXPECT_NE(html.find("Processing failed while handling a request to &#39;site1&#58;/app/x&#39;"),
              std::string::npos)
        << html;
    std::string file = root().dir + "/sent.html";
    gtw_i18n_test::writeFile(file, html);
    // Error output is merged into the result, so a single parser message breaks the comparison
    // even when the exit status is 0. The test needs xmllint on the machine.
    EXPECT_EQ(run("xmllint --html --noout '" + file + "' 2>&1; echo rc=$?"), "rc=0\n");
}

// A page whose character set no code-set table knows fails at its first UTF-8 value; what was
// appended before is cleared again, so no half page goes out.
TEST_F(I18nPages, HalfPageIsCleared) {
    // The word before the macro matters: it is already appended when the user name fails to
    // convert, so there is something to clear.
    gtw_i18n_test::writeFile(root().dir + "/nls/html/en/x-bogus/half.html", "before %USERNAME% after");
    // Set-up needs a utf-8 copy in the default language, even though the request below picks the
    // x-bogus one.
    gtw_i18n_test::writeFile(root().dir + "/nls/html/en/utf-8/half.html", "x");
    GTWProxyi18nMacroFile page;
    ASSERT_EQ(page.initialize(*mgr, GTWStringRef("www"), "half.html", 0x3FFFF, false), 0);
    auto t = txn(request("Accept-Language: en\r\nAccept-Charset: x-bogus\r\n"));
    GTWMacro::Elements values(t->transaction->allocator(), 0);
    values.userName.assign("alice");
    EXPECT_EQ(page.sendFile(t->transaction.get(), &values), static_cast<int>(GTW_S_NO_MEMORY));
    auto commands = t->commands();
    ASSERT_FALSE(commands.empty());
    // The clearing command must be the last one; any body command after it would bring back part
    // of the page.
    EXPECT_EQ(commands.back().id, gtw_rsp_clear_existing_body);
    EXPECT_NE(t->transaction->getAnswerCode(), gtw_send_rsp_to_client);
}

// A page in iso-8859-1 gets its UTF-8 values in Latin-1, byte for byte as iconv converts them.
TEST_F(I18nPages, Latin1PageConvertsUTF8Values) {
    GTWProxyi18nMacroFile page;
    ASSERT_EQ(page.initialize(*mgr, GTWStringRef("www"), "macros.html", 0x3FFFF, false), 0);
    const char* name = "Zoë Ærø façade";
    // The expected bytes come from iconv, so the conversion is not checked against itself. The
    // name has 14 characters, four of them two bytes long in UTF-8: 18 bytes go in and 14 must
    // come out. The size check also stops the test when iconv gives nothing.
    std::string latin1 = run(std::string("printf '%s' '") + name + "' | iconv -f UTF-8 -t ISO-8859-1");
    ASSERT_EQ(latin1.size(), 14u);
    for (const char* headers : {"Accept-Language: fr\r\nAccept-Charset: iso-8859-1\r\n",
                                "Accept-Language: en\r\n"}) {
        auto t = txn(request(headers));
        GTWMacro::Elements values(t->transaction->allocator(), 0);
        values.custom.assign(name);
        // With escaping on, the accented characters could come out in another form and the bytes
        // could not be compared.
        values.escapeCustom = false;
        ASSERT_EQ(page.sendFile(t->transaction.get(), &values), 0);
        // The first request gets the French iso-8859-1 copy and expects the converted bytes; the
        // second gets a utf-8 copy and expects the name unchanged.
        bool french = std::string(headers).find("fr") != std::string::npos;
        EXPECT_EQ(lines(body(*t))['C'], french ? latin1 : std::string(name)) << headers;
    }
}

TEST_F(I18nPages, Redirects) {
    // The rows cover a relative template, which gets the server's address and a slash in front,
    // and absolute ones, which are kept even with the scheme in capitals. Names that are not
    // redirect macros have their percent signs encoded as %25. The user name "a&admin=1#x" becomes
    // "a%26admin%3D1%23x", so it cannot add a parameter or cut the URL short.
    struct Case {
        const char* templ;
        const char* user;
        uint32_t errorCode;
        const char* location;
    } cases[] = {
        {"cgi-bin/login?url=%URL%", "", 0,
         "http://www.example.com/cgi-bin/login?url=http://www.example.com/a%20b"},
        {"/err?code=%ERROR_CODE%", "", 0xFFFFFFFF,
         "http://www.example.com/err?code=0x00000000"},
        {"/x?t=%ERROR_TEXT%&b=%HTTP_BODY%", "", 0,
         "http://www.example.com/x?t=%25ERROR_TEXT%25&b=%25HTTP_BODY%25"},
        {"HTTPS://other.example/login?u=%USERNAME%&r=%REFERER%", "a&admin=1#x", 0,
         "HTTPS://other.example/login?u=a%26admin%3D1%23x&r=Unknown"},
        {"http://o.example/?e=%ERROR_CODE%", "", 0x35F0205D, "http://o.example/?e=0x35F0205D"},
    };
    for (const Case& c : cases) {
        GTWProxyi18nMacroURL redirect;
        ASSERT_EQ(redirect.initialize(*mgr, GTWStringRef("www"), c.templ, 0x3FFFF), 0);
        // The first row shows where %URL% comes from: the expected "/a%20b" matches the last
        // argument here, not the "/a" of the request line.
        auto t = txn(request("", "/a"), 80, false, "/a b");
        GTWMacro::Elements values(t->transaction->allocator(), c.errorCode);
        values.userName.assign(c.user);
        ASSERT_EQ(redirect.sendRedirect(t->transaction.get(), &values), 0) << c.templ;
        EXPECT_EQ(header(*t, "Location"), c.location) << c.templ;
        EXPECT_EQ(code(*t), 302);
        EXPECT_EQ(t->transaction->getAnswerCode(), gtw_send_rsp_to_client);
        if (c.errorCode == 0xFFFFFFFF) {
            EXPECT_EQ(values.errorCode, 0u);
        }
    }
}

TEST_F(I18nPages, MessagePages) {
    GTWProxyi18nMsg msg;
    ASSERT_EQ(msg.initialize(*mgr, GTWStringRef("www")), 0);
    // The first two rows send the same headers but differ in the message: one has a French text,
    // the other falls back to the English one, so the language is settled for each message and not
    // once for the request.
    struct Case {
        const char* headers;
        int id;
        const char* text;
    } cases[] = {
        {"Accept-Language: fr, en\r\n", 0x35F02010, "QLBIC0016E   L'objet n'a pas été initialisé."},
        {"Accept-Language: fr, en\r\n", 0x35F02002, "QLBIC0002E   The requested data is not available."},
        {"", 0x35F02010, "QLBIC0016E   The object has not been initialized."},
    };
    for (const Case& c : cases) {
        auto t = txn(request(c.headers));
        ASSERT_EQ(msg.sendMsg(t->transaction.get(), c.id), 0);
        EXPECT_EQ(body(*t), c.text);
        EXPECT_EQ(code(*t), 200);
    }
    GTWMsgCapture log;
    auto t = txn(request(""));
    // An unknown message number fails before anything is sent: no command is recorded, and the log
    // gives the number in decimal and in hex, 1234 being 0x4d2.
    EXPECT_EQ(msg.sendMsg(t->transaction.get(), 1234), static_cast<int>(GTW_S_NOT_AVAILABLE));
    ASSERT_NE(log.find(0x35F0230E), nullptr);
    EXPECT_NE(log.find(0x35F0230E)->text.find("1234 (0x4d2)"), std::string::npos);
    EXPECT_TRUE(t->commands().empty());
    GTWProxyi18nMsg unset;
    EXPECT_EQ(unset.sendMsg(t->transaction.get(), 0x35F02010),
              static_cast<int>(GTW_S_NOT_INITIALIZED));
}

TEST_F(I18nPages, MacroResponseSlashRule) {
    // A resource with no slash is a page file; a slash at any place, as in "cgi/login", makes it a
    // redirect. The two flags say which kinds the caller accepts, and a resource of the other kind
    // is refused with one log line.
    struct Case {
        const char* resource;
        bool pages;
        bool redirects;
        int status;
        bool pageFile;
    } cases[] = {
        {"choice.html", true, true, 0, true},
        {"/login", true, true, 0, false},
        {"https://a.example/login", true, true, 0, false},
        {"cgi/login", true, true, 0, false},
        {"choice.html", false, true, static_cast<int>(GTW_S_SYS_INVALID), false},
        {"/login", true, false, static_cast<int>(GTW_S_SYS_INVALID), false},
    };
    for (const Case& c : cases) {
        GTWMsgCapture log;
        GTWProxyMacroResponse response;
        EXPECT_EQ(response.initialize(*mgr, "www", c.resource, c.pages, c.redirects), c.status)
            << c.resource;
        EXPECT_EQ(response.isInitialized(), c.status == 0);
        EXPECT_EQ(response.isPageFile(), c.pageFile) << c.resource;
        EXPECT_EQ(log.count(0x35F0231B), c.status == 0 ? 0u : 1u);
        if (c.status == 0) {
            // Both kinds are allowed in this second call, so the refusal can only come from the
            // object being set up already.
            EXPECT_EQ(response.initialize(*mgr, "www", c.resource, true, true),
                      static_cast<int>(GTW_S_ALREADY_INIT));
        }
    }
    // From a key: the virtual host's own stanza wins over [ksweb-plugins].
    auto keyed = gtw_i18n_test::configMgr(
        "[ksweb-plugins]\nlogin-page = /general\n[www]\nlogin-page = choice.html\n");
    GTWProxyMacroResponse fromKey;
    ASSERT_EQ(fromKey.initialize(*keyed, "www", "ksweb-plugins", "login-page", true, true), 0);
    EXPECT_TRUE(fromKey.isPageFile());
    GTWProxyMacroResponse missing;
    // The key is in neither stanza, which gives a status of its own and not the one for a resource
    // of the wrong kind.
    EXPECT_EQ(missing.initialize(*keyed, "www", "ksweb-plugins", "none", true, true), 0x35F020E0);
}

TEST_F(I18nPages, ErrorPageMap) {
    {
        auto only = gtw_i18n_test::configMgr("[error-pages]\ndefault = choice.html\n");
        GTWProxyErrorPageMap map;
        ASSERT_EQ(map.initialize(GTWStringRef("www"), only.get()), 0);
        // None of these codes has an entry, so each gets the default page. Its body "C/utf-8"
        // names the copy sent, the one CopyChoice expects for a request without headers.
        for (unsigned int code : {0x35F02002u, 0x35F0205Du, 0x35F02034u}) {
            auto t = txn(request(""));
            ASSERT_EQ(map.constructResponse(code, t->transaction.get(), nullptr, false), 0);
            EXPECT_EQ(body(*t), "C/utf-8");
        }
    }
    {
        auto twoPages = gtw_i18n_test::configMgr(
            "[error-pages]\ndefault = choice.html\n0x35F02034 = /denied?c=%ERROR_CODE%\n");
        GTWProxyErrorPageMap map;
        ASSERT_EQ(map.initialize(GTWStringRef("www"), twoPages.get()), 0);
        auto t = txn(request(""));
        // The entry for this code wins over the default page. The last argument is the error code
        // given to the macros, and 0xFFFFFFFF shows up in the redirect as zero.
        ASSERT_EQ(map.constructResponse(0x35F02034u, t->transaction.get(),
                                        static_cast<GTWSessionRef*>(nullptr), false, 0xFFFFFFFF),
                  0);
        EXPECT_EQ(header(*t, "Location"), "http://www.example.com/denied?c=0x00000000");
    }
    // The three keys are a hex number with a wrong digit, a number with letters after it, and a
    // plain number that is still not accepted. One bad key refuses the whole map, although its
    // default entry is good.
    for (const char* bad : {"0x35F02X", "12abc", "99"}) {
        GTWMsgCapture log;
        auto conf = gtw_i18n_test::configMgr(std::string("[error-pages]\ndefault = choice.html\n") +
                                             bad + " = choice.html\n");
        GTWProxyErrorPageMap map;
        EXPECT_EQ(map.initialize(GTWStringRef("www"), conf.get()),
                  static_cast<int>(GTW_S_BAD_CONFIG_VALUE))
            << bad;
        EXPECT_EQ(log.count(GTW_S_BAD_CONFIG_VALUE_LOG), 1u);
        EXPECT_FALSE(map.isInitialized());
    }
    // An entry for a single code is not enough: without a default the map is refused, with the
    // same status as a key that is not there.
    auto none = gtw_i18n_test::configMgr("[error-pages]\n0x35F02034 = choice.html\n");
    GTWProxyErrorPageMap map;
    EXPECT_EQ(map.initialize(GTWStringRef("www"), none.get()), 0x35F020E0);
}

}  // namespace
