// Library start-up, the install directory and process detach.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/ksutil/settings.h"
#include "serviceability/svc/ks_svc.h"
#include "serviceability/svc/svc_internal.h"
#include "serviceability/base/gtw_thread.h"

#ifdef KS_SVC_WITH_NQS
#include "serviceability/nqs/nqs.h"
#endif

#ifndef KS_SVC_DEFAULT_DIR
#define KS_SVC_DEFAULT_DIR "/opt/kelvani/kelsecutl"
#endif

namespace ks_svc_internal {

void Mutex::lock() {
    gtwthread_mutex_lock(&m_);
}
void Mutex::unlock() {
    gtwthread_mutex_unlock(&m_);
}

int g_svc_brief = 0;

void svc_init_once() {
    // Asked on every trace call: after the first, one acquire load and no once-call.
    static std::atomic<bool> done{false};
    if (done.load(std::memory_order_acquire))
        return;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* b = getenv("SVC_BRIEF");
        g_svc_brief = b ? atoi(b) : 0;
        // Records other threads queued are written before the process ends.
        atexit(drain_all_files);
    });
    done.store(true, std::memory_order_release);
}

}  // namespace ks_svc_internal

using namespace ks_svc_internal;

extern "C" {

// The install directory: the "Path" value of the security utilities' registry
// key (from the settings), every trailing separator removed, also put into
// the environment as "KSDIR"; without the value, the install root, and the
// environment is left alone.
const char* ks_svc_install_dir(void) {
    static std::string* dir = [] {
        auto* d = new std::string;
        std::string v;
        if (ks_settings_get("registry", std::string(KS_UTILITIES_REGISTRY_KEY) + "\\Path", &v) &&
            !v.empty()) {
            *d = v;
            while (d->size() > 1 && (d->back() == '/' || d->back() == '\\'))
                d->pop_back();
            setenv("KSDIR", d->c_str(), 1);
        } else {
            *d = ks_install_root();
            if (d->empty())
                *d = KS_SVC_DEFAULT_DIR;
        }
        return d;
    }();
    return dir->c_str();
}

void ks_svc_process_attach(void) {
    error_status_t st;
    ks_svc_init(0, &st);
    std::string dir = std::string(ks_svc_install_dir()) + "/nls/NQS";
    // Longer paths would not fit the text library's directory buffer.
    if (dir.size() < 1024) {
#ifdef KS_SVC_WITH_NQS
        nqs_set_dir(dir.c_str());
#else
        setenv("VRNQSDIR", dir.c_str(), 1);
#endif
    }
}

void ks_svc_process_detach(void) {
    drain_all_files();
    LibGuard g(lib_lock());
    for (int i = 0; i < 5; ++i)
        close_routes(&g_sev_lists[i]);
    for (dce_svc_handle_t h : g_components) {
        close_routes(&h->debug_routes);
        __atomic_store_n(&h->debug_ready, 0, __ATOMIC_RELEASE);
    }
}

}  // extern "C"
