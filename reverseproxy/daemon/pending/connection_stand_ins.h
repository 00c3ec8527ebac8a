// Stand-ins for the server's connection and virtual-host records, deleted by the issue
// "Reverse-proxy connections and request road": a VxConnector that knows its peer address and
// web type, and a VxHost with its names and ports. They carry what the request context and
// the per-request records read of them.
#pragma once

#include <cstdint>
#include <string>

class Junction;

class VxConnector {
  public:
    // web_type: 1 HTTP, 2 HTTPS.
    VxConnector(const char* peer_address, int web_type, bool ipv6, int web_port = 0)
        : m_peer(peer_address != nullptr ? peer_address : ""),
          m_web_type(web_type),
          m_ipv6(ipv6),
          m_web_port(web_port) {}
    virtual ~VxConnector() = default;
    const char* getPeerAddrText() const { return m_peer.c_str(); }
    int getWebType() const { return m_web_type; }
    bool isPeerIPv6() const { return m_ipv6; }
    int getWebPort() const { return m_web_port; }

  private:
    std::string m_peer;
    int m_web_type;
    bool m_ipv6;
    int m_web_port;
};

class VxHost {
  public:
    virtual ~VxHost() = default;
    void setHostname(const char* name) { m_host = name != nullptr ? name : ""; }
    void setDomainName(const char* name) { m_domain = name != nullptr ? name : ""; }
    void setPort(int is_http, uint16_t port) { (is_http != 0 ? m_http_port : m_https_port) = port; }
    void setVhJct(Junction* junction) { m_junction = junction; }
    const char* getHostname() const { return m_host.c_str(); }
    const char* getDomainName() const { return m_domain.c_str(); }
    uint16_t getHttpPort() const { return m_http_port; }
    uint16_t getHttpsPort() const { return m_https_port; }
    Junction* getVhJct() const { return m_junction; }

  private:
    std::string m_host;
    std::string m_domain;
    uint16_t m_http_port = 0;
    uint16_t m_https_port = 0;
    Junction* m_junction = nullptr;
};
