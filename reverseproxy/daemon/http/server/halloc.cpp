// The request arena: blocks taken from xmalloc, texts appended, everything freed at once. The
// inline halves in request_context.h bump the newest block; this file makes blocks and copies
// what the inline copy leaves (no block yet, little room, a text near its page's end, long
// texts). A block's header and memory are one allocation. Each thread keeps one released block
// of the standard size for its next request, so a request whose texts fit in one block touches
// the heap not at all.
#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/utils/threads/request_local.h"
#include "reverseproxy/utils/threads/thread_object.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// The running request's spare standard-size block (one per request fiber, see request_local);
// freed with the fiber or the thread.
struct SpareBlock {
    halloc_block* block = nullptr;
    ~SpareBlock() { std::free(block); }
};
SpareBlock& thread_spare() {
    return request_local<SpareBlock>();
}

halloc_block* new_block(uint64_t size) {
    halloc_block* b;
    SpareBlock& spare = thread_spare();
    if (size == HALLOC_BLOCK_SIZE && spare.block != nullptr) {
        b = spare.block;
        spare.block = nullptr;
    } else {
        b = static_cast<halloc_block*>(xmalloc(sizeof(halloc_block) + size));
    }
    b->memory = reinterpret_cast<char*>(b + 1);
    b->next_free = b->memory;
    b->free = size;
    return b;
}

// Room for n bytes (a multiple of 8) at the newest block's free position, a new block when it
// has too little.
char* take(h_s_t* ctx, uint64_t n) {
    halloc_block* b = ctx->arena;
    if (b == nullptr || b->free < n) {
        b = new_block(n > HALLOC_BLOCK_SIZE ? n : HALLOC_BLOCK_SIZE);
        b->next = ctx->arena;
        ctx->arena = b;
    }
    char* p = b->next_free;
    b->next_free += n;
    b->free -= n;
    return p;
}

#if defined(HALLOC_SSE2_COPY)
// The inline copy's steps without its window: as far as the text's page and the block's room
// both reach. Null when they end before the NUL (nothing is taken then).
char* copy_in_place(halloc_block* b, const char* text) {
    char* dst = b->next_free;
    uint64_t page_left = 4096 - (reinterpret_cast<uintptr_t>(text) & 4095);
    uint64_t limit = b->free < page_left ? b->free : page_left;
    const __m128i zero = _mm_setzero_si128();
    for (uint64_t off = 0; off + 32 <= limit; off += 32) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + off));
        __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + off + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + off), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + off + 16), hi);
        unsigned nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, zero))) |
                       (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, zero))) << 16);
        if (nul != 0) {
            uint64_t n = (off + static_cast<uint64_t>(__builtin_ctz(nul)) + 8) & ~uint64_t{7};
            b->next_free = dst + n;
            b->free -= n;
            return dst;
        }
    }
    return nullptr;
}
#endif

}  // namespace

void* halloc_new_block(h_s_t* ctx, uint64_t rounded) { return take(ctx, rounded); }

char* halloc_strdup_slow(h_s_t* ctx, const char* text) {
    if (text == nullptr) {
        text = "";
    }
#if defined(HALLOC_SSE2_COPY)
    if (ctx->arena != nullptr) {
        if (char* p = copy_in_place(ctx->arena, text)) {
            return p;
        }
    }
#endif
    size_t len = std::strlen(text);
    char* p = take(ctx, (len + 8) & ~uint64_t{7});
    std::memcpy(p, text, len + 1);
    return p;
}

void halloc_free_all(h_s_t* ctx) {
    halloc_block* b = ctx->arena;
    while (b != nullptr) {
        halloc_block* next = b->next;
        // A block's size is its used plus its free bytes.
        uint64_t size = static_cast<uint64_t>(b->next_free - b->memory) + b->free;
        SpareBlock& spare = thread_spare();
        if (size == HALLOC_BLOCK_SIZE && spare.block == nullptr) {
            spare.block = b;
        } else {
            std::free(b);
        }
        b = next;
    }
    ctx->arena = nullptr;
}
