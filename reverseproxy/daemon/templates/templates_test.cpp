// Response templates, error pages and the local response redirect, over the installed page data
// (data/vexgardd/errors and mgt-pages) and small template directories of their own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <string_view>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/templates/custom_redirect.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/daemon/templates/redirect_settings.h"
#include "reverseproxy/daemon/templates/template_page.h"
#include "serviceability/nqs/nqs.h"
#include "webruntime/webcore/utf8.h"

namespace {

std::string body(HTTPResponse& response) {
    std::string out;
    char buffer[512];
    uint64_t n = 0;
    while (response.getMessageBody().doRead(buffer, sizeof buffer, &n) == 0 && n > 0) {
        out.append(buffer, n);
    }
    return out;
}

std::string header(HTTPResponse& response, const char* name) {
    const char* v = response.getHeaders().get(name);
    return v != nullptr ? v : "";
}

// A zeroed request context, a GET request and the settings restored afterwards; the error
// pages are the installed ones, the management pages a directory of the test's own.
class TemplatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = vx_cfg;
        savedDerived = vx_derived;
        std::memset(&context, 0, sizeof context);
        char tmpl[] = "/tmp/templates_test_XXXXXX";
        dir = mkdtemp(tmpl);
        errors = std::string(KS_SOURCE_DIR) + "/data/vexgardd/errors";
        vx_cfg.content_error_dir = errors.data();
        vx_cfg.acnt_mgt_mgt_pages_root = dir.data();
        vx_cfg.content_strict_macro_filtering = 1;
        vx_cfg.server_web_host_name = webHost;
        vx_cfg.server_suppress_server_identity = 0;
        vx_cfg.acnt_mgt_enable_local_response_redirect = 0;
        vx_cfg.server_redirect_using_relative = 0;
        for (auto& h : vx_derived.rsp_header_macros) h.clear();
        vx_derived.rsp_header_credattrs.clear();
        custom_redirect_macro_init(nullptr);
        request.setMethod("GET");
        request.setHTTPVersion("HTTP/1.1");
        ASSERT_EQ(request.getUrl().set("/docs/missing.html"), 0u);
        request.getHeaders().put("host", "www.example.com");
    }
    void TearDown() override {
        vx_cfg = saved;
        vx_derived = savedDerived;
        custom_redirect_macro_init(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void page(const std::string& path, const std::string& text) {
        std::string full = dir + "/" + path;
        std::string parent = full.substr(0, full.rfind('/'));
        std::string cmd = "mkdir -p '" + parent + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::ofstream(full) << text;
    }
    // The page written from template text (a management page of the test's directory).
    std::string render(const std::string& text, MacroList* macros = nullptr, uint32_t code = 0) {
        page("C/t.html", text);
        HTTPResponse out;
        uint32_t status = 1;
        write_template_page(&context, &request, &out, "t.html", TEMPLATE_ROOT_MGMT, macros, code,
                            &status);
        EXPECT_EQ(status, 0u);
        return body(out);
    }

    vx_config_settings saved;
    vx_derived_settings savedDerived;
    h_s_t context;
    std::string dir;
    std::string errors;
    char webHost[16] = "proxy.example";
    HTTPRequest request;
    HTTPResponse response;
};

// Accept-Language chooses among the installed languages; names that are no locale never
// become a path.
TEST_F(TemplatesTest, LanguageDirectory) {
    ASSERT_EQ(mkdir((dir + "/C").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/fr").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/pt_BR").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0700), 0);
    const struct {
        const char* accept;
        const char* dir;
    } cases[] = {
        {"de-de;q=0.9, fr", "fr"},   // neither de_DE nor de: fr
        {"en-US", "C"},              // en without a directory of its own
        {"fr-CA", "fr"},             // ll_CC falls back to ll
        {"pt-br", "pt_BR"},          {"  fr ; q=0.5", "fr"},
        {nullptr, "C"},              {"", "C"},
        {"../../etc", "C"},          {"etc", "C"},  // three letters: skipped
        {"C", "C"},                  {",,de,", "C"},
        {"fr/../../x", "C"},  // no language range: left out         {"%2e%2e", "C"},
        {"fr;q=0, de", "C"},          // fr refused
        {"fr;q=0.2, pt-BR;q=0.9", "pt_BR"},  // the higher weight first
    };
    for (const auto& c : cases) {
        EXPECT_EQ(template_language_dir(c.accept, dir.c_str()), dir + "/" + c.dir + "/")
            << (c.accept != nullptr ? c.accept : "(none)");
    }
}

