#include "webplugin/core/memory/block_allocator.h"

#include <ctype.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kspthread/kspthread.h"
#include "platform/vraudutl/stats.h"
#include "platform/vraudutl/trace.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/file/paths.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"

namespace {

struct Link {
    Link* next;
    Link* prev;
};
struct FixedHeader {
    Link link;
    gtw_allocator_t* allocator;
};
struct VarHeader {
    Link link;
    uint64_t size;
    gtw_allocator_t* allocator;
};
// Guard-page mode: the carrier is what the lists link; the in-page header sits in front of the
// data, which ends where the guard page begins.
struct Carrier {
    Link link;
    char* firstPage;
    char* header;
    uint64_t pageCount;
};
struct GuardFixedHeader {
    Carrier* carrier;
    uint64_t total;
    gtw_allocator_t* allocator;
};
struct GuardVarHeader {
    uint64_t size;
    Carrier* carrier;
    uint64_t total;
    gtw_allocator_t* allocator;
};
static_assert(sizeof(FixedHeader) == 24 && sizeof(VarHeader) == 32 && sizeof(Carrier) == 40);
static_assert(sizeof(GuardFixedHeader) == 24 && sizeof(GuardVarHeader) == 32);

const unsigned char kDefaultFence[16] = {0xEF, 0xBE, 0xAD, 0xDE, 0xEF, 0xBE, 0xAD, 0xDE,
                                         0xEF, 0xBE, 0xAD, 0xDE, 0xEF, 0xBE, 0xAD, 0xDE};
constexpr uint32_t kGrowBy = 10;

}  // namespace

struct gtw_allocator_t {
    Link free_list;
    Link alloc_list;
    uint32_t id;
    char* name;
    pthread_mutex_t mutex;
    uint32_t n_blocks;
    uint32_t n_free;
    uint32_t flags;
    uint64_t block_size;
    unsigned char* fence;
    uint64_t fence_len;
    uint64_t page_size;
    pthread_t watch_thread;
    bool watching;
    bool watch_stop;
    pthread_cond_t watch_cond;
    timespec watch_interval;
    uint64_t stats[GTW_STAT_COUNT];
    ks_trace_component_public* stats_record;  // once published to the statistics library
};

