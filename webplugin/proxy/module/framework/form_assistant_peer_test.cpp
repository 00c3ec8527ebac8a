// Form submissions that headless Chromium and curl really send, in forms whose accept-charset
// is windows-1252 or Shift_JIS: the assistant decodes each field into UTF-8 as iconv does.
#include <gtest/gtest.h>

#include "tests/fixtures/http_peer_test_util.h"
#include "webplugin/proxy/module/framework/form_assistant_test_util.h"

namespace {

using gtw_i18n_test::txn;

// The hosts' charset settings: Chromium sends no Accept-Charset, so a user-agent pattern of
// each virtual host names the charset its form uses.
constexpr char kConfig[] =
    "[ksweb-plugins]\n"
    "[user-agent:w1252]\n*HeadlessChrome* = C, windows-1252\n"
    "[user-agent:sjis]\n*HeadlessChrome* = C, shift_jis\n";

// One charset case. The value is a UTF-8 literal and has to be representable in the charset, or
// converting it there and back would not return the same text. The vhost picks the user-agent
// section in kConfig and matters to the Chromium test alone; the curl test uses "www".
struct Form {
    const char* charset;
    const char* vhost;
    const char* value;
};
const Form kForms[] = {
    {"windows-1252", "w1252", "Zoë Ærø façade"},
    {"Shift_JIS", "sjis", "日本語のテスト"},
};

// Undoes form encoding down to raw bytes, which are still in the form's charset and not yet UTF-8:
// "Zo%EB" becomes the bytes 5A 6F EB. A '%' without two characters after it is copied as it
// stands, while two characters that do not start with a hex digit make std::stoi throw.
std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+')
            out += ' ';
        else if (s[i] == '%' && i + 2 < s.size())
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)), i += 2;
        else
            out += s[i];
    }
    return out;
}

// iconv's reading of the posted bytes of the field.
std::string iconvOf(const std::string& bytes, const char* charset) {
    // The bytes go through a file because they may be unprintable and could not be passed reliably
    // on a shell command line. Each call overwrites the same file.
    std::string file = gtw_i18n_test::root().dir + "/posted.bin";
    gtw_i18n_test::writeFile(file, bytes);
    return gtw_peer_test::run(std::string("iconv -f ") + charset + " -t UTF-8 '" + file + "'");
}

// Runs the request through an assistant of the given virtual host and returns the username it
// read. The submissions carry no password; that field is optional, so the status is still 0. The
// checks are EXPECT because gtest's ASSERT macros need a function returning void.
std::string decoded(const std::string& raw, const char* vhost) {
    gtw_form_test::FormHost f(64, "login.html", vhost, kConfig);
    EXPECT_EQ(f.status, 0);
    auto t = txn(raw);
    GTWString values[2];
    EXPECT_EQ(f.assistant.retrievePostData(t->transaction.get(), values), 0);
    return std::string(values[0].getData() != nullptr ? values[0].getData() : "",
                       values[0].getLen());
}

// Cuts the still encoded value out of the raw request, which must contain "username=". The 9 is
// the length of that name with its '='. With "username=ab&x=1" the count is 11 - 0 - 9 = 2; with
// no '&' after it, npos as the count takes everything to the end.
std::string fieldBytes(const std::string& raw) {
    size_t at = raw.find("username=");
    size_t end = raw.find('&', at);
    return percentDecode(raw.substr(at + 9, end == std::string::npos ? end : end - at - 9));
}

TEST(GTWFormAssistantPeers, ChromiumSubmissionsInTwoCharsets) {
    if (!gtw_peer_test::haveProgram("chromium"))
        GTEST_SKIP() << "chromium is not installed";
    for (const Form& form : kForms) {
        // The page declares itself UTF-8, so a submission in another charset can come only from
        // the accept-charset attribute. The onload handler submits the form without any user
        // action.
        std::string page = std::string("<html><head><meta charset=\"utf-8\"></head>"
                                       "<body onload=\"document.forms[0].submit()\">"
                                       "<form method=\"POST\" action=\"/pkmslogin.form\" "
                                       "accept-charset=\"") +
                           form.charset + "\"><input name=\"username\" value=\"" + form.value +
                           "\"></form></body></html>";
        gtw_peer_test::Listener listener({{"/form", page}});
        // Each run gets its own profile directory, so no browser state carries over from one
        // charset to the next; it is removed once the browser has ended.
        std::string profile = gtw_peer_test::tempDir("chromium_form");
        gtw_peer_test::run("timeout 60 chromium --headless --no-sandbox --disable-gpu "
                           "--no-first-run --user-data-dir=" + profile +
                           " --dump-dom http://127.0.0.1:" + std::to_string(listener.port()) +
                           "/form >/dev/null 2>&1");
        gtw_peer_test::run("rm -rf '" + profile + "'");
        std::string submission;
        // The listener also records the request for the page itself, so the submission is picked
        // out by its request line.
        for (const std::string& raw : listener.requests())
            if (raw.rfind("POST /pkmslogin.form", 0) == 0)
                submission = raw;
        ASSERT_FALSE(submission.empty()) << form.charset;
        // Two separate checks: iconv's reading must equal the form's value, which shows that the
        // browser really used the charset, and the assistant must then agree with iconv.
        std::string expected = iconvOf(fieldBytes(submission), form.charset);
        EXPECT_EQ(expected, form.value) << form.charset;
        EXPECT_EQ(decoded(submission, form.vhost), expected) << form.charset;
    }
}

// Here the charset comes from the request's Accept-Charset header: the user-agent patterns in
// kConfig belong to other virtual hosts than "www".
TEST(GTWFormAssistantPeers, CurlSubmissionsWithAcceptCharset) {
    if (!gtw_peer_test::haveProgram("curl"))
        GTEST_SKIP() << "curl is not installed";
    for (const Form& form : kForms) {
        std::string file = gtw_i18n_test::root().dir + "/value.txt";
        gtw_i18n_test::writeFile(file, form.value);
        // Converts the value to the target charset and prints its bytes as plain hex. "Zoë" in
        // windows-1252 gives "5a6feb", which the loop below turns into "%5a%6f%eb". As every byte
        // is escaped, the body holds nothing that the shell quoting or the field splitting could
        // trip over.
        std::string encoded = gtw_peer_test::run(std::string("iconv -f UTF-8 -t ") + form.charset +
                                                 " '" + file + "' | od -An -tx1 | tr -d ' \\n'");
        std::string body = "username=";
        for (size_t i = 0; i + 1 < encoded.size(); i += 2)
            body += "%" + encoded.substr(i, 2);
        gtw_peer_test::Listener listener;
        gtw_peer_test::run(std::string("curl -s -o /dev/null -H 'Accept-Charset: ") + form.charset +
                           "' --data-binary '" + body + "' http://127.0.0.1:" +
                           std::to_string(listener.port()) + "/pkmslogin.form");
        auto requests = listener.requests();
        ASSERT_EQ(requests.size(), 1u);
        std::string expected = iconvOf(fieldBytes(requests[0]), form.charset);
        EXPECT_EQ(expected, form.value);
        EXPECT_EQ(decoded(requests[0], "www"), expected) << form.charset;
    }
}

}  // namespace
