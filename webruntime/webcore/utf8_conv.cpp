/*
 * Converts, compares and lower-cases text through the nqs library, using one UTF-8 handle for the
 * process and one local code-set handle per thread. The public functions reach setup through once,
 * directly or by way of vrw_utf8_get_local_cs, so the UTF-8 handle, the thread key and the
 * code-set name exist before use. The three conversions share convert, which works on the calling
 * thread's handle.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/kspthread/kspthread.h"
#include "serviceability/nqs/nqs.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

constexpr uint32_t kRoutineFailed = 0x38CF0131;  // NTXWA0305E
constexpr uint32_t kKeyFailed = 0x38AD51D3;      // NTXKQ0467E

nqs_cs_t g_utf8 = nullptr;
char g_os_cs_name[32];
pthread_key_t g_local_key;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// Destructor of the thread key: pthreads calls it at thread exit, and only for a thread whose
// stored handle is not null.
void free_local(void* cs) {
    nqs_cs_free(static_cast<nqs_cs_t>(cs));
}

// Runs once per process. A failure to make the UTF-8 handle or the key ends the process, so later
// code uses both without a check.
void setup() {
    g_utf8 = nqs_cs_new("UTF8");
    if (g_utf8 == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR,
                kRoutineFailed, "%s%s%ld", "nqs_cs_new", "UTF8", -1L);
        exit(1);
    }
    int rc = _pthread_key_create(&g_local_key, free_local);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, kKeyFailed, "%d", rc);
        exit(1);
    }
    nqs_os_cs_name(g_os_cs_name, sizeof g_os_cs_name);
}

void once() {
    _pthread_once(&g_once, setup);
}

char* convert(const char* text, uint32_t length, bool to_local, bool check) {
    nqs_cs_t cs = vrw_utf8_get_local_cs();
    // Even an empty result is a new buffer, so callers can free it like any other.
    if (length == 0) {
        return xstrdup("");
    }
    // Discards the count left by earlier conversions on this thread, so that subs below covers
    // this text alone.
    nqs_check_subs(cs);
    // Allows five output bytes per input byte, plus a terminator: 10 bytes in give a limit of 50
    // and a buffer of 51.
    const uint64_t limit = 5ull * length;
    auto* out = static_cast<char*>(xmalloc(limit + 1));
    int n = to_local
                ? nqs_from_utf8(cs, text, static_cast<int>(length), out, static_cast<int>(limit))
                : nqs_to_utf8(cs, text, static_cast<int>(length), out, static_cast<int>(limit));
    unsigned subs = nqs_check_subs(cs);
    // A negative or zero result from the converter yields an empty text.
    out[n > 0 ? n : 0] = '\0';
    if (check && subs != 0) {
        free(out);
        return nullptr;
    }
    return out;
}

}  // namespace

extern "C" vrw_cs_handle vrw_utf8_get_local_cs() {
    once();
    auto* cs = static_cast<nqs_cs_t>(_pthread_getspecific(g_local_key));
    if (cs != nullptr) {
        return cs;
    }
    // Each thread needs a handle of its own: a handle carries conversion state and a
    // substitution count. A table-based handle is new on every call; the built-in UTF-8
    // handle is shared, so it is copied.
    cs = nqs_cs_new(g_os_cs_name);
    if (cs != nullptr && cs == nqs_get_utf8_cs()) {
        cs = nqs_cs_dup(cs);
    }
    if (cs == nullptr) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kRoutineFailed, "%s%s%ld", "nqs_cs_new",
                g_os_cs_name, -1L);
        return nullptr;
    }
    int rc = _pthread_setspecific(g_local_key, cs);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, VRW_SVC_FATAL, kRoutineFailed, "%s%s%ld",
                "pthread_setspecific", "local code-set key", static_cast<long>(rc));
    }
    return cs;
}

extern "C" vrw_cs_handle vrw_utf8_get_utf8_cs() {
    once();
    return g_utf8;
}

extern "C" int vrw_utf8_stricmp(const char* a, const char* b) {
    once();
    if (a == nullptr || b == nullptr) {
        return -1;
    }
    return nqs_stricmp(g_utf8, nullptr, a, b);
}

extern "C" char* vrw_utf8_strtolower(const char* text) {
    once();
    if (text == nullptr) {
        return nullptr;
    }
    // nqs_strlower works in place, so it gets a copy and the caller's text stays as it was.
    char* copy = xstrdup(text);
    nqs_strlower(g_utf8, nullptr, copy);
    return copy;
}

extern "C" char* vrw_utf8_to_local(const char* text, uint32_t length) {
    return convert(text, length, true, false);
}

extern "C" char* vrw_utf8_to_local_check_valid(const char* text, uint32_t length) {
    return convert(text, length, true, true);
}

extern "C" char* vrw_local_to_utf8(const char* text, uint32_t length) {
    return convert(text, length, false, false);
}
