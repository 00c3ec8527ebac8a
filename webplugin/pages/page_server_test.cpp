/*
 * Drives a live PageServer over loopback, with curl in the browser's place and chromium where it
 * is installed. Each test starts a server, lets std::async run runModal on a second thread, sends
 * requests from the test thread and reads the dialog's result from the future. Both threads use
 * the dialog, so its controls are checked only once the future is ready. The future blocks in its
 * destructor until runModal returns, which is why the server and the dialogs are declared before
 * it.
 */
#include "webplugin/pages/page_server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "tests/fixtures/process_util.h"

namespace {

struct Reply {
    int status = 0;
    std::string body;
};

// One request by curl: the status and body of the response.
Reply curl(const std::string& url, const std::vector<std::string>& extra = {}) {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array.
    char dir[] = "/tmp/mfcpages-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return {};
    const std::string body = std::string(dir) + "/body", out = std::string(dir) + "/out";
    // -w prints the status code to standard output while -o keeps the body out of it, so the two
    // can be read back separately.
    std::vector<std::string> args{"/usr/bin/curl", "-s",         "-o", body, "-w",
                                  "%{http_code}",  "--max-time", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    pid_t pid = kstest::spawn(args, out);
    int st = 0;
    // The files are complete only once curl has ended. The test on pid matters because waitpid(-1)
    // would wait for whatever child ends next.
    if (pid > 0)
        waitpid(pid, &st, 0);
    // Without an HTTP response curl prints 000, which atoi turns into status 0.
    Reply r{std::atoi(kstest::slurp(out).c_str()), kstest::slurp(body)};
    kstest::remove_dir(dir);
    return r;
}

// --data-raw makes curl send a POST and takes a leading @ literally. Redirects are not followed,
// so callers see the 303 itself.
Reply post(const std::string& url, const std::string& form) {
    return curl(url, {"--data-raw", form});
}

// The title needs escaping, the password must stay out of the page and the port takes digits only.
// The tests press the buttons as button=1 and button=2.
mfc::Dialog serverPage() {
    mfc::Dialog d;
    d.title = "Server <b>&</b>";
    d.add(mfc::Control{
        .kind = mfc::ControlKind::Edit, .id = "port", .value = "7235", .digitsOnly = true});
    d.add(mfc::Control{
        .kind = mfc::ControlKind::Edit, .id = "pwd", .value = "kept-secret", .masked = true});
    d.addButton(mfc::kOk, "Next >");
    d.addButton(mfc::kCancel, "Cancel");
    return d;
}

TEST(MfcPageServerTest, RequestsWithoutTheTokenAreRefused) {
    std::string error;
    auto server = mfcpages::PageServer::start(&error);
    ASSERT_NE(server, nullptr) << error;
    const std::string address = server->address();
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    // The address is base, a slash, the token and a slash: skipping base.size() + 1 characters and
    // taking two off the length leaves the 48 characters of the token.
    const std::string token = address.substr(base.size() + 1, address.size() - base.size() - 2);
    ASSERT_EQ(token.size(), 48u);

    mfc::Dialog d = serverPage();
    auto engine = std::async(std::launch::async, [&] { return server->runModal(d); });
    std::string other = token;
    // Changes a single character, so the length stays right and only a comparison of the contents
    // can refuse this token.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    for (const std::string& path : std::vector<std::string>{
             "/", "/favicon.ico", "/" + token, "/" + other + "/", "/" + token.substr(0, 47) + "/",
             "/x/" + token + "/", "/%2F" + token + "/"}) {
        Reply r = curl(base + path);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body.find("Server"), std::string::npos) << path;
        r = post(base + path + "answer", "seq=1&button=1");
        EXPECT_EQ(r.status, 403) << path;
    }
    // A wait of zero only polls: timeout means that runModal still waits, although the refused
    // posts named a seq and button that would have answered it.
    EXPECT_EQ(engine.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "no refused request answered the dialog";

    Reply page = curl(address);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Server &lt;b&gt;&amp;&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>&</b>"), std::string::npos);
    // The value of a masked control must not reach the browser at all, not even inside its input
    // field.
    EXPECT_EQ(page.body.find("kept-secret"), std::string::npos);
    EXPECT_EQ(post(address + "answer", "seq=1&button=2").status, 303);
    EXPECT_EQ(engine.get(), mfc::kCancel);
}

