/*
 * Bounds-checked access to a segment, by copy or by direct pointer, refusing a range outside it or
 * a segment without memory.
 */
#include "webplugin/core/memory/shared_mem.h"

#include <cstring>

#include "webplugin/core/msg/status.h"

uint32_t GTWSharedMem::read(int32_t offset, int32_t length, void* data) const {
    // Subtracting avoids the overflow that offset + length could cause. With size 64 and length 8,
    // offset 56 passes and 60 is refused.
    if (m_memory == nullptr || offset < 0 || length < 0 || offset > m_size - length) {
        return 0x35F02203u;  // QLBIC0515E
    }
    memcpy(data, static_cast<char*>(m_memory) + offset, static_cast<size_t>(length));
    return GTW_S_OK;
}

uint32_t GTWSharedMem::write(int32_t offset, int32_t length, const void* data) {
    if (m_memory == nullptr || offset < 0 || length < 0 || offset > m_size - length) {
        return 0x35F02203u;  // QLBIC0515E
    }
    memcpy(static_cast<char*>(m_memory) + offset, data, static_cast<size_t>(length));
    return GTW_S_OK;
}

// Copies nothing: the pointer is good only while the segment's memory stays.
uint32_t GTWSharedMem::read(int32_t offset, int32_t length, void** pointer) const {
    if (m_memory == nullptr || offset < 0 || length < 0 || offset > m_size - length) {
        return 0x35F02203u;  // QLBIC0515E
    }
    *pointer = static_cast<char*>(m_memory) + offset;
    return GTW_S_OK;
}
