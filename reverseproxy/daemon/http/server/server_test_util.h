// Loopback clients for the request server's tests: connecting, sending, and reading until the
// server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

inline sockaddr_in vx_test_loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A socket connected to 127.0.0.1:port, or -1.
inline int vx_test_connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = vx_test_loopback(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline void vx_test_send(int s, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Everything the server sends until it closes; "<open>" is appended when timeout_ms pass in
// silence. *error is 0 for an orderly end, else the receive's errno (ECONNRESET for a reset).
inline std::string vx_test_read_until_close(int s, int timeout_ms, int* error = nullptr) {
    std::string data;
    char buffer[8192];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return data + "<open>";
        }
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (error != nullptr) {
                *error = n < 0 ? errno : 0;
            }
            return data;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
}
