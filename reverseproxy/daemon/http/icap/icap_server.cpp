/*
 * Reads the ICAP stanzas of the instance file into a hash table of servers and runs request or
 * response modification against one of them. Loading checks each stanza, and init splits the URL
 * and tries to resolve the host. An exchange then connects, has ICAPWriter send the message and
 * ICAPParser read the answer into the same request or response objects. The resolved address is
 * the state that concurrent exchanges share and may still change, so it is touched under the
 * server's lock. The table has no lock, so loading must be finished before other threads look
 * servers up.
 */
#include "reverseproxy/daemon/http/icap/icap_server.h"

#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/http/icap/icap_parser.h"
#include "reverseproxy/daemon/http/icap/icap_writer.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/jct_log.h"
#include "reverseproxy/daemon/ras/translog.h"
#include "reverseproxy/daemon/ras/vx_arm.h"
#include "reverseproxy/datastreams/buffered_duplex_stream.h"
#include "reverseproxy/datastreams/tcp_connection.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/stanza.h"

namespace {

constexpr uint32_t kCodedBody = 0x38cf0431;  // HTTP 502
constexpr char kStanzaPrefix[] = "ICAP:";
// sizeof counts the terminating NUL, hence the minus one: 5 here and 7 for the scheme below.
constexpr size_t kStanzaPrefixLength = sizeof kStanzaPrefix - 1;
constexpr char kScheme[] = "icap://";
constexpr size_t kSchemeLength = sizeof kScheme - 1;

// The snoop component of ICAP connections (the request-log set-up registers it too).
ks_trace_component_public* icap_snoop() {
    // The static's initialiser runs once even when several threads arrive together. It asks for an
    // existing handle first, because the component may already have been registered elsewhere.
    static ks_trace_component_public* component = [] {
        ks_trace_component_public* c = nullptr;
        if (ks_trace_get_handle("ksweb.snoop.icap", &c) != 0) {
            ks_trace_register_component("ksweb.snoop.icap", &c);
        }
        return c;
    }();
    return component;
}

// Stricter than strtoul, which would accept leading blanks, a sign or trailing text: "", "-1", "
// 10" and "10s" are all refused here.
bool all_digits(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

// The value of a key of the current stanza (a copy), or false after logging it missing, with
// the line of the file at path that names the stanza.
bool stanza_value(stzFile* h, const char* path, const char* key, std::string* value) {
    // Moves the handle to the key's entry, and h->value then belongs to that entry. That is why
    // the value is copied out before the next key is looked up.
    if (stzMoveEntryInStanza(h, key) != 1 || h->value == nullptr) {
        JCT_LOG(VRW_SVC_ERROR, ICAP_S_ITEM_MISSING_MSG, "%s%s", h->stanzaName, key);
        config_log_item_place(path, h->stanzaName, key, nullptr, VRW_SVC_ERROR);
        return false;
    }
    *value = h->value;
    return true;
}

}  // namespace

// ---- ICAPServer ----

uint32_t ICAPServer::init(const char* name, const char* url, uint32_t transaction,
                          uint32_t timeout) {
    m_name = name != nullptr ? name : "";
    m_url = url != nullptr ? url : "";
    m_transaction = transaction;
    m_timeout = timeout;
    const char* slash = nullptr;
    if (strncmp(m_url.c_str(), kScheme, kSchemeLength) == 0) {
        slash = strchr(m_url.c_str() + kSchemeLength, '/');
    }
    if (slash == nullptr) {
        JCT_LOG(VRW_SVC_ERROR, ICAP_S_INVALID_URL, "");
        return ICAP_S_INVALID_URL;
    }
    std::string hostPart(m_url.c_str() + kSchemeLength, slash);
    size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
        m_host = hostPart.substr(0, colon);
        m_port = hostPart.substr(colon + 1);
        if (!all_digits(m_port.c_str())) {
            JCT_LOG(VRW_SVC_ERROR, ICAP_S_INVALID_URL, "");
            return ICAP_S_INVALID_URL;
        }
    } else {
        m_host = hostPart;
        m_port = "1344";
    }
    // resolve writes the address and expects its caller to hold the lock exclusively. Its status
    // is dropped here, so init can return 0 with m_addressLength still 0.
    std::unique_lock<std::shared_mutex> hold(m_lock);
    resolve();
    return 0;
}

