// ThirdPartyServer: the back-end server of every web-server junction. It resolves the server's
// address, takes an idle persistent connection from its JunctionConnectionPool or opens a new
// one (the kinds open it: slot connect), writes the request, reads the response head and hands
// the body out as a PooledConnection, which puts the connection back into the pool when the
// body was read whole and the connection may stay open. A pooled connection the back end had
// closed is retried once on a new connection, the request body rewound. It also answers the
// object-listing ("query contents") requests and registers the host names under which the
// server appears in URLs. The fields are written by configure, and the address by
// resolveAddress before a first exchange; requests of many threads use one server at once.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "reverseproxy/daemon/junctions/remote/framework/connection_pool.h"
#include "reverseproxy/daemon/junctions/remote/framework/junction_server.h"
#include "reverseproxy/daemon/junctions/remote/framework/thread_block.h"
#include "reverseproxy/datastreams/byte_stream.h"

class HTTPRequest;
class HTTPResponse;
class JunctionConfig;
struct JunctionServerRecord;

// Statuses of the back-end exchange.
enum : uint32_t {
    TPS_S_INVALID_PARAMETERS = 0x38cf04c0,  // NTXWA1216E Invalid parameters for junction
    TPS_S_WRITE_NO_DISPATCH = 0x38cf04c1,   // NTXWA1217E request could not go to another server
    TPS_S_UNKNOWN_HOST = 0x38cf04c2,        // NTXWA1218E Unknown junction server host
    TPS_S_DIFFERENT_OPTIONS = 0x38cf04c5,   // NTXWA1221E
    TPS_S_NOT_RESPONDING = 0x38cf04c6,      // NTXWA1222E A third-party server is not responding
    TPS_S_SAME_SERVER_TWICE = 0x38cf04b9,   // NTXWA1209E
    TPS_S_NO_MEMORY = 0x38cf0096,           // NTXWA0150E Cannot allocate memory
    TPS_S_HOST_INFO = 0x3898319b,           // NTXAD0411E (logged with the host)
    TPS_S_KEY_LABEL_NOT_FOUND = 0x38cfc5bf,  // NTXWM1471I
    TPS_S_NOT_A_DIRECTORY = 0x38cf04b4,     // NTXWA1204E
    TPS_S_NO_QUERY_CONTENTS = 0x38cf04b5,   // NTXWA1205E
    TPS_S_HTTP_403 = 0x38cf0427,
    TPS_S_LIST_FETCH_STATUS = 0x38cf07a1,   // NTXWA1953E (logged with the status)
    TPS_S_LIST_FAILED = 0x38cf07a2,         // NTXWA1954E HTTP list request failed
    TPS_S_READ_SOCKET = 0x38ad541f,         // NTXKQ1055E Could not read from socket
    TPS_S_TUNNEL_REFUSED = 0x38ad54b3,      // NTXKQ1203E the proxy refused the tunnel
};

// Server record flags (JunctionServerRecord::flags).
enum : uint32_t { TPS_CASE_INSENSITIVE = 1, TPS_WINDOWS_NAMES = 2 };

class ThirdPartyServer : public JunctionServer {
  public:
    // The response body stream of one exchange over a pooled connection. Closing it puts the
    // connection back into the pool when the response allows keep-alive (keepAlive), its body
    // reached the client whole (reusable, IOCtlInput IOCTL_WRITE_DONE) and the buffered
    // stream's return-to-pool byte is still set; otherwise the connection is closed.
    class PooledConnection : public InByteStream {
      public:
        using InByteStream::doRead;

        // Takes the entry; holds a reference of the pool of its own.
        PooledConnection(JunctionConnectionPool::Entry* entry, JunctionConnectionPool* pool);
        PooledConnection(const PooledConnection&) = delete;
        PooledConnection& operator=(const PooledConnection&) = delete;
        ~PooledConnection() override;
        KS_THREAD_BLOCK_ALLOCATION(PooledConnection)

        uint32_t doRead(const char** data, uint64_t* count) override;
        uint32_t doRead(char* buffer, uint64_t size, uint64_t* count) override;
        bool rewindInput(int64_t n) override;
        uint32_t closeInput() override;
        uint32_t IOCtlInput(IOCtlActions action, void* arg) override;
        uint32_t getIOCtlInput(IOCtlActions action, void** out) override;
        bool readFinished() override;
        void getBufferedData(char* buffer, uint64_t size, uint64_t* count) override;

        void setKeepAlive(bool on) { keepAlive = on ? 1 : 0; }
        bool getKeepAlive() const { return keepAlive != 0; }
        bool isReusable() const { return reusable != 0; }
        JunctionConnectionPool::Entry* getEntry() const { return entry; }
        // What the connection gave so far: bytes, and the status of the last read.
        uint64_t bytesRead = 0;
        uint32_t lastReadStatus = 0;

      private:
        void noteRead(uint32_t status, uint64_t count);

        JunctionConnectionPool::Entry* entry;
        JunctionConnectionPool* pool = nullptr;
        uint8_t keepAlive = 0;
        uint8_t reusable = 0;
    };

    explicit ThirdPartyServer(const JunctionServerRecord& record);
    ThirdPartyServer(const ThirdPartyServer&) = delete;
    ThirdPartyServer& operator=(const ThirdPartyServer&) = delete;
    ~ThirdPartyServer() override;

