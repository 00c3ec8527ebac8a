// SSL junction connections on the fibers of one thread, as a worker runs its requests: the
// handshake and the reads park their fiber (the thread goes on), and a time-out marks the
// connection whose wait timed out, though another fiber made its own connection current
// meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/trvkit/trv_test_pki.h"
#include "reverseproxy/daemon/http/server/vx_fiber.h"
#include "reverseproxy/datastreams/ssl_connection.h"
#include "reverseproxy/datastreams/stream_test_util.h"
#include "webruntime/webcore/timed_io.h"

namespace {

// Adapts the plain function pointer of the park hook to the loop's method; arg is the loop
// registered with the hook.
int park(void* arg, int fd, short events, int timeout_ms) {
    return static_cast<VxFiberLoop*>(arg)->park(fd, events, timeout_ms);
}

// A loopback listener that accepts (the kernel's backlog) and never answers.
struct SilentListener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    SilentListener() {
        // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname
        // reads it back.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // A port of 0 tells the test that the set-up failed, since a constructor returns no
            // status.
            addr.sin_port = 0;
        }
    }
    ~SilentListener() { close(fd); }
};

// Carries the inputs to a fiber and its results back. It lives outside the fiber, so the test can
// read it after the connection is gone.
struct Fetch {
    SSLConnectionState* state = nullptr;
    sockaddr_in addr{};
    // Starts as a failure, so a fetch that never ran cannot pass for an opened connection.
    uint32_t open_status = 1;
    std::string body;
    bool read_timed_out = false;
    bool finished = false;
};

void fetch_main(vx_fiber*, void* arg) {
    auto* f = static_cast<Fetch*>(arg);
    SSLConnection c;
    char* dn = nullptr;
    f->open_status = c.openConnection(f->state, nullptr, reinterpret_cast<sockaddr*>(&f->addr),
                                      sizeof f->addr, "backend", "", "", 1, &dn);
    delete[] dn;
    // Writes and reads only on an opened connection; after a failed handshake the body stays empty
    // and only the time-out mark tells more.
    if (f->open_status == 0 && c.doWrite("GET / HTTP/1.0\r\n\r\n") == 0) {
        f->body = readAll(&c);
    }
    f->read_timed_out = c.isReadTimedOut();
    f->finished = true;
}

TEST(SslOnFibers, HandshakesAndReadsParkAndTimeOutsMarkTheirOwnConnection) {
    ssltest::Pki pki;
    ASSERT_TRUE(pki.ok);
    SSLSettings settings;
    settings.trv_key_file_ = pki.path("keydb.p12");
    settings.trv_key_pwd_ = ssltest::Pki::kPassword;
    // Keeps the wait on the silent peer short, as the test has to sit through that time-out.
    settings.ioTimeout_ = 1;
    std::string conf = pki.path("fiber.conf");
    FILE* file = std::fopen(conf.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("[ssl]\n", file);
    std::fclose(file);
    ASSERT_EQ(0u, SSLConnection::initSSL(settings, 0, conf.c_str()));
    {
        // The inner block ends the server, the connection state and the loop before shutdownSSL
        // runs.
        ssltest::Server server(pki.dir, {"s_server", "-cert", "server.pem", "-key", "server.key",
                                         "-www"});
        ASSERT_NE(0, server.port);
        SilentListener silent;
        ASSERT_NE(0, silent.addr.sin_port);
        SSLConnectionState state;
        ASSERT_EQ(0u, state.getStatus());

        VxFiberLoop loop(256 * 1024, nullptr, nullptr, nullptr);
        // From here on a wait inside the connection code reaches park and suspends its fiber
        // instead of blocking the thread.
        ksw_set_park_hook(park, &loop);
        Fetch fetches[3];
        for (int i = 0; i < 3; ++i) {
            Fetch& f = fetches[i];
            f.state = &state;
            // The silent peer is in the middle, so one fiber starts before it and another makes
            // its own connection current while it waits.
            f.addr = i == 1 ? silent.addr : server.address();
            vx_fiber* fiber = loop.take();
            ASSERT_NE(fiber, nullptr);
            loop.run(fiber, fetch_main, &f);
        }
        // The silent peer's handshake waits parked: the thread was given back.
        EXPECT_FALSE(fetches[1].finished);
        // Runs the parked fibers to their end, including the one that must time out; the results
        // are complete only after this.
        loop.drain();
        // The hook holds the address of the local loop, so it is removed before the loop goes out
        // of scope.
        ksw_set_park_hook(nullptr, nullptr);

        for (int i : {0, 2}) {
            SCOPED_TRACE(i);
            EXPECT_EQ(0u, fetches[i].open_status);
            EXPECT_NE(std::string::npos, fetches[i].body.find("HTTP/1.0 200 ok"));
            EXPECT_FALSE(fetches[i].read_timed_out);
        }
        EXPECT_NE(0u, fetches[1].open_status);
        // The mark must be on the connection that waited, although fiber 2 ran after it had
        // parked.
        EXPECT_TRUE(fetches[1].read_timed_out);
    }
    SSLConnection::shutdownSSL();
}

}  // namespace
