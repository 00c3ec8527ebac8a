// Transaction-shaped allocation: each transaction makes many small blocks and frees them all at
// its end. The caching allocator (a pooled allocator, collected at the end) against glibc
// malloc/free, in one run; prints the time per transaction and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "webplugin/core/memory/caching_allocator.h"
#include "webplugin/core/msg/status.h"

namespace {

constexpr int kBlocks = 400;

// Sizes of one transaction's blocks: mostly small strings and nodes, a few larger buffers.
std::vector<uint32_t> shape(unsigned seed) {
    std::vector<uint32_t> s;
    srand(seed);
    for (int i = 0; i < kBlocks; ++i) {
        int r = rand() % 100;
        s.push_back(r < 70 ? 8 + rand() % 56 : r < 95 ? 64 + rand() % 192 : 256 + rand() % 1792);
    }
    return s;
}

template <class Alloc, class Release>
double run(int transactions, const std::vector<std::vector<uint32_t>>& shapes, Alloc alloc,
           Release release) {
    std::vector<void*> blocks(kBlocks);
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < transactions; ++t) {
        const auto& s = shapes[t % shapes.size()];
        for (int i = 0; i < kBlocks; ++i) {
            blocks[i] = alloc(s[i]);
            static_cast<char*>(blocks[i])[0] = static_cast<char>(i);
        }
        release(blocks);
    }
    std::chrono::duration<double, std::nano> d = std::chrono::steady_clock::now() - t0;
    return d.count() / transactions;
}

}  // namespace

int main(int argc, char** argv) {
    int transactions = argc > 1 ? atoi(argv[1]) : 20000;
    GTWCachingAllocatorPool pool;
    if (pool.initialize(static_cast<int32_t>(GTW_MEM_PROXY_REQUEST), 1, 10, 100, 0) != 0)
        return 1;
    double worst = 1e300;
    for (int kinds : {1, 4}) {
        std::vector<std::vector<uint32_t>> shapes;
        for (int k = 0; k < kinds; ++k)
            shapes.push_back(shape(17 + k));
        double mallocNs = run(
            transactions, shapes, [](uint32_t n) { return malloc(n); },
            [](std::vector<void*>& b) {
                for (void* p : b)
                    free(p);
            });
        GTWCachingAllocator* a = pool.getAllocator();
        double cachingNs = run(
            transactions, shapes, [a](uint32_t n) { return a->allocate(n); },
            [a](std::vector<void*>&) { a->garbageCollect(); });
        pool.returnAllocator(a);
        double ratio = mallocNs / cachingNs;
        if (ratio < worst)
            worst = ratio;
        printf(
            "%d transaction shape(s), %d blocks each: malloc/free %.0f ns, caching allocator "
            "%.0f ns per transaction; ratio %.2fx\n",
            kinds, kBlocks, mallocNs, cachingNs, ratio);
    }
    printf("ratio (worst case): %.2fx\n", worst);
    return 0;
}
