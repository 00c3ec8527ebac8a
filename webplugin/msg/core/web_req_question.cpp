#include "webplugin/msg/core/web_req_question.h"

#include <cstring>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/proxyif/ipc/class_new.h"

namespace {

uint32_t string_if(uint32_t flags, uint32_t flag, const GTWProxyIFMsgString& item,
                   GTWStringRef* out) {
    if ((flags & flag) == 0) {
        out->set(static_cast<const char*>(nullptr));
        return GTW_S_NOT_AVAILABLE;
    }
    out->set(item.get());
    return GTW_S_OK;
}

void set_flag(GTWProxyIFMsgInt& flags, uint32_t flag, bool on) {
    uint32_t f = static_cast<uint32_t>(flags.get());
    flags.set(static_cast<int32_t>(on ? (f | flag) : (f & ~flag)));
}

int32_t write_one(GTWProxyIFMsgData& item, char* at, int32_t size) {
    return item.marshal(reinterpret_cast<int32_t*>(at), size);
}

// Flags, then up to three items named by flags 0x1, 0x2 and 0x4.
int32_t part_size(GTWProxyIFMsgInt& flags, GTWProxyIFMsgData* items[3]) {
    int32_t n = 4;
    for (int i = 0; i < 3; ++i)
        if (flags.get() & (1 << i))
            n += items[i]->marshal(nullptr, 0);
    return n;
}
int32_t part_write(GTWProxyIFMsgInt& flags, GTWProxyIFMsgData* items[3], char* at,
                   int32_t size) {
    int32_t n = write_one(flags, at, size);
    for (int i = 0; i < 3; ++i)
        if (flags.get() & (1 << i))
            n += write_one(*items[i], at + n, size - n);
    return n;
}
uint32_t part_read(GTWProxyIFMsgInt& flags, GTWProxyIFMsgData* items[3], const char* payload,
                   int32_t length, int32_t* cursor) {
    if (uint32_t st = gtw_msg_read_from(payload, length, cursor, flags))
        return st;
    for (int i = 0; i < 3; ++i) {
        if (flags.get() & (1 << i)) {
            if (uint32_t st = gtw_msg_read_from(payload, length, cursor, *items[i]))
                return st;
        }
    }
    return GTW_S_OK;
}

}  // namespace

// ---- Server part ---------------------------------------------------------------------------

uint32_t GTWWebReqServerQuestion::getVHostID(GTWStringRef* id) const {
    return string_if(static_cast<uint32_t>(m_flags.get()), GTW_PART_ITEM1, m_vhost, id);
}
uint32_t GTWWebReqServerQuestion::getName(GTWStringRef* name) const {
    return string_if(static_cast<uint32_t>(m_flags.get()), GTW_PART_ITEM2, m_name, name);
}
uint32_t GTWWebReqServerQuestion::getPort(int* port) const {
    if ((m_flags.get() & GTW_PART_ITEM3) == 0)
        return GTW_S_NOT_AVAILABLE;
    *port = m_port.get();
    return GTW_S_OK;
}
void GTWWebReqServerQuestion::setVHostID(const GTWStringRef& id) {
    m_vhost.set(id);
    set_flag(m_flags, GTW_PART_ITEM1, true);
}
void GTWWebReqServerQuestion::setName(const GTWStringRef& name) {
    m_name.set(name);
    set_flag(m_flags, GTW_PART_ITEM2, true);
}
void GTWWebReqServerQuestion::setPort(int port) {
    m_port.set(port);
    set_flag(m_flags, GTW_PART_ITEM3, true);
}
int32_t GTWWebReqServerQuestion::size() {
    GTWProxyIFMsgData* items[3] = {&m_vhost, &m_name, &m_port};
    return part_size(m_flags, items);
}
int32_t GTWWebReqServerQuestion::write(char* at, int32_t size) {
    GTWProxyIFMsgData* items[3] = {&m_vhost, &m_name, &m_port};
    return part_write(m_flags, items, at, size);
}
uint32_t GTWWebReqServerQuestion::read(const char* payload, int32_t length, int32_t* cursor) {
    GTWProxyIFMsgData* items[3] = {&m_vhost, &m_name, &m_port};
    return part_read(m_flags, items, payload, length, cursor);
}

