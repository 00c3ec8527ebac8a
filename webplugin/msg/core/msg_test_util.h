// Test helpers of the messages: a process-memory segment with an element writer and reader
// over it, and the bytes of what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "webplugin/core/memory/shared_mem.h"

struct GTWMsgTestArea {
    explicit GTWMsgTestArea(int32_t size = 4096) {
        EXPECT_EQ(GTWSharedMemAllocator::initializeMemMgr(6, 0x35F02F81u, 100), 0u);
        EXPECT_EQ(GTWSharedMemIterator::initializeMemMgr(6, 0x35F02F82u, 100), 0u);
        EXPECT_EQ(mem.create(nullptr, 0, size), 0u);
        memset(mem.getRef(), 0xEE, static_cast<size_t>(size));
        EXPECT_EQ(writer.initialize(&mem, 0, size), 0u);
    }
    ~GTWMsgTestArea() {
        GTWSharedMemIterator::shutdownMemMgr();
        GTWSharedMemAllocator::shutdownMemMgr();
    }
    GTWSharedMemIterator& reader() {
        EXPECT_EQ(it.initialize(writer), 0u);
        return it;
    }
    // The payloads of the elements written, as byte strings.
    std::vector<std::string> elements() {
        std::vector<std::string> out;
        GTWSharedMemIterator r;
        EXPECT_EQ(r.initialize(writer), 0u);
        while (r.hasMoreElements()) {
            int32_t len = 0;
            void* p = nullptr;
            EXPECT_EQ(r.getNextElement(&len, &p), 0u);
            out.emplace_back(static_cast<char*>(p), static_cast<size_t>(len));
        }
        return out;
    }
    GTWLocalMem mem;
    GTWSharedMemAllocator writer;
    GTWSharedMemIterator it;
};

// Little helpers to spell expected bytes: 32-bit words and text.
inline std::string W(int32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
}
inline std::string S(const char* text, size_t n) {
    return std::string(text, n);
}
