/*
 * Turns a raw socket address into a value holding the binary address and its printed form. The
 * main constructor first clears everything, then copies by family and formats the text once, so
 * the getters only read. The stored family decides which union member the address and port getters
 * use.
 */
#include "reverseproxy/daemon/http/server/vx_sock_info.h"

#include <arpa/inet.h>

#include <cstring>

VxSockInfo::VxSockInfo() {
    memset(m_text, 0, sizeof m_text);
    memset(&m_address, 0, sizeof m_address);
    m_address.any.sa_family = AF_UNSPEC;
}

VxSockInfo::VxSockInfo(const sockaddr* address, uint32_t length, bool unmap_ipv4) : VxSockInfo() {
    if (address == nullptr || length == 0) {
        return;
    }
    // A known family with too short a length also ends as the empty record.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        memcpy(&m_address.v4, address, sizeof(sockaddr_in));
    } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (unmap_ipv4 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            m_address.v4.sin_family = AF_INET;
            m_address.v4.sin_port = v6->sin6_port;
            // Bytes 12 to 15 of the 16 hold the IPv4 address, already in network order.
            memcpy(&m_address.v4.sin_addr, v6->sin6_addr.s6_addr + 12, 4);
        } else {
            memcpy(&m_address.v6, address, sizeof(sockaddr_in6));
        }
    } else {
        return;
    }
    inet_ntop(m_address.any.sa_family, getAddrBin(), m_text, sizeof m_text);
}

const unsigned char* VxSockInfo::getAddrBin() const {
    if (m_address.any.sa_family == AF_INET) {
        return reinterpret_cast<const unsigned char*>(&m_address.v4.sin_addr);
    }
    // An empty record gets here too and yields zero bytes, because the constructor cleared the
    // union.
    return m_address.v6.sin6_addr.s6_addr;
}

uint32_t VxSockInfo::getAddr() const {
    if (m_address.any.sa_family != AF_INET) {
        return 0;
    }
    return m_address.v4.sin_addr.s_addr;
}

uint16_t VxSockInfo::getPort() const {
    if (m_address.any.sa_family == AF_INET) {
        return ntohs(m_address.v4.sin_port);
    }
    if (m_address.any.sa_family == AF_INET6) {
        return ntohs(m_address.v6.sin6_port);
    }
    return 0;
}
