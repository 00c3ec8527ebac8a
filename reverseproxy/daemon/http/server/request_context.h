// The per-request context h_s_t that the reverse proxy hands to every request handler, and its
// request arena. One h_s_t lives on each worker thread's stack and is reused for every queue
// entry: the worker zeroes it before each entry, loads it from the connection, runs the
// entry's handler with it and releases what it holds afterwards. Authentication,
// authorization, junctions, filters, templates, the logs and administration read and write its
// fields; the layout and the flag values below are shared with all of them and do not change.
// The context owns: the audit records, the virtual host, the user session id and the arena
// (freed at request end); the client identity's request credential and the connector (freed
// after the entry). Texts marked "arena" live until the request ends. Never shared between
// threads, never locked.
#pragma once

#include <cstdint>
#include <type_traits>

#include "reverseproxy/daemon/http/urls/http_date.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/credscache/vx_junction_session_info.h"
#include "reverseproxy/daemon/azn/azn_authorize.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_host.h"
#include "reverseproxy/daemon/userinfo/client_ident.h"

class BufferedDuplexStream;
class VXAuditAuthn;
class VXAuditHttpReqData;
struct VxArm;

// One block of the request arena.
struct halloc_block {
    halloc_block* next;  // the next older block
    uint64_t free;       // bytes still free
    char* memory;        // start of the block's memory
    char* next_free;     // next free position
};

// Flags of h_s_t::flags.
enum : uint32_t {
    HST_KEEP_ALIVE = 0x1,          // keep the connection after this request
    HST_CLOSE_AFTER_ENTRY = 0x2,   // close the connection after this entry
    HST_WRITE_FAILED = 0x8,        // a write to the client failed; later writes are skipped
    HST_SSL_JUNCTION = 0x10,       // the request carried "kq-ssl-jct"
    HST_MSIE = 0x20,               // the user agent contains "MSIE"
    HST_READ_BODY = 0x40,          // the body must be read to its end before reuse
    HST_INTERNAL = 0x400,          // a request made by the server itself
    HST_TRANSFORMED = 0x800,       // an HTTP transformation rule was applied
    HST_KEPT_AT_REQUEST_END = HST_KEEP_ALIVE | HST_SSL_JUNCTION | HST_MSIE,  // 0x31
};

struct h_s_t {
    uint32_t flags;
    BufferedDuplexStream* client_stream;  // set for the length of one request
    int32_t request_count;                // requests served on the connection, this one too
    halloc_block* arena;                  // newest block first; null when empty
    timeinfo request_start;               // when the request began to be read
    VxConnector* connector;
    client_ident_t client_ident;
    char* user_name;          // login name (arena, or a constant such as "unauthenticated")
    char* user_agent;         // arena copy of User-Agent, or the constant "None"
    int16_t step_up;          // non-zero while the session is stepped up
    uint16_t authn_level;     // level the request must reach
    uint32_t response_bytes;  // response body bytes written to the client
    char* url_text;           // URL of generated pages; null: the request URL
    uint32_t error_page;
    uint32_t multiplexing_handled;
    uint32_t management_request;
    uint32_t reauthentication;  // authentication answered "Reauthentication required"
    uint32_t retry_pass;        // non-zero on the request handler's second pass
    VXAuditAuthn* authn_audit;
    unsigned char* ssl_session_id;  // arena copy, or null
    int32_t ssl_session_id_length;
    char* session_cookie;
    char* constant_session_text;
    char* ks_id;
    char* ks_ecc;
    char* old_session_cookie;
    char* ecsso_redirect_url;
    uint32_t vouch_for_failed;
    uint32_t no_ec_cookie;
    char* adi_redirect_url;
    char* failure_reason;
    uint32_t eai_trigger;
    char* eai_redirect_url;
    uint32_t ba_header_missing;
    VxHost* virtual_host;
    uint32_t ecsso_master;
    int32_t old_session;
    uint64_t session_creation_time;
    VxArm* arm;  // the worker thread's record
    VXAuditHttpReqData* audit_request;
    VXJunctionSessionInfoRef junction_session;
    VXCookieJarRef cookie_jar;
    char* user_session_id;  // released with azn_release_string
    VXPOPAttrs pop_attrs;
    int32_t password_expiry;
    uint32_t session_tid;
    uint32_t reauthenticated;  // the user reauthenticated in this request
};
static_assert(std::is_trivially_copyable_v<h_s_t>, "the worker zeroes the context as bytes");

inline constexpr uint64_t HALLOC_BLOCK_SIZE = 10240;

// A pointer to size bytes (rounded up to 8) of the arena; a new block of max(10240, rounded
// size) bytes is pushed when the newest has too little room (older blocks are not searched).
inline void* halloc(h_s_t* context, uint64_t size);
// An arena copy of the text (null counts as empty): strlen + 8 bytes rounded down to 8.
inline char* halloc_strdup(h_s_t* context, const char* text);
// Frees every block; the arena is empty afterwards.
void halloc_free_all(h_s_t* context);

// The out-of-line halves: a new block, and the copies the inline path leaves.
void* halloc_new_block(h_s_t* context, uint64_t rounded);
char* halloc_strdup_slow(h_s_t* context, const char* text);

// Texts are copied in one pass of 16-byte SSE2 loads and stores (x86-64's baseline) that stops
// at the first step holding the NUL. The steps read and write up to a step past the NUL: the
// reads stay in the text's page and the writes in the block's free room. Sanitizers would see
// those reads as overflows, so their builds copy with strlen and memcpy.
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer) && !__has_feature(thread_sanitizer) && \
    !__has_feature(memory_sanitizer)
#define HALLOC_SSE2_COPY 1
#endif
#else
#define HALLOC_SSE2_COPY 1
#endif
#endif

#if defined(HALLOC_SSE2_COPY)
#include <emmintrin.h>
#endif

inline void* halloc(h_s_t* context, uint64_t size) {
    uint64_t n = (size + 7) & ~uint64_t{7};
    halloc_block* b = context->arena;
    if (b == nullptr || b->free < n) [[unlikely]] {
        return halloc_new_block(context, n);
    }
    char* p = b->next_free;
    b->next_free += n;
    b->free -= n;
    return p;
}

#if defined(HALLOC_SSE2_COPY) && defined(__GNUC__)
// Inlined with a literal, the steps past the NUL read outside the literal's array (in its page).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
inline char* halloc_strdup(h_s_t* context, const char* text) {
#if defined(HALLOC_SSE2_COPY)
    // Texts of up to 255 bytes whose first 256 bytes lie in one page, into a block with 256
    // bytes free: at most eight steps of 32 bytes, no other test.
    constexpr uint64_t kWindow = 256;
    constexpr uintptr_t kPage = 4096;
    halloc_block* b = context->arena;
    if (b != nullptr && b->free >= kWindow && text != nullptr &&
        (reinterpret_cast<uintptr_t>(text) & (kPage - 1)) <= kPage - kWindow) [[likely]] {
        char* dst = b->next_free;
        const __m128i zero = _mm_setzero_si128();
        for (uint64_t off = 0; off < kWindow; off += 32) {
            __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + off));
            __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + off + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + off), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + off + 16), hi);
            unsigned nul = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, zero))) |
                           (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, zero)))
                            << 16);
            if (nul != 0) {
                uint64_t n = (off + static_cast<uint64_t>(__builtin_ctz(nul)) + 8) & ~uint64_t{7};
                b->next_free = dst + n;
                b->free -= n;
                return dst;
            }
        }
    }
#endif
    return halloc_strdup_slow(context, text);
}
#if defined(HALLOC_SSE2_COPY) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
