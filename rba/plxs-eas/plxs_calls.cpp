// What the risk-based service plugs into the SOAP cluster layer: its factory, the call that
// sends one XACML request, and the member ping (a plain HTTP or HTTPS GET whose answer must
// begin with "HTTP/1.1 200 OK").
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

#include "rba/plxs-eas/plxs_eas.h"
#include "webruntime/webcore/base64.h"
#include "webruntime/webcore/timed_io.h"

// ---- factory ------------------------------------------------------------------------------

VRWSOAPStub* PLXSServiceFactory::createServiceStub() {
    return new (std::nothrow) AuthzService();
}

VRWSOAPCall* PLXSServiceFactory::createPingCall(VRWSOAPMember* member) {
    return new (std::nothrow) PLXSPingCall("ping", true, member, &plxs_trace());
}

VRWSOAPCluster* PLXSServiceFactory::createCluster() { return new (std::nothrow) VRWSOAPCluster(); }

void PLXSServiceFactory::setSecure(VRWSOAPStub* stub, const char* settings) {
    static_cast<AuthzService*>(stub)->SetSecure(settings, static_cast<const char*>(nullptr));
}

// ---- the XACML call ---------------------------------------------------------------------

uint32_t PLXSServiceCall::soapCall(VRWSOAPHandle* handle, const char* url, va_list args) {
    const PLXSAnyContent* request = va_arg(args, const PLXSAnyContent*);
    PLXSAnyContent** answer = va_arg(args, PLXSAnyContent**);
    auto* stub = static_cast<AuthzService*>(handle->axisHandle());
    try {
        *answer = stub->EvaluateXACML(request);
    } catch (const VRWSOAPFaultException& f) {
        plxs_print_message(PLXS_MSG_SOAP_ERROR, url, f.faultString.c_str(), f.code(), f.code());
        PLXS_TRACE(5, "Failed to make PLXS request call: %s [code %d]", f.faultString.c_str(),
                   f.code());
        *answer = nullptr;
    }
    return 0;
}

// ---- the ping ---------------------------------------------------------------------------

uint32_t extractHostAndPort(const std::string& authority, bool ssl, std::string* host,
                            uint32_t* port) {
    size_t sep = std::string::npos;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.rfind(']');
        if (close == std::string::npos) {
            PLXS_TRACE(1,
                       "%s: ERROR, Found first character of [ but no ] character after that.  BAD "
                       "IPV6 hostname provided",
                       "extractHostAndPort");
            return PLXS_S_BAD_URL;
        }
        *host = authority.substr(1, close - 1);
        size_t colon = authority.rfind(':');
        if (colon != std::string::npos && colon > close) {
            sep = colon;
        }
    } else {
        sep = authority.rfind(':');
        *host = sep == std::string::npos ? authority : authority.substr(0, sep);
    }
    if (sep == std::string::npos) {
        *port = ssl ? 443 : 80;
        return 0;
    }
    if (sep + 1 >= authority.size()) {
        PLXS_TRACE(1,
                   "%s: ERROR, Found : character after the host, seemingly indicating a port, but "
                   "no characters after the :.  Fail the method.",
                   "extractHostAndPort");
        return PLXS_S_BAD_URL;
    }
    try {
        *port = plxs_strtoul(authority.c_str() + sep + 1);
    } catch (const ParseException&) {
        return PLXS_S_BAD_URL;
    }
    if (*port == 0 || *port > 65535) {
        return PLXS_S_BAD_URL;
    }
    return 0;
}

uint32_t PLXSPingCall::parseURL(bool useSSL, const std::string& url, std::string* host,
                                uint32_t* port, std::string* path) {
    size_t slash = url.find('/');
    if (slash == std::string::npos || slash + 1 >= url.size() || url[slash + 1] != '/' ||
        slash + 2 >= url.size()) {
        return PLXS_S_BAD_URL;
    }
    size_t start = slash + 2;
    size_t pathAt = url.find('/', start);
    if (pathAt == std::string::npos) {
        return PLXS_S_BAD_URL;
    }
    *path = url.substr(pathAt);
    std::string authority = url.substr(start, pathAt - start);
    uint32_t st = extractHostAndPort(authority, useSSL, host, port);
    if (st != 0) {
        PLXS_TRACE(1, "%s: Failed[0x%X] to extract host and port from (%s)", "parseURL", st,
                   authority.c_str());
        return st;
    }
    PLXS_TRACE(9, "%s: Found Host: (%s) port (%d)", "parseURL", host->c_str(),
               static_cast<int>(*port));
    return 0;
}

int plxs_socket_connect(const char* host, uint32_t port, int* sock, int timeout) {
    *sock = -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host, service.c_str(), &hints, &list) != 0) {
        return 1;
    }
    for (addrinfo* a = list; a != nullptr && *sock < 0; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) {
            continue;
        }
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        // The connect is bounded by the handle's time-out.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int rc = connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = poll(&p, 1, timeout > 0 ? timeout * 1000 : -1) == 1 ? 0 : -1;
            int err = 0;
            socklen_t len = sizeof err;
            if (rc == 0 && (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)) {
                rc = -1;
            }
        }
        if (rc != 0) {
            close(fd);
            continue;
        }
        fcntl(fd, F_SETFL, flags);
        *sock = fd;
    }
    freeaddrinfo(list);
    if (*sock < 0) {
        return 2;
    }
    int one = 1;
    setsockopt(*sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
}

