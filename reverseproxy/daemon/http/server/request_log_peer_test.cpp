// Request-log lines of the road against an apache2 with the matching LogFormat, for the same
// plain requests of the same file: equal except for the time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/admin/jct_admin_test_util.h"
#include "reverseproxy/daemon/http/server/request_road.h"
#include "reverseproxy/daemon/http/server/server_test_util.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_worker.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/ras/httplog.h"
#include "reverseproxy/utils/utils_test_util.h"
#include "tests/fixtures/process_util.h"

namespace {

// The requests, as curl options after the URL's host.
const char* const kRequests[] = {
    "/index.html -H 'Referer: http://ref.example/start' -A 'Mozilla/5.0 (X11)'",
    "/missing.html -A 'curl-test'",
    "'/index.html?a=1&b=two' -H 'Referer: http://ref.example/q?x=1'",
};

void send_requests(int port) {
    for (const char* r : kRequests) {
        vrwebtest::run("curl -s -o /dev/null --max-time 10 http://127.0.0.1:" +
                       std::to_string(port) + r);
    }
}

// The lines with the time in brackets, the carriage returns and empty lines removed.
std::string without_times(const std::string& log) {
    std::string out = std::regex_replace(log, std::regex("\\[[0-9A-Za-z/:+ -]*\\]"), "[]");
    out = std::regex_replace(out, std::regex("\r"), "");
    return out;
}

// Runs the road on a loopback interface with the request log in `log` in `format`, sends
// what `send` sends to its port, and stops it.
template <class Send>
void run_ours(const std::string& dir, const std::string& log, const char* format,
              int log_invalid, Send send) {
    vx_config_settings saved = vx_cfg;
    vx_derived_settings saved_derived = vx_derived;
    std::string docs = dir + "/htdocs";
    vx_cfg.content_doc_root = const_cast<char*>(docs.c_str());
    vx_cfg.content_error_dir = const_cast<char*>(KS_ERROR_PAGES_DIR);
    vx_cfg.logging_requests = 1;
    vx_cfg.logging_requests_file = const_cast<char*>(log.c_str());
    vx_cfg.logging_flush_time = 1;
    vx_cfg.logging_request_log_format = const_cast<char*>(format);
    vx_cfg.logging_log_invalid_requests = log_invalid;
    vx_cfg.server_client_connect_timeout = 2;
    vx_derived.server_persistent_con_timeout = 2;
    vx_cfg.server_max_idle_persistent_connections = 10;
    vx_cfg.server_max_file_descriptors = 2048;
    vx_cfg.server_connection_request_limit = 100;
    vx_cfg.server_max_client_read = 32768;
    vx_cfg.server_io_buffer_size = 4096;
    vx_connection_handler = call_start;
    // Everything is open to everybody: the junction stage asks for each document.
    std::ofstream(dir + "/policy.conf") << "[acl:open]\nany-other = Tr\nunauthenticated = Tr\n"
                                           "\n[object:/Vexgard]\nacl = open\n";
    azn_attrlist_h_t init = AZN_C_INVALID_HANDLE;
    azn_attrlist_create(&init);
    azn_attrlist_add_entry(init, azn_init_policy_file, (dir + "/policy.conf").c_str());
    ASSERT_EQ(azn_initialize(init, nullptr), 0u);
    azn_attrlist_delete(&init);
    httplog_init();
    JctTestService junctions(dir);
    ASSERT_EQ(junctions.status(), 0u);
    {
        VxWorker worker("default", 2);
        sockaddr_in a = vx_test_loopback(0);
        VxTcpInterface interface("default", reinterpret_cast<sockaddr*>(&a), sizeof a, 0, 0, 80,
                                 h_type_http, &worker);
        interface.asRootSetup();
        worker.start();
        interface.start();
        send(interface.getListener()->getBoundPort());
        worker.stop();
        interface.stop();
        worker.shutdown();
        interface.shutdown();
    }
    log_cleanup();
    azn_shutdown();
    vx_cfg = saved;
    vx_derived = saved_derived;
}

TEST(RequestLogPeerTest, LinesEqualApache) {
    char tmpl[] = "/tmp/vxlogpeerXXXXXX";
    std::string dir = mkdtemp(tmpl);
    int apache_port = kstest::free_port();
    kstest::write_apache_site(
        dir, apache_port,
        // apache2's %t brings its own brackets.
        "LogFormat \"%h %l %t \\\"%r\\\" %>s \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\"\" peer\n"
        "CustomLog " + dir + "/apache.log peer\n");
    // A session of its own: apache2 signals its whole process group when it stops.
    pid_t apache = kstest::spawn(
        {"/usr/bin/setsid", "/usr/sbin/apache2", "-f", dir + "/httpd.conf", "-DFOREGROUND"},
        dir + "/apache.out");
    ASSERT_TRUE(kstest::wait_listening(&apache, apache_port)) << kstest::slurp(dir + "/apache.out");
    send_requests(apache_port);
    // apache2 logs a request after its response has gone out.
    const size_t requests = sizeof kRequests / sizeof kRequests[0];
    for (int i = 0; i < 100; ++i) {
        std::string log = kstest::slurp(dir + "/apache.log");
        if (static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= requests) {
            break;
        }
        usleep(50000);
    }
    kstest::stop_process(&apache);

    std::string ours_log = dir + "/ours.log";
    run_ours(dir, ours_log, "%h %l [%t] \"%r\" %s \"%{Referer}i\" \"%{User-Agent}i\"", 1,
             send_requests);
    std::string theirs = without_times(kstest::slurp(dir + "/apache.log"));
    std::string ours = without_times(kstest::slurp(ours_log));
    EXPECT_NE(theirs.find("\"GET /index.html?a=1&b=two HTTP/1.1\" 200"), std::string::npos)
        << theirs;
    EXPECT_EQ(ours, theirs);
    kstest::remove_dir(dir);
}

// A request refused before authentication has no user: it gets its line as the
// unauthenticated user only with log-invalid-requests.
TEST(RequestLogPeerTest, RefusedRequestsAreLoggedOnlyWithLogInvalidRequests) {
    char tmpl[] = "/tmp/vxloginvalidXXXXXX";
    std::string dir = mkdtemp(tmpl);
    vrwebtest::run("mkdir -p " + dir + "/htdocs && echo page > " + dir + "/htdocs/index.html");
    auto send = [](int port) {
        int s = vx_test_connect(port);
        vx_test_send(s, "GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                        "Content-Length: 2\r\n\r\n");
        vx_test_read_until_close(s, 5000, nullptr);
        close(s);
        vrwebtest::run("curl -s -o /dev/null --max-time 10 http://127.0.0.1:" +
                       std::to_string(port) + "/index.html");
    };
    for (int on : {1, 0}) {
        std::string log = dir + "/log" + std::to_string(on);
        run_ours(dir, log, "%u %s %U", on, send);
        std::string lines = kstest::slurp(log);
        // The unauthenticated user is written as "-".
        std::string want = std::string(on ? "- 400 /index.html\r\n" : "") + "- 200 /index.html\r\n";
        EXPECT_EQ(lines, want) << "log-invalid-requests " << on;
    }
    kstest::remove_dir(dir);
}

// A worker thread reuses its request and response objects: the second request of a
// connection sees none of the first's headers, version or status.
TEST(RequestLogPeerTest, SecondRequestOnAConnectionSeesNothingOfTheFirst) {
    char tmpl[] = "/tmp/vxlogreuseXXXXXX";
    std::string dir = mkdtemp(tmpl);
    vrwebtest::run("mkdir -p " + dir + "/htdocs && echo page > " + dir + "/htdocs/index.html");
    auto send = [](int port) {
        int s = vx_test_connect(port);
        const char* const requests[] = {
            ("GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\nX-Probe: one\r\n"
             "Cookie: probe=c1\r\n\r\n"),
            "GET /missing.html HTTP/1.1\r\nHost: x\r\n\r\n",
            "GET /index.html HTTP/1.1\r\nHost: x\r\nCookie: other=2\r\nConnection: close\r\n\r\n",
        };
        for (const char* r : requests) {
            vx_test_send(s, r);
            // One response at a time: each request is read after the one before is answered.
            std::string got;
            char buffer[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(s, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                got.append(buffer, static_cast<size_t>(n));
            }
            usleep(50000);
        }
        vx_test_read_until_close(s, 5000, nullptr);
        close(s);
    };
    std::string log = dir + "/log";
    run_ours(dir, log, "%{X-Probe}i %H %s %U", 0, send);
    EXPECT_EQ(kstest::slurp(log),
              "one HTTP/1.0 200 /index.html\r\n"
              "- HTTP/1.1 404 /missing.html\r\n"
              "- HTTP/1.1 200 /index.html\r\n");
    kstest::remove_dir(dir);
}

// %b is the body bytes that went to the client: a file read whole gives its size and HEAD
// nothing (apache2 logs the same); a client that reads a little of a large file and closes
// gets fewer bytes than the Content-Length says, and the log says so.
TEST(RequestLogPeerTest, ResponseBytesAreTheBytesSent) {
    char tmpl[] = "/tmp/vxlogbytesXXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The directory goes also when an assertion ends the test early. The 64 MB file is sparse
    // (it reads as zeros and takes no disk blocks), so that a run that is killed leaves no
    // large file behind either.
    struct RemoveDir {
        std::string dir;
        ~RemoveDir() { kstest::remove_dir(dir); }
    } removeDir{dir};
    const size_t big = 64u << 20;
    vrwebtest::run("mkdir -p " + dir + "/htdocs && printf 'twelve bytes' > " + dir +
                   "/htdocs/small.txt && truncate -s " + std::to_string(big) + " " + dir +
                   "/htdocs/big.bin");
    auto send = [](int port) {
        vrwebtest::run("curl -s -o /dev/null --max-time 10 http://127.0.0.1:" +
                       std::to_string(port) + "/small.txt");
        // HEAD on a kept connection: nothing follows the head.
        int h = vx_test_connect(port);
        vx_test_send(h, "HEAD /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string head;
        char part[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = recv(h, part, sizeof part, 0);
            if (got <= 0) {
                break;
            }
            head.append(part, static_cast<size_t>(got));
        }
        usleep(200000);
        for (ssize_t got; (got = recv(h, part, sizeof part, MSG_DONTWAIT)) > 0;) {
            head.append(part, static_cast<size_t>(got));
        }
        close(h);
        EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << head;
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_NE(head.find("content-length: 12\r\n"), std::string::npos) << head;
        int s = vx_test_connect(port);
        vx_test_send(s, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
        char buffer[4096];
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        EXPECT_GT(n, 0) << strerror(errno);
        // Unread bytes left behind: the close resets the connection. The worker's line is
        // written before the list's shut-down has joined it.
        close(s);
    };
    std::string log = dir + "/log";
    run_ours(dir, log, "%m %U %b", 0, send);
    std::string lines = kstest::slurp(log);
    EXPECT_NE(lines.find("GET /small.txt 12\r\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("HEAD /small.txt -\r\n"), std::string::npos) << lines;
    size_t at = lines.find("GET /big.bin ");
    ASSERT_NE(at, std::string::npos) << lines;
    ASSERT_TRUE(isdigit(static_cast<unsigned char>(lines[at + 13])) != 0) << lines;
    uint64_t sent = std::stoull(lines.substr(at + 13));
    EXPECT_GT(sent, 0u) << lines;
    EXPECT_LT(sent, big) << lines;
}

}  // namespace
