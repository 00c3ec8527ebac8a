#include "reverseproxy/config/ports.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vrwebcfg {

namespace {

// 1 when every address of the host binds the port, 0 when one does not, -1 when the host
// does not resolve or none of its families is usable here.
int bindsEverywhere(unsigned port, const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list) != 0)
        return -1;
    int bound = 0;
    bool failed = false;
    for (addrinfo* a = list; a != nullptr && !failed; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            // A family the host has no stack for has no port in use either.
            if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)
                continue;
            failed = true;
            break;
        }
        if (a->ai_family == AF_INET6) {
            int only = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        }
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ++bound;
        } else if (!(a->ai_family == AF_INET6 && errno == EADDRNOTAVAIL && host.empty())) {
            failed = true;
        }
        close(fd);
    }
    freeaddrinfo(list);
    if (failed)
        return 0;
    return bound > 0 ? 1 : -1;
}

}  // namespace

bool isPortInUse(unsigned port, const std::string& host) {
    return bindsEverywhere(port, host) != 1;
}

unsigned firstFreePort(unsigned first, const std::string& host) {
    for (unsigned p = first == 0 ? 1 : first; p <= 65535; ++p) {
        if (!isPortInUse(p, host))
            return p;
    }
    return 0;
}

bool isLocalAddress(const std::string& address) {
    return !address.empty() && bindsEverywhere(0, address) == 1;
}

}  // namespace vrwebcfg
