// The element reader on a region written by another process: arbitrary bytes. Every element
// it accepts is written again with the element writer into a second region, which must read
// back as the same elements and copy out whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "webplugin/core/memory/shared_mem.h"

namespace {

struct Element {
    int32_t length;
    const uint8_t* data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    GTWLocalMem mem;
    if (mem.create(nullptr, 0, static_cast<int32_t>(size)) != 0)
        return 0;
    if (size > 0)
        mem.write(0, static_cast<int32_t>(size), data);
    GTWSharedMemIterator it;
    if (it.initialize(&mem, 0, static_cast<int32_t>(size)) != 0)
        return 0;
    std::vector<Element> read;
    int guard = 0;
    while (it.hasMoreElements() && guard++ < 100000) {
        int32_t len = 0;
        void* p = nullptr;
        if (it.getNextElement(&len, &p) != 0)
            break;
        const auto* bytes = static_cast<const uint8_t*>(p);
        const auto* base = static_cast<const uint8_t*>(mem.getRef());
        if (len < 0 || bytes < base || bytes + len > base + size)
            std::abort();  // an element outside the region
        read.push_back({len, bytes});
    }

    // Each element again through the writer, into a region just large enough.
    int64_t need = 0;
    for (const Element& e : read)
        need += 8 + ((e.length + 3) & ~3);
    if (need > (1 << 20))
        return 0;
    GTWLocalMem copy;
    if (copy.create(nullptr, 0, static_cast<int32_t>(need)) != 0)
        return 0;
    GTWSharedMemAllocator writer;
    if (writer.initialize(&copy, 0, static_cast<int32_t>(need)) != 0)
        std::abort();
    for (const Element& e : read) {
        void* p = nullptr;
        if (writer.allocate(e.length, &p) != 0)
            std::abort();
        if (e.length > 0)
            std::memcpy(p, e.data, static_cast<size_t>(e.length));
    }
    void* none = nullptr;
    if (writer.allocate(1, &none) == 0 || writer.getLength() != need)
        std::abort();  // the region is full
    GTWSharedMemIterator again;
    if (again.initialize(writer) != 0)
        std::abort();
    for (const Element& e : read) {
        int32_t len = -1;
        void* p = nullptr;
        if (again.getNextElement(&len, &p) != 0 || len != e.length ||
            (len > 0 && std::memcmp(p, e.data, static_cast<size_t>(len)) != 0))
            std::abort();
    }
    if (again.hasMoreElements())
        std::abort();
    GTWLocalMem raw;
    int32_t end = -1, start = -1;
    if (raw.create(nullptr, 0, static_cast<int32_t>(need)) != 0)
        return 0;
    if (again.copyRaw(&raw, &end, &start) != 0 || end != need || start != 0 ||
        (need > 0 && std::memcmp(raw.getRef(), copy.getRef(), static_cast<size_t>(need)) != 0))
        std::abort();
    return 0;
}