// ---- Certificate part ----------------------------------------------------------------------

uint32_t GTWWebReqCertQuestion::getIssuerDN(GTWStringRef* dn) const {
    return string_if(static_cast<uint32_t>(m_flags.get()), GTW_PART_ITEM1, m_items[0], dn);
}
uint32_t GTWWebReqCertQuestion::getSubjectDN(GTWStringRef* dn) const {
    return string_if(static_cast<uint32_t>(m_flags.get()), GTW_PART_ITEM2, m_items[1], dn);
}
uint32_t GTWWebReqCertQuestion::getSerialNumber(GTWStringRef* serial) const {
    return string_if(static_cast<uint32_t>(m_flags.get()), GTW_PART_ITEM3, m_items[2], serial);
}
void GTWWebReqCertQuestion::setIssuerDN(const GTWStringRef& dn) {
    m_items[0].set(dn);
    set_flag(m_flags, GTW_PART_ITEM1, true);
}
void GTWWebReqCertQuestion::setSubjectDN(const GTWStringRef& dn) {
    m_items[1].set(dn);
    set_flag(m_flags, GTW_PART_ITEM2, true);
}
void GTWWebReqCertQuestion::setSerialNumber(const GTWStringRef& serial) {
    m_items[2].set(serial);
    set_flag(m_flags, GTW_PART_ITEM3, true);
}
int32_t GTWWebReqCertQuestion::size() {
    GTWProxyIFMsgData* items[3] = {&m_items[0], &m_items[1], &m_items[2]};
    return part_size(m_flags, items);
}
int32_t GTWWebReqCertQuestion::write(char* at, int32_t size) {
    GTWProxyIFMsgData* items[3] = {&m_items[0], &m_items[1], &m_items[2]};
    return part_write(m_flags, items, at, size);
}
uint32_t GTWWebReqCertQuestion::read(const char* payload, int32_t length, int32_t* cursor) {
    GTWProxyIFMsgData* items[3] = {&m_items[0], &m_items[1], &m_items[2]};
    return part_read(m_flags, items, payload, length, cursor);
}

// ---- SSL-session part ----------------------------------------------------------------------

uint32_t GTWWebReqSSLSessQuestion::getID(GTWBuffer* id) const {
    if ((m_flags.get() & GTW_SSL_HAS_ID) == 0) {
        id->set(static_cast<const unsigned char*>(nullptr), 0);
        return GTW_S_NOT_AVAILABLE;
    }
    id->set(m_id.get());
    return GTW_S_OK;
}
bool GTWWebReqSSLSessQuestion::canRequestClientCert() const {
    return (m_flags.get() & GTW_SSL_HAS_CAN_REQUEST) == 0 || m_canRequest.get() != 0;
}
void GTWWebReqSSLSessQuestion::setID(const GTWBuffer& id) {
    m_id.set(id);
    setFlag(GTW_SSL_HAS_ID, true);
}
void GTWWebReqSSLSessQuestion::setCanRequestClientCert(bool can) {
    m_canRequest.set(can ? 1 : 0);
    setFlag(GTW_SSL_HAS_CAN_REQUEST, true);
}
void GTWWebReqSSLSessQuestion::setFlag(uint32_t flag, bool on) {
    set_flag(m_flags, flag, on);
}
int32_t GTWWebReqSSLSessQuestion::size() {
    int32_t n = 4;
    if (m_flags.get() & GTW_SSL_HAS_ID)
        n += m_id.marshal(nullptr, 0);
    if (m_flags.get() & GTW_SSL_HAS_CAN_REQUEST)
        n += 4;
    if (m_flags.get() & GTW_SSL_HAS_CERT)
        n += m_cert.size();
    return n;
}
int32_t GTWWebReqSSLSessQuestion::write(char* at, int32_t size) {
    int32_t n = write_one(m_flags, at, size);
    if (m_flags.get() & GTW_SSL_HAS_ID)
        n += write_one(m_id, at + n, size - n);
    if (m_flags.get() & GTW_SSL_HAS_CAN_REQUEST)
        n += write_one(m_canRequest, at + n, size - n);
    if (m_flags.get() & GTW_SSL_HAS_CERT)
        n += m_cert.write(at + n, size - n);
    return n;
}
uint32_t GTWWebReqSSLSessQuestion::read(const char* payload, int32_t length, int32_t* cursor) {
    if (uint32_t st = gtw_msg_read_from(payload, length, cursor, m_flags))
        return st;
    if (m_flags.get() & GTW_SSL_HAS_ID) {
        if (uint32_t st = gtw_msg_read_from(payload, length, cursor, m_id))
            return st;
    }
    if (m_flags.get() & GTW_SSL_HAS_CAN_REQUEST) {
        if (uint32_t st = gtw_msg_read_from(payload, length, cursor, m_canRequest))
            return st;
    }
    if (m_flags.get() & GTW_SSL_HAS_CERT)
        return m_cert.read(payload, length, cursor);
    return GTW_S_OK;
}