namespace {

std::mutex g_registryLock;
std::vector<gtw_allocator_t*>* g_registry = nullptr;

bool locking(const gtw_allocator_t* a) {
    return (a->flags & GTW_ALLOC_NO_LOCK) == 0;
}
bool variable(const gtw_allocator_t* a) {
    return (a->flags & GTW_ALLOC_VARIABLE) != 0;
}
bool guarded(const gtw_allocator_t* a) {
    return (a->flags & GTW_ALLOC_GUARD_PAGES) != 0;
}
bool fenced(const gtw_allocator_t* a) {
    return (a->flags & GTW_ALLOC_FENCE) != 0;
}
bool stats(const gtw_allocator_t* a) {
    return (a->flags & GTW_ALLOC_STATS) != 0;
}
uint64_t headerSize(const gtw_allocator_t* a) {
    return variable(a) ? 32 : 24;
}
uint64_t padFor(uint64_t size) {
    return (4 - size % 4) % 4;
}

[[noreturn]] void fault(const char* what, const void* at) {
    fprintf(stderr, "Memory fault: %s at %p\n", what, at);
    fflush(stdout);
    fflush(stderr);
    abort();
}

const char* typeName(const gtw_allocator_t* a) {
    const char* t = gtwmsg_builtin_text(a->id);
    return t ? t : "<unknown>";
}

// List operations on circular lists with a head.
void initList(Link* h) {
    h->next = h->prev = h;
}
bool empty(const Link* h) {
    return h->next == h;
}
void unlink(Link* l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
}
void pushHead(Link* h, Link* l) {
    l->next = h->next;
    l->prev = h;
    h->next->prev = l;
    h->next = l;
}
void pushTail(Link* h, Link* l) {
    l->prev = h->prev;
    l->next = h;
    h->prev->next = l;
    h->prev = l;
}
bool onList(const Link* h, const Link* l) {
    for (const Link* p = h->next; p != h; p = p->next) {
        if (p == l)
            return true;
    }
    return false;
}

// Guard pages.
void protect(const Carrier* c, uint64_t page, bool allocated) {
    uint64_t all = c->pageCount * page;
    if (allocated) {
        mprotect(c->firstPage, all - page, PROT_READ | PROT_WRITE);
        mprotect(c->firstPage + all - page, page, PROT_NONE);
    } else {
        mprotect(c->firstPage, all, PROT_NONE);
    }
}
void unprotectAll(const Carrier* c, uint64_t page) {
    mprotect(c->firstPage, c->pageCount * page, PROT_READ | PROT_WRITE);
}

// The in-page header and the words in front of the data are only 4-byte aligned: they are read
// and written bytewise.
template <class T>
T loadAt(const void* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint64_t guardSize(const gtw_allocator_t* a, const Carrier* c) {
    return variable(a) ? loadAt<GuardVarHeader>(c->header).size : a->block_size;
}

// A new guard-page area for size data bytes, its pages accessible; null when no memory.
Carrier* makeGuard(gtw_allocator_t* a, uint64_t size) {
    uint64_t page = a->page_size;
    uint64_t hdr = headerSize(a);
    uint64_t pad = padFor(size);
    uint64_t pageCount = (pad + page + hdr + size - 1) / page + 1;
    uint64_t total = sizeof(Carrier) + page - 1 + pageCount * page;
    char* area = static_cast<char*>(malloc(total));
    if (area == nullptr)
        return nullptr;
    auto* c = reinterpret_cast<Carrier*>(area);
    uintptr_t first =
        (reinterpret_cast<uintptr_t>(area) + sizeof(Carrier) + page - 1) & ~(page - 1);
    c->firstPage = reinterpret_cast<char*>(first);
    c->pageCount = pageCount;
    char* data = c->firstPage + (pageCount - 1) * page - size;
    c->header = data - pad - hdr;
    if (variable(a)) {
        GuardVarHeader h{size, c, total, a};
        memcpy(c->header, &h, sizeof h);
    } else {
        GuardFixedHeader h{c, total, a};
        memcpy(c->header, &h, sizeof h);
    }
    return c;
}

void freeGuard(gtw_allocator_t* a, Carrier* c) {
    unprotectAll(c, a->page_size);
    free(c);
}

char* dataOf(const gtw_allocator_t* a, Link* l) {
    if (!guarded(a))
        return reinterpret_cast<char*>(l) + headerSize(a);
    auto* c = reinterpret_cast<Carrier*>(l);
    return c->header + headerSize(a) + padFor(guardSize(a, c));
}

uint64_t sizeOf(const gtw_allocator_t* a, Link* l) {
    if (!variable(a))
        return a->block_size;
    if (guarded(a))
        return guardSize(a, reinterpret_cast<Carrier*>(l));
    return reinterpret_cast<VarHeader*>(l)->size;
}

Link* linkOf(const gtw_allocator_t* a, void* data) {
    if (guarded(a)) {
        uintptr_t q = reinterpret_cast<uintptr_t>(data) & ~uintptr_t(3);
        return &loadAt<Carrier*>(reinterpret_cast<const void*>(q - 24))->link;
    }
    return reinterpret_cast<Link*>(static_cast<char*>(data) - headerSize(a));
}

void writeFence(const gtw_allocator_t* a, Link* l) {
    if (fenced(a))
        memcpy(dataOf(a, l) + sizeOf(a, l), a->fence, a->fence_len);
}

void checkFences(const gtw_allocator_t* a) {
    if (!fenced(a))
        return;
    for (Link* l = a->alloc_list.next; l != &a->alloc_list; l = l->next) {
        if (memcmp(dataOf(a, l) + sizeOf(a, l), a->fence, a->fence_len) != 0) {
            fault("fence overwritten", dataOf(a, l));
        }
    }
}

void stat(gtw_allocator_t* a, GTWAllocStat s, int64_t delta) {
    if (stats(a))
        a->stats[s] += static_cast<uint64_t>(delta);
}
void statSize(gtw_allocator_t* a, uint64_t size) {
    if (!stats(a))
        return;
    a->stats[GTW_STAT_MAX_BLOCK_SIZE] = std::max(a->stats[GTW_STAT_MAX_BLOCK_SIZE], size);
    a->stats[GTW_STAT_MIN_BLOCK_SIZE] = std::min(a->stats[GTW_STAT_MIN_BLOCK_SIZE], size);
}

class Guard {
  public:
    explicit Guard(gtw_allocator_t* a) : a_(a) {
        ok_ = !locking(a) || _pthread_mutex_lock(&a->mutex) == 0;
        if (ok_)
            checkFences(a);
    }
    ~Guard() {
        if (ok_ && locking(a_))
            _pthread_mutex_unlock(&a_->mutex);
    }
    bool ok() const { return ok_; }

  private:
    gtw_allocator_t* a_;
    bool ok_;
};

// Makes n blocks of the block size on the tail of the free list.
uint32_t makeBlocks(gtw_allocator_t* a, uint32_t n) {
    uint32_t status = GTW_S_OK;
    for (uint32_t i = 0; i < n; ++i) {
        Link* l;
        if (guarded(a)) {
            Carrier* c = makeGuard(a, a->block_size);
            if (c == nullptr) {
                status = GTW_S_NO_MEMORY;
                continue;
            }
            l = &c->link;
        } else {
            void* p = malloc(headerSize(a) + a->fence_len + a->block_size);
            if (p == nullptr) {
                status = GTW_S_NO_MEMORY;
                continue;
            }
            if (variable(a)) {
                auto* h = static_cast<VarHeader*>(p);
                h->size = a->block_size;
                h->allocator = a;
                l = &h->link;
            } else {
                auto* h = static_cast<FixedHeader*>(p);
                h->allocator = a;
                l = &h->link;
            }
        }
        writeFence(a, l);
        if (guarded(a))
            protect(reinterpret_cast<Carrier*>(l), a->page_size, false);
        pushTail(&a->free_list, l);
        ++a->n_blocks;
        ++a->n_free;
        stat(a, GTW_STAT_BLOCKS_AVAILABLE, 1);
        stat(a, GTW_STAT_BYTES_AVAILABLE, static_cast<int64_t>(a->block_size));
    }
    return status;
}

void freeBlockMemory(gtw_allocator_t* a, Link* l) {
    if (guarded(a)) {
        freeGuard(a, reinterpret_cast<Carrier*>(l));
    } else {
        free(l);
    }
}

// Hands out a variable block of size bytes (lock held); null when none can be had.
void* handOutVar(gtw_allocator_t* a, uint64_t size, uint32_t reserve) {
    if (a->n_free <= reserve) {
        if (!(a->flags & GTW_ALLOC_GROW) || makeBlocks(a, kGrowBy) != GTW_S_OK) {
            if (a->n_free <= reserve)
                return nullptr;
        }
    }
    Link* l = a->free_list.next;
    unlink(l);
    --a->n_free;
    if (guarded(a))
        protect(reinterpret_cast<Carrier*>(l), a->page_size, true);
    uint64_t old = sizeOf(a, l);
    if (old != size) {
        if (!guarded(a)) {
            // The heap block is only reallocated when it cannot hold the new size, so that
            // transactions of varying shapes do not resize their cached blocks every time.
            size_t need = 32 + size + a->fence_len;
            auto* h = reinterpret_cast<VarHeader*>(l);
            if (malloc_usable_size(l) < need) {
                h = static_cast<VarHeader*>(realloc(l, need));
                if (h == nullptr) {
                    pushHead(&a->free_list, l);
                    ++a->n_free;
                    return nullptr;
                }
            }
            h->size = size;
            l = &h->link;
        } else {
            Carrier* c = makeGuard(a, size);
            if (c == nullptr) {
                protect(reinterpret_cast<Carrier*>(l), a->page_size, false);
                pushHead(&a->free_list, l);
                ++a->n_free;
                return nullptr;
            }
            freeGuard(a, reinterpret_cast<Carrier*>(l));
            l = &c->link;
            protect(c, a->page_size, true);
        }
        writeFence(a, l);
        stat(a, GTW_STAT_BYTES_AVAILABLE, static_cast<int64_t>(size) - static_cast<int64_t>(old));
    }
    pushTail(&a->alloc_list, l);
    statSize(a, size);
    stat(a, GTW_STAT_BLOCKS_AVAILABLE, -1);
    stat(a, GTW_STAT_BLOCKS_ALLOCATED, 1);
    stat(a, GTW_STAT_BLOCKS_OUTSTANDING, 1);
    stat(a, GTW_STAT_BYTES_AVAILABLE, -static_cast<int64_t>(size));
    stat(a, GTW_STAT_BYTES_ALLOCATED, static_cast<int64_t>(size));
    stat(a, GTW_STAT_BYTES_OUTSTANDING, static_cast<int64_t>(size));
    return dataOf(a, l);
}

// Returns an allocated block to the head of the free list (lock held).
void release(gtw_allocator_t* a, void* data) {
    Link* l = linkOf(a, data);
    if (a->flags & GTW_ALLOC_DEBUG_FLAGS) {
        if (!onList(&a->alloc_list, l)) {
            printf(onList(&a->free_list, l) ? "Double free of %p for allocator %s\n"
                                            : "Freeing memory of wrong type %p for allocator %s\n",
                   data, typeName(a));
            fault("bad free", data);
        }
    }
    uint64_t size = sizeOf(a, l);
    unlink(l);
    if (guarded(a))
        protect(reinterpret_cast<Carrier*>(l), a->page_size, false);
    pushHead(&a->free_list, l);
    ++a->n_free;
    stat(a, GTW_STAT_BLOCKS_AVAILABLE, 1);
    stat(a, GTW_STAT_BLOCKS_FREED, 1);
    stat(a, GTW_STAT_BLOCKS_OUTSTANDING, -1);
    stat(a, GTW_STAT_BYTES_AVAILABLE, static_cast<int64_t>(size));
    stat(a, GTW_STAT_BYTES_FREED, static_cast<int64_t>(size));
    stat(a, GTW_STAT_BYTES_OUTSTANDING, -static_cast<int64_t>(size));
}

char* cleanName(const char* name) {
    if (name == nullptr || *name == '\0')
        return nullptr;
    size_t cap = 0, len = 0;
    char* out = nullptr;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        char piece[4];
        size_t n = 1;
        if (*p == '_') {
            piece[0] = '_';
        } else if (*p < 0x80 && isalnum(*p)) {
            piece[0] = static_cast<char>(*p);
        } else if (*p < 0x80 && (isspace(*p) || ispunct(*p))) {
            piece[0] = '-';
        } else {
            snprintf(piece, sizeof piece, "x%02X", *p);
            n = 3;
        }
        if (len + n + 1 > cap) {
            char* grown = static_cast<char*>(realloc(out, cap + n + 10));
            if (grown == nullptr) {
                free(out);
                return nullptr;
            }
            out = grown;
            cap += n + 10;
        }
        memcpy(out + len, piece, n);
        len += n;
        out[len] = '\0';
    }
    return out;
}

void* watcher(void* arg) {
    auto* a = static_cast<gtw_allocator_t*>(arg);
    _pthread_mutex_lock(&a->mutex);
    while (!a->watch_stop) {
        timespec until;
        _pthread_get_expiration_np(&a->watch_interval, &until);
        int st = 0;
        while (!a->watch_stop && st != KS_PTHREAD_TIMEDOUT) {
            st = _pthread_cond_timedwait(&a->watch_cond, &a->mutex, &until);
        }
        if (!a->watch_stop)
            checkFences(a);
    }
    _pthread_mutex_unlock(&a->mutex);
    return nullptr;
}

void stopWatcher(gtw_allocator_t* a) {
    if (!a->watching)
        return;
    a->watch_stop = true;
    _pthread_cond_broadcast(&a->watch_cond);
    _pthread_mutex_unlock(&a->mutex);
    _pthread_join(a->watch_thread, nullptr);
    _pthread_mutex_lock(&a->mutex);
    _pthread_cond_destroy(&a->watch_cond);
    a->watching = false;
}

void destroy(gtw_allocator_t* a) {
    while (!empty(&a->free_list)) {
        Link* l = a->free_list.next;
        unlink(l);
        freeBlockMemory(a, l);
        --a->n_blocks;
        --a->n_free;
    }
    if (a->fence != kDefaultFence)
        free(a->fence);
    free(a->name);
    free(a);
}

}  // namespace

