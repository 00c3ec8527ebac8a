// Test helper: a heap-backed allocator that counts its blocks and can be told to fail.
#pragma once

#include <cstdlib>
#include <set>

#include "webplugin/core/memory/allocator.h"

class CountingAllocator : public GTWAllocator {
  public:
    ~CountingAllocator() override = default;
    int allocations = 0;    // successful do_allocate calls
    int deallocations = 0;  // do_deallocate calls with a live block
    int failAfter = -1;     // number of further allocations that succeed; -1 = unlimited
    std::set<void*> live;

    size_t outstanding() const { return live.size(); }

  protected:
    void* do_allocate(uint64_t size) override {
        if (failAfter == 0) {
            return nullptr;
        }
        if (failAfter > 0) {
            --failAfter;
        }
        void* p = std::malloc(size == 0 ? 1 : size);
        if (p != nullptr) {
            ++allocations;
            live.insert(p);
        }
        return p;
    }
    void do_deallocate(void* block) override {
        if (block == nullptr) {
            return;
        }
        if (live.erase(block) != 0) {
            ++deallocations;
        }
        std::free(block);
    }
};
