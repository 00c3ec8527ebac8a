#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reverseproxy/daemon/admin/jct_admin_test_util.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/http/server/request_road.h"
#include "reverseproxy/daemon/http/server/server_test_util.h"
#include "reverseproxy/daemon/http/server/shutsock.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_test_server.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksutil/settings.h"
#include "platform/kstranslog/kstranslog.h"
#include "platform/vraudutl/stats.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/httplog.h"
#include "reverseproxy/daemon/ras/stats/vx_stats.h"
#include "reverseproxy/daemon/ras/stats/vx_stats_test_util.h"
#include "reverseproxy/daemon/ras/vx_arm.h"
#include "reverseproxy/utils/utils_test_util.h"

namespace {

using vrwebtest::run;

std::string read_until_close(int s, int timeout_ms = 5000, bool* reset = nullptr) {
    int error = 0;
    std::string data = vx_test_read_until_close(s, timeout_ms, &error);
    if (reset != nullptr) {
        *reset = error == ECONNRESET;
    }
    return data;
}

// One response (head and Content-Length body).
std::string read_response(int s) {
    std::string data;
    char buffer[8192];
    for (;;) {
        size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = data.substr(0, end);
            for (char& c : head) {
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
            size_t at = head.find("content-length: ");
            size_t length = at != std::string::npos && at < end ? std::stoul(data.substr(at + 16)) : 0;
            if (data.size() >= end + 4 + length) {
                return data.substr(0, end + 4 + length);
            }
        }
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) {
            return data;
        }
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return data;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}

class RoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vxroadXXXXXX";
        dir_ = mkdtemp(tmpl);
        docs_ = dir_ + "/docs";
        pages_ = dir_ + "/mgt";
        run("mkdir -p " + docs_ + " " + pages_);
        std::ofstream(docs_ + "/index.html") << "<html>document root</html>\n";
        std::ofstream(pages_ + "/login.html") << "<html>login page</html>\n";
        // Everything is open to everybody: the junction stage asks for each document.
        std::ofstream(dir_ + "/policy.conf") << "[acl:open]\nany-other = Tr\nunauthenticated = Tr\n"
                                                "\n[object:/Vexgard]\nacl = open\n";
        azn_attrlist_h_t init = AZN_C_INVALID_HANDLE;
        azn_attrlist_create(&init);
        azn_attrlist_add_entry(init, azn_init_policy_file, (dir_ + "/policy.conf").c_str());
        ASSERT_EQ(azn_initialize(init, nullptr), 0u);
        azn_attrlist_delete(&init);
        vx_cfg.content_doc_root = const_cast<char*>(docs_.c_str());
        vx_cfg.acnt_mgt_mgt_pages_root = const_cast<char*>(pages_.c_str());
        vx_cfg.content_error_dir = const_cast<char*>(KS_ERROR_PAGES_DIR);
        vx_derived.server_persistent_con_timeout = 5;
        vx_cfg.server_max_client_read = 32768;
        vx_cfg.server_request_body_max_read = 4096;
        vx_cfg.server_io_buffer_size = 4096;
        vx_cfg.server_cope_with_pipelined_request = 1;
        vx_cfg.session_error_on_pipelined_request = 0;
        vx_connection_handler = call_start;
        // The junction stage's tables: the default root on the document root.
        jct_ = std::make_unique<JctTestService>(dir_);
        ASSERT_EQ(jct_->status(), 0u);
    }
    void TearDown() override {
        server_.stop();
        jct_.reset();
        azn_shutdown();
        run("rm -rf " + dir_);
    }
    uint16_t start() {
        port_ = server_.start("default", 4);
        return port_;
    }
    std::string url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    VxTestServer server_;
    std::unique_ptr<JctTestService> jct_;
    std::string dir_, docs_, pages_;
    uint16_t port_ = 0;
};