void gtw_allocator_new(uint32_t flags, uint32_t id, const char* name, uint64_t blockSize,
                       uint32_t initialCount, gtw_allocator_t** out, uint32_t* status, ...) {
    const void* userFence = nullptr;
    uint64_t userFenceLen = 0;
    if (flags & GTW_ALLOC_USER_FENCE) {
        va_list ap;
        va_start(ap, status);
        userFence = va_arg(ap, const void*);
        userFenceLen = va_arg(ap, uint64_t);
        va_end(ap);
    }
    *out = nullptr;
    auto* a = static_cast<gtw_allocator_t*>(calloc(1, sizeof(gtw_allocator_t)));
    if (a == nullptr) {
        *status = GTW_S_NO_MEMORY;
        return;
    }
    a->name = cleanName(name);
    if (name != nullptr && *name != '\0' && a->name == nullptr) {
        free(a);
        *status = GTW_S_NO_MEMORY;
        return;
    }
    if (flags & GTW_ALLOC_WATCH)
        flags &= ~GTW_ALLOC_NO_LOCK;
    a->flags = flags;
    if (locking(a) && _pthread_mutex_init(&a->mutex, nullptr) != 0) {
        free(a->name);
        free(a);
        *status = GTW_S_THREAD_INIT;
        return;
    }
    initList(&a->free_list);
    initList(&a->alloc_list);
    a->id = id;
    a->block_size = blockSize;
    if (a->flags & GTW_ALLOC_DEBUG_FLAGS) {
        if (a->flags & GTW_ALLOC_STATS) {
            std::lock_guard<std::mutex> g(g_registryLock);
            if (g_registry == nullptr)
                g_registry = new std::vector<gtw_allocator_t*>;
            g_registry->push_back(a);
        }
        if (a->flags & GTW_ALLOC_WATCH)
            a->flags |= GTW_ALLOC_FENCE;
        if (a->flags & GTW_ALLOC_GUARD_PAGES)
            a->flags &= ~(GTW_ALLOC_FENCE | GTW_ALLOC_USER_FENCE);
        if (a->flags & GTW_ALLOC_USER_FENCE)
            a->flags |= GTW_ALLOC_FENCE;
        if (fenced(a)) {
            if ((a->flags & GTW_ALLOC_USER_FENCE) && userFence && userFenceLen) {
                a->fence = static_cast<unsigned char*>(malloc(userFenceLen));
                if (a->fence) {
                    memcpy(a->fence, userFence, userFenceLen);
                    a->fence_len = userFenceLen;
                }
            }
            if (a->fence == nullptr) {
                a->fence = const_cast<unsigned char*>(kDefaultFence);
                a->fence_len = sizeof kDefaultFence;
            }
        }
        if (guarded(a))
            a->page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        if (a->flags & GTW_ALLOC_WATCH) {
            _pthread_cond_init(&a->watch_cond, nullptr);
            a->watch_interval = {30, 0};
            a->watching = _pthread_create(&a->watch_thread, nullptr, watcher, a) == 0;
        }
    }
    uint32_t n = initialCount + ((guarded(a) && variable(a) && !(flags & GTW_ALLOC_GROW)) ? 1 : 0);
    uint32_t st = makeBlocks(a, n);
    if (st != GTW_S_OK) {
        uint32_t ignored;
        gtw_allocator_delete(a, &ignored);
        *status = st;
        return;
    }
    if (stats(a)) {
        a->stats[GTW_STAT_MIN_BLOCK_SIZE] = blockSize;
        a->stats[GTW_STAT_MAX_BLOCK_SIZE] = blockSize;
    }
    *out = a;
    *status = GTW_S_OK;
}

