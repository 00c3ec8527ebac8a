#include "reverseproxy/daemon/junctions/remote/framework/third_party_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_parser.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/file_streams.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/datastreams/socket_util.h"
#include "reverseproxy/datastreams/ssl_connection.h"
#include "reverseproxy/datastreams/stream_status.h"
#include "reverseproxy/datastreams/tcp_connection.h"
#include "webruntime/webcore/base64.h"

namespace {

constexpr uint32_t kNoServerDN = 0x38ad54bc;  // NTXKQ1212W (host)
constexpr uint32_t kMinMaxRead = 65536;

char* dupOrNull(const std::string& text) {
    if (text.empty()) {
        return nullptr;
    }
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy != nullptr) {
        memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

// The ksz library's family codes.
int kszFamily(uint32_t family) { return family == AF_INET6 ? 23 : 2; }

// Whether the text is a numeric address of either family.
bool isNumericAddress(const std::string& text) {
    unsigned char bin[16];
    return zinet_pton_7_0_0(2, text.c_str(), bin) == 1 ||
           zinet_pton_7_0_0(23, text.c_str(), bin) == 1;
}

// The socket under a connection stream, -1 when it has none the server could shut down.
int socketOf(DuplexByteStream* stream) {
    auto* buffered = dynamic_cast<BufferedDuplexStream*>(stream);
    DuplexByteStream* inner = buffered != nullptr ? buffered->getInner() : stream;
    uint64_t sock = KSW_NO_SOCKET;
    if (auto* tcp = dynamic_cast<TCPConnection*>(inner)) {
        sock = tcp->getSocket();
    } else if (auto* ssl = dynamic_cast<SSLConnection*>(inner)) {
        sock = ssl->getSocket();
    }
    return sock == KSW_NO_SOCKET ? -1 : static_cast<int>(sock);
}

// A read that ended for want of an answer in time (a slow server, not a closed connection).
bool isTimeout(uint32_t status) { return status == kswstatus::kSocketTimeout; }

// Whether a message's version is "HTTP/1.1".
bool isHTTP11(const ZUTF8String& version) {
    return version.length() == 8 && std::memcmp(version.c_str(), "HTTP/1.1", 8) == 0;
}

// Whether a Connection header value lists the token "close" (any case).
bool saysClose(const char* value) {
    if (value == nullptr) {
        return false;
    }
    const char* p = value;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') {
            ++p;
        }
        if (p - start == 5 && strncasecmp(start, "close", 5) == 0) {
            return true;
        }
    }
    return false;
}

// saysClose for a header's kept string. The usual answer, "keep-alive" in any case, is told
// by two loads: any ten bytes that fold (| 0x20) to it are one token of ten bytes, no "close".
bool saysClose(const ZUTF8String* value) {
    if (value == nullptr) {
        return false;
    }
    if (value->length() == 10) {
        const char* text = value->c_str();
        uint64_t head;
        uint16_t tail;
        std::memcpy(&head, text, 8);
        std::memcpy(&tail, text + 8, 2);
        uint64_t keepHead;
        uint16_t keepTail;
        std::memcpy(&keepHead, "keep-ali", 8);
        std::memcpy(&keepTail, "ve", 2);
        if ((head | 0x2020202020202020u) == keepHead &&
            static_cast<uint16_t>(tail | 0x2020u) == keepTail) {
            return false;
        }
    }
    return saysClose(value->c_str());
}

}  // namespace

// --- PooledConnection ---

ThirdPartyServer::PooledConnection::PooledConnection(JunctionConnectionPool::Entry* e,
                                                     JunctionConnectionPool* p)
    : entry(e) {
    if (p != nullptr) {
        p->acquire(&pool);
    }
}

ThirdPartyServer::PooledConnection::~PooledConnection() {
    PooledConnection::closeInput();
    JunctionConnectionPool::release(&pool);
}

uint32_t ThirdPartyServer::PooledConnection::doRead(const char** data, uint64_t* count) {
    if (entry == nullptr) {
        *count = 0;
        return TPS_S_READ_SOCKET;
    }
    uint32_t st = entry->stream->doRead(data, count);
    noteRead(st, *count);
    return st;
}

uint32_t ThirdPartyServer::PooledConnection::doRead(char* buffer, uint64_t size, uint64_t* count) {
    if (entry == nullptr) {
        *count = 0;
        return TPS_S_READ_SOCKET;
    }
    uint32_t st = entry->stream->doRead(buffer, size, count);
    noteRead(st, *count);
    return st;
}