bool ICAPServer::isResolved() const {
    std::shared_lock<std::shared_mutex> hold(m_lock);
    return m_addressLength != 0;
}

// Under the exclusive hold of the lock.
uint32_t ICAPServer::resolve() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AF_UNSPEC admits IPv6 results, so without the IPv6 setting the lookup is limited to IPv4.
    hints.ai_family = vx_cfg.server_ipv6_support != 0 ? AF_UNSPEC : AF_INET;
    addrinfo* results = nullptr;
    int rc = getaddrinfo(m_host.c_str(), m_port.c_str(), &hints, &results);
    if (rc != 0) {
        JCT_LOG(VRW_SVC_ERROR, ICAP_S_HOST_INFO_MSG, "%s", m_host.c_str());
        return ICAP_S_UNKNOWN_HOST;
    }
    uint32_t st = ICAP_S_UNKNOWN_HOST;
    // Keeps the first IPv4 or IPv6 address that fits and ignores the rest, so a connection failure
    // does not try another address of the host. When none fits, the stored length stays as it was
    // and the caller gets ICAP_S_UNKNOWN_HOST.
    for (const addrinfo* a = results; a != nullptr; a = a->ai_next) {
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            a->ai_addrlen <= sizeof m_address) {
            memcpy(&m_address, a->ai_addr, a->ai_addrlen);
            m_addressLength = static_cast<uint32_t>(a->ai_addrlen);
            st = 0;
            break;
        }
    }
    freeaddrinfo(results);
    return st;
}

uint32_t ICAPServer::connect(BufferedDuplexStream** stream) {
    *stream = nullptr;
    sockaddr_storage address{};
    uint32_t length = 0;
    {
        // The address is copied out so that the lock is not held while the connection is opened;
        // otherwise a slow server would block a thread waiting for the exclusive lock.
        std::shared_lock<std::shared_mutex> hold(m_lock);
        address = m_address;
        length = m_addressLength;
    }
    if (length == 0) {
        std::unique_lock<std::shared_mutex> hold(m_lock);
        // A shared hold cannot be upgraded, so the lock was free for a moment and another thread
        // may have resolved the host meanwhile. Checking again avoids a second lookup.
        if (m_addressLength == 0) {
            uint32_t st = resolve();
            if (st != 0) {
                return st;
            }
        }
        address = m_address;
        length = m_addressLength;
    }
    auto* connection = new (std::nothrow) TCPConnection();
    if (connection == nullptr) {
        JCT_LOG(VRW_SVC_ERROR, ICAP_S_NO_MEMORY, "");
        return ICAP_S_NO_MEMORY;
    }
    // Set before the connection is opened, so it is in place for every later use of the
    // connection.
    connection->setTimeout(m_timeout);
    connection->replaceSnoopTrace(icap_snoop());
    if (connection->openConnection(nullptr, reinterpret_cast<const sockaddr*>(&address),
                                   length) != 0) {
        delete connection;
        std::string where = m_host + ":" + m_port;
        JCT_LOG(VRW_SVC_ERROR, ICAP_S_CONNECT_MSG, "%s", where.c_str());
        return ICAP_S_CONNECT_FAILED;
    }
    // Without a positive configured size the stream's own default buffer sizes apply.
    const int32_t size = vx_cfg.junction_io_buffer_size;
    BufferedDuplexStream* buffered =
        size > 0 ? new (std::nothrow) BufferedDuplexStream(connection, static_cast<uint64_t>(size),
                                                           static_cast<uint64_t>(size), true)
                 : new (std::nothrow) BufferedDuplexStream(connection, true);
    if (buffered == nullptr) {
        // No wrapper exists to take the connection over, so it must be closed and freed here.
        connection->closeStream();
        delete connection;
        JCT_LOG(VRW_SVC_ERROR, ICAP_S_NO_MEMORY, "");
        return ICAP_S_NO_MEMORY;
    }
    *stream = buffered;
    return 0;
}