// The management URLs' prefixes in any case of ASCII letters; a text shorter than the prefix,
// an empty or missing prefix and other bytes never match.
TEST(RoadPrefix, ManagementPrefixesInAnyCase) {
    struct Case {
        const char* text;
        const char* prefix;
        bool match;
    } cases[] = {
        {"/qvms/x", "/qvms", true}, {"/QVMS/x", "/qvms", true},
        {"/QvMs", "/qvms", true},   {"/qvm", "/qvms", false},
        {"", "/qvms", false},       {"/qvmt", "/qvms", false},
        {"/x", "", false},          {"/x", nullptr, false},
        {"/a[b", "/A{B", false},    {"/@x", "/`x", false},
        {"/Z", "/z", true},         {"/caf\xc3\xa9", "/CAF\xc3\xa9", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(road_prefix_nocase(c.text, c.prefix), c.match)
            << c.text << " " << (c.prefix != nullptr ? c.prefix : "(null)");
    }
}

TEST_F(RoadTest, CurlGetsFilesAndPagesOverOneConnection) {
    // Forms logins over HTTP, and management pages without a session.
    vx_config_settings saved = vx_cfg;
    vx_derived_settings savedDerived = vx_derived;
    vx_derived.auth_forms[0] = 1;
    vx_derived.auth_offered_http = 1;
    vx_cfg.acnt_mgt_allow_unauthenticated_logout = 1;
    vx_cfg.acnt_mgt_logout = const_cast<char*>("logout.html");
    run("mkdir -p " + pages_ + "/C");
    std::ofstream(pages_ + "/C/logout.html") << "<html>logout page</html>\n";
    vx_cfg.session_timeout = 3600;
    vx_cfg.session_inactive_timeout = 600;
    vx_cfg.session_max_entries = 100;
    vx_cfg.session_dsess_enabled = 0;
    ASSERT_EQ(authn_cache_init(), 0u);
    start();
    // Two requests, one connection; the escaped management prefix is one too.
    std::string out = run("curl -sv --max-time 10 " + url("/index.html") + " " +
                          url("/%71vmslogout") + " 2>&1");
    EXPECT_NE(out.find("<html>document root</html>"), std::string::npos) << out;
    EXPECT_NE(out.find("<html>logout page</html>"), std::string::npos) << out;
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + url("/missing.html")), "404");
    EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + url("/../../etc/passwd")), "404");
    // The workers read the settings: stop them before putting the settings back.
    server_.stop();
    authn_cache_shutdown();
    vx_cfg = saved;
    vx_derived = savedDerived;
}

TEST_F(RoadTest, DocumentRootGivesRegularFilesBeneathIt) {
    run("mkdir -p " + docs_ + "/sub " + docs_ + "/idx " + dir_ + "/outside");
    std::ofstream(docs_ + "/idx/index.html") << "idx\n";
    char* savedIndex = vx_cfg.content_directory_index;
    vx_cfg.content_directory_index = const_cast<char*>("index.html");
    std::ofstream(dir_ + "/outside/secret.html") << "secret\n";
    run("ln -s ../index.html " + docs_ + "/sub/up.html");
    run("ln -s " + docs_ + "/index.html " + docs_ + "/absolute.html");
    run("ln -s ../outside/secret.html " + docs_ + "/escape.html");
    run("ln -s " + dir_ + "/outside " + docs_ + "/outdir");
    run("mkfifo " + docs_ + "/fifo.html");
    start();
    struct Case {
        const char* path;
        const char* code;
    } cases[] = {
        {"/sub/up.html", "200"},        // a link that stays inside
        {"/absolute.html", "200"},      // an absolute link to a file inside
        {"/escape.html", "404"},        // a link out of the root
        {"/outdir/secret.html", "404"}, // through a linked directory outside
        {"/idx", "301"},                // a directory: redirected to add the "/"
        {"/idx/", "200"},               // and its index file
        {"/sub/", "403"},               // a directory without its index file: its listing needs "l"
        {"/fifo.html", "404"},          // not a regular file, and no wait for a writer
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run("curl -s --path-as-is --max-time 5 -o /dev/null -w '%{http_code}' " +
                      url(c.path)),
                  c.code)
            << c.path;
    }
    EXPECT_EQ(run("curl -s --max-time 5 " + url("/absolute.html")), "<html>document root</html>\n");
    // A root replaced under the same name is served within a few seconds.
    run("mv " + docs_ + " " + dir_ + "/old && mkdir " + docs_);
    std::ofstream(docs_ + "/index.html") << "replaced\n";
    std::string got;
    for (int i = 0; i < 30 && got != "replaced\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = run("curl -s --max-time 5 " + url("/index.html"));
    }
    EXPECT_EQ(got, "replaced\n");
    server_.stop();
    vx_cfg.content_directory_index = savedIndex;
}

