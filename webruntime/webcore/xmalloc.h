// Allocation helpers that never return null for a real request: when the heap is
// exhausted the process ends. Blocks are ordinary heap memory, released with free().
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void* xmalloc(uint64_t size);
void* xrealloc(void* block, uint64_t size);
void* xcalloc(uint64_t count, uint64_t size);
char* xstrdup(const char* text);
}
