/*
 * Routes formatted trace messages of the SOAP layer to an optional process-wide sink and to the
 * service trace of a named component. initialize looks the name up in the built-in tables, then in
 * those given to addComponent, and stores a handle address and subcomponent index that enabled and
 * trace read later. Until it succeeds, only the sink receives messages. The shared state is
 * atomic, so tracing takes no lock here.
 */
#include "webruntime/soap/vrwsoap_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "webruntime/webcore/utf8.h"
#include "webruntime/webcore/vrwtrace.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

std::atomic<VRWSOAPTrace::Sink> g_sink{nullptr};

struct Component {
    dce_svc_handle_t* handle;
    const ks_svc_subcomponent* table;
};

const Component kComponents[] = {
    {&webcore_svc_handle, webcore_svc_table}, {&wnd_svc_handle, wnd_svc_table},
    {&webmisc_svc_handle, webmisc_svc_table}, {&cdas_svc_handle, cdas_svc_table},
    {&vrdsess_svc_handle, vrdsess_svc_table},
};

constexpr int kMaxAdded = 16;
Component g_added[kMaxAdded];
std::atomic<int> g_addedCount{0};

// Matches the description text, not sc_name, whose null marks the end of the table.
bool find_in(const Component& c, const char* component, void* const** handle, uint32_t* index) {
    for (uint32_t i = 0; c.table[i].sc_name != nullptr; ++i) {
        if (strcmp(c.table[i].sc_descr, component) == 0) {
            *handle = reinterpret_cast<void* const*>(c.handle);
            *index = i;
            return true;
        }
    }
    return false;
}

}  // namespace

void VRWSOAPTrace::setSink(Sink sink) { g_sink = sink; }

// A table already added is ignored, and so is a new one once sixteen are held.
void VRWSOAPTrace::addComponent(void* const* handle, const void* table) {
    static std::mutex lock;
    std::lock_guard<std::mutex> g(lock);
    int n = g_addedCount.load();
    for (int i = 0; i < n; ++i) {
        if (g_added[i].table == table) {
            return;
        }
    }
    if (n < kMaxAdded && handle != nullptr && table != nullptr) {
        g_added[n] = Component{reinterpret_cast<dce_svc_handle_t*>(const_cast<void**>(handle)),
                               static_cast<const ks_svc_subcomponent*>(table)};
        // The count rises only after the entry is filled, so initialize, which reads without the
        // lock, sees complete entries.
        g_addedCount.store(n + 1);
    }
}

uint32_t VRWSOAPTrace::initialize(const char* component) {
    void* const* handle = nullptr;
    uint32_t index = 0;
    bool found = false;
    if (component != nullptr) {
        for (const Component& c : kComponents) {
            if (!found && find_in(c, component, &handle, &index)) {
                found = true;
            }
        }
        int n = g_addedCount.load();
        for (int i = 0; i < n && !found; ++i) {
            found = find_in(g_added[i], component, &handle, &index);
        }
    }
    if (!found) {
        return 0x38a0a12c;
    }
    // The index is stored before the handle, so a reader that sees the first handle also sees its
    // index.
    subcomponent_.store(index);
    handle_.store(handle);
    return 0;
}

bool VRWSOAPTrace::enabled(int level) const {
    if (g_sink.load() != nullptr) {
        return true;
    }
    // The handle's address is kept and read at each call, so a component whose handle is filled in
    // later starts tracing then.
    void* const* handle = handle_.load();
    if (handle == nullptr || *handle == nullptr) {
        return false;
    }
    vrwtrace_s_t t{static_cast<dce_svc_handle_t>(*handle), subcomponent_.load()};
    return vrwtrace_level(&t) >= static_cast<uint32_t>(level);
}

void VRWSOAPTrace::trace(int level, const char* file, int line, const char* format, ...) const {
    char* text = nullptr;
    va_list ap;
    va_start(ap, format);
    vrw_utf8_vsprintf(&text, format, ap);
    va_end(ap);
    if (text == nullptr) {
        return;
    }
    if (Sink sink = g_sink.load(); sink != nullptr) {
        // The sink gets messages of every level, and the text is freed below, so it must not keep
        // the pointer.
        sink(level, text);
    }
    void* const* handle = handle_.load();
    if (handle != nullptr && *handle != nullptr) {
        vrwtrace_s_t t{static_cast<dce_svc_handle_t>(*handle), subcomponent_.load()};
        if (vrwtrace_level(&t) >= static_cast<uint32_t>(level)) {
            // Passed through "%s" because the finished text may itself contain percent signs.
            vrwrealtrace(&t, file, line, static_cast<uint32_t>(level), "%s", text);
        }
    }
    free(text);
}