// Files of every size class come back byte for byte with their length, one after another on
// one connection: an empty file, a small one after a bigger one (no bytes of the earlier body
// left over), the largest read at once and the first streamed from its descriptor.
TEST_F(RoadTest, FilesOfEverySizeComeBackWhole) {
    const size_t sizes[] = {0, 3000, 5, 65536, 65537, 200000, 1};
    start();
    std::string urls;
    for (size_t n : sizes) {
        std::string body(n, 'x');
        for (size_t i = 0; i < n; ++i) {
            body[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        }
        std::ofstream(docs_ + "/f" + std::to_string(n) + ".bin", std::ios::binary) << body;
        urls += " " + url(("/f" + std::to_string(n) + ".bin").c_str()) + " -o " + dir_ + "/got" +
                std::to_string(n);
    }
    std::string out = run("curl -sv --max-time 20" + urls + " 2>&1");
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
    for (char& c : out) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    for (size_t n : sizes) {
        std::string name = "f" + std::to_string(n) + ".bin";
        EXPECT_NE(out.find("content-length: " + std::to_string(n) + "\r"), std::string::npos)
            << n;
        EXPECT_EQ(run("cmp " + docs_ + "/" + name + " " + dir_ + "/got" + std::to_string(n) +
                      " && echo same"),
                  "same\n")
            << n;
    }
}

// A small file is served as it is at each request while the workers keep it open between
// requests: rewritten in place, replaced under its name (also by one of the same size and
// times), grown, removed and made again.
TEST_F(RoadTest, ChangedReplacedAndRemovedFilesAreServedAsTheyAreNow) {
    start();
    const std::string file = docs_ + "/c.html";
    int s = vx_test_connect(port_);
    auto body = [&]() {
        std::string r;
        for (int i = 0; i < 8; ++i) {  // every worker serves it at least once, as a rule
            vx_test_send(s, "GET /c.html HTTP/1.1\r\nHost: x\r\n\r\n");
            std::string got = read_response(s);
            size_t end = got.find("\r\n\r\n");
            got = got.substr(0, got.find(' ', 9)) + " " +
                  (end == std::string::npos ? std::string("?") : got.substr(end + 4));
            if (i > 0 && got != r) {
                return "changed within: " + r + " / " + got;
            }
            r = got;
        }
        return r;
    };
    std::ofstream(file) << "one\n";
    EXPECT_EQ(body(), "HTTP/1.1 200 one\n");
    std::ofstream(file, std::ios::in | std::ios::out) << "two\n";  // in place, same size
    EXPECT_EQ(body(), "HTTP/1.1 200 two\n");
    std::ofstream(docs_ + "/new") << "new\n";
    run("touch -r " + file + " " + docs_ + "/new && mv " + docs_ + "/new " + file);
    EXPECT_EQ(body(), "HTTP/1.1 200 new\n");
    std::ofstream(file, std::ios::app) << "more\n";
    EXPECT_EQ(body(), "HTTP/1.1 200 new\nmore\n");
    run("rm " + file);
    std::string gone = body();  // the error page of a missing file
    EXPECT_EQ(gone.rfind("HTTP/1.1 404 ", 0), 0u) << gone;
    EXPECT_NE(gone.find("(0x38cf0428)"), std::string::npos) << gone;
    std::ofstream(file) << "back\n";
    EXPECT_EQ(body(), "HTTP/1.1 200 back\n");
    close(s);
}

// A small file left unchanged for a few seconds is served from the bytes kept in memory, and
// still as it is now once rewritten in place (same size) or replaced under its name by a file
// of the same size and times.
TEST_F(RoadTest, SettledFilesKeptInMemoryAreServedAsTheyAreNow) {
    start();
    const std::string file = docs_ + "/k.html";
    auto body = [&]() {
        std::string r;
        int s = vx_test_connect(port_);  // a new one each time: an idle one closes meanwhile
        std::unique_ptr<int, void (*)(int*)> closer(&s, [](int* fd) { close(*fd); });
        for (int i = 0; i < 8; ++i) {
            vx_test_send(s, "GET /k.html HTTP/1.1\r\nHost: x\r\n\r\n");
            std::string got = read_response(s);
            size_t end = got.find("\r\n\r\n");
            got = end == std::string::npos ? std::string("?") : got.substr(end + 4);
            if (i > 0 && got != r) {
                return "changed within: " + r + " / " + got;
            }
            r = got;
        }
        return r;
    };
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3500)); };
    std::ofstream(file) << "one\n";
    settle();
    EXPECT_EQ(body(), "one\n");
    std::ofstream(file, std::ios::in | std::ios::out) << "two\n";
    EXPECT_EQ(body(), "two\n");
    std::ofstream(docs_ + "/new") << "new\n";
    run("touch -r " + file + " " + docs_ + "/new");
    settle();
    EXPECT_EQ(body(), "two\n");
    run("mv " + docs_ + "/new " + file);
    EXPECT_EQ(body(), "new\n");
}

