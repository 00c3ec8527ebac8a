#include "webplugin/core/memory/allocator.h"

#include <cstdlib>
#include <cstring>

GTWAllocator::~GTWAllocator() = default;

void* GTWAllocator::do_reallocate(void* block, uint64_t oldSize, uint64_t newSize) {
    if (newSize == 0 && oldSize != 0) {
        do_deallocate(block);
        return nullptr;
    }
    if (oldSize == 0 || block == nullptr) {
        return do_allocate(newSize);
    }
    if (newSize <= oldSize) {
        return block;
    }
    void* grown = do_allocate(newSize);
    if (grown == nullptr) {
        return nullptr;
    }
    std::memcpy(grown, block, oldSize);
    do_deallocate(block);
    return grown;
}

void* GTWAllocator::do_duplicate(const void* data, uint64_t size) {
    if (size == 0) {
        return nullptr;
    }
    void* copy = do_allocate(size);
    if (copy != nullptr) {
        std::memcpy(copy, data, size);
    }
    return copy;
}

void* GTWAllocator::allocate(GTWAllocator* allocator, uint64_t size) {
    if (allocator != nullptr) {
        return allocator->do_allocate(size);
    }
    return std::malloc(size);
}

void GTWAllocator::deallocate(GTWAllocator* allocator, void* block) {
    if (allocator != nullptr) {
        allocator->do_deallocate(block);
        return;
    }
    std::free(block);
}

void* GTWAllocator::reallocate(GTWAllocator* allocator, void* block, uint64_t oldSize,
                               uint64_t newSize) {
    if (allocator != nullptr) {
        return allocator->do_reallocate(block, oldSize, newSize);
    }
    return std::realloc(block, newSize);
}

void* GTWAllocator::duplicate(GTWAllocator* allocator, const void* data, uint64_t size) {
    if (allocator != nullptr) {
        return allocator->do_duplicate(data, size);
    }
    void* copy = std::malloc(size);
    if (copy != nullptr && size != 0) {
        std::memcpy(copy, data, size);
    }
    return copy;
}

extern "C" void* gtw_allocator_alloc(GTWAllocator* allocator, uint64_t size) {
    return GTWAllocator::allocate(allocator, size);
}

extern "C" void* gtw_allocator_realloc(GTWAllocator* allocator, void* block, uint64_t oldSize,
                                       uint64_t newSize) {
    return GTWAllocator::reallocate(allocator, block, oldSize, newSize);
}

extern "C" void gtw_allocator_free(GTWAllocator* allocator, void* block) {
    GTWAllocator::deallocate(allocator, block);
}

void* gtw_header_alloc(size_t size, GTWAllocator* allocator) noexcept {
    void* block = GTWAllocator::allocate(allocator, size + GTW_ALLOCATOR_HEADER);
    if (block == nullptr) {
        return nullptr;
    }
    *static_cast<GTWAllocator**>(block) = allocator;
    return static_cast<char*>(block) + GTW_ALLOCATOR_HEADER;
}

void gtw_header_free(void* object) noexcept {
    if (object == nullptr) {
        return;
    }
    void* block = static_cast<char*>(object) - GTW_ALLOCATOR_HEADER;
    GTWAllocator::deallocate(*static_cast<GTWAllocator**>(block), block);
}