void gtw_allocator_delete(gtw_allocator_t* a, uint32_t* status) {
    *status = GTW_S_OK;
    if (a == nullptr)
        return;
    if (locking(a) && _pthread_mutex_lock(&a->mutex) != 0) {
        *status = GTW_S_MUTEX_LOCK;
        return;
    }
    checkFences(a);
    stopWatcher(a);
    if ((a->flags & GTW_ALLOC_CHECK_EMPTY) && a->n_free != a->n_blocks) {
        *status = GTW_S_ALLOC_NOT_EMPTY;
        if (locking(a))
            _pthread_mutex_unlock(&a->mutex);
        return;
    }
    if (stats(a)) {
        std::lock_guard<std::mutex> g(g_registryLock);
        if (g_registry)
            g_registry->erase(std::remove(g_registry->begin(), g_registry->end(), a),
                              g_registry->end());
    }
    if (locking(a)) {
        _pthread_mutex_unlock(&a->mutex);
        _pthread_mutex_destroy(&a->mutex);
    }
    destroy(a);
}

void gtw_allocator_gc(gtw_allocator_t* a) {
    Guard g(a);
    if (!g.ok())
        return;
    while (a->n_free < a->n_blocks && !empty(&a->alloc_list)) {
        Link* l = a->alloc_list.next;
        uint64_t size = sizeOf(a, l);
        unlink(l);
        if (guarded(a))
            protect(reinterpret_cast<Carrier*>(l), a->page_size, false);
        pushTail(&a->free_list, l);
        ++a->n_free;
        stat(a, GTW_STAT_BLOCKS_AVAILABLE, 1);
        stat(a, GTW_STAT_BLOCKS_GCED, 1);
        stat(a, GTW_STAT_BLOCKS_OUTSTANDING, -1);
        stat(a, GTW_STAT_BYTES_AVAILABLE, static_cast<int64_t>(size));
        stat(a, GTW_STAT_BYTES_GCED, static_cast<int64_t>(size));
        stat(a, GTW_STAT_BYTES_OUTSTANDING, -static_cast<int64_t>(size));
    }
    GTW_ASSERT(empty(&a->alloc_list));
}

