// Allocation interface of the plug-in side. Every object that owns memory is handed the
// allocator it takes that memory from; a null allocator means the process heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

class GTWAllocator {
  public:
    virtual ~GTWAllocator();

    // Member forms: forward to the static forms with this allocator.
    void* allocate(uint64_t size) { return allocate(this, size); }
    void deallocate(void* block) { deallocate(this, block); }
    void* reallocate(void* block, uint64_t oldSize, uint64_t newSize) {
        return reallocate(this, block, oldSize, newSize);
    }
    void* duplicate(const void* data, uint64_t size) { return duplicate(this, data, size); }

    // Static forms: the allocator may be null (process heap).
    static void* allocate(GTWAllocator* allocator, uint64_t size);
    static void deallocate(GTWAllocator* allocator, void* block);
    static void* reallocate(GTWAllocator* allocator, void* block, uint64_t oldSize,
                            uint64_t newSize);
    static void* duplicate(GTWAllocator* allocator, const void* data, uint64_t size);

  protected:
    virtual void* do_allocate(uint64_t size) = 0;
    virtual void do_deallocate(void* block) = 0;
    virtual void* do_reallocate(void* block, uint64_t oldSize, uint64_t newSize);
    virtual void* do_duplicate(const void* data, uint64_t size);
};

extern "C" {
void* gtw_allocator_alloc(GTWAllocator* allocator, uint64_t size);
void* gtw_allocator_realloc(GTWAllocator* allocator, void* block, uint64_t oldSize,
                            uint64_t newSize);
void gtw_allocator_free(GTWAllocator* allocator, void* block);
}

// Allocator header word: an object made on an allocator carries, in the 8 bytes in front of
// it, the allocator that made it (null for the heap). For arrays the compiler's element count
// follows the header word, so the first element lies 16 bytes into the block.
inline constexpr size_t GTW_ALLOCATOR_HEADER = 8;

// Allocates size bytes behind a header word recording the allocator; null when no memory.
void* gtw_header_alloc(size_t size, GTWAllocator* allocator) noexcept;
// Returns a block made by gtw_header_alloc to the allocator recorded in its header word.
void gtw_header_free(void* object) noexcept;
// The allocator recorded in front of an object made by gtw_header_alloc.
inline GTWAllocator* gtw_header_allocator(const void* object) {
    return *reinterpret_cast<GTWAllocator* const*>(static_cast<const char*>(object) -
                                                   GTW_ALLOCATOR_HEADER);
}

// Class operators of an allocator-aware class. The plain forms use the heap and still write
// the header word, so every object of the class is freed the same way.
#define GTW_ALLOCATOR_AWARE_OPERATORS                                                 \
    static void* operator new(std::size_t size, GTWAllocator* allocator) noexcept {   \
        return gtw_header_alloc(size, allocator);                                     \
    }                                                                                 \
    static void* operator new[](std::size_t size, GTWAllocator* allocator) noexcept { \
        return gtw_header_alloc(size, allocator);                                     \
    }                                                                                 \
    static void* operator new(std::size_t size) noexcept {                            \
        return gtw_header_alloc(size, nullptr);                                       \
    }                                                                                 \
    static void* operator new[](std::size_t size) noexcept {                          \
        return gtw_header_alloc(size, nullptr);                                       \
    }                                                                                 \
    static void* operator new(std::size_t, void* place) noexcept {                    \
        return place;                                                                 \
    }                                                                                 \
    static void operator delete(void*, void*) noexcept {}                             \
    static void operator delete(void* object) noexcept {                              \
        gtw_header_free(object);                                                      \
    }                                                                                 \
    static void operator delete(void* object, GTWAllocator*) noexcept {               \
        gtw_header_free(object);                                                      \
    }                                                                                 \
    static void operator delete[](void* object) noexcept {                            \
        gtw_header_free(object);                                                      \
    }                                                                                 \
    static void operator delete[](void* object, GTWAllocator*) noexcept {             \
        gtw_header_free(object);                                                      \
    }
