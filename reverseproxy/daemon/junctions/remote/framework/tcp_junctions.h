// The four connection kinds of web-server junction and their servers and factories:
//   1 TCPJunction       TCPJunctionServer       directly over TCP
//   2 SSLJunction       SSLJunctionServer       directly over SSL
//   4 TCPProxyJunction  TCPProxyJunctionServer  over TCP through an HTTP proxy (absolute URIs)
//   5 SSLProxyJunction  SSLProxyJunctionServer  over SSL through a proxy tunnel (CONNECT)
// The kinds only open connections (and, for the TCP proxy, address the request); the exchange
// is ThirdPartyServer's. SSL servers always verify the server's chain; a configured server DN
// is compared with the certificate's subject (RFC 2253 text), and without one the server's host
// name is checked against the certificate (RFC 6125). Also the start-up and shut-down of the
// SSL layer of junction connections.
#pragma once

#include <cstdint>
#include <string>

#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_junction.h"
#include "reverseproxy/daemon/junctions/remote/framework/third_party_server.h"
#include "reverseproxy/datastreams/ssl_connection.h"

class TCPJunctionServer : public ThirdPartyServer {
  public:
    explicit TCPJunctionServer(const JunctionServerRecord& record) : ThirdPartyServer(record) {}
    uint32_t getType() const override { return JCT_TYPE_TCP; }
    void getScheme(const char** scheme, uint16_t* defaultPort) const override;
    // A TCPConnection from the local address, with the server's I/O time-out, in a
    // BufferedDuplexStream of [junction] io-buffer-size bytes each way that owns it.
    uint32_t connect(const sockaddr* address, uint32_t length, DuplexByteStream** stream) override;
};

class TCPProxyJunctionServer : public TCPJunctionServer {
  public:
    explicit TCPProxyJunctionServer(const JunctionServerRecord& record)
        : TCPJunctionServer(record) {}
    uint32_t getType() const override { return JCT_TYPE_TCPPROXY; }
    // The exchange through the proxy: the request-URI in absolute form.
    uint32_t doSendRequest(HTTPRequest* request, HTTPResponse* response) override;
};

class SSLJunctionServer : public ThirdPartyServer {
  public:
    explicit SSLJunctionServer(const JunctionServerRecord& record);
    ~SSLJunctionServer() override;
    uint32_t getType() const override { return JCT_TYPE_SSL; }
    uint32_t probe(std::string* detail) override;
    uint32_t configure(const char* point, const JunctionServerRecord& record,
                       const JunctionConfig* config) override;
    void getScheme(const char** scheme, uint16_t* defaultPort) const override;
    uint32_t connect(const sockaddr* address, uint32_t length, DuplexByteStream** stream) override;
    // Slot 17: an SSL connection with the certificate checks; detail gets what the SSL set-up
    // reports (the server's DN), when asked.
    virtual uint32_t connectSSL(const sockaddr* address, uint32_t length,
                                DuplexByteStream** stream, std::string* detail);

    SSLConnectionState& getSSLState() { return sslState; }

  protected:
    // The handshake over a connected socket (owned from then on), the renegotiation check and
    // the buffered stream.
    uint32_t finishSSL(SSLConnection* connection, uint32_t openStatus, char* dn,
                       DuplexByteStream** stream, std::string* detail);
    // The expected DN, or null without one.
    const char* dnOrNull() const { return serverDN.empty() ? nullptr : serverDN.c_str(); }
    const char* keyLabel() const;
    int certMode() const { return (junctionFlags & JCT_MUTAUTHCERT) != 0 ? 1 : 0; }
    // A new connection that checks the host name when no DN is configured.
    SSLConnection* newSSLConnection();

    // The host name as configured, which the certificate must name when no DN is set.
    std::string certHostName;

    SSLConnectionState sslState;
    SSLIDWatcher renegWatcher;
};

class SSLProxyJunctionServer : public SSLJunctionServer {
  public:
    explicit SSLProxyJunctionServer(const JunctionServerRecord& record)
        : SSLJunctionServer(record) {}
    uint32_t getType() const override { return JCT_TYPE_SSLPROXY; }
    // The tunnel through the proxy, then the SSL connection over it to the back end.
    uint32_t connectSSL(const sockaddr* address, uint32_t length, DuplexByteStream** stream,
                        std::string* detail) override;
    // CONNECT host:port through the proxy at address: *sock stays open on a 200; 0x38ad54b3 for
    // any other answer.
    uint32_t openTunnel(const sockaddr* address, uint32_t length, uint64_t* sock);
};

class TCPJunction : public ThirdPartyJunction {
  public:
    explicit TCPJunction(const char* point) : ThirdPartyJunction(point) {}
    uint32_t getJunctionType() const override { return JCT_TYPE_TCP; }
    uint32_t getProtocols() const override { return JCT_PROTO_HTTP; }
    JunctionServer* createServer(const JunctionServerRecord& record) override;
};

class SSLJunction : public ThirdPartyJunction {
  public:
    explicit SSLJunction(const char* point) : ThirdPartyJunction(point) {}
    uint32_t getJunctionType() const override { return JCT_TYPE_SSL; }
    uint32_t getProtocols() const override { return JCT_PROTO_HTTPS; }
    JunctionServer* createServer(const JunctionServerRecord& record) override;
};

class TCPProxyJunction : public ThirdPartyJunction {
  public:
    explicit TCPProxyJunction(const char* point) : ThirdPartyJunction(point) {}
    uint32_t getJunctionType() const override { return JCT_TYPE_TCPPROXY; }
    uint32_t getProtocols() const override { return JCT_PROTO_HTTP; }
    JunctionServer* createServer(const JunctionServerRecord& record) override;
};

class SSLProxyJunction : public ThirdPartyJunction {
  public:
    explicit SSLProxyJunction(const char* point) : ThirdPartyJunction(point) {}
    uint32_t getJunctionType() const override { return JCT_TYPE_SSLPROXY; }
    uint32_t getProtocols() const override { return JCT_PROTO_HTTPS; }
    JunctionServer* createServer(const JunctionServerRecord& record) override;
};

// One factory per kind: handlesType is true for the kind's type code only; create gives a new,
// unconfigured junction on the point (null when out of memory or for another type).
template <class Kind, uint32_t Type>
class RemoteKindFactory : public JunctionFactory {
  public:
    bool handlesType(uint32_t type) const override { return type == Type; }
    Junction* create(const char* point, uint32_t type) override;
};
using TCPJunctionFactory = RemoteKindFactory<TCPJunction, JCT_TYPE_TCP>;
using SSLJunctionFactory = RemoteKindFactory<SSLJunction, JCT_TYPE_SSL>;
using TCPProxyJunctionFactory = RemoteKindFactory<TCPProxyJunction, JCT_TYPE_TCPPROXY>;
using SSLProxyJunctionFactory = RemoteKindFactory<SSLProxyJunction, JCT_TYPE_SSLPROXY>;

// Adds the four factories and the mutual junctions' (mutual_junction.h) to compound (which
// owns them then).
void jct_add_remote_factories(CompoundJunctionFactory* compound);

// The SSL layer of junction connections: SSLConnection::initSSL with the settings, [junction]
// pre-610-compatible-junction-behavior and the daemon's configuration file; once at start-up.
uint32_t initJunctionSSL(const SSLSettings& settings);
uint32_t shutdownJunctionSSL();
