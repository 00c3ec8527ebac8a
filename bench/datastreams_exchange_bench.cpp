// Keep-alive exchanges on one loopback connection: the client sends a 400-byte request head and
// reads a 1 KB response. The server reads the head with zero-copy reads under the daemon's
// time-out through TCPConnection and BufferedDuplexStream (reset between messages) and writes
// the response with one flush; the same server on bare blocking recv/send runs beside it.
// Prints both times, the throughput ratio (streams / bare) and the heap allocations per
// exchange on the streams' side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/bench_util.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/stream_test_util.h"
#include "reverseproxy/datastreams/tcp_connection.h"

// malloc, calloc and realloc are replaced for the whole process by wrappers that count calls from
// threads with t_counting set and pass them on to glibc. run connects a pair of sockets, hands the
// server end to a new thread and plays the client itself, sending the next head only after a whole
// response has arrived. The streams' server sets its flag after the first exchange, so neither the
// client nor the setup is counted. Bare and streamed runs alternate and keep their best times,
// while the allocation count is that of the last streamed run.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {

// Relaxed increments are enough, because the total is read after the counting thread has been
// joined.
std::atomic<uint64_t> g_allocs{0};
thread_local bool t_counting = false;

constexpr int kExchanges = 40000;
constexpr size_t kHead = 400;
constexpr size_t kResponse = 1024;
constexpr uint32_t kDaemonTimeout = 120;

}  // namespace

// Forwarding to __libc_malloc avoids calling this function again. The standard operator new gets
// its memory from malloc, so C++ allocations are counted too. free is not replaced, as the blocks
// still come from glibc's heap.
extern "C" void* malloc(size_t n) {
    if (t_counting) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
    if (t_counting) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_calloc(n, m);
}
// Counts one per call, even when the block is resized in place.
extern "C" void* realloc(void* p, size_t n) {
    if (t_counting) {
        g_allocs.fetch_add(1, std::memory_order_relaxed);
    }
    return __libc_realloc(p, n);
}

namespace {

char g_response[kResponse];

void streamsServer(int fd, int exchanges) {
    TCPConnection conn(static_cast<uint64_t>(fd));
    conn.setTimeout(kDaemonTimeout);
    BufferedDuplexStream s(&conn, false);
    for (int i = 0; i < exchanges; ++i) {
        if (i == 1) {
            t_counting = true;  // the buffers are made by the first exchange
        }
        s.reset();
        uint64_t got = 0;
        // The head may arrive in pieces. The client waits for the response before it sends again,
        // so got ends at exactly 400 and no byte of the next head is read early.
        while (got < kHead) {
            const char* p = nullptr;
            uint64_t n = 0;
            if (s.doRead(&p, &n) != 0 || n == 0) {
                abort();
            }
            got += n;
        }
        if (s.doWrite(g_response, kResponse) != 0 || s.flushOutput() != 0) {
            abort();
        }
    }
    // Cleared before s and conn are destroyed, so their teardown stays out of the count.
    t_counting = false;
}

void bareServer(int fd, int exchanges) {
    char buf[4096];
    for (int i = 0; i < exchanges; ++i) {
        size_t got = 0;
        while (got < kHead) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                abort();
            }
            got += static_cast<size_t>(n);
        }
        // One blocking send is expected to take the whole response; a short count aborts the run
        // instead of skewing it.
        if (send(fd, g_response, kResponse, MSG_NOSIGNAL) != static_cast<ssize_t>(kResponse)) {
            abort();
        }
    }
    close(fd);
}

double run(bool streams) {
    sockaddr_in a{};
    int listener = kswLoopbackListener(&a, 1);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so connect returns before accept
    // is called and one thread can do both.
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    // TCP_NODELAY on both ends stops small messages from being held back until earlier data is
    // acknowledged.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int server = accept(listener, nullptr, nullptr);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    close(listener);
    std::thread t(streams ? streamsServer : bareServer, server, kExchanges);
    char head[kHead];
    memset(head, 'h', sizeof head);
    char buf[kResponse];
    // Exactly one round, because the server thread leaves after kExchanges; a second round would
    // find nobody answering.
    double ms = ksbench::bestOf(
        [&] {
            for (int i = 0; i < kExchanges; ++i) {
                send(client, head, sizeof head, MSG_NOSIGNAL);
                size_t got = 0;
                while (got < kResponse) {
                    // Each read overwrites the start of buf, since only the number of bytes
                    // matters. Asking for kResponse - got keeps the read within this response.
                    ssize_t n = recv(client, buf, kResponse - got, 0);
                    if (n <= 0) {
                        abort();
                    }
                    got += static_cast<size_t>(n);
                }
            }
        },
        1);
    t.join();
    close(client);
    return ms;
}

}  // namespace

int main() {
    memset(g_response, 'r', sizeof g_response);
    double bare = 1e99;
    double streams = 1e99;
    for (int round = 0; round < 3; ++round) {
        bare = std::min(bare, run(false));
        // Reset before each streamed run, so the division below covers a single run.
        g_allocs = 0;
        streams = std::min(streams, run(true));
    }
    // The first exchange is not counted, which leaves 39999: 79998 allocations would print as
    // 2.000.
    double perExchange = static_cast<double>(g_allocs.load()) / (kExchanges - 1);
    printf("keep-alive exchanges: %d per run (400-byte head, 1 KB response)\n", kExchanges);
    // The ratio is the bare time over the streams' time, so 1000 ms against 1250 ms gives 0.800 of
    // the bare throughput.
    printf("bare recv/send %.1f ms, TCPConnection+BufferedDuplexStream %.1f ms, ratio %.3f\n", bare,
           streams, bare / streams);
    printf("heap allocations per exchange (streams): %.3f\n", perExchange);
    return 0;
}
