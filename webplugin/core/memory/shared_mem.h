// Shared-memory object types: a memory segment, a writer of length-prefixed elements into a
// region of a segment, and a reader of such elements. Each element is an 8-byte header (32-bit
// data length, 32-bit offset of the next element or -1) followed by the data padded to a
// multiple of 4. The segment operations of GTWLocalMem and the element writer and reader are
// the proxy interface's (webplugin/proxyif/ipc), which also holds the named segment.
#pragma once

#include <cstdint>

#include "webplugin/core/memory/allocator.h"
#include "webplugin/core/memory/caching_allocator.h"

class GTWSharedMem {
  public:
    GTWSharedMem() = default;
    GTWSharedMem(const GTWSharedMem& o) : m_memory(o.m_memory), m_size(o.m_size) {}
    GTWSharedMem& operator=(const GTWSharedMem& o) {
        m_memory = o.m_memory;
        m_size = o.m_size;
        return *this;
    }
    virtual ~GTWSharedMem() = default;

    virtual uint32_t create(const char* name, int32_t mode, int32_t size) = 0;
    virtual uint32_t attach(int32_t id) = 0;
    virtual uint32_t attach(const char* name, int32_t mode) = 0;
    virtual uint32_t detach() = 0;
    virtual uint32_t destroy() = 0;
    virtual int32_t getId() { return 0; }

    void* getRef() const { return m_memory; }
    int32_t getSize() const { return m_size; }
    // Copies between the segment and the caller, or gives a pointer into the data area;
    // 0x35F02203 outside the data area.
    uint32_t read(int32_t offset, int32_t length, void* data) const;
    uint32_t read(int32_t offset, int32_t length, void** pointer) const;
    uint32_t write(int32_t offset, int32_t length, const void* data);

  protected:
    void* m_memory = nullptr;
    int32_t m_size = 0;
};

// A segment in ordinary process memory, taken from an allocator (null: the heap).
class GTWLocalMem : public GTWSharedMem {
  public:
    explicit GTWLocalMem(GTWAllocator* allocator = nullptr) : m_allocator(allocator) {}
    GTWLocalMem(const GTWLocalMem& o) : GTWSharedMem(o), m_allocator(o.m_allocator) {}
    GTWLocalMem& operator=(const GTWLocalMem& o) {
        GTWSharedMem::operator=(o);
        m_allocator = o.m_allocator;
        return *this;
    }
    ~GTWLocalMem() override;

    uint32_t create(const char* name, int32_t mode, int32_t size) override;
    uint32_t attach(int32_t) override { return 0; }
    uint32_t attach(const char*, int32_t) override { return 0; }
    uint32_t detach() override { return 0; }
    uint32_t destroy() override;
    int32_t getId() override { return 0; }

  private:
    GTWAllocator* m_allocator;
};

class GTWSharedMemAllocator : public GTWClassMemMgr<GTWSharedMemAllocator> {
  public:
    GTWSharedMemAllocator() = default;
    GTWSharedMemAllocator(const GTWSharedMemAllocator& o) { *this = o; }
    GTWSharedMemAllocator& operator=(const GTWSharedMemAllocator& o) {
        m_mem = o.m_mem;
        m_last = o.m_last;
        m_regionSize = o.m_regionSize;
        m_regionStart = o.m_regionStart;
        m_end = o.m_end;
        m_refused = o.m_refused;
        return *this;
    }
    virtual ~GTWSharedMemAllocator() = default;
    virtual void deleteMe() { delete this; }

    uint32_t initialize(GTWSharedMem* mem, int32_t start, int32_t size);
    // Appends an element of length data bytes; its data in *data. 0x35F0200C when the region
    // has no room for the element with its padding.
    uint32_t allocate(int32_t length, void** data);
    void reset();
    // Bytes written, element headers and padding included.
    int32_t getLength() const { return m_end - m_regionStart; }
    // The size of the region; whether an allocation was refused for lack of room in it since
    // the last initialize or reset (the data does not fit the worker buffer).
    int32_t regionSize() const { return m_regionSize; }
    bool refusedForRoom() const { return m_refused; }
    static uint32_t getMemChunkSize() { return 100; }

    GTWSharedMem* segment() const { return m_mem; }
    int32_t regionStart() const { return m_regionStart; }

  private:
    GTWSharedMem* m_mem = nullptr;
    char* m_last = nullptr;
    int32_t m_regionSize = 0;
    int32_t m_regionStart = 0;
    int32_t m_end = 0;
    bool m_refused = false;
};

class GTWSharedMemIterator : public GTWClassMemMgr<GTWSharedMemIterator> {
  public:
    GTWSharedMemIterator() = default;
    GTWSharedMemIterator(const GTWSharedMemIterator& o) { *this = o; }
    GTWSharedMemIterator& operator=(const GTWSharedMemIterator& o) {
        m_mem = o.m_mem;
        m_current = o.m_current;
        m_regionStart = o.m_regionStart;
        m_regionLength = o.m_regionLength;
        m_offset = o.m_offset;
        return *this;
    }
    virtual ~GTWSharedMemIterator() = default;
    virtual void deleteMe() { delete this; }

    uint32_t initialize(GTWSharedMem* mem, int32_t offset, int32_t length);
    uint32_t initialize(const GTWSharedMemAllocator& allocator);
    bool hasMoreElements() const { return m_current != nullptr; }
    // The next element; 0 with the outputs unchanged at the chain's end, 0x35F02207 for an
    // element that leaves the region (the reading then ends).
    uint32_t getNextElement(int32_t* length, void** data);
    // *end = the region's end, *start = its start; with a destination, copies the data area's
    // bytes [0, end) to offset 0 of it, so that an iterator over the same range of the copy
    // reads the same elements.
    uint32_t copyRaw(GTWSharedMem* destination, int32_t* end, int32_t* start) const;
    static uint32_t getMemChunkSize() { return 100; }

  private:
    GTWSharedMem* m_mem = nullptr;
    char* m_current = nullptr;
    int32_t m_regionStart = 0;
    int32_t m_regionLength = 0;
    int32_t m_offset = 0;
};
