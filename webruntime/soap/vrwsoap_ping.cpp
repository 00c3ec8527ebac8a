// The member ping over a socket of its own (the stub's connection is not used: the ping must
// tell whether the member answers at all, whatever the pool holds).
#include "webruntime/soap/vrwsoap_ping.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "webruntime/soap/vrwsoap_tls.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/timed_io.h"

// Splits at the colon after the closing bracket or, without brackets, at the last colon, then
// checks the port. *host is written before the port is checked, so after a failure it may hold a
// name while *port is untouched; callers must go by the status. "[::1]:9443" has its bracket at
// index 4 and its colon at 5, which gives "::1" and 9443.
uint32_t vrwsoap_ping_authority(const std::string& authority, bool ssl, std::string* host,
                                uint32_t* port, VRWSOAPTrace* trace) {
    size_t sep = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            VRWSOAP_TRACE(trace, 1, "%s: ERROR, Found first character of [ but no ] character "
                          "after that.  BAD IPV6 hostname provided", "extractHostAndPort");
            return VRWSOAP_PING_BAD_URL;
        }
        *host = authority.substr(1, close - 1);
        // A bare "[::1]" leaves sep at npos, which selects the default port below. Anything but a
        // colon after the bracket, as in "[::1]9443", is refused.
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return VRWSOAP_PING_BAD_URL;
            }
            sep = close + 1;
        }
    } else {
        sep = authority.rfind(':');
        *host = sep == std::string::npos ? authority : authority.substr(0, sep);
    }
    // Both ":8080" and "[]:80" end here: either branch can produce an empty host.
    if (host->empty()) {
        return VRWSOAP_PING_BAD_URL;
    }
    if (sep == std::string::npos) {
        *port = ssl ? 443 : 80;
        return 0;
    }
    if (sep + 1 >= authority.size()) {
        VRWSOAP_TRACE(trace, 1, "%s: ERROR, Found : character after the host, seemingly "
                      "indicating a port, but no characters after the :.  Fail the method.",
                      "extractHostAndPort");
        return VRWSOAP_PING_BAD_URL;
    }
    const char* text = authority.c_str() + sep + 1;
    // strtoul reports overflow through errno and does not clear it on success, so an old error
    // would otherwise fail a good port.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 0);
    // The range is checked on the unsigned long, before the cast to 32 bits: 4294967377 would turn
    // into 81 after it. Text without digits converts to 0 and is refused together with port 0.
    if (errno != 0 || v == 0 || v > 65535) {
        return VRWSOAP_PING_BAD_URL;
    }
    if (*end != '\0') {
        VRWSOAP_TRACE(trace, 9, "Problem converting entire string to unsigned long using "
                      "strtoul. String was %s", text);
    }
    *port = static_cast<uint32_t>(v);
    return 0;
}

uint32_t vrwsoap_ping_url(bool ssl, const std::string& url, std::string* host, uint32_t* port,
                          std::string* path, VRWSOAPTrace* trace) {
    size_t slash = url.find('/');
    if (slash == std::string::npos || slash + 1 >= url.size() || url[slash + 1] != '/' ||
        slash + 2 >= url.size()) {
        return VRWSOAP_PING_BAD_URL;
    }
    size_t start = slash + 2;
    size_t pathAt = url.find('/', start);
    // A URL that ends with its host is refused, so a member URL needs at least a "/" after the
    // authority.
    if (pathAt == std::string::npos) {
        return VRWSOAP_PING_BAD_URL;
    }
    *path = url.substr(pathAt);
    std::string authority = url.substr(start, std::min<size_t>(pathAt - start, 255));
    uint32_t st = vrwsoap_ping_authority(authority, ssl, host, port, trace);
    if (st != 0) {
        VRWSOAP_TRACE(trace, 1, "%s: Failed[0x%X] to extract host and port from (%s)",
                      "parseURL", st, authority.c_str());
        return st;
    }
    VRWSOAP_TRACE(trace, 9, "%s: Found Host: (%s) port (%d)", "parseURL", host->c_str(),
                  static_cast<int>(*port));
    return 0;
}