void ThirdPartyServer::PooledConnection::noteRead(uint32_t status, uint64_t count) {
    lastReadStatus = status;
    bytesRead += count;
}

bool ThirdPartyServer::PooledConnection::rewindInput(int64_t n) {
    return entry != nullptr && entry->stream->rewindInput(n);
}

uint32_t ThirdPartyServer::PooledConnection::closeInput() {
    if (entry == nullptr) {
        return 0;
    }
    JunctionConnectionPool::Entry* e = entry;
    entry = nullptr;
    if (keepAlive != 0 && reusable != 0 && e->stream->getReturnToPool() && pool != nullptr) {
        pool->putBack(e);
    } else {
        delete e;
    }
    return 0;
}

uint32_t ThirdPartyServer::PooledConnection::IOCtlInput(IOCtlActions action, void* arg) {
    if (action == IOCTL_WRITE_DONE) {
        reusable = arg != nullptr && *static_cast<const uint8_t*>(arg) != 0 ? 1 : 0;
        return 0;
    }
    return entry != nullptr ? entry->stream->IOCtlInput(action, arg) : TPS_S_READ_SOCKET;
}

uint32_t ThirdPartyServer::PooledConnection::getIOCtlInput(IOCtlActions action, void** out) {
    if (action == IOCTL_WRITE_DONE) {
        *out = &reusable;
        return 0;
    }
    if (entry == nullptr) {
        *out = nullptr;
        return TPS_S_READ_SOCKET;
    }
    return entry->stream->getIOCtlInput(action, out);
}

bool ThirdPartyServer::PooledConnection::readFinished() {
    return entry == nullptr || entry->stream->readFinished();
}

void ThirdPartyServer::PooledConnection::getBufferedData(char* buffer, uint64_t size,
                                                         uint64_t* count) {
    *count = 0;
    if (entry != nullptr) {
        entry->stream->getBufferedData(buffer, size, count);
    }
}

// --- ThirdPartyServer ---

ThirdPartyServer::ThirdPartyServer(const JunctionServerRecord& record)
    : JunctionServer(record), pool(new JunctionConnectionPool()) {}

ThirdPartyServer::~ThirdPartyServer() {
    // The health check must not run into a server whose connection part is gone.
    stop();
    JunctionConnectionPool::release(&pool);
}

const char* ThirdPartyServer::getVirtualHostName(const HTTPRequest*) const {
    return virtualHostName.c_str();
}

bool ThirdPartyServer::isProxyKind() const {
    uint32_t type = getType();
    return type == JCT_TYPE_TCPPROXY || type == JCT_TYPE_SSLPROXY;
}

uint64_t ThirdPartyServer::maxRead() const {
    const JunctionConfig* config = getJunctionConfig();
    int32_t limit = config != nullptr ? config->getInt(JunctionConfig::MAX_JCT_READ) : 0;
    return limit > 0 ? static_cast<uint64_t>(limit) : kMinMaxRead;
}

uint32_t ThirdPartyServer::resolveHost(const char* host, uint16_t port, uint32_t* family,
                                       std::string* text, sockaddr_storage* address,
                                       uint32_t* length, std::string* canonicalName) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = vx_cfg.server_ipv6_support != 0 ? AF_UNSPEC : AF_INET;
    bool wantCanonical = canonicalName != nullptr && host != nullptr && strchr(host, '.') == nullptr;
    if (wantCanonical) {
        hints.ai_flags |= AI_CANONNAME;
    }
    char service[8];
    snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    addrinfo* results = nullptr;
    int rc = host != nullptr && host[0] != '\0' ? getaddrinfo(host, service, &hints, &results)
                                                : EAI_NONAME;
    const addrinfo* found = nullptr;
    for (const addrinfo* a = rc == 0 ? results : nullptr; a != nullptr; a = a->ai_next) {
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            a->ai_addrlen <= sizeof(sockaddr_storage)) {
            found = a;
            break;
        }
    }
    if (found == nullptr) {
        if (results != nullptr) {
            freeaddrinfo(results);
        }
        JCT_LOG(VRW_SVC_ERROR, TPS_S_HOST_INFO, "%s", host != nullptr ? host : "");
        return TPS_S_UNKNOWN_HOST;
    }
    *family = static_cast<uint32_t>(found->ai_family);
    memset(address, 0, sizeof *address);
    memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = static_cast<uint32_t>(found->ai_addrlen);
    if (text != nullptr) {
        char buffer[INET6_ADDRSTRLEN + 1];
        const void* bin = found->ai_family == AF_INET6
                              ? static_cast<const void*>(
                                    &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr)
                              : static_cast<const void*>(
                                    &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
        const char* t = zinet_ntop_7_0_0(kszFamily(*family), bin, buffer, sizeof buffer);
        *text = t != nullptr ? t : "";
    }
    if (wantCanonical && results->ai_canonname != nullptr && results->ai_canonname[0] != '\0') {
        *canonicalName = results->ai_canonname;
    }
    freeaddrinfo(results);
    return 0;
}

