// A 1 GiB chunked body (64 KiB chunks) sent from memory over loopback, read with dechunking
// through TCPConnection and BufferedDuplexStream (zero-copy reads) and, in the same run, by
// `curl -s -o /dev/null`. Prints both rates and the ratio (streams / curl).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"
#include "reverseproxy/datastreams/tcp_connection.h"

namespace {

// A server thread sends the same prepared block over and over to one connection at a time, while
// main reads the body in turn with curl and with the streams at two buffer sizes. g_block is
// filled before that thread starts and is not changed afterwards, so it needs no lock. The server
// handles a fixed number of connections, which has to match the number of reads main makes, or the
// final join would not return.
constexpr uint64_t kChunk = 64 * 1024;
constexpr int kChunksPerBlock = 16;
constexpr int kBlocks = 1024;  // 1 GiB of body
// Counts payload alone, without chunk size lines or line ends, because the reader compares it with
// the dechunked total.
constexpr uint64_t kBody = kChunk * kChunksPerBlock * kBlocks;

std::string g_block;

[[noreturn]] void fail(int line) {
    fprintf(stderr, "chunked bench: failure at line %d\n", line);
    abort();
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
void sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void serve(int listener, int connections) {
    for (int c = 0; c < connections; ++c) {
        int fd = accept(listener, nullptr, nullptr);
        std::string head;
        char buf[4096];
        // The request may arrive in several pieces, so the blank line is searched for in all the
        // text collected so far.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            head.append(buf, static_cast<size_t>(n));
        }
        const char* top =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        sendAll(fd, top, strlen(top));
        for (int b = 0; b < kBlocks; ++b) {
            sendAll(fd, g_block.data(), g_block.size());
        }
        // A chunk of size zero and an empty trailer end the body.
        sendAll(fd, "0\r\n\r\n", 5);
        // Sending is closed first, then input is drained until the client closes. Closing a socket
        // with unread input can reset the connection and cost the client the end of the body.
        shutdown(fd, SHUT_WR);
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
    }
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double readWithStreams(const sockaddr_in& addr, uint64_t readBuffer) {
    // The clock starts before the connection is opened, just as curl's time includes its own
    // connection.
    auto t0 = std::chrono::steady_clock::now();
    auto* conn = new TCPConnection();
    uint32_t st =
        conn->openConnection(nullptr, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (st != 0) {
        fprintf(stderr, "connect: 0x%x port %u\n", st, ntohs(addr.sin_port));
        fail(__LINE__);
    }
    conn->setTimeout(120);
    BufferedDuplexStream s(conn, readBuffer, 4096, true);
    s.doWrite("GET /big HTTP/1.1\r\nHost: bench\r\n\r\n");
    s.flushOutput();
    std::string head;
    // A read may run past the head into the body. Earlier pieces did not complete the blank line,
    // so the surplus lies wholly in the latest read. With 120 bytes collected and the mark at 100,
    // 120 - 100 - 4 = 16 bytes go back.
    for (;;) {
        const char* p = nullptr;
        uint64_t n = 0;
        if (s.doRead(&p, &n) != 0 || n == 0) {
            fail(__LINE__);
        }
        head.append(p, n);
        size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            // Only the bytes after the head go back: a rewind of 0 means back to the start.
            if (head.size() > end + 4) {
                s.rewindInput(static_cast<int64_t>(head.size() - end - 4));
            }
            break;
        }
    }
    uint8_t on = 1;
    // Dechunking is switched on after the rewind, so the first chunk size line passes through the
    // decoder too.
    s.IOCtlInput(IOCTL_CHUNKED, &on);
    uint64_t total = 0;
    for (;;) {
        const char* p = nullptr;
        uint64_t n = 0;
        uint32_t rst = s.doRead(&p, &n);
        if (rst != 0) {
            fprintf(stderr, "status 0x%x after %llu bytes, buffer %llu\n", rst,
                    static_cast<unsigned long long>(total),
                    static_cast<unsigned long long>(readBuffer));
            fail(__LINE__);
        }
        // An empty read with status 0 is the end of the body; the total then shows whether it was
        // complete.
        if (n == 0) {
            break;
        }
        total += n;
    }
    if (total != kBody) {
        fprintf(stderr, "read %llu bytes\n", static_cast<unsigned long long>(total));
        fail(__LINE__);
    }
    return seconds(t0);
}

// The time includes starting the shell and curl. A non-zero exit status ends the benchmark.
double readWithCurl(uint16_t port) {
    std::string cmd = "curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/big";
    auto t0 = std::chrono::steady_clock::now();
    if (system(cmd.c_str()) != 0) {
        fail(__LINE__);
    }
    return seconds(t0);
}

}  // namespace

int main() {
    std::string data(kChunk, 'd');
    char line[32];
    snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(kChunk));
    // A 64 KiB chunk takes 7 bytes for "10000" and its line end, 65536 of data and 2 for the
    // closing line end: 65545 bytes, or 1048720 for the block of 16.
    for (int i = 0; i < kChunksPerBlock; ++i) {
        g_block += line;
        g_block += data;
        g_block += "\r\n";
    }
    sockaddr_in addr{};
    int listener = kswLoopbackListener(&addr, 4);
    constexpr int kRounds = 3;
    // Three connections per round, one for curl and two for the streams, make 9 in all. Another
    // reader in the loop needs this factor raised.
    std::thread server(serve, listener, kRounds * 3);
    double curl = 1e99;
    double small = 1e99;
    double large = 1e99;
    for (int r = 0; r < kRounds; ++r) {
        curl = std::min(curl, readWithCurl(ntohs(addr.sin_port)));
        small = std::min(small, readWithStreams(addr, 4096));
        large = std::min(large, readWithStreams(addr, 64 * 1024));
    }
    server.join();
    close(listener);
    // The body is exactly 1 GiB, so a best time of 0.5 s prints as 2048 MiB/s. The ratios divide
    // curl's time by the streams' time, so above 1 the streams are faster.
    double gib = static_cast<double>(kBody) / (1 << 30);
    printf("1 GiB chunked body over loopback\n");
    printf(
        "curl %.0f MiB/s; streams, 4 KiB read buffer %.0f MiB/s (ratio %.3f); "
        "64 KiB read buffer %.0f MiB/s (ratio %.3f)\n",
        gib * 1024 / curl, gib * 1024 / small, curl / small, gib * 1024 / large, curl / large);
    return 0;
}