// Tries the addresses in the order getaddrinfo lists them and closes the socket of one that fails
// before it goes on. The time limit starts anew for each address. After a failure *sock is -1;
// after success the caller owns the socket and has to close it.
uint32_t vrwsoap_ping_connect(const char* host, uint32_t port, int* sock, int timeout) {
    *sock = -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the list could repeat an address once per type, and the loop would try
    // it again.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0) {
        return KSW_RESOLVE_FAILED;
    }
    for (addrinfo* a = list; a != nullptr && *sock < 0; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) {
            continue;
        }
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        // Non-blocking while connecting, so that the time-out bounds the connect too.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        // The connect is still under way, so poll waits for the socket to become writable: a
        // timeout of 5 waits 5000 ms, 0 becomes -1 and waits without limit. An expired wait
        // returns 0 instead of 1 and counts as a failure.
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = poll(&p, 1, timeout > 0 ? timeout * 1000 : -1) == 1 ? 0 : -1;
            int err = 0;
            socklen_t len = sizeof err;
            // A refused connect makes the socket writable too, so SO_ERROR has to tell the real
            // outcome.
            if (rc == 0 && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
                rc = -1;
            }
        }
        if (rc != 0) {
            close(fd);
            continue;
        }
        // The exchange that follows gets the socket back in the mode socket() created it in.
        fcntl(fd, F_SETFL, flags);
        *sock = fd;
    }
    // Success and failure both pass here, as the loop ends through its own condition. The address
    // entries are gone afterwards.
    freeaddrinfo(list);
    if (*sock < 0) {
        return KSW_CONNECT_FAILED;
    }
    int one = 1;
    // The small request is sent at once instead of being held back to fill a segment. The result
    // is ignored because the ping works without the option.
    setsockopt(*sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
}

namespace {

// Sends the request and reads at most size - 1 bytes of the answer: the byte count, or the
// failure status as a negative number through *status.
int exchange_tls(const VRWSOAPHandleConfig& config, int fd, const std::string& host,
                 const std::string& request, char* rsp, int size, VRWSOAPTrace* trace,
                 uint32_t* status) {
    static constexpr char kFailure[] = "AN SSL toolkit failure occured while calling %s. Error: %s.";
    const int timeout = config.timeout();
    VRWSOAPTlsSession tls;
    std::string why;
    // The host goes along with the descriptor: a certificate that does not name it makes the open
    // fail. The session is local, so it ends before vrwsoap_ping closes the descriptor.
    if (config.trvEnv() == nullptr || !tls.open(config.trvEnv(), fd, host, timeout, &why)) {
        VRWSOAP_TRACE(trace, 3, kFailure, "trv_secure_soc_init(sslHandle)", why.c_str());
        *status = VRWSOAP_PING_SSL_FAILED;
        return -1;
    }
    bool timedOut = false;
    int n = tls.write(request.data(), static_cast<int>(request.size()), timeout, &timedOut);
    if (n != static_cast<int>(request.size())) {
        VRWSOAP_TRACE(trace, 3, kFailure,
                      "trv_secure_soc_write(sslHandle, (char*)request.getChars(), "
                      "request.getLength(), &transmitted)",
                      timedOut ? "time-out" : "write failed");
        *status = VRWSOAP_PING_SSL_FAILED;
        return -1;
    }
    // One byte stays free for the terminator that vrwsoap_ping may write at rsp[rspLen]; with its
    // 1024-byte buffer the largest count is 1023.
    n = tls.read(rsp, size - 1, timeout, &timedOut);
    if (n <= 0) {
        VRWSOAP_TRACE(trace, 3, kFailure,
                      "trv_secure_soc_read(sslHandle, rsp, maxRspLen-1, &rspLen)",
                      timedOut ? "time-out" : "read failed");
        *status = VRWSOAP_PING_SSL_FAILED;
        return -1;
    }
    return n;
}

// Unlike the TLS exchange, this one gives a failed write and a failed read different statuses. A
// time-out yields the same status as another failure of that step.
int exchange_plain(const VRWSOAPHandleConfig& config, int fd, const std::string& request,
                   char* rsp, int size, uint32_t* status) {
    ksw_timeval tv{config.timeout(), 0};
    int timedOut = 0;
    // With MSG_NOSIGNAL a peer that has already closed causes an error return; without it SIGPIPE
    // could end the process.
    int n = ksw_timed_write(fd, request.data(), static_cast<int>(request.size()), MSG_NOSIGNAL,
                            &tv, &timedOut);
    if (n < static_cast<int>(request.size())) {
        *status = VRWSOAP_PING_WRITE_SHORT;
        return -1;
    }
    n = ksw_timed_read(fd, rsp, size - 1, 0, &tv, &timedOut);
    if (n < 1) {
        *status = VRWSOAP_PING_READ_NOTHING;
        return -1;
    }
    return n;
}

}  // namespace