void* gtw_alloc(gtw_allocator_t* a) {
    GTW_ASSERT(a != nullptr && !variable(a));
    Guard g(a);
    if (!g.ok())
        return nullptr;
    if (a->n_free == 0) {
        if (!(a->flags & GTW_ALLOC_GROW) || makeBlocks(a, kGrowBy) != GTW_S_OK) {
            if (a->n_free == 0)
                return nullptr;
        }
    }
    Link* l = a->free_list.next;
    unlink(l);
    --a->n_free;
    pushTail(&a->alloc_list, l);
    stat(a, GTW_STAT_BLOCKS_AVAILABLE, -1);
    stat(a, GTW_STAT_BLOCKS_ALLOCATED, 1);
    stat(a, GTW_STAT_BLOCKS_OUTSTANDING, 1);
    stat(a, GTW_STAT_BYTES_AVAILABLE, -static_cast<int64_t>(a->block_size));
    stat(a, GTW_STAT_BYTES_ALLOCATED, static_cast<int64_t>(a->block_size));
    stat(a, GTW_STAT_BYTES_OUTSTANDING, static_cast<int64_t>(a->block_size));
    if (guarded(a))
        protect(reinterpret_cast<Carrier*>(l), a->page_size, true);
    return dataOf(a, l);
}

