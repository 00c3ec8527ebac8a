// Real back ends behind a minimal proxy made of the parser and the writer: curl's request is
// parsed from its loopback connection and written to nginx or apache2, their response is parsed
// and written back to curl. Each body curl gets through the proxy equals the one it gets from
// the back end directly: Content-Length, chunked, 100 Continue before the final status, HEAD,
// 204 and 304.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"
#include "reverseproxy/datastreams/tcp_connection.h"
#include "tests/fixtures/process_util.h"

namespace {

// Goes through the shell, so cmd needs its own quoting. The exit status is dropped: a command that
// fails shows up only as empty or short output, and a failed popen also gives an empty string.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Returns -1 when nothing accepts on the loopback port; otherwise the caller gets an open blocking
// socket.
int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Result {
    std::string direct;    // curl's output from the back end
    std::string proxied;   // curl's output through the parser and writer
    uint32_t status = 0;   // the parsed response's status code
};

// curl's status line and body (-i output without the other headers, which differ in order).
std::string status_and_body(const std::string& out) {
    // Only the first header block is cut off: "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nabc" becomes
    // "HTTP/1.1 200 OK|abc". When the output starts with an interim 100 response, the final status
    // line and its headers stay in the part after the bar.
    size_t eol = out.find("\r\n");
    size_t end = out.find("\r\n\r\n");
    // Output without a complete header block is kept whole, so a broken reply still shows in a
    // failed comparison.
    if (eol == std::string::npos || end == std::string::npos) {
        return out;
    }
    return out.substr(0, eol) + "|" + out.substr(end + 4);
}

// Makes the same request twice, first straight to the back end and then through a proxy that lives
// for one connection.
Result fetch(int backPort, const std::string& curlArgs, const std::string& path) {
    Result r;
    // The URL's opening quote is closed by the "'" added after the path.
    std::string curl = "curl -s -i --max-time 10 " + curlArgs + " 'http://127.0.0.1:";
    r.direct = status_and_body(run(curl + std::to_string(backPort) + path + "'"));
    sockaddr_in addr{};
    int listener = kswLoopbackListener(&addr);
    EXPECT_GE(listener, 0);
    std::string cmd = curl + std::to_string(ntohs(addr.sin_port)) + path + "'";
    // popen returns while curl is still running, which leaves this thread free to play the proxy.
    // run() would wait for curl to end, while curl waits for an answer nobody is sending. The
    // listener exists already, so curl can connect before accept4 is reached.
    FILE* p = popen(cmd.c_str(), "r");
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    {
        // Both streams live only in this block and are gone before curl's output is read to its
        // end.
        BufferedDuplexStream client(new TCPConnection(static_cast<uint64_t>(fd)), true);
        HTTPRequest q;
        HTTPParser qp(32768);
        EXPECT_EQ(0u, qp.parseRequest(&client, &q, 0)) << curlArgs;
        // One request is sent per back end connection, so the back end is told not to keep it
        // open.
        q.getHeaders().put(HTTP_HDR_CONNECTION, "close");
        BufferedDuplexStream back(new TCPConnection(static_cast<uint64_t>(connect_to(backPort))), true);
        HTTPWriter w;
        EXPECT_EQ(0u, w.writeRequest(&q, &back));
        HTTPResponse resp;
        HTTPParser rp(65536);
        // For the PUT the back end sends 100 Continue first, yet the test expects 204 from here,
        // so the parser has to go past the interim response.
        EXPECT_EQ(0u, rp.parseResponse(&back, &resp, 0));
        r.status = resp.getStatusCode();
        // The request is needed too: a HEAD reply may announce a Content-Length with no body
        // behind it, which the status alone does not reveal.
        if (responseHasBody(&q, &resp) == 0) {
            resp.clearMessageBody();
        }
        // Not read afterwards, as the client connection is closed after this one response either
        // way.
        uint8_t closeAfter = 0;
        setResponseConnection(&q, &resp, nullptr, &closeAfter);
        EXPECT_EQ(0u, w.writeResponse(&resp, &client));
        client.closeStream();
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    pclose(p);
    r.proxied = status_and_body(out);
    return r;
}

class BackEnds : public testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/curl", X_OK) != 0) {
            GTEST_SKIP() << "curl is not installed";
        }
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/vx_http_peer_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(t));
        dir_ = t;
        // mkdtemp creates the directory with mode 0700; a server process running under another
        // account has to be able to enter it.
        chmod(dir_.c_str(), 0755);
        port_ = kstest::free_port();
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        // The server is stopped before its directory goes. TearDown also runs after a skip, when
        // pid_ may still be -1.
        kstest::stop_process(&pid_);
        kstest::remove_dir(dir_);
    }
    // A document with an old modification time, so that a later If-Modified-Since gives 304.
    void document(const std::string& path, const std::string& text) {
        // The temporary stream closes at the end of this statement, so the text is on file before
        // utime; a later flush would set the modification time back to now.
        std::ofstream(path) << text;
        utimbuf old{1577836800, 1577836800};  // 2020-01-01
        utime(path.c_str(), &old);
    }
    std::string dir_;
    int port_ = -1;
    pid_t pid_ = -1;
};

// Later than the 2020 date that document() sets, so the file counts as unmodified. The inner
// quotes keep the header one shell word.
const char kIms[] = "-H 'If-Modified-Since: Wed, 01 Jan 2025 00:00:00 GMT'";