TEST(MfcPageServerTest, TheFormAnswersTheWaitingDialogOnceItsValuesPass) {
    std::string error;
    auto server = mfcpages::PageServer::start(&error);
    ASSERT_NE(server, nullptr) << error;
    const std::string address = server->address();
    server->progress("Configuring web1 ...");

    Reply idle = curl(address);
    EXPECT_EQ(idle.status, 200);
    EXPECT_NE(idle.body.find("Configuring web1 ..."), std::string::npos)
        << "no dialog: the progress shows";

    mfc::Dialog d = serverPage();
    auto engine = std::async(std::launch::async, [&] { return server->runModal(d); });
    Reply shown;
    // runModal starts on another thread, so the first requests may still get the page without a
    // dialog. The loop asks up to 200 times until the form of dialog 1 appears.
    for (int i = 0; i < 200 && shown.body.find("name=\"seq\" value=\"1\"") == std::string::npos;
         ++i) {
        shown = curl(address);
    }
    ASSERT_NE(shown.body.find("name=\"seq\" value=\"1\""), std::string::npos) << shown.body;

    // The order of the rows matters: the first three must leave the dialog waiting, the fourth
    // answers it and the fifth comes too late. A refused value gives 200 with a message, an
    // outdated form 409.
    struct Case {
        const char* form;
        int status;
        const char* shows;
    } cases[] = {
        {"seq=1&button=1&port=72a4&pwd=x", 200, "takes digits only"},
        {"seq=0&button=1&port=7234&pwd=x", 409, "answered already"},
        {"seq=1&button=9&port=7234&pwd=x", 200, "no such button"},
        {"seq=1&button=1&port=7234&pwd=a%26b+c%3D", 303, ""},
        {"seq=1&button=1&port=1&pwd=late", 409, "answered already"},
    };
    for (const Case& c : cases) {
        Reply r = post(address + "answer", c.form);
        EXPECT_EQ(r.status, c.status) << c.form;
        EXPECT_NE(r.body.find(c.shows), std::string::npos) << c.form << "\n" << r.body;
    }
    EXPECT_EQ(engine.get(), mfc::kOk);
    EXPECT_EQ(d.control("port")->value, "7234");
    // Form decoding turns %26 into &, + into a space and %3D into =, so a%26b+c%3D arrives as "a&b
    // c=". The late form's pwd must not have replaced it.
    EXPECT_EQ(d.control("pwd")->value, "a&b c=");
}

