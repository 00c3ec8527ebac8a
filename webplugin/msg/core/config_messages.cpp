#include "webplugin/msg/core/config_messages.h"

#include <new>

#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/timer.h"

uint32_t GTWConfigQuestion::unmarshal(GTWSharedMemIterator& iterator, void*) {
    return gtw_msg_read_item(iterator, m_kind);
}

uint32_t GTWConfigQuestion::marshal(GTWSharedMemAllocator& allocator) {
    return gtw_msg_write_item(allocator, m_kind);
}

uint32_t GTWWebRspQuestion::unmarshal(GTWSharedMemIterator& iterator, void*) {
    GTWProxyIFMsgData* fields[4] = {&m_raw, &m_vhost, &m_session, &m_secure};
    for (GTWProxyIFMsgData* f : fields) {
        if (uint32_t st = gtw_msg_read_item(iterator, *f))
            return st;
    }
    return GTW_S_OK;
}

uint32_t GTWWebRspQuestion::marshal(GTWSharedMemAllocator& allocator) {
    GTWProxyIFMsgData* fields[4] = {&m_raw, &m_vhost, &m_session, &m_secure};
    for (GTWProxyIFMsgData* f : fields) {
        if (uint32_t st = gtw_msg_write_item(allocator, *f))
            return st;
    }
    return GTW_S_OK;
}

uint32_t GTWWebRspQuestion::getRawResponse(GTWBuffer* raw) const {
    raw->set(m_raw.get());
    return 0;
}
uint32_t GTWWebRspQuestion::getVHostID(GTWStringRef* id) const {
    id->set(m_vhost.get());
    return 0;
}
uint32_t GTWWebRspQuestion::getSessionID(GTWStringRef* id) const {
    id->set(m_session.get());
    return 0;
}
uint32_t GTWWebRspQuestion::getSecurity(int* secure) const {
    *secure = m_secure.get();
    return 0;
}

uint32_t GTWURCVersionQuestion::unmarshal(GTWSharedMemIterator& iterator, void*) {
    return gtw_msg_read_item(iterator, m_version);
}

uint32_t GTWURCVersionQuestion::marshal(GTWSharedMemAllocator& allocator) {
    return gtw_msg_write_item(allocator, m_version);
}

uint32_t GTWURCVersionQuestion::getVersion(GTWEpochVersion* version) const {
    // A version of another length is a protocol violation of the peer: refused, not asserted.
    if (m_version.get().getLen() != GTW_EPOCH_VERSION_BUFLEN)
        return GTW_S_SYS_INVALID;
    version->set(m_version.get().getData());
    return GTW_S_OK;
}

namespace {
template <class T>
uint32_t heap_create(GTWProxyIFMessage** message) {
    *message = new (std::nothrow) T;
    return *message != nullptr ? GTW_S_OK : GTW_S_NO_MEMORY;
}
}  // namespace

uint32_t GTWConfigQuestionFactory::createMsg(GTWProxyIFMessage** message) {
    return heap_create<GTWConfigQuestion>(message);
}
uint32_t GTWWebRspQuestionFactory::createMsg(GTWProxyIFMessage** message) {
    return heap_create<GTWWebRspQuestion>(message);
}
uint32_t GTWURCVersionQuestionFactory::createMsg(GTWProxyIFMessage** message) {
    uint32_t st = heap_create<GTWURCVersionQuestion>(message);
    if (st != 0)
        GTW_MSG_LOG(8, GTW_SEV_ERROR, GTW_S_NO_MEMORY);
    return st;
}