TEST_F(BackEnds, Nginx) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        GTEST_SKIP() << "nginx is not installed";
    }
    mkdir((dir_ + "/tmp").c_str(), 0700);
    mkdir((dir_ + "/www").c_str(), 0755);
    mkdir((dir_ + "/dav").c_str(), 0777);
    std::string body;
    // Gives 50890 bytes, so the body spans many 4096-byte reads.
    for (int i = 0; i < 2000; i++) {
        body += "line " + std::to_string(i) + " of the document\n";
    }
    document(dir_ + "/www/doc.txt", body);
    // With daemon and master_process off, nginx stays the single process that pid_ names.
    // "if_modified_since before" accepts a date later than the file's; the default wants an exact
    // match and would answer 200. sub_filter changes the length while sending, so /chunked/ goes
    // out without Content-Length, and it needs text/plain listed because it handles only text/html
    // by default.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir_ << "/error.log;\n"
        << "pid " << dir_ << "/nginx.pid;\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n"
        << "  default_type text/plain;\n  if_modified_since before;\n"
        << "  client_body_temp_path " << dir_ << "/tmp;\n  proxy_temp_path " << dir_ << "/tmp;\n"
        << "  fastcgi_temp_path " << dir_ << "/tmp;\n  uwsgi_temp_path " << dir_ << "/tmp;\n"
        << "  scgi_temp_path " << dir_ << "/tmp;\n  server {\n    listen 127.0.0.1:" << port_ << ";\n"
        << "    location /www/ { root " << dir_ << "; }\n"
        << "    location /chunked/ { alias " << dir_ << "/www/; sub_filter 'line' 'LINE';\n"
        << "      sub_filter_once off; sub_filter_types text/plain; }\n"
        << "    location /dav/ { root " << dir_ << "; dav_methods PUT; }\n"
        << "    location /empty { return 204; }\n  }\n}\n";
    pid_ = kstest::spawn({"/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf"}, dir_ + "/out");
    ASSERT_TRUE(kstest::wait_listening(&pid_, port_));

    Result len = fetch(port_, "", "/www/doc.txt");
    EXPECT_EQ(200u, len.status);
    EXPECT_EQ(len.direct, len.proxied);
    // Two fetches that failed alike would also be equal; finding the last line shows that the
    // whole document came through.
    EXPECT_NE(std::string::npos, len.proxied.find("line 1999 of the document"));

    Result chunked = fetch(port_, "", "/chunked/doc.txt");
    EXPECT_EQ(200u, chunked.status);
    EXPECT_EQ(chunked.direct, chunked.proxied);
    // The capitals show that the filter ran, and so that this was the rewritten response.
    EXPECT_NE(std::string::npos, chunked.proxied.find("LINE 1999 of the document"));

    Result head = fetch(port_, "-I", "/www/doc.txt");
    EXPECT_EQ(200u, head.status);
    EXPECT_EQ(head.direct, head.proxied);

    Result notModified = fetch(port_, kIms, "/www/doc.txt");
    EXPECT_EQ(304u, notModified.status);
    EXPECT_EQ(notModified.direct, notModified.proxied);

    Result empty = fetch(port_, "", "/empty");
    EXPECT_EQ(204u, empty.status);
    EXPECT_EQ(empty.direct, empty.proxied);

    // nginx answers 100 Continue before it reads the body, then 204 No Content (the direct
    // request made the file already).
    std::ofstream(dir_ + "/upload.txt") << body;
    Result put = fetch(port_, "-H 'Expect: 100-continue' -T " + dir_ + "/upload.txt",
                       "/dav/put.txt");
    EXPECT_EQ(204u, put.status);
    // The whole outputs are not compared: the direct PUT creates the file and the proxied one
    // replaces it, so their final statuses differ.
    EXPECT_EQ(put.direct.substr(0, put.direct.find(' ')), "HTTP/1.1");
    EXPECT_EQ(body, kstest::slurp(dir_ + "/dav/put.txt"));
}

TEST_F(BackEnds, Apache) {
    if (access("/usr/sbin/apache2", X_OK) != 0 || access("/usr/bin/setsid", X_OK) != 0) {
        GTEST_SKIP() << "apache2 is not installed";
    }
    kstest::write_apache_site(dir_, port_, "");
    // Comes after write_apache_site because ofstream creates no directories and htdocs must exist.
    // The page is 12 + 3000 + 15 = 3027 bytes.
    document(dir_ + "/htdocs/index.html", "<html><body>" + std::string(3000, 'a') + "</body></html>\n");
    // A session of its own: apache2 signals its whole process group when it stops.
    pid_ = kstest::spawn({"/usr/bin/setsid", "/usr/sbin/apache2", "-f", dir_ + "/httpd.conf",
                          "-DFOREGROUND"},
                         dir_ + "/out");
    ASSERT_TRUE(kstest::wait_listening(&pid_, port_));
    Result len = fetch(port_, "", "/index.html");
    EXPECT_EQ(200u, len.status);
    EXPECT_EQ(len.direct, len.proxied);
    Result head = fetch(port_, "-I", "/index.html");
    EXPECT_EQ(200u, head.status);
    EXPECT_EQ(head.direct, head.proxied);
    Result notModified = fetch(port_, kIms, "/index.html");
    EXPECT_EQ(304u, notModified.status);
    EXPECT_EQ(notModified.direct, notModified.proxied);
}

}  // namespace
