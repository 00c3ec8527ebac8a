// Fixture of the SSL tests that hold a toolkit server to openssl s_client: a server
// environment keyed with the test PKI's "server" certificate, a loopback listener on a free
// port, and a thread that shakes hands on each connection and reads until the client closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/trvkit/trv_ssl.h"
#include "platform/trvkit/trv_test_pki.h"

namespace ssltest {

class TrvServer {
  public:
    // On the environment before it is initialised (a session cache, protocols); 0 is success.
    using Prepare = std::function<int(trv_handle env)>;
    // On a connection before its handshake; false gives it up.
    using Setup = std::function<bool(trv_handle conn)>;
    // On a connection after its handshake.
    using Handshaken = std::function<void(trv_handle conn)>;

    // ok() tells whether the environment and the listener stand.
    explicit TrvServer(const Pki& pki, const Prepare& prepare = {}) : pki_(pki) {
        ok_ = pki.ok && pki.keydb("server.p12", "server", "server") && openEnvironment(prepare) &&
              listen();
    }
    TrvServer(const TrvServer&) = delete;
    TrvServer& operator=(const TrvServer&) = delete;
    ~TrvServer() {
        if (thread_.joinable()) {
            shutdown(fd_, SHUT_RDWR);  // a test that bailed out: accept gives up
        }
        join();
        trv_environment_close(&env_);
    }

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }

    // Serves `connections` connections, one after the other, on a thread.
    void serve(int connections, Setup setup = {}, Handshaken handshaken = {}) {
        thread_ = std::thread([this, connections, setup, handshaken] {
            for (int i = 0; i < connections; ++i) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                trv_handle conn = nullptr;
                if (trv_secure_soc_open(env_, &conn) == 0 && (!setup || setup(conn)) &&
                    trv_attribute_set_numeric_value(conn, TRV_FD, c) == 0 &&
                    trv_secure_soc_init(conn) == 0) {
                    if (handshaken) {
                        handshaken(conn);
                    }
                    char buf[256];
                    int n = 0;
                    while (trv_secure_soc_read(conn, buf, sizeof buf, &n) == 0 && n > 0) {
                    }
                }
                trv_secure_soc_close(&conn);
                close(c);
            }
        });
    }

    // openssl s_client with `options` against the server, trusting the PKI's CA: its output.
    std::string client(const std::string& options) const {
        return output("openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " " +
                      options + " -CAfile " + pki_.path("ca.pem") + " </dev/null 2>&1");
    }

    // Waits for the thread and closes the listener; the environment stays until the end.
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    bool openEnvironment(const Prepare& prepare) {
        const std::string kdb = pki_.path("server.p12");
        return trv_environment_open(&env_) == 0 &&
               trv_attribute_set_enum(env_, TRV_SESSION_TYPE, TRV_SERVER_SESSION) == 0 &&
               trv_attribute_set_buffer(env_, TRV_KEYRING_FILE, kdb.c_str(), 0) == 0 &&
               trv_attribute_set_buffer(env_, TRV_KEYRING_PW, Pki::kPassword, 0) == 0 &&
               trv_attribute_set_buffer(env_, TRV_KEYRING_LABEL, "server", 0) == 0 &&
               (!prepare || prepare(env_) == 0) && trv_environment_init(env_) == 0;
    }

    bool listen() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port_ = ntohs(a.sin_port);
        return true;
    }

    const Pki& pki_;
    trv_handle env_ = nullptr;
    int fd_ = -1;
    uint16_t port_ = 0;
    bool ok_ = false;
    std::thread thread_;
};

}  // namespace ssltest
