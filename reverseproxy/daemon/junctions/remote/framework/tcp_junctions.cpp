#include "reverseproxy/daemon/junctions/remote/framework/tcp_junctions.h"

#include <unistd.h>

#include <new>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/config_source.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/junctions/remote/framework/mutual_junction.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/datastreams/tcp_connection.h"

namespace {

constexpr uint64_t kTunnelBuffer = 4096;
constexpr uint64_t kTunnelReadLimit = 65536;

// [junction] io-buffer-size, at least one byte each way.
uint64_t ioBufferSize() {
    int32_t size = vx_cfg.junction_io_buffer_size;
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

// The read side of a back-end connection: io-buffer-size, but at least 64 KB, so that a large
// body that the kernel already holds comes in a few reads instead of one per 4 KB (a 100 KB
// page took 28 receive calls and as many passes through the response pipe).
constexpr uint64_t kMinReadBuffer = 65536;
uint64_t readBufferSize() {
    uint64_t size = ioBufferSize();
    return size > kMinReadBuffer ? size : kMinReadBuffer;
}

}  // namespace

// --- TCP ---

void TCPJunctionServer::getScheme(const char** scheme, uint16_t* defaultPort) const {
    *scheme = "http";
    *defaultPort = 80;
}

uint32_t TCPJunctionServer::connect(const sockaddr* target, uint32_t length,
                                    DuplexByteStream** stream) {
    *stream = nullptr;
    auto* connection = new (std::nothrow) TCPConnection();
    if (connection == nullptr) {
        return TPS_S_NO_MEMORY;
    }
    // Set first: the time-out also bounds the connect.
    connection->setTimeout(getIOTimeout());
    uint32_t st = connection->openConnection(localOrNull(), target, length);
    if (st != 0) {
        delete connection;
        return st;
    }
    *stream =
        new (std::nothrow) BufferedDuplexStream(connection, readBufferSize(), ioBufferSize(), true);
    if (*stream == nullptr) {
        delete connection;
        return TPS_S_NO_MEMORY;
    }
    return 0;
}

uint32_t TCPProxyJunctionServer::doSendRequest(HTTPRequest* request, HTTPResponse* response) {
    uint64_t limit = maxRead();
    uint32_t st = resolveAddress();
    if (st != 0) {
        return st;
    }
    request->getHeaders().put("host", getVirtualHostName(request));
    std::string original = request->getUrl().getRawRequestURI().c_str();
    std::string absolute = "http://" + hostName + ":" + std::to_string(port) + original;
    request->getUrl().setRequestURI(absolute.c_str());
    auto fail = [&](uint32_t status) {
        request->getUrl().setRequestURI(original.c_str());
        return status;
    };
    translog_event(8);
    bool retried = false;
    for (;;) {
        JunctionConnectionPool::Entry* entry = retried ? nullptr : pool->take(request);
        bool reused = entry != nullptr;
        if (entry == nullptr) {
            // A retry always goes out on a new connection.
            st = newConnection(&entry);
            if (st != 0) {
                return fail(st == TPS_S_NO_MEMORY ? st : TPS_S_NOT_RESPONDING);
            }
        }
        bool retry = false;
        // For this kind a stale pooled connection is always retried.
        st = exchange(request, response, limit, entry, reused, true, &retry);
        if (!retry) {
            return st == 0 ? 0 : fail(st);
        }
        retried = true;
        if (!prepareRetry(request)) {
            return fail(TPS_S_WRITE_NO_DISPATCH);
        }
        response->clear();
    }
}

// --- SSL ---

SSLJunctionServer::SSLJunctionServer(const JunctionServerRecord& record)
    : ThirdPartyServer(record) {}

SSLJunctionServer::~SSLJunctionServer() {
    // No health check may run while the SSL environment goes.
    stop();
}

void SSLJunctionServer::getScheme(const char** scheme, uint16_t* defaultPort) const {
    *scheme = "https";
    *defaultPort = 443;
}

uint32_t SSLJunctionServer::configure(const char* point, const JunctionServerRecord& record,
                                      const JunctionConfig* config) {
    uint32_t st = ThirdPartyServer::configure(point, record, config);
    if (st != 0) {
        return st;
    }
    certHostName = record.host != nullptr ? record.host : "";
    sslState.setIOTimeout(getIOTimeout());
    renegWatcher.setup(hostName.c_str(), port);
    return 0;
}

const char* SSLJunctionServer::keyLabel() const {
    return (junctionFlags & JCT_MUTAUTHCERT) != 0 && !authData.empty() ? authData.c_str()
                                                                        : nullptr;
}

uint32_t SSLJunctionServer::probe(std::string* detail) {
    if (detail != nullptr) {
        detail->clear();
    }
    sockaddr_storage buffer{};
    uint32_t length = 0;
    const sockaddr* target = nullptr;
    uint32_t st = getConnectAddress(&buffer, &length, &target);
    if (st != 0) {
        return st;
    }
    DuplexByteStream* stream = nullptr;
    st = connectSSL(target, length, &stream, detail);
    if (st == 0) {
        stream->closeStream();
        delete stream;
    }
    return st;
}

uint32_t SSLJunctionServer::connect(const sockaddr* target, uint32_t length,
                                    DuplexByteStream** stream) {
    return connectSSL(target, length, stream, nullptr);
}

SSLConnection* SSLJunctionServer::newSSLConnection() {
    auto* connection = new (std::nothrow) SSLConnection();
    if (connection != nullptr && serverDN.empty()) {
        // Without a DN to compare, the certificate must name the host as configured (not a
        // name the resolver gave).
        connection->setExpectedHostName(certHostName.c_str());
    }
    return connection;
}

uint32_t SSLJunctionServer::connectSSL(const sockaddr* target, uint32_t length,
                                       DuplexByteStream** stream, std::string* detail) {
    *stream = nullptr;
    SSLConnection* connection = newSSLConnection();
    if (connection == nullptr) {
        return TPS_S_NO_MEMORY;
    }
    char* dn = nullptr;
    uint32_t st = connection->openConnection(&sslState, localOrNull(), target, length,
                                             hostName.c_str(), dnOrNull(), keyLabel(),
                                             certMode(), detail != nullptr ? &dn : nullptr);
    return finishSSL(connection, st, dn, stream, detail);
}

uint32_t SSLJunctionServer::finishSSL(SSLConnection* connection, uint32_t openStatus, char* dn,
                                      DuplexByteStream** stream, std::string* detail) {
    if (detail != nullptr && dn != nullptr) {
        *detail = dn;
    }
    delete[] dn;
    if (openStatus != 0) {
        delete connection;
        return openStatus;
    }
    if (trv_handle* handle = connection->getTRVSSocHandle()) {
        renegWatcher.checkReneg(*handle);
    }
    *stream =
        new (std::nothrow) BufferedDuplexStream(connection, readBufferSize(), ioBufferSize(), true);
    if (*stream == nullptr) {
        delete connection;
        return TPS_S_NO_MEMORY;
    }
    return 0;
}

// --- SSL through a proxy tunnel ---

uint32_t SSLProxyJunctionServer::openTunnel(const sockaddr* target, uint32_t length,
                                            uint64_t* sock) {
    *sock = KSW_NO_SOCKET;
    uint32_t st = KSWSocketUtil::connect(TCPConnection::snoopComp(), localOrNull(), target, length,
                                         sock, getIOTimeout());
    if (st != 0) {
        return st;
    }
    translog_event(8);
    uint32_t result = 0;
    {
        TCPConnection tcp(*sock);
        tcp.setNoClose();
        tcp.setTimeout(getIOTimeout());
        BufferedDuplexStream buffered(&tcp, kTunnelBuffer, kTunnelBuffer, false);
        HTTPRequest connectRequest;
        connectRequest.setMethod("CONNECT");
        connectRequest.setHTTPVersion("HTTP/1.1");
        std::string authority = hostName + ":" + std::to_string(port);
        connectRequest.getUrl().setRequestURI(authority.c_str());
        connectRequest.getHeaders().put("HOST", hostName.c_str());
        connectRequest.setMessageBody(new EmptyStream(), 1);
        HTTPWriter writer;
        result = writer.writeRequest(&connectRequest, &buffered);
        if (result == 0) {
            HTTPResponse answer;
            HTTPParser parser(kTunnelReadLimit);
            // The stream stays ours: the parser only reads the head through it.
            result = parser.parseResponse(&buffered, &answer, 0);
            if (result == 0 && answer.getStatusCode() != 200) {
                result = TPS_S_TUNNEL_REFUSED;
            }
            answer.clearMessageBody();
        }
        buffered.closeStream();
    }
    if (result != 0) {
        KSWSocketUtil::close(TCPConnection::snoopComp(), *sock);
        *sock = KSW_NO_SOCKET;
    }
    return result;
}

uint32_t SSLProxyJunctionServer::connectSSL(const sockaddr* target, uint32_t length,
                                            DuplexByteStream** stream, std::string* detail) {
    *stream = nullptr;
    uint64_t sock = KSW_NO_SOCKET;
    uint32_t st = openTunnel(target, length, &sock);
    if (st != 0) {
        return st;
    }
    SSLConnection* connection = newSSLConnection();
    if (connection == nullptr) {
        KSWSocketUtil::close(TCPConnection::snoopComp(), sock);
        return TPS_S_NO_MEMORY;
    }
    char* dn = nullptr;
    // The connection owns the socket from here on, also when the handshake fails.
    st = connection->openConnection(&sslState, sock, hostName.c_str(), dnOrNull(), keyLabel(),
                                    certMode(), detail != nullptr ? &dn : nullptr);
    return finishSSL(connection, st, dn, stream, detail);
}

// --- junctions and factories ---

JunctionServer* TCPJunction::createServer(const JunctionServerRecord& record) {
    return new (std::nothrow) TCPJunctionServer(record);
}

JunctionServer* SSLJunction::createServer(const JunctionServerRecord& record) {
    return new (std::nothrow) SSLJunctionServer(record);
}

JunctionServer* TCPProxyJunction::createServer(const JunctionServerRecord& record) {
    return new (std::nothrow) TCPProxyJunctionServer(record);
}

JunctionServer* SSLProxyJunction::createServer(const JunctionServerRecord& record) {
    return new (std::nothrow) SSLProxyJunctionServer(record);
}

template <class Kind, uint32_t Type>
Junction* RemoteKindFactory<Kind, Type>::create(const char* point, uint32_t type) {
    if (type != Type || point == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) Kind(point);
}

template class RemoteKindFactory<TCPJunction, JCT_TYPE_TCP>;
template class RemoteKindFactory<SSLJunction, JCT_TYPE_SSL>;
template class RemoteKindFactory<TCPProxyJunction, JCT_TYPE_TCPPROXY>;
template class RemoteKindFactory<SSLProxyJunction, JCT_TYPE_SSLPROXY>;

void jct_add_remote_factories(CompoundJunctionFactory* compound) {
    compound->addFactory(new TCPJunctionFactory());
    compound->addFactory(new SSLJunctionFactory());
    compound->addFactory(new TCPProxyJunctionFactory());
    compound->addFactory(new SSLProxyJunctionFactory());
    compound->addFactory(new MutualJunctionFactory());
}

// --- the SSL layer of junction connections ---

uint32_t initJunctionSSL(const SSLSettings& settings) {
    // Without a key database (a server with HTTP junctions only) there is no junction SSL
    // environment, and that is no start-up error: SSL junctions then fail to connect.
    if (settings.trv_key_file_.empty() || access(settings.trv_key_file_.c_str(), R_OK) != 0) {
        return 0;
    }
    return SSLConnection::initSSL(settings, vx_cfg.junction_pre_610_compatible_junction_behavior,
                                  vx_config_file_path());
}

uint32_t shutdownJunctionSSL() { return SSLConnection::shutdownSSL(); }
