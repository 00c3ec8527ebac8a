// The request arena: blocks taken from xmalloc, strings appended, everything freed at once.
#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/http/server/request_context.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Room for n bytes at the newest block's free position, a new block when it has too little.
char* take(h_s_t* ctx, uint64_t n) {
    halloc_block* b = ctx->arena;
    if (b == nullptr || b->free < n) {
        uint64_t size = n > HALLOC_BLOCK_SIZE ? n : HALLOC_BLOCK_SIZE;
        b = static_cast<halloc_block*>(xmalloc(sizeof(halloc_block)));
        b->memory = static_cast<char*>(xmalloc(size));
        b->next_free = b->memory;
        b->free = size;
        b->next = ctx->arena;
        ctx->arena = b;
    }
    char* p = b->next_free;
    b->next_free += n;
    b->free -= n;
    return p;
}

}  // namespace

void* halloc(h_s_t* ctx, uint64_t size) { return take(ctx, (size + 7) & ~uint64_t{7}); }

char* halloc_strdup(h_s_t* ctx, const char* text) {
    size_t len = text != nullptr ? std::strlen(text) : 0;
    char* p = take(ctx, (len + 8) & ~uint64_t{7});
    if (len > 0) {
        std::memcpy(p, text, len);
    }
    p[len] = '\0';
    return p;
}

void halloc_free_all(h_s_t* ctx) {
    halloc_block* b = ctx->arena;
    while (b != nullptr) {
        halloc_block* next = b->next;
        std::free(b->memory);
        std::free(b);
        b = next;
    }
    ctx->arena = nullptr;
}
