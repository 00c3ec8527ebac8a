// VxHost: the virtual host that a request's Host header selected, owned by the request
// context for the length of one request; it holds a reference to the virtual-host junction.
#pragma once

#include <cstdint>

#include "platform/ksz/ksz.h"

class Junction;

class VxHost {
  public:
    VxHost() = default;
    virtual ~VxHost();
    VxHost(const VxHost&) = delete;
    VxHost& operator=(const VxHost&) = delete;

    void setHostname(const char* name) { m_hostname = name; }
    void setDomainName(const char* name) { m_domainName = name; }
    void setPort(int isHttp, uint16_t port) { (isHttp != 0 ? m_httpPort : m_httpsPort) = port; }
    void setVhJct(Junction* junction) { m_vhJct = junction; }
    const char* getHostname() const { return m_hostname.c_str(); }
    const char* getDomainName() const { return m_domainName.c_str(); }
    uint16_t getHttpPort() const { return m_httpPort; }
    uint16_t getHttpsPort() const { return m_httpsPort; }
    Junction* getVhJct() const { return m_vhJct; }

  private:
    ZUTF8String m_hostname;
    ZUTF8String m_domainName;
    uint16_t m_httpPort = 0;
    uint16_t m_httpsPort = 0;
    Junction* m_vhJct = nullptr;
};