// Without Accept-Language the default language chosen at start-up; a new choice counts at
// once, asked again in the same second.
TEST_F(TemplatesTest, DefaultLanguageChosenAgain) {
    ASSERT_EQ(mkdir((dir + "/C").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/fr").c_str(), 0700), 0);
    vx_cfg.content_error_dir = dir.data();
    const char* saved_all = getenv("LC_ALL");
    std::string kept = saved_all != nullptr ? saved_all : "";
    for (const char* language : {"fr", "C", "fr"}) {
        setenv("LC_ALL", language, 1);
        templates_init();
        EXPECT_EQ(template_language_dir(nullptr, dir.c_str()), dir + "/" + language + "/")
            << language;
    }
    if (saved_all != nullptr) {
        setenv("LC_ALL", kept.c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
    templates_init();
}

// The substitution: known macros replaced, everything else as written.
TEST_F(TemplatesTest, Substitution) {
    MacroList macros;
    macros.set(MACRO_STEPUP, "level 2");
    request.getHeaders().put("user-agent", "<script>x</script>");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a %STEPUP% b\n", "a level 2 b\n"},
        {"100%% sure\n", "100%% sure\n"},                  // adjacent signs
        {"%NOSUCH% %STEPUP%\n", "%NOSUCH% level 2\n"},     // unknown name
        {"5% off %STEPUP%\n", "5% off %STEPUP%\n"},         // a plain sign pairs first
        {"%STEP\nUP%\n", "%STEP\nUP%\n"},                   // split over two lines
        {"%HTTPHDR%%CREDATTR%|\n", "|\n"},                  // bare prefixes: unset macros
        {"%HTTPHDR{User-Agent}%\n", "&lt;script&gt;x&lt;/script&gt;\n"},
        {"%HTTPHDR{X-None}% %CREDATTR{mail}%\n", "Unknown Unknown\n"},
        {"%HTTPHDRUser-Agent%\n", "%HTTPHDRUser-Agent%\n"}, // no braces
        {"%STEPUP%", "level 2"},                            // no line end
        {"open % only\n", "open % only\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.in, &macros), c.out) << c.in;
    }
}

// Values from the request are escaped in both filtering modes (lax mode once escaped only
// "<" and ">", and wrote headers raw).
TEST_F(TemplatesTest, RequestValuesEscapedInBothModes) {
    request.getHeaders().put("user-agent", "\"><img src=x onerror=alert(1)>");
    request.getHeaders().put("referer", "javascript:alert(1)");
    request.setMethod("G<b>ET");
    context.failure_reason = const_cast<char*>("<i>bad</i>");
    for (int strict : {1, 0}) {
        vx_cfg.content_strict_macro_filtering = strict;
        std::string out = render(
            "<a title=\"%HTTPHDR{User-Agent}%\" href=\"%BACK_URL%\">%REFERER%</a> %METHOD% "
            "%FAILREASON% %USERNAME%\n");
        EXPECT_EQ(out.find('<', 1), out.find("</a>")) << out;
        EXPECT_EQ(out.find("javascript"), std::string::npos) << out;
        EXPECT_EQ(out.find("\"><"), std::string::npos) << out;
        EXPECT_NE(out.find("&#34;&gt;&lt;img"), std::string::npos) << out;
        EXPECT_NE(out.find("G&lt;b&gt;ET &lt;i&gt;bad&lt;/i&gt; unknown"), std::string::npos)
            << out;
    }
}

// The user name the road escaped already is not escaped twice; a raw one is.
TEST_F(TemplatesTest, UserNameEscapedOnce) {
    MacroList macros;
    macros.set(MACRO_USERNAME, "o&#39;brien &amp; co");
    EXPECT_EQ(render("%USERNAME%", &macros), "o&#39;brien &amp; co");
    macros.set(MACRO_USERNAME, "a&b<c>\"");
    EXPECT_EQ(render("%USERNAME%", &macros), "a&#38;b&lt;c&gt;&#34;");
}

// A page makes only the values it names: each macro alone has the value it has among all the
// others, with the caller's values, a referer or none.
TEST_F(TemplatesTest, MacroAloneAsAmongAll) {
    const char* const names[] = {
        "USERNAME",   "ERROR",      "ERROR_CODE",      "ERROR_TEXT",  "LOCATION", "METHOD",
        "URL",        "REFERER",    "BACK_URL",        "BACK_NAME",   "HOSTNAME", "HTTP_BASE",
        "HTTPS_BASE", "FAILREASON", "REFERER_ENCODED", "URL_ENCODED", "PROTOCOL", "OLDSESSION"};
    std::string all;
    for (const char* name : names) {
        all += std::string("%") + name + "%|";
    }
    context.failure_reason = const_cast<char*>("<why>");
    context.old_session = 1;
    const struct {
        const char* referer;
        const char* callerUrl;      // MACRO_URL given by the caller
        const char* callerReferer;  // MACRO_REFERER given by the caller
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {"https://back.example/p?q=<1>", nullptr, nullptr},
        {"/local/page", "/given\"url", nullptr},
        {"http://x.example/", nullptr, "given referer"},
    };
    for (const auto& c : cases) {
        request.getHeaders().remove("referer");
        if (c.referer != nullptr) {
            request.getHeaders().put("referer", c.referer);
        }
        MacroList macros;
        macros.set(MACRO_LOCATION, "/to<here>");
        macros.set(MACRO_URL, c.callerUrl);
        macros.set(MACRO_REFERER, c.callerReferer);
        std::string together = render(all, &macros, 0x38cf0428);
        size_t at = 0;
        for (const char* name : names) {
            size_t bar = together.find('|', at);
            ASSERT_NE(bar, std::string::npos) << together;
            EXPECT_EQ(render(std::string("%") + name + "%", &macros, 0x38cf0428),
                      together.substr(at, bar - at))
                << name << " referer " << (c.referer != nullptr ? c.referer : "(none)");
            at = bar + 1;
        }
    }
}

// This program again, running only test under the locale: LANG set, no other locale variable,
// LOCPATH when given, none of the parent's test-runner settings (output file, shards); the
// test knows it is the child by KS_TEMPLATES_LOCALE, and writes marker when its cases ran. The
// exit status of the child.
int run_under_locale(const char* test, const char* locale, const std::string& locpath,
                     const std::string& marker) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view v(*e);
        if (v.starts_with("LANG=") || v.starts_with("LC_") || v.starts_with("LOCPATH=") ||
            v.starts_with("KS_TEMPLATES_") || v.starts_with("GTEST_")) {
            continue;
        }
        env.emplace_back(v);
    }
    env.push_back(std::string("LANG=") + locale);
    if (!locpath.empty()) {
        env.push_back("LOCPATH=" + locpath);
    }
    env.push_back(std::string("KS_TEMPLATES_LOCALE=") + locale);
    env.push_back("KS_TEMPLATES_MARKER=" + marker);
    if (!locpath.empty()) {
        // glibc's newlocale keeps the search path it builds from LOCPATH (argz_add_sep) and
        // never frees it; the leak checker of the sanitizer builds is told so.
        const std::string suppressions = marker + ".lsan";
        std::ofstream(suppressions) << "leak:argz_add_sep\n";
        env.push_back("LSAN_OPTIONS=suppressions=" + suppressions);
    }
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = std::string("--gtest_filter=") + test;
    char self[] = "/proc/self/exe";
    char* argv[] = {self, filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// With [content] utf8-template-macros-enabled off, macro values (a known macro, a request
// header, a credential attribute) are written in the local code page of the process locale; a
// value it cannot hold stays as it is. The code page is taken once per process, so each locale's
// cases run in a child started under it; the Latin-1 locale is generated for the run.
TEST_F(TemplatesTest, MacroValuesInLocalCodePage) {
    const struct {
        const char* locale;
        const char* codeSet;  // the local code page the locale gives
        bool latin1;
    } locales[] = {
        {"en_US.ISO-8859-1", "ISO88591", true},
        {"C.UTF-8", "UTF8", false},
        {"C", "ASCII", false},
    };
    const char* child = getenv("KS_TEMPLATES_LOCALE");
    if (child == nullptr) {
        std::string locpath = dir + "/locales";
        ASSERT_EQ(mkdir(locpath.c_str(), 0700), 0);
        std::string cmd =
            "localedef -i en_US -f ISO-8859-1 '" + locpath + "/en_US.ISO-8859-1' >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0)
            << "cannot generate the locale en_US.ISO-8859-1 with localedef (it needs "
               "/usr/share/i18n of the package locales, see scripts/install-deps)";
        for (const auto& l : locales) {
            std::string marker = dir + "/ran." + l.locale;
            EXPECT_EQ(run_under_locale("TemplatesTest.MacroValuesInLocalCodePage", l.locale,
                                       l.latin1 ? locpath : std::string(), marker),
                      0)
                << l.locale;
            EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "no cases ran under " << l.locale;
        }
        return;
    }
    const auto* l = std::find_if(std::begin(locales), std::end(locales),
                                 [&](const auto& x) { return strcmp(x.locale, child) == 0; });
    ASSERT_NE(l, std::end(locales)) << child;
    ASSERT_STREQ(nqs_get_cs_name(vrw_utf8_get_local_cs()), l->codeSet)
        << "the locale " << child << " does not give its code page";
    const struct {
        const char* value;
        const char* latin1;  // written under the Latin-1 locale with the switch off
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xE9"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},                  // no Latin-1 character: as it is
        {"\xC3\xA9\xE4\xB8\xAD", "\xC3\xA9\xE4\xB8\xAD"},  // partly convertible: as it is
        {"caf\xE9", "caf\xE9"},                            // no UTF-8: as it is
    };
    ASSERT_EQ(azn_creds_create(&context.client_ident.creds), 0u);
    for (int utf8 : {1, 0}) {
        vx_cfg.content_utf8_template_macros_enabled = utf8;
        for (const auto& c : cases) {
            MacroList macros;
            macros.set(MACRO_STEPUP, c.value);
            request.getHeaders().put("x-value", c.value);
            ASSERT_EQ(
                azn_creds_set_attr_value_string(context.client_ident.creds, 0, "note", c.value),
                0u);
            std::string v = utf8 == 0 && l->latin1 ? c.latin1 : c.value;
            EXPECT_EQ(
                render("%STEPUP%|%HTTPHDR{X-Value}%|%CREDATTR{note}%|%HTTPHDR{X-None}%\n", &macros),
                v + "|" + v + "|" + v + "|Unknown\n")
                << child << ", switch " << utf8 << ", value " << c.value;
        }
    }
    azn_creds_delete(&context.client_ident.creds);
    std::ofstream(getenv("KS_TEMPLATES_MARKER")) << "ran\n";
}

// The host group takes only host-name characters of the Host header.
TEST_F(TemplatesTest, HostMacros) {
    request.getHeaders().put("host", "x\"><script>:81");
    EXPECT_EQ(render("%HOSTNAME% %HTTP_BASE% %PROTOCOL%"), "x http://x http");
    request.getHeaders().remove("host");
    EXPECT_EQ(render("%HOSTNAME%"), "proxy.example");
}

TEST_F(TemplatesTest, UrlMacrosStrict) {
    const struct {
        const char* saved;
        const char* url;
        const char* encoded;
    } cases[] = {
        {"page.html", "/", "/"},  // a bare relative name
        {"http://srv:8080/a", "http://srv:8080/a", "8080/a"},
        {"/a\"b<c>", "/a%22b%3Cc%3E", "/a%22b%3Cc%3E"},
    };
    for (const auto& c : cases) {
        context.url_text = const_cast<char*>(c.saved);
        EXPECT_EQ(render("%URL%|%URL_ENCODED%"), std::string(c.url) + "|" + c.encoded) << c.saved;
    }
}

// No template anywhere: the fallback page, text/html, status out 0x38cf042f.
TEST_F(TemplatesTest, FallbackPage) {
    HTTPResponse out;
    uint32_t status = 0;
    write_template_page(&context, &request, &out, "none.html", TEMPLATE_ROOT_MGMT, nullptr, 0,
                        &status);
    EXPECT_EQ(status, TEMPLATE_FALLBACK);
    EXPECT_EQ(header(out, "content-type"), "text/html");
    std::string text = body(out);
    EXPECT_NE(text.find("<h1>500 Internal Server Error</h1>"), std::string::npos) << text;
    EXPECT_NE(text.find("NTXWM1417E"), std::string::npos);
    EXPECT_EQ(header(out, "content-length"), std::to_string(text.size()));
}

// A page of the junction's subdirectory wins over the language directory's; for error pages
// the junction's default.html wins too.
TEST_F(TemplatesTest, JunctionPages) {
    page("C/t.html", "plain");
    page("C/app/t.html", "junction");
    auto render_file = [&](const char* name, uint32_t root) {
        HTTPResponse out;
        uint32_t status = 0;
        write_template_page(&context, &request, &out, name, root, nullptr, 0, &status);
        return body(out);
    };
    EXPECT_EQ(render_file("t.html", TEMPLATE_ROOT_MGMT), "plain");
    TestJunction junction("/app", JCT_TYPE_LOCAL);
    VxHost host;
    host.setVhJct(&junction);
    context.virtual_host = &host;
    EXPECT_EQ(render_file("t.html", TEMPLATE_ROOT_MGMT), "junction");
    vx_cfg.content_error_dir = dir.data();
    page("C/app/default.html", "junction default");
    page("C/38cf0428.html", "language page");
    EXPECT_EQ(render_file("38cf0428.html", TEMPLATE_ROOT_ERROR), "junction default");
    context.virtual_host = nullptr;
    EXPECT_EQ(render_file("38cf0428.html", TEMPLATE_ROOT_ERROR), "language page");
}

// A template kept in memory is read again once the file changes in any way: written with
// the same length and its modification time put back, replaced by a rename, made unreadable,
// removed. Pages changed in the last two seconds are never kept, so the test waits until its
// files are older than that before the first pages.
TEST_F(TemplatesTest, ChangedTemplateUsedAtNextPage) {
    const char* names[] = {"rewritten.html", "renamed.html", "unreadable.html", "removed.html"};
    timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const char* name : names) {
        page(std::string("C/") + name, "first");
        ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/C/" + name).c_str(), old, 0), 0);
    }
    struct stat st {};
    ASSERT_EQ(stat((dir + "/C/removed.html").c_str(), &st), 0);
    while (time(nullptr) < st.st_ctim.tv_sec + 3) {
        usleep(100 * 1000);
    }
    auto render_file = [&](const char* name, uint32_t* status) {
        HTTPResponse out;
        write_template_page(&context, &request, &out, name, TEMPLATE_ROOT_MGMT, nullptr, 0,
                            status);
        return body(out);
    };
    uint32_t status = 1;
    for (const char* name : names) {
        EXPECT_EQ(render_file(name, &status), "first") << name;
        EXPECT_EQ(render_file(name, &status), "first") << name;
    }
    std::string path = dir + "/C/rewritten.html";
    std::ofstream(path) << "again";
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    EXPECT_EQ(render_file("rewritten.html", &status), "again");
    std::ofstream(dir + "/C/next.html") << "other";
    ASSERT_EQ(rename((dir + "/C/next.html").c_str(), (dir + "/C/renamed.html").c_str()), 0);
    EXPECT_EQ(render_file("renamed.html", &status), "other");
    path = dir + "/C/unreadable.html";
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    if (access(path.c_str(), R_OK) != 0) {  // root reads any file
        render_file("unreadable.html", &status);
        EXPECT_EQ(status, TEMPLATE_FALLBACK);
    }
    ASSERT_EQ(unlink((dir + "/C/removed.html").c_str()), 0);
    render_file("removed.html", &status);
    EXPECT_EQ(status, TEMPLATE_FALLBACK);
}

// The error pages by message code.
TEST_F(TemplatesTest, ErrorPages) {
    const struct {
        uint32_t code;
        uint32_t status;
        const char* reason;
        const char* marker;  // a text of the page
    } cases[] = {
        {0x38cf0428, 404, "Not Found", "<h1>Not Found</h1>"},
        {0x38cf0431, 502, "Server Error", "<h1>Bad Gateway</h1>"},
        {0x38b9a41f, 200, "OK", "Already Logged In"},
        {0x38cf0427, 403, "Forbidden", "<h1>Forbidden</h1>"},
        {0x38cf0999, 500, "Internal Server Error", "<h1>Error</h1>"},  // default.html
    };
    for (const auto& c : cases) {
        std::memset(&context, 0, sizeof context);
        HTTPResponse out;
        http_error(&context, &request, &out, nullptr, c.code);
        EXPECT_EQ(out.getStatusCode(), c.status) << std::hex << c.code;
        EXPECT_EQ(std::string(out.getStatusMsg().c_str()), c.reason);
        EXPECT_EQ(header(out, "cache-control"), "no-cache");
        EXPECT_EQ(header(out, "pragma"), "no-cache");
        EXPECT_EQ(header(out, "server"), "Vexgard/7.0.0.0 (Build 121024)");
        std::string text = body(out);
        EXPECT_NE(text.find(c.marker), std::string::npos) << text;
        EXPECT_EQ(header(out, "content-length"), std::to_string(text.size()));
    }
    // In French by Accept-Language; the URL of the request on the page, encoded.
    std::memset(&context, 0, sizeof context);
    request.getHeaders().put("accept-language", "de-de;q=0.9, fr");
    ASSERT_EQ(request.getUrl().set("/a%3Cb%3E.html"), 0u);
    HTTPResponse fr;
    http_error(&context, &request, &fr, nullptr, 0x38cf0428);
    std::string text = body(fr);
    EXPECT_NE(text.find("<h1>Page introuvable</h1>"), std::string::npos) << text;
    EXPECT_NE(text.find("(0x38cf0428)"), std::string::npos) << text;
    EXPECT_EQ(text.find("<b>"), std::string::npos) << text;
    // A 302 keeps the caller's Location, and its page links to it.
    std::memset(&context, 0, sizeof context);
    HTTPResponse moved;
    moved.getHeaders().put("location", "http://proxy.example/next");
    http_error(&context, &request, &moved, nullptr, 0x38cf0421);
    EXPECT_EQ(moved.getStatusCode(), 302u);
    EXPECT_EQ(header(moved, "location"), "http://proxy.example/next");
    EXPECT_NE(body(moved).find("href=\"http://proxy.example/next\""), std::string::npos);
    // The redirect pages name their message and link only to the new place: no back link
    // (which without a Referer would read "none").
    request.getHeaders().put("accept-language", "en");
    for (uint32_t code : {0x38cf0420u, 0x38cf0421u}) {
        std::memset(&context, 0, sizeof context);
        HTTPResponse page;
        page.getHeaders().put("location", "http://proxy.example/next");
        http_error(&context, &request, &page, nullptr, code);
        std::string text = body(page);
        const char* expected = code == 0x38cf0420u ? "Message: Moved Permanently (0x38cf0420)"
                                                   : "Message: Moved Temporarily (0x38cf0421)";
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        EXPECT_EQ(text.find(">none<"), std::string::npos) << text;
        EXPECT_EQ(std::string(page.getStatusMsg().c_str()),
                  code == 0x38cf0420u ? "Moved Permanently" : "Moved Temporarily");
    }
}

// Every shipped error page with a back link, in each of its languages: without a Referer it
// has none (it read "none" and led to "/"); with one it leads back there.
TEST_F(TemplatesTest, ErrorPagesLinkBackOnlyWithAReferer) {
    int pages = 0;
    for (const char* language : {"C", "fr"}) {
        const std::string dirPath = errors + "/" + language;
        DIR* d = opendir(dirPath.c_str());
        ASSERT_NE(d, nullptr) << dirPath;
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // A page of a code is its eight hex digits and ".html"; default.html answers a code
            // without a page of its own (402).
            const bool fallback = name == "default.html";
            if (!fallback && (name.size() != 13 || name.compare(8, 5, ".html") != 0)) {
                continue;
            }
            std::ifstream in(dirPath + "/" + name);
            const std::string file((std::istreambuf_iterator<char>(in)), {});
            if (file.find("%BACK_LINK%") == std::string::npos) {
                continue;
            }
            const uint32_t code =
                fallback ? 0x38cf0426u : static_cast<uint32_t>(std::stoul(name, nullptr, 16));
            SCOPED_TRACE(std::string(language) + "/" + name);
            ++pages;
            const char* const referers[] = {nullptr, "http://h.example/from"};
            for (const char* referer : referers) {
                std::memset(&context, 0, sizeof context);
                HTTPRequest asked;
                asked.setMethod("GET");
                ASSERT_EQ(asked.getUrl().set("/x"), 0u);
                asked.getHeaders().put("accept-language", strcmp(language, "C") == 0 ? "en" : "fr");
                if (referer != nullptr) {
                    asked.getHeaders().put("referer", referer);
                }
                HTTPResponse out;
                http_error(&context, &asked, &out, nullptr, code);
                // The page as a browser shows it: a comment ends at its first "-->".
                std::string text = body(out);
                for (size_t at; (at = text.find("<!--")) != std::string::npos;) {
                    const size_t end = text.find("-->", at + 4);
                    text.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
                }
                if (referer == nullptr) {
                    EXPECT_EQ(text.find("<a "), std::string::npos) << text;
                    EXPECT_EQ(text.find("none"), std::string::npos) << text;
                } else {
                    EXPECT_NE(text.find("<a href=\"http://h.example/from\">"), std::string::npos)
                        << text;
                }
            }
        }
        closedir(d);
    }
    EXPECT_GE(pages, 2);
}

// No error page at all: 500 with the fallback page; a second error keeps the first page.
TEST_F(TemplatesTest, ErrorPageFallbackAndOnce) {
    vx_cfg.content_error_dir = dir.data();
    HTTPResponse out;
    http_error(&context, &request, &out, nullptr, 0x38cf0428);
    EXPECT_EQ(out.getStatusCode(), 500u);
    EXPECT_NE(body(out).find("NTXWM1417E"), std::string::npos);
    vx_cfg.content_error_dir = errors.data();
    http_error(&context, &request, &out, nullptr, 0x38cf0427);
    EXPECT_EQ(out.getStatusCode(), 500u);
}

// A HEAD answered with 304 carries no body unless configured.
TEST_F(TemplatesTest, ErrorPageWithoutBody) {
    request.setMethod("HEAD");
    HTTPResponse out;
    http_error(&context, &request, &out, nullptr, 0x38cf0428);
    EXPECT_EQ(out.getStatusCode(), 404u);
    EXPECT_EQ(body(out), "");
}

// Locations never take a Host that fails the Host check.
TEST_F(TemplatesTest, RedirectHost) {
    const struct {
        const char* host;
        const char* location;
    } cases[] = {
        {"x\"><script>", "http://proxy.example/dir/"},
        {"good.example:8080", "http://good.example:8080/dir/"},
        {"evil.example/@x", "http://proxy.example/dir/"},
        {nullptr, "http://proxy.example/dir/"},
    };
    for (const auto& c : cases) {
        if (c.host != nullptr) {
            request.getHeaders().put("host", c.host);
        } else {
            request.getHeaders().remove("host");
        }
        HTTPResponse out;
        EXPECT_EQ(send_redirect(&context, false, 0x38cf0421, "/dir/", &request, &out), 0u);
        EXPECT_EQ(out.getStatusCode(), 302u);
        EXPECT_EQ(header(out, "location"), c.location) << (c.host ? c.host : "(none)");
        EXPECT_EQ(body(out).find("<script>"), std::string::npos);
    }
    // "//host" in the path names no other server.
    HTTPResponse out;
    send_redirect(&context, true, 0x38cf0420, "//evil.example/x", &request, &out);
    EXPECT_EQ(out.getStatusCode(), 301u);
    EXPECT_EQ(header(out, "location"), "https://proxy.example/evil.example/x");
}

config_stanza_entries entries(std::vector<std::string>& values,
                              std::vector<config_stanza_entry>& list) {
    list.clear();
    static char name[] = "macro";
    for (std::string& v : values) {
        list.push_back({name, v.data(), 5, static_cast<uint32_t>(v.size())});
    }
    config_stanza_entries e{};
    e.count = static_cast<uint32_t>(list.size());
    e.entries = list.data();
    e.end = list.data() + list.size();
    return e;
}

// [local-response-macros] parsing.
TEST_F(TemplatesTest, LocalResponseMacros) {
    std::vector<std::string> values = {"ERR", "URL:target", "HTTPHDR{User-Agent}",
                                       "CREDATTR{mail}:m", "NOSUCH", "KSX_OP:op"};
    std::vector<config_stanza_entry> list;
    config_stanza_entries e = entries(values, list);
    custom_redirect_macro_init(&e);
    const redirect_settings& s = custom_redirect_settings();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.args[MACRO_ERROR], "ERROR");
    EXPECT_EQ(s.args[MACRO_URL], "target");
    ASSERT_EQ(s.headers.size(), 1u);
    EXPECT_EQ(s.headers[0].first, "User-Agent");
    EXPECT_EQ(s.headers[0].second, "HTTPHDR_User-Agent");
    ASSERT_EQ(s.credattrs.size(), 1u);
    EXPECT_EQ(s.credattrs[0].second, "m");
    EXPECT_EQ(custom_redirect_op_name(), "op");
    EXPECT_EQ(custom_redirect_error_marker(), "?op=error");
    // A header macro without "{" ends the parsing: no macros are passed.
    values = {"USERNAME", "HTTPHDR}x"};
    e = entries(values, list);
    custom_redirect_macro_init(&e);
    EXPECT_FALSE(custom_redirect_settings().enabled);
    EXPECT_EQ(custom_redirect_error_marker(), "?KSX_OP=error");
}

// With the local response redirect on, an error is a 302 to the handler with the operation and
// the macros; an error at the handler (its URI carries the error marker) is answered here.
TEST_F(TemplatesTest, LocalResponseRedirect) {
    std::vector<std::string> values = {"USERNAME", "ERROR_CODE", "HTTPHDR{Host}"};
    std::vector<config_stanza_entry> list;
    config_stanza_entries e = entries(values, list);
    custom_redirect_macro_init(&e);
    char uri[] = "/handler";
    vx_cfg.acnt_mgt_enable_local_response_redirect = 1;
    vx_cfg.local_response_redirect_local_response_redirect_uri = uri;
    context.user_name = const_cast<char*>("al ice");
    request.getHeaders().put("host", "x\"><script>");
    HTTPResponse out;
    http_error(&context, &request, &out, nullptr, 0x38cf0428);
    EXPECT_EQ(out.getStatusCode(), 302u);
    std::string location = header(out, "location");
    EXPECT_EQ(location.rfind("http://proxy.example/handler?KSX_OP=error&USERNAME=al", 0), 0u)
        << location;
    EXPECT_NE(location.find("&ERROR_CODE=0x38cf0428"), std::string::npos) << location;
    EXPECT_EQ(location.find_first_of("\"<> "), std::string::npos) << location;
    EXPECT_EQ(body(out).find("<script>"), std::string::npos);
    // 302 and 401 stay local.
    for (uint32_t code : {0x38cf0421u, 0x38cf0425u}) {
        std::memset(&context, 0, sizeof context);
        HTTPResponse local;
        http_error(&context, &request, &local, nullptr, code);
        EXPECT_EQ(local.getStatusCode(), code == 0x38cf0421u ? 302u : 401u);
        EXPECT_EQ(header(local, "location"), "");
    }
    // At the handler.
    std::memset(&context, 0, sizeof context);
    ASSERT_EQ(request.getUrl().set("/handler?KSX_OP=error&USERNAME=x"), 0u);
    HTTPResponse again;
    http_error(&context, &request, &again, nullptr, 0x38cf0428);
    EXPECT_EQ(again.getStatusCode(), 404u);
    EXPECT_EQ(header(again, "location"), "");
    // A management page through the redirect carries its page name.
    std::memset(&context, 0, sizeof context);
    ASSERT_EQ(request.getUrl().set("/private/"), 0u);
    HTTPResponse login;
    EXPECT_EQ(write_template_file(&context, &request, &login, nullptr, MGMT_LOGIN, 0, nullptr),
              0u);
    EXPECT_EQ(header(login, "location").rfind("http://proxy.example/handler?KSX_OP=login&", 0), 0u)
        << header(login, "location");
}

// Management pages: the configured file, the "filename" argument only as a checked last
// component, status of the response code, the KSX_OP response header.
TEST_F(TemplatesTest, ManagementPages) {
    char login[] = "login.html";
    char logout[] = "logout.html";
    vx_cfg.acnt_mgt_login = login;
    vx_cfg.acnt_mgt_logout = logout;
    vx_derived.rsp_header_macros[0] = "x-op";
    page("C/login.html", "login %USERNAME%");
    page("C/logout.html", "bye");
    page("C/other.html", "other");
    MacroList macros;
    macros.set(MACRO_USERNAME, "<bob>");
    HTTPResponse out;
    EXPECT_EQ(write_template_file(&context, &request, &out, nullptr, MGMT_LOGIN, 0, &macros), 0u);
    EXPECT_EQ(out.getStatusCode(), 200u);
    EXPECT_EQ(body(out), "login &lt;bob&gt;");
    EXPECT_EQ(header(out, "x-op"), "login");
    // The logout page by "filename", reduced to its last component and checked.
    vx_cfg.acnt_mgt_use_filename_for_qvmslogout = 1;
    const struct {
        const char* query;
        uint32_t status;
        const char* text;
    } cases[] = {
        {"/pkmslogout?filename=other.html", 200, "other"},
        {"/pkmslogout?filename=../../C/other.html", 200, "other"},
        {"/pkmslogout?filename=.hidden", 500, "NTXWM1416E"},  // no such error page: fallback
        {"/pkmslogout?filename=dir/", 500, "NTXWM1417E"},     // empty name: no template
    };
    for (const auto& c : cases) {
        std::memset(&context, 0, sizeof context);
        ASSERT_EQ(request.getUrl().set(c.query), 0u);
        HTTPResponse r;
        write_template_file(&context, &request, &r, nullptr, MGMT_LOGOUT, 0, nullptr);
        EXPECT_EQ(r.getStatusCode(), c.status) << c.query;
        EXPECT_NE(body(r).find(c.text), std::string::npos) << c.query << body(r);
    }
    EXPECT_EQ(mgmt_page_name(MGMT_HTML_REDIRECT), nullptr);
    EXPECT_STREQ(mgmt_page_name(MGMT_ACCT_INACTIVATED), "acct_inactivated");
}

// The installed login pages: a mechanism the road hides ("<!--") is inside a comment, in both
// languages.
TEST_F(TemplatesTest, InstalledLoginPageHidesMechanisms) {
    std::string pages = std::string(KS_SOURCE_DIR) + "/data/vexgardd/mgt-pages";
    vx_cfg.acnt_mgt_mgt_pages_root = pages.data();
    char login[] = "login.html";
    vx_cfg.acnt_mgt_login = login;
    for (const char* language : {"en", "fr"}) {
        request.getHeaders().put("accept-language", language);
        MacroList macros;
        macros.set(MACRO_TOKENAUTHN, "<!--");
        macros.set(MACRO_CERTAUTHN, "<!--");
        std::memset(&context, 0, sizeof context);
        HTTPResponse out;
        EXPECT_EQ(write_template_file(&context, &request, &out, nullptr, MGMT_LOGIN, 0, &macros),
                  0u);
        std::string text = body(out);
        std::string shown;
        for (size_t at = 0; at < text.size();) {
            size_t open = text.find("<!--", at);
            shown += text.substr(at, open == std::string::npos ? std::string::npos : open - at);
            size_t close = open == std::string::npos ? open : text.find("-->", open);
            at = close == std::string::npos ? text.size() : close + 3;
        }
        EXPECT_NE(shown.find("value=\"pwd\""), std::string::npos) << language << text;
        EXPECT_EQ(shown.find("value=\"token\""), std::string::npos) << language << text;
        EXPECT_EQ(shown.find("qvmscertpromptinit"), std::string::npos) << language << text;
        EXPECT_EQ(shown.find('%'), std::string::npos) << language << text;
    }
}

TEST(MacroListTest, NamesAndValues) {
    EXPECT_EQ(MacroList::nameToId("URL"), MACRO_URL);
    EXPECT_EQ(MacroList::nameToId("KSX_OP"), MACRO_KSX_OP);
    EXPECT_EQ(MacroList::nameToId("url"), 0u);
    EXPECT_EQ(MacroList::nameToId(""), 0u);
    EXPECT_STREQ(MacroList::IdToName(MACRO_EXPIRE_SECS), "EXPIRE_SECS");
    EXPECT_EQ(MacroList::IdToName(0), nullptr);
    EXPECT_STREQ(MacroList::IdToName(MACRO_BACK_LINK), "BACK_LINK");
    EXPECT_EQ(MacroList::IdToName(30), nullptr);
    MacroList m;
    m.set(30, "x");
    m.set(0, "x");
    EXPECT_FALSE(m.contains(30));
    m.set(MACRO_URL, "");
    EXPECT_TRUE(m.contains(MACRO_URL));
    m.set(MACRO_URL, nullptr);
    EXPECT_FALSE(m.contains(MACRO_URL));
    std::string out = "old";
    m.get(MACRO_URL, out);
    EXPECT_EQ(out, "");
}

TEST(MacroEncodings, HtmlEscapeAndUrlEncode) {
    EXPECT_EQ(macro_html_escape("<a href='x'>\\:\x01&", true),
              "&lt;a href=&#39;x&#39;&gt;&#92;&#58;&#1;&#38;");
    EXPECT_EQ(macro_html_escape("<a href='x'>", false), "&lt;a href='x'&gt;");
    EXPECT_EQ(macro_url_encode("http://h:80/a'b<c>\\", true), "http://h:80/a%27b%3Cc%3E%5C");
    EXPECT_EQ(macro_url_encode("javascript:alert(1)", true), "/");
    EXPECT_EQ(macro_url_encode("a\"<>'", false), "a%22%3C%3E'");
    EXPECT_EQ(url_skip_scheme_and_host("HTTPS://a.b-c:443/x"), 14u);
    EXPECT_EQ(url_skip_scheme_and_host("/x"), 0u);
}

TEST(ErrorPageNames, StatusesAndNames) {
    EXPECT_STREQ(error_template_file_name(0x38cf0428), "38cf0428.html");
    EXPECT_EQ(error_template_file_name(0x38cf0428), error_template_file_name(0x38cf0428));
    EXPECT_EQ(http_status_of_message(0x38cf0433), 504u);
    EXPECT_EQ(http_status_of_message(0x38cf0467), 413u);
    EXPECT_EQ(http_status_of_message(0x38a0a138), 503u);
    EXPECT_EQ(http_reason_phrase(502), nullptr);
    EXPECT_STREQ(http_reason_phrase(302), "Moved Temporarily");
}

}  // namespace