void* gtw_alloc_var(gtw_allocator_t* a, uint64_t size) {
    if (a == nullptr) {
        auto* h = static_cast<VarHeader*>(malloc(size + 32));
        if (h == nullptr)
            return nullptr;
        *h = {{nullptr, nullptr}, size, nullptr};
        return h + 1;
    }
    GTW_ASSERT(variable(a));
    Guard g(a);
    if (!g.ok())
        return nullptr;
    return handOutVar(a, size, guarded(a) ? 1 : 0);
}

gtw_allocator_t* gtw_alloc_owner(const void* data) {
    uintptr_t q = reinterpret_cast<uintptr_t>(data) & ~uintptr_t(3);
    return loadAt<gtw_allocator_t*>(reinterpret_cast<const void*>(q - 8));
}

uint64_t gtw_alloc_size(const void* data) {
    gtw_allocator_t* a = gtw_alloc_owner(data);
    if (a == nullptr)
        return (static_cast<const VarHeader*>(data) - 1)->size;
    return sizeOf(a, linkOf(a, const_cast<void*>(data)));
}

void gtw_free(void* data) {
    if (data == nullptr)
        return;
    gtw_allocator_t* a = gtw_alloc_owner(data);
    if (a == nullptr) {
        free(static_cast<VarHeader*>(data) - 1);
        return;
    }
    Guard g(a);
    if (!g.ok())
        return;
    release(a, data);
}