// Descriptors of this process open on files beneath dir, by file.
std::vector<std::string> open_files_beneath(const std::string& dir) {
    std::vector<std::string> files;
    std::string listing = run("ls -l /proc/" + std::to_string(getpid()) + "/fd 2>/dev/null");
    size_t at = 0;
    while ((at = listing.find("-> " + dir + "/", at)) != std::string::npos) {
        size_t end = listing.find('\n', at);
        files.push_back(listing.substr(at + 3, end - at - 3));
        at = end;
    }
    return files;
}

// The workers share one descriptor of a small file, whichever of them serves it, and all of
// them see the file change; however many files are asked for, few descriptors stay open.
TEST_F(RoadTest, WorkersShareTheKeptFilesAndTheirCountIsBounded) {
    start();
    const std::string file = docs_ + "/s.html";
    std::vector<int> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(vx_test_connect(port_));
    }
    auto bodies = [&]() {
        std::string all;
        for (int round = 0; round < 6; ++round) {
            for (int s : sockets) {
                vx_test_send(s, "GET /s.html HTTP/1.1\r\nHost: x\r\n\r\n");
                std::string got = read_response(s);
                size_t end = got.find("\r\n\r\n");
                all += end == std::string::npos ? std::string("?") : got.substr(end + 4);
            }
        }
        return all;
    };
    auto times = [](const std::string& text) {
        std::string all;
        for (int i = 0; i < 24; ++i) {
            all += text;
        }
        return all;
    };
    std::ofstream(file) << "first\n";
    EXPECT_EQ(bodies(), times("first\n"));
    EXPECT_EQ(open_files_beneath(docs_), std::vector<std::string>{file});
    std::ofstream(file) << "second, longer\n";
    EXPECT_EQ(bodies(), times("second, longer\n"));
    EXPECT_EQ(open_files_beneath(docs_), std::vector<std::string>{file});
    for (int s : sockets) {
        close(s);
    }
    // 100 files, each asked for once: at most 64 stay open, and each comes back right.
    std::string urls;
    for (int i = 0; i < 100; ++i) {
        std::ofstream(docs_ + "/m" + std::to_string(i)) << i << "\n";
        urls += " " + url(("/m" + std::to_string(i)).c_str());
    }
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        expected += std::to_string(i) + "\n";
    }
    EXPECT_EQ(run("curl -s --max-time 20" + urls), expected);
    size_t held = open_files_beneath(docs_).size();
    EXPECT_GE(held, 1u);
    EXPECT_LE(held, 64u);
}

// A kept file left unused is closed at a later look-up of another one: a removed file's space
// is not held on.
TEST_F(RoadTest, AnIdleKeptFileIsClosed) {
    start();
    const std::string file = docs_ + "/idle.html";
    std::ofstream(file) << "idle\n";
    EXPECT_EQ(run("curl -s --max-time 5 " + url("/idle.html")), "idle\n");
    EXPECT_EQ(open_files_beneath(docs_), std::vector<std::string>{file});
    run("rm " + file);
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_EQ(run("curl -s --max-time 5 " + url("/index.html")), "<html>document root</html>\n");
    EXPECT_EQ(open_files_beneath(docs_), std::vector<std::string>{docs_ + "/index.html"});
}

