// The mutual junction (type 6): back-end servers that listen for HTTP and for HTTPS. A request
// that reached the proxy over HTTP goes to the server's HTTP port over TCP, one that came over
// HTTPS to its HTTPS port over SSL. Each server keeps a second port, address, connection pool
// and Host value for the HTTPS side; the request's protocol chooses the side. A server whose
// two ports are equal is refused: its HTTPS traffic would go out in clear.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_server.h"
#include "reverseproxy/datastreams/ssl_connection.h"

class MutualJunctionServer : public ThirdPartyServer {
  public:
    explicit MutualJunctionServer(const JunctionServerRecord& record);
    MutualJunctionServer(const MutualJunctionServer&) = delete;
    MutualJunctionServer& operator=(const MutualJunctionServer&) = delete;
    ~MutualJunctionServer() override;

    uint32_t getType() const override { return JCT_TYPE_MUTUAL; }
    // The HTTPS side's Host value for an HTTPS request, else the HTTP side's.
    const char* getVirtualHostName(const HTTPRequest* request) const override;
    // A TCP connection to the HTTP side, then an SSL one to the HTTPS side (detail: what the
    // SSL set-up reports); each closed at once; the first failure.
    uint32_t probe(std::string* detail) override;
    // The HTTPS port and Host value, the common part, the SSL state and the HTTPS address and
    // pool. 0x38cf04c0 for an HTTPS port that is missing, out of range or equal to the HTTP port.
    uint32_t configure(const char* point, const JunctionServerRecord& record,
                       const JunctionConfig* config) override;
    // As for every web-server junction; the same server is also refused with an equal HTTPS
    // port.
    uint32_t checkCompatible(const JunctionServer& other) const override;
    // The HTTP side's scheme: it shapes the HTTP Host value only.
    void getScheme(const char** scheme, uint16_t* defaultPort) const override;
    // The health check: a ping over HTTP, and when that gives 0, over HTTPS too (the second
    // status). Forwarding and listings call JunctionServer::sendRequest, never this.
    uint32_t sendRequest(HTTPRequest* request, HTTPResponse* response) override;
    uint32_t fillRecord(JunctionServerRecord* record) override;

    uint32_t resolveAddress() override;
    // As the common one, on the side the request chooses (HTTPS: httpsPool, httpsPort, the
    // HTTPS address; anything else, also no request: the HTTP side).
    uint32_t getConnection(HTTPRequest* request, JunctionConnectionPool::Entry** entry,
                           JunctionConnectionPool** pool, bool* reused) override;
    // The Host values (a port other than 80 / 443 named) and the URL forms of both sides.
    uint32_t addHostNames() override;
    // TCP to an address on the HTTP port, else SSL.
    uint32_t connect(const sockaddr* address, uint32_t length, DuplexByteStream** stream) override;
    // An SSL connection with the certificate checks (chain, the DN when configured, else the
    // host name as configured); detail gets what the SSL set-up reports, when asked.
    virtual uint32_t connectSSL(const sockaddr* address, uint32_t length,
                                DuplexByteStream** stream, std::string* detail);
    // A TCP connection from the local address with the server's I/O time-out.
    virtual uint32_t connectTCP(const sockaddr* address, uint32_t length,
                                DuplexByteStream** stream);

    uint16_t getHttpsPort() const { return httpsPort; }
    const std::string& getHttpsVirtualHostName() const { return httpsVirtualHostName; }
    JunctionConnectionPool* getHttpsPool() const { return httpsPool; }
    static bool isHttpsRequest(const HTTPRequest* request);

  protected:
    JunctionConnectionPool* poolFor(const HTTPRequest* request) const override;

  private:
    // The HTTPS address: the stored one (resolved once, also late), or with [junction]
    // dynamic-addresses a fresh resolution into buffer.
    uint32_t getHttpsConnectAddress(sockaddr_storage* buffer, uint32_t* length,
                                    const sockaddr** address);
    // The HTTPS Host value when none was configured; written before any request reads it.
    void fillHttpsHostText();

    SSLConnectionState sslState;
    SSLIDWatcher renegWatcher;
    uint16_t httpsPort = 0;
    sockaddr_storage httpsAddress{};
    uint32_t httpsAddressLength = 0;
    // Set (release) once httpsAddress is written; the address is never written again.
    std::atomic<bool> httpsResolved{false};
    JunctionConnectionPool* httpsPool = nullptr;
    std::string httpsVirtualHostName;
    // The host name as configured, which the certificate must name when no DN is set.
    std::string certHostName;
};

class MutualJunction : public ThirdPartyJunction {
  public:
    explicit MutualJunction(const char* point) : ThirdPartyJunction(point) {}
    uint32_t getJunctionType() const override { return JCT_TYPE_MUTUAL; }
    uint32_t getProtocols() const override { return JCT_PROTO_BOTH; }
    JunctionServer* createServer(const JunctionServerRecord& record) override;
};

// Type 6 only; create gives a new, unconfigured mutual junction on the point.
class MutualJunctionFactory : public JunctionFactory {
  public:
    bool handlesType(uint32_t type) const override { return type == JCT_TYPE_MUTUAL; }
    Junction* create(const char* point, uint32_t type) override;
};
