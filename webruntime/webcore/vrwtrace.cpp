/*
 * Writes trace lines tagged with the client address that the calling thread is serving. Each
 * thread keeps its address in a heap buffer stored under one pthread key, which is created once on
 * first need. Setting an address fills that buffer; writing a line reads it back through the same
 * key and passes the formatted text to the serviceability library. The shared component handles
 * stay null until vrwtrace_setup has run.
 */
#include "webruntime/webcore/vrwtrace.h"

#include <cstdlib>
#include <cstring>

#include "platform/kspthread/kspthread.h"
#include "webruntime/webcore/rte_log.h"
#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/xmalloc.h"
#include "webruntime/webmsg/webmsg.h"

vrwtrace_s_t* g_vrwrte_trace_components[3] = {nullptr, nullptr, nullptr};

namespace {

constexpr uint32_t kKeyFailed = 0x38AD51D3;  // NTXKQ0467E
// Room for 65 characters and the terminator.
constexpr size_t kAddressSize = 66;

pthread_key_t g_ip_key;
bool g_ip_key_ok = false;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

// The key's destructor is free, so a thread's buffer is released when the thread ends. If creation
// fails the flag stays false for good, as pthread_once does not run this again; addresses are then
// dropped and lines carry empty brackets.
void make_key() {
    int rc = _pthread_key_create(&g_ip_key, free);
    if (rc != 0) {
        VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, kKeyFailed, "%d", rc);
        return;
    }
    g_ip_key_ok = true;
}

bool key_ready() {
    _pthread_once(&g_once, make_key);
    return g_ip_key_ok;
}

}  // namespace

extern "C" vrwtrace_s_t* vrwtrace_init(dce_svc_handle_t handle, uint32_t subcomponent) {
    auto* t = static_cast<vrwtrace_s_t*>(xmalloc(sizeof(vrwtrace_s_t)));
    t->handle = handle;
    t->subcomponent = subcomponent;
    return t;
}

extern "C" vrwtrace_s_t* vrwtrace_setup() {
    key_ready();
    g_vrwrte_trace_components[0] = vrwtrace_init(wnd_svc_handle, 20);
    g_vrwrte_trace_components[1] = vrwtrace_init(wnd_svc_handle, 12);
    g_vrwrte_trace_components[2] = vrwtrace_init(wnd_svc_handle, 18);
    return g_vrwrte_trace_components[2];
}

extern "C" void vrwtrace_set_thread_ip(const char* address) {
    // Set twice per request: the thread's buffer is remembered after the first look-up.
    thread_local char* t_buffer = nullptr;
    if (address == nullptr) {
        return;
    }
    if (t_buffer != nullptr) {
        if (*address == '\0') {
            *t_buffer = '\0';  // the request's end: no address
            return;
        }
        // A 70-character address gives n = 65, so the terminator lands on the last byte of the
        // buffer.
        size_t n = strnlen(address, kAddressSize - 1);
        memcpy(t_buffer, address, n);
        t_buffer[n] = '\0';
        return;
    }
    if (!key_ready()) {
        return;
    }
    auto* buf = static_cast<char*>(_pthread_getspecific(g_ip_key));
    if (buf == nullptr) {
        buf = static_cast<char*>(xcalloc(1, kAddressSize));
        // The buffer is cached in t_buffer only after the key has accepted it. On failure it is
        // freed and the cache stays null, so the next call tries again.
        if (_pthread_setspecific(g_ip_key, buf) != 0) {
            VRW_LOG(VRW_SVC_WKQ, WKQ_S_PTHREAD, VRW_SVC_ERROR, kKeyFailed, "%d", -1);
            free(buf);
            return;
        }
    }
    strncpy(buf, address, kAddressSize - 1);
    buf[kAddressSize - 1] = '\0';
    // The cache and the key point to the same block, so later writes through t_buffer are what
    // vrwrealtrace reads.
    t_buffer = buf;
}

extern "C" void vrwrealtrace(vrwtrace_s_t* trace, const char* file, int line, uint32_t level,
                             const char* format, ...) {
    char* text = nullptr;
    va_list ap;
    va_start(ap, format);
    vrw_utf8_vsprintf(&text, format, ap);
    va_end(ap);
    if (text == nullptr) {
        return;
    }
    const char* ip =
        key_ready() ? static_cast<const char*>(_pthread_getspecific(g_ip_key)) : nullptr;
    if (trace != nullptr && trace->handle != nullptr) {
        // The message goes in as a %s argument, so percent signs in the finished text are not
        // interpreted again. A thread that never set an address gets "[]", the same as one whose
        // address was cleared.
        if (ip != nullptr) {
            ks_svc__debug_utf8_withfile(trace->handle, file, line,
                                        static_cast<int>(trace->subcomponent), level, "[%s] %s", ip,
                                        text);
        } else {
            ks_svc__debug_utf8_withfile(trace->handle, file, line,
                                        static_cast<int>(trace->subcomponent), level, "[] %s",
                                        text);
        }
    }
    free(text);
}