// A URI holding a configured illegal substring, in any case, is refused; the URI is folded
// to lower case whether it is plain ASCII or holds other UTF-8 characters.
TEST_F(RoadTest, IllegalUrlSubstringsInAnyCase) {
    char text[] = "evil";
    char tag[] = "<script";
    config_stanza_entry entries[2]{};
    entries[0].value = text;
    entries[0].value_length = 4;
    entries[1].value = tag;
    entries[1].value_length = 7;
    config_stanza_table saved = vx_cfg.illegal_url_substrings;
    vx_cfg.illegal_url_substrings.count = 2;
    vx_cfg.illegal_url_substrings.entries = entries;
    vx_cfg.illegal_url_substrings.end = entries + 2;
    start();
    const std::pair<const char*, const char*> cases[] = {
        {"/a/evil/b", "400"},    {"/a/EvIL", "400"},         {"/%45VIL", "400"},
        {"/%C3%A9/EVIL", "400"}, {"/%C3%89/ok", "404"},      {"/index.html", "200"},
        {"/a/evi/l", "404"},     {"/a/%3CScRiPt%3E", "400"}, {"/%C3%A9%3cSCRIPT", "400"},
        {"/a/script", "404"},
    };
    for (const auto& [path, code] : cases) {
        EXPECT_EQ(run("curl -s --max-time 5 -o /dev/null -w '%{http_code}' " + url(path)), code)
            << path;
    }
    // The workers read the settings: stop them before putting the settings back.
    server_.stop();
    vx_cfg.illegal_url_substrings = saved;
}