uint32_t ICAPServer::exchange(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                              bool* responded) {
    *responded = false;
    const bool isReqmod = m_transaction == kReqmod;
    BufferedDuplexStream* stream = nullptr;
    // Connecting comes before the ARM and translog calls, so an exchange that never got a
    // connection returns without leaving a start event that has no matching stop.
    uint32_t st = connect(&stream);
    if (st != 0) {
        return st;
    }
    VxArm* arm = context != nullptr ? context->arm : nullptr;
    const char* method = isReqmod ? "REQMOD" : "RESPMOD";
    if (arm != nullptr && VxArm::isWebRequestActive(arm)) {
        VxArm::startICAPRequest(arm, m_name.c_str(), method, m_url.c_str());
    }
    // The events come in pairs around the exchange: 16 and 17 for REQMOD, 18 and 19 for RESPMOD.
    translog_event(isReqmod ? 16 : 18);
    ICAPWriter writer(m_url.c_str(), m_host.c_str());
    st = isReqmod ? writer.writeReqmod(request, stream)
                  : writer.writeRespmod(request, response, stream);
    // The parser runs only after a complete write. Either step's failure ends up in st and shares
    // the clean-up below.
    if (st == 0) {
        ICAPParser parser;
        st = parser.parseICAPResponse(stream, request, response, responded);
    }
    translog_event(isReqmod ? 17 : 19);
    if (arm != nullptr) {
        VxArm::stopICAPRequest(arm, ARM_STATUS_GOOD);
    }
    // Ownership turns on st: after success the stream belongs to the parsed message or is already
    // deleted, so touching it here would be a use after free. After a failure it is still this
    // method's to close and delete.
    if (st != 0) {
        // The answer's message holds no part of the stream when the parse failed.
        stream->closeStream();
        delete stream;
        *responded = false;
    }
    return st;
}

uint32_t ICAPServer::reqmod(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                            bool* responded) {
    *responded = false;
    // A server of the other kind reports success with nothing changed, so a caller can run a mixed
    // list of servers without sorting it first.
    if (m_transaction != kReqmod) {
        return 0;
    }
    return exchange(context, request, response, responded);
}

uint32_t ICAPServer::respmod(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                             bool* responded) {
    *responded = false;
    if (m_transaction != kRespmod) {
        return 0;
    }
    // A body that still carries a transfer coding the back end kept would reach the ICAP
    // server as text it is not (the encapsulated head cannot name the coding): the response
    // is refused (bad gateway) rather than passed by unexamined.
    const char* codings = response->getHeaders().get(HTTP_HDR_TRANSFER_ENCODING);
    // An empty header value counts as no coding and lets the exchange go ahead.
    if (codings != nullptr && *codings != '\0') {
        return kCodedBody;
    }
    return exchange(context, request, response, responded);
}

// ---- ICAPServerTable ----

ICAPServerTable::~ICAPServerTable() {
    // head is a reference to the bucket slot, so stepping it to e->next before the delete unlinks
    // the entry and leaves the slot null at the end.
    for (Entry*& head : m_buckets) {
        while (head != nullptr) {
            Entry* e = head;
            head = e->next;
            if (m_owning) {
                delete e->server;
            }
            delete e;
        }
    }
}

ICAPServerTable& ICAPServerTable::global() {
    // Built on first use and destroyed at process exit, together with the servers it owns.
    static ICAPServerTable table(true);
    return table;
}

uint32_t ICAPServerTable::hashOf(const char* name) {
    uint32_t h = 5381;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
        // For "a": 5381 * 33 = 177573, xor 97 gives 177604, and 177604 % 148 puts it in bucket 4.
        // Overflow on longer names simply wraps, as the type is unsigned.
        h = (h * 33) ^ *p;
    }
    return h;
}

ICAPServer* ICAPServerTable::find(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    const uint32_t h = hashOf(name);
    for (const Entry* e = m_buckets[h % kBuckets]; e != nullptr; e = e->next) {
        // The stored hash is compared first, so names are compared only when the hashes agree. The
        // match is case-sensitive.
        if (e->hash == h && e->name == name) {
            return e->server;
        }
    }
    return nullptr;
}

void ICAPServerTable::put(const char* name, ICAPServer* server) {
    const uint32_t h = hashOf(name);
    Entry*& head = m_buckets[h % kBuckets];
    for (Entry* e = head; e != nullptr; e = e->next) {
        if (e->hash == h && e->name == name) {
            // Putting the same pointer again must not delete it. After a real replacement in an
            // owning table, pointers to the old server that find returned earlier are dangling.
            if (m_owning && e->server != server) {
                delete e->server;
            }
            e->server = server;
            return;
        }
    }
    // The old head is read into the new entry's next before head is overwritten, so the chain
    // stays whole.
    head = new Entry{h, name, server, head};
    ++m_count;
}