uint32_t ThirdPartyServer::configure(const char* point, const JunctionServerRecord& record,
                                     const JunctionConfig* config) {
    serverFlags = record.flags;
    uint32_t st = JunctionServer::configure(point, record, config);
    if (st != 0) {
        return st;
    }
    if (record.host == nullptr || record.host[0] == '\0' || record.port == 0 ||
        record.port > 0xFFFF || record.proxyPort > 0xFFFF) {
        return TPS_S_INVALID_PARAMETERS;
    }
    port = static_cast<uint16_t>(record.port);
    proxyPort = static_cast<uint16_t>(record.proxyPort);
    hostName = record.host;
    if (record.proxyHost != nullptr) {
        proxyHost = record.proxyHost;
    }
    if (isProxyKind() && proxyHost.empty()) {
        return TPS_S_INVALID_PARAMETERS;
    }
    if (record.virtualHostName != nullptr) {
        virtualHostName = record.virtualHostName;
    }
    // Resolution; a failure here is tried again before the first exchange.
    uint32_t family = 0;
    uint32_t length = 0;
    std::string text;
    std::string canonical;
    uint32_t resolveStatus =
        isProxyKind() ? resolveHost(proxyHost.c_str(), proxyPort, &family, &text, &address,
                                    &length, nullptr)
                      : resolveHost(hostName.c_str(), port, &family, &text, &address, &length,
                                    &canonical);
    if (!canonical.empty()) {
        hostName = canonical;
    }
    // The Host value and the cookie host are known without the address; they are fixed here
    // so that no later resolution writes a text that request threads read.
    fillHostTexts();
    if (resolveStatus == 0) {
        addressFamily = family;
        addressText = text;
        addressLength = length;
        resolved.store(true, std::memory_order_release);
        st = addHostNames();
        if (st != 0) {
            return st;
        }
    }
    if (record.serverDN != nullptr) {
        serverDN = record.serverDN;
    }
    if (record.localAddress != nullptr) {
        localAddress = record.localAddress;
    }
    junctionFlags = record.junctionFlags;
    if (record.keyLabel != nullptr && record.keyLabel[0] != '\0') {
        authData = record.keyLabel;
    }
    uint32_t type = getType();
    bool ssl = type == JCT_TYPE_SSL || type == JCT_TYPE_SSLPROXY || type == JCT_TYPE_MUTUAL;
    if (ssl && vx_cfg.ssl_enable_duplicate_ssl_dn_not_found_msgs == 0 && serverDN.empty()) {
        JCT_LOG(VRW_SVC_WARNING, kNoServerDN, "%s", hostName.c_str());
    }
    if ((junctionFlags & JCT_MUTAUTHCERT) != 0 && !SSLConnection::verifyKeyLabel(authData.c_str())) {
        return TPS_S_KEY_LABEL_NOT_FOUND;
    }
    if ((serverFlags & ~(TPS_CASE_INSENSITIVE | TPS_WINDOWS_NAMES | JCT_VIRTUALHOSTJCT)) != 0) {
        return TPS_S_INVALID_PARAMETERS;
    }
    if ((serverFlags & TPS_WINDOWS_NAMES) != 0) {
        serverFlags |= TPS_CASE_INSENSITIVE;
    }
    queryContentsURL = record.queryContentsURL != nullptr && record.queryContentsURL[0] != '\0'
                           ? record.queryContentsURL
                           : "/cgi-bin/query_contents";
    ioTimeout = config->getInt(record.type == JCT_TYPE_SSL ? JunctionConfig::HTTPS_TIMEOUT
                                                           : JunctionConfig::HTTP_TIMEOUT);
    pool->init(point, *config);
    return 0;
}