TEST_F(RoadTest, KeepAliveRulesOfAConnection) {
    vx_cfg.server_connection_request_limit = 3;
    start();
    int s = vx_test_connect(port_);
    const std::string get = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 1; i <= 3; ++i) {
        vx_test_send(s, get);
        std::string r = read_response(s);
        EXPECT_NE(r.find("200"), std::string::npos) << i;
        EXPECT_EQ(r.find("onnection: close") != std::string::npos, i == 3) << i << r;
    }
    // The limit's request closed the connection.
    EXPECT_EQ(read_until_close(s, 3000), "");
    close(s);
    // HTTP/1.0 with keep-alive stays open.
    s = vx_test_connect(port_);
    vx_test_send(s, "GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(read_response(s).find("200"), std::string::npos);
    vx_test_send(s, "GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(read_response(s).find("200"), std::string::npos);
    close(s);
}

TEST_F(RoadTest, PipelinedRequestIsNeverServed) {
    start();
    const std::string two = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
    int s = vx_test_connect(port_);
    vx_test_send(s, two);
    std::string all = read_until_close(s);
    close(s);
    EXPECT_EQ(all.find("HTTP/1.1 200"), 0u) << all;
    EXPECT_EQ(all.find("HTTP/1.1", 5), std::string::npos) << all;  // one answer only
    EXPECT_NE(all.find("onnection: close"), std::string::npos);
    // With error-on-pipelined-request the first gets the error page.
    vx_cfg.session_error_on_pipelined_request = 1;
    s = vx_test_connect(port_);
    vx_test_send(s, two);
    all = read_until_close(s);
    close(s);
    EXPECT_EQ(all.find("HTTP/1.1 400"), 0u) << all;
    // A request followed by a bare line end is not pipelining.
    vx_cfg.session_error_on_pipelined_request = 0;
    s = vx_test_connect(port_);
    vx_test_send(s, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n\r\n");
    EXPECT_EQ(read_response(s).find("onnection: close"), std::string::npos);
    close(s);
}

// The request checks before authentication and the cookies and headers every response gets.
TEST_F(RoadTest, HostChecksResentCookiesAndResponseHeaders) {
    vx_config_settings saved = vx_cfg;
    vx_cfg.session_resend_vexgard_cookies = 1;
    vx_cfg.failover_failover_auth = const_cast<char*>("https");
    vx_cfg.session_temp_session_cookie_name = const_cast<char*>("KS-TEMP");
    vx_cfg.junction_block_vhj_prot_obj_in_uri = 1;
    char p3p[] = "CP=\"NON CUR\"";
    vx_p3p_header_value = p3p;
    start();
    struct Case {
        const char* request;
        const char* status;
        std::vector<std::string> present, absent;
    } const cases[] = {
        {"GET /index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400", {}, {}},
        {"GET /index.html HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400", {}, {}},
        {"GET /@x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", {}, {}},
        {"GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.1 200", {"p3p: CP=\"NON CUR\"\r\n"},
         {"Set-Cookie"}},
        // The failover cookie comes back; secure (failover-auth is https only) and HTTP-only.
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nCookie: KS-ID=f1; other=1\r\n\r\n",
         "HTTP/1.1 200",
         {"Set-Cookie: KS-ID=f1; Path=/; Secure; HttpOnly\r\n"},
         {"other="}},
        // A temporary session cookie with no session behind it is cleared.
        {"GET /index.html HTTP/1.1\r\nHost: x\r\nCookie: KS-TEMP=t1\r\n\r\n", "HTTP/1.1 200",
         {"Set-Cookie: KS-TEMP=; Max-Age=0; Path=/; Expires="},
         {"Secure"}},
    };
    for (const Case& c : cases) {
        int s = vx_test_connect(port_);
        vx_test_send(s, c.request);
        std::string r = read_response(s);
        close(s);
        EXPECT_EQ(r.find(c.status), 0u) << c.request << r;
        for (const std::string& text : c.present) {
            EXPECT_NE(r.find(text), std::string::npos) << c.request << r;
        }
        for (const std::string& text : c.absent) {
            EXPECT_EQ(r.find(text), std::string::npos) << c.request << r;
        }
    }
    // The workers read the settings: stop them before putting the settings back.
    server_.stop();
    vx_p3p_header_value = nullptr;
    vx_cfg = saved;
}

TEST_F(RoadTest, RefusedRequestsGetBadRequestAndClose) {
    start();
    const char* refused[] = {
        "GET / HTTP/1.1\nHost: x\r\n\r\n",                                   // bare LF
        "GET / HTTP/1.1\r\nHost : x\r\n\r\n",                                // blank before colon
        "GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n",                      // folded line
        "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",  // two lengths
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
        "POST /qvms/login.html HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
        "10000000000000000\r\na=b\r\n0\r\n\r\n",  // a 17-digit chunk size
    };
    for (const char* request : refused) {
        int s = vx_test_connect(port_);
        vx_test_send(s, request);
        std::string all = read_until_close(s);
        close(s);
        EXPECT_EQ(all.find("HTTP/1.1 400"), 0u) << request << "\n" << all;
        EXPECT_EQ(all.find("<open>"), std::string::npos) << request;
    }
}

// Clients at once, each from an address of its own with an agent of its own (the first with
// none), their requests accepted and refused in turn, over the pool's worker threads: every
// record of a request describes that request, never another client's (the agent and the
// address its credential holds in the request log, the agent log's lines). A request refused
// before authentication takes a copy of its thread's unauthenticated credential made for it,
// which no other request or thread changes.
TEST_F(RoadTest, EveryRecordIsOfItsOwnRequestUnderConcurrentClients) {
    const std::string log = dir_ + "/request.log";
    const std::string agents = dir_ + "/agent.log";
    vx_cfg.logging_requests = 1;
    vx_cfg.logging_requests_file = const_cast<char*>(log.c_str());
    vx_cfg.logging_agents = 1;
    vx_cfg.logging_agents_file = const_cast<char*>(agents.c_str());
    vx_cfg.logging_flush_time = 1;
    vx_cfg.logging_request_log_format = const_cast<char*>(
        "%h|%s|%{AZN_CRED_BROWSER_INFO}C|%{AZN_CRED_NETWORK_ADDRESS_STR}C|%U");
    vx_cfg.logging_log_invalid_requests = 1;
    vx_derived.ip_support_level = 2;
    httplog_init();
    start();
    constexpr int kClients = 6;
    constexpr int kRounds = 12;
    // A target of each kind: accepted, an escape that does not decode, a blank, a control byte.
    const char* const targets[] = {"/index.html?c=%d", "/%%FF?c=%d", "/a b?c=%d", "/\x01?c=%d"};
    auto agent_of = [](int c) { return c == 0 ? std::string() : "agent-" + std::to_string(c); };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int round = 0; round < kRounds; ++round) {
                char target[32];
                snprintf(target, sizeof target, targets[round % 4], c);
                int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in from = vx_test_loopback(0);
                from.sin_addr.s_addr = htonl(0x7F000000u + 20 + static_cast<uint32_t>(c));
                sockaddr_in to = vx_test_loopback(port_);
                if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                    connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                    ADD_FAILURE() << "client " << c << ": " << strerror(errno);
                    close(s);
                    return;
                }
                const std::string agent = agent_of(c);
                vx_test_send(s, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n" +
                                    (agent.empty() ? "" : "User-Agent: " + agent + "\r\n") +
                                    "Connection: close\r\n\r\n");
                read_until_close(s, 10000);
                close(s);
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    server_.stop();
    log_cleanup();
    std::istringstream lines(vrwebtest::slurp(log));
    std::map<std::string, int> statuses;
    int count = 0;
    const std::regex fields("([^|]*)\\|(\\d+)\\|([^|]*)\\|([^|]*)\\|.*c=(\\d+)\r");
    for (std::string line; std::getline(lines, line);) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, fields)) << line;
        const int c = std::stoi(m[5]);
        const std::string address = "127.0.0." + std::to_string(20 + c);
        const std::string agent = agent_of(c);
        EXPECT_EQ(m[1].str(), address) << line;
        EXPECT_EQ(m[3].str(), agent.empty() ? "unauth_browser_info" : agent) << line;
        EXPECT_EQ(m[4].str(), address) << line;
        ++statuses[m[2].str()];
    }
    EXPECT_EQ(count, kClients * kRounds);
    EXPECT_EQ(statuses["200"], kClients * kRounds / 4);
    EXPECT_EQ(statuses["400"], kClients * kRounds * 3 / 4);
    // The agent log: each client's agent once for each of its requests.
    std::map<std::string, int> logged;
    std::istringstream agent_lines(vrwebtest::slurp(agents));
    for (std::string line; std::getline(agent_lines, line);) {
        ++logged[line];
    }
    std::map<std::string, int> sent;
    for (int c = 0; c < kClients; ++c) {
        sent[(agent_of(c).empty() ? "unauth_browser_info" : agent_of(c)) + "\r"] = kRounds;
    }
    EXPECT_EQ(logged, sent);
}

