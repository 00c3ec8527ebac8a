// The request arena: blocks taken from xmalloc, strings appended, everything freed at once.
// A block's header and memory are one allocation. Each thread keeps one released block of the
// standard size for its next request, so a request whose strings fit in one block touches the
// heap not at all.
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "reverseproxy/daemon/http/server/request_context.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// The calling thread's spare standard-size block; freed when the thread ends.
struct SpareBlock {
    halloc_block* block = nullptr;
    ~SpareBlock() { std::free(block); }
};
thread_local SpareBlock t_spare;

halloc_block* new_block(uint64_t size) {
    halloc_block* b;
    if (size == HALLOC_BLOCK_SIZE && t_spare.block != nullptr) {
        b = t_spare.block;
        t_spare.block = nullptr;
    } else {
        b = static_cast<halloc_block*>(xmalloc(sizeof(halloc_block) + size));
    }
    b->memory = reinterpret_cast<char*>(b + 1);
    b->next_free = b->memory;
    b->free = size;
    return b;
}

// Room for n bytes at the newest block's free position, a new block when it has too little.
char* take(h_s_t* ctx, uint64_t n) {
    halloc_block* b = ctx->arena;
    if (b == nullptr || b->free < n) [[unlikely]] {
        b = new_block(n > HALLOC_BLOCK_SIZE ? n : HALLOC_BLOCK_SIZE);
        b->next = ctx->arena;
        ctx->arena = b;
    }
    char* p = b->next_free;
    b->next_free += n;
    b->free -= n;
    return p;
}

// Address sanitizers see the aligned reads past a text's end below as overflows.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define HALLOC_PLAIN_COPY 1
#endif
#endif
#else
#define HALLOC_PLAIN_COPY 1
#endif

#if !defined(HALLOC_PLAIN_COPY)
constexpr size_t kNoRoom = ~size_t{0};

// Copies text with its NUL to dst in one pass of 32-byte steps (AVX2), writing at most room
// bytes (bytes after the NUL up to the step's end are scratch). Reads are aligned 32-byte loads,
// so they never cross into a page the text does not reach. Returns the text's length, or
// kNoRoom when room ran out first (nothing is reserved then; the caller starts over).
__attribute__((target("avx2"))) size_t copy_scan_avx2(char* dst, const char* text,
                                                      size_t room) {
    const __m256i zero = _mm256_setzero_si256();
    uintptr_t skew = reinterpret_cast<uintptr_t>(text) & 31;
    const char* aligned = text - skew;
    unsigned nul = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
                       _mm256_load_si256(reinterpret_cast<const __m256i*>(aligned)), zero))) >>
                   skew;
    if (nul != 0) {
        size_t len = static_cast<size_t>(__builtin_ctz(nul));
        if (len + 1 > room) {
            return kNoRoom;
        }
        std::memcpy(dst, text, len + 1);
        return len;
    }
    if (room < 32) {
        return kNoRoom;
    }
    // No NUL before the next aligned chunk, so the text reaches into it: this load is safe.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text)));
    size_t done = 32 - skew;
    for (;;) {
        if (done + 32 > room) {
            return kNoRoom;
        }
        __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(text + done));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done), v);
        unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
        if (m != 0) {
            return done + static_cast<size_t>(__builtin_ctz(m));
        }
        done += 32;
    }
}

const bool k_has_avx2 = __builtin_cpu_supports("avx2");
#endif

char* strdup_plain(h_s_t* ctx, const char* text) {
    size_t len = std::strlen(text);
    char* p = take(ctx, (len + 8) & ~uint64_t{7});
    std::memcpy(p, text, len + 1);
    return p;
}

}  // namespace

void* halloc(h_s_t* ctx, uint64_t size) { return take(ctx, (size + 7) & ~uint64_t{7}); }

char* halloc_strdup(h_s_t* ctx, const char* text) {
    if (text == nullptr) {
        char* p = take(ctx, 8);
        p[0] = '\0';
        return p;
    }
#if !defined(HALLOC_PLAIN_COPY)
    // Copy straight into the newest block's free room; the length is known afterwards.
    if (halloc_block* b = ctx->arena; k_has_avx2 && b != nullptr) [[likely]] {
        size_t len = copy_scan_avx2(b->next_free, text, b->free);
        if (len != kNoRoom) [[likely]] {
            // Block free room is a multiple of 8 of at least len + 1, so the rounded size fits.
            uint64_t n = (len + 8) & ~uint64_t{7};
            char* p = b->next_free;
            b->next_free += n;
            b->free -= n;
            return p;
        }
    }
#endif
    return strdup_plain(ctx, text);
}

void halloc_free_all(h_s_t* ctx) {
    halloc_block* b = ctx->arena;
    while (b != nullptr) {
        halloc_block* next = b->next;
        // A block's size is its used plus its free bytes.
        uint64_t size = static_cast<uint64_t>(b->next_free - b->memory) + b->free;
        if (size == HALLOC_BLOCK_SIZE && t_spare.block == nullptr) {
            t_spare.block = b;
        } else {
            std::free(b);
        }
        b = next;
    }
    ctx->arena = nullptr;
}