// A real browser shows the page: the hostile texts stay text (no script of theirs runs), and
// "Next >" is disabled while the list has no choice.
TEST(MfcPageServerTest, ABrowserRunsNoScriptOfAShownText) {
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed";
    std::string error;
    auto server = mfcpages::PageServer::start(&error);
    ASSERT_NE(server, nullptr) << error;
    const std::string hostile =
        "<img src=x onerror=\"document.body.dataset.pwned=1\">"
        "<script>document.body.dataset.pwned=2</script>";
    mfc::Dialog d;
    d.title = "Hosts " + hostile;
    d.text = hostile;
    mfc::Control& hosts =
        d.add(mfc::Control{.kind = mfc::ControlKind::List, .id = "vhosts", .multi = true});
    hosts.addItem(hostile);
    // The last field names the list that needs a choice first; the page carries it as data-needs.
    d.buttons.push_back(mfc::Button{mfc::kOk, "Next >", true, "vhosts"});
    d.addButton(mfc::kCancel, "Cancel");
    auto engine = std::async(std::launch::async, [&] { return server->runModal(d); });

    char dir[] = "/tmp/mfcpages-chromium-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/dom";
    pid_t pid = kstest::spawn(
        {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
         "--user-data-dir=" + std::string(dir) + "/profile", "--dump-dom", server->address()},
        out);
    int st = 0;
    if (pid > 0)
        waitpid(pid, &st, 0);
    const std::string dom = kstest::slurp(out);
    kstest::remove_dir(dir);
    EXPECT_NE(dom.find("<h1>Hosts &lt;img src=x"), std::string::npos) << dom;
    // The harmless text also contains pwned=1 and pwned=2, but with no quote after the equals
    // sign. Only an attribute that a script has set is dumped with one.
    EXPECT_EQ(dom.find("pwned=\""), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
    EXPECT_NE(dom.find("id=\"b1\" data-needs=\"vhosts\" disabled=\"\">Next &gt;</button>"),
              std::string::npos)
        << dom;

    // The browser only looked, so the dialog still waits. Without this answer engine.get() would
    // block until the idle limit.
    EXPECT_EQ(post(server->address() + "answer", "seq=1&button=2").status, 303);
    EXPECT_EQ(engine.get(), mfc::kCancel);
}

// A browser that goes away in the middle of a dialog: once no request of the page has come
// for the idle limit, the dialog ends as cancelled, and an answer that comes later is refused.
TEST(MfcPageServerTest, ADialogWithoutItsPageEndsCancelled) {
    std::string error;
    auto server = mfcpages::PageServer::start(&error);
    ASSERT_NE(server, nullptr) << error;
    server->setIdleLimit(std::chrono::milliseconds(1500));
    mfc::Dialog d = serverPage();
    auto engine = std::async(std::launch::async, [&] { return server->runModal(d); });
    Reply shown = curl(server->address());
    ASSERT_NE(shown.body.find("name=\"seq\" value=\"1\""), std::string::npos) << shown.body;
    // The page keeps itself alive with requests of its own, at a fraction of the limit.
    EXPECT_NE(shown.body.find("data-alive=\"" + server->address().substr(
                                  server->address().find('/', 8)) + "alive\""),
              std::string::npos)
        << shown.body;
    EXPECT_EQ(post(server->address() + "alive", "").status, 204);
    // The limit is 1.5 seconds; the 30 seconds only bound how long a failing test hangs here.
    ASSERT_EQ(engine.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the dialog waits for a page that no browser shows";
    EXPECT_EQ(engine.get(), mfc::kCancel);
    EXPECT_EQ(post(server->address() + "answer", "seq=1&button=1&port=1&pwd=x").status, 409);
    EXPECT_EQ(d.control("port")->value, "7235");
}

// An open page keeps its dialog alive beyond the idle limit: chromium answers the second
// dialog only after several limits have passed. (The first dialog, under the long default
// limit, lets the browser start whatever time that takes.)
TEST(MfcPageServerTest, AnOpenPageKeepsItsDialog) {
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed";
    std::string error;
    auto server = mfcpages::PageServer::start(&error);
    ASSERT_NE(server, nullptr) << error;
    mfc::Dialog first = serverPage();
    mfc::Dialog second = serverPage();
    second.title = "Second";
    // The limit changes on the engine thread between the two dialogs, so the short one applies to
    // the second only.
    auto engine = std::async(std::launch::async, [&] {
        int a = server->runModal(first);
        server->setIdleLimit(std::chrono::milliseconds(1500));
        return std::make_pair(a, server->runModal(second));
    });

    char dir[] = "/tmp/mfcpages-alive-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string steps = std::string(dir) + "/steps.json";
    // The temporary stream is closed at the end of this statement, so the steps are on disk before
    // the driver starts. The second click comes after 6000 ms, four times the limit of 1500 ms.
    std::ofstream(steps)
        << "[{\"name\":\"first\",\"wait\":\"Server\",\"do\":\"document.getElementById('b1')"
           ".click()\"},"
           "{\"name\":\"late\",\"wait\":\"Second\",\"do\":\"setTimeout(()=>"
           "{document.getElementById('port').value='7300';"
           "document.getElementById('b1').click()},6000)\"}]";
    const std::string out = std::string(dir) + "/driver.out";
    pid_t driver = kstest::spawn({"/usr/bin/python3", PAGE_DRIVER, server->address(), steps,
                                  std::string(dir) + "/shots"},
                                 out);
    ASSERT_GT(driver, 0);
    int st = 0;
    waitpid(driver, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kstest::slurp(out);
    kstest::remove_dir(dir);
    ASSERT_EQ(engine.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(engine.get(), std::make_pair(int{mfc::kOk}, int{mfc::kOk}));
    // Only the script's late click sends 7300, so the answer came from the page.
    EXPECT_EQ(second.control("port")->value, "7300");
}

}  // namespace