// ---- Question ------------------------------------------------------------------------------

uint32_t GTWWebReqQuestionBase::getClientIPAddress(GTWStringRef* address) const {
    return string_if(getFlags(), GTW_CLIENT_IP, m_clientIP, address);
}
uint32_t GTWWebReqQuestionBase::getURI(GTWStringRef* uri) const {
    return string_if(getFlags(), GTW_URI, m_uri, uri);
}
uint32_t GTWWebReqQuestionBase::getQuery(GTWStringRef* query) const {
    return string_if(getFlags(), GTW_QUERY, m_query, query);
}
uint32_t GTWWebReqQuestionBase::getConnectionID(GTWStringRef* id) const {
    return string_if(getFlags(), GTW_CONNECTION_ID, m_connectionID, id);
}
uint32_t GTWWebReqQuestionBase::getWSAUser(GTWStringRef* user) const {
    return string_if(getFlags(), GTW_WSA_USER, m_wsaUser, user);
}

void GTWWebReqQuestionMarshaller::setHTTPBuffer(const GTWBuffer& raw) {
    GTW_ASSERT(!(m_flags.get() & GTW_HTTP_MSG));
    m_raw = raw;
    setFlag(GTW_HTTP_MSG, true);
}
void GTWWebReqQuestionMarshaller::setClientIPAddress(const GTWStringRef& address) {
    m_clientIP.set(address);
    setFlag(GTW_CLIENT_IP, true);
}
void GTWWebReqQuestionMarshaller::setURI(const GTWStringRef& uri) {
    m_uri.set(uri);
    setFlag(GTW_URI, true);
}
void GTWWebReqQuestionMarshaller::setQuery(const GTWStringRef& query) {
    m_query.set(query);
    setFlag(GTW_QUERY, true);
}
void GTWWebReqQuestionMarshaller::setConnectionID(const GTWStringRef& id) {
    m_connectionID.set(id);
    setFlag(GTW_CONNECTION_ID, true);
}
void GTWWebReqQuestionMarshaller::setWSAUser(const GTWStringRef& user) {
    m_wsaUser.set(user);
    setFlag(GTW_WSA_USER, true);
}
void GTWWebReqQuestionMarshaller::setServerPresent() {
    setFlag(GTW_SERVER, true);
}
void GTWWebReqQuestionMarshaller::setSSLSessionPresent() {
    setFlag(GTW_SSL_SESSION, true);
}
void GTWWebReqQuestionMarshaller::setFlag(uint32_t flag, bool on) {
    set_flag(m_flags, flag, on);
}

