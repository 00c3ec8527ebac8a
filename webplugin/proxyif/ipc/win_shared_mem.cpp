/*
 * Creates, opens, releases and removes named shared-memory segments through the ko_ mapping calls.
 * create writes the head that attach by name checks later, and both leave m_memory just past that
 * head, with m_size holding the size the creator asked for and not the mapped one. Both drop a
 * mapping the object already holds, so one object has at most one segment at a time. detach ends
 * the local mapping; destroy also unlinks the name.
 */
#include "webplugin/proxyif/ipc/win_shared_mem.h"

#include <unistd.h>

#include "webplugin/core/msg/status.h"
#include "webplugin/proxyif/ipc/proxy_if_layout.h"

GTWWinSharedMem::~GTWWinSharedMem() {
    detach();
}

size_t GTWWinSharedMem::mappingSize(int32_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, size 100 gives 108 data bytes, 120 with the head, so one page; size 0
    // still maps a page for the head.
    size_t data = (static_cast<size_t>(size) + 11) / 12 * 12;
    size_t whole = sizeof(GTWSegmentHead) + data;
    return (whole + page - 1) / page * page;
}

uint32_t GTWWinSharedMem::create(const char* name, int32_t project, int32_t size) {
    if (size < 0)
        return GTW_S_IF_BAD_PARAM;
    detach();
    if (uint32_t st = GTWWinIPCHelper::memName(name, static_cast<char>(project), m_name))
        return st;
    ko_object* mapping = nullptr;
    int rc = ko_mapping_create(m_name.getData(), mappingSize(size),
                               static_cast<const ko_security*>(m_securityDescriptor), &mapping);
    if (rc != 0)
        return GTWWinIPCHelper::mapError(rc);
    auto* head = static_cast<GTWSegmentHead*>(ko_mapping_view(mapping));
    head->zero = 0;
    head->size = static_cast<uint32_t>(size);
    head->one = 1;
    m_mapping = mapping;
    m_memory = reinterpret_cast<char*>(head) + sizeof(GTWSegmentHead);
    m_size = size;
    return GTW_S_OK;
}

uint32_t GTWWinSharedMem::attach(int32_t) {
    return GTW_S_NOT_SUPPORTED;
}

uint32_t GTWWinSharedMem::attach(const char* name, int32_t project) {
    detach();
    if (uint32_t st = GTWWinIPCHelper::memName(name, static_cast<char>(project), m_name))
        return st;
    ko_object* mapping = nullptr;
    int rc = ko_mapping_open(m_name.getData(), &mapping);
    if (rc != 0)
        return GTWWinIPCHelper::mapError(rc);
    auto* head = static_cast<GTWSegmentHead*>(ko_mapping_view(mapping));
    // The size is tested first below, so the head is read only when the mapping can hold one and
    // the subtraction cannot wrap. The 0x7FFFFFFF bound keeps the size from turning negative in
    // m_size.
    size_t mapped = ko_mapping_size(mapping);
    // The head must be ours and its size must lie inside what is mapped.
    if (mapped < sizeof(GTWSegmentHead) || head->zero != 0 ||
        head->size > mapped - sizeof(GTWSegmentHead) || head->size > 0x7FFFFFFFu) {
        ko_close(mapping);
        return GTW_S_IPC_INCOMPATIBLE;
    }
    m_mapping = mapping;
    m_memory = reinterpret_cast<char*>(head) + sizeof(GTWSegmentHead);
    m_size = static_cast<int32_t>(head->size);
    return GTW_S_OK;
}

uint32_t GTWWinSharedMem::detach() {
    if (m_mapping != nullptr) {
        ko_close(m_mapping);
        m_mapping = nullptr;
    }
    m_memory = nullptr;
    m_size = 0;
    return GTW_S_OK;
}

uint32_t GTWWinSharedMem::destroy() {
    // Taken before detach, which clears m_mapping. After a failed create there is no mapping, so a
    // segment that already had the name keeps it.
    bool named = m_mapping != nullptr && m_name.getLen() > 0;
    uint32_t st = detach();
    if (named)
        ko_unlink(m_name.getData());
    return st;
}
