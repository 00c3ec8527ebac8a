// VxSockInfo: a socket address (IPv4 or IPv6, network byte order) with its text form, as the
// interfaces bind it and the connectors see their peers. A plain value: copies copy it all.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

class VxSockInfo {
  public:
    // An empty record (family AF_UNSPEC, empty text) when address is null, length is 0 or the
    // family is neither IPv4 nor IPv6. With unmap_ipv4 an IPv4-mapped IPv6 address is stored
    // as IPv4.
    VxSockInfo(const sockaddr* address, uint32_t length, bool unmap_ipv4);
    VxSockInfo();

    int getAddrFamily() const { return m_address.ss_family; }
    const unsigned char* getAddrBin() const;
    const sockaddr* getAddrSock() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    uint32_t getAddrLen() const {
        return m_address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }
    // The IPv4 address in network order; 0 for other families.
    uint32_t getAddr() const;
    uint16_t getPort() const;
    const char* getAddrString() const { return m_text; }

  private:
    char m_text[65];
    sockaddr_storage m_address;
};