uint32_t plxs_ping(const VRWSOAPHandleConfig& config, const char* url) {
    PLXSPingCall call("ping", true, nullptr, &plxs_trace());
    PLXS_TRACE(9, "About to ping PLXS service using: %s", url);
    std::string host;
    std::string path;
    uint32_t port = 0;
    uint32_t st = call.parseURL(config.useSSL(), url, &host, &port, &path);
    if (st != 0) {
        plxs_print_message(PLXS_MSG_BAD_URL);
        return st;
    }
    PLXS_TRACE(9, "Parsed the service URL: %s:%d %s", host.c_str(), static_cast<int>(port),
               path.c_str());
    int fd = -1;
    int rc = plxs_socket_connect(host.c_str(), port, &fd, config.timeout());
    if (rc != 0) {
        PLXS_TRACE(3, "Failed to connect to the socket: 0x%x", rc);
        return static_cast<uint32_t>(rc);
    }
    std::string authorization;
    if (config.baUser() != nullptr && !config.useSSL()) {
        // Basic credentials are never sent in clear: the ping goes without them.
        PLXS_TRACE(3, "Basic credentials are not sent to the plain HTTP member %s", url);
    } else if (config.baUser() != nullptr && config.baPassword() != nullptr) {
        std::string pair = std::string(config.baUser()) + ":" + config.baPassword();
        char* b64 = base64_std_encode(reinterpret_cast<const unsigned char*>(pair.data()),
                                  static_cast<uint32_t>(pair.size()));
        if (b64 != nullptr) {
            authorization = std::string("Authorization: Basic ") + b64 + "\r\n";
            free(b64);
        }
    }
    std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string head = "GET " + path +
                       " HTTP/1.1\r\nUser-Agent: Orvane Kelvani Sentrix (Vexgard)\r\nHost: " +
                       hostHeader + "\r\n";
    std::string request = head + authorization + "Accept: */*\r\n\r\n";
    PLXS_TRACE(9, "About to send the request: %sAccept: */*", head.c_str());
    const int timeout = config.timeout();
    char rsp[1024];
    int rspLen = 0;
    if (config.useSSL()) {
        VRWSOAPTlsSession tls;
        std::string why;
        if (config.trvEnv() == nullptr || !tls.open(config.trvEnv(), fd, host, timeout, &why)) {
            PLXS_TRACE(3, "AN SSL toolkit failure occured while calling %s. Error: %s.",
                       "trv_secure_soc_init(sslHandle)", why.c_str());
            close(fd);
            return PLXS_S_SSL_FAILED;
        }
        bool timedOut = false;
        int n = tls.write(request.data(), static_cast<int>(request.size()), timeout, &timedOut);
        if (n != static_cast<int>(request.size())) {
            PLXS_TRACE(3, "AN SSL toolkit failure occured while calling %s. Error: %s.",
                       "trv_secure_soc_write(sslHandle, (char*)request.getChars(), "
                       "request.getLength(), &transmitted)",
                       timedOut ? "time-out" : "write failed");
            tls.close();
            close(fd);
            return PLXS_S_SSL_FAILED;
        }
        rspLen = tls.read(rsp, sizeof rsp - 1, timeout, &timedOut);
        if (rspLen <= 0) {
            PLXS_TRACE(3, "AN SSL toolkit failure occured while calling %s. Error: %s.",
                       "trv_secure_soc_read(sslHandle, rsp, maxRspLen-1, &rspLen)",
                       timedOut ? "time-out" : "read failed");
            tls.close();
            close(fd);
            return PLXS_S_SSL_FAILED;
        }
        tls.close();
    } else {
        ksw_timeval tv{timeout, 0};
        int timedOut = 0;
        int n = ksw_timed_write(fd, request.data(), static_cast<int>(request.size()),
                                MSG_NOSIGNAL, &tv, &timedOut);
        if (n < static_cast<int>(request.size())) {
            close(fd);
            return PLXS_S_WRITE_SHORT;
        }
        rspLen = ksw_timed_read(fd, rsp, sizeof rsp - 1, 0, &tv, &timedOut);
        if (rspLen < 1) {
            close(fd);
            return PLXS_S_READ_NOTHING;
        }
    }
    PLXS_TRACE(9, "Got ping response (%d):\n %.*s", rspLen, rspLen, rsp);
    st = 0;
    if (rspLen < 15 || memcmp(rsp, "HTTP/1.1 200 OK", 15) != 0) {
        rsp[rspLen] = '\0';
        PLXS_TRACE(3, "Did not receive a good response: %s", rsp);
        st = PLXS_S_BAD_PING_ANSWER;
    }
    close(fd);
    return st;
}

uint32_t PLXSPingCall::soapCall(VRWSOAPHandle* handle, const char* url, va_list) {
    return plxs_ping(handle->config(), url);
}
