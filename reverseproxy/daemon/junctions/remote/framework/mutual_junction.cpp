/*
 * Runs the two sides of a mutual junction server. The request's protocol picks the pool, the Host
 * value and the address, while connect looks at the port of the address it is given and picks TCP
 * or SSL from that. configure must succeed first: it fixes httpsPort, which the Host text, the
 * address lookup and the URL forms build on. The HTTPS address is shared by request threads
 * through httpsResolved and resolveMutex, unless dynamic addresses ask for a fresh lookup. A
 * health check drives both sides in turn, and probe opens a throwaway connection to both outside
 * the pools.
 */
#include "reverseproxy/daemon/junctions/remote/framework/mutual_junction.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/tcp_connection.h"

namespace {

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;

// [junction] io-buffer-size, at least one byte each way.
uint64_t ioBufferSize() {
    int32_t size = vx_cfg.junction_io_buffer_size;
    // A zero or negative setting falls back to 4096, so the cast cannot turn a negative number
    // into a huge buffer size.
    return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

bool isNumericAddress(const std::string& text) {
    unsigned char bin[16];
    return zinet_pton_7_0_0(2, text.c_str(), bin) == 1 ||
           zinet_pton_7_0_0(23, text.c_str(), bin) == 1;
}

uint32_t noMemory() {
    JCT_LOG(VRW_SVC_ERROR, TPS_S_NO_MEMORY, "");
    return TPS_S_NO_MEMORY;
}

// The port of an IPv4 or IPv6 socket address, 0 for any other.
uint16_t portOf(const sockaddr* address, uint32_t length) {
    if (address == nullptr) {
        return 0;
    }
    // The length is checked before the cast, so a short address gives 0 instead of a read past its
    // end.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
    return 0;
}

}  // namespace

// The HTTPS pool exists from construction, so the destructor has one to release even when
// configure refused the server; it is set up with its limits at the end of configure.
MutualJunctionServer::MutualJunctionServer(const JunctionServerRecord& record)
    : ThirdPartyServer(record), httpsPool(new JunctionConnectionPool()) {}

MutualJunctionServer::~MutualJunctionServer() {
    // No health check may run into a server whose HTTPS side is gone.
    stop();
    JunctionConnectionPool::release(&httpsPool);
}

// A null request counts as HTTP, and the callers here rely on that instead of checking for null
// themselves.
bool MutualJunctionServer::isHttpsRequest(const HTTPRequest* request) {
    return request != nullptr && request->getProtocol() == HTTPRequest::https;
}

const char* MutualJunctionServer::getVirtualHostName(const HTTPRequest* request) const {
    // The pointer leads into a member string, so it holds as long as the server lives and that
    // string is not changed.
    return isHttpsRequest(request) ? httpsVirtualHostName.c_str() : virtualHostName.c_str();
}

// Must choose by the same test as getConnection, or a connection could end up in the pool of the
// other side.
JunctionConnectionPool* MutualJunctionServer::poolFor(const HTTPRequest* request) const {
    return isHttpsRequest(request) ? httpsPool : pool;
}

void MutualJunctionServer::getScheme(const char** scheme, uint16_t* defaultPort) const {
    *scheme = "http";
    *defaultPort = kHttpPort;
}

uint32_t MutualJunctionServer::configure(const char* point, const JunctionServerRecord& record,
                                         const JunctionConfig* config) {
    // Equal ports would make connect choose TCP for the HTTPS side too: HTTPS traffic in clear.
    if (record.mutualHttpsPort == 0 || record.mutualHttpsPort > 0xFFFF ||
        record.mutualHttpsPort == record.port) {
        return TPS_S_INVALID_PARAMETERS;
    }
    // The range check above makes this cast lossless: 70000 is refused there, where a bare cast
    // would have turned it into 4464.
    httpsPort = static_cast<uint16_t>(record.mutualHttpsPort);
    if (record.mutualHttpsVirtualHostName != nullptr) {
        httpsVirtualHostName = record.mutualHttpsVirtualHostName;
    }
    uint32_t st = ThirdPartyServer::configure(point, record, config);
    if (st != 0) {
        return st;
    }
    // The mutual kind names no cookie host.
    cookieHostName.clear();
    // Changes nothing when a Host value was configured or addHostNames has already filled it in.
    fillHttpsHostText();
    // A std::string may not be assigned from a null pointer, hence the empty text for a record
    // without a host.
    certHostName = record.host != nullptr ? record.host : "";
    sslState.setIOTimeout(getIOTimeout());
    renegWatcher.setup(hostName.c_str(), port);
    // A failure here is tried again by the first HTTPS exchange.
    uint32_t family = 0;
    uint32_t length = 0;
    if (resolveHost(record.host, httpsPort, &family, nullptr, &httpsAddress, &length, nullptr) ==
        0) {
        // Address and length are both in place before the flag is set; a thread that reads true
        // with acquire may then use them without the mutex. On failure the flag stays false, which
        // is what makes the later retry happen.
        httpsAddressLength = length;
        httpsResolved.store(true, std::memory_order_release);
    }
    httpsPool->init(point, *config);
    return 0;
}

void MutualJunctionServer::fillHttpsHostText() {
    if (httpsVirtualHostName.empty()) {
        httpsVirtualHostName = hostName;
        if (httpsPort != kHttpsPort) {
            httpsVirtualHostName += ":" + std::to_string(httpsPort);
        }
    }
}

uint32_t MutualJunctionServer::checkCompatible(const JunctionServer& other) const {
    uint32_t st = ThirdPartyServer::checkCompatible(other);
    if (st != 0) {
        return st;
    }
    const auto* o = dynamic_cast<const MutualJunctionServer*>(&other);
    // Beside a server on 8080/8443, one at the same address on 8081/8443 is refused here for the
    // shared HTTPS port, and one on 8081/9443 is accepted. The cast gives null for a server of
    // another kind, which then passes this test.
    if (o != nullptr && isSameServer(*o) && httpsPort == o->httpsPort) {
        return TPS_S_SAME_SERVER_TWICE;
    }
    return 0;
}

uint32_t MutualJunctionServer::sendRequest(HTTPRequest* request, HTTPResponse* response) {
    request->setProtocol(HTTPRequest::http);
    // The qualified call runs one plain exchange; an unqualified one would come back into this
    // override and recurse without end. The request's protocol is overwritten, and is left at
    // https when both exchanges were made.
    uint32_t st = JunctionServer::sendRequest(request, response);
    if (st != 0) {
        return st;
    }
    // The first answer's connection goes back (or is closed) before the second exchange.
    response->clearMessageBody();
    response->clear();
    // The first exchange may have consumed the body, so it is wound back to the start before it is
    // sent again. If that fails, the HTTPS side is not contacted.
    if (!request->getMessageBody().rewindInput(0)) {
        return TPS_S_WRITE_NO_DISPATCH;
    }
    request->setProtocol(HTTPRequest::https);
    return JunctionServer::sendRequest(request, response);
}

uint32_t MutualJunctionServer::fillRecord(JunctionServerRecord* record) {
    uint32_t st = ThirdPartyServer::fillRecord(record);
    if (st != 0) {
        return st;
    }
    record->mutualHttpsPort = httpsPort;
    // The copy is made with strdup and belongs to whoever holds the record, who releases it with
    // free.
    record->mutualHttpsVirtualHostName =
        httpsVirtualHostName.empty() ? nullptr : strdup(httpsVirtualHostName.c_str());
    return 0;
}

uint32_t MutualJunctionServer::getHttpsConnectAddress(sockaddr_storage* buffer, uint32_t* length,
                                                      const sockaddr** out) {
    const JunctionConfig* config = getJunctionConfig();
    // Here the result points into the caller's buffer, so the buffer must outlive its use. The
    // stored case below leaves the buffer alone and points at the member instead.
    if (config != nullptr && config->getFlag(JunctionConfig::DYNAMIC_ADDRESSES)) {
        uint32_t family = 0;
        uint32_t st = resolveHost(hostName.c_str(), httpsPort, &family, nullptr, buffer, length,
                                  nullptr);
        if (st != 0) {
            return st;
        }
        *out = reinterpret_cast<const sockaddr*>(buffer);
        return 0;
    }
    if (!httpsResolved.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(resolveMutex);
        // Another thread may have finished the lookup while this one waited for the mutex, so the
        // flag is read again. Relaxed order is enough because the mutex already orders the two
        // threads.
        if (!httpsResolved.load(std::memory_order_relaxed)) {
            uint32_t family = 0;
            uint32_t found = 0;
            // The lookup fills a local first, so a failed one leaves the shared address and its
            // length untouched.
            sockaddr_storage address{};
            uint32_t st = resolveHost(hostName.c_str(), httpsPort, &family, nullptr, &address,
                                      &found, nullptr);
            if (st != 0) {
                return st;
            }
            httpsAddress = address;
            httpsAddressLength = found;
            httpsResolved.store(true, std::memory_order_release);
        }
    }
    *length = httpsAddressLength;
    *out = reinterpret_cast<const sockaddr*>(&httpsAddress);
    return 0;
}

uint32_t MutualJunctionServer::resolveAddress() {
    if (isResolved()) {
        return 0;
    }
    // The HTTPS side first (its failure is met again by an HTTPS exchange), then the HTTP side,
    // which registers the host names.
    sockaddr_storage buffer{};
    uint32_t length = 0;
    const sockaddr* unused = nullptr;
    const JunctionConfig* config = getJunctionConfig();
    // The call is made for its side effect of storing httpsAddress. With dynamic addresses it
    // would fill just the local buffer, which is dropped here, so the lookup is skipped.
    if (config == nullptr || !config->getFlag(JunctionConfig::DYNAMIC_ADDRESSES)) {
        getHttpsConnectAddress(&buffer, &length, &unused);
    }
    return ThirdPartyServer::resolveAddress();
}

uint32_t MutualJunctionServer::getConnection(HTTPRequest* request,
                                             JunctionConnectionPool::Entry** entry,
                                             JunctionConnectionPool** poolOut, bool* reused) {
    if (!isHttpsRequest(request)) {
        return ThirdPartyServer::getConnection(request, entry, poolOut, reused);
    }
    *poolOut = httpsPool;
    *entry = httpsPool->take(request);
    // An idle connection from the pool needs no address, so a lookup that would fail now does not
    // stop its reuse.
    if (*entry != nullptr) {
        *reused = true;
        return 0;
    }
    *reused = false;
    sockaddr_storage buffer{};
    uint32_t length = 0;
    const sockaddr* target = nullptr;
    // The address found carries httpsPort, and that port is what later leads connect to SSL.
    uint32_t st = getHttpsConnectAddress(&buffer, &length, &target);
    if (st != 0) {
        return st;
    }
    return newConnectionTo(target, length, entry);
}

uint32_t MutualJunctionServer::addHostNames() {
    // The HTTP Host value was filled by the common configure (scheme http, port 80).
    fillHttpsHostText();
    // A virtual host junction gets its HTTPS Host value above but registers no URL forms here.
    if ((serverFlags & JCT_VIRTUALHOSTJCT) != 0) {
        return 0;
    }
    const bool e = port == kHttpPort;
    const bool f = httpsPort == kHttpsPort;
    auto both = [&](const std::string& httpHost, const std::string& httpsHost) {
        addServerURL("http", httpHost.c_str(), port, e);
        addServerURL("https", httpsHost.c_str(), httpsPort, f);
    };
    const JunctionConfig* config = getJunctionConfig();
    const bool dynamic = config != nullptr && config->getFlag(JunctionConfig::DYNAMIC_ADDRESSES);
    if (vx_cfg.junction_hostname_aliasing != 0) {
        both(hostName, hostName);
    }
    if (!dynamic && !addressText.empty()) {
        // An IPv6 address needs brackets in a URL so that its colons are not taken for the port
        // separator: ::1 becomes [::1].
        std::string host = addressFamily == AF_INET ? addressText : "[" + addressText + "]";
        both(host, host);
    }
    both(virtualHostName, httpsVirtualHostName);
    // The first label of a host name (an address has none).
    size_t dot = hostName.find('.');
    if (dot != std::string::npos && dot > 0 && !isNumericAddress(hostName)) {
        std::string label = hostName.substr(0, dot);
        both(label, label);
    }
    return 0;
}

uint32_t MutualJunctionServer::connect(const sockaddr* target, uint32_t length,
                                       DuplexByteStream** stream) {
    // With ports 8080 and 8443, an address on 8080 goes over TCP and one on 8443 over SSL. The
    // choice rests on configure having refused equal ports.
    if (portOf(target, length) == port) {
        return connectTCP(target, length, stream);
    }
    return connectSSL(target, length, stream, nullptr);
}

uint32_t MutualJunctionServer::connectTCP(const sockaddr* target, uint32_t length,
                                          DuplexByteStream** stream) {
    *stream = nullptr;
    auto* connection = new (std::nothrow) TCPConnection();
    if (connection == nullptr) {
        return noMemory();
    }
    // Set first: the time-out also bounds the connect.
    connection->setTimeout(getIOTimeout());
    uint32_t st = connection->openConnection(localOrNull(), target, length);
    if (st != 0) {
        delete connection;
        return st;
    }
    uint64_t size = ioBufferSize();
    *stream = new (std::nothrow) BufferedDuplexStream(connection, size, size, true);
    // No stream took over the connection, so it is deleted here. On success the caller owns the
    // stream, and on failure *stream stays null.
    if (*stream == nullptr) {
        delete connection;
        return noMemory();
    }
    return 0;
}

uint32_t MutualJunctionServer::connectSSL(const sockaddr* target, uint32_t length,
                                          DuplexByteStream** stream, std::string* detail) {
    *stream = nullptr;
    auto* connection = new (std::nothrow) SSLConnection();
    if (connection == nullptr) {
        return noMemory();
    }
    if (serverDN.empty()) {
        // Without a DN to compare, the certificate must name the host as configured.
        connection->setExpectedHostName(certHostName.c_str());
    }
    const bool cert = (junctionFlags & JCT_MUTAUTHCERT) != 0;
    // authData serves as the key label just when the junction flag asks for certificate
    // authentication; with the flag set but no label, null is passed and the certificate argument
    // is still 1.
    const char* keyLabel = cert && !authData.empty() ? authData.c_str() : nullptr;
    char* dn = nullptr;
    uint32_t st = connection->openConnection(&sslState, localOrNull(), target, length,
                                             hostName.c_str(),
                                             serverDN.empty() ? nullptr : serverDN.c_str(),
                                             keyLabel, cert ? 1 : 0,
                                             detail != nullptr ? &dn : nullptr);
    // Copied before the status is checked, so a failed set-up can still report the name it saw.
    if (detail != nullptr && dn != nullptr) {
        *detail = dn;
    }
    delete[] dn;
    if (st != 0) {
        delete connection;
        return st;
    }
    if (trv_handle* handle = connection->getTRVSSocHandle()) {
        renegWatcher.checkReneg(*handle);
    }
    uint64_t size = ioBufferSize();
    *stream = new (std::nothrow) BufferedDuplexStream(connection, size, size, true);
    if (*stream == nullptr) {
        delete connection;
        return noMemory();
    }
    return 0;
}

uint32_t MutualJunctionServer::probe(std::string* detail) {
    if (detail != nullptr) {
        detail->clear();
    }
    sockaddr_storage buffer{};
    uint32_t length = 0;
    const sockaddr* target = nullptr;
    uint32_t st = getConnectAddress(&buffer, &length, &target);
    // The connections made here go through neither pool, so an idle pooled connection cannot hide
    // a server that has stopped accepting new ones.
    DuplexByteStream* stream = nullptr;
    if (st == 0) {
        st = connectTCP(target, length, &stream);
    }
    // The HTTPS side is not tried after an HTTP failure, and detail then stays empty. The stream
    // is null at this point, so there is nothing to free.
    if (st != 0) {
        return st;
    }
    stream->closeStream();
    delete stream;
    st = getHttpsConnectAddress(&buffer, &length, &target);
    if (st == 0) {
        st = connectSSL(target, length, &stream, detail);
    }
    if (st != 0) {
        return st;
    }
    stream->closeStream();
    delete stream;
    return 0;
}

JunctionServer* MutualJunction::createServer(const JunctionServerRecord& record) {
    return new (std::nothrow) MutualJunctionServer(record);
}

Junction* MutualJunctionFactory::create(const char* point, uint32_t type) {
    // A wrong type, a null point and a lack of memory all give null, so the caller cannot tell
    // them apart.
    if (type != JCT_TYPE_MUTUAL || point == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) MutualJunction(point);
}