void ThirdPartyServer::fillHostTexts() {
    const char* scheme = nullptr;
    uint16_t defaultPort = 0;
    getScheme(&scheme, &defaultPort);
    if (virtualHostName.empty()) {
        virtualHostName = hostName;
        if (port != defaultPort) {
            virtualHostName += ":" + std::to_string(port);
        }
    }
    if (cookieHostName.empty()) {
        size_t colon = virtualHostName.rfind(':');
        size_t bracket = virtualHostName.rfind(']');
        cookieHostName = colon != std::string::npos &&
                                 (bracket == std::string::npos || colon > bracket)
                             ? virtualHostName.substr(0, colon)
                             : virtualHostName;
    }
}

uint32_t ThirdPartyServer::addHostNames() {
    const char* scheme = nullptr;
    uint16_t defaultPort = 0;
    getScheme(&scheme, &defaultPort);
    bool portIsDefault = port == defaultPort;
    fillHostTexts();
    if ((serverFlags & JCT_VIRTUALHOSTJCT) != 0) {
        return 0;
    }
    uint16_t vport = defaultPort;
    size_t colon = virtualHostName.rfind(':');
    size_t bracket = virtualHostName.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        int n = atoi(virtualHostName.c_str() + colon + 1);
        if (n > 0 && n <= 0xFFFF) {
            vport = static_cast<uint16_t>(n);
        }
    }
    bool aliasing = vx_cfg.junction_hostname_aliasing != 0;
    const JunctionConfig* config = getJunctionConfig();
    bool dynamic = config != nullptr && config->getFlag(JunctionConfig::DYNAMIC_ADDRESSES);
    if (aliasing) {
        addServerURL(scheme, hostName.c_str(), port, portIsDefault);
    }
    if (!dynamic && !isProxyKind() && !addressText.empty()) {
        std::string host = addressFamily == AF_INET6 ? "[" + addressText + "]" : addressText;
        addServerURL(scheme, host.c_str(), port, portIsDefault);
    }
    if (aliasing) {
        addServerURL(scheme, virtualHostName.c_str(), port, portIsDefault);
    } else {
        addServerURL(scheme, cookieHostName.c_str(), vport, vport == defaultPort);
    }
    // The first label of a host name (an address has none).
    const std::string& name = aliasing ? hostName : cookieHostName;
    size_t dot = name.find('.');
    if (dot != std::string::npos && dot > 0 && !isNumericAddress(name)) {
        std::string label = name.substr(0, dot);
        if (aliasing) {
            addServerURL(scheme, label.c_str(), port, portIsDefault);
        } else {
            addServerURL(scheme, label.c_str(), vport, vport == defaultPort);
        }
    }
    return 0;
}