TEST_F(RoadTest, TimeoutsOfSilentAndStalledClients) {
    vx_cfg.server_client_connect_timeout = 1;
    start();
    // Nothing sent: closed after the first-read time-out, without a response.
    int silent = vx_test_connect(port_);
    // A body that stalls: the connection is reset.
    int stalled = vx_test_connect(port_);
    vx_test_send(stalled, "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab");
    EXPECT_EQ(read_until_close(silent, 4000), "");
    bool reset = false;
    std::string answer = read_until_close(stalled, 6000, &reset);
    EXPECT_TRUE(reset) << answer;
    close(silent);
    close(stalled);
}

TEST_F(RoadTest, MsiePostAnsweredWithCloseIsDrained) {
    start();
    shutsock_drain_stats before;
    shutsock_get_drain_stats(&before);
    int s = vx_test_connect(port_);
    // A POST that the server answers and closes on while the client still sends.
    std::string post = "POST /index.html HTTP/1.1\r\nHost: x\r\nUser-Agent: Mozilla/4.0 "
                       "(compatible; MSIE 6.0)\r\nConnection: close\r\nContent-Length: 4\r\n\r\n"
                       "abcd";
    vx_test_send(s, post);
    vx_test_send(s, std::string(32 * 1024, 'x'));
    bool reset = true;
    std::string all = read_until_close(s, 8000, &reset);
    close(s);
    EXPECT_EQ(all.find("HTTP/1.1 405"), 0u) << all;  // a POST to a file that is no CGI program
    EXPECT_FALSE(reset);
    shutsock_drain_stats after{};
    for (int i = 0; i < 60 && after.drained_sockets <= before.drained_sockets; ++i) {
        usleep(100000);
        shutsock_get_drain_stats(&after);
    }
    EXPECT_GT(after.drained_sockets, before.drained_sockets);
    EXPECT_GT(after.bytes_total, before.bytes_total);
}