// The first bad stanza stops the load, but servers from earlier stanzas stay in the table.
// m_loaded is then still false, so another call reads the file again and put replaces those
// servers. Two stanzas with the same name leave the later one in place.
uint32_t ICAPServerTable::load(const char* path) {
    if (m_loaded) {
        return 0;
    }
    int error = 0;
    stzFile* h = stzFileOpen(path, STZ_READ, &error);
    if (h == nullptr) {
        JCT_LOG(VRW_SVC_ERROR, ICAP_S_OPEN_FAILED, "%s%d", path != nullptr ? path : "", error);
        return ICAP_S_OPEN_FAILED;
    }
    uint32_t st = 0;
    for (int more = stzMoveFirstStanza(h); more == 1 && h->stanzaName != nullptr;
         more = stzMoveNextStanza(h)) {
        if (strncmp(h->stanzaName, kStanzaPrefix, kStanzaPrefixLength) != 0) {
            continue;
        }
        const std::string stanza = h->stanzaName;
        std::string url;
        std::string transaction;
        std::string timeout;
        if (!stanza_value(h, path, "URL", &url) ||
            !stanza_value(h, path, "transaction", &transaction)) {
            st = ICAP_S_LOAD_FAILED;
            break;
        }
        if (transaction != "req" && transaction != "rsp") {
            JCT_LOG(VRW_SVC_ERROR, ICAP_S_INVALID_VALUE, "%s%s%s", stanza.c_str(), "transaction",
                    transaction.c_str());
            config_log_item_place(path, stanza.c_str(), "transaction", nullptr, VRW_SVC_ERROR);
            st = ICAP_S_INVALID_VALUE;
            break;
        }
        if (!stanza_value(h, path, "timeout", &timeout)) {
            st = ICAP_S_LOAD_FAILED;
            break;
        }
        // strtoul reports overflow only through errno and does not clear it, so an old error would
        // otherwise refuse a good value.
        errno = 0;
        char* end = nullptr;
        unsigned long seconds = strtoul(timeout.c_str(), &end, 10);
        // The comparison matters where unsigned long has 64 bits: 4294967295 is accepted, while
        // 4294967296 would become 0 in the cast below.
        if (!all_digits(timeout.c_str()) || errno != 0 || seconds > UINT32_MAX) {
            JCT_LOG(VRW_SVC_ERROR, ICAP_S_INVALID_VALUE, "%s%s%s", stanza.c_str(), "timeout",
                    timeout.c_str());
            config_log_item_place(path, stanza.c_str(), "timeout", nullptr, VRW_SVC_ERROR);
            st = ICAP_S_INVALID_VALUE;
            break;
        }
        auto* server = new (std::nothrow) ICAPServer();
        if (server == nullptr) {
            JCT_LOG(VRW_SVC_ERROR, ICAP_S_NO_MEMORY, "");
            st = ICAP_S_NO_MEMORY;
            break;
        }
        // "ICAP:in" is stored as "in", the name that find expects.
        const std::string name = stanza.substr(kStanzaPrefixLength);
        st = server->init(name.c_str(), url.c_str(), transaction == "req" ? 0u : 1u,
                          static_cast<uint32_t>(seconds));
        if (st != 0) {
            // The server is not in the table yet, so nothing else would free it.
            delete server;
            break;
        }
        put(name.c_str(), server);
    }
    // Errors inside the loop break out rather than return, so the file is closed on every path
    // from here.
    stzFileClose(h);
    if (st == 0) {
        m_loaded = true;
    }
    return st;
}

// ---- entry points ----

uint32_t ICAPServerTable_load(const char* path) { return ICAPServerTable::global().load(path); }

ICAPServer* icap_find_server(const char* name) { return ICAPServerTable::global().find(name); }

uint32_t icap_server_count() { return ICAPServerTable::global().count(); }

uint32_t icap_reqmod(ICAPServer* server, h_s_t* context, HTTPRequest* request,
                     HTTPResponse* response, bool* responded) {
    // The server is used without a check, so a null result of icap_find_server must be handled
    // before this call.
    return server->reqmod(context, request, response, responded);
}

uint32_t icap_respmod(ICAPServer* server, h_s_t* context, HTTPRequest* request,
                      HTTPResponse* response) {
    // respmod needs somewhere to store the flag, but the caller of this entry point gets only the
    // status.
    bool responded = false;
    return server->respmod(context, request, response, &responded);
}
