// GTWLocalMem's segment operations and the element writer and reader of a region of a
// segment. The region may have been written by another process: the reader checks every
// length and offset against the region before it follows it.
#include <cstring>

#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/core/msg/status.h"

namespace {
constexpr int32_t kHeader = 8;
constexpr int32_t kNoNext = -1;
int64_t padded(int64_t n) {
    return (n + 3) & ~int64_t(3);
}
int32_t load32(const char* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}
void store32(char* p, int32_t v) {
    memcpy(p, &v, 4);
}
}  // namespace

GTWLocalMem::~GTWLocalMem() {
    if (m_memory != nullptr)
        GTWAllocator::deallocate(m_allocator, m_memory);
}

uint32_t GTWLocalMem::create(const char*, int32_t, int32_t size) {
    if (size < 0)
        return GTW_S_SYS_INVALID;
    void* block =
        m_memory == nullptr
            ? GTWAllocator::allocate(m_allocator, static_cast<uint64_t>(size))
            : GTWAllocator::reallocate(m_allocator, m_memory, static_cast<uint64_t>(m_size),
                                       static_cast<uint64_t>(size));
    if (block == nullptr && size != 0)
        return GTW_S_NO_MEMORY;
    m_memory = block;
    m_size = size;
    return GTW_S_OK;
}

uint32_t GTWLocalMem::destroy() {
    if (m_memory != nullptr)
        GTWAllocator::deallocate(m_allocator, m_memory);
    m_memory = nullptr;
    m_size = 0;
    return GTW_S_OK;
}

uint32_t GTWSharedMemAllocator::initialize(GTWSharedMem* mem, int32_t start, int32_t size) {
    if (mem == nullptr || start < 0 || size < 0 || start > mem->getSize() - size) {
        return GTW_S_IF_BAD_PARAM;
    }
    m_mem = mem;
    m_regionStart = start;
    m_regionSize = size;
    reset();
    return GTW_S_OK;
}

void GTWSharedMemAllocator::reset() {
    m_end = m_regionStart;
    m_last = nullptr;
    m_refused = false;
}

uint32_t GTWSharedMemAllocator::allocate(int32_t length, void** data) {
    *data = nullptr;
    if (m_mem == nullptr || length < 0)
        return GTW_S_IF_BAD_PARAM;
    // The padding counts: an element never ends past the region.
    int64_t need = int64_t(kHeader) + padded(length);
    if (int64_t(m_end) + need > int64_t(m_regionStart) + m_regionSize) {
        m_refused = true;
        return GTW_S_NO_MEMORY;
    }
    char* base = static_cast<char*>(m_mem->getRef());
    char* header = base + m_end;
    store32(header, length);
    store32(header + 4, kNoNext);
    if (m_last != nullptr)
        store32(m_last + 4, m_end);
    m_last = header;
    m_end += static_cast<int32_t>(need);
    *data = header + kHeader;
    return GTW_S_OK;
}

uint32_t GTWSharedMemIterator::initialize(GTWSharedMem* mem, int32_t offset, int32_t length) {
    if (mem == nullptr || offset < 0 || length < 0 || offset > mem->getSize() - length) {
        return GTW_S_IF_BAD_PARAM;
    }
    m_mem = mem;
    m_regionStart = offset;
    m_regionLength = length;
    m_offset = offset;
    m_current = length >= kHeader ? static_cast<char*>(mem->getRef()) + offset : nullptr;
    return GTW_S_OK;
}

uint32_t GTWSharedMemIterator::initialize(const GTWSharedMemAllocator& allocator) {
    return initialize(allocator.segment(), allocator.regionStart(), allocator.getLength());
}

uint32_t GTWSharedMemIterator::getNextElement(int32_t* length, void** data) {
    if (m_current == nullptr)
        return GTW_S_OK;
    int64_t end = int64_t(m_regionStart) + m_regionLength;
    int32_t len = load32(m_current);
    int32_t next = load32(m_current + 4);
    int64_t rest = end - m_offset - kHeader;
    // Elements come from another process: one that leaves the region ends the reading.
    if (len < 0 || rest < len) {
        m_current = nullptr;
        return GTW_S_IF_NO_ELEMENTS;
    }
    *length = len;
    *data = m_current + kHeader;
    // The next element must lie after this one and leave room for its head; -1 (or the
    // element that fills the region) ends the chain.
    int64_t after = int64_t(m_offset) + kHeader + len;
    if (rest == len || next == kNoNext || next < after || int64_t(next) > end - kHeader) {
        m_current = nullptr;
    } else {
        m_offset = next;
        m_current = static_cast<char*>(m_mem->getRef()) + next;
    }
    return GTW_S_OK;
}

uint32_t GTWSharedMemIterator::copyRaw(GTWSharedMem* destination, int32_t* end,
                                       int32_t* start) const {
    *end = m_regionStart + m_regionLength;
    *start = m_regionStart;
    if (destination == nullptr)
        return GTW_S_OK;
    if (m_mem == nullptr)
        return GTW_S_IF_BAD_PARAM;
    return destination->write(0, *end, m_mem->getRef());
}