void* gtw_realloc_var(void* data, uint64_t size) {
    if (data == nullptr)
        return nullptr;
    if (size == 0) {
        gtw_free(data);
        return nullptr;
    }
    gtw_allocator_t* a = gtw_alloc_owner(data);
    if (a == nullptr) {
        VarHeader* h = static_cast<VarHeader*>(data) - 1;
        if (size <= h->size)
            return data;
        auto* n = static_cast<VarHeader*>(realloc(h, size + 32));
        if (n == nullptr)
            return nullptr;
        n->size = size;
        return n + 1;
    }
    GTW_ASSERT(variable(a));
    Guard g(a);
    if (!g.ok())
        return nullptr;
    Link* l = linkOf(a, data);
    uint64_t old = sizeOf(a, l);
    if (old == size)
        return data;
    void* result;
    if (!guarded(a)) {
        size_t need = 32 + size + a->fence_len;
        auto* h = reinterpret_cast<VarHeader*>(l);
        if (malloc_usable_size(l) < need) {
            h = static_cast<VarHeader*>(realloc(l, need));
            if (h == nullptr)
                return nullptr;
        }
        // The block may have moved: its neighbours on the allocated list must point at it anew.
        h->link.prev->next = &h->link;
        h->link.next->prev = &h->link;
        h->size = size;
        writeFence(a, &h->link);
        result = h + 1;
    } else {
        // A resize counts as neither a hand-out nor a free: the counters are kept and only the
        // size difference is applied below.
        uint64_t saved[GTW_STAT_COUNT];
        memcpy(saved, a->stats, sizeof saved);
        result = handOutVar(a, size, 0);
        if (result == nullptr)
            return nullptr;
        memcpy(result, data, std::min(old, size));
        release(a, data);
        memcpy(a->stats, saved, sizeof saved);
    }
    int64_t diff = static_cast<int64_t>(size) - static_cast<int64_t>(old);
    statSize(a, size);
    stat(a, GTW_STAT_BYTES_AVAILABLE, -diff);
    stat(a, GTW_STAT_BYTES_ALLOCATED, diff);
    stat(a, GTW_STAT_BYTES_OUTSTANDING, diff);
    return result;
}