    // Slots of JunctionServer.
    const char* getHostName() const override { return hostName.c_str(); }
    const char* getVirtualHostName(const HTTPRequest* request) const override;
    const char* getCookieHostName() const override { return cookieHostName.c_str(); }
    uint32_t probe(std::string* detail) override;
    uint32_t configure(const char* point, const JunctionServerRecord& record,
                       const JunctionConfig* config) override;
    uint32_t checkCompatible(const JunctionServer& other) const override;
    uint32_t fillRecord(JunctionServerRecord* record) override;
    uint32_t doSendRequest(HTTPRequest* request, HTTPResponse* response) override;
    // The query-contents listing of path: one name per child, a directory with "/" after it.
    uint32_t doListObjects(const char* path, std::vector<std::string>* list) override;

    // Slots 13-16.
    virtual uint32_t resolveAddress();
    // An idle pooled connection (reused) or a new one; *pool is the server's pool.
    virtual uint32_t getConnection(HTTPRequest* request, JunctionConnectionPool::Entry** entry,
                                   JunctionConnectionPool** pool, bool* reused);
    virtual uint32_t addHostNames();
    // Opens a connection to address: a buffered duplex stream owning it.
    virtual uint32_t connect(const sockaddr* address, uint32_t length,
                             DuplexByteStream** stream) = 0;

    // The address to connect to: the stored one, or with [junction] dynamic-addresses a fresh
    // resolution (the proxy's for the proxy kinds) into buffer.
    uint32_t getConnectAddress(sockaddr_storage* buffer, uint32_t* length,
                               const sockaddr** address);
    // getaddrinfo of host and port: the first IPv4 or IPv6 result (IPv4 only without [server]
    // ipv6-support). canonicalName, when given and host holds no ".", gets the canonical name.
    // 0x38cf04c2 after logging 0x3898319b when nothing resolves.
    static uint32_t resolveHost(const char* host, uint16_t port, uint32_t* family,
                                std::string* addressText, sockaddr_storage* address,
                                uint32_t* length, std::string* canonicalName);
    bool isSameServer(const ThirdPartyServer& other) const;

    uint32_t getServerFlags() const { return serverFlags; }
    uint16_t getPort() const { return port; }
    uint16_t getProxyPort() const { return proxyPort; }
    const std::string& getProxyHost() const { return proxyHost; }
    const std::string& getAddressText() const { return addressText; }
    const std::string& getServerDN() const { return serverDN; }
    const std::string& getAuthData() const { return authData; }
    const std::string& getLocalAddress() const { return localAddress; }
    const std::string& getQueryContentsURL() const { return queryContentsURL; }
    uint32_t getJunctionFlags() const { return junctionFlags; }
    uint32_t getIOTimeout() const { return static_cast<uint32_t>(ioTimeout < 0 ? 0 : ioTimeout); }
    bool isResolved() const { return resolved.load(std::memory_order_acquire); }
    JunctionConnectionPool* getPool() const { return pool; }

  protected:
    bool isProxyKind() const;
    // The local address to connect from, or null.
    const char* localOrNull() const { return localAddress.empty() ? nullptr : localAddress.c_str(); }
    // One exchange over a connection (the entry is taken): the request written, the response
    // head read into response with the body behind a PooledConnection, keep-alive and the
    // reuse of a body-less response. Shared by the direct and the TCP-proxy exchange. *retry
    // is set (the pool emptied) when a pooled connection the back end had closed gave no
    // answer at all and the request may go out once more on a new connection; failoverOnRead
    // off makes that 0x38cf043b instead.
    uint32_t exchange(HTTPRequest* request, HTTPResponse* response, uint64_t maxRead,
                      JunctionConnectionPool::Entry* entry, bool reused, bool failoverOnRead,
                      bool* retry);
    // The Host value (hostName with a port other than the scheme's) and the cookie host (the
    // Host value without its port), unless set.
    void fillHostTexts();
    // The response read limit: [junction] max-jct-read of the junction.
    uint64_t maxRead() const;
    // The connection through getConnectAddress and connect, as a new entry.
    uint32_t newConnection(JunctionConnectionPool::Entry** entry);
    // A connection to the address through connect, as a new entry: the certificate checks, a
    // proxy's refusal of the tunnel and a lack of memory are passed on, any other failure is
    // "not responding".
    uint32_t newConnectionTo(const sockaddr* target, uint32_t length,
                             JunctionConnectionPool::Entry** entry);
    // Before a retry on a new connection: the pool emptied and the body rewound; false when the
    // body cannot be rewound.
    bool prepareRetry(HTTPRequest* request);
    // The pool the request's connections come from and go back to (a kind with more than one
    // side keeps one pool per side).
    virtual JunctionConnectionPool* poolFor(const HTTPRequest* request) const;

    uint32_t serverFlags = 0;
    std::string addressText;
    uint16_t port = 0;
    uint32_t addressFamily = 0;
    sockaddr_storage address{};
    uint32_t addressLength = 0;
    int32_t ioTimeout = 0;
    uint16_t proxyPort = 0;
    std::string hostName;
    std::string proxyHost;
    std::string virtualHostName;
    std::string cookieHostName;
    std::string queryContentsURL;
    std::string serverDN;
    uint32_t junctionFlags = 0;
    std::string authData;
    std::string localAddress;
    JunctionConnectionPool* pool = nullptr;
    // A resolution that configure could not make is made by the first exchange; concurrent
    // first exchanges make it once.
    std::mutex resolveMutex;
    std::atomic<bool> resolved{false};
};
