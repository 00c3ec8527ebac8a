// Block allocator: a C-level allocator of cached blocks.
//
// Every block it makes stays on one of two lists, free or allocated; blocks go back to the heap
// only when the allocator is deleted, and gtw_allocator_gc returns every allocated block to the
// free list at once (a per-transaction arena). Fixed mode hands out blocks of one size;
// variable mode resizes a block to the size asked for. Debugging modes guard blocks with
// protected pages or a fence pattern and keep statistics.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t GTW_ALLOC_VARIABLE = 0x1;
inline constexpr uint32_t GTW_ALLOC_GROW = 0x2;
inline constexpr uint32_t GTW_ALLOC_CHECK_EMPTY = 0x4;
inline constexpr uint32_t GTW_ALLOC_NO_LOCK = 0x8;
inline constexpr uint32_t GTW_ALLOC_NAMED = 0x10;
inline constexpr uint32_t GTW_ALLOC_FENCE = 0x1000000;
inline constexpr uint32_t GTW_ALLOC_USER_FENCE = 0x2000000;
inline constexpr uint32_t GTW_ALLOC_GUARD_PAGES = 0x4000000;
inline constexpr uint32_t GTW_ALLOC_STATS = 0x10000000;
inline constexpr uint32_t GTW_ALLOC_WATCH = 0x80000000;
inline constexpr uint32_t GTW_ALLOC_DEBUG_FLAGS = 0xFF000000;

// Statistics, in this order.
enum GTWAllocStat {
    GTW_STAT_MIN_BLOCK_SIZE,
    GTW_STAT_MAX_BLOCK_SIZE,
    GTW_STAT_BLOCKS_AVAILABLE,
    GTW_STAT_BLOCKS_ALLOCATED,
    GTW_STAT_BLOCKS_FREED,
    GTW_STAT_BLOCKS_GCED,
    GTW_STAT_BLOCKS_OUTSTANDING,
    GTW_STAT_BYTES_AVAILABLE,
    GTW_STAT_BYTES_ALLOCATED,
    GTW_STAT_BYTES_FREED,
    GTW_STAT_BYTES_GCED,
    GTW_STAT_BYTES_OUTSTANDING,
    GTW_STAT_COUNT
};

struct gtw_allocator_t;

extern "C" {
// Makes an allocator; with GTW_ALLOC_USER_FENCE two further arguments give the fence pattern
// (const void*) and its length (uint64_t).
void gtw_allocator_new(uint32_t flags, uint32_t id, const char* name, uint64_t blockSize,
                       uint32_t initialCount, gtw_allocator_t** allocator, uint32_t* status, ...);
void gtw_allocator_delete(gtw_allocator_t* allocator, uint32_t* status);
void gtw_allocator_gc(gtw_allocator_t* allocator);
void* gtw_alloc(gtw_allocator_t* allocator);
void* gtw_alloc_var(gtw_allocator_t* allocator, uint64_t size);
void* gtw_realloc_var(void* data, uint64_t size);
void* gtw_alloc_dup(void* data);
void gtw_free(void* data);
void gtw_allocator_stats_register();
void gtw_allocator_dump_stats(gtw_allocator_t* allocator);
}

// Introspection for the owner and for tests.
uint32_t gtw_allocator_blocks(const gtw_allocator_t* allocator);
uint32_t gtw_allocator_free_blocks(const gtw_allocator_t* allocator);
uint32_t gtw_allocator_flags(const gtw_allocator_t* allocator);
const char* gtw_allocator_name(const gtw_allocator_t* allocator);
uint64_t gtw_allocator_stat(const gtw_allocator_t* allocator, GTWAllocStat which);
// The data size a block now has (fixed mode: the block size).
uint64_t gtw_alloc_size(const void* data);
// The allocator recorded in front of a block's data (null for a heap block).
gtw_allocator_t* gtw_alloc_owner(const void* data);