// Parses, connects, exchanges and judges the answer; the first step that fails decides the status.
// Once connected, the descriptor belongs to this function: the exchange helpers leave it open, so
// both exits after them close it.
uint32_t vrwsoap_ping(const VRWSOAPHandleConfig& config, const char* url, VRWSOAPTrace* trace,
                      const char* peer) {
    VRWSOAP_TRACE(trace, 9, "About to ping %s using: %s", peer, url);
    std::string host;
    std::string path;
    uint32_t port = 0;
    uint32_t st = vrwsoap_ping_url(config.useSSL(), url, &host, &port, &path, trace);
    if (st != 0) {
        return st;
    }
    VRWSOAP_TRACE(trace, 9, "Parsed the service URL: %s:%d %s", host.c_str(),
                  static_cast<int>(port), path.c_str());
    int fd = -1;
    st = vrwsoap_ping_connect(host.c_str(), port, &fd, config.timeout());
    if (st != 0) {
        VRWSOAP_TRACE(trace, 3, "Failed to connect to the socket: 0x%lx",
                      static_cast<unsigned long>(st));
        return st;
    }
    std::string authorization;
    if (config.baUser() != nullptr && !config.useSSL()) {
        // Basic credentials are never sent in clear: the ping goes without them.
        VRWSOAP_TRACE(trace, 3, "Basic credentials are not sent to the plain HTTP member %s", url);
    } else if (config.baUser() != nullptr && config.baPassword() != nullptr) {
        std::string pair = std::string(config.baUser()) + ":" + config.baPassword();
        char* b64 = base64_std_encode(reinterpret_cast<const unsigned char*>(pair.data()),
                                      static_cast<uint32_t>(pair.size()));
        // If the encoding fails, authorization stays empty and the ping goes out without
        // credentials. The text is copied into the string before its buffer is freed.
        if (b64 != nullptr) {
            authorization = std::string("Authorization: Basic ") + b64 + "\r\n";
            free(b64);
        }
    }
    // An IPv6 literal goes back into its brackets in the Host header.
    std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    // The authorization line is kept out of head because head is what the trace below prints.
    std::string head = "GET " + path +
                       " HTTP/1.1\r\nUser-Agent: Orvane Kelvani Sentrix (Vexgard)\r\nHost: " +
                       hostHeader + "\r\n";
    std::string request = head + authorization + "Accept: */*\r\n\r\n";
    VRWSOAP_TRACE(trace, 9, "About to send the request: %sAccept: */*", head.c_str());
    char rsp[1024];
    int rspLen = config.useSSL()
                     ? exchange_tls(config, fd, host, request, rsp, sizeof rsp, trace, &st)
                     : exchange_plain(config, fd, request, rsp, sizeof rsp, &st);
    // st is 0 after the connect and the helpers write it on failure alone, so it is the right
    // result on both paths.
    if (rspLen < 0) {
        close(fd);
        return st;
    }
    VRWSOAP_TRACE(trace, 9, "Got ping response (%d):\n %.*s", rspLen, rspLen, rsp);
    // The text compared is 15 bytes long, and the length test keeps memcmp from reading past a
    // shorter answer. "HTTP/1.0 200 OK" differs in its eighth byte and fails.
    if (rspLen < 15 || memcmp(rsp, "HTTP/1.1 200 OK", 15) != 0) {
        rsp[rspLen] = '\0';
        VRWSOAP_TRACE(trace, 3, "Did not receive a good response: %s", rsp);
        st = VRWSOAP_PING_BAD_ANSWER;
    }
    close(fd);
    return st;
}

// A URL that cannot be parsed runs the badURL hook, which does nothing unless a subclass overrides
// it. A failed connect or a bad answer is told by the status alone.
uint32_t VRWSOAPPingCall::ping(const VRWSOAPHandleConfig& config, const char* url) {
    uint32_t st = vrwsoap_ping(config, url, trace_, peer_);
    if (st == VRWSOAP_PING_BAD_URL) {
        badURL();
    }
    return st;
}

// Takes just the configuration from the handle; the variable arguments are not read.
uint32_t VRWSOAPPingCall::soapCall(VRWSOAPHandle* handle, const char* url, va_list) {
    return ping(handle->config(), url);
}