TEST_F(RoadTest, RequestsAreCountedTimedTracedAndLogged) {
    // Statistics with ksweb.http on, the transaction log into the test's directory, ARM through
    // the recording library.
    vx_stats_setup(1, "default", nullptr);
    ks_trace_component_public* http = nullptr;
    ASSERT_EQ(ks_trace_get_handle("ksweb.http", &http), 0u);
    ASSERT_EQ(ks_stats_on(http), 0u);
    setenv("KS_KSTRANSLOG_DIRECTORY", dir_.c_str(), 1);
    setenv("KS_KSTRANSLOG_ENABLED", "yes", 1);
    ks_settings_reload();
    ks_trans_reload_settings();
    std::string arm_file = dir_ + "/arm.json";
    setenv("KS_ARM4_RECORD", arm_file.c_str(), 1);
    vx_cfg.arm_enable_arm = 1;
    vx_cfg.arm_report_transactions = 1;
    vx_cfg.arm_accept_correlators = 1;
    vx_cfg.arm_library = const_cast<char*>(KS_ARM4_LIBRARY);
    VxArm::init();
    start();

    // Two requests on one connection; the second names a parent ARM transaction (handle 99).
    std::string out = run("curl -s --max-time 10 -o /dev/null " + url("/index.html") +
                          " --next -s -o /dev/null -H 'arm_correlator: 000B520000000000000063' " +
                          url("/missing.html"));
    // ksweb.threads while the pool runs: the process-wide counts (no primary factory here,
    // so no per-pool lines).
    std::string threads = vx_stats_test_report("ksweb.threads");
    EXPECT_NE(threads.find("total\t : 4\n"), std::string::npos) << threads;
    server_.stop();
    VxArm::cleanup();
    unsetenv("KS_ARM4_RECORD");

    std::string report = vx_stats_test_report("ksweb.http");
    EXPECT_NE(report.find("reqs\t : 2\n"), std::string::npos) << report;
    // Both buckets timed: the worker's entries and the parsed requests.
    EXPECT_NE(report.find("avg-worker"), std::string::npos) << report;
    EXPECT_NE(report.find("avg-vexgard"), std::string::npos) << report;
    EXPECT_NE(vx_stats_test_report("ksweb.https").find("reqs\t : 0\n"), std::string::npos);

    // One transaction-log line per request on the worker thread: events 1, 2, 3 and 15 in
    // that order for each parsed request (the closed connection's last entry has no 3), with
    // the status and the unauthenticated principal.
    std::string translog = vrwebtest::slurp(dir_ + "/ks.vexgard.translog");
    EXPECT_NE(translog.find("3:200"), std::string::npos) << translog;
    EXPECT_NE(translog.find("3:404"), std::string::npos) << translog;
    EXPECT_NE(translog.find("6:\"unauthenticated\""), std::string::npos) << translog;
    for (size_t at = translog.find("events="); at != std::string::npos;
         at = translog.find("events=", at + 1)) {
        std::string line = translog.substr(at, translog.find('\n', at) - at);
        if (line.find("3:200") == std::string::npos && line.find("3:404") == std::string::npos) {
            continue;
        }
        size_t e1 = line.find("1@"), e2 = line.find(",2@"), e3 = line.find(",3@"),
               e15 = line.find(",15@");
        EXPECT_TRUE(e1 != std::string::npos && e1 < e2 && e2 < e3 && e3 < e15) << line;
    }

    // ARM: a WebRequest transaction per request, with the URI from Host and path, the
    // second nested under the given correlator, and each stopped.
    std::string arm = vrwebtest::slurp(arm_file);
    std::string host = "127.0.0.1:" + std::to_string(port_);
    EXPECT_NE(arm.find("\"kind\":\"WebRequest\",\"handle\":1,\"parent\":0,\"values\":[],"
                       "\"uri\":\"HTTP://" + host + "/index.html\""),
              std::string::npos)
        << arm;
    EXPECT_NE(arm.find("\"parent\":99,\"values\":[],\"uri\":\"HTTP://" + host +
                       "/missing.html\""),
              std::string::npos)
        << arm;
    EXPECT_NE(arm.find("\"call\":\"stop_transaction\",\"handle\":1,"), std::string::npos);
    EXPECT_NE(arm.find("\"call\":\"stop_transaction\",\"handle\":2,"), std::string::npos);
    unsetenv("KS_KSTRANSLOG_ENABLED");
    ks_settings_reload();
    ks_trans_reload_settings();
}

}  // namespace
