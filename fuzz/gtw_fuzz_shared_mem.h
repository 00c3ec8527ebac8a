// Shared by the fuzz targets of the proxy interface's readers: a process-memory segment that
// holds the input bytes as a worker buffer's answer area, and an element reader over it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "webplugin/core/memory/shared_mem.h"

struct GTWFuzzArea {
    GTWLocalMem mem;
    GTWSharedMemIterator it;
    // False when the input is too large or the segment cannot be made.
    bool load(const uint8_t* data, size_t size) {
        if (size > 65536)
            return false;
        int32_t n = static_cast<int32_t>(size);
        if (mem.create(nullptr, 0, n) != 0)
            return false;
        if (n > 0)
            mem.write(0, n, data);
        return it.initialize(&mem, 0, n) == 0;
    }
};