void* gtw_alloc_dup(void* data) {
    if (data == nullptr)
        return nullptr;
    gtw_allocator_t* a = gtw_alloc_owner(data);
    uint64_t size = gtw_alloc_size(data);
    void* copy = (a != nullptr && !variable(a)) ? gtw_alloc(a) : gtw_alloc_var(a, size);
    if (copy != nullptr)
        memcpy(copy, data, size);
    return copy;
}

namespace {
const char* const kStatLabels[GTW_STAT_COUNT] = {
    "min block size:     %ld", "max block size:     %ld", "blocks available:   %ld",
    "blocks allocated:   %ld", "blocks freed:       %ld", "blocks gced:        %ld",
    "blocks outstanding: %ld", "bytes available:    %ld", "bytes allocated:    %ld",
    "bytes freed:        %ld", "bytes gced:         %ld", "bytes outstanding:  %ld",
};

uint32_t statsReset(void* context) {
    auto* a = static_cast<gtw_allocator_t*>(context);
    a->stats[GTW_STAT_BLOCKS_ALLOCATED] = 0;
    a->stats[GTW_STAT_BLOCKS_FREED] = 0;
    a->stats[GTW_STAT_BYTES_ALLOCATED] = 0;
    a->stats[GTW_STAT_BYTES_FREED] = 0;
    return 0;
}

void statsRead(void* context, ks_stats_record_t* records, uint32_t* count) {
    auto* a = static_cast<gtw_allocator_t*>(context);
    for (int i = 0; i < GTW_STAT_COUNT; ++i) {
        records[i].kind = KS_STATS_LABEL_FORMAT;
        records[i].label.format = kStatLabels[i];
        records[i].value_type = KS_STATS_VALUE_INT;
        records[i].value.integer = static_cast<int32_t>(a->stats[i] & 0xFFFFFFFFu);
    }
    *count = GTW_STAT_COUNT;
}
}  // namespace

void gtw_allocator_stats_register() {
    std::lock_guard<std::mutex> g(g_registryLock);
    if (g_registry == nullptr)
        return;
    for (gtw_allocator_t* a : *g_registry) {
        if (!stats(a) || a->stats_record != nullptr)
            continue;
        error_status_t st = 0;
        char* type = ks_msg_get_msg_utf8(a->id, &st);
        const char* text = type != nullptr && st == 0 ? type : gtwmsg_builtin_text(a->id);
        if (text == nullptr) {
            ks_free(type);
            continue;
        }
        std::string name = std::string("kswebgtw.memory.") + text;
        if ((a->flags & GTW_ALLOC_NAMED) && a->name != nullptr) {
            name += ".";
            name += a->name;
        }
        ks_free(type);
        ks_trace_component_public* rec = nullptr;
        if (ks_trace_register_component(name.c_str(), &rec) == 0 && rec != nullptr &&
            ks_stats_register_component(rec, a, statsReset, statsRead, GTW_STAT_COUNT) == 0) {
            a->stats_record = rec;
        }
    }
}

void gtw_allocator_dump_stats(gtw_allocator_t* a) {
    const char* const* labels = kStatLabels;
    for (int i = 0; i < GTW_STAT_COUNT; ++i) {
        printf(labels[i], static_cast<long>(a->stats[i]));
        printf("\n");
    }
}

uint32_t gtw_allocator_blocks(const gtw_allocator_t* a) {
    return a->n_blocks;
}
uint32_t gtw_allocator_free_blocks(const gtw_allocator_t* a) {
    return a->n_free;
}
uint32_t gtw_allocator_flags(const gtw_allocator_t* a) {
    return a->flags;
}
const char* gtw_allocator_name(const gtw_allocator_t* a) {
    return a->name;
}
uint64_t gtw_allocator_stat(const gtw_allocator_t* a, GTWAllocStat which) {
    return a->stats[which];
}
