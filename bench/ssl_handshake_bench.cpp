// Full and resumed SSL handshakes per second, each connection fetching one small page:
// SSLConnection (a junction's connection state, its session value dropped before every full
// handshake) against one openssl s_server, side by side with `openssl s_time -new` and `-reuse`
// against the same server in the same run. Prints the rates and both ratios (ours / s_time).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reverseproxy/datastreams/ssl_connection.h"
#include "platform/trvkit/trv_test_pki.h"

namespace {

constexpr int kSeconds = 4;

double ours(SSLConnectionState* state, const ssltest::Server& server, bool resume) {
    sockaddr_in a = server.address();
    int n = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::seconds(kSeconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!resume) {
            state->forgetSessionValue();
        }
        SSLConnection c;
        if (c.openConnection(state, nullptr, reinterpret_cast<sockaddr*>(&a), sizeof a, "bench", "",
                             "", 0, nullptr) != 0) {
            std::fprintf(stderr, "connection failed\n");
            std::exit(1);
        }
        // One page, as s_time -www fetches it; its reply also brings TLS 1.3 session tickets.
        char buf[16384];
        uint64_t got = 0;
        c.doWrite("GET / HTTP/1.0\r\n\r\n");
        while (c.doRead(buf, sizeof buf, &got) == 0 && got > 0) {
        }
        ++n;
    }
    return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Connections per real second as s_time reports them.
double sTime(const ssltest::Pki& pki, const ssltest::Server& server, bool resume) {
    std::string out =
        ssltest::output("openssl s_time -connect 127.0.0.1:" + std::to_string(server.port) +
                        (resume ? " -reuse" : " -new") + " -www / -CAfile " + pki.path("ca.pem") +
                        " -time " + std::to_string(kSeconds) + " 2>/dev/null");
    // "<n> connections in <t> real seconds"
    size_t at = out.rfind(" connections in ");
    size_t real = out.find(" real seconds", at);
    if (at == std::string::npos || real == std::string::npos) {
        std::fprintf(stderr, "s_time: %s\n", out.c_str());
        std::exit(1);
    }
    size_t start = out.rfind('\n', at);
    double count = std::atof(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    double seconds = std::atof(out.c_str() + at + 16);
    return seconds > 0 ? count / seconds : 0;
}

}  // namespace

int main() {
    ssltest::Pki pki;
    if (!pki.ok) {
        std::fprintf(stderr, "could not make the test PKI\n");
        return 1;
    }
    ssltest::Server server(pki.dir,
                           {"s_server", "-cert", "server.pem", "-key", "server.key", "-www"});
    if (server.port == 0) {
        std::fprintf(stderr, "s_server did not start\n");
        return 1;
    }
    SSLSettings settings;
    settings.trv_key_file_ = pki.path("keydb.p12");
    settings.trv_key_pwd_ = ssltest::Pki::kPassword;
    settings.ioTimeout_ = 30;
    settings.enable_dup_ssl_dn_msgs = false;
    std::string conf = pki.path("webseald.conf");
    std::FILE* f = std::fopen(conf.c_str(), "w");
    std::fputs("[ssl]\n", f);
    std::fclose(f);
    if (SSLConnection::initSSL(settings, 0, conf.c_str()) != 0) {
        std::fprintf(stderr, "initSSL failed\n");
        return 1;
    }
    SSLConnectionState state;
    double fullOurs = ours(&state, server, false);
    double fullRef = sTime(pki, server, false);
    double resumedOurs = ours(&state, server, true);
    double resumedRef = sTime(pki, server, true);
    std::printf("full handshakes/s:    SSLConnection %.0f, s_time -new %.0f, ratio %.2f\n",
                fullOurs, fullRef, fullOurs / fullRef);
    std::printf("resumed handshakes/s: SSLConnection %.0f, s_time -reuse %.0f, ratio %.2f\n",
                resumedOurs, resumedRef, resumedOurs / resumedRef);
    SSLConnection::shutdownSSL();
    return 0;
}
