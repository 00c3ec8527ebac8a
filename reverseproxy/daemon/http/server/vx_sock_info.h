// VxSockInfo: a socket address (IPv4 or IPv6, network byte order) with its text form, as the
// interfaces bind it and the connectors see their peers. A plain value: copies copy it all.
// The address is kept in a union of the two families' socket addresses (28 bytes) rather
// than a 128-byte storage: every connection, idle ones too, carries one.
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

    int getAddrFamily() const { return m_address.any.sa_family; }
    const unsigned char* getAddrBin() const;
    const sockaddr* getAddrSock() const { return &m_address.any; }
    uint32_t getAddrLen() const {
        return m_address.any.sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }
    // The IPv4 address in network order; 0 for other families.
    uint32_t getAddr() const;
    uint16_t getPort() const;
    const char* getAddrString() const { return m_text; }

  private:
    union Address {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    char m_text[65];
    Address m_address;
};