uint32_t ThirdPartyServer::resolveAddress() {
    if (resolved.load(std::memory_order_acquire)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(resolveMutex);
    if (resolved.load(std::memory_order_relaxed)) {
        return 0;
    }
    uint32_t family = 0;
    uint32_t length = 0;
    std::string text;
    sockaddr_storage found{};
    // The host name stays as configured: request threads read it without a lock.
    uint32_t st = isProxyKind() ? resolveHost(proxyHost.c_str(), proxyPort, &family, &text,
                                              &found, &length, nullptr)
                                : resolveHost(hostName.c_str(), port, &family, &text, &found,
                                              &length, nullptr);
    if (st != 0) {
        return st;
    }
    address = found;
    addressFamily = family;
    addressText = text;
    addressLength = length;
    resolved.store(true, std::memory_order_release);
    return addHostNames();
}

uint32_t ThirdPartyServer::getConnectAddress(sockaddr_storage* buffer, uint32_t* length,
                                             const sockaddr** out) {
    const JunctionConfig* config = getJunctionConfig();
    if (config == nullptr || !config->getFlag(JunctionConfig::DYNAMIC_ADDRESSES)) {
        uint32_t st = resolveAddress();
        if (st != 0) {
            return st;
        }
        *length = addressLength;
        *out = reinterpret_cast<const sockaddr*>(&address);
        return 0;
    }
    uint32_t family = 0;
    uint32_t st = isProxyKind() ? resolveHost(proxyHost.c_str(), proxyPort, &family, nullptr,
                                              buffer, length, nullptr)
                                : resolveHost(hostName.c_str(), port, &family, nullptr, buffer,
                                              length, nullptr);
    if (st != 0) {
        return st;
    }
    *out = reinterpret_cast<const sockaddr*>(buffer);
    return 0;
}

bool ThirdPartyServer::isSameServer(const ThirdPartyServer& other) const {
    const JunctionConfig* config = getJunctionConfig();
    bool dynamic = config != nullptr && config->getFlag(JunctionConfig::DYNAMIC_ADDRESSES);
    if (dynamic || !isResolved() || !other.isResolved()) {
        const std::string& mine = proxyHost.empty() ? hostName : proxyHost;
        const std::string& theirs = other.proxyHost.empty() ? other.hostName : other.proxyHost;
        return strcasecmp(mine.c_str(), theirs.c_str()) == 0;
    }
    if (addressFamily != other.addressFamily) {
        return false;
    }
    unsigned char a[16];
    unsigned char b[16];
    int family = kszFamily(addressFamily);
    bool okA = zinet_pton_7_0_0(family, addressText.c_str(), a) == 1;
    bool okB = zinet_pton_7_0_0(family, other.addressText.c_str(), b) == 1;
    if (okA && okB) {
        return memcmp(a, b, family == 2 ? 4 : 16) == 0;
    }
    if (!okA && !okB) {
        return addressText == other.addressText;
    }
    return false;
}

uint32_t ThirdPartyServer::checkCompatible(const JunctionServer& other) const {
    uint32_t st = JunctionServer::checkCompatible(other);
    if (st != 0) {
        return st;
    }
    const auto* o = dynamic_cast<const ThirdPartyServer*>(&other);
    if (o == nullptr) {
        return 0;
    }
    if (serverFlags != o->serverFlags) {
        return TPS_S_DIFFERENT_OPTIONS;
    }
    if (!isSameServer(*o) || port != o->port) {
        return 0;
    }
    if (!proxyHost.empty()) {
        if (strcasecmp(hostName.c_str(), o->hostName.c_str()) != 0) {
            return 0;
        }
        return strcasecmp(proxyHost.c_str(), o->proxyHost.c_str()) == 0 &&
                       proxyPort == o->proxyPort
                   ? static_cast<uint32_t>(TPS_S_SAME_SERVER_TWICE)
                   : 0u;
    }
    return TPS_S_SAME_SERVER_TWICE;
}

uint32_t ThirdPartyServer::fillRecord(JunctionServerRecord* record) {
    record->host = dupOrNull(hostName);
    record->proxyHost = dupOrNull(proxyHost);
    record->virtualHostName = dupOrNull(virtualHostName);
    record->queryContentsURL = dupOrNull(queryContentsURL);
    record->serverDN = dupOrNull(serverDN);
    record->localAddress = dupOrNull(localAddress);
    record->keyLabel = dupOrNull(authData);
    record->port = port;
    record->proxyPort = proxyPort;
    record->flags = serverFlags;
    record->junctionFlags = junctionFlags;
    return 0;
}

uint32_t ThirdPartyServer::probe(std::string* detail) {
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
    st = connect(target, length, &stream);
    if (st == 0) {
        stream->closeStream();
        delete stream;
    }
    return st;
}

uint32_t ThirdPartyServer::newConnection(JunctionConnectionPool::Entry** entry) {
    *entry = nullptr;
    sockaddr_storage buffer{};
    uint32_t length = 0;
    const sockaddr* target = nullptr;
    uint32_t st = getConnectAddress(&buffer, &length, &target);
    if (st != 0) {
        return st;
    }
    return newConnectionTo(target, length, entry);
}

uint32_t ThirdPartyServer::newConnectionTo(const sockaddr* target, uint32_t length,
                                           JunctionConnectionPool::Entry** entry) {
    *entry = nullptr;
    DuplexByteStream* stream = nullptr;
    uint32_t st = connect(target, length, &stream);
    // The certificate checks and a proxy's refusal of the tunnel say more than "not
    // responding".
    if (st == kswssl::kNoServerCert || st == kswssl::kNoServerCertDN ||
        st == kswssl::kDNMismatch || st == TPS_S_TUNNEL_REFUSED || st == TPS_S_NO_MEMORY) {
        return st;
    }
    if (st != 0) {
        return TPS_S_NOT_RESPONDING;
    }
    *entry = new (std::nothrow) JunctionConnectionPool::Entry(stream);
    if (*entry == nullptr) {
        stream->closeStream();
        delete stream;
        JCT_LOG(VRW_SVC_ERROR, TPS_S_NO_MEMORY, "");
        return TPS_S_NO_MEMORY;
    }
    return 0;
}

uint32_t ThirdPartyServer::getConnection(HTTPRequest* request,
                                         JunctionConnectionPool::Entry** entry,
                                         JunctionConnectionPool** poolOut, bool* reused) {
    *poolOut = pool;
    *entry = pool->take(request);
    if (*entry != nullptr) {
        *reused = true;
        return 0;
    }
    *reused = false;
    return newConnection(entry);
}

JunctionConnectionPool* ThirdPartyServer::poolFor(const HTTPRequest*) const { return pool; }

bool ThirdPartyServer::prepareRetry(HTTPRequest* request) {
    poolFor(request)->flush();
    return request->getMessageBody().rewindInput(0);
}

uint32_t ThirdPartyServer::exchange(HTTPRequest* request, HTTPResponse* response,
                                    uint64_t limit, JunctionConnectionPool::Entry* entry,
                                    bool reused, bool failoverOnRead, bool* retry) {
    *retry = false;
    HTTPMsgBody& body = request->getRealMessageBody();
    uint64_t bodyBefore = body.getNumRead();
    JunctionConnectionPool* home = poolFor(request);
    auto* connection = new (std::nothrow) PooledConnection(entry, home);
    if (connection == nullptr) {
        delete entry;
        JCT_LOG(VRW_SVC_ERROR, TPS_S_NO_MEMORY, "");
        return TPS_S_NO_MEMORY;
    }
    uint32_t writeStatus = 0;
    uint32_t parse = 0;
    uint64_t answered = 0;
    uint32_t lastRead = 0;
    {
        // The health check's socket, for stop() to shut down, only while the exchange runs.
        if (entry->socket == -2) {
            entry->socket = socketOf(entry->stream);
        }
        PingSocket ping(*this, entry->socket);
        HTTPWriter writer;
        writeStatus = writer.writeRequest(request, entry->stream);
        HTTPParser parser(limit);
        parse = parser.parseResponse(connection, response, 1);
        answered = connection->bytesRead;
        lastRead = connection->lastReadStatus;
    }
    // Part of the body went out: the back end may act on it, so no other server gets it.
    bool bodyPartlySent = writeStatus != 0 && body.getNumRead() > bodyBefore;
    if (parse != 0) {
        if (response->getRealMessageBody().hasStream() != 0) {
            response->clearMessageBody();
        } else {
            delete connection;
        }
        // A pooled connection the back end had closed answers nothing at all (a time-out is a
        // slow server that may be working on the request: never sent again).
        bool stale = reused && parse == VX_HTTP_BAD_STATUS_LINE && answered == 0 &&
                     !isTimeout(lastRead);
        if (!stale) {
            if (writeStatus == 0) {
                return parse;
            }
            return bodyPartlySent ? TPS_S_WRITE_NO_DISPATCH : writeStatus;
        }
        home->flush();
        if (!failoverOnRead) {
            return VX_HTTP_BAD_STATUS_LINE;
        }
        *retry = true;
        return VX_HTTP_BAD_STATUS_LINE;
    }
    // The back end answered: its answer stands even when the request could not be written
    // whole, but such a connection is never kept.
    uint32_t code = response->getStatusCode();
    // After a 101 the connection speaks another protocol: never kept.
    bool keepAlive = writeStatus == 0 && code != 101 &&
                     !saysClose(response->getHeaders().getZString(HTTP_HDR_CONNECTION)) &&
                     isHTTP11(request->getHTTPVersion()) && isHTTP11(response->getHTTPVersion());
    connection->setKeepAlive(keepAlive);
    if (responseHasBody(request, response) == 0 || code == 503) {
        if (code != 503) {
            uint8_t whole = 1;
            connection->IOCtlInput(IOCTL_WRITE_DONE, &whole);
        }
        // Closing the body stream returns the connection to the pool or closes it.
        response->clearMessageBody();
    }
    return code == 503 ? static_cast<uint32_t>(TPS_S_NOT_RESPONDING) : 0u;
}

uint32_t ThirdPartyServer::doSendRequest(HTTPRequest* request, HTTPResponse* response) {
    uint64_t limit = maxRead();
    uint32_t st = resolveAddress();
    if (st != 0) {
        return st;
    }
    request->getHeaders().put(HTTP_HDR_HOST, getVirtualHostName(request));
    translog_event(8);
    bool failoverOnRead = vx_cfg.junction_persistent_failover_on_read != 0;
    bool retried = false;
    for (;;) {
        JunctionConnectionPool::Entry* entry = nullptr;
        JunctionConnectionPool* from = nullptr;
        bool reused = false;
        st = getConnection(request, &entry, &from, &reused);
        if (st != 0) {
            return st;
        }
        bool retry = false;
        st = exchange(request, response, limit, entry, reused && !retried, failoverOnRead,
                      &retry);
        if (!retry) {
            return st;
        }
        // Once, on a new connection, the body from its start.
        retried = true;
        if (!prepareRetry(request)) {
            return TPS_S_WRITE_NO_DISPATCH;
        }
        response->clear();
    }
}

uint32_t ThirdPartyServer::doListObjects(const char* path, std::vector<std::string>* list) {
    list->clear();
    HTTPRequest request;
    HTTPResponse response;
    request.setMethod("GET");
    request.setMessageBody(new EmptyStream(), 1);
    bool encoded = vx_cfg.query_contents_query_contents_uriencoded != 0;
    std::string uri = queryContentsURL + "?dirlist=";
    if (encoded) {
        char* escaped = uri_encode_redirect_query(path != nullptr ? path : "");
        uri += escaped != nullptr ? escaped : "";
        free(escaped);
    } else {
        uri += path != nullptr ? path : "";
    }
    request.getUrl().setRequestURI(uri.c_str());
    request.getHeaders().put("x-query-contents-uriencoded", encoded ? "yes" : "no");
    request.setHTTPVersion("HTTP/1.0");
    uint32_t type = getType();
    if ((type == JCT_TYPE_SSL || type == JCT_TYPE_SSLPROXY || type == JCT_TYPE_MUTUAL) &&
        (junctionFlags & JCT_MUTAUTHBA) != 0) {
        size_t lf = authData.find('\n');
        if (lf == std::string::npos) {
            return TPS_S_LIST_FAILED;
        }
        std::string pair = authData.substr(0, lf) + ":" + authData.substr(lf + 1);
        char* b64 = base64_std_encode(reinterpret_cast<const unsigned char*>(pair.data()),
                                      static_cast<uint32_t>(pair.size()));
        memset(pair.data(), 0, pair.size());
        if (b64 == nullptr) {
            return TPS_S_NO_MEMORY;
        }
        std::string value = std::string("Basic ") + b64;
        memset(b64, 0, strlen(b64));
        free(b64);
        request.getHeaders().put("authorization", value.c_str());
        memset(value.data(), 0, value.size());
    }
    // listObjects holds the read side of the lock already.
    uint32_t st = sendRequestHeld(&request, &response);
    if (st != 0) {
        return st;
    }
    uint32_t code = response.getStatusCode();
    if (code == 403) {
        return TPS_S_HTTP_403;
    }
    if (code == 404) {
        return TPS_S_NO_QUERY_CONTENTS;
    }
    if (code != 200) {
        JCT_LOG(VRW_SVC_ERROR, TPS_S_LIST_FETCH_STATUS, "%d", static_cast<int>(code));
        return TPS_S_LIST_FAILED;
    }
    StreamTokenizer lines(&response.getMessageBody());
    if (!lines.nextToken()) {
        return TPS_S_LIST_FAILED;
    }
    int first = atoi(lines.getToken().c_str());
    if (first == 102) {
        return JCT_S_OBJECT_MISSING;
    }
    if (first == 103) {
        return TPS_S_NOT_A_DIRECTORY;
    }
    if (first != 100) {
        return TPS_S_LIST_FAILED;
    }
    bool lower = (serverFlags & TPS_CASE_INSENSITIVE) != 0;
    while (lines.nextToken()) {
        std::string name = lines.getToken();
        size_t slash = name.find('/');
        bool directory = slash != std::string::npos;
        if (directory) {
            name.resize(slash);
        }
        if (lower) {
            for (char& c : name) {
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
            }
        }
        if (list->size() == list->capacity()) {
            list->reserve(list->size() + 20);
        }
        list->push_back(directory ? name + "/" : name);
    }
    return 0;
}