uint32_t GTWWebReqQuestionMarshaller::marshal(GTWSharedMemAllocator& allocator) {
    if (uint32_t st = gtw_msg_write_item(allocator, m_flags))
        return st;
    uint32_t flags = getFlags();
    void* payload = nullptr;
    if (flags & GTW_HTTP_MSG) {
        if (uint32_t st = allocator.allocate(m_raw.getLen(), &payload))
            return st;
        if (m_raw.getLen() > 0)
            memcpy(payload, m_raw.getData(), static_cast<size_t>(m_raw.getLen()));
    }
    GTWProxyIFMsgString* items[5] = {&m_clientIP, &m_uri, &m_query, &m_connectionID, &m_wsaUser};
    const uint32_t bits[5] = {GTW_CLIENT_IP, GTW_URI, GTW_QUERY, GTW_CONNECTION_ID, GTW_WSA_USER};
    if (flags & GTW_STRING_FLAGS) {
        int32_t size = 0;
        for (int i = 0; i < 5; ++i)
            if (flags & bits[i])
                size += items[i]->marshal(nullptr, 0);
        if (uint32_t st = allocator.allocate(size, &payload))
            return st;
        int32_t at = 0;
        for (int i = 0; i < 5; ++i)
            if (flags & bits[i])
                at += items[i]->marshal(reinterpret_cast<int32_t*>(static_cast<char*>(payload) + at),
                                        size - at);
    }
    if (flags & GTW_SERVER) {
        int32_t size = m_server.size();
        if (uint32_t st = allocator.allocate(size, &payload))
            return st;
        m_server.write(static_cast<char*>(payload), size);
    }
    if (flags & GTW_SSL_SESSION) {
        int32_t size = m_ssl.size();
        if (uint32_t st = allocator.allocate(size, &payload))
            return st;
        m_ssl.write(static_cast<char*>(payload), size);
    }
    return GTW_S_OK;
}

uint32_t GTWWebReqQuestionUnmarshaller::unmarshal(GTWSharedMemIterator& iterator, void*) {
    m_iteratorRef = &iterator;
    if (uint32_t st = gtw_msg_read_item(iterator, m_flags))
        return st;
    uint32_t flags = getFlags();
    int32_t length = 0;
    void* payload = nullptr;
    if (flags & GTW_HTTP_MSG) {
        if (uint32_t st = gtw_msg_next_element(iterator, &length, &payload))
            return st;
        m_raw.set(static_cast<const unsigned char*>(payload), length);
    }
    if (flags & GTW_STRING_FLAGS) {
        if (uint32_t st = gtw_msg_next_element(iterator, &length, &payload))
            return st;
        GTWProxyIFMsgString* items[5] = {&m_clientIP, &m_uri, &m_query, &m_connectionID,
                                         &m_wsaUser};
        const uint32_t bits[5] = {GTW_CLIENT_IP, GTW_URI, GTW_QUERY, GTW_CONNECTION_ID,
                                  GTW_WSA_USER};
        int32_t cursor = 0;
        for (int i = 0; i < 5; ++i) {
            if (flags & bits[i]) {
                if (uint32_t st = gtw_msg_read_from(static_cast<const char*>(payload), length,
                                                    &cursor, *items[i]))
                    return st;
            }
        }
    }
    if (flags & GTW_SERVER) {
        if (uint32_t st = gtw_msg_next_element(iterator, &length, &payload))
            return st;
        int32_t cursor = 0;
        if (uint32_t st = m_server.read(static_cast<const char*>(payload), length, &cursor))
            return st;
    }
    m_secure = false;
    if (flags & GTW_SSL_SESSION) {
        if (uint32_t st = gtw_msg_next_element(iterator, &length, &payload))
            return st;
        int32_t cursor = 0;
        if (uint32_t st = m_ssl.read(static_cast<const char*>(payload), length, &cursor))
            return st;
        m_secure = true;
    }
    return GTW_S_OK;
}

uint32_t GTWWebReqQuestionUnmarshaller::copyRaw(GTWSharedMem* target, int32_t* end,
                                                int32_t* start) {
    GTW_ASSERT(m_iteratorRef);
    return m_iteratorRef->copyRaw(target, end, start);
}

uint32_t GTWWebReqQuestionFactory::createMsg(GTWProxyIFMessage** message) {
    return gtw_class_create<GTWWebReqQuestionUnmarshaller>(message);
}
