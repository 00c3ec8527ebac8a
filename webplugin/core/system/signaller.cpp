/*
 * Runs a one-thread TCP listener that answers each accepted local connection with a callback's
 * result, and the client side that fetches such an answer. The listener thread owns the socket
 * while it runs and waits on both that socket and a wake pipe. Shutdown sets the stop flag, writes
 * to the pipe and joins the thread before closing the pipe. Failures inside the thread are logged,
 * since startListener has already returned by then.
 */
#include "webplugin/core/system/signaller.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/system/sys_error.h"

namespace {

void logSocketError(const char* routine, int err) {
    GTW_MSG_LOG(GTW_SVC_COMMON, GTW_SEV_ERROR, GTW_S_SYS_ROUTINE, routine,
                gtw_sys_error_utf8_string(err), err);
}

// On Linux the send timeout also limits connect, which is why notify sets it before connecting.
void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in makeAddress(const std::string& text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(text.c_str());
    return a;
}

}  // namespace

// Both addresses are in host byte order, so the top byte is the first octet: 0x7F000005 >> 24 is
// 127, a loopback peer.
bool GTWSignaller::isLocalPeer(uint32_t peerAddress, uint32_t localAddress) {
    return (peerAddress >> 24) == 127 || peerAddress == localAddress;
}

GTWSignaller::GTWSignaller(const char* address, uint16_t port)
    : m_address(address ? address : ""), m_port(port) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
GTWSignaller::~GTWSignaller() {
    shutdown();
}

// A listener that stopped on an error stays joinable, so shutdown must run before another start.
// The callback, its argument and the flag are set before the thread exists, as the thread reads
// them without a lock.
bool GTWSignaller::startListener(void* argument, Callback callback) {
    if (m_thread.joinable()) {
        return false;
    }
    m_argument = argument;
    m_callback = callback;
    m_stop = false;
    if (m_wake[0] < 0 && pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    try {
        m_thread = std::thread(&GTWSignaller::listener, this);
    } catch (...) {
        return false;
    }
    return true;
}

void GTWSignaller::cancelClean(GTWSignaller* s) {
    if (s->m_socket >= 0) {
        close(s->m_socket);
        s->m_socket = -1;
    }
    s->m_boundPort = 0;
}

void GTWSignaller::listener() {
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        logSocketError("socket", errno);
        return;
    }
    sockaddr_in addr = makeAddress(m_address, m_port);
    int one = 1;
    if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        logSocketError("setsockopt(SO_REUSEADDR)", errno);
        cancelClean(this);
        return;
    }
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        logSocketError("bind", errno);
        cancelClean(this);
        return;
    }
    listen(m_socket, 5);
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    // With a requested port of 0 the system picks one, so the real number is read back. It is
    // stored after listen, because others take a non-zero port as the sign to connect.
    getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &blen);
    m_boundPort = ntohs(bound.sin_port);
    while (!m_stop) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            logSocketError("select", errno);
            break;
        }
        // The wake pipe is looked at before the socket, so a shutdown wins over a waiting
        // connection.
        if (fds[1].revents || m_stop)
            break;
        if (!(fds[0].revents & POLLIN))
            break;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int conn = accept4(m_socket, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        // Only processes of this machine may signal: peers from other hosts are dropped
        // without running the callback.
        sockaddr_in local{};
        socklen_t llen = sizeof local;
        // The listener may be bound to a wildcard address, so the peer is compared with the
        // address this connection actually reached.
        getsockname(conn, reinterpret_cast<sockaddr*>(&local), &llen);
        if (peer.sin_family != AF_INET ||
            !isLocalPeer(ntohl(peer.sin_addr.s_addr), ntohl(local.sin_addr.s_addr))) {
            close(conn);
            continue;
        }
        setTimeouts(conn, m_timeout);
        // The callback runs on the listener thread, so connections are served one at a time and a
        // slow callback delays the next.
        int32_t result = m_callback ? m_callback(m_argument) : 0;
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error instead of a SIGPIPE that could
        // end the process.
        ssize_t sent = send(conn, &result, sizeof result, MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(sizeof result)) {
            gtw_sys_status(sent < 0 ? errno : EPIPE);
        }
        close(conn);
    }
    cancelClean(this);
}

uint32_t GTWSignaller::notify() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logSocketError("connect", errno);
        return GTW_S_SYS_FAILED;
    }
    setTimeouts(fd, m_timeout);
    sockaddr_in addr = makeAddress(m_address, m_port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        logSocketError("connect", errno);
        close(fd);
        return GTW_S_SYS_FAILED;
    }
    uint32_t value = 0;
    size_t got = 0;
    // A stream may deliver the four bytes in pieces, say one and then three, so reading goes on
    // until all have come. An early close by the peer is logged as ECONNRESET.
    while (got < sizeof value) {
        ssize_t r = recv(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            logSocketError("read", r < 0 ? errno : ECONNRESET);
            close(fd);
            return GTW_S_SYS_FAILED;
        }
        got += static_cast<size_t>(r);
    }
    close(fd);
    return value;
}

// Must not be called from the callback, as the thread would then join itself. A repeated call
// finds nothing left to do, and a later startListener makes a new pipe.
void GTWSignaller::shutdown() {
    m_stop = true;
    if (m_wake[1] >= 0) {
        char b = 1;
        ssize_t r = write(m_wake[1], &b, 1);
        (void)r;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_wake[0] >= 0) {
        close(m_wake[0]);
        close(m_wake[1]);
        m_wake[0] = m_wake[1] = -1;
    }
}
