// The element reader on a region written by another process: arbitrary bytes.
#include <cstdint>
#include <cstring>

#include "webplugin/core/memory/shared_mem.h"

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
    unsigned sum = 0;
    int guard = 0;
    while (it.hasMoreElements() && guard++ < 100000) {
        int32_t len = 0;
        void* p = nullptr;
        if (it.getNextElement(&len, &p) != 0)
            break;
        for (int32_t i = 0; i < len; ++i)
            sum += static_cast<uint8_t*>(p)[i];
    }
    return sum == 0xFFFFFFFFu ? 1 : 0;
}
