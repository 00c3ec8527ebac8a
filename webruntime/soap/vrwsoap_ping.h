// The member ping of the services on the SOAP layer: a plain HTTP or HTTPS GET of the member's
// URL whose answer must begin with "HTTP/1.1 200 OK", with the cluster's Basic credentials
// (over HTTPS only) and its time-out on the connect and on each transfer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "webruntime/soap/vrwsoap_cluster.h"

inline constexpr uint32_t VRWSOAP_PING_BAD_URL = 0x38cf043f;     // no authority, path or port
inline constexpr uint32_t VRWSOAP_PING_BAD_ANSWER = 0x38cf043a;  // not "HTTP/1.1 200 OK"
inline constexpr uint32_t VRWSOAP_PING_SSL_FAILED = 0x38ad54c1;
inline constexpr uint32_t VRWSOAP_PING_WRITE_SHORT = 0x38ad5420;
inline constexpr uint32_t VRWSOAP_PING_READ_NOTHING = 0x38ad541f;

// The host and port of a URL's authority: "host", "host:port", "[v6]" or "[v6]:port"; without
// a port 443 with TLS, else 80. The port is read by strtoul with base 0 and must be 1-65535.
// 0 or VRWSOAP_PING_BAD_URL.
uint32_t vrwsoap_ping_authority(const std::string& authority, bool ssl, std::string* host,
                                uint32_t* port, VRWSOAPTrace* trace = nullptr);
// "scheme://authority/path...": the path from the first "/" after the authority on.
uint32_t vrwsoap_ping_url(bool ssl, const std::string& url, std::string* host, uint32_t* port,
                          std::string* path, VRWSOAPTrace* trace = nullptr);
// Connects to the first address of host that accepts within timeout seconds (0: no limit).
// 0 and the socket (TCP no-delay on); KSW_RESOLVE_FAILED or KSW_CONNECT_FAILED.
uint32_t vrwsoap_ping_connect(const char* host, uint32_t port, int* sock, int timeout);
// The ping's status for a member URL; peer names the service in the traces.
uint32_t vrwsoap_ping(const VRWSOAPHandleConfig& config, const char* url, VRWSOAPTrace* trace,
                      const char* peer);

// The ping call a service factory makes for a member: its status is the ping's, and a URL
// that does not parse is reported through badURL before the status is returned.
class VRWSOAPPingCall : public VRWSOAPCall {
  public:
    VRWSOAPPingCall(const char* name, bool flag, VRWSOAPMember* member, VRWSOAPTrace* trace,
                    const char* peer)
        : VRWSOAPCall(name, flag, member, trace), peer_(peer) {}
    uint32_t mapError(const char*, const char*, uint32_t result) override { return result; }
    bool hasRecovered(uint32_t) override { return false; }
    uint32_t soapCall(VRWSOAPHandle* handle, const char* url, va_list args) override;
    // The ping of one URL with this call's trace and report.
    uint32_t ping(const VRWSOAPHandleConfig& config, const char* url);

  protected:
    virtual void badURL() {}

  private:
    const char* peer_;
};
