// A real nginx as the back end: its gzip (so chunked) responses read through TCPConnection and
// BufferedDuplexStream with dechunking equal what curl decodes, the framing that curl --raw
// shows is consumed exactly, and the connection serves a second request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "reverseproxy/datastreams/stream_test_util.h"
#include "reverseproxy/datastreams/tcp_connection.h"

// POSIX leaves this declaration to the program; posix_spawn is given it so that nginx runs with
// the test's environment.
extern char** environ;

namespace {

const char* kNginx = "/usr/sbin/nginx";

uint16_t freePort() {
    sockaddr_in a{};
    int fd = kswLoopbackListener(&a);
    close(fd);
    return ntohs(a.sin_port);
}

// The command goes through the shell, which is why the callers can quote the header argument.
// Output is appended by byte count, so zero bytes in compressed data survive. The exit status is
// dropped, so a failed command shows up as missing output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

std::string gunzip(const std::string& in) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own.
    inflateInit2(&z, 16 + MAX_WBITS);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc;
    // The loop ends at the end of the gzip data or on an error. Input that is cut short ends as
    // Z_BUF_ERROR, which yields the marker text instead of a partial result.
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// Owns a temporary directory and the nginx process serving from it: the constructor writes the
// files, starts the process and waits for it, the destructor stops it and removes the directory.
// The test must ask ready() before use, since the constructor reports nothing.
class Nginx {
  public:
    Nginx() {
        char tmpl[] = "/tmp/ksw-nginx-XXXXXX";
        dir_ = mkdtemp(tmpl);
        port_ = freePort();
        mkdir((dir_ + "/www").c_str(), 0700);
        mkdir((dir_ + "/tmp").c_str(), 0700);
        std::ostringstream text;
        for (int i = 0; i < 20000; ++i) {
            text << "line " << i << " of a text that nginx compresses on the way out\n";
        }
        content_ = text.str();
        std::ofstream(dir_ + "/www/big.txt") << content_;
        std::ofstream(dir_ + "/www/small.txt") << "small body\n";
        std::ofstream conf(dir_ + "/nginx.conf");
        // Without daemon and master the spawned process is the server itself, so the destructor's
        // signal and wait reach it. The temp paths stay in the test's directory, so nginx needs no
        // rights to system ones. The minimum length of 1 gets the 11-byte small.txt compressed
        // too.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << dir_ << "/error.log;\npid " << dir_ << "/nginx.pid;\n"
             << "events { worker_connections 32; }\nhttp {\n  access_log off;\n"
             << "  client_body_temp_path " << dir_ << "/tmp;\n  proxy_temp_path " << dir_
             << "/tmp;\n  fastcgi_temp_path " << dir_ << "/tmp;\n  uwsgi_temp_path " << dir_
             << "/tmp;\n  scgi_temp_path " << dir_ << "/tmp;\n"
             << "  types { text/plain txt; }\n  gzip on;\n  gzip_types text/plain;\n"
             << "  gzip_min_length 1;\n  server {\n    listen 127.0.0.1:" << port_ << ";\n"
             << "    root " << dir_ << "/www;\n  }\n}\n";
        conf.close();
        std::string confPath = dir_ + "/nginx.conf";
        const char* argv[] = {kNginx, "-p", dir_.c_str(), "-c", confPath.c_str(), nullptr};
        if (posix_spawn(&pid_, kNginx, nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
            0) {
            // Keeps the destructor from signalling: it acts on positive process numbers.
            pid_ = 0;
            return;
        }
        // Up to 100 tries 50 ms apart, about 5 seconds, until the port accepts a connection.
        for (int i = 0; i < 100 && !ready(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waiting comes before the removal, so nginx is gone when its directory is deleted; it
            // also reaps the child.
            waitpid(pid_, nullptr, 0);
        }
        (void)system(("rm -rf " + dir_).c_str());
    }
    bool ready() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = address();
        bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        return a;
    }
    std::string url(const char* path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    const std::string& content() const { return content_; }

  private:
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = 0;
    std::string content_;
};

// Reads the response head with zero-copy reads and gives the bytes after it back.
std::string readHead(BufferedDuplexStream* s) {
    std::string head;
    for (;;) {
        const char* p = nullptr;
        uint64_t n = 0;
        if (s->doRead(&p, &n) != 0 || n == 0) {
            return head;
        }
        head.append(p, n);
        // The whole head is searched again after each read, as the blank line can be split between
        // two reads.
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Only the bytes after the head go back: a rewind of 0 means back to the start.
            if (head.size() > end + 4) {
                // With 300 bytes read and the blank line found at 196, 100 bytes go back and the
                // head keeps 200.
                EXPECT_TRUE(s->rewindInput(static_cast<int64_t>(head.size() - end - 4)));
            }
            head.resize(end + 4);
            return head;
        }
    }
}

// HTTP/1.1 without a Connection header keeps the connection open for the next request. Compression
// on the fly leaves the length unknown at the start, hence the chunked answer.
std::string request(const char* path) {
    return std::string("GET ") + path +
           " HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\nUser-Agent: ksw-test\r\n\r\n";
}

}  // namespace

TEST(NginxBackEnd, ChunkedGzipResponsesThroughTheStreams) {
    if (access(kNginx, X_OK) != 0) {
        GTEST_SKIP() << "nginx is not installed";
    }
    Nginx nginx;
    ASSERT_TRUE(nginx.ready());
    // Without --compressed curl removes the chunk framing but leaves the gzip data as it came;
    // --raw below keeps the framing as well.
    std::string curlBody = run("curl -s -H 'Accept-Encoding: gzip' " + nginx.url("/big.txt"));
    std::string curlRaw = run("curl -s --raw -H 'Accept-Encoding: gzip' " + nginx.url("/big.txt"));
    ASSERT_FALSE(curlBody.empty());
    ASSERT_GT(curlRaw.size(), curlBody.size());  // the framing is there

    auto* conn = new TCPConnection();
    sockaddr_in addr = nginx.address();
    ASSERT_EQ(conn->openConnection(nullptr, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0u);
    conn->setTimeout(10);
    BufferedDuplexStream stream(conn, true);

    // Both requests use one connection, so bytes left over from the first response would spoil the
    // second status line.
    for (const char* path : {"/big.txt", "/small.txt"}) {
        SCOPED_TRACE(path);
        stream.reset();
        std::string req = request(path);
        ASSERT_EQ(stream.doWrite(req.data(), req.size()), 0u);
        ASSERT_EQ(stream.flushOutput(), 0u);
        std::string head = readHead(&stream);
        ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
        // Switched on after the head, which is not chunked itself.
        uint8_t on = 1;
        stream.IOCtlInput(IOCTL_CHUNKED, &on);
        uint32_t st = 1;
        std::string body = readAll(&stream, &st);
        EXPECT_EQ(st, 0u);
        EXPECT_TRUE(stream.readFinished());
        EXPECT_TRUE(stream.getReturnToPool());
        char rest[16];
        uint64_t unread = 9;
        stream.getBufferedData(rest, sizeof rest, &unread);
        EXPECT_EQ(unread, 0u);  // the last chunk and the trailer were consumed
        if (std::string(path) == "/big.txt") {
            EXPECT_EQ(body, curlBody);
            EXPECT_EQ(gunzip(body), nginx.content());
        } else {
            EXPECT_EQ(gunzip(body), "small body\n");
        }
    }

    // curl's raw bytes are exactly one chunked body to the decoder: nothing before or after.
    ScriptStream raw(curlRaw, 1000);
    BufferedDuplexStream decoder(&raw, false);
    uint8_t on = 1;
    decoder.IOCtlInput(IOCTL_CHUNKED, &on);
    EXPECT_EQ(readAll(&decoder), curlBody);
    uint64_t unread = 0;
    char rest[16];
    decoder.getBufferedData(rest, sizeof rest, &unread);
    // Bytes still unread were taken from raw but not decoded, so the difference is what the
    // chunked body really used.
    EXPECT_EQ(raw.pos - unread, curlRaw.size());
}
